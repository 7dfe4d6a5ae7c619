// Runs of consecutive frames for the detector: the still-camera cue needs the
// change from one frame to the next, so each sample is a short run. Decoded in
// one pass for short videos and by one seek per run for long ones.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "core/base/text.h"
#include "core/detect/detector.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/stream_choice.h"

namespace core {

namespace {

using Clock = std::chrono::steady_clock;

// Up to this much decoding (frames x pixels, 10 s of 1080p at 30 fps) one pass
// over the whole video is cheaper than starting a process per run.
constexpr double ONE_PASS_BUDGET = 300.0 * 1920 * 1080;
// Seeks stop being started after this long; what arrived by then is analysed.
constexpr auto SEEK_BUDGET = std::chrono::milliseconds(4000);
constexpr auto ONE_RUN_TIMEOUT = std::chrono::seconds(20);
// Each seek is a single-threaded ffmpeg: two at once, and up to six where
// there are cores for them (half of them, so the window stays responsive).
constexpr int SEEK_WORKERS_MIN = 2;
constexpr int SEEK_WORKERS_MAX = 6;

int seek_workers() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, SEEK_WORKERS_MIN, SEEK_WORKERS_MAX);
}

std::string scale_filter(cv::Size s) {
    return "scale=" + std::to_string(s.width) + ":" + std::to_string(s.height) + ":flags=area";
}

bool is_cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// Keeps `count` of `runs`, spread evenly.
std::vector<FrameRun> spread(std::vector<FrameRun> runs, int count) {
    if (static_cast<int>(runs.size()) <= count) return runs;
    std::vector<FrameRun> kept;
    const double step = static_cast<double>(runs.size()) / count;
    for (int i = 0; i < count; ++i)
        kept.push_back(std::move(runs[static_cast<std::size_t>((i + 0.5) * step)]));
    return kept;
}

// One decoder for the whole video that lets through `run` consecutive frames
// of every `period`, starting half a period in.
std::vector<FrameRun> one_pass(const std::string& exe, const std::string& path, double duration,
                               double fps, cv::Size size, int count, int run,
                               const std::atomic<bool>* cancel, std::string* error,
                               int video_index) {
    const double total = duration > 0 && fps > 0 ? duration * fps : 0;
    const long period = std::max<long>(run, static_cast<long>(total / count));
    const long offset = period > run ? (period - run) / 2 : 0;
    const std::string p = std::to_string(period), o = std::to_string(offset);
    const std::string select = "select='gte(n\\," + o + ")*lt(mod(n-" + o + "\\," + p + ")\\," +
                               std::to_string(run) + ")'";
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
    const std::vector<std::string> input = ffmpeg_input_args(path);
    args.insert(args.end(), input.begin(), input.end());
    const auto map = stream_map_args(video_index);
    args.insert(args.end(), map.begin(), map.end());
    args.insert(args.end(),
                {"-an", "-sn", "-dn", "-vf", select + "," + scale_filter(size), "-fps_mode",
                 "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    ProcessOptions opts;
    opts.pipe_stdout = true;
    opts.pipe_buffer = 1u << 20;
    std::string start_error;
    auto child = ChildProcess::start(exe, args, opts, &start_error);
    if (!child) {
        *error = "cannot run ffmpeg: " + start_error;
        return {};
    }
    // The selected frames arrive in groups of `run`. A file that claims to be
    // shorter than it is lets many more through than asked for: at most
    // 2 x count runs are kept; when full, every other one goes and from then
    // on only every other run is kept, so what is kept stays spread out.
    std::vector<FrameRun> runs;
    FrameRun current;
    long long arrived = 0;
    long long stride = 1;
    for (;;) {
        if (is_cancelled(cancel)) break;
        cv::Mat f(size, CV_8UC1);
        const std::size_t bytes = f.total();
        if (child->read_exact(f.data, bytes) < bytes) break;
        current.push_back(std::move(f));
        if (static_cast<int>(current.size()) < run) continue;
        if (arrived++ % stride == 0) runs.push_back(std::move(current));
        current = FrameRun();
        // Without a frame count every frame is let through: keep the first ones.
        if (total <= 0 && static_cast<int>(runs.size()) >= count) break;
        if (static_cast<int>(runs.size()) >= 2 * std::max(1, count)) {
            std::vector<FrameRun> half;
            for (std::size_t i = 0; i < runs.size(); i += 2) half.push_back(std::move(runs[i]));
            runs = std::move(half);
            stride *= 2;
        }
    }
    child->kill();
    // A video that ends inside a run leaves a shorter last one.
    if (!current.empty() && runs.size() < static_cast<std::size_t>(count))
        runs.push_back(std::move(current));
    if (runs.empty() && !is_cancelled(cancel)) *error = "no frames decoded";
    return spread(std::move(runs), count);
}

// `run` consecutive frames from `at_sec`: from the key frame before it when
// `accurate` is false (cheap, no decoding up to the instant), from the instant
// otherwise. A video that ends sooner gives a shorter run.
FrameRun one_run(const std::string& exe, const std::string& path, double at_sec, cv::Size size,
                 int run, bool accurate, int video_index) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-threads", "1"};
    if (!accurate) args.push_back("-noaccurate_seek");
    args.insert(args.end(), {"-ss", fixed_decimals(at_sec, 3)});
    const std::vector<std::string> input = ffmpeg_input_args(path);
    args.insert(args.end(), input.begin(), input.end());
    const auto map = stream_map_args(video_index);
    args.insert(args.end(), map.begin(), map.end());
    args.insert(args.end(), {"-frames:v", std::to_string(run), "-an", "-sn", "-dn", "-vf",
                             scale_filter(size), "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    const std::size_t bytes = static_cast<std::size_t>(size.area());
    const RunOutput r = run_process(exe, args, ONE_RUN_TIMEOUT, true, bytes * run);
    FrameRun out;
    if (!r.started || r.timed_out) return out;
    for (std::size_t at = 0; at + bytes <= r.out.size(); at += bytes) {
        cv::Mat f(size, CV_8UC1);
        std::memcpy(f.data, r.out.data() + at, bytes);
        out.push_back(std::move(f));
    }
    return out;
}

// Fetches runs at `times` on a few threads until `deadline`; missing ones stay empty.
void fetch_runs(const std::string& exe, const std::string& path, const std::vector<double>& times,
                cv::Size size, int run, bool accurate, Clock::time_point deadline,
                const std::atomic<bool>* cancel, std::vector<FrameRun>* out, int video_index) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            if (is_cancelled(cancel) || Clock::now() > deadline) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= times.size()) return;
            try {
                (*out)[i] = one_run(exe, path, times[i], size, run, accurate, video_index);
            } catch (const std::exception&) {
                (*out)[i].clear();  // a run that cannot be had is left out
            }
        }
    };
    std::vector<std::thread> pool;
    const int workers = std::min(seek_workers(), static_cast<int>(times.size()));
    for (int k = 0; k < workers; ++k) pool.emplace_back(work);
    for (auto& t : pool) t.join();
}

bool same_picture(const FrameRun& a, const FrameRun& b) {
    return !a.empty() && !b.empty() && std::memcmp(a[0].data, b[0].data, a[0].total()) == 0;
}

std::vector<FrameRun> by_seeks(const std::string& exe, const std::string& path, double duration,
                               cv::Size size, int count, int run, const std::atomic<bool>* cancel,
                               std::string* error, int video_index) {
    const Clock::time_point deadline = Clock::now() + SEEK_BUDGET;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) times.push_back(duration * (i + 0.5) / count);
    std::vector<FrameRun> runs(times.size());
    fetch_runs(exe, path, times, size, run, false, deadline, cancel, &runs, video_index);
    // Seeks that landed on a key frame already fetched give the same pictures
    // again, which would pass for a still scene: they are dropped. When too few
    // are left (key frames far apart), those instants are fetched exactly,
    // which costs decoding from the key frame on.
    std::vector<double> again;
    std::vector<std::size_t> where;
    int unique = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        bool repeated = false;
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = same_picture(runs[i], runs[j]);
        if (repeated) {
            again.push_back(times[i]);
            where.push_back(i);
        } else if (!runs[i].empty()) {
            ++unique;
        }
    }
    for (std::size_t i : where) runs[i].clear();
    if (!again.empty() && unique < 2 * DETECT_MIN_FRAMES) {
        std::vector<FrameRun> exact(again.size());
        fetch_runs(exe, path, again, size, run, true, deadline, cancel, &exact, video_index);
        for (std::size_t k = 0; k < again.size(); ++k) runs[where[k]] = std::move(exact[k]);
    }
    std::vector<FrameRun> kept;
    for (auto& r : runs)
        if (!r.empty()) kept.push_back(std::move(r));
    if (kept.empty() && !is_cancelled(cancel)) *error = "no frames decoded";
    return kept;
}

}  // namespace

cv::Size analysis_size(int w, int h) {
    if (w <= 0 || h <= 0) return {0, 0};
    const double k = std::min(1.0, static_cast<double>(DETECT_MAX_SIDE) / std::max(w, h));
    auto even = [](double v) { return std::max(2, static_cast<int>(v / 2) * 2); };
    return {even(w * k), even(h * k)};
}

Expected<std::vector<FrameRun>> sample_runs(const std::string& path, double duration, double fps,
                                            int w, int h, int count, int run,
                                            const std::atomic<bool>* cancel, int video_index) {
    const auto exe = get_ffmpeg_exe();
    if (!exe) return Failure{"ffmpeg not found"};
    const cv::Size size = analysis_size(w, h);
    if (size.area() == 0 || count <= 0 || run <= 0) return Failure{"no video size"};
    const double decode_cost = std::max(1.0, duration * fps) * w * h;
    std::string error;
    std::vector<FrameRun> runs =
        duration <= 0 || decode_cost <= ONE_PASS_BUDGET
            ? one_pass(*exe, path, duration, fps, size, count, run, cancel, &error, video_index)
            : by_seeks(*exe, path, duration, size, count, run, cancel, &error, video_index);
    if (runs.empty() && !error.empty()) return Failure{error};
    return runs;
}

Expected<std::vector<cv::Mat>> sample_frames(const std::string& path, double duration, double fps,
                                             int w, int h, int count,
                                             const std::atomic<bool>* cancel, int video_index) {
    auto runs = sample_runs(path, duration, fps, w, h, count, 1, cancel, video_index);
    if (!runs) return Failure{runs.error()};
    std::vector<cv::Mat> frames;
    for (FrameRun& r : *runs)
        if (!r.empty()) frames.push_back(std::move(r.front()));
    return frames;
}

}  // namespace core
