/*
 * Builds text and image watermark layers and blends them into BGR video frames. resolve_positions
 * turns grid choices into centre fractions, build_layers renders the enabled entries as RGBA
 * pictures, and composite_layer draws one layer into a frame in place. _finish_layer applies
 * opacity and then rotation to a rendered picture, turning it in premultiplied colour. Positions
 * are fractions of the frame that mark the layer's centre, and place_layer converts them to pixels
 * for both drawing and layer_bounds, so the two agree.
 */
#include "core/watermark/watermark.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

#include <QList>
#include <QString>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "core/base/region.h"
#include "core/watermark/watermark_internal.h"

namespace core {

namespace {

// Angles this close to zero leave a layer as it is.
constexpr double MIN_ROTATION_DEG = 0.01;

// cos/sin rounded to 15 decimals, so a right angle gives exact zeros and the
// canvas of a turned layer does not grow by a pixel through rounding noise.
double rounded_15(double v) {
    return std::round(v * 1e15) / 1e15;
}

// Positive angles turn clockwise, and the canvas grows to hold the turned corners. At 45 degrees a
// 100 x 100 layer has corners from -20.7 to 120.7, so the new side is 121 - (-21) = 142. The
// result is a new image in each branch.
cv::Mat rotate_clockwise(const cv::Mat& rgba, double deg) {
    // fmod keeps the sign of its input, so -90 stays -90 and the next step makes it 270, which
    // reaches the exact quarter-turn branch.
    double turn = std::fmod(deg, 360.0);
    if (turn < 0) turn += 360.0;
    // Quarter turns are exact pixel permutations; no resampling needed.
    cv::Mat out;
    if (turn == 0.0) return rgba.clone();
    if (turn == 90.0) {
        cv::rotate(rgba, out, cv::ROTATE_90_CLOCKWISE);
        return out;
    }
    if (turn == 180.0) {
        cv::rotate(rgba, out, cv::ROTATE_180);
        return out;
    }
    if (turn == 270.0) {
        cv::rotate(rgba, out, cv::ROTATE_90_COUNTERCLOCKWISE);
        return out;
    }

    const double rad = deg * M_PI / 180.0;
    const double c = rounded_15(std::cos(rad));
    const double s = rounded_15(std::sin(rad));
    const double w = rgba.cols;
    const double h = rgba.rows;
    // With y pointing down, (x, y) -> (c x - s y, s x + c y) turns clockwise.
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    // Corners are taken as outer pixel edges, 0 to w and 0 to h, so the bounds include the full
    // width of the border pixels.
    for (const auto& [px, py] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
        const double dx = px - w / 2, dy = py - h / 2;
        const double x = w / 2 + c * dx - s * dy;
        const double y = h / 2 + s * dx + c * dy;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    const int nw = std::max(1, static_cast<int>(std::ceil(max_x) - std::floor(min_x)));
    const int nh = std::max(1, static_cast<int>(std::ceil(max_y) - std::floor(min_y)));

    // OpenCV puts pixel centres on integers, so the centres are (size - 1) / 2.
    const double scx = (w - 1) / 2, scy = (h - 1) / 2;
    const double dcx = (nw - 1) / 2.0, dcy = (nh - 1) / 2.0;
    // The last column is the shift that sends the source centre exactly to the centre of the new
    // canvas. warpAffine takes this as a source-to-destination matrix and inverts it itself.
    const cv::Matx23d forward(c, -s, dcx - (c * scx - s * scy), s, c, dcy - (s * scx + c * scy));
    cv::Mat turned;
    // Transparent pixels carry colour values too; without premultiplying, interpolation would mix
    // those into the visible edge. Outside the source, zero means fully transparent.
    cv::warpAffine(_premultiply(rgba), turned, forward, cv::Size(nw, nh), cv::INTER_CUBIC,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return _unpremultiply(turned);
}

// Blends one pixel: colour x a + frame x (1 - a) in single precision, clipped
// and truncated.
inline void blend_pixel(uchar* f, const uchar* l) {
    const float a = static_cast<float>(l[3]) / 255.0f;
    const float keep = 1.0f - a;
    for (int c = 0; c < 3; ++c) {
        const float v = static_cast<float>(l[2 - c]) * a + static_cast<float>(f[c]) * keep;
        f[c] = static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
    }
}

#if CV_SIMD128
// The same arithmetic on four pixels of one channel at a time: separate multiply
// and add (never fused), so the result matches blend_pixel bit for bit.
inline cv::v_int32x4 blend4(const cv::v_uint32x4& colour, const cv::v_uint32x4& frame,
                            const cv::v_float32x4& a, const cv::v_float32x4& keep) {
    const cv::v_float32x4 c = cv::v_cvt_f32(cv::v_reinterpret_as_s32(colour));
    const cv::v_float32x4 f = cv::v_cvt_f32(cv::v_reinterpret_as_s32(frame));
    cv::v_float32x4 v = c * a + f * keep;
    v = cv::v_min(cv::v_max(v, cv::v_setzero_f32()), cv::v_setall_f32(255.0f));
    return cv::v_trunc(v);
}

// Widens 16 bytes of one channel to four groups of four 32-bit values, blends each group with the
// alpha of the same pixels, and packs them back in order. blend4 has already limited the values to
// 0..255, so the saturating packs change nothing.
inline cv::v_uint8x16 blend16(const cv::v_uint8x16& colour, const cv::v_uint8x16& frame,
                              const cv::v_float32x4 (&a)[4], const cv::v_float32x4 (&keep)[4]) {
    cv::v_uint16x8 c16[2], f16[2];
    cv::v_expand(colour, c16[0], c16[1]);
    cv::v_expand(frame, f16[0], f16[1]);
    cv::v_int32x4 out[4];
    for (int h = 0; h < 2; ++h) {
        cv::v_uint32x4 c32[2], f32[2];
        cv::v_expand(c16[h], c32[0], c32[1]);
        cv::v_expand(f16[h], f32[0], f32[1]);
        for (int q = 0; q < 2; ++q)
            out[2 * h + q] = blend4(c32[q], f32[q], a[2 * h + q], keep[2 * h + q]);
    }
    return cv::v_pack_u(cv::v_pack(out[0], out[1]), cv::v_pack(out[2], out[3]));
}
#endif

// Blends `n` RGBA layer pixels onto `n` BGR frame pixels.
void blend_row(uchar* f, const uchar* l, int n) {
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 all255 = cv::v_setall_f32(255.0f);
    const cv::v_float32x4 one = cv::v_setall_f32(1.0f);
    for (; x + 16 <= n; x += 16) {
        cv::v_uint8x16 r, g, b, alpha, fb, fg, fr;
        cv::v_load_deinterleave(l + 4 * x, r, g, b, alpha);
        // A block with some visible pixels is blended whole. Where alpha is 0, keep is 1 and the
        // frame value comes back unchanged, so the result equals that of the scalar loop, which
        // skips such pixels.
        if (cv::v_check_all(alpha == cv::v_setzero_u8())) continue;  // nothing to draw
        cv::v_load_deinterleave(f + 3 * x, fb, fg, fr);
        cv::v_uint16x8 a16[2];
        cv::v_expand(alpha, a16[0], a16[1]);
        cv::v_float32x4 a[4], keep[4];
        for (int h = 0; h < 2; ++h) {
            cv::v_uint32x4 a32[2];
            cv::v_expand(a16[h], a32[0], a32[1]);
            for (int q = 0; q < 2; ++q) {
                // Divides by 255 as blend_pixel does; multiplying by a rounded reciprocal could
                // differ in the last bit and break the match between the two paths.
                a[2 * h + q] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(a32[q])) / all255;
                keep[2 * h + q] = one - a[2 * h + q];
            }
        }
        cv::v_store_interleave(f + 3 * x, blend16(b, fb, a, keep), blend16(g, fg, a, keep),
                               blend16(r, fr, a, keep));
    }
#endif
    for (; x < n; ++x) {
        const uchar alpha = l[4 * x + 3];
        if (alpha != 0) blend_pixel(f + 3 * x, l + 4 * x);
    }
}

// A missing letter reads as 'c', which grid_center treats as centred, so the key "t" means top
// row, middle column.
char key_letter(std::string_view key, std::size_t i) {
    return i < key.size() ? key[i] : 'c';
}

}  // namespace

// Alpha stays in its 0..255 scale and the colours are multiplied by alpha / 255: colour 200 at
// alpha 128 becomes about 100.4. _unpremultiply expects exactly this layout.
cv::Mat _premultiply(const cv::Mat& rgba8) {
    cv::Mat out(rgba8.size(), CV_32FC4);
    for (int y = 0; y < rgba8.rows; ++y) {
        const auto* s = rgba8.ptr<cv::Vec4b>(y);
        auto* d = out.ptr<cv::Vec4f>(y);
        for (int x = 0; x < rgba8.cols; ++x) {
            const float a = s[x][3];
            const float k = a / 255.0f;
            d[x] = cv::Vec4f(s[x][0] * k, s[x][1] * k, s[x][2] * k, a);
        }
    }
    return out;
}

cv::Mat _unpremultiply(const cv::Mat& premultiplied) {
    cv::Mat out(premultiplied.size(), CV_8UC4);
    for (int y = 0; y < premultiplied.rows; ++y) {
        const auto* s = premultiplied.ptr<cv::Vec4f>(y);
        auto* d = out.ptr<cv::Vec4b>(y);
        for (int x = 0; x < premultiplied.cols; ++x) {
            // Cubic interpolation can overshoot below 0 or above 255, so alpha is limited before
            // it is used as a divisor.
            const float a = std::clamp(s[x][3], 0.0f, 255.0f);
            const auto a8 = cv::saturate_cast<uchar>(a);
            // An alpha that rounds to 0 ends here as a fully clear pixel, which also keeps the
            // division below away from zero.
            if (a8 == 0) {
                d[x] = cv::Vec4b(0, 0, 0, 0);
                continue;
            }
            const float k = 255.0f / a;
            d[x] = cv::Vec4b(cv::saturate_cast<uchar>(s[x][0] * k),
                             cv::saturate_cast<uchar>(s[x][1] * k),
                             cv::saturate_cast<uchar>(s[x][2] * k), a8);
        }
    }
    return out;
}

// Works on a clone, so the caller's picture keeps its pixels. Expects 8-bit RGBA, since rows are
// read as Vec4b. Rotation comes last because it changes the size of the picture.
cv::Mat _finish_layer(const cv::Mat& layer_rgba, double opacity_pct, double rotation_deg) {
    cv::Mat out = layer_rgba.clone();
    const int opacity = std::clamp(trunc_to_int(opacity_pct), 0, 100);
    // Integer arithmetic rounds down: alpha 255 at 50 percent becomes 127. At 100 percent the loop
    // is skipped, as it would change nothing.
    if (opacity < 100) {
        for (int y = 0; y < out.rows; ++y) {
            auto* p = out.ptr<cv::Vec4b>(y);
            for (int x = 0; x < out.cols; ++x)
                p[x][3] = static_cast<uchar>(p[x][3] * opacity / 100);
        }
    }
    // A NaN or infinite angle counts as no rotation, and so does an empty picture.
    if (std::isfinite(rotation_deg) && std::abs(rotation_deg) > MIN_ROTATION_DEG && !out.empty())
        out = rotate_clockwise(out, rotation_deg);
    return out;
}

namespace {

// Where a layer of `cols` x `rows` centred at (fx, fy) lands in a frame, cut to
// the frame, and the frame position of the layer's top-left corner.
struct Placement {
    cv::Rect area;
    std::int64_t left = 0;
    std::int64_t top = 0;
};

// Example for one axis: a 100 pixel wide layer at fx = 0 in a 1920 pixel frame gets left = -50,
// and the area covers columns 0 to 49. The uncut left and top are kept because composite_layer
// needs them to find the first visible layer pixel. Without overlap the area stays empty.
Placement place_layer(int frame_w, int frame_h, int cols, int rows, double fx, double fy) {
    Placement p;
    if (!std::isfinite(fx) || !std::isfinite(fy)) return p;
    // nearbyint rounds halves to the even neighbour (the default rounding mode).
    const double cxd = std::nearbyint(fx * frame_w);
    const double cyd = std::nearbyint(fy * frame_h);
    // Far-off centres cannot overlap; this also keeps the integer maths in range.
    constexpr double FAR = 1e9;
    if (std::abs(cxd) > FAR || std::abs(cyd) > FAR) return p;
    // Halving cuts off the remainder, so an odd-sized layer has its middle pixel on the centre:
    // 101 columns at 960 span 910 to 1010.
    p.left = static_cast<std::int64_t>(cxd) - cols / 2;
    p.top = static_cast<std::int64_t>(cyd) - rows / 2;
    const std::int64_t x0 = std::max<std::int64_t>(0, p.left);
    const std::int64_t y0 = std::max<std::int64_t>(0, p.top);
    const std::int64_t x1 = std::min<std::int64_t>(frame_w, p.left + cols);
    const std::int64_t y1 = std::min<std::int64_t>(frame_h, p.top + rows);
    if (x0 < x1 && y0 < y1)
        p.area = cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                          static_cast<int>(y1 - y0));
    return p;
}

}  // namespace

// Gives the pixels composite_layer may touch in a frame of this size. A layer of another pixel
// type is not drawn and so has empty bounds.
cv::Rect layer_bounds(const Layer& layer, int frame_w, int frame_h) {
    if (layer.rgba.empty() || layer.rgba.type() != CV_8UC4) return {};
    return place_layer(frame_w, frame_h, layer.rgba.cols, layer.rgba.rows, layer.fx, layer.fy).area;
}

// Writes straight into the frame's pixels, so another cv::Mat that shares the buffer sees the
// change as well. Unsupported types, empty images and layers outside the frame leave it untouched.
cv::Mat& composite_layer(cv::Mat& frame, const cv::Mat& layer, double fx, double fy) {
    if (layer.empty() || frame.empty() || layer.type() != CV_8UC4 || frame.type() != CV_8UC3)
        return frame;
    const Placement p = place_layer(frame.cols, frame.rows, layer.cols, layer.rows, fx, fy);
    if (p.area.empty()) return frame;
    // Rows are frame rows; subtracting top and left gives the matching layer position. With left =
    // -50 the first visible column 0 reads layer column 50.
    for (int y = p.area.y; y < p.area.y + p.area.height; ++y) {
        blend_row(frame.ptr<uchar>(y) + 3 * p.area.x,
                  layer.ptr<uchar>(static_cast<int>(y - p.top)) + 4 * (p.area.x - p.left),
                  p.area.width);
    }
    return frame;
}

cv::Mat& composite_layer(cv::Mat& frame_bgr, const Layer& layer) {
    return composite_layer(frame_bgr, layer.rgba, layer.fx, layer.fy);
}

// The first letter picks the row (t, b) and the second the column (l, r); other letters keep the
// centre 0.5. Half the layer's size is added to the margin because the result is a centre: a layer
// 0.2 wide at the left gets GRID_MARGIN_X + 0.1, so its edge sits on the margin.
std::pair<double, double> grid_center(std::string_view key, double layer_w_frac,
                                      double layer_h_frac) {
    const double hx = GRID_MARGIN_X + layer_w_frac / 2;
    const double hy = GRID_MARGIN_Y + layer_h_frac / 2;
    double fx = 0.5, fy = 0.5;
    switch (key_letter(key, 0)) {
        case 't':
            fy = hy;
            break;
        case 'b':
            fy = 1 - hy;
            break;
        default:
            break;
    }
    switch (key_letter(key, 1)) {
        case 'l':
            fx = hx;
            break;
        case 'r':
            fx = 1 - hx;
            break;
        default:
            break;
    }
    return {fx, fy};
}

// Uses fx and fy as they stand, so grid entries must have gone through resolve_positions first.
// Text is put before the image; drawn in list order, the image covers the text where they overlap.
// An entry that renders to nothing adds no layer.
std::vector<Layer> build_layers(const AddWatermarkSettings* add_wm, int video_w, int video_h) {
    std::vector<Layer> layers;
    if (!add_wm || add_wm->empty()) return layers;
    if (const auto& t = add_wm->text; t && t->enabled && _has_non_blank(t->content)) {
        // Text scales with the video's height and the image with its width: 5 percent of 1080
        // gives 54 pixels, and 20 percent of 1920 gives a 384 pixel wide image.
        const double font_px = static_cast<double>(video_h) * t->size_pct / 100.0;
        if (auto rgba = render_text_layer(t->content, t->font_path, font_px, t->color, t->opacity,
                                          t->rotation))
            layers.push_back(Layer{std::move(*rgba), t->fx, t->fy});
    }
    if (const auto& im = add_wm->image; im && im->enabled && !im->path.empty()) {
        const double target_w = static_cast<double>(video_w) * im->scale_pct / 100.0;
        if (auto rgba = render_image_layer(im->path, target_w, im->opacity, im->rotation))
            layers.push_back(Layer{std::move(*rgba), im->fx, im->fy});
    }
    return layers;
}

// Outside grid mode the given fractions pass through unchanged. In grid mode the video size is a
// divisor and must not be zero; resolve_positions checks this beforehand.
std::pair<double, double> resolve_position(std::string_view pos_mode, std::string_view pos_key,
                                           double fx, double fy, int layer_w, int layer_h,
                                           int video_w, int video_h) {
    if (pos_mode != POS_GRID) return {fx, fy};
    return grid_center(pos_key.empty() ? std::string_view(DEFAULT_GRID_KEY) : pos_key,
                       static_cast<double>(layer_w) / video_w,
                       static_cast<double>(layer_h) / video_h);
}

// Works on a copy and writes just the centre fractions, leaving mode and key in place. Absent when
// the video size is not positive or no enabled entry produced a layer.
std::optional<AddWatermarkSettings> resolve_positions(const AddWatermarkSettings& settings,
                                                      int video_w, int video_h) {
    if (video_w <= 0 || video_h <= 0) return std::nullopt;
    AddWatermarkSettings out = settings;
    bool any = false;
    auto place = [&](auto& entry, const cv::Mat& layer) {
        any = true;
        std::tie(entry.fx, entry.fy) =
            resolve_position(entry.pos_mode, entry.pos_key, entry.fx, entry.fy, layer.cols,
                             layer.rows, video_w, video_h);
    };
    if (out.text && out.text->enabled) {
        // Rendered with rotation 0 on purpose: the grid margin is measured from the upright layer,
        // so changing the angle turns the watermark about a fixed centre. The size formula has to
        // match the one in build_layers, or the margin would be worked out for another size.
        const TextWatermark& t = *out.text;
        if (auto layer = render_text_layer(t.content, t.font_path,
                                           static_cast<double>(video_h) * t.size_pct / 100.0,
                                           t.color, t.opacity, 0))
            place(*out.text, *layer);
    }
    if (out.image && out.image->enabled) {
        const ImageWatermark& im = *out.image;
        if (auto layer = render_image_layer(
                im.path, static_cast<double>(video_w) * im.scale_pct / 100.0, im.opacity, 0))
            place(*out.image, *layer);
    }
    if (!any) return std::nullopt;
    return out;
}

// The floor of 8 keeps very small videos or percentages from asking for an unusable font size.
int _text_pixel_size(double font_px) {
    return std::max(8, trunc_to_int(font_px));
}

// One pixel of stroke per 60 pixels of text size, rounded down but at least 1: size 59 gives 1 and
// size 150 gives 2.
int _stroke_width(int pixel_size) {
    return std::max(1, pixel_size / 60);
}

// Stops at the first character that is not blank; empty text gives false, which makes build_layers
// leave the text layer out.
bool _has_non_blank(std::string_view utf8) {
    const QString s = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    for (const char32_t cp : s.toUcs4()) {
        // Qt's white space plus the four information separators, which also
        // count as blank for text fields.
        if (QChar::isSpace(cp) || (cp >= 0x1C && cp <= 0x1F)) continue;
        return true;
    }
    return false;
}

}  // namespace core
