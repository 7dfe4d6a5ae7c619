// Resampling helpers shared by the watermark renderers. Colour is resampled
// premultiplied by alpha, so transparent pixels never bleed their (meaningless)
// colour into the visible edge.
#pragma once

#include <opencv2/core.hpp>

namespace core {

// CV_8UC4 RGBA -> CV_32FC4 with R, G, B multiplied by A / 255 (A kept 0..255).
cv::Mat _premultiply(const cv::Mat& rgba8);
// The inverse, rounded and clipped back to CV_8UC4; zero alpha gives (0, 0, 0, 0).
cv::Mat _unpremultiply(const cv::Mat& premultiplied);
// Lanczos (a = 3) resize of a float image; when shrinking, the kernel widens
// with the scale so fine detail is averaged rather than aliased.
cv::Mat _lanczos_resize(const cv::Mat& src_f32, cv::Size size);

}  // namespace core
