/*
 * Prepares the state a run keeps between frames and, for Smart Fill, learns the marks on a second
 * thread. start_run either builds the deblender from statistics the job brings or leaves a running
 * BackgroundLearning in the caller's pointer. finish_run comes after it and takes the learned
 * deblender, if there is one. The temporal fill is built only there, because it needs a finished
 * deblender from either path.
 */
#include "core/pipeline/engine_learning.h"

#include <opencv2/core.hpp>

#include "core/media/yuv_frame.h"
#include "core/pipeline/video_engine_internal.h"
#include "core/repair/flow_fill.h"
#include "core/repair/learned_marks.h"
#include "core/repair/temporal_fill.h"

namespace core::engine_detail {

BackgroundLearning::BackgroundLearning(const Plan& plan, const Job& job) {
    const LearnBudget budget = plan.limited ? short_job_budget(plan.total) : full_job_budget();
    // Copies: the thread may outlive the caller's frame only until ~BackgroundLearning.
    _result = std::async(std::launch::async, [this, ffmpeg = plan.ffmpeg, src = job.source,
                                              info = plan.info, boxes = job.boxes, budget] {
        return learn_marks(ffmpeg, src, info, boxes, &_stop, budget);
    });
}

std::unique_ptr<RunState> start_run(const Plan& plan, const Job& job,
                                    std::unique_ptr<BackgroundLearning>& learning) {
    auto run = std::make_unique<RunState>(plan.tuning);
    if (job.mode != RemovalMode::smart_fill) return run;
    if (plan.tuning.flow.enabled) run->smoother = std::make_unique<FlowSmoother>(plan.tuning.flow);
    if (job.boxes.empty() || !plan.tuning.deblend) return run;
    // Here `learning` stays null, so pump_frames neither waits for a pass nor calls finish_run
    // itself.
    if (job.learned && job.learned->fits(job.source, job.boxes))
        run->deblender = job.learned->make_deblender();
    else
        learning = std::make_unique<BackgroundLearning>(plan, job);
    return run;
}

void finish_run(const Plan& plan, const Job& job, RunState& run,
                std::unique_ptr<Deblender> learned) {
    if (learned) {
        // The count is read before the move empties `learned`.
        run.learn_frames = learned->frames_added();
        run.deblender = std::move(learned);
    }
    if (run.deblender && plan.tuning.temporal) {
        // The lookahead is shortened until its frames fit in memory. If even the shortest allowed
        // does not fit, it stays whole and pump_frames turns to a CropFeed.
        const int lookahead =
            plan.tuning.held_frames
                ? _held_lookahead(YuvFrame::byte_size(plan.width, plan.height),
                                  plan.tuning.lookahead)
                : plan.tuning.lookahead;
        run.temporal = TemporalFill::create(*run.deblender, job.boxes,
                                            cv::Size(plan.width, plan.height), plan.fps, lookahead);
    }
}

}  // namespace core::engine_detail
