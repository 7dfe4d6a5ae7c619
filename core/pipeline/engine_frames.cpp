#include "core/pipeline/engine_frames.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string_view>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "core/media/yuv_frame.h"
#include "core/pipeline/crop_feed.h"
#include "core/pipeline/engine_learning.h"
#include "core/pipeline/video_engine_internal.h"
#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/remover_internal.h"
#include "core/repair/temporal_fill.h"
#include "core/watermark/watermark.h"

namespace core::engine_detail {

namespace {
// The main decoder's frames read and not yet written, oldest first; written
// ones are reused.
struct Intake {
    std::deque<YuvFrame> held;
    std::vector<YuvFrame> spare;
    long long decoded = 0;
    bool ended = false;
    bool over_cap = false;  // one frame more than the source can honestly give
    // Reads the next frame onto `held`; false at the end of the input.
    bool read(ChildProcess& decoder, const Plan& plan) {
        if (ended) return false;
        if (spare.empty()) spare.emplace_back(plan.width, plan.height);
        YuvFrame& next = spare.back();
        if (decoder.read_exact(next.data(), next.size()) < next.size()) {
            ended = true;
            return false;
        }
        if (decoded >= plan.frame_cap) {
            ended = over_cap = true;
            return false;
        }
        held.push_back(std::move(next));
        spare.pop_back();
        ++decoded;
        return true;
    }
};

// While the first pass reads, the main decoder's first frames are read into
// `in` (no pixel work: nothing is repaired before the statistics are
// complete); then its statistics join the run.
bool read_while_learning(const Plan& plan, const Job& job, const RunObserver& observer,
                         RunState& run, BackgroundLearning& learning, ChildProcess& decoder,
                         Intake& in) {
    // Without held frames (CLEARFRAME_HELD_FRAMES=0) only crops are held. A
    // job limited to its first seconds (the preview) waits on its first pass
    // alone: the main decoder running beside its few readers slowed them
    // more than its frames saved (2-h 1080p, `--seconds 1`: 2.0 -> 2.7 s,
    // one run each on a loaded machine).
    std::size_t bound = run.tuning.held_frames
                            ? _ahead_while_learning(YuvFrame::byte_size(plan.width, plan.height),
                                                    run.tuning.lookahead)
                            : 1;
    if (plan.limited) bound = 0;
    while (!learning.ready() && in.held.size() < bound) {
        if (observer.cancel && observer.cancel->load()) {
            learning.stop();
            return false;
        }
        if (!in.read(decoder, plan)) break;
    }
    std::unique_ptr<Deblender> learned = learning.take(observer.cancel);
    if (observer.cancel && observer.cancel->load()) return false;
    finish_run(plan, job, run, std::move(learned));
    return true;
}

}  // namespace

// The fill of opaque marks needs its lookahead's crops before a frame is
// repaired. They are cut from the main decoder's frames, which wait in memory
// (see _holds_frames) until repaired; only frames too large to hold that long
// have their crops read by a second decoder, at the cost of a second decode.
Pumped pump_frames(const Plan& plan, const Job& job, const RunObserver& observer, RunState& run,
                   BackgroundLearning* learning, const std::vector<Layer>& layers,
                   Children& children, int& written) {
    const int W = plan.width;
    const int H = plan.height;
    const bool crop = plan.out_w != W || plan.out_h != H;
    const std::string_view mode = mode_name(job.mode);
    const bool smart = job.mode == RemovalMode::smart_fill;
    const int strength = std::clamp(job.strength, 0, 100);
    const std::vector<Region>& regions = job.boxes;
    int total = plan.total;
    Pumped p;
    Intake in;
    if (learning &&
        !read_while_learning(plan, job, observer, run, *learning, *children.decoder, in)) {
        p.cancelled = true;
        return p;
    }

    YuvFrame cropped(plan.out_w, plan.out_h);
    cv::Mat bgr;     // frame-sized; only the current windows hold data
    cv::Mat before;  // the same windows as decoded
    std::vector<cv::Rect> windows;
    const bool pixel_work = !regions.empty() || !layers.empty();
    if (pixel_work) {
        bgr.create(H, W, CV_8UC3);
        before.create(H, W, CV_8UC3);
    }
    // The frames ahead for the fill of opaque marks; without them the boxes
    // keep the spatial fill.
    TemporalFill* temporal = pixel_work ? run.temporal.get() : nullptr;
    std::unique_ptr<CropFeed> feed;
    int ahead = 0;    // frames read beyond the one repaired
    cv::Mat feed_bgr;  // frame-sized; only the crops' region holds data
    if (temporal && run.tuning.held_frames &&
        _holds_frames(YuvFrame::byte_size(W, H), temporal->lookahead())) {
        ahead = temporal->lookahead();
        feed_bgr.create(H, W, CV_8UC3);
    } else if (temporal) {
        CropFeed::Source src{plan.ffmpeg,           job.source, plan.duration,
                             plan.info.video_index, plan.rate,  plan.info.full_range(),
                             plan.matrix,           {}};
        feed = CropFeed::start(src, *temporal);
        if (!feed) temporal = nullptr;
    }
    // The crops of the frames read while the first pass read, in order.
    const auto push_crop = [&](const YuvFrame& f) {
        const cv::Rect r = temporal->feed_rect();
        f.to_bgr(plan.matrix, r, feed_bgr);
        temporal->push(feed_bgr(r));
    };
    if (ahead > 0) {
        // Converted side by side: up to a lookahead of them wait here.
        std::vector<cv::Mat> crops(in.held.size());
        const cv::Rect r = temporal->feed_rect();
        cv::parallel_for_(cv::Range(0, static_cast<int>(crops.size())), [&](const cv::Range& rg) {
            for (int i = rg.start; i < rg.end; ++i)
                crops[std::size_t(i)] = in.held[std::size_t(i)].crop_bgr(plan.matrix, r);
        });
        for (const cv::Mat& c : crops) temporal->push(c);
    }
    while (!plan.limited || written < total) {
        if (observer.cancel && observer.cancel->load()) {
            p.cancelled = true;
            break;
        }
        while (in.held.size() <= static_cast<std::size_t>(ahead) &&
               in.read(*children.decoder, plan))
            if (ahead > 0) push_crop(in.held.back());
        if (in.held.empty()) {
            p.over_cap = in.over_cap;
            break;
        }
        YuvFrame& frame = in.held.front();
        if (pixel_work) {
            const double at_sec = written / plan.fps;
            windows.clear();
            for (const Region& region : regions) {
                if (!region.active_at(at_sec)) continue;
                const Region c = region.clamp(W, H);
                if (c.w <= 0 || c.h <= 0) continue;
                int grow = 0;
                if (smart)
                    grow = _smart_fill_geometry(W, H, c.x, c.y, c.w, c.h, strength, run.tuning.pad)
                               .pad;
                if (run.smoother) grow = std::max(grow, FLOW_WINDOW_MARGIN);
                if (run.deblender)
                    grow = std::max(grow, run.deblender->reach(strength, run.tuning.pad));
                windows.push_back(even_aligned(
                    cv::Rect(c.x - grow, c.y - grow, c.w + 2 * grow, c.h + 2 * grow), W, H));
            }
            for (const Layer& layer : layers)
                windows.push_back(even_aligned(layer_bounds(layer, W, H), W, H));
            for (const cv::Rect& win : windows) {
                frame.to_bgr(plan.matrix, win, before);
                before(win).copyTo(bgr(win));
            }
            if (run.deblender) {
                if (feed)
                    feed->advance_to(written);
                else if (temporal)
                    temporal->prepare(written);
                run.deblender->repair(bgr, strength, at_sec, run);
            } else if (!regions.empty()) {
                process_frame(bgr, regions, mode, strength, at_sec, &run);
                if (run.smoother) run.smoother->apply(bgr, before, regions, mode, at_sec);
            }
            for (const Layer& layer : layers) composite_layer(bgr, layer);
            for (const cv::Rect& win : windows) frame.write_back(plan.matrix, win, before, bgr);
        }
        const YuvFrame* out = &frame;
        if (crop) {
            frame.crop_into(plan.out_w, plan.out_h, cropped);
            out = &cropped;
        }
        if (!children.encoder->write_all(out->data(), out->size())) break;
        in.spare.push_back(std::move(in.held.front()));
        in.held.pop_front();
        ++written;
        total = std::max(total, written);
        if (observer.on_progress) {
            try {
                observer.on_progress(written, total);
            } catch (...) {
                // a failing observer must not stop the run
            }
        }
    }
    p.written = written;
    return p;
}

}  // namespace core::engine_detail
