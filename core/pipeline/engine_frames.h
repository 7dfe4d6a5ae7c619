// A run's frame loop: the main decoder's frames through the repair and the
// added watermarks to the encoder.
#pragma once

#include <vector>

#include "core/pipeline/engine_setup.h"
#include "core/pipeline/video_engine.h"
#include "core/repair/run_state.h"

namespace core {
struct Layer;  // watermark.h
}  // namespace core

namespace core::engine_detail {

class BackgroundLearning;  // engine_learning.h

struct Pumped {
    int written = 0;
    bool cancelled = false;
    bool over_cap = false;  // the decoder gave more frames than the source holds
};

// Decoder to encoder, frame by frame. The frame travels as YUV; the pixel
// work sees BGR copies of only the windows it reads, and only the pixels it
// changes are written back. Stops at the frame count of a limited run, at the
// decoder's last frame otherwise (so nothing at the end is lost), at a
// failed write or on cancellation.
// With `learning`, its statistics join the run once it ends (engine_frames.cpp).
Pumped pump_frames(const Plan& plan, const Job& job, const RunObserver& observer, RunState& run,
                   BackgroundLearning* learning, const std::vector<Layer>& layers,
                   Children& children, int& written);

}  // namespace core::engine_detail
