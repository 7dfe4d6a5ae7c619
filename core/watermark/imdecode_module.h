// The entry point of the image decoder module (imdecode_module.cpp), looked
// up by this name once the module is loaded.
#pragma once

#include <cstddef>

namespace cv {
class Mat;
}

inline constexpr const char* IMDECODE_SYMBOL = "clearframe_imdecode";

// Decodes `size` bytes of an image with cv::imdecode(`flags`) into `out`;
// 1 when a picture came out, 0 otherwise (`out` then empty).
using ImdecodeFn = int (*)(const unsigned char* bytes, std::size_t size, int flags, cv::Mat* out);
