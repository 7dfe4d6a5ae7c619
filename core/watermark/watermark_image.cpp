// The image (logo) watermark: decoding to RGBA and Lanczos scaling.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#ifdef CLEARFRAME_IMDECODE_BUILT
#include <dlfcn.h>
#endif

#include "core/base/platform.h"
#include "core/base/region.h"
#include "core/watermark/watermark.h"
#include "core/watermark/imdecode_module.h"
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

// The whole file, or nothing when it is not a readable regular file or is
// larger than MAX_LOGO_FILE_BYTES.
std::vector<uchar> read_file(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = platform::fs_path(path);
    if (!std::filesystem::is_regular_file(p, ec)) return {};
    try {
        // Never more than the size seen here, even for a file that grows meanwhile.
        const auto size = std::filesystem::file_size(p, ec);
        if (ec || size > MAX_LOGO_FILE_BYTES) return {};
        std::ifstream in(p, std::ios::binary);
        if (!in) return {};
        std::vector<uchar> bytes(static_cast<std::size_t>(size));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        return bytes;
    } catch (const std::exception&) {
        return {};  // a read error counts as an unreadable file
    }
}

long long be16(const std::vector<uchar>& b, std::size_t at) {
    return (static_cast<long long>(b[at]) << 8) | b[at + 1];
}
long long be32(const std::vector<uchar>& b, std::size_t at) {
    return (be16(b, at) << 16) | be16(b, at + 2);
}
long long le16(const std::vector<uchar>& b, std::size_t at) {
    return b[at] | (static_cast<long long>(b[at + 1]) << 8);
}
long long le24(const std::vector<uchar>& b, std::size_t at) {
    return le16(b, at) | (static_cast<long long>(b[at + 2]) << 16);
}
long long le32s(const std::vector<uchar>& b, std::size_t at) {
    const auto u = static_cast<std::uint32_t>(le16(b, at) | (le16(b, at + 2) << 16));
    return static_cast<std::int32_t>(u);
}
bool starts(const std::vector<uchar>& b, std::size_t at, std::string_view magic) {
    if (b.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, uchar c) { return static_cast<uchar>(m) == c; });
}

std::optional<ImageHeader> jpeg_header(const std::vector<uchar>& b) {
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const uchar m = b[i + 1];
        if (m == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
            i += 2;
            continue;
        }
        const long long len = be16(b, i + 2);
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (i + 9 > b.size()) return std::nullopt;
            return ImageHeader{"jpeg", be16(b, i + 7), be16(b, i + 5)};
        }
        if (len < 2) return std::nullopt;
        i += 2 + static_cast<std::size_t>(len);
    }
    return std::nullopt;
}

std::optional<ImageHeader> webp_header(const std::vector<uchar>& b) {
    if (b.size() < 30) return std::nullopt;
    if (starts(b, 12, "VP8 ") && b[23] == 0x9d && b[24] == 0x01 && b[25] == 0x2a)
        return ImageHeader{"webp", le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
    if (starts(b, 12, "VP8L") && b[20] == 0x2f) {
        const long long bits = le32s(b, 21) & 0xffffffffLL;
        return ImageHeader{"webp", (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    if (starts(b, 12, "VP8X")) return ImageHeader{"webp", le24(b, 24) + 1, le24(b, 27) + 1};
    return std::nullopt;
}

}  // namespace

std::optional<ImageHeader> _image_header(const std::vector<unsigned char>& b) {
    if (starts(b, 0, "\x89PNG\r\n\x1a\n") && starts(b, 12, "IHDR") && b.size() >= 24)
        return ImageHeader{"png", be32(b, 16), be32(b, 20)};
    if (starts(b, 0, "\xff\xd8")) return jpeg_header(b);
    if (starts(b, 0, "BM") && b.size() >= 26) {
        // Height is negative for top-down pictures; an old OS/2 header has 16-bit sizes.
        if (le32s(b, 14) == 12) return ImageHeader{"bmp", le16(b, 18), le16(b, 20)};
        return ImageHeader{"bmp", le32s(b, 18), std::abs(le32s(b, 22))};
    }
    if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return webp_header(b);
    return std::nullopt;
}

std::vector<std::string> _imdecode_module_paths() {
#ifdef CLEARFRAME_IMDECODE_BUILT
    // Installed beside the programs' libraries first; a program run from the
    // build tree finds the module built there.
    return {platform::utf8(platform::executable_dir() / CLEARFRAME_IMDECODE_INSTALLED),
            CLEARFRAME_IMDECODE_BUILT};
#else
    return {};
#endif
}

namespace {

// cv::imdecode. On Linux the programs are not linked with OpenCV's image
// codecs (see core/CMakeLists.txt): the decoder module of our own that links
// them is loaded on the first call, by its path, and kept for the rest of the
// process; empty when it cannot be loaded.
cv::Mat image_decode(const std::vector<uchar>& bytes, int flags) {
#ifdef CLEARFRAME_IMDECODE_BUILT
    static const ImdecodeFn decode = []() -> ImdecodeFn {
        for (const std::string& path : _imdecode_module_paths()) {
            void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib) continue;
            if (void* f = ::dlsym(lib, IMDECODE_SYMBOL)) return reinterpret_cast<ImdecodeFn>(f);
            ::dlclose(lib);
        }
        return nullptr;
    }();
    cv::Mat out;
    if (decode && !bytes.empty()) decode(bytes.data(), bytes.size(), flags, &out);
    return out;
#else
    return cv::imdecode(bytes, flags);
#endif
}

// Decodes PNG, JPEG, BMP or WebP bytes into 8-bit RGBA. Pictures without alpha
// become opaque; palette transparency arrives as an alpha channel. Empty on
// failure, for any other format and for pictures beyond MAX_LOGO_PIXELS: the
// header is read first, so nothing large is allocated for them.
cv::Mat decode_rgba(const std::vector<uchar>& bytes) {
    const auto header = _image_header(bytes);
    if (!header || header->width <= 0 || header->height <= 0 ||
        header->width * header->height > MAX_LOGO_PIXELS)
        return {};
    cv::Mat img = image_decode(bytes, cv::IMREAD_UNCHANGED);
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
