/*
 * Finds the ffmpeg and ffprobe executables and builds the arguments with which they open a file. A
 * lookup goes through the candidate folders first and then PATH, and is repeated on each call
 * because no result is kept. The start-up check runs what was found. The input arguments and
 * accepted_format share one list of demuxers, so what the tools may open and what a probed name is
 * measured against stay the same.
 */
#include "core/media/ffpaths.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/base/platform.h"
#include "core/media/child_process.h"

namespace core {

namespace fs = std::filesystem;

std::vector<fs::path> _candidate_dirs() {
    std::vector<fs::path> dirs;
    // The order is the priority. Folders are listed without a check that they exist; the search
    // just finds nothing in them.
    if (auto res = platform::installed_resource_dir()) dirs.push_back(*res / "ffmpeg");
    dirs.push_back(platform::executable_dir() / "ffmpeg");
    return dirs;
}

namespace {

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
#ifdef _WIN32
    return true;
#else
    // One execute bit for owner, group or others is enough; whether this user may run the file is
    // not tested.
    const auto perms = fs::status(p, ec).permissions();
    return !ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec |
                            fs::perms::others_exec)) != fs::perms::none;
#endif
}

}  // namespace

std::optional<std::string> _locate_executable(const std::string& name,
                                              const std::vector<fs::path>& dirs,
                                              const std::string& path_env) {
    const std::string file = name + platform::exe_suffix();
    std::error_code ec;
    for (const auto& dir : dirs) {
        const fs::path p = dir / file;
        // A regular file is enough in these folders; the execute bit is tested only for PATH
        // entries.
        if (fs::is_regular_file(p, ec)) return platform::utf8(p);
    }
    std::size_t start = 0;
    // "/usr/bin::/opt" split at ":" gives "/usr/bin", an empty entry that is skipped, and "/opt".
    // An empty text gives one empty entry and then ends.
    while (start <= path_env.size()) {
        std::size_t end = path_env.find(platform::path_list_separator(), start);
        if (end == std::string::npos) end = path_env.size();
        const std::string entry = path_env.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;  // an empty entry would mean the working folder
        const fs::path p = platform::fs_path(entry) / file;
        if (is_executable_file(p)) return platform::utf8(fs::absolute(p, ec));
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> locate(const std::string& name) {
    const char* path = std::getenv("PATH");
    return _locate_executable(name, _candidate_dirs(), path ? path : "");
}

bool runs_ok(const std::optional<std::string>& exe) {
    if (!exe) return false;
    RunOutput r = run_process(*exe, {"-version"}, std::chrono::seconds(10), false);
    // An absent status does not equal 0, so a child without an exit code fails the check too.
    return r.started && !r.timed_out && r.status == 0;
}

}  // namespace

std::optional<std::string> get_ffmpeg_exe() {
    return locate("ffmpeg");
}
std::optional<std::string> get_ffprobe_exe() {
    return locate("ffprobe");
}

bool check_ffmpeg() {
    return runs_ok(get_ffmpeg_exe()) && runs_ok(get_ffprobe_exe());
}

std::string ffmpeg_file_arg(const std::string& path) {
    std::error_code ec;
    fs::path p = platform::fs_path(path);
    // With /v as the working folder, "-a.mp4" becomes "file:/v/-a.mp4". If no absolute path can be
    // made, the path is used as given.
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    return "file:" + platform::utf8(abs);
}

std::vector<std::string> ffmpeg_input_args(const std::string& path) {
    // Input options apply to the next "-i", so they must stay in front of it.
    return {"-format_whitelist",
            ACCEPTED_DEMUXERS,
            "-protocol_whitelist",
            "file",
            "-max_pixels",
            std::to_string(MAX_PICTURE_PIXELS),
            "-i",
            ffmpeg_file_arg(path)};
}

bool accepted_format(const std::string& format_name) {
    // A demuxer's name lists its aliases; any of them on the list will do, as
    // FFmpeg itself decides.
    auto split = [](std::string_view text) {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(',', start);
            if (end == std::string_view::npos) end = text.size();
            if (end > start) parts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return parts;
    };
    const auto allowed = split(ACCEPTED_DEMUXERS);
    // Names must match whole: "matroska,webm" passes on its first part, "hls" does not, and an
    // empty name has no parts and fails.
    for (std::string_view name : split(format_name))
        if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return true;
    return false;
}

}  // namespace core
