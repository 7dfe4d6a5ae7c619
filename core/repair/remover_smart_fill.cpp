// Smart Fill structure reconstruction: a coarse Navier-Stokes fill at a
// 48-pixel scale, a full-resolution Telea fill and a least-squares plane, mixed
// by how textured the surroundings are, then handed to the texture transfer and
// feathered into the frame. All work happens on a padded window around the box.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "core/base/text.h"
#include "core/repair/remover.h"
#include "core/repair/remover_internal.h"

namespace core {

namespace {

constexpr int COARSE_SIDE = 48;   // the box's short side in the Navier-Stokes pass
constexpr double HF_SIGMA = 2.0;  // high-pass used for the texture measure
constexpr double TELEA_MAX_M = 0.8;
constexpr double PLANE_MIN_M = 0.02;
constexpr double MIN_TEXTURE_M = 0.02;  // the texture transfer adds nothing up to this m
constexpr double MID_SIGMA = 6.0;       // the texture's middle band is blur2 - blur6

}  // namespace

SmartFillGeometry _smart_fill_geometry(int frame_w, int frame_h, int x, int y, int w, int h,
                                       int strength, long long pad_override) {
    SmartFillGeometry g;
    const int shorter = std::min(w, h);
    g.pad = pad_override > 0 ? static_cast<int>(pad_override) : std::clamp(shorter / 2, 24, 64);
    g.cw = w + 2 * g.pad;
    g.ch = h + 2 * g.pad;
    g.rt = std::max(0, g.pad - y);
    g.rl = std::max(0, g.pad - x);
    g.rb = g.ch - 1 - std::max(0, y + h + g.pad - frame_h);
    g.rr = g.cw - 1 - std::max(0, x + w + g.pad - frame_w);
    // The box grown by 2 (a 5x5 dilation), cut to the part of the window in the frame.
    g.hole = cv::Rect(g.pad - 2, g.pad - 2, w + 4, h + 4) & g.real() & cv::Rect(0, 0, g.cw, g.ch);
    g.scale = static_cast<double>(COARSE_SIDE) / std::max(COARSE_SIDE, shorter);
    g.sw = std::max(8, static_cast<int>(g.cw * g.scale));
    g.sh = std::max(8, static_cast<int>(g.ch * g.scale));
    g.radius = 2 + strength / 25;
    g.feather = std::clamp(shorter / 8, 3, 12);
    return g;
}

double _smoothed_m(std::optional<double> previous, double m, double alpha) {
    if (!previous) return m;
    // A weight outside 0..1 would let m run away from frame to frame.
    const double a = std::clamp(alpha, 0.0, 1.0);
    return a * *previous + (1 - a) * m;
}

cv::Mat _square_dilate(const cv::Mat& mask, int k) {
    cv::Mat out;
    cv::dilate(mask, out, cv::Mat::ones(k, k, CV_8U));
    return out;
}

cv::Mat _mask_band(const cv::Mat& mask, int outer, int inner) {
    cv::Mat band;
    cv::subtract(_square_dilate(mask, outer), _square_dilate(mask, inner), band);
    return band;
}

namespace {

// Runs `fn(row, col)` row-major over the band a square dilation of the
// rectangular hole gives: the hole grown by `outer` minus the hole grown by
// `inner`, both cut to the window (dilation does not reach past the image).
template <typename Fn>
void for_each_band_pixel(const cv::Rect& hole, cv::Size window, int outer, int inner, Fn&& fn) {
    const auto grown = [&](int by) {
        return cv::Rect(hole.x - by, hole.y - by, hole.width + 2 * by, hole.height + 2 * by) &
               cv::Rect(cv::Point(), window);
    };
    const cv::Rect o = grown(outer);
    const cv::Rect in = grown(inner);
    for (int r = o.y; r < o.y + o.height; ++r) {
        const bool cut = r >= in.y && r < in.y + in.height;
        for (int c = o.x; c < o.x + o.width; ++c) {
            if (cut && c == in.x) {
                c = in.x + in.width - 1;
                continue;
            }
            fn(r, c);
        }
    }
}

// Runs `fn(row, col)` row-major over the non-zero pixels of a byte mask.
template <typename Fn>
void for_each_mask_pixel(const cv::Mat& band, Fn&& fn) {
    for (int r = 0; r < band.rows; ++r) {
        const auto* b = band.ptr<uchar>(r);
        for (int c = 0; c < band.cols; ++c)
            if (b[c]) fn(r, c);
    }
}

// Population standard deviation over the pixels `visit` passes and their three
// channels, of the float triple `hf(row, col)`, divided by 4 and clipped to 0..1.
template <typename Visit, typename Value>
double texture_measure_over(Visit&& visit, Value&& hf) {
    double sum = 0;
    std::size_t n = 0;
    visit([&](int r, int c) {
        const cv::Vec3f p = hf(r, c);
        sum += static_cast<double>(p[0]) + p[1] + p[2];
        n += 3;
    });
    if (n == 0) return 0;  // no surroundings to measure: treat as smooth
    const double mean = sum / static_cast<double>(n);
    double ss = 0;
    visit([&](int r, int c) {
        const cv::Vec3f p = hf(r, c);
        for (int k = 0; k < 3; ++k) {
            const double d = p[k] - mean;
            ss += d * d;
        }
    });
    return std::clamp(std::sqrt(ss / static_cast<double>(n)) / 4.0, 0.0, 1.0);
}

// Per-channel least-squares plane z = a*col + b*row + c through the pixels
// `visit` passes; absent when fewer than 16 pixels are available.
template <typename Visit>
std::optional<std::array<cv::Vec3d, 3>> plane_coefficients(const cv::Mat& crop, Visit&& visit) {
    // Normal equations; A^T A is shared by the channels.
    cv::Matx33d ata = cv::Matx33d::zeros();
    cv::Vec3d atz[3] = {};
    int count = 0;
    visit([&](int r, int c) {
        const cv::Vec3b& p = crop.at<cv::Vec3b>(r, c);
        const double col = c;
        const double row = r;
        ata(0, 0) += col * col;
        ata(0, 1) += col * row;
        ata(0, 2) += col;
        ata(1, 1) += row * row;
        ata(1, 2) += row;
        ata(2, 2) += 1;
        for (int k = 0; k < 3; ++k) {
            const double z = p[k];
            atz[k] += cv::Vec3d(col * z, row * z, z);
        }
        ++count;
    });
    if (count < 16) return std::nullopt;
    ata(1, 0) = ata(0, 1);
    ata(2, 0) = ata(0, 2);
    ata(2, 1) = ata(1, 2);

    std::array<cv::Vec3d, 3> coef;
    for (int k = 0; k < 3; ++k) {
        cv::Mat sol;
        // SVD gives the minimum-norm solution when the band is degenerate (a line).
        cv::solve(cv::Mat(ata), cv::Mat(atz[k]), sol, cv::DECOMP_SVD);
        coef[k] = cv::Vec3d(sol.at<double>(0), sol.at<double>(1), sol.at<double>(2));
    }
    return coef;
}

// The plane's bytes over `area` of `plane`: a * col + b * row + c, the two
// products taken from per-column and per-row tables.
void evaluate_plane(const std::array<cv::Vec3d, 3>& coef, const cv::Rect& area, cv::Mat& plane) {
    std::vector<double> col_terms(static_cast<std::size_t>(area.width) * 3);
    for (int c = 0; c < area.width; ++c)
        for (int k = 0; k < 3; ++k) col_terms[c * 3 + k] = coef[k][0] * (area.x + c);
    for (int r = area.y; r < area.y + area.height; ++r) {
        const double row_terms[3] = {coef[0][1] * r, coef[1][1] * r, coef[2][1] * r};
        uchar* p = plane.ptr<uchar>(r) + area.x * 3;
        for (int i = 0; i < area.width * 3; ++i) {
            const double v = col_terms[i] + row_terms[i % 3] + coef[i % 3][2];
            p[i] = static_cast<uchar>(std::clamp(v, 0.0, 255.0));
        }
    }
}

}  // namespace

double _texture_measure(const cv::Mat& hf, const cv::Mat& band) {
    CV_Assert(hf.type() == CV_32FC3 && band.type() == CV_8U && hf.size() == band.size());
    return texture_measure_over([&](auto&& fn) { for_each_mask_pixel(band, fn); },
                                [&](int r, int c) { return hf.at<cv::Vec3f>(r, c); });
}

cv::Mat _plane_fit_hole(const cv::Mat& crop, const cv::Mat& mask) {
    CV_Assert(crop.type() == CV_8UC3 && mask.type() == CV_8U && crop.size() == mask.size());
    const cv::Mat band = _mask_band(mask, 15, 3);
    const auto coef = plane_coefficients(crop, [&](auto&& fn) { for_each_mask_pixel(band, fn); });
    if (!coef) return crop.clone();
    cv::Mat plane(crop.size(), CV_8UC3);
    evaluate_plane(*coef, cv::Rect(cv::Point(), crop.size()), plane);
    return plane;
}

namespace {

constexpr std::size_t MAX_CACHED_BOXES = 4;

// What Smart Fill derives from a box's geometry alone. Kept per thread for the
// last few boxes, since a box usually stays put for a whole video; everything
// in it is a pure function of the key fields, so a hit gives the same bytes.
struct BoxPlan {
    SmartFillGeometry key;
    cv::Mat hole_mask;   // window-sized, 255 on the hole
    cv::Mat small_mask;  // the coarse pass's mask
    cv::Mat alpha;       // feathering weight over the hole rectangle (built on first need)
    std::optional<TexturePlan> texture;  // built on first need
};

bool same_box(const SmartFillGeometry& a, const SmartFillGeometry& b) {
    return a.cw == b.cw && a.ch == b.ch && a.rt == b.rt && a.rb == b.rb && a.rl == b.rl &&
           a.rr == b.rr && a.hole == b.hole && a.sw == b.sw && a.sh == b.sh &&
           a.feather == b.feather;
}

BoxPlan& box_plan(const SmartFillGeometry& g) {
    thread_local std::list<BoxPlan> cache;  // most recent first
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (!same_box(it->key, g)) continue;
        cache.splice(cache.begin(), cache, it);
        return cache.front();
    }
    BoxPlan plan;
    plan.key = g;
    plan.hole_mask = cv::Mat::zeros(g.ch, g.cw, CV_8U);
    plan.hole_mask(g.hole).setTo(255);
    cv::resize(plan.hole_mask, plan.small_mask, cv::Size(g.sw, g.sh), 0, 0, cv::INTER_NEAREST);
    plan.small_mask = _square_dilate(plan.small_mask, 5);
    cache.push_front(std::move(plan));
    if (cache.size() > MAX_CACHED_BOXES) cache.pop_back();
    return cache.front();
}

const TexturePlan& texture_plan(BoxPlan& plan) {
    if (!plan.texture) {
        const SmartFillGeometry& g = plan.key;
        // Unknown texture: the hole and the window outside the frame.
        cv::Mat tex_unknown(g.ch, g.cw, CV_8U, cv::Scalar(255));
        tex_unknown(g.real()).setTo(0);
        tex_unknown(g.hole).setTo(255);
        plan.texture =
            _texture_plan(g.ch, g.cw, g.hole.x, g.hole.y, g.hole.width, g.hole.height,
                          plan.hole_mask, tex_unknown, RealBounds{g.rt, g.rb, g.rl, g.rr});
    }
    return *plan.texture;
}

// The hole mask blurred with sigma feather / 2, times 1.2, clipped to 0..1,
// over the hole rectangle.
const cv::Mat& feather_alpha(BoxPlan& plan) {
    if (plan.alpha.empty()) {
        cv::Mat alpha = cv::Mat::zeros(plan.key.ch, plan.key.cw, CV_32F);
        alpha.setTo(1.0f, plan.hole_mask);
        cv::GaussianBlur(alpha, alpha, cv::Size(), plan.key.feather / 2.0);
        plan.alpha = alpha(plan.key.hole).clone();
        plan.alpha.forEach<float>(
            [](float& a, const int*) { a = std::clamp(a * 1.2f, 0.0f, 1.0f); });
    }
    return plan.alpha;
}

}  // namespace

void _smart_fill_region(cv::Mat& frame, int x, int y, int w, int h, int strength, RunState* run) {
    CV_Assert(frame.type() == CV_8UC3);
    std::optional<RunState> single;
    if (!run) run = &single.emplace();
    const Tuning& tuning = run->tuning;
    const SmartFillGeometry g =
        _smart_fill_geometry(frame.cols, frame.rows, x, y, w, h, strength, tuning.pad);
    BoxPlan& plan = box_plan(g);
    const cv::Rect real_win = g.real();
    const cv::Point win_origin(x - g.pad, y - g.pad);  // frame position of window (0, 0)
    const cv::Rect real_frame = real_win + win_origin;
    const cv::Rect hole_frame = g.hole + win_origin;
    const cv::Size window(g.cw, g.ch);

    // The window's overhang beyond the frame is mirrored from the frame's own
    // pixels; ISOLATED so that a frame that is itself a view never lends pixels.
    const auto reflected = [&](const cv::Mat& real) {
        cv::Mat out;
        cv::copyMakeBorder(real, out, g.rt, g.ch - 1 - g.rb, g.rl, g.cw - 1 - g.rr,
                           cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
        return out;
    };
    const cv::Mat frame_real = frame(real_frame);
    const cv::Mat raw = reflected(frame_real);

    // Coarse pass: Navier-Stokes on a copy whose short box side is at most 48 px.
    cv::Mat small;
    cv::Mat small_filled;
    cv::Mat coarse;
    cv::resize(raw, small, cv::Size(g.sw, g.sh), 0, 0, cv::INTER_AREA);
    _inpaint(small, plan.small_mask, small_filled, g.radius, cv::INPAINT_NS);
    cv::resize(small_filled, coarse, window, 0, 0, cv::INTER_CUBIC);

    // Prefill: the hole (and its reflections) hold coarse values, so neither
    // the measure nor the texture source sees the watermark.
    cv::Mat prefill = frame_real.clone();
    coarse(g.hole).copyTo(prefill(g.hole - real_win.tl()));
    const cv::Mat crop = reflected(prefill);

    // Texture measure on the pixels 2 to 5 pixels outside the hole, of the
    // detail `crop` - blur2 (read where needed; the blur serves the texture too).
    cv::Mat crop_f;
    cv::Mat blur2;
    crop.convertTo(crop_f, CV_32F);
    cv::GaussianBlur(crop_f, blur2, cv::Size(), HF_SIGMA);
    double m =
        texture_measure_over([&](auto&& fn) { for_each_band_pixel(g.hole, window, 5, 1, fn); },
                             [&](int r, int c) {
                                 const cv::Vec3f a = crop_f.at<cv::Vec3f>(r, c);
                                 const cv::Vec3f b = blur2.at<cv::Vec3f>(r, c);
                                 return cv::Vec3f(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
                             });

    if (tuning.tstate) {
        m = _smoothed_m(run->texture.m(x, y, w, h), m, tuning.tstate_alpha);
        run->texture.set_m(x, y, w, h, m);
    }

    // Only the hole of `base` is used, but the weighted sums run over the whole
    // window: OpenCV's vector and scalar paths may round a pixel differently, and
    // which one a pixel takes depends on its place in the image, so sums over the
    // hole alone could change bytes.
    cv::Mat full;
    if (m < TELEA_MAX_M)
        _inpaint(crop, plan.hole_mask, full, g.radius, cv::INPAINT_TELEA);
    else
        full = coarse;
    cv::Mat coarse_mix;
    if (m > PLANE_MIN_M) {
        const auto coef = plane_coefficients(
            crop, [&](auto&& fn) { for_each_band_pixel(g.hole, window, 7, 1, fn); });
        cv::Mat plane;
        if (coef) {
            // Outside the hole the plane only feeds pixels nobody reads.
            plane = cv::Mat::zeros(window, CV_8UC3);
            evaluate_plane(*coef, g.hole, plane);
        } else {
            plane = crop;
        }
        cv::addWeighted(coarse, 0.5, plane, 0.5, 0, coarse_mix);
    } else {
        coarse_mix = coarse;
    }
    cv::Mat base;
    cv::addWeighted(full, 1 - m, coarse_mix, m, 0, base);

    // The hole rectangle is smoothed as an image of its own (a copy, so the
    // filter cannot borrow neighbouring pixels of `base`).
    cv::Mat work;
    cv::bilateralFilter(base(g.hole).clone(), work, 9, 30, 30);

    // Outside the hole the result would be `crop`, the frame's own pixels, so
    // only the hole is written back.
    if (tuning.notex) {
        work.copyTo(frame(hole_frame));
        return;
    }

    if (m > MIN_TEXTURE_M) {
        const TexturePlan& texture = texture_plan(plan);
        if (!texture.ring_empty) {
            cv::Mat blur6;
            cv::GaussianBlur(crop_f, blur6, cv::Size(), MID_SIGMA);
            _apply_texture(texture, work, crop, blur2, blur6, m, tuning.tex_amp, work);
        }
    }

    // Feathering: a soft-edged blend over the coarse prefill hides the seam.
    // It is written for the hole only: around it the blend would mix the
    // frame's own pixels with themselves, and the float blend of a value with
    // itself can truncate one level low, which would mark a ring outside the box.
    const cv::Mat& alpha = feather_alpha(plan);
    for (int r = 0; r < g.hole.height; ++r) {
        const auto* al = alpha.ptr<float>(r);
        const auto* wk = work.ptr<cv::Vec3b>(r);
        const auto* cr = crop.ptr<cv::Vec3b>(r + g.hole.y) + g.hole.x;
        auto* out = frame.ptr<cv::Vec3b>(r + hole_frame.y) + hole_frame.x;
        for (int c = 0; c < g.hole.width; ++c) {
            const float a = al[c];
            for (int k = 0; k < 3; ++k) {
                const float v =
                    static_cast<float>(wk[c][k]) * a + static_cast<float>(cr[c][k]) * (1.0f - a);
                out[c][k] = static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
}

}  // namespace core
