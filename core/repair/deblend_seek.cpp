// The first pass over a long span: each sampled run is read by its own short
// decoder that starts at a key frame, so the cost follows the number of runs,
// not the length of the video.
#include <algorithm>
#include <cmath>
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

std::vector<std::string> _learn_run_args(const std::string& src, cv::Rect rect, double at_sec,
                                         bool accurate, int frames, const std::string& pix_fmt,
                                         int video_index) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    if (!accurate) a.push_back("-noaccurate_seek");
    a.insert(a.end(), {"-ss", fixed_decimals(std::max(0.0, at_sec), 6)});
    const auto input = ffmpeg_input_args(src);
    a.insert(a.end(), input.begin(), input.end());
    if (video_index >= 0) a.insert(a.end(), {"-map", "0:" + std::to_string(video_index)});
    a.insert(a.end(), {"-an", "-sn", "-dn", "-vf",
                       "crop=" + std::to_string(rect.width) + ":" + std::to_string(rect.height) +
                           ":" + std::to_string(rect.x) + ":" + std::to_string(rect.y),
                       "-frames:v", std::to_string(frames), "-fps_mode", "passthrough", "-f",
                       "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"});
    return a;
}

bool _learn_by_seeks(const std::string& ffmpeg, const std::string& src, const VideoInfo& info,
                     Deblender& d, const std::atomic<bool>* cancel) {
    const SamplePlan plan = d.plan();
    const double fps = info.fps;
    std::vector<int> starts;  // the planned first frame of every run
    // An unsampled span is one run.
    const int run_length = plan.run < plan.period ? plan.run : plan.last - plan.first + 1;
    const int step = plan.run < plan.period ? plan.period : run_length;
    for (long long s = plan.first; s <= plan.last; s += step) starts.push_back(static_cast<int>(s));

    // Where each run can start without decoding frames in vain: the key frame
    // at or before its planned start. One ffprobe call finds them all.
    std::vector<double> times;
    for (int s : starts) times.push_back(info.start_time + s / fps);
    std::vector<double> keys;
    if (const auto ffprobe = get_ffprobe_exe()) {
        const RunOutput r = run_process(*ffprobe, _key_frame_args(src, info.video_index, times),
                                        PROBE_TIMEOUT, true, 1u << 20, cancel);
        if (r.cancelled) return false;
        if (r.started && !r.timed_out && r.status == 0) keys = parse_key_frames(r.out);
    }

    const cv::Rect rect = d.learn_rect();
    const std::string pix_fmt = info.full_range() ? "yuvj420p" : "yuv420p";
    const YuvMatrix matrix = YuvMatrix::from_tags(info.color_space, info.full_range());
    YuvFrame yuv(rect.width, rect.height);
    cv::Mat crop(rect.height, rect.width, CV_8UC3);
    ProcessOptions opts;
    opts.pipe_stdout = true;
    opts.pipe_buffer = 1u << 20;
    int next_free = plan.first;  // runs never overlap
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (cancel && cancel->load()) return false;
        const int planned = starts[i];
        // The last key frame at or before the planned start (half a frame of
        // slack for rounding in the printed times).
        const double at = times[i];
        auto it = std::upper_bound(keys.begin(), keys.end(), at + 0.5 / fps);
        int first = planned;
        bool accurate = true;
        double seek = (planned - 0.25) / fps;  // exactly frame `planned`
        if (it != keys.begin()) {
            const double key = *std::prev(it) - info.start_time;
            const int n = static_cast<int>(std::lround(key * fps));
            // A key frame too far back (before the span, or inside the run
            // before) would cost decoding; then the exact seek is cheaper.
            if (n >= next_free && n <= planned) {
                first = n;
                accurate = false;
                seek = key + 0.5 / fps;
            }
        }
        const int count = std::min(run_length, plan.last - first + 1);
        if (count <= 0) continue;
        std::string err;
        auto child = ChildProcess::start(
            ffmpeg, _learn_run_args(src, rect, seek, accurate, count, pix_fmt, info.video_index),
            opts, &err);
        if (!child) return true;  // what was learned so far stands
        for (int k = 0; k < count; ++k) {
            if (cancel && cancel->load()) return false;  // the child dies with its owner
            if (child->read_exact(yuv.data(), yuv.size()) < yuv.size()) break;
            yuv.to_bgr(matrix, cv::Rect(0, 0, rect.width, rect.height), crop);
            d.add(crop, first + k);
        }
        child->close_stdout();
        if (!child->wait_for(RUN_WAIT)) child->kill();
        next_free = first + count;
    }
    return true;
}

}  // namespace core
