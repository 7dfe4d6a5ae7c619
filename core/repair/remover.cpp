#include "core/repair/remover.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include <opencv2/imgproc.hpp>

namespace core {

cv::Mat _blur(const cv::Mat& roi, int strength) {
    int k = 5 + 94 * strength / 100;
    if (k % 2 == 0) ++k;
    cv::Mat out;
    // The roi is filtered as a picture of its own: nothing outside it is read.
    cv::GaussianBlur(roi, out, cv::Size(k, k), 0, 0, cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
    return out;
}

cv::Mat _mosaic(const cv::Mat& roi, int strength) {
    const int w = roi.cols;
    const int h = roi.rows;
    const int shorter = std::max(6, std::min(w, h));
    const int block = std::max(3, shorter * strength / 300);
    const int cols = std::max(1, w / block);
    const int rows = std::max(1, h / block);
    cv::Mat small;
    cv::Mat out;
    cv::resize(roi, small, cv::Size(cols, rows), 0, 0, cv::INTER_NEAREST);
    cv::resize(small, out, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
    return out;
}

cv::Mat& process_frame(cv::Mat& frame, const std::vector<Region>& regions, std::string_view mode,
                       double strength, double at_sec) {
    const bool smart = mode == MODE_SMART;
    cv::Mat (*local)(const cv::Mat&, int) = nullptr;
    if (mode == MODE_BLUR) local = &_blur;
    if (mode == MODE_MOSAIC) local = &_mosaic;
    if (regions.empty() || (!smart && !local)) return frame;

    const int fw = frame.cols;
    const int fh = frame.rows;
    const int s = std::clamp(trunc_to_int(strength), 0, 100);
    for (const Region& region : regions) {
        if (!region.active_at(at_sec)) continue;
        const Region c = region.clamp(fw, fh);
        const int x2 = c.x + c.w;
        const int y2 = c.y + c.h;
        if (x2 <= c.x || y2 <= c.y || c.x >= fw || c.y >= fh) continue;
        if (smart) {
            _smart_fill_region(frame, c.x, c.y, c.w, c.h, s);
        } else {
            cv::Mat roi = frame(cv::Rect(c.x, c.y, c.w, c.h));
            local(roi, s).copyTo(roi);
        }
    }
    return frame;
}

// ---- temporal-state registry ----------------------------------------------

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

using BoxKey = std::tuple<int, int, int, int>;

std::map<BoxKey, std::shared_ptr<TemporalState>>& registry() {
    static std::map<BoxKey, std::shared_ptr<TemporalState>> table;
    return table;
}

}  // namespace

std::optional<double> TemporalState::m() const {
    std::lock_guard lock(registry_mutex());
    return _m;
}

void TemporalState::set_m(double value) {
    std::lock_guard lock(registry_mutex());
    _m = value;
}

void reset_temporal_state() {
    std::lock_guard lock(registry_mutex());
    registry().clear();
}

std::shared_ptr<TemporalState> _get_state(int x, int y, int w, int h) {
    std::lock_guard lock(registry_mutex());
    auto& slot = registry()[BoxKey{x, y, w, h}];
    if (!slot) slot = std::make_shared<TemporalState>();
    return slot;
}

// ---- switches -------------------------------------------------------------

double env_double(const char* name, double fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    std::string_view text(raw);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value))
        return fallback;
    return value;
}

const EngineSwitches& engine_switches() {
    static const EngineSwitches switches = [] {
        EngineSwitches s;
        const char* tstate = std::getenv("ZEPLO_TSTATE");
        s.tstate = !(tstate && std::string_view(tstate) == "0");
        s.tstate_alpha = env_double("ZEPLO_TSTATE_ALPHA", 0.6);
        s.tex_amp = env_double("ZEPLO_TEX_AMP", 1.3);
        return s;
    }();
    return switches;
}

}  // namespace core
