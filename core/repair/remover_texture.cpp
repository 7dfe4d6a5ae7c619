// Smart Fill texture transfer: puts the grain of the surroundings back into an
// inpainted hole. Near the hole's edges each pixel copies the detail of its
// mirror image across the nearest edge; deeper in, the fine band cross-fades to
// 3x3 blocks from random points of a thin ring. Both random patterns come from
// fixed seeds, so a stationary box gets the same pattern on every frame.
#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/repair/remover.h"
#include "core/repair/remover_internal.h"

namespace core {

namespace {

// FINE_SIGMA, MID_SIGMA and MIN_M have counterparts with the same values in
// remover_smart_fill.cpp. _smart_fill_region blurs and tests with its own constants and then calls
// _apply_texture directly, so a change here has to be made there too, or that route and
// _transfer_texture give different grain.
constexpr double FINE_SIGMA = 2.0;
constexpr double MID_SIGMA = 6.0;
constexpr double JITTER_SIGMA = 8.0;
constexpr double MIN_M = 0.02;
constexpr double MID_GAIN = 0.8;
constexpr int MIN_BAND = 4;         // rows or columns a fold target band needs
constexpr int MIN_CANDIDATES = 16;  // block sampling needs more anchors than this
constexpr int TABLE_SIDE = 128;
constexpr float DEPTH_FULL = 20.0f;  // depth at which block sampling takes over fully

}  // namespace

// Rejecting oversized words keeps the values equally likely, where a modulo would favour some. For
// -6..6 the range is 12 and the mask 15, so 13, 14 and 15 are redrawn. The number of words
// consumed therefore varies, and adding or reordering draws changes everything later taken from
// the same generator.
int _bounded_draw(std::mt19937& gen, int lo, int hi) {
    // The difference is taken in 64 bits because hi - lo can exceed an int. The caller must pass
    // lo <= hi.
    const std::uint32_t range = static_cast<std::uint32_t>(static_cast<std::int64_t>(hi) - lo);
    std::uint32_t mask = range;
    // Copies the highest set bit into every lower position: 12 is binary 1100, becomes 1110 after
    // this shift and 1111 after the next.
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    std::uint32_t v = 0;
    do {
        v = static_cast<std::uint32_t>(gen()) & mask;
    } while (v > range);
    return static_cast<int>(static_cast<std::int64_t>(lo) + v);
}

std::vector<int> _bounded_draws(std::uint32_t seed, int lo, int hi, std::size_t count) {
    std::mt19937 gen(seed);
    std::vector<int> out(count);
    for (int& v : out) v = _bounded_draw(gen, lo, hi);
    return out;
}

// One generator fills all of the first field's noise before the second's, so the two offsets
// differ. Drawing is row-major over the whole window, so another window size gives another
// pattern, not a crop of the same one.
void _jitter_fields(int ch, int cw, cv::Mat& ox, cv::Mat& oy) {
    std::mt19937 gen(JITTER_SEED);
    cv::Mat noise(ch, cw, CV_32F);
    for (cv::Mat* field : {&ox, &oy}) {
        for (int r = 0; r < ch; ++r) {
            auto* p = noise.ptr<float>(r);
            for (int c = 0; c < cw; ++c) p[c] = static_cast<float>(_bounded_draw(gen, -6, 6));
        }
        // The blur makes neighbouring pixels shift almost together, which keeps copied detail
        // connected. It also shrinks the noise: the raw standard deviation is about 3.7, the
        // blurred one about 0.13, so typical offsets are a fraction of a pixel.
        cv::GaussianBlur(noise, *field, cv::Size(), JITTER_SIGMA);
    }
}

// With lo = 2 and hi = 5 the period is 6: v = 6 gives t = 4 and folds to 4, while v = 1 gives t =
// -1, then 5, and folds to 3. Values already inside the range come back unchanged.
int _fold_into(int v, int lo, int hi) {
    // The floor of 1 keeps the modulus from becoming zero when lo equals hi; long long keeps the
    // subtraction and the doubling from overflowing.
    const long long span = std::max(1LL, static_cast<long long>(hi) - lo);
    long long t = (static_cast<long long>(v) - lo) % (2 * span);
    // The C++ remainder takes the sign of the dividend, so values below lo need one period added.
    if (t < 0) t += 2 * span;
    return static_cast<int>(lo + std::min(t, 2 * span - t));
}

cv::Mat _fold_into(const cv::Mat& v, int lo, int hi) {
    CV_Assert(v.depth() == CV_32S);
    cv::Mat out = v.clone();
    out.forEach<int>([lo, hi](int& e, const int*) { e = _fold_into(e, lo, hi); });
    return out;
}

TextureSources _texture_sources(int ch, int cw, int rx, int ry, int rw, int rh,
                                const cv::Mat& tex_unknown,
                                const std::optional<RealBounds>& real_bounds) {
    const int n_hole = std::max(0, rw) * std::max(0, rh);
    TextureSources s;
    s.my.resize(n_hole);
    s.mx.resize(n_hole);
    s.bad0.assign(n_hole, 0);
    s.residual.assign(n_hole, 0);
    if (n_hole == 0) return s;

    // Mirror across the nearest hole edge (ties: left, right, top, bottom), then
    // jitter by the smooth random field read at the destination pixel.
    cv::Mat ox;
    cv::Mat oy;
    _jitter_fields(ch, cw, ox, oy);
    // Only the coordinate across the nearest edge is mirrored; the other stays the pixel's own.
    // The mirror axis is the outermost hole pixel: with rx = 10 and rw = 5, column 11 reads column
    // 9 and column 13 reads column 15, while column 10 maps onto itself before jitter.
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
    // Returning here leaves bad0 and residual all zero, so later steps treat each mirror source as
    // usable.
    if (!real_bounds) return s;

    const RealBounds b = *real_bounds;
    // Reads the current my and mx by reference, so the same test serves before and after folding.
    // The earlier clamp to the window keeps the mask lookup in range.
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
    // Counts the real rows below the hole: with the hole ending at row 95 and b.bottom = 99, rows
    // 96 to 99 make 4, just enough.
    const bool bottom_ok = b.bottom - (ry + rh) + 1 >= MIN_BAND;
    const bool left_ok = rx - b.left >= MIN_BAND;
    const bool right_ok = b.right - (rx + rw) + 1 >= MIN_BAND;
    // The fold targets stop right beside the hole, so a folded coordinate lies inside the frame
    // and outside the hole's own rows or columns.
    const auto into_top = [&](int& v) { v = _fold_into(v, b.top, ry - 1); };
    const auto into_bottom = [&](int& v) { v = _fold_into(v, ry + rh, b.bottom); };
    const auto into_left = [&](int& v) { v = _fold_into(v, b.left, rx - 1); };
    const auto into_right = [&](int& v) { v = _fold_into(v, rx + rw, b.right); };
    // Four passes in a fixed order, each on the current source values; each
    // prefers the band on the same side and falls back to the opposite one.
    for (int k = 0; k < n_hole; ++k) {
        // With b.top = 20 and ry = 30, a source row of 17 folds into 20..29 and becomes 23. If
        // neither band is thick enough the row stays as it is and the final test marks it. bad0 is
        // not updated between passes, so a source beyond a corner has both its row and its column
        // folded.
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
    // The passes move only coordinates beyond the real bounds. A source on an unknown pixel within
    // them, such as an edge pixel mirrored onto itself, stays flagged, and _apply_texture then
    // leaves out its middle band.
    for (int k = 0; k < n_hole; ++k) s.residual[k] = unusable(k);
    return s;
}

// Skipping the outermost rows and columns leaves room for the 3x3 block around each anchor, and
// starting 2 pixels out keeps that block off the hole. The block table stores indices into this
// list, so its order is part of the pattern.
std::vector<cv::Point> _anchor_candidates(const cv::Mat& mask, const cv::Mat& tex_unknown) {
    const cv::Mat band = _mask_band(mask, 9, 3);
    std::vector<cv::Point> out;
    for (int r = 1; r <= mask.rows - 2; ++r) {
        const auto* b = band.ptr<uchar>(r);
        const auto* u = tex_unknown.ptr<uchar>(r);
        for (int c = 1; c <= mask.cols - 2; ++c)
            if (b[c] && !u[c]) out.emplace_back(c, r);
    }
    return out;
}

TexturePlan _texture_plan(int ch, int cw, int rx, int ry, int rw, int rh, const cv::Mat& mask,
                          const cv::Mat& tex_unknown,
                          const std::optional<RealBounds>& real_bounds) {
    TexturePlan plan;
    plan.rx = rx;
    plan.ry = ry;
    plan.rw = rw;
    plan.rh = rh;
    cv::Mat ring;
    // A 5x5 dilation reaches 2 pixels, so subtracting the mask leaves the 1 to 2 pixel ring. An
    // empty ring is only flagged here; the callers decide to skip the transfer.
    cv::subtract(_square_dilate(mask, 5), mask, ring);
    plan.ring_empty = cv::countNonZero(ring) == 0;

    TextureSources src = _texture_sources(ch, cw, rx, ry, rw, rh, tex_unknown, real_bounds);
    const int n_hole = rw * rh;
    plan.candidates = _anchor_candidates(mask, tex_unknown);
    const bool use_random = plan.candidates.size() > static_cast<std::size_t>(MIN_CANDIDATES);

    // Weight of the random blocks: 0 on the hole's edge, 1 from 20 pixels deep.
    cv::Mat dist;
    // Gives each hole pixel its distance to the nearest pixel outside the mask. The exponent 0.7
    // brings the blocks in early: at depth 10 the weight is 0.5^0.7, about 0.62.
    cv::distanceTransform(mask, dist, cv::DIST_L2, 3);
    plan.wr.resize(n_hole);
    for (int i = ry, k = 0; i < ry + rh; ++i) {
        const float* d = dist.ptr<float>(i);
        for (int j = rx; j < rx + rw; ++j, ++k)
            plan.wr[k] = std::pow(std::clamp(d[j] / DEPTH_FULL, 0.0f, 1.0f), 0.7f);
    }
    // Pixels without a usable mirror take their fine texture from the blocks only.
    if (use_random && src.any_bad)
        for (int k = 0; k < n_hole; ++k)
            if (src.bad0[k]) plan.wr[k] = 1.0f;

    if (use_random) {
        // The upper bound is inclusive, hence size - 1. A table left empty is how _apply_texture
        // knows that block sampling is off.
        plan.table = _bounded_draws(BLOCK_SEED, 0, static_cast<int>(plan.candidates.size()) - 1,
                                    static_cast<std::size_t>(TABLE_SIDE) * TABLE_SIDE);
        // Where each hole pixel's random block sample lies.
        plan.sample_row.resize(n_hole);
        plan.sample_col.resize(n_hole);
        // The window is tiled with 3x3 cells that share one anchor, so each cell copies a
        // connected patch. Rows 30, 31 and 32 belong to cell row 10 and read anchor.y - 1,
        // anchor.y and anchor.y + 1. The cells align with the window's origin, not the hole's, and
        // the table repeats after 128 cells, or 384 pixels.
        for (int i = ry, k = 0; i < ry + rh; ++i) {
            for (int j = rx; j < rx + rw; ++j, ++k) {
                const cv::Point anchor =
                    plan.candidates[plan.table[((i / 3) % TABLE_SIDE) * TABLE_SIDE +
                                               (j / 3) % TABLE_SIDE]];
                plan.sample_row[k] = std::clamp(anchor.y + i % 3 - 1, 0, ch - 1);
                plan.sample_col[k] = std::clamp(anchor.x + j % 3 - 1, 0, cw - 1);
            }
        }
    }
    plan.my = std::move(src.my);
    plan.mx = std::move(src.mx);
    plan.residual = std::move(src.residual);
    return plan;
}

// Each output pixel depends on its own filled value and on `source` and its blurs, not on other
// filled pixels. That is why filled_hole and out_hole may share memory, while `source` must be a
// separate image.
void _apply_texture(const TexturePlan& plan, const cv::Mat& filled_hole, const cv::Mat& source,
                    const cv::Mat& blur2, const cv::Mat& blur6, double m, double tex_amp,
                    cv::Mat& out_hole) {
    CV_Assert(filled_hole.type() == CV_8UC3 && filled_hole.rows == plan.rh &&
              filled_hole.cols == plan.rw);
    CV_Assert(source.type() == CV_8UC3 && blur2.type() == CV_32FC3 && blur6.type() == CV_32FC3);
    // Does nothing when size and type already match, so a view into a larger image stays a view
    // and the writes land in that image.
    out_hole.create(plan.rh, plan.rw, CV_8UC3);
    // The bands are read where needed: fine = source - blur2, middle = blur2 - blur6,
    // each a single float subtraction as the whole-image difference would do.
    const auto fine_at = [&](int r, int c, float* band) {
        const uchar* s = source.ptr<uchar>(r) + 3 * c;
        const float* b = blur2.ptr<float>(r) + 3 * c;
        for (int k = 0; k < 3; ++k) band[k] = static_cast<float>(s[k]) - b[k];
    };
    const bool use_random = !plan.table.empty();
    const float fine_gain = static_cast<float>(m * tex_amp);
    const float mid_gain = static_cast<float>(m * MID_GAIN * tex_amp);
    for (int i = 0, k = 0; i < plan.rh; ++i) {
        uchar* o = out_hole.ptr<uchar>(i);
        const uchar* f = filled_hole.ptr<uchar>(i);
        for (int j = 0; j < plan.rw; ++j, ++k) {
            float src_fine[3];
            fine_at(plan.my[k], plan.mx[k], src_fine);
            if (use_random) {
                float sample[3];
                fine_at(plan.sample_row[k], plan.sample_col[k], sample);
                const float wr = plan.wr[k];
                for (int c = 0; c < 3; ++c)
                    src_fine[c] = src_fine[c] * (1.0f - wr) + sample[c] * wr;
            }
            float src_mid[3] = {0, 0, 0};
            // The middle band comes from the mirror source alone, not from the blocks. Where that
            // source is still unusable it stays zero, so the pixel gets fine grain only.
            if (!plan.residual[k]) {
                const float* b2 = blur2.ptr<float>(plan.my[k]) + 3 * plan.mx[k];
                const float* b6 = blur6.ptr<float>(plan.my[k]) + 3 * plan.mx[k];
                for (int c = 0; c < 3; ++c) src_mid[c] = b2[c] - b6[c];
            }
            for (int c = 0; c < 3; ++c) {
                float v = static_cast<float>(f[3 * j + c]);
                v += fine_gain * src_fine[c];
                v += mid_gain * src_mid[c];
                // The clamp must come before the cast, since converting an out-of-range float to
                // uchar is undefined. The cast drops the fraction: 130.9 is stored as 130.
                o[3 * j + c] = static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
}

// Standalone route that computes the blurs and the plan itself on each call. The early exits
// return clones, so the caller can modify the result without touching `filled`.
cv::Mat _transfer_texture(const cv::Mat& crop, const cv::Mat& filled, const cv::Mat& mask, int rx,
                          int ry, int rw, int rh, const cv::Mat& prefilled,
                          std::optional<double> m_in, const cv::Mat& tex_unknown_in,
                          std::optional<RealBounds> real_bounds) {
    CV_Assert(filled.type() == CV_8UC3 && mask.type() == CV_8U && filled.size() == mask.size());
    // Only the size of `crop` is used; the texture is read from `prefilled`, or from `filled` when
    // that is empty.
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

    double m = 0;
    if (m_in) {
        m = *m_in;
    } else {
        cv::Mat ring;
        cv::subtract(_square_dilate(mask, 5), mask, ring);
        m = _texture_measure(src_f - blur2, ring);
    }
    // An empty ring measures as 0 and leaves here. The ring_empty test further down matters when
    // the caller supplies m.
    if (m <= MIN_M) return filled.clone();

    const TexturePlan plan = _texture_plan(ch, cw, rx, ry, rw, rh, mask, unknown, real_bounds);
    if (plan.ring_empty) return filled.clone();
    cv::GaussianBlur(src_f, blur6, cv::Size(), MID_SIGMA);
    cv::Mat out = filled.clone();
    // `hole` is a view into `out`, so _apply_texture changes just this rectangle and the remainder
    // keeps the bytes of `filled`.
    cv::Mat hole = out(cv::Rect(rx, ry, rw, rh));
    _apply_texture(plan, filled(cv::Rect(rx, ry, rw, rh)), source, blur2, blur6, m,
                   Tuning{}.tex_amp, hole);
    return out;
}

}  // namespace core
