// The straightforward Smart Fill: the engine's first, unoptimised version,
// kept as it was. Do not optimise it: it is the yardstick the optimised engine
// code must match byte for byte.
#include "smart_fill_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

namespace reference {

namespace {

constexpr int COARSE_SIDE = 48;
constexpr double HF_SIGMA = 2.0;
constexpr double TELEA_MAX_M = 0.8;
constexpr double PLANE_MIN_M = 0.02;

constexpr double FINE_SIGMA = 2.0;
constexpr double MID_SIGMA = 6.0;
constexpr double JITTER_SIGMA = 8.0;
constexpr double MIN_M = 0.02;
constexpr double MID_GAIN = 0.8;
constexpr int MIN_BAND = 4;
constexpr int MIN_CANDIDATES = 16;
constexpr int TABLE_SIDE = 128;
constexpr float DEPTH_FULL = 20.0f;

cv::Mat square_dilate(const cv::Mat& mask, int k) {
    cv::Mat out;
    cv::dilate(mask, out, cv::Mat::ones(k, k, CV_8U));
    return out;
}

cv::Mat mask_band(const cv::Mat& mask, int outer, int inner) {
    cv::Mat band;
    cv::subtract(square_dilate(mask, outer), square_dilate(mask, inner), band);
    return band;
}

double texture_measure(const cv::Mat& hf, const cv::Mat& band) {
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

}  // namespace

cv::Mat plane_fit_hole(const cv::Mat& crop, const cv::Mat& mask) {
    CV_Assert(crop.type() == CV_8UC3 && mask.type() == CV_8U && crop.size() == mask.size());
    const cv::Mat band = mask_band(mask, 15, 3);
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

void jitter_fields(int ch, int cw, cv::Mat& ox, cv::Mat& oy) {
    std::mt19937 gen(core::JITTER_SEED);
    cv::Mat noise(ch, cw, CV_32F);
    for (cv::Mat* field : {&ox, &oy}) {
        for (int r = 0; r < ch; ++r) {
            auto* p = noise.ptr<float>(r);
            for (int c = 0; c < cw; ++c) p[c] = static_cast<float>(core::_bounded_draw(gen, -6, 6));
        }
        cv::GaussianBlur(noise, *field, cv::Size(), JITTER_SIGMA);
    }
}

core::TextureSources texture_sources(int ch, int cw, int rx, int ry, int rw, int rh,
                                     const cv::Mat& tex_unknown,
                                     const std::optional<core::RealBounds>& real_bounds) {
    const int n_hole = std::max(0, rw) * std::max(0, rh);
    core::TextureSources s;
    s.my.resize(n_hole);
    s.mx.resize(n_hole);
    s.bad0.assign(n_hole, 0);
    s.residual.assign(n_hole, 0);
    if (n_hole == 0) return s;

    // Mirror across the nearest hole edge (ties: left, right, top, bottom), then
    // jitter by the smooth random field read at the destination pixel.
    cv::Mat ox;
    cv::Mat oy;
    jitter_fields(ch, cw, ox, oy);
    for (int i = ry, k = 0; i < ry + rh; ++i) {
        const float* oxr = ox.ptr<float>(i);
        const float* oyr = oy.ptr<float>(i);
        for (int j = rx; j < rx + rw; ++j, ++k) {
            const int d_left = j - rx;
            const int d_right = rx + rw - 1 - j;
            const int d_top = i - ry;
            const int d_bottom = ry + rh - 1 - i;
            const int nearest = std::min({d_left, d_right, d_top, d_bottom});
            int sy = i;
            int sx = j;
            if (d_left == nearest)
                sx = 2 * rx - j;
            else if (d_right == nearest)
                sx = 2 * (rx + rw - 1) - j;
            else if (d_top == nearest)
                sy = 2 * ry - i;
            else
                sy = 2 * (ry + rh - 1) - i;
            // Clip, then truncate: a negative offset moves the source one pixel back.
            s.my[k] = static_cast<int>(std::clamp(sy + static_cast<double>(oyr[j]), 0.0, ch - 1.0));
            s.mx[k] = static_cast<int>(std::clamp(sx + static_cast<double>(oxr[j]), 0.0, cw - 1.0));
        }
    }
    if (!real_bounds) return s;

    const core::RealBounds b = *real_bounds;
    const auto unusable = [&](int k) {
        return s.my[k] < b.top || s.my[k] > b.bottom || s.mx[k] < b.left || s.mx[k] > b.right ||
               tex_unknown.at<uchar>(s.my[k], s.mx[k]) != 0;
    };
    for (int k = 0; k < n_hole; ++k) {
        s.bad0[k] = unusable(k);
        s.any_bad = s.any_bad || s.bad0[k];
    }
    if (!s.any_bad) return s;

    // Real bands around the hole that are at least 4 rows or columns thick.
    const bool top_ok = ry - b.top >= MIN_BAND;
    const bool bottom_ok = b.bottom - (ry + rh) + 1 >= MIN_BAND;
    const bool left_ok = rx - b.left >= MIN_BAND;
    const bool right_ok = b.right - (rx + rw) + 1 >= MIN_BAND;
    const auto into_top = [&](int& v) { v = core::_fold_into(v, b.top, ry - 1); };
    const auto into_bottom = [&](int& v) { v = core::_fold_into(v, ry + rh, b.bottom); };
    const auto into_left = [&](int& v) { v = core::_fold_into(v, b.left, rx - 1); };
    const auto into_right = [&](int& v) { v = core::_fold_into(v, rx + rw, b.right); };
    // Four passes in a fixed order, each on the current source values; each
    // prefers the band on the same side and falls back to the opposite one.
    for (int k = 0; k < n_hole; ++k) {
        if (!s.bad0[k] || s.my[k] >= b.top) continue;
        if (top_ok)
            into_top(s.my[k]);
        else if (bottom_ok)
            into_bottom(s.my[k]);
    }
    for (int k = 0; k < n_hole; ++k) {
        if (!s.bad0[k] || s.my[k] <= b.bottom) continue;
        if (bottom_ok)
            into_bottom(s.my[k]);
        else if (top_ok)
            into_top(s.my[k]);
    }
    for (int k = 0; k < n_hole; ++k) {
        if (!s.bad0[k] || s.mx[k] >= b.left) continue;
        if (left_ok)
            into_left(s.mx[k]);
        else if (right_ok)
            into_right(s.mx[k]);
    }
    for (int k = 0; k < n_hole; ++k) {
        if (!s.bad0[k] || s.mx[k] <= b.right) continue;
        if (right_ok)
            into_right(s.mx[k]);
        else if (left_ok)
            into_left(s.mx[k]);
    }
    for (int k = 0; k < n_hole; ++k) s.residual[k] = unusable(k);
    return s;
}

namespace {

std::vector<cv::Point> anchor_candidates(const cv::Mat& mask, const cv::Mat& tex_unknown) {
    const cv::Mat band = mask_band(mask, 9, 3);
    std::vector<cv::Point> out;
    for (int r = 1; r <= mask.rows - 2; ++r) {
        const auto* b = band.ptr<uchar>(r);
        const auto* u = tex_unknown.ptr<uchar>(r);
        for (int c = 1; c <= mask.cols - 2; ++c)
            if (b[c] && !u[c]) out.emplace_back(c, r);
    }
    return out;
}

}  // namespace

cv::Mat transfer_texture(const cv::Mat& crop, const cv::Mat& filled, const cv::Mat& mask, int rx,
                         int ry, int rw, int rh, const cv::Mat& prefilled,
                         std::optional<double> m_in, const cv::Mat& tex_unknown_in,
                         std::optional<core::RealBounds> real_bounds, double tex_amp) {
    CV_Assert(filled.type() == CV_8UC3 && mask.type() == CV_8U && filled.size() == mask.size());
    const int ch = crop.empty() ? filled.rows : crop.rows;
    const int cw = crop.empty() ? filled.cols : crop.cols;
    CV_Assert(filled.rows == ch && filled.cols == cw);
    const cv::Mat& source = prefilled.empty() ? filled : prefilled;
    const cv::Mat& unknown = tex_unknown_in.empty() ? mask : tex_unknown_in;
    CV_Assert(source.type() == CV_8UC3 && source.size() == filled.size());
    CV_Assert(unknown.type() == CV_8U && unknown.size() == filled.size());
    if (rw <= 0 || rh <= 0) return filled.clone();
    CV_Assert(rx >= 0 && ry >= 0 && rx + rw <= cw && ry + rh <= ch);

    // Frequency bands of the source image.
    cv::Mat src_f;
    cv::Mat blur2;
    cv::Mat blur6;
    source.convertTo(src_f, CV_32F);
    cv::GaussianBlur(src_f, blur2, cv::Size(), FINE_SIGMA);
    cv::GaussianBlur(src_f, blur6, cv::Size(), MID_SIGMA);
    const cv::Mat fine = src_f - blur2;
    const cv::Mat mid = blur2 - blur6;

    cv::Mat ring;
    cv::subtract(square_dilate(mask, 5), mask, ring);
    const double m = m_in ? *m_in : texture_measure(fine, ring);
    if (m <= MIN_M) return filled.clone();

    if (cv::countNonZero(ring) == 0) return filled.clone();

    const core::TextureSources src = texture_sources(ch, cw, rx, ry, rw, rh, unknown, real_bounds);
    const std::vector<int>& my = src.my;
    const std::vector<int>& mx = src.mx;
    const int n_hole = rw * rh;

    const std::vector<cv::Point> candidates = anchor_candidates(mask, unknown);
    const bool use_random = candidates.size() > static_cast<std::size_t>(MIN_CANDIDATES);

    // Weight of the random blocks: 0 on the hole's edge, 1 from 20 pixels deep.
    cv::Mat dist;
    cv::distanceTransform(mask, dist, cv::DIST_L2, 3);
    std::vector<float> wr(n_hole);
    for (int i = ry, k = 0; i < ry + rh; ++i) {
        const float* d = dist.ptr<float>(i);
        for (int j = rx; j < rx + rw; ++j, ++k)
            wr[k] = std::pow(std::clamp(d[j] / DEPTH_FULL, 0.0f, 1.0f), 0.7f);
    }
    // Pixels without a usable mirror take their fine texture from the blocks only.
    if (use_random && src.any_bad)
        for (int k = 0; k < n_hole; ++k)
            if (src.bad0[k]) wr[k] = 1.0f;

    std::vector<int> table;
    if (use_random)
        table = core::_bounded_draws(core::BLOCK_SEED, 0, static_cast<int>(candidates.size()) - 1,
                                     static_cast<std::size_t>(TABLE_SIDE) * TABLE_SIDE);

    cv::Mat out = filled.clone();
    const float fine_gain = static_cast<float>(m * tex_amp);
    const float mid_gain = static_cast<float>(m * MID_GAIN * tex_amp);
    for (int i = ry, k = 0; i < ry + rh; ++i) {
        auto* o = out.ptr<cv::Vec3b>(i);
        const auto* f = filled.ptr<cv::Vec3b>(i);
        for (int j = rx; j < rx + rw; ++j, ++k) {
            cv::Vec3f src_fine = fine.at<cv::Vec3f>(my[k], mx[k]);
            if (use_random) {
                const cv::Point anchor =
                    candidates[table[((i / 3) % TABLE_SIDE) * TABLE_SIDE + (j / 3) % TABLE_SIDE]];
                const int sr = std::clamp(anchor.y + i % 3 - 1, 0, ch - 1);
                const int sc = std::clamp(anchor.x + j % 3 - 1, 0, cw - 1);
                const cv::Vec3f sample = fine.at<cv::Vec3f>(sr, sc);
                for (int c = 0; c < 3; ++c)
                    src_fine[c] = src_fine[c] * (1.0f - wr[k]) + sample[c] * wr[k];
            }
            const cv::Vec3f src_mid =
                src.residual[k] ? cv::Vec3f(0, 0, 0) : mid.at<cv::Vec3f>(my[k], mx[k]);
            for (int c = 0; c < 3; ++c) {
                float v = static_cast<float>(f[j][c]);
                v += fine_gain * src_fine[c];
                v += mid_gain * src_mid[c];
                o[j][c] = static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
    return out;
}

void smart_fill_region(cv::Mat& frame, int x, int y, int w, int h, int strength,
                       core::RunState& run) {
    CV_Assert(frame.type() == CV_8UC3);
    const core::Tuning& tuning = run.tuning;
    const core::SmartFillGeometry g =
        core::_smart_fill_geometry(frame.cols, frame.rows, x, y, w, h, strength, tuning.pad);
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
    small_mask = square_dilate(small_mask, 5);
    cv::inpaint(small, small_mask, small_filled, g.radius, cv::INPAINT_NS);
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
    double m = texture_measure(crop_f - blur2, mask_band(hole_mask, 11, 3));

    if (tuning.tstate) {
        m = core::_smoothed_m(run.texture.m(x, y, w, h), m, tuning.tstate_alpha);
        run.texture.set_m(x, y, w, h, m);
    }

    // Fresh outputs: writing into a header that shares `coarse` would change it.
    cv::Mat full;
    if (m < TELEA_MAX_M)
        cv::inpaint(crop, hole_mask, full, g.radius, cv::INPAINT_TELEA);
    else
        full = coarse;
    cv::Mat coarse_mix;
    if (m > PLANE_MIN_M)
        cv::addWeighted(coarse, 0.5, plane_fit_hole(crop, hole_mask), 0.5, 0, coarse_mix);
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
    if (tuning.notex) {
        work(g.hole).copyTo(frame(hole_frame));
        return;
    }

    cv::Mat tex_unknown(g.ch, g.cw, CV_8U, cv::Scalar(255));
    tex_unknown(real_win).setTo(0);
    tex_unknown(g.hole).setTo(255);
    work = transfer_texture(crop, work, hole_mask, g.hole.x, g.hole.y, g.hole.width, g.hole.height,
                            crop, m, tex_unknown, core::RealBounds{g.rt, g.rb, g.rl, g.rr},
                            tuning.tex_amp);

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

}  // namespace reference
