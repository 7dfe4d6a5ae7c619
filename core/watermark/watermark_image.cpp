// The image (logo) watermark: decoding to RGBA and Lanczos scaling.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/base/platform.h"
#include "core/base/region.h"
#include "core/watermark/watermark.h"
#include "core/watermark/watermark_internal.h"

namespace core {

namespace {

constexpr double LANCZOS_A = 3.0;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

double lanczos(double x) {
    return std::abs(x) < LANCZOS_A ? sinc(x) * sinc(x / LANCZOS_A) : 0.0;
}

// Taps of one output sample along an axis: the first input index and weights.
struct Taps {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Taps> axis_taps(int in_len, int out_len) {
    const double scale = static_cast<double>(in_len) / out_len;
    const double widen = std::max(1.0, scale);
    const double support = LANCZOS_A * widen;
    std::vector<Taps> taps(static_cast<std::size_t>(out_len));
    for (int i = 0; i < out_len; ++i) {
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(in_len, static_cast<int>(std::ceil(centre + support)));
        std::vector<double> w;
        double sum = 0;
        for (int j = lo; j < hi; ++j) {
            const double v = lanczos((j + 0.5 - centre) / widen);
            w.push_back(v);
            sum += v;
        }
        Taps& t = taps[static_cast<std::size_t>(i)];
        t.first = lo;
        for (double v : w) t.weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
    }
    return taps;
}

cv::Mat resize_rows(const cv::Mat& src, int out_w) {
    const std::vector<Taps> taps = axis_taps(src.cols, out_w);
    cv::Mat out(src.rows, out_w, CV_32FC4);
    for (int y = 0; y < src.rows; ++y) {
        const auto* s = src.ptr<cv::Vec4f>(y);
        auto* d = out.ptr<cv::Vec4f>(y);
        for (int x = 0; x < out_w; ++x) {
            const Taps& t = taps[static_cast<std::size_t>(x)];
            cv::Vec4f acc(0, 0, 0, 0);
            for (std::size_t k = 0; k < t.weights.size(); ++k)
                acc += s[t.first + static_cast<int>(k)] * t.weights[k];
            d[x] = acc;
        }
    }
    return out;
}

cv::Mat resize_cols(const cv::Mat& src, int out_h) {
    const std::vector<Taps> taps = axis_taps(src.rows, out_h);
    cv::Mat out(out_h, src.cols, CV_32FC4, cv::Scalar::all(0));
    for (int y = 0; y < out_h; ++y) {
        const Taps& t = taps[static_cast<std::size_t>(y)];
        auto* d = out.ptr<cv::Vec4f>(y);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const auto* s = src.ptr<cv::Vec4f>(t.first + static_cast<int>(k));
            const float w = t.weights[k];
            for (int x = 0; x < src.cols; ++x) d[x] += s[x] * w;
        }
    }
    return out;
}

// The whole file, or nothing when it is not a readable regular file.
std::vector<uchar> read_file(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = platform::fs_path(path);
    if (!std::filesystem::is_regular_file(p, ec)) return {};
    try {
        std::ifstream in(p, std::ios::binary);
        if (!in) return {};
        return std::vector<uchar>(std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};  // a read error counts as an unreadable file
    }
}

// Decodes PNG, JPEG or BMP bytes into 8-bit RGBA. Pictures without alpha become
// opaque; palette transparency arrives as an alpha channel. Empty on failure.
cv::Mat decode_rgba(const std::vector<uchar>& bytes) {
    if (bytes.empty()) return {};
    cv::Mat img = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    if (img.empty()) return {};
    if (img.depth() == CV_16U) {
        img.convertTo(img, CV_8U, 1.0 / 257.0);
    } else if (img.depth() != CV_8U) {
        return {};
    }
    cv::Mat rgba;
    switch (img.channels()) {
        case 1:
            cv::cvtColor(img, rgba, cv::COLOR_GRAY2RGBA);
            break;
        case 3:
            cv::cvtColor(img, rgba, cv::COLOR_BGR2RGBA);
            break;
        case 4:
            cv::cvtColor(img, rgba, cv::COLOR_BGRA2RGBA);
            break;
        default:
            return {};
    }
    return rgba;
}

}  // namespace

cv::Mat _lanczos_resize(const cv::Mat& src, cv::Size size) {
    CV_Assert(src.type() == CV_32FC4 && size.width > 0 && size.height > 0);
    if (src.size() == size) return src.clone();
    // Narrowing first makes the second (column) pass work on fewer samples.
    return resize_cols(resize_rows(src, size.width), size.height);
}

cv::Size _image_target_size(int src_w, int src_h, double target_w_px) {
    const int w = std::max(8, trunc_to_int(target_w_px));
    const int h = std::max(1, trunc_to_int(static_cast<double>(src_h) * w / src_w));
    return {w, h};
}

std::optional<cv::Mat> render_image_layer(const std::string& path, double target_w_px,
                                          double opacity_pct, double rotation_deg) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(platform::fs_path(path), ec)) return std::nullopt;
    cv::Mat scaled;
    try {
        const cv::Mat rgba = decode_rgba(read_file(path));
        if (rgba.empty()) return std::nullopt;
        const cv::Size size = _image_target_size(rgba.cols, rgba.rows, target_w_px);
        scaled = _unpremultiply(_lanczos_resize(_premultiply(rgba), size));
    } catch (const std::exception&) {
        // An undecodable or unresizable picture is skipped, never fatal.
        return std::nullopt;
    }
    return _finish_layer(scaled, opacity_pct, rotation_deg);
}

}  // namespace core
