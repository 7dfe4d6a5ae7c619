// The first pass over a long span: the sampled runs are read with seeks that
// start at key frames, several runs per ffmpeg and two ffmpegs at once, so
// the cost follows the number of runs, not the length of the video.
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/media/yuv_frame.h"
#include "core/repair/deblend.h"

namespace core {

namespace {

constexpr auto PROBE_TIMEOUT = std::chrono::seconds(30);
constexpr auto RUN_WAIT = std::chrono::seconds(10);

// The key frames' times (the file's clock) ffprobe printed, sorted.
std::vector<double> parse_key_frames(const std::string& csv) {
    std::vector<double> keys;
    std::size_t start = 0;
    while (start < csv.size()) {
        std::size_t end = csv.find('\n', start);
        if (end == std::string::npos) end = csv.size();
        const std::string line = csv.substr(start, end - start);
        start = end + 1;
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
        if (auto t = parse_real(line.substr(0, comma)); t && std::isfinite(*t)) keys.push_back(*t);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

std::vector<std::string> _key_frame_args(const std::string& src, int video_index,
                                         const std::vector<double>& times) {
    std::string intervals;
    for (double t : times) {
        if (!intervals.empty()) intervals += ",";
        intervals += fixed_decimals(std::max(0.0, t), 6) + "%+#1";
    }
    std::vector<std::string> a = {
        "-v",
        "error",
        "-select_streams",
        video_index >= 0 ? std::to_string(video_index) : std::string("v:0"),
        "-read_intervals",
        intervals,
        "-show_entries",
        "packet=pts_time,flags",
        "-of",
        "csv=p=0"};
    const auto input = ffmpeg_input_args(src);
    a.insert(a.end(), input.begin(), input.end());
    return a;
}

std::vector<std::string> _learn_runs_args(const std::string& src, cv::Rect rect,
                                          const std::vector<LearnRun>& runs,
                                          const std::string& pix_fmt, int video_index) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    const auto input = ffmpeg_input_args(src);
    for (const LearnRun& r : runs) {
        // One decoding thread per input: a run is a few frames, and setting up
        // frame threads for each input costs more than they save.
        a.insert(a.end(), {"-threads", "1"});
        if (!r.accurate) a.push_back("-noaccurate_seek");
        a.insert(a.end(), {"-ss", fixed_decimals(std::max(0.0, r.seek_sec), 6)});
        a.insert(a.end(), input.begin(), input.end());
    }
    const std::string stream = video_index >= 0 ? std::to_string(video_index) : "v:0";
    const std::string crop = "crop=" + std::to_string(rect.width) + ":" +
                             std::to_string(rect.height) + ":" + std::to_string(rect.x) + ":" +
                             std::to_string(rect.y);
    // Every input gives exactly its count: trim stops its decoding, and the
    // last frame repeated stands in for frames past the end of the file, so
    // the runs stay apart in the joined stream.
    std::string graph;
    std::string joined;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const std::string label = "[r" + std::to_string(k) + "]";
        graph += "[" + std::to_string(k) + ":" + stream + "]" + crop +
                 ",tpad=stop=-1:stop_mode=clone,trim=end_frame=" +
                 std::to_string(std::max(1, runs[k].count)) + label + ";";
        joined += label;
    }
    graph += joined + "concat=n=" + std::to_string(runs.size()) + ":v=1:a=0,setpts=N/TB[out]";
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[out]", "-an", "-sn", "-dn", "-fps_mode",
                       "passthrough", "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"});
    return a;
}

std::vector<LearnRun> _place_runs(const SamplePlan& plan, double fps, double start_time,
                                  const std::vector<double>& keys) {
    std::vector<LearnRun> runs;
    if (plan.last < plan.first || fps <= 0) return runs;
    // An unsampled span is one run.
    const int run_length = plan.run < plan.period ? plan.run : plan.last - plan.first + 1;
    const int step = plan.run < plan.period ? plan.period : run_length;
    int next_free = plan.first;  // runs never overlap
    for (long long s = plan.first; s <= plan.last; s += step) {
        const int planned = static_cast<int>(s);
        LearnRun r;
        r.first = planned;
        r.seek_sec = (planned - 0.25) / fps;  // exactly frame `planned`
        // The last key frame at or before the planned start (half a frame of
        // slack for rounding in the printed times).
        const double at = start_time + planned / fps;
        auto it = std::upper_bound(keys.begin(), keys.end(), at + 0.5 / fps);
        if (it != keys.begin()) {
            const double key = *std::prev(it) - start_time;
            const int n = static_cast<int>(std::lround(key * fps));
            // A key frame too far back (before the span, or inside the run
            // before) would cost decoding; then the exact seek is cheaper.
            if (n >= next_free && n <= planned) {
                r.first = n;
                r.accurate = false;
                r.seek_sec = key + 0.5 / fps;
            }
        }
        r.count = std::min(run_length, plan.last - r.first + 1);
        if (r.count <= 0) continue;
        next_free = r.first + r.count;
        runs.push_back(r);
    }
    return runs;
}

SamplePlan _resampled(SamplePlan plan, int run, int max_frames) {
    const int span = plan.last - plan.first + 1;
    if (span <= 0 || run <= 0 || max_frames < run || span <= max_frames) return plan;
    plan.run = run;
    plan.period =
        static_cast<int>((static_cast<long long>(span) * run + max_frames - 1) / max_frames);
    // The rounding may leave room for one run more than the budget holds.
    while (plan.count() > max_frames) ++plan.period;
    return plan;
}

double _seek_input_pixels(double duration) {
    return 10e6 + 3.6e3 * std::max(0.0, duration);
}

double _seek_cost(const std::vector<LearnRun>& runs, double fps, double start_time,
                  const std::vector<double>& keys, double frame_pixels, double input_pixels) {
    double frames = 0;
    for (const LearnRun& r : runs) {
        frames += r.count;
        if (!r.accurate || fps <= 0) continue;
        // An exact seek decodes from the key frame at or before the run.
        const double at = start_time + r.first / fps;
        auto it = std::upper_bound(keys.begin(), keys.end(), at + 0.5 / fps);
        const double key = it == keys.begin() ? start_time : *std::prev(it);
        frames += std::max(0.0, std::round((at - key) * fps));
    }
    return static_cast<double>(runs.size()) * input_pixels + frames * frame_pixels;
}

int _seek_run_length(const SamplePlan& plan, int shortest, int longest, int max_frames, double fps,
                     double start_time, const std::vector<double>& keys, double frame_pixels,
                     double input_pixels) {
    if (shortest <= 0 || shortest >= longest) return longest;
    const auto cost = [&](int run) {
        return _seek_cost(_place_runs(_resampled(plan, run, max_frames), fps, start_time, keys),
                          fps, start_time, keys, frame_pixels, input_pixels);
    };
    const double bar = SHORT_RUNS_COST * cost(longest);
    for (int run = shortest; run < longest; ++run)
        if (cost(run) <= bar) return run;
    return longest;
}

namespace {

// One reader's frames of one run, handed on in order. Frames equal to the one
// before are held back until a different one follows: at the end of a run
// they are the padding past the end of the file and are dropped.
class RunFeed {
public:
    RunFeed(int w, int h, const std::function<void(const YuvFrame&, int)>& take)
        : _cur(w, h), _prev(w, h), _take(take) {}
    YuvFrame& frame() { return _cur; }
    void begin(int first) {
        _next = first;
        _held = 0;
        _any = false;
    }
    void push() {
        if (_any && std::equal(_cur.data(), _cur.data() + _cur.size(), _prev.data())) {
            ++_held;
            ++_next;
            return;
        }
        for (int h = _held; h > 0; --h) _take(_prev, _next - h);
        _held = 0;
        _take(_cur, _next++);
        std::swap(_cur, _prev);
        _any = true;
    }

private:
    YuvFrame _cur;
    YuvFrame _prev;
    const std::function<void(const YuvFrame&, int)>& _take;
    int _next = 0;
    int _held = 0;
    bool _any = false;
};

}  // namespace

bool _read_runs(const std::string& ffmpeg, const std::string& src, const VideoInfo& info,
                cv::Rect rect, const std::vector<LearnRun>& runs, const LearnBudget& budget,
                const std::function<void(const YuvFrame&, int)>& take,
                const std::atomic<bool>* cancel) {
    const std::string pix_fmt = info.full_range() ? "yuvj420p" : "yuv420p";
    const std::size_t per_reader = static_cast<std::size_t>(std::max(1, budget.runs_per_reader));
    const std::size_t at_once = static_cast<std::size_t>(std::max(1, budget.readers));
    ProcessOptions opts;
    opts.pipe_stdout = true;
    opts.pipe_buffer = 1u << 20;
    RunFeed feed(rect.width, rect.height, take);
    const std::size_t bytes = feed.frame().size();
    bool started = false;
    // Runs go to the readers of a wave in turn and are read back in the same
    // turn, so the frames arrive in order while the other readers open the
    // file and decode ahead into their pipes.
    for (std::size_t w0 = 0; w0 < runs.size(); w0 += per_reader * at_once) {
        const std::size_t end = std::min(runs.size(), w0 + per_reader * at_once);
        const std::size_t n_readers = std::min(at_once, end - w0);
        std::vector<std::vector<LearnRun>> parts(n_readers);
        for (std::size_t i = w0; i < end; ++i) parts[(i - w0) % n_readers].push_back(runs[i]);
        std::vector<std::unique_ptr<ChildProcess>> readers;
        for (const auto& part : parts) {
            std::string err;
            readers.push_back(ChildProcess::start(
                ffmpeg, _learn_runs_args(src, rect, part, pix_fmt, info.video_index), opts, &err));
            started = started || readers.back() != nullptr;
        }
        for (std::size_t i = w0; i < end; ++i) {
            auto& reader = readers[(i - w0) % n_readers];
            if (!reader) continue;
            feed.begin(runs[i].first);
            for (int k = 0; k < runs[i].count; ++k) {
                // A reader still running dies with its owner.
                if (cancel && cancel->load()) return false;
                if (reader->read_exact(feed.frame().data(), bytes) < bytes) {
                    reader.reset();  // its later runs are lost; the rest stands
                    break;
                }
                feed.push();
            }
        }
        for (auto& reader : readers) {
            if (!reader) continue;
            reader->close_stdout();
            if (!reader->wait_for(RUN_WAIT)) reader->kill();
        }
    }
    return started;
}

bool _learn_by_seeks(const std::string& ffmpeg, const std::string& src, const VideoInfo& info,
                     Deblender& d, const LearnBudget& budget, const std::atomic<bool>* cancel) {
    const SamplePlan plan = d.plan();
    const double fps = info.fps;
    // Where each run can start without decoding frames in vain: the key frame
    // at or before its planned start. One ffprobe call finds them all.
    std::vector<double> keys;
    const bool exact = budget.exact_starts || d.timed();
    // With a shortest run length, the key frames are looked up at the starts
    // of its runs, the densest plan: the longer runs' starts find theirs
    // among them (or an earlier one).
    const bool shorter = budget.seek_run_min > 0 && budget.seek_run_min < plan.run &&
                         plan.run < plan.period;
    const SamplePlan densest = shorter ? _resampled(plan, budget.seek_run_min, budget.max_frames)
                                       : plan;
    if (const auto ffprobe = get_ffprobe_exe(); ffprobe && exact) {
        std::vector<double> times;
        for (const LearnRun& r : _place_runs(densest, fps, info.start_time, {}))
            times.push_back(info.start_time + r.first / fps);
        const RunOutput r = run_process(*ffprobe, _key_frame_args(src, info.video_index, times),
                                        PROBE_TIMEOUT, true, 1u << 20, cancel);
        if (r.cancelled) return false;
        if (r.started && !r.timed_out && r.status == 0) keys = parse_key_frames(r.out);
    }
    SamplePlan chosen = plan;
    if (shorter && !keys.empty())
        chosen = _resampled(plan,
                            _seek_run_length(plan, budget.seek_run_min, plan.run, budget.max_frames,
                                             fps, info.start_time, keys,
                                             static_cast<double>(info.width) * info.height,
                                             _seek_input_pixels(info.duration)),
                            budget.max_frames);
    std::vector<LearnRun> runs = _place_runs(chosen, fps, info.start_time, keys);
    if (!exact) {
        for (LearnRun& r : runs) {
            r.accurate = false;
            r.seek_sec = (r.first + 0.5) / fps;
        }
    }

    const cv::Rect rect = d.learn_rect();
    const YuvMatrix matrix = YuvMatrix::from_tags(info.color_space, info.full_range());
    cv::Mat crop(rect.height, rect.width, CV_8UC3);
    const cv::Rect whole(0, 0, rect.width, rect.height);
    const bool read = _read_runs(
        ffmpeg, src, info, rect, runs, budget,
        [&](const YuvFrame& yuv, int n) {
            yuv.to_bgr(matrix, whole, crop);
            d.add(crop, n);
        },
        cancel);
    // A reader that cannot start leaves what was learned so far standing.
    return read || !(cancel && cancel->load());
}

}  // namespace core
