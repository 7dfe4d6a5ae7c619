// The harmonic fill of a rectangle, solved exactly. Internal to the repair
// module (laplace_fill takes it when its unknown pixels form such a rectangle).
#pragma once

#include <opencv2/core.hpp>

namespace core {

// Largest shorter side the exact solve takes; its cost grows with the square
// of that side, the iterative fill's only with the area.
inline constexpr int EXACT_FILL_MAX_SIDE = 192;

// Replaces the pixels of `hole` in `values` (CV_32F, any channel count) by the
// solution of Laplace's equation (each pixel the mean of its four neighbours)
// with the one-pixel ring around `hole` as boundary values, exactly up to
// rounding: a sine transform across the shorter side and a tridiagonal solve
// along the longer one. The ring must lie inside `values`. False, with
// `values` untouched, when `hole` does not fit those terms or is too large.
// `vertical` weighs the vertical neighbours against the horizontal ones: below
// 1 the fill follows the rows (a horizon crossing the box stays level), above
// 1 the columns; either way a linear ramp is still reproduced exactly.
bool _fill_rect_exact(cv::Mat& values, cv::Rect hole, float vertical = 1.0f);

}  // namespace core
