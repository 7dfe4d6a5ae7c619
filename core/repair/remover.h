// Watermark regions and the per-frame repair dispatcher (Blur, Mosaic, Smart Fill).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/base/region.h"

namespace core {

// Repairs every active region of `frame` (8-bit BGR) in place and returns it.
cv::Mat& process_frame(cv::Mat& frame, const std::vector<Region>& regions, std::string_view mode,
                       double strength, double at_sec);

// Both return a new picture of the roi's size; the roi itself is not changed.
cv::Mat _blur(const cv::Mat& roi, int strength);
cv::Mat _mosaic(const cv::Mat& roi, int strength);

// Smart Fill of one clamped box, written into `frame` in place. Throws
// std::runtime_error when ZEPLO_PAD is set to something that is not a whole number.
void _smart_fill_region(cv::Mat& frame, int x, int y, int w, int h, int strength);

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
// texture measure `m` (measured on a thin ring when absent). Sources outside
// `real_bounds` or on `tex_unknown` (default: `mask`) are folded back into real
// texture. Returns a new image equal to `filled` outside the hole rectangle.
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

// Per-box memory of Smart Fill across frames. Every access goes through one
// process-wide lock, since a batch run and a preview may share entries.
class TemporalState {
public:
    std::optional<double> m() const;
    void set_m(double value);

private:
    std::optional<double> _m;
};

void reset_temporal_state();
std::shared_ptr<TemporalState> _get_state(int x, int y, int w, int h);

// Engine tuning switches that are read once per process.
struct EngineSwitches {
    bool tstate = true;         // ZEPLO_TSTATE != "0"
    double tstate_alpha = 0.6;  // ZEPLO_TSTATE_ALPHA
    double tex_amp = 1.3;       // ZEPLO_TEX_AMP
};
const EngineSwitches& engine_switches();

// Reads a decimal environment variable; unset, empty or non-numeric gives `fallback`.
double env_double(const char* name, double fallback);

}  // namespace core
