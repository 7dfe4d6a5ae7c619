// A run from end to end: its set-up (engine_setup.cpp), Smart Fill's first
// pass (engine_learning.cpp), the frame loop (engine_frames.cpp), and the end
// that checks the children and moves the output into place.
#include "core/pipeline/video_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/base/platform.h"
#include "core/media/child_process.h"
#include "core/pipeline/engine_frames.h"
#include "core/pipeline/engine_learning.h"
#include "core/pipeline/engine_setup.h"
#include "core/pipeline/video_engine_internal.h"
#include "core/repair/run_state.h"
#include "core/watermark/watermark.h"

namespace core {

namespace {

using namespace engine_detail;

constexpr auto ENCODER_WAIT = std::chrono::seconds(60);

Result failure(std::string error, const std::string& dst, int frames = 0, bool cancelled = false) {
    return Result{false, frames, cancelled, std::move(error), dst};
}

// Ends both children, checks how they ended and moves the output into place.
Result finish(const Job& job, PartialOutput& out, Children& children, const Pumped& pumped) {
    const std::string& dst = job.destination;
    const int written = pumped.written;
    ChildProcess& encoder = *children.encoder;
    ChildProcess& decoder = *children.decoder;
    encoder.close_stdin();
    std::optional<int> enc_status = encoder.wait_for(ENCODER_WAIT);
    if (!enc_status) encoder.kill();  // a killed encoder has no exit status
    decoder.close_stdout();
    if (decoder.running()) decoder.kill();
    std::optional<int> dec_status = decoder.wait_for(ENCODER_WAIT);
    if (!dec_status) decoder.kill();

    if (pumped.cancelled) return failure("", dst, written, true);
    if (pumped.over_cap)
        return failure(file_name(job.source) + " gives more frames than its packets hold (" +
                           std::to_string(written) + "): its timing is not believable",
                       dst, written);
    if (enc_status != 0) {
        std::string e = _log_tail(platform::utf8(out.enc_log));
        if (e.empty())
            e = "encoder exit " +
                (enc_status ? std::to_string(*enc_status) : "(killed after timeout)");
        return failure(e, dst, written);
    }
    if (dec_status && *dec_status != 0 && written == 0) {
        std::string e = _log_tail(platform::utf8(out.dec_log));
        if (e.empty()) e = "decoder exit " + std::to_string(*dec_status);
        return failure(e, dst);
    }
    if (written == 0) return failure("no frames decoded", dst);

    // The finished video is an ordinary file with the mode any new file of
    // the user's gets (the folder kept it private until now).
    std::string err;
    if (!out.dir->set_mode(out.name, platform::new_file_mode(), &err))
        return failure("cannot finish the output: " + err, dst, written);
    std::string target = dst;
    for (int attempt = 0;; ++attempt) {
        const platform::MoveResult moved =
            out.dir->move_out(out.name, platform::fs_path(target), job.replace_existing, &err);
        if (moved == platform::MoveResult::moved) return Result{true, written, false, "", target};
        if (moved == platform::MoveResult::failed)
            return failure("cannot move the finished output into place: " + err, dst, written);
        // Someone else's file took the name during the run: it stays.
        std::optional<std::string> next;
        if (job.next_name && attempt < 1000) next = job.next_name(target);
        if (!next)
            return failure(file_name(target) + " appeared while the video was processed and was " +
                               "left as it is; the result was not saved",
                           dst, written);
        target = *next;
    }
}

Result run_job(const Job& job, const RunObserver& observer, int& written) {
    const std::string& dst = job.destination;
    auto plan = make_plan(job);
    if (!plan) return failure(plan.error(), dst);
    PacketCount count(job.source, *plan);
    // Rendered once per video.
    const std::vector<Layer> layers = build_layers(job.watermark.get(), plan->width, plan->height);
    auto out = create_partial_output(dst);
    if (!out) return failure(out.error(), dst);
    // Children are killed by their owners on every path out. They start
    // before the first pass so that opening the source (long on a long file)
    // happens while the pass reads.
    auto children = start_children(*plan, job, *out);
    if (!children) return failure(children.error(), dst);
    std::unique_ptr<BackgroundLearning> learning;
    const auto run = start_run(*plan, job, learning);
    const auto cap = count.take(observer.cancel);
    if (observer.cancel && observer.cancel->load()) return failure("", dst, 0, true);
    if (!cap) return failure(cap.error(), dst);
    plan->frame_cap = *cap;
    if (!learning) finish_run(*plan, job, *run, nullptr);
    const Pumped pumped =
        pump_frames(*plan, job, observer, *run, learning.get(), layers, *children, written);
    Result r = finish(job, *out, *children, pumped);
    r.learn_frames = run->learn_frames;
    return r;
}

}  // namespace

Result process_video(const Job& job, const RunObserver& observer) {
    int written = 0;  // frames delivered so far, for a failure's report
    try {
        return run_job(job, observer, written);
    } catch (const std::exception& e) {
        return failure(e.what(), job.destination, written);
    } catch (...) {
        return failure("unexpected failure", job.destination, written);
    }
}

Result preview_clip(Job job, double seconds, const RunObserver& observer) {
    job.quality = Quality::medium;
    job.max_seconds = seconds;
    return process_video(job, observer);
}

}  // namespace core
