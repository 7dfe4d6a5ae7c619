/*
 * Regions are repaired one after another in place, so where they overlap a later one works on the
 * earlier one's result. Blur and mosaic depend only on the region's pixels and the strength. Smart
 * fill also gets the run state, which carries over between regions.
 */
#include "core/repair/remover.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "core/repair/remover_internal.h"
#include "core/repair/run_state.h"

namespace core {

cv::Mat _blur(const cv::Mat& roi, int strength) {
    int k = 5 + 94 * strength / 100;
    // GaussianBlur accepts only odd kernel sizes: strength 50 gives 52, raised to 53.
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
    // A side shorter than one block would give zero cells, which resize rejects.
    const int cols = std::max(1, w / block);
    const int rows = std::max(1, h / block);
    cv::Mat small;
    cv::Mat out;
    cv::resize(roi, small, cv::Size(cols, rows), 0, 0, cv::INTER_NEAREST);
    cv::resize(small, out, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
    return out;
}

cv::Mat& process_frame(cv::Mat& frame, const std::vector<Region>& regions, std::string_view mode,
                       double strength, double at_sec, RunState* run) {
    const bool smart = mode == MODE_SMART;
    cv::Mat (*local)(const cv::Mat&, int) = nullptr;
    if (mode == MODE_BLUR) local = &_blur;
    if (mode == MODE_MOSAIC) local = &_mosaic;
    if (regions.empty() || (!smart && !local)) return frame;

    const int fw = frame.cols;
    const int fh = frame.rows;
    const int s = std::clamp(trunc_to_int(strength), 0, 100);
    std::optional<RunState> single;
    // Declared outside the loop, so all regions of this call share one state.
    if (smart && !run) run = &single.emplace();
    for (const Region& region : regions) {
        if (!region.active_at(at_sec)) continue;
        const Region c = region.clamp(fw, fh);
        const int x2 = c.x + c.w;
        const int y2 = c.y + c.h;
        // Skips regions with nothing left inside the frame.
        if (x2 <= c.x || y2 <= c.y || c.x >= fw || c.y >= fh) continue;
        if (smart) {
            _smart_fill_region(frame, c.x, c.y, c.w, c.h, s, run);
        } else {
            cv::Mat roi = frame(cv::Rect(c.x, c.y, c.w, c.h));
            // copyTo writes through the view into the frame; assigning to roi would only rebind
            // it.
            local(roi, s).copyTo(roi);
        }
    }
    return frame;
}

}  // namespace core
