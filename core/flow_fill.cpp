// Placeholder until the smoother lands: returns the repaired frame as it is.
#include "core/flow_fill.h"

namespace core {

FlowSmoother::FlowSmoother() = default;
FlowSmoother::~FlowSmoother() = default;

cv::Mat& FlowSmoother::apply(cv::Mat& out, const cv::Mat&, const std::vector<Region>&,
                             std::string_view, double) {
    return out;
}

void FlowSmoother::reset() {}

}  // namespace core
