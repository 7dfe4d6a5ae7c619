// Flow-aligned temporal smoothing of Smart Fill output.
#pragma once

#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "core/remover.h"

namespace core {

class FlowSmoother {
public:
    FlowSmoother();
    ~FlowSmoother();
    // `out` is the repaired frame (modified in place and returned); `cur_frame`
    // is the same frame as decoded.
    cv::Mat& apply(cv::Mat& out, const cv::Mat& cur_frame, const std::vector<Region>& regions,
                   std::string_view mode, double at_sec);
    void reset();
};

}  // namespace core
