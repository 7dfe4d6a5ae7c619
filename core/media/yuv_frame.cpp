/*
 * Converts windows of planar 4:2:0 frames to BGR and carries edited pixels back, leaving untouched
 * samples alone. A YuvMatrix built from the stream's tags is expanded into per-call float
 * coefficients, which serve both directions. to_bgr and crop_bgr share one conversion loop and
 * differ only in where the result lands. After the BGR has been edited, write_back compares it
 * with an unedited copy to find the blocks to re-encode. It needs an area starting on even
 * coordinates, which even_aligned produces.
 */
#include "core/media/yuv_frame.h"

#include <algorithm>
#include <cmath>

namespace core {

namespace {

// Rounds half away from zero, clamped to 0..255: std::lround's result for
// every finite value, without a library call per channel. A float plus 0.5 is
// exact in double, so truncating it is the rounding of a non-negative value.
inline std::uint8_t to_byte(float v) {
    if (!(v > 0)) return 0;  // negatives round to 0 or below; NaN as lround's clamp
    if (v >= 255) return 255;
    // Here v is below 255, so the sum stays under 255.5 and the cast cannot exceed 255.
    return static_cast<std::uint8_t>(static_cast<int>(static_cast<double>(v) + 0.5));
}

// Coefficients of one matrix and range, in grey levels.
struct Coefficients {
    // YUV -> RGB: R = ys * (Y - y0) + cr_r * (V - 128), and so on.
    float y0, ys, cr_r, cb_g, cr_g, cb_b;
    // RGB -> YUV: Y = y0 + yk * (kr R + kg G + kb B); U = 128 + ck * (B - Y') / (2 (1 - kb)) ...
    float kr, kg, kb, yk, ck, u_div, v_div;

    explicit Coefficients(const YuvMatrix& m) {
        const double kg_ = 1 - m.kr - m.kb;
        // Limited range puts luma on 16..235 (219 steps) and chroma on 224 steps, so both are
        // stretched to 255. Y = 235 gives (235 - 16) * 255 / 219 = 255.
        const double ys_ = m.full_range ? 1.0 : 255.0 / 219.0;
        const double cs = m.full_range ? 1.0 : 255.0 / 224.0;
        y0 = m.full_range ? 0.0f : 16.0f;
        ys = static_cast<float>(ys_);
        cr_r = static_cast<float>(cs * 2 * (1 - m.kr));
        cb_b = static_cast<float>(cs * 2 * (1 - m.kb));
        // Green has no difference signal of its own: solving Y = kr R + kg G + kb B for G leaves
        // these negative shares of U and V. With full-range BT.601, cb_g = -1.772 * 0.114 / 0.587,
        // about -0.344.
        cb_g = static_cast<float>(-cs * 2 * (1 - m.kb) * m.kb / kg_);
        cr_g = static_cast<float>(-cs * 2 * (1 - m.kr) * m.kr / kg_);
        kr = static_cast<float>(m.kr);
        kg = static_cast<float>(kg_);
        kb = static_cast<float>(m.kb);
        yk = static_cast<float>(1 / ys_);
        ck = static_cast<float>(1 / cs);
        u_div = static_cast<float>(2 * (1 - m.kb));
        v_div = static_cast<float>(2 * (1 - m.kr));
    }

    void luma_chroma(const cv::Vec3b& bgr, float& y, float& u, float& v) const {
        const float b = bgr[0], g = bgr[1], r = bgr[2];
        // For a grey pixel l equals b and r, so both chroma values come out at the neutral 128.
        // Pure blue in full-range BT.601 gives l = 29.07 and u = 128 + 225.93 / 1.772 = 255.5,
        // which is why callers must clamp.
        const float l = kr * r + kg * g + kb * b;  // luma in RGB grey levels
        y = y0 + yk * l;
        u = 128 + ck * (b - l) / u_div;
        v = 128 + ck * (r - l) / v_div;
    }
};

}  // namespace

// Only the red and blue weights are set, since green is derived as the remainder to 1. A name that
// matches no branch keeps the struct's defaults.
YuvMatrix YuvMatrix::from_tags(std::string_view color_space, bool full_range) {
    YuvMatrix m;
    m.full_range = full_range;
    if (color_space == "bt709") {
        m.kr = 0.2126;
        m.kb = 0.0722;
    } else if (color_space == "bt2020nc" || color_space == "bt2020c") {
        m.kr = 0.2627;
        m.kb = 0.0593;
    } else if (color_space == "smpte240m") {
        m.kr = 0.212;
        m.kb = 0.087;
    } else if (color_space == "fcc") {
        m.kr = 0.30;
        m.kb = 0.11;
    }
    return m;
}

// Members initialise in declaration order, so the chroma dimensions must stay declared before
// _c_size, which reads them.
YuvFrame::YuvFrame(int width, int height)
    : _w(width),
      _h(height),
      _cw((width + 1) / 2),
      _ch((height + 1) / 2),
      _y_size(static_cast<std::size_t>(width) * height),
      _c_size(static_cast<std::size_t>(_cw) * _ch),
      _bytes(byte_size(width, height)) {}

// Odd sizes round chroma up, so the last column or row still has a sample: 5 x 3 takes 15 + 2 * 3
// * 2 = 27 bytes.
std::size_t YuvFrame::byte_size(int width, int height) {
    const std::size_t cw = (width + 1) / 2;
    const std::size_t ch = (height + 1) / 2;
    return static_cast<std::size_t>(width) * height + 2 * cw * ch;
}

void YuvFrame::to_bgr(const YuvMatrix& m, const cv::Rect& area, cv::Mat& bgr) const {
    CV_Assert(bgr.type() == CV_8UC3 && bgr.cols == _w && bgr.rows == _h);
    convert(m, area & cv::Rect(0, 0, _w, _h), bgr, cv::Point());
}

cv::Mat YuvFrame::crop_bgr(const YuvMatrix& m, const cv::Rect& area) const {
    CV_Assert((area & cv::Rect(0, 0, _w, _h)) == area);
    cv::Mat bgr(area.size(), CV_8UC3);
    convert(m, area, bgr, area.tl());
    return bgr;
}

void YuvFrame::convert(const YuvMatrix& m, const cv::Rect& a, cv::Mat& bgr, cv::Point at) const {
    const Coefficients k(m);
    for (int r = a.y; r < a.y + a.height; ++r) {
        const std::uint8_t* yr = y_row(r);
        const std::uint8_t* ur = u_row(r / 2);
        const std::uint8_t* vr = v_row(r / 2);
        // Shifted left by at.x so that the frame column c indexes the output directly: for a crop
        // starting at column 100, out[100] is its first pixel.
        auto* out = bgr.ptr<cv::Vec3b>(r - at.y) - at.x;
        for (int c = a.x; c < a.x + a.width; ++c) {
            const float y = k.ys * (static_cast<float>(yr[c]) - k.y0);
            const float u = static_cast<float>(ur[c / 2]) - 128;
            const float v = static_cast<float>(vr[c / 2]) - 128;
            out[c] = cv::Vec3b(to_byte(y + k.cb_b * u), to_byte(y + k.cb_g * u + k.cr_g * v),
                               to_byte(y + k.cr_r * v));
        }
    }
}

void YuvFrame::write_back(const YuvMatrix& m, const cv::Rect& area, const cv::Mat& before,
                          const cv::Mat& after) {
    const cv::Rect a = area & cv::Rect(0, 0, _w, _h);
    // Blocks must coincide with the chroma grid, because c / 2 and r / 2 pick the one sample that
    // a block shares.
    CV_Assert(a.x % 2 == 0 && a.y % 2 == 0);
    const Coefficients k(m);
    const int x_end = a.x + a.width;
    const int y_end = a.y + a.height;
    for (int r = a.y; r < y_end; r += 2) {
        // On a last odd row this is 1, and both row pointers below then name the same row, so
        // nothing past the area is read.
        const int rows = std::min(2, y_end - r);
        const cv::Vec3b* b_rows[2] = {before.ptr<cv::Vec3b>(r),
                                      before.ptr<cv::Vec3b>(r + rows - 1)};
        const cv::Vec3b* a_rows[2] = {after.ptr<cv::Vec3b>(r), after.ptr<cv::Vec3b>(r + rows - 1)};
        std::uint8_t* y_rows[2] = {y_row(r), y_row(r + rows - 1)};
        std::uint8_t* ur = u_row(r / 2);
        std::uint8_t* vr = v_row(r / 2);
        for (int c = a.x; c < x_end; c += 2) {
            const int cols = std::min(2, x_end - c);
            bool changed = false;
            for (int i = 0; i < rows && !changed; ++i)
                for (int j = 0; j < cols; ++j)
                    if (a_rows[i][c + j] != b_rows[i][c + j]) changed = true;
            if (!changed) continue;  // most of a window: left exactly as decoded
            float u_sum = 0;
            float v_sum = 0;
            for (int i = 0; i < rows; ++i) {
                for (int j = 0; j < cols; ++j) {
                    const cv::Vec3b& px = a_rows[i][c + j];
                    float y, u, v;
                    k.luma_chroma(px, y, u, v);
                    u_sum += u;
                    v_sum += v;
                    // An unchanged neighbour keeps its exact luma, though its colour may still
                    // shift with the chroma sample it shares.
                    if (px != b_rows[i][c + j]) y_rows[i][c + j] = to_byte(y);
                }
            }
            const float n = static_cast<float>(rows * cols);
            // The mean is taken over unrounded values and rounded once; n is 4, or 2 or 1 where
            // the area ends on an odd edge.
            ur[c / 2] = to_byte(u_sum / n);
            vr[c / 2] = to_byte(v_sum / n);
        }
    }
}

// The caller allocates `out` at the target size. Rows are copied singly because the two frames'
// row lengths may differ, and starting at the top-left keeps each chroma sample over its own
// pixels.
void YuvFrame::crop_into(int out_w, int out_h, YuvFrame& out) const {
    CV_Assert(out.width() == out_w && out.height() == out_h && out_w <= _w && out_h <= _h);
    for (int r = 0; r < out_h; ++r) std::copy_n(y_row(r), out_w, out.y_row(r));
    for (int r = 0; r < out.chroma_height(); ++r) {
        std::copy_n(u_row(r), out.chroma_width(), out.u_row(r));
        std::copy_n(v_row(r), out.chroma_width(), out.v_row(r));
    }
}

cv::Rect even_aligned(const cv::Rect& r, int frame_w, int frame_h) {
    const cv::Rect c = r & cv::Rect(0, 0, frame_w, frame_h);
    if (c.empty()) return {};
    const int x0 = c.x - c.x % 2;
    const int y0 = c.y - c.y % 2;
    // The exclusive end rounds up, then stops at the frame. Columns 3..6 end at 7, which becomes
    // 8, giving x 2 and width 6; in a frame 7 wide the end stays 7 and the width is 5.
    const int x1 = std::min(frame_w, c.x + c.width + (c.x + c.width) % 2);
    const int y1 = std::min(frame_h, c.y + c.height + (c.y + c.height) % 2);
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace core
