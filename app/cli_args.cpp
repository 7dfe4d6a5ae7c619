/*
 * Checks the values users type on the command line and words the complaint when one is unusable.
 * Parsers return an empty optional, with the reason in an error string where there is one to give.
 * The problem functions return the reason itself, so an empty string means the value is fine.
 * Boxes go through two stages: the text is parsed without knowing any video, then the box is
 * judged against a video's size and duration once these are known.
 */
#include "app/cli_args.h"

#include <filesystem>
#include <system_error>

#include "core/base/platform.h"
#include "core/base/region_span.h"

#include <cmath>
#include <vector>

#include "core/base/text.h"
#include "core/batch/tasks.h"

namespace cli {

// Infinity and NaN are refused here, so callers can test ranges with plain comparisons; a NaN
// would slip through a check such as v < lo || v > hi.
std::optional<double> parse_number(const std::string& text) {
    auto v = core::parse_real(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::optional<core::Region> parse_region(const std::string& text, std::string* error) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For the last part comma is npos, so the count is huge and substr stops at the end of the
        // text.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Empty parts count: "1,2,3,4,," has six parts and no time limits, while "1,2,3,4," has five
    // and is refused.
    if (parts.size() != 4 && parts.size() != 6) {
        *error = "region '" + text + "' must be X,Y,W,H or X,Y,W,H,START,END";
        return std::nullopt;
    }
    double v[4];
    for (int i = 0; i < 4; ++i) {
        auto n = parse_number(parts[i]);
        if (!n) {
            *error = "region '" + text + "': '" + parts[i] + "' is not a number";
            return std::nullopt;
        }
        v[i] = *n;
    }
    std::optional<double> span[2];
    if (parts.size() == 6) {
        for (int i = 0; i < 2; ++i) {
            // An empty part leaves its side of the span unset, so "10,10,80,30,,5" has an end but
            // no start.
            if (parts[4 + i].empty()) continue;
            span[i] = parse_number(parts[4 + i]);
            if (!span[i]) {
                *error = "region '" + text + "': '" + parts[4 + i] + "' is not a time in seconds";
                return std::nullopt;
            }
        }
    }
    if (v[2] < 1 || v[3] < 1) {
        *error = "region '" + text + "': width and height must be at least 1";
        return std::nullopt;
    }
    return core::Region(v[0], v[1], v[2], v[3], span[0], span[1]);
}

std::string region_problem(const core::Region& r, int video_w, int video_h) {
    if (r.start_sec && r.end_sec && *r.start_sec >= *r.end_sec)
        return "its start is not before its end, so it is never active";
    if (r.w <= 0 || r.h <= 0) return "it is empty";
    // In 64 bits: a box may be as large as an int holds, and x + w must not wrap.
    const long long right = static_cast<long long>(r.x) + r.w;
    const long long bottom = static_cast<long long>(r.y) + r.h;
    // Touching the border is still outside: in a 1920 wide video x = 1920 fails, and so does x =
    // -50 with w = 50, whose right edge is 0.
    if (r.x >= video_w || r.y >= video_h || right <= 0 || bottom <= 0)
        return "it lies wholly outside the " + std::to_string(video_w) + "x" +
               std::to_string(video_h) + " video";
    return {};
}

SpanNote span_note(const core::Region& r, double duration_sec) {
    const std::string length = core::fixed_decimals(duration_sec, 2) + " s";
    const std::string head = "box " + core::box_text(r) + ": its span " + core::span_text(r);
    switch (core::span_fit(r, duration_sec)) {
        case core::SpanFit::inside:
            return {};
        case core::SpanFit::outside:
            return {true, head + " lies outside the video (duration " + length +
                              "), so the box is never active"};
        case core::SpanFit::partly_outside:
            break;
    }
    std::string parts;
    // With a span of -2 to 15 and a duration of 10, both parts are named, joined by "and".
    if (r.start_sec && *r.start_sec < 0) parts = "the part before 0 s";
    if (r.end_sec && *r.end_sec > duration_sec)
        parts += std::string(parts.empty() ? "" : " and ") + "the part after " + length;
    return {false, head + " reaches outside the video (duration " + length + "); " + parts +
                       " is never reached"};
}

bool is_output_extension(const std::string& ext) {
    for (std::string_view e : core::OUTPUT_EXTENSIONS)
        if (ext == e) return true;
    return false;
}

std::string output_extensions_text() {
    std::string out;
    for (std::string_view e : core::OUTPUT_EXTENSIONS) {
        if (!out.empty()) out += ", ";
        out += e;
    }
    return out;
}

std::string folder_problem(const std::string& dir) {
    std::error_code ec;
    // An empty name stands for the current folder.
    const auto path = core::platform::fs_path(dir.empty() ? "." : dir);
    // The error code overload does not throw; a path that cannot be examined is reported as
    // missing.
    if (!std::filesystem::exists(path, ec)) return "no such folder";
    if (!std::filesystem::is_directory(path, ec)) return "not a folder";
    // The one sure test is to write something there.
    const auto probe = core::platform::create_unique_file(path, ".write-test-", "");
    if (!probe) return "cannot write into it";
    core::platform::remove_quietly(*probe);
    return {};
}

}  // namespace cli
