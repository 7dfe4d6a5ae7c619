#include "app/cli_args.h"

#include <cmath>
#include <vector>

#include "core/text.h"

namespace cli {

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
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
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

}  // namespace cli
