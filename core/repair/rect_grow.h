// A rectangle grown by the same amount on every side (not clipped: callers
// clip to the frame or the learned window where they need to).
#pragma once

#include <opencv2/core.hpp>

namespace core {

inline cv::Rect grow(cv::Rect r, int by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

}  // namespace core
