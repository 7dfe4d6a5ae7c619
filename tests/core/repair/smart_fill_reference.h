// The straightforward Smart Fill, kept as the yardstick for the engine's
// optimised version: whole-window images, OpenCV's own inpaint, every per-box
// pattern recomputed on every call. The equivalence test demands byte-identical
// output from both.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "core/repair/remover.h"
#include "core/repair/remover_internal.h"
#include "core/repair/run_state.h"

namespace reference {

// `run` holds the tuning and the per-box memory, as for the engine's version.
void smart_fill_region(cv::Mat& frame, int x, int y, int w, int h, int strength,
                       core::RunState& run);

cv::Mat plane_fit_hole(const cv::Mat& crop, const cv::Mat& mask);

cv::Mat transfer_texture(const cv::Mat& crop, const cv::Mat& filled, const cv::Mat& mask, int rx,
                         int ry, int rw, int rh, const cv::Mat& prefilled = cv::Mat(),
                         std::optional<double> m = std::nullopt,
                         const cv::Mat& tex_unknown = cv::Mat(),
                         std::optional<core::RealBounds> real_bounds = std::nullopt,
                         double tex_amp = core::Tuning{}.tex_amp);

core::TextureSources texture_sources(int ch, int cw, int rx, int ry, int rw, int rh,
                                     const cv::Mat& tex_unknown,
                                     const std::optional<core::RealBounds>& real_bounds);

void jitter_fields(int ch, int cw, cv::Mat& ox, cv::Mat& oy);

}  // namespace reference
