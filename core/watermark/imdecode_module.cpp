// OpenCV's image decoder behind a C entry point, built as a module of its own
// that links opencv_imgcodecs: the programs load it by its stable name when
// they first decode a logo (watermark_image.cpp), so the codecs' libraries
// cost nothing at start-up, and no C++ name of OpenCV's is looked up.
// Built with the same OpenCV headers as the rest of the program, so the
// cv::Mat it fills is the program's own.
#include <climits>
#include <cstddef>
#include <exception>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/watermark/imdecode_module.h"

extern "C" __attribute__((visibility("default"))) int clearframe_imdecode(
    const unsigned char* bytes, std::size_t size, int flags, cv::Mat* out) {
    if (!out) return 0;
    *out = cv::Mat();
    if (!bytes || size == 0 || size > static_cast<std::size_t>(INT_MAX)) return 0;
    try {
        const cv::Mat buffer(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(bytes));
        *out = cv::imdecode(buffer, flags);
        return out->empty() ? 0 : 1;
    } catch (const std::exception&) {
        *out = cv::Mat();
        return 0;
    }
}
