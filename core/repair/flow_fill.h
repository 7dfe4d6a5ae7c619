// Flow-aligned temporal smoothing of Smart Fill output.
//
// Smart Fill repairs every frame on its own, so the texture in a box changes
// from frame to frame. The smoother measures the motion around each box with
// dense optical flow, extends it into the box, warps the previous output along
// it and blends that into the current repair: strongly in the low frequencies,
// lightly in the high ones, so the box stays sharp.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "core/base/region.h"
#include "core/repair/tuning.h"

namespace core {

// How far the window the smoother reads around a box reaches beyond it (cut to
// the frame): enough context for the flow and for the blurs of the blend.
inline constexpr int FLOW_WINDOW_MARGIN = 64;

class FlowSmoother {
public:
    // Clamped box (x, y, w, h).
    using BoxKey = std::tuple<int, int, int, int>;

    // Default switches unless given (a run passes its Tuning::flow).
    FlowSmoother();
    explicit FlowSmoother(const FlowSwitches& switches);
    ~FlowSmoother();

    // `out` is the repaired frame (modified in place and returned); `cur_frame`
    // is the same frame as decoded. Both are 8-bit BGR of equal size.
    cv::Mat& apply(cv::Mat& out, const cv::Mat& cur_frame, const std::vector<Region>& regions,
                   std::string_view mode, double at_sec);
    void reset();

    // Smoothed blend weight of every box smoothed so far.
    const std::map<BoxKey, double>& alpha_state() const { return _alpha_state; }

    // Dense flow from `a` to `b` (BGR bytes, equal size): a CV_32FC2 field
    // (dx, dy) at full size, estimated at half size.
    static cv::Mat _flow_pair(const cv::Mat& a, const cv::Mat& b);
    // `f` with its values where `mask` is non-zero replaced by a smooth
    // extension of the values outside (normalised convolution at quarter size).
    static cv::Mat _extend_flow(const cv::Mat& f, const cv::Mat& mask);

private:
    void _smooth_box(cv::Mat& out, const cv::Mat& cur_frame, int x, int y, int w, int h);
    void _record(const cv::Mat& out, const cv::Mat& cur_frame,
                 const std::vector<cv::Rect>& windows);

    FlowSwitches _switches;
    // Previous output (as it was when apply returned, before any layers are
    // drawn on the frame) and previous decoded frame. Only the windows of the
    // boxes that were active on the previous call hold data: nothing else is
    // ever read.
    cv::Mat _prev_out;
    cv::Mat _prev_frame;
    bool _has_previous = false;
    // Boxes that were active, and so repaired, on the previous call.
    std::set<BoxKey> _prev_active;
    std::map<BoxKey, double> _alpha_state;
};

}  // namespace core
