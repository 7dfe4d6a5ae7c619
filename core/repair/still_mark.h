// A semi-transparent mark over a picture that hardly changes (an overcast
// sky, a parked car's dashboard): time gives no opacity there, so the box
// used to take the spatial fill, a membrane that only interpolates its
// border. But inside a flat part of the mark (one colour c at one
// transmission t) the temporal mean is M = t * S + (1 - t) * c, and the
// picture S = (M - (1 - t) * c) / t keeps its own gradient and detail. The
// part's colour and transmission come from the mean against the membrane B:
// M - B holds still across a flat part, while it ramps across the mark's
// soft rims. A flat colour cannot tell its opacity from the mean alone; the
// largest transmission its colour allows inside 0..255 (saturated and grey
// extremes, as marks are drawn, make it close) never exaggerates the detail:
// it brings back the share t / t_part of it. Clipped pixels carry nothing
// and keep the membrane.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "core/repair/deblend.h"

namespace core {

// What invert_still_mark found (for tests and logs).
struct StillMarkFit {
    int parts = 0;          // flat parts inverted
    int pixels = 0;         // their pixels
    int rim = 0;            // pixels of the mark's gentle rims inverted
    std::vector<float> t;   // each part's transmission
};

// The static picture under a mark over `hole` (window coordinates) from the
// temporal mean `mean` (CV_32FC3) and its membrane `membrane` (CV_32FC3, the
// spatial fill's guess over `hole`, the mean elsewhere): the mark's flat
// parts inverted, and their correction to the membrane carried smoothly (a
// membrane of it) over the rest of the hole. `t` (CV_32F) receives each
// part's transmission on its pixels, 1 elsewhere; `reach` (when given,
// CV_32F) how much of each pixel the mark reaches (1 over it, fading to 0
// over a loose box's clean rim). Empty when no flat part fits.
// Deterministic.
cv::Mat invert_still_mark(const cv::Mat& mean, cv::Rect hole, const cv::Mat& membrane,
                          cv::Mat& t, float picture_miss = 0, cv::Mat* reach = nullptr,
                          StillMarkFit* fit = nullptr);

// The recovery's model of a box that the estimate sent to the spatial fill
// because the picture under it hardly changes (`choice`: its box, ring and
// membrane, window coordinates of `stats`): the static picture from
// invert_still_mark and its `correction` to the membrane. Nothing when no
// flat part fits.
std::optional<MarkModel> still_mark_model(const MarkStats& stats, const BoxChoice& choice,
                                          StillMarkFit* fit = nullptr);

// Repairs the box of `choice` in `window` (8-bit BGR, the model's window) as
// the spatial fill's membrane of this frame plus the model's correction: the
// frame's slow changes come from around the box, as the membrane's do, and
// the mark's inverted detail stays put. Past the mark's reach (the model's
// `gate`) the frame's own pixels are kept. Rounded, deterministic.
void apply_still_mark(const MarkModel& model, const BoxChoice& choice, cv::Mat& window);

}  // namespace core
