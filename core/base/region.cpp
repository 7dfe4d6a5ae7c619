/*
 * Turns floating-point box coordinates into saturated integers and derives adjusted copies of a
 * box: fitted to a frame, rescaled between resolutions, or converted to and from key/value pairs.
 * None of the operations changes the box it is called on.
 */
#include "core/base/region.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core {

int trunc_to_int(double v) {
    // NaN survives both trunc and clamp and has no defined cast to int, so it becomes 0 first.
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(std::trunc(v), lo, hi));
}

Region::Region(double x_, double y_, double w_, double h_, std::optional<double> start,
               std::optional<double> end)
    : x(trunc_to_int(x_)),
      y(trunc_to_int(y_)),
      w(trunc_to_int(w_)),
      h(trunc_to_int(h_)),
      start_sec(start),
      end_sec(end) {}

bool Region::active_at(double sec) const {
    if (start_sec && sec < *start_sec) return false;
    if (end_sec && sec >= *end_sec) return false;
    return true;
}

Region Region::clamp(int frame_w, int frame_h) const {
    Region r = *this;
    r.w = std::max(1, std::min(w, frame_w));
    r.h = std::max(1, std::min(h, frame_h));
    // The size is settled first because the largest allowed x depends on it: x 90 with w 30 in a
    // 100-wide frame moves to x 70.
    r.x = std::max(0, std::min(x, frame_w - r.w));
    r.y = std::max(0, std::min(y, frame_h - r.h));
    return r;
}

Region Region::scaled_to(int src_w, int src_h, int dst_w, int dst_h) const {
    if (src_w <= 0 || src_h <= 0) return *this;
    const double kx = static_cast<double>(dst_w) / src_w;
    const double ky = static_cast<double>(dst_h) / src_h;
    Region r = *this;
    r.x = trunc_to_int(x * kx);
    r.y = trunc_to_int(y * ky);
    // Shrinking w 3 from 1920 to 640 wide truncates to 1, which is raised to 2.
    r.w = std::max(2, trunc_to_int(w * kx));
    r.h = std::max(2, trunc_to_int(h * ky));
    return r;
}

RegionDict Region::as_dict() const {
    return {{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"start_sec", start_sec}, {"end_sec", end_sec}};
}

Region Region::from_dict(const RegionDict& d) {
    // The first pair with a matching key wins. A missing key and a key without a value look the
    // same: 0 for a coordinate, an open side for a time.
    auto get = [&d](std::string_view key) -> std::optional<double> {
        for (const auto& [k, v] : d)
            if (k == key) return v;
        return std::nullopt;
    };
    return Region(get("x").value_or(0), get("y").value_or(0), get("w").value_or(0),
                  get("h").value_or(0), get("start_sec"), get("end_sec"));
}

}  // namespace core
