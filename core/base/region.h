// A box to repair in source-video pixels, and the removal mode names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

inline constexpr std::string_view MODE_SMART = "smart_fill";
inline constexpr std::string_view MODE_BLUR = "blur";
inline constexpr std::string_view MODE_MOSAIC = "mosaic";
inline constexpr std::string_view ALL_MODES[] = {MODE_SMART, MODE_BLUR, MODE_MOSAIC};

// How a box is repaired; the names above are its spelling in settings and options.
enum class RemovalMode { smart_fill, blur, mosaic };

inline constexpr std::string_view mode_name(RemovalMode mode) {
    switch (mode) {
        case RemovalMode::blur:
            return MODE_BLUR;
        case RemovalMode::mosaic:
            return MODE_MOSAIC;
        case RemovalMode::smart_fill:
            break;
    }
    return MODE_SMART;
}

// Absent for a name that is none of ALL_MODES.
inline constexpr std::optional<RemovalMode> parse_mode(std::string_view name) {
    for (RemovalMode m : {RemovalMode::smart_fill, RemovalMode::blur, RemovalMode::mosaic})
        if (mode_name(m) == name) return m;
    return std::nullopt;
}

// Ordered key/value view of a region: "x", "y", "w", "h", "start_sec", "end_sec".
using RegionDict = std::vector<std::pair<std::string, std::optional<double>>>;

// One box to repair, in source-video pixels, with an optional active span
// [start_sec, end_sec). Deliberately unvalidated: every operation copes with
// empty, negative or out-of-frame boxes.
struct Region {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    std::optional<double> start_sec;
    std::optional<double> end_sec;

    Region() = default;
    // Coordinates are truncated toward zero (12.9 -> 12, -3.7 -> -3).
    Region(double x, double y, double w, double h, std::optional<double> start_sec = std::nullopt,
           std::optional<double> end_sec = std::nullopt);

    bool active_at(double sec) const;
    Region clamp(int frame_w, int frame_h) const;
    Region scaled_to(int src_w, int src_h, int dst_w, int dst_h) const;
    RegionDict as_dict() const;
    static Region from_dict(const RegionDict& d);

    bool operator==(const Region&) const = default;
};

// Truncates toward zero, saturating at the int range (no undefined casts).
int trunc_to_int(double v);

}  // namespace core
