// Small readers of a detection result shared by the detector's tests.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "core/detect/detector.h"

namespace testing_support {

// Whether the area `key` (a cell name such as "bl") was reported as not judged.
inline bool unjudged(const core::DetectionResult& r, const std::string& key) {
    for (const auto& a : r.unjudged)
        if (a.key == key) return true;
    return false;
}

inline cv::Rect rect_of(const core::Region& r) { return {r.x, r.y, r.w, r.h}; }

}  // namespace testing_support
