// Everything one run remembers from frame to frame. The pipeline creates one
// per process_video call, so two runs at once (a batch and a preview) never
// see each other's history. A RunState belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "core/repair/tuning.h"

namespace core {

class Deblender;
class FlowSmoother;
class TemporalFill;

// Smart Fill's per-box memory: the texture measure of the box's previous
// frame, so that the measure is smoothed across frames. Boxes are told apart
// by their clamped position and size.
class TextureMemory {
public:
    std::optional<double> m(int x, int y, int w, int h) const;
    void set_m(int x, int y, int w, int h, double m);
    std::size_t size() const { return _m.size(); }
    void clear() { _m.clear(); }

private:
    using BoxKey = std::tuple<int, int, int, int>;
    std::map<BoxKey, double> _m;
};

struct RunState {
    explicit RunState(Tuning tuning = {});
    ~RunState();
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    Tuning tuning;
    TextureMemory texture;
    // Flow-aligned smoothing of Smart Fill's output; absent when it is off.
    std::unique_ptr<FlowSmoother> smoother;
    // What the learning pass found out about the marks; absent without one.
    std::unique_ptr<Deblender> deblender;
    // The opaque parts of the marks filled from other frames; absent when no
    // box needs it. The pipeline feeds it the frames ahead.
    std::unique_ptr<TemporalFill> temporal;
    // Frames the first pass read for this run (0: learned statistics handed in).
    int learn_frames = 0;
};

}  // namespace core
