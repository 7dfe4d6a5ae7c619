// Smart Fill structure reconstruction: a coarse Navier-Stokes fill at a
// 48-pixel scale, a full-resolution Telea fill and a least-squares plane, mixed
// by how textured the surroundings are, then handed to the texture transfer and
// feathered into the frame. All work happens on a padded window around the box.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "core/remover.h"
#include "core/remover_internal.h"
#include "core/text.h"

namespace core {

namespace {

constexpr int COARSE_SIDE = 48;   // the box's short side in the Navier-Stokes pass
constexpr double HF_SIGMA = 2.0;  // high-pass used for the texture measure
constexpr double TELEA_MAX_M = 0.8;
constexpr double PLANE_MIN_M = 0.02;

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

long long _pad_override() {
    const char* raw = std::getenv("ZEPLO_PAD");
    if (!raw) return 0;
    const auto value = parse_integer(raw);
    if (!value) {
        std::string shown = utf8_drop_invalid(raw);
        if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
        throw std::runtime_error("ZEPLO_PAD must be a whole number, not \"" + shown + "\"");
    }
    if (*value > MAX_PAD_OVERRIDE)
        throw std::runtime_error("ZEPLO_PAD is too large: " + std::to_string(*value) +
                                 " (at most " + std::to_string(MAX_PAD_OVERRIDE) + ")");
    return *value;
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

double _texture_measure(const cv::Mat& hf, const cv::Mat& band) {
    CV_Assert(hf.type() == CV_32FC3 && band.type() == CV_8U && hf.size() == band.size());
    double sum = 0;
    std::size_t n = 0;
    for (int r = 0; r < hf.rows; ++r) {
        const auto* b = band.ptr<uchar>(r);
        const auto* p = hf.ptr<cv::Vec3f>(r);
        for (int c = 0; c < hf.cols; ++c) {
            if (!b[c]) continue;
            sum += static_cast<double>(p[c][0]) + p[c][1] + p[c][2];
            n += 3;
        }
    }
    if (n == 0) return 0;  // no surroundings to measure: treat as smooth
    const double mean = sum / static_cast<double>(n);
    double ss = 0;
    for (int r = 0; r < hf.rows; ++r) {
        const auto* b = band.ptr<uchar>(r);
        const auto* p = hf.ptr<cv::Vec3f>(r);
        for (int c = 0; c < hf.cols; ++c) {
            if (!b[c]) continue;
            for (int k = 0; k < 3; ++k) {
                const double d = p[c][k] - mean;
                ss += d * d;
            }
        }
    }
    return std::clamp(std::sqrt(ss / static_cast<double>(n)) / 4.0, 0.0, 1.0);
}

cv::Mat _plane_fit_hole(const cv::Mat& crop, const cv::Mat& mask) {
    CV_Assert(crop.type() == CV_8UC3 && mask.type() == CV_8U && crop.size() == mask.size());
    const cv::Mat band = _mask_band(mask, 15, 3);
    if (cv::countNonZero(band) < 16) return crop.clone();

    // Normal equations of z = a*col + b*row + c; A^T A is shared by the channels.
    cv::Matx33d ata = cv::Matx33d::zeros();
    cv::Vec3d atz[3] = {};
    for (int r = 0; r < crop.rows; ++r) {
        const auto* b = band.ptr<uchar>(r);
        const auto* p = crop.ptr<cv::Vec3b>(r);
        for (int c = 0; c < crop.cols; ++c) {
            if (!b[c]) continue;
            const double col = c;
            const double row = r;
            ata(0, 0) += col * col;
            ata(0, 1) += col * row;
            ata(0, 2) += col;
            ata(1, 1) += row * row;
            ata(1, 2) += row;
            ata(2, 2) += 1;
            for (int k = 0; k < 3; ++k) {
                const double z = p[c][k];
                atz[k] += cv::Vec3d(col * z, row * z, z);
            }
        }
    }
    ata(1, 0) = ata(0, 1);
    ata(2, 0) = ata(0, 2);
    ata(2, 1) = ata(1, 2);

    cv::Vec3d coef[3];
    for (int k = 0; k < 3; ++k) {
        cv::Mat sol;
        // SVD gives the minimum-norm solution when the band is degenerate (a line).
        cv::solve(cv::Mat(ata), cv::Mat(atz[k]), sol, cv::DECOMP_SVD);
        coef[k] = cv::Vec3d(sol.at<double>(0), sol.at<double>(1), sol.at<double>(2));
    }

    cv::Mat plane(crop.size(), CV_8UC3);
    for (int r = 0; r < plane.rows; ++r) {
        auto* p = plane.ptr<cv::Vec3b>(r);
        for (int c = 0; c < plane.cols; ++c) {
            for (int k = 0; k < 3; ++k) {
                const double v = coef[k][0] * c + coef[k][1] * r + coef[k][2];
                p[c][k] = static_cast<uchar>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return plane;
}

void _smart_fill_region(cv::Mat& frame, int x, int y, int w, int h, int strength) {
    CV_Assert(frame.type() == CV_8UC3);
    const SmartFillGeometry g =
        _smart_fill_geometry(frame.cols, frame.rows, x, y, w, h, strength, _pad_override());
    const cv::Rect real_win = g.real();
    const cv::Point win_origin(x - g.pad, y - g.pad);  // frame position of window (0, 0)
    const cv::Rect real_frame = real_win + win_origin;
    const cv::Rect hole_frame = g.hole + win_origin;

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

    cv::Mat hole_mask = cv::Mat::zeros(g.ch, g.cw, CV_8U);
    hole_mask(g.hole).setTo(255);

    // Coarse pass: Navier-Stokes on a copy whose short box side is at most 48 px.
    cv::Mat small;
    cv::Mat small_mask;
    cv::Mat small_filled;
    cv::Mat coarse;
    cv::resize(raw, small, cv::Size(g.sw, g.sh), 0, 0, cv::INTER_AREA);
    cv::resize(hole_mask, small_mask, cv::Size(g.sw, g.sh), 0, 0, cv::INTER_NEAREST);
    small_mask = _square_dilate(small_mask, 5);
    _inpaint(small, small_mask, small_filled, g.radius, cv::INPAINT_NS);
    cv::resize(small_filled, coarse, cv::Size(g.cw, g.ch), 0, 0, cv::INTER_CUBIC);

    // Prefill: the hole (and its reflections) hold coarse values, so neither
    // the measure nor the texture source sees the watermark.
    cv::Mat prefill = frame_real.clone();
    coarse(g.hole).copyTo(prefill(g.hole - real_win.tl()));
    const cv::Mat crop = reflected(prefill);

    cv::Mat crop_f;
    cv::Mat blur2;
    crop.convertTo(crop_f, CV_32F);
    cv::GaussianBlur(crop_f, blur2, cv::Size(), HF_SIGMA);
    double m = _texture_measure(crop_f - blur2, _mask_band(hole_mask, 11, 3));

    const EngineSwitches& switches = engine_switches();
    if (switches.tstate) {
        const auto state = _get_state(x, y, w, h);
        m = _smoothed_m(state->m(), m, switches.tstate_alpha);
        state->set_m(m);
    }

    // Fresh outputs: writing into a header that shares `coarse` would change it.
    cv::Mat full;
    if (m < TELEA_MAX_M)
        _inpaint(crop, hole_mask, full, g.radius, cv::INPAINT_TELEA);
    else
        full = coarse;
    cv::Mat coarse_mix;
    if (m > PLANE_MIN_M)
        cv::addWeighted(coarse, 0.5, _plane_fit_hole(crop, hole_mask), 0.5, 0, coarse_mix);
    else
        coarse_mix = coarse;
    cv::Mat base;
    cv::addWeighted(full, 1 - m, coarse_mix, m, 0, base);

    // The hole rectangle is smoothed as an image of its own (a copy, so the
    // filter cannot borrow neighbouring pixels of `base`).
    cv::Mat smoothed;
    cv::bilateralFilter(base(g.hole).clone(), smoothed, 9, 30, 30);
    cv::Mat work = crop.clone();
    smoothed.copyTo(work(g.hole));

    // Outside the hole `work` and `crop` hold the frame's own pixels, so only
    // the hole is written back.
    const char* notex = std::getenv("ZEPLO_NOTEX");
    if (notex && *notex) {
        work(g.hole).copyTo(frame(hole_frame));
        return;
    }

    cv::Mat tex_unknown(g.ch, g.cw, CV_8U, cv::Scalar(255));
    tex_unknown(real_win).setTo(0);
    tex_unknown(g.hole).setTo(255);
    work = _transfer_texture(crop, work, hole_mask, g.hole.x, g.hole.y, g.hole.width, g.hole.height,
                             crop, m, tex_unknown, RealBounds{g.rt, g.rb, g.rl, g.rr});

    // Feathering: a soft-edged blend over the coarse prefill hides the seam.
    // It is written for the hole only: around it `work` equals `crop`, the
    // frame's own pixels, and the float blend of a value with itself can
    // truncate one level low, which would mark a ring outside the box.
    cv::Mat alpha = cv::Mat::zeros(g.ch, g.cw, CV_32F);
    alpha.setTo(1.0f, hole_mask);
    cv::GaussianBlur(alpha, alpha, cv::Size(), g.feather / 2.0);
    for (int r = g.hole.y; r < g.hole.y + g.hole.height; ++r) {
        const auto* al = alpha.ptr<float>(r);
        const auto* wk = work.ptr<cv::Vec3b>(r);
        const auto* cr = crop.ptr<cv::Vec3b>(r);
        auto* out = frame.ptr<cv::Vec3b>(r + win_origin.y);
        for (int c = g.hole.x; c < g.hole.x + g.hole.width; ++c) {
            const float a = std::clamp(al[c] * 1.2f, 0.0f, 1.0f);
            for (int k = 0; k < 3; ++k) {
                const float v =
                    static_cast<float>(wk[c][k]) * a + static_cast<float>(cr[c][k]) * (1.0f - a);
                out[c + win_origin.x][k] = static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
}

}  // namespace core
