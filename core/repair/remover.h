// Watermark regions and the per-frame repair dispatcher (Blur, Mosaic, Smart Fill).
#pragma once

#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "core/base/region.h"

namespace core {

struct RunState;  // run_state.h

// Repairs every active region of `frame` (8-bit BGR) in place and returns it.
// Smart Fill reads and updates the memory and the tuning of `run`; without a
// run (a single frame on its own) it uses a fresh, empty memory and the
// default tuning, so nothing carries over between such calls.
cv::Mat& process_frame(cv::Mat& frame, const std::vector<Region>& regions, std::string_view mode,
                       double strength, double at_sec, RunState* run = nullptr);

}  // namespace core
