// Fetching the detector's frames cheaply: small gray pictures from ffmpeg,
// decoded in one pass for short videos and by single-frame seeks for long ones.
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
#include "core/media/video_info.h"

namespace core {

namespace {

using Clock = std::chrono::steady_clock;

// Up to this much decoding (frames x pixels, 10 s of 1080p at 30 fps) one pass
// over the whole video is cheaper than starting a process per sample.
constexpr double ONE_PASS_BUDGET = 300.0 * 1920 * 1080;
// Seeks stop being started after this long; what arrived by then is analysed.
constexpr auto SEEK_BUDGET = std::chrono::milliseconds(4000);
constexpr auto ONE_FRAME_TIMEOUT = std::chrono::seconds(20);
constexpr int SEEK_WORKERS = 2;

std::string scale_filter(cv::Size s) {
    return "scale=" + std::to_string(s.width) + ":" + std::to_string(s.height) + ":flags=area";
}

bool is_cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// Keeps `count` of `frames`, spread evenly.
std::vector<cv::Mat> spread(std::vector<cv::Mat> frames, int count) {
    if (static_cast<int>(frames.size()) <= count) return frames;
    std::vector<cv::Mat> kept;
    const double step = static_cast<double>(frames.size()) / count;
    for (int i = 0; i < count; ++i)
        kept.push_back(frames[static_cast<std::size_t>((i + 0.5) * step)]);
    return kept;
}

// One decoder for the whole video that lets through one frame per interval.
std::vector<cv::Mat> one_pass(const std::string& exe, const std::string& path, double duration,
                              cv::Size size, int count, const std::atomic<bool>* cancel,
                              std::string* error, int video_index) {
    const double step = duration > 0 ? duration / count : 0;
    const std::string select = "select='gte(t\\," + fixed_decimals(step / 2, 4) +
                               ")*(isnan(prev_selected_t)+gte(t-prev_selected_t\\," +
                               fixed_decimals(step * 0.999, 4) + "))'";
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
    // A file that claims to be shorter than it is lets many more frames
    // through than asked for. At most 2 x count are kept: when full, every
    // other one goes and from then on only every other arrival is kept, so
    // what is kept stays spread over the whole video.
    std::vector<cv::Mat> frames;
    cv::Mat f(size, CV_8UC1);
    long long arrived = 0;
    long long stride = 1;
    for (;; ++arrived) {
        if (is_cancelled(cancel)) break;
        const std::size_t bytes = f.total();
        if (child->read_exact(f.data, bytes) < bytes) break;
        if (arrived % stride != 0) continue;
        frames.push_back(f.clone());
        // Without a duration every frame is let through: keep the first ones.
        if (step <= 0 && static_cast<int>(frames.size()) >= count) break;
        if (static_cast<int>(frames.size()) >= 2 * std::max(1, count)) {
            std::vector<cv::Mat> half;
            for (std::size_t i = 0; i < frames.size(); i += 2) half.push_back(frames[i]);
            frames = std::move(half);
            stride *= 2;
        }
    }
    child->kill();
    if (frames.empty() && !is_cancelled(cancel)) *error = "no frames decoded";
    return spread(std::move(frames), count);
}

// One frame at `at_sec`: the key frame before it when `accurate` is false
// (cheap, no decoding up to the instant), the frame at the instant otherwise.
cv::Mat one_frame(const std::string& exe, const std::string& path, double at_sec, cv::Size size,
                  bool accurate, int video_index) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-threads", "1"};
    if (!accurate) args.push_back("-noaccurate_seek");
    args.insert(args.end(), {"-ss", fixed_decimals(at_sec, 3)});
    const std::vector<std::string> input = ffmpeg_input_args(path);
    args.insert(args.end(), input.begin(), input.end());
    const auto map = stream_map_args(video_index);
    args.insert(args.end(), map.begin(), map.end());
    args.insert(args.end(), {"-frames:v", "1", "-an", "-sn", "-dn", "-vf", scale_filter(size), "-f",
                             "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    const std::size_t bytes = static_cast<std::size_t>(size.area());
    const RunOutput r = run_process(exe, args, ONE_FRAME_TIMEOUT, true, bytes);
    if (!r.started || r.timed_out || r.out.size() < bytes) return {};
    cv::Mat f(size, CV_8UC1);
    std::memcpy(f.data, r.out.data(), bytes);
    return f;
}

// Fetches frames at `times` on a few threads until `deadline`; missing ones stay empty.
void fetch_seeks(const std::string& exe, const std::string& path, const std::vector<double>& times,
                 cv::Size size, bool accurate, Clock::time_point deadline,
                 const std::atomic<bool>* cancel, std::vector<cv::Mat>* out, int video_index) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            if (is_cancelled(cancel) || Clock::now() > deadline) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= times.size()) return;
            try {
                (*out)[i] = one_frame(exe, path, times[i], size, accurate, video_index);
            } catch (const std::exception&) {
                (*out)[i] = cv::Mat();  // a frame that cannot be had is left out
            }
        }
    };
    std::vector<std::thread> pool;
    for (int k = 0; k < SEEK_WORKERS; ++k) pool.emplace_back(work);
    for (auto& t : pool) t.join();
}

bool same_picture(const cv::Mat& a, const cv::Mat& b) {
    return !a.empty() && !b.empty() && std::memcmp(a.data, b.data, a.total()) == 0;
}

std::vector<cv::Mat> by_seeks(const std::string& exe, const std::string& path, double duration,
                              cv::Size size, int count, const std::atomic<bool>* cancel,
                              std::string* error, int video_index) {
    const Clock::time_point deadline = Clock::now() + SEEK_BUDGET;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) times.push_back(duration * (i + 0.5) / count);
    std::vector<cv::Mat> frames(times.size());
    fetch_seeks(exe, path, times, size, false, deadline, cancel, &frames, video_index);
    // Seeks that landed on a key frame already fetched give the same picture
    // again, which would pass for a still scene: it is dropped. When too few
    // pictures are left (key frames far apart), those instants are fetched
    // exactly, which costs decoding from the key frame on.
    std::vector<double> again;
    std::vector<std::size_t> where;
    int unique = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        bool repeated = false;
        for (std::size_t j = 0; j < i && !repeated; ++j)
            repeated = same_picture(frames[i], frames[j]);
        if (repeated) {
            again.push_back(times[i]);
            where.push_back(i);
        } else if (!frames[i].empty()) {
            ++unique;
        }
    }
    for (std::size_t i : where) frames[i] = cv::Mat();
    if (!again.empty() && unique < 2 * DETECT_MIN_FRAMES) {
        std::vector<cv::Mat> exact(again.size());
        fetch_seeks(exe, path, again, size, true, deadline, cancel, &exact, video_index);
        for (std::size_t k = 0; k < again.size(); ++k) frames[where[k]] = exact[k];
    }
    std::vector<cv::Mat> kept;
    for (auto& f : frames)
        if (!f.empty()) kept.push_back(std::move(f));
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

Expected<std::vector<cv::Mat>> sample_frames(const std::string& path, double duration, double fps,
                                             int w, int h, int count,
                                             const std::atomic<bool>* cancel, int video_index) {
    const auto exe = get_ffmpeg_exe();
    if (!exe) return Failure{"ffmpeg not found"};
    const cv::Size size = analysis_size(w, h);
    if (size.area() == 0 || count <= 0) return Failure{"no video size"};
    const double decode_cost = std::max(1.0, duration * fps) * w * h;
    std::string error;
    std::vector<cv::Mat> frames =
        duration <= 0 || decode_cost <= ONE_PASS_BUDGET
            ? one_pass(*exe, path, duration, size, count, cancel, &error, video_index)
            : by_seeks(*exe, path, duration, size, count, cancel, &error, video_index);
    if (frames.empty() && !error.empty()) return Failure{error};
    return frames;
}

}  // namespace core
