// Resampling helpers shared by the watermark renderers. Colour is resampled
// premultiplied by alpha, so transparent pixels never bleed their (meaningless)
// colour into the visible edge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace core {

// CV_8UC4 RGBA -> CV_32FC4 with R, G, B multiplied by A / 255 (A kept 0..255).
cv::Mat _premultiply(const cv::Mat& rgba8);
// The inverse, rounded and clipped back to CV_8UC4; zero alpha gives (0, 0, 0, 0).
cv::Mat _unpremultiply(const cv::Mat& premultiplied);
// Lanczos (a = 3) resize of a float image; when shrinking, the kernel widens
// with the scale so fine detail is averaged rather than aliased.
cv::Mat _lanczos_resize(const cv::Mat& src_f32, cv::Size size);

// Logo pictures: what is read and decoded at most. A file is read only up to
// the byte cap, and decoded only when its header names one of the accepted
// formats and a picture within the pixel cap.
inline constexpr std::size_t MAX_LOGO_FILE_BYTES = 32u << 20;
inline constexpr long long MAX_LOGO_PIXELS = 4096LL * 4096;
// Font files read for the text watermark.
inline constexpr std::size_t MAX_FONT_FILE_BYTES = 64u << 20;

struct ImageHeader {
    std::string_view format;  // "png", "jpeg", "bmp" or "webp"
    long long width = 0;
    long long height = 0;
};
// The format and size a picture's header declares; absent for any other
// format or a header too short to tell.
std::optional<ImageHeader> _image_header(const std::vector<unsigned char>& bytes);
// Where the logo decoder looks for its module (imdecode_module.cpp), in
// order; empty where the programs link OpenCV's image codecs themselves.
std::vector<std::string> _imdecode_module_paths();

}  // namespace core
