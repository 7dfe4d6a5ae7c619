// Helpers shared by the two halves of Smart Fill (structure and texture).
// Internal to the engine; tests include it to pin the geometry and the
// random patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "core/repair/remover.h"
#include "core/repair/run_state.h"

namespace core {

// Fixed seeds: a stationary box gets the same jitter and block pattern on
// every frame, so the transferred texture does not flicker.
inline constexpr std::uint32_t JITTER_SEED = 20260829;
inline constexpr std::uint32_t BLOCK_SEED = 9527;

// Both return a new picture of the roi's size; the roi itself is not changed.
cv::Mat _blur(const cv::Mat& roi, int strength);
cv::Mat _mosaic(const cv::Mat& roi, int strength);

// Smart Fill of one clamped box, written into `frame` in place, with the
// memory and tuning of `run` (without one: a fresh memory, default tuning).
void _smart_fill_region(cv::Mat& frame, int x, int y, int w, int h, int strength,
                        RunState* run = nullptr);

// Per-channel least-squares plane through the pixels 2 to 7 pixels outside the
// hole, evaluated over the whole window; a copy of `crop` when fewer than 16
// pixels are available to fit.
cv::Mat _plane_fit_hole(const cv::Mat& crop, const cv::Mat& mask);

// Rows and columns (inclusive, window coordinates) of the part of a Smart Fill
// window that lies inside the frame.
struct RealBounds {
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
};

// Copies fine and middle frequency detail of `prefilled` (default: `filled`)
// from around the hole rectangle (rx, ry, rw, rh) into it, scaled by the
// texture measure `m` (measured on a thin ring when absent) and the default
// texture gain. Sources outside `real_bounds` or on `tex_unknown` (default:
// `mask`) are folded back into real texture. Returns a new image equal to
// `filled` outside the hole rectangle.
cv::Mat _transfer_texture(const cv::Mat& crop, const cv::Mat& filled, const cv::Mat& mask, int rx,
                          int ry, int rw, int rh, const cv::Mat& prefilled = cv::Mat(),
                          std::optional<double> m = std::nullopt,
                          const cv::Mat& tex_unknown = cv::Mat(),
                          std::optional<RealBounds> real_bounds = std::nullopt);

// Folds `v` into [lo, hi] by a triangle wave of period 2 * max(1, hi - lo), so
// that runs of coordinates bounce between the ends instead of piling up on one.
int _fold_into(int v, int lo, int hi);
// Element-wise form for CV_32S arrays.
cv::Mat _fold_into(const cv::Mat& v, int lo, int hi);

// Everything Smart Fill derives from one box before touching pixels.
struct SmartFillGeometry {
    int pad = 0;
    int cw = 0;  // window width: w + 2 * pad
    int ch = 0;  // window height: h + 2 * pad
    // Part of the window inside the frame, inclusive window coordinates.
    int rt = 0;
    int rb = 0;
    int rl = 0;
    int rr = 0;
    cv::Rect hole;  // the box grown by 2, inside the real region (window coordinates)
    double scale = 1;
    int sw = 0;  // size of the coarse Navier-Stokes image
    int sh = 0;
    int radius = 0;
    int feather = 0;

    cv::Rect real() const { return {rl, rt, rr - rl + 1, rb - rt + 1}; }
};

// `pad_override` > 0 replaces the computed pad (Tuning::pad).
SmartFillGeometry _smart_fill_geometry(int frame_w, int frame_h, int x, int y, int w, int h,
                                       int strength, long long pad_override);

// The per-box smoothing of the texture measure: alpha * previous + (1 - alpha) * m,
// or m itself for a box's first frame. `alpha` is clamped to 0..1 so that a
// stray setting cannot drive m out of 0..1 over the frames.
double _smoothed_m(std::optional<double> previous, double m, double alpha);

// Dilation of a byte mask with a k x k square of ones.
cv::Mat _square_dilate(const cv::Mat& mask, int k);
// The mask dilated by `outer` minus the mask dilated by `inner` (saturating).
cv::Mat _mask_band(const cv::Mat& mask, int outer, int inner);

// Population standard deviation of a 3-channel float image over the non-zero
// pixels of `band` (all channels together), divided by 4 and clipped to 0..1.
// 0 for an empty band.
double _texture_measure(const cv::Mat& hf, const cv::Mat& band);

// One integer uniform in lo..hi (hi - lo < 2^32): the next 32-bit word ANDed
// with the smallest all-ones mask covering hi - lo, redrawn while too large.
int _bounded_draw(std::mt19937& gen, int lo, int hi);
// `count` such draws from a generator freshly seeded with `seed`.
std::vector<int> _bounded_draws(std::uint32_t seed, int lo, int hi, std::size_t count);

// The smooth jitter fields (ox, oy) of a ch x cw window: integer noise in
// -6..6 from JITTER_SEED, each blurred with sigma 8.
void _jitter_fields(int ch, int cw, cv::Mat& ox, cv::Mat& oy);

// Where each pixel of the hole rectangle (row-major, rh x rw) takes its texture:
// the jittered mirror source across the nearest hole edge, folded back into
// real texture when it falls outside the frame or on unknown pixels.
struct TextureSources {
    std::vector<int> my;          // source rows
    std::vector<int> mx;          // source columns
    std::vector<uchar> bad0;      // the first (unfolded) source was unusable
    std::vector<uchar> residual;  // still unusable after folding
    bool any_bad = false;
};
// `real_bounds` absent: no source counts as unusable and nothing is folded.
TextureSources _texture_sources(int ch, int cw, int rx, int ry, int rw, int rh,
                                const cv::Mat& tex_unknown,
                                const std::optional<RealBounds>& real_bounds);

// Anchor points for the random 3x3 blocks: the pixels 2 to 4 pixels outside
// the hole, off the window's outermost rows and columns and not unknown,
// listed row-major.
std::vector<cv::Point> _anchor_candidates(const cv::Mat& mask, const cv::Mat& tex_unknown);

// What the texture transfer derives from the window's geometry and masks
// alone, so that it can be kept for a box from frame to frame.
struct TexturePlan {
    int rx = 0;  // the hole rectangle
    int ry = 0;
    int rw = 0;
    int rh = 0;
    bool ring_empty = false;  // no pixel 1 to 2 pixels outside the hole: no texture
    std::vector<int> my;      // folded mirror sources, row-major over the hole
    std::vector<int> mx;
    std::vector<uchar> residual;  // sources still unusable after folding
    std::vector<float> wr;        // weight of the random blocks
    std::vector<cv::Point> candidates;
    std::vector<int> table;       // block table; empty when random sampling is off
    std::vector<int> sample_row;  // each hole pixel's block sample (with the table)
    std::vector<int> sample_col;
};
TexturePlan _texture_plan(int ch, int cw, int rx, int ry, int rw, int rh, const cv::Mat& mask,
                          const cv::Mat& tex_unknown, const std::optional<RealBounds>& real_bounds);

// Adds the texture of `source` to the hole: `filled_hole` and `out_hole` are the
// hole rectangle (rh x rw) of the filled and of the output image and may be the
// same. `blur2` and `blur6` are the sigma 2 and 6 blurs of `source` as floats;
// `tex_amp` is the gain (Tuning::tex_amp).
void _apply_texture(const TexturePlan& plan, const cv::Mat& filled_hole, const cv::Mat& source,
                    const cv::Mat& blur2, const cv::Mat& blur6, double m, double tex_amp,
                    cv::Mat& out_hole);

// cv::inpaint with the same bytes out, much faster on large holes. 8-bit BGR
// images with a byte mask, INPAINT_NS or INPAINT_TELEA; anything else is handed
// to cv::inpaint itself.
void _inpaint(const cv::Mat& src, const cv::Mat& mask, cv::Mat& dst, double radius, int flags);

}  // namespace core
