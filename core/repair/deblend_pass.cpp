// The learning pass over a video's boxes and the per-frame repair that uses it.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/media/yuv_frame.h"
#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/footprint.h"
#include "core/repair/propagate.h"
#include "core/repair/rect_grow.h"
#include "core/repair/remover_internal.h"
#include "core/repair/run_state.h"
#include "core/repair/still_mark.h"
#include "core/repair/temporal_fill.h"

namespace core {

namespace {

// `r` widened to even coordinates and sizes inside the frame, so that a crop
// of 4:2:0 video needs no chroma rounding and converts like the whole frame.
cv::Rect even_aligned(cv::Rect r, cv::Size frame) {
    int x0 = r.x & ~1;
    int y0 = r.y & ~1;
    int x1 = std::min(frame.width, (r.x + r.width + 1) & ~1);
    int y1 = std::min(frame.height, (r.y + r.height + 1) & ~1);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Where the membrane would fill the box, the pixels found in other frames
// improve it whatever their share; a box whose texture fill won the trial
// keeps it unless a real part of the box was found.
constexpr double MIN_RECOVERED_SHARE = 0.25;

// The recovered pixels are completed by the plain membrane: a box whose trial
// chose a membrane following the rows or columns keeps it unless a real part
// was found.
bool takes_recovery(const Recovery& r, const FillTrial& trial) {
    return (trial.choice == SpatialFill::membrane && trial.vertical == 1.0f) ||
           r.share() >= MIN_RECOVERED_SHARE;
}

// Crops handed from a reading thread to the one adding them, in order, through
// a few reused buffers.
class CropQueue {
public:
    CropQueue(cv::Size size, int slots) {
        for (int i = 0; i < slots; ++i) _buffers.emplace_back(size, CV_8UC3);
        for (cv::Mat& m : _buffers) _free.push_back(&m);
    }
    // A buffer to fill; null once stopped.
    cv::Mat* free_slot() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _stopped || !_free.empty(); });
        if (_stopped) return nullptr;
        cv::Mat* m = _free.back();
        _free.pop_back();
        return m;
    }
    void push(cv::Mat* crop, int n) {
        const std::lock_guard lock(_mutex);
        _ready.emplace_back(crop, n);
        _changed.notify_all();
    }
    // No more crops will come.
    void end() {
        const std::lock_guard lock(_mutex);
        _ended = true;
        _changed.notify_all();
    }
    // The next crop and its frame number; nothing after the last.
    std::optional<std::pair<cv::Mat*, int>> pop() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _ended || !_ready.empty(); });
        if (_ready.empty()) return std::nullopt;
        const auto next = _ready.front();
        _ready.pop_front();
        return next;
    }
    void release(cv::Mat* crop) {
        const std::lock_guard lock(_mutex);
        _free.push_back(crop);
        _changed.notify_all();
    }
    // The reader stops at its next buffer.
    void stop() {
        const std::lock_guard lock(_mutex);
        _stopped = true;
        _changed.notify_all();
    }

private:
    std::deque<cv::Mat> _buffers;  // stable addresses
    std::vector<cv::Mat*> _free;
    std::deque<std::pair<cv::Mat*, int>> _ready;
    bool _ended = false;
    bool _stopped = false;
    std::mutex _mutex;
    std::condition_variable _changed;
};

}  // namespace

Deblender::Deblender(const std::vector<Region>& regions, cv::Size frame, double fps,
                     double duration, const LearnBudget& budget)
    : _regions(regions), _frame(frame), _fps(fps > 0 ? fps : 30) {
    const double n = std::nearbyint(_fps * duration);
    const int total = n >= 1 ? static_cast<int>(std::min(n, 2e9)) : 1;
    int first = total;
    int last = -1;
    for (const Region& region : regions) {
        Box b;
        b.region = region;
        b.clamped = region.clamp(frame.width, frame.height);
        const cv::Rect box(b.clamped.x, b.clamped.y, b.clamped.w, b.clamped.h);
        // Learned with room for the box to grow to the mark's footprint and
        // still keep its ring.
        b.margin = footprint_margin(box.size());
        b.window = grow(box, DEBLEND_WINDOW_MARGIN + b.margin) & cv::Rect(cv::Point(), frame);
        // The frames in which the box is active, by the pipeline's clock.
        int lo = total;
        int hi = -1;
        for (int i = 0; i < total; ++i) {
            if (!region.active_at(i / _fps)) continue;
            lo = std::min(lo, i);
            hi = i;
        }
        if (hi >= lo) {
            first = std::min(first, lo);
            last = std::max(last, hi);
            b.stats = std::make_unique<MarkStats>(b.window.size(), box - b.window.tl());
            _learn_rect = _learn_rect.empty() ? b.window : (_learn_rect | b.window);
        }
        _boxes.push_back(std::move(b));
    }
    if (!_learn_rect.empty()) _learn_rect = even_aligned(_learn_rect, frame);
    _plan.first = first;
    _plan.last = last;
    const int span = last - first + 1;
    // Long spans, and spans starting late, are reached with seeks rather than
    // by decoding everything before them.
    _plan.seek = span > 0 && (span >= budget.seek_from || first >= budget.seek_from);
    const int run = std::max(1, _plan.seek && budget.seek_run > 0 ? budget.seek_run : budget.run);
    if (span > budget.max_frames && budget.max_frames >= run) {
        _plan.run = run;
        _plan.period = (span * run + budget.max_frames - 1) / budget.max_frames;
    }
}

void Deblender::add(const cv::Mat& crop, int n) {
    for (Box& b : _boxes) {
        if (!b.stats || !b.region.active_at(n / _fps)) continue;
        b.stats->add(crop(b.window - _learn_rect.tl()), n == b.last_added + 1);
        b.last_added = n;
    }
    ++_frames_added;
    if (_progress) _progress(_frames_added, _plan.count());
}

std::unique_ptr<Deblender> Deblender::clone() const {
    std::unique_ptr<Deblender> d(new Deblender());
    d->_regions = _regions;
    d->_frame = _frame;
    d->_fps = _fps;
    d->_plan = _plan;
    d->_learn_rect = _learn_rect;
    d->_frames_added = _frames_added;
    for (const Box& b : _boxes) {
        Box c;
        c.region = b.region;
        c.clamped = b.clamped;
        c.window = b.window;
        c.last_added = b.last_added;
        c.model = b.model;  // read only by the repair: shared pixels are safe
        c.margin = b.margin;
        c.choice = b.choice;
        c.whole_zone = b.whole_zone;
        c.inner = b.inner;
        c.still = b.still;
        d->_boxes.push_back(std::move(c));
    }
    return d;
}

void Deblender::finish() {
    for (Box& b : _boxes) {
        if (!b.stats) continue;
        choose(b);
        b.stats.reset();
    }
}

bool Deblender::timed() const {
    return std::any_of(_regions.begin(), _regions.end(),
                       [](const Region& r) { return r.start_sec || r.end_sec; });
}

const MarkModel* Deblender::model(std::size_t i) const {
    if (i >= _boxes.size() || !_boxes[i].model) return nullptr;
    return &*_boxes[i].model;
}

void Deblender::repair(cv::Mat& frame, double strength, double at_sec, RunState& run) {
    if (_regions.empty()) return;
    FlowSmoother* smoother = run.smoother.get();
    // A frame of another size than learned: the models do not fit it.
    const bool fits = frame.size() == _frame;
    if (smoother) frame.copyTo(_untouched);
    std::vector<Region> spatial;
    for (std::size_t i = 0; i < _boxes.size(); ++i) {
        const Box& b = _boxes[i];
        if (!b.region.active_at(at_sec)) continue;
        const Recovery* found = fits && run.temporal ? run.temporal->recovery(i) : nullptr;
        if (fits && b.model && b.still) {
            cv::Mat win = frame(b.model->window);
            apply_still_mark(*b.model, b.choice, win);
        } else if (fits && b.model && b.model->path == DeblendPath::deblend) {
            cv::Mat win = frame(b.model->window);
            apply_mark_model(*b.model, win, found);
        } else if (found && takes_recovery(*found, b.choice.trial)) {
            // An opaque mark over a moving picture: what it hides, seen in
            // other frames, and the membrane between.
            cv::Mat win = frame(b.model->window);
            run.temporal->fill(i, win, b.model->window.tl());
        } else if (fits && b.model && b.choice.trial.choice == SpatialFill::membrane) {
            // Smooth surroundings, or the membrane won the trial: the closest
            // guess, and steady from frame to frame.
            cv::Mat win = frame(b.model->window);
            membrane_fill(win, b.model->box, b.choice.trial.vertical, b.choice.ring);
        } else if (fits && b.model && b.choice.box != b.choice.user) {
            // The texture fill of the box grown to the mark's footprint.
            Region grown = b.region;
            const cv::Rect r = b.choice.box + b.model->window.tl();
            grown.x = r.x;
            grown.y = r.y;
            grown.w = r.width;
            grown.h = r.height;
            process_frame(frame, {grown}, MODE_SMART, strength, at_sec, &run);
            spatial.push_back(grown);
        } else {
            process_frame(frame, {b.region}, MODE_SMART, strength, at_sec, &run);
            spatial.push_back(b.region);
        }
    }
    // Only the spatial fills are smoothed along the motion: the recovered
    // pixels carry the real motion already.
    if (smoother) smoother->apply(frame, _untouched, spatial, MODE_SMART, at_sec);
}

LearnBudget full_job_budget() {
    LearnBudget b;
    // Runs of 5 where the span is read in one pass: every frame is decoded
    // anyway, and twice the runs, half as long, follow the picture better
    // (hikers: -0.32 dB against the full pass with runs of 10, +0.16 with
    // runs of 5, read by seeks). Runs of 10 where it seeks: each run costs a
    // seek and an input of its own, and runs of 30 lost 0.4 dB there.
    b.run = 5;
    b.seek_run = 10;
    // Down to runs of 5 where the key frames let the runs start on them
    // cheaply (long files): hikers read by seeks -0.32 dB against the full
    // pass with runs of 10, -0.18 with runs of 8, +0.16 with runs of 5.
    b.seek_run_min = 5;
    // Four readers at once: the pass's processor time stays the same (the
    // runs are the inputs) and its wall time falls by a quarter on a machine
    // with cores to spare (60-s 1080p: 2.6 -> 2.0 s). Runs of 6 by seeks
    // would follow the picture better but land between key frames and cost
    // three times the processor time.
    // Six where the shorter runs by seeks take more inputs: each ffmpeg
    // opens its inputs one after another (a two-hour file's index is read
    // again for each), so more readers with fewer runs each end sooner
    // (two hours of 1080p in runs of 7: 3.5 s with four, 2.4 s with six).
    b.readers = 6;
    return b;
}

LearnBudget short_job_budget(int frames) {
    LearnBudget b;
    // As many frames as the job writes (at least two seconds' worth at 30 fps,
    // at most the full budget), in four runs, each by a reader of its own, all
    // at once: a run costs a seek and an opening of the file (a few tenths of
    // a second on a long one), so few long runs opened side by side end soonest.
    b.run = std::clamp(frames, 60, LearnBudget{}.max_frames) / 4;
    b.max_frames = 4 * b.run;  // a whole number of runs: never a fifth one
    b.runs_per_reader = 1;
    b.readers = 4;
    b.exact_starts = false;
    // Beyond twice what is read, seeking costs less than decoding the span.
    b.seek_from = 2 * b.max_frames;
    return b;
}

std::vector<std::string> _learn_args(const std::string& src, cv::Rect rect, const SamplePlan& plan,
                                     double fps, const std::string& pix_fmt, int video_index) {
    std::string select =
        "select='between(n," + std::to_string(plan.first) + "," + std::to_string(plan.last) + ")";
    if (plan.run < plan.period)
        select += "*lt(mod(n-" + std::to_string(plan.first) + "," + std::to_string(plan.period) +
                  ")," + std::to_string(plan.run) + ")";
    select += "'";
    const std::string crop = "crop=" + std::to_string(rect.width) + ":" +
                             std::to_string(rect.height) + ":" + std::to_string(rect.x) + ":" +
                             std::to_string(rect.y);
    // Reading stops after the last frame needed.
    const double until = (plan.last + 1) / fps;
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error",
                                  "-nostdin",     "-t",        fixed_decimals(until, 3)};
    const std::vector<std::string> input = ffmpeg_input_args(src);
    a.insert(a.end(), input.begin(), input.end());
    if (video_index >= 0) a.insert(a.end(), {"-map", "0:" + std::to_string(video_index)});
    a.insert(a.end(), {"-an", "-sn", "-dn", "-vf", crop + "," + select, "-fps_mode", "passthrough",
                       "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"});
    return a;
}

std::unique_ptr<Deblender> learn_marks(const std::string& ffmpeg, const std::string& src,
                                       const VideoInfo& info, const std::vector<Region>& regions,
                                       const std::atomic<bool>* cancel, const LearnBudget& budget,
                                       std::function<void(int, int)> progress) {
    if (regions.empty() || !info.ok() || info.duration <= 0) return nullptr;
    auto d = std::make_unique<Deblender>(regions, cv::Size(info.width, info.height), info.fps,
                                         info.duration, budget);
    d->set_progress(std::move(progress));
    const SamplePlan& plan = d->plan();
    if (plan.count() == 0 || d->learn_rect().empty()) return nullptr;
    if (plan.seek) {
        if (!_learn_by_seeks(ffmpeg, src, info, *d, budget, cancel)) return nullptr;
        d->finish();
        return d;
    }

    ProcessOptions opts;
    opts.pipe_stdout = true;
    opts.pipe_buffer = 1u << 20;
    std::string err;
    // The crop arrives in the source's own YUV and is turned into BGR by the
    // same conversion as the main pass, so the learned colours match its frames.
    const YuvMatrix matrix = YuvMatrix::from_tags(info.color_space, info.full_range());
    auto child = ChildProcess::start(
        ffmpeg,
        _learn_args(src, d->learn_rect(), plan, info.fps,
                    info.full_range() ? "yuvj420p" : "yuv420p", info.video_index),
        opts, &err);
    if (!child) return nullptr;
    const cv::Rect rect = d->learn_rect();
    // Reading a frame and turning it into BGR cost about half of what its
    // statistics do: a thread reads ahead while this one adds, so the pass
    // takes the longer of the two instead of their sum. The frames arrive in
    // order and the statistics are the same.
    CropQueue queue(rect.size(), 4);
    std::thread reader([&] {
        YuvFrame yuv(rect.width, rect.height);
        const std::size_t bytes = yuv.size();
        for (int n = plan.first; n <= plan.last; ++n) {
            if (!plan.takes(n)) continue;
            if (child->read_exact(yuv.data(), bytes) < bytes) break;
            cv::Mat* crop = queue.free_slot();
            if (!crop) return;  // stopped
            yuv.to_bgr(matrix, cv::Rect(0, 0, rect.width, rect.height), *crop);
            queue.push(crop, n);
        }
        queue.end();
    });
    bool cancelled = false;
    while (const auto next = queue.pop()) {
        if (cancel && cancel->load()) {
            cancelled = true;
            break;
        }
        d->add(*next->first, next->second);
        queue.release(next->first);
    }
    queue.stop();
    // A reader waiting on the child's output sees its end once it is killed.
    if (cancelled) child->kill();
    reader.join();
    if (cancelled) return nullptr;
    child->close_stdout();
    // The estimate while the child ends (its exit takes tens of ms).
    d->finish();
    if (!child->wait_for(std::chrono::seconds(10))) child->kill();
    return d;
}

}  // namespace core
