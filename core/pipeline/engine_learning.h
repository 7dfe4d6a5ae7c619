// Smart Fill's first pass beside the start of a run, and the run's memory it
// completes.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "core/pipeline/engine_setup.h"
#include "core/pipeline/video_engine.h"
#include "core/repair/deblend.h"
#include "core/repair/run_state.h"

namespace core::engine_detail {

// The first pass on a thread of its own, so that the main decoder's first
// frames are read (and the encoder starts) while it reads; nothing is
// repaired before its statistics are complete. Leaving early stops it and
// waits for it: no thread outlives the run.
class BackgroundLearning {
public:
    BackgroundLearning(const Plan& plan, const Job& job);
    BackgroundLearning(const BackgroundLearning&) = delete;
    BackgroundLearning& operator=(const BackgroundLearning&) = delete;
    ~BackgroundLearning() {
        _stop = true;
        if (_result.valid()) _result.wait();
    }
    bool ready() const {
        return _result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // The statistics, once complete; `cancel` (polled meanwhile) stops the pass.
    std::unique_ptr<Deblender> take(const std::atomic<bool>* cancel) {
        while (_result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (cancel && cancel->load()) _stop = true;
        return _result.get();
    }
    void stop() { _stop = true; }

private:
    std::atomic<bool> _stop{false};
    std::future<std::unique_ptr<Deblender>> _result;
};

// The run's memory: Smart Fill's, the flow smoother and what the learning
// pass found out. Smart Fill first learns each box's mark over the box's whole
// active span, so a preview of the first seconds repairs them as the full run
// does. The pass itself is started here and finished by `finish_run`.
std::unique_ptr<RunState> start_run(const Plan& plan, const Job& job,
                                    std::unique_ptr<BackgroundLearning>& learning);

// The learned statistics into the run, and the fill of opaque marks they call for.
void finish_run(const Plan& plan, const Job& job, RunState& run,
                std::unique_ptr<Deblender> learned);

}  // namespace core::engine_detail
