// The player's two worker threads: streaming playback and single-frame grabs.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/stream_choice.h"
#include "ui/video/player.h"

namespace ui {

namespace {

// Largest single read from the pipe; never past the end of the current frame.
constexpr std::size_t READ_PIECE = 1048576;
constexpr auto GRAB_LIMIT = std::chrono::seconds(20);

std::size_t frame_bytes_of(const core::VideoInfo& info) {
    if (info.width <= 0 || info.height <= 0) return 0;
    return static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) * 3;
}

}  // namespace

DecoderThread::DecoderThread(QString path, core::VideoInfo info, double start_sec, QObject* parent)
    : QThread(parent),
      _path(std::move(path)),
      _info(std::move(info)),
      _start(std::max(0.0, start_sec)) {}

DecoderThread::~DecoderThread() {
    stop();
    wait();
}

void DecoderThread::stop() {
    _stop = true;
    _kill_child();
}

void DecoderThread::_kill_child() {
    // Killing is serialised: the GUI thread's stop and the worker's own end
    // may both reach for the child.
    std::lock_guard<std::mutex> lock(_child_mutex);
    if (_child) _child->kill();
    _child.reset();
}

void DecoderThread::run() {
    try {
        _work();
    } catch (...) {
        // A failure ends playback; the clock notices the finished thread.
    }
    _kill_child();
    Q_EMIT ended();
}

namespace {

// Raw BGR frames of `path` from `at` seconds on (input-side seek), or just the
// one frame there.
std::vector<std::string> raw_frames_args(const QString& path, double at, bool one_frame,
                                         int video_index) {
    std::vector<std::string> a = {"-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-ss",
                                  core::fixed_decimals(at, 3),
                                  "-i",
                                  core::ffmpeg_file_arg(path.toStdString())};
    const auto map = core::stream_map_args(video_index);
    a.insert(a.end(), map.begin(), map.end());
    if (one_frame) a.insert(a.end(), {"-frames:v", "1"});
    a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", "bgr24", "-an", "pipe:1"});
    return a;
}

}  // namespace

void DecoderThread::_work() {
    const auto exe = core::get_ffmpeg_exe();
    const std::size_t frame_bytes = frame_bytes_of(_info);
    if (!exe || frame_bytes == 0 || !(_info.fps > 0)) return;
    const std::vector<std::string> args = raw_frames_args(_path, _start, false, _info.video_index);
    core::ProcessOptions options;
    options.pipe_stdout = true;
    options.pipe_buffer = READ_PIECE;
    std::string error;
    std::shared_ptr<core::ChildProcess> child =
        core::ChildProcess::start(*exe, args, options, &error);
    if (!child) return;
    {
        std::lock_guard<std::mutex> lock(_child_mutex);
        _child = child;
    }
    if (_stop) return;  // a stop that came before the handle was stored

    for (long long counter = 0; !_stop; ++counter) {
        cv::Mat frame(_info.height, _info.width, CV_8UC3);
        std::size_t have = 0;
        while (have < frame_bytes && !_stop) {
            const std::size_t piece = std::min(READ_PIECE, frame_bytes - have);
            const std::size_t n = child->read_exact(frame.data + have, piece);
            have += n;
            if (n < piece) break;  // end of stream
        }
        if (_stop || have < frame_bytes) break;
        Q_EMIT frame_ready(frame, _start + counter / _info.fps);
    }
}

SeekWorker::SeekWorker(QString path, core::VideoInfo info, double at_sec, long long generation,
                       QObject* parent)
    : QThread(parent),
      _path(std::move(path)),
      _info(std::move(info)),
      _at(std::max(0.0, at_sec)),
      _generation(generation) {}

void SeekWorker::run() {
    cv::Mat frame;
    try {
        const auto exe = core::get_ffmpeg_exe();
        const std::size_t frame_bytes = frame_bytes_of(_info);
        if (exe && frame_bytes > 0) {
            const std::vector<std::string> args =
                raw_frames_args(_path, _at, true, _info.video_index);
            const core::RunOutput r = core::run_process(*exe, args, GRAB_LIMIT, true, frame_bytes);
            if (r.started && !r.timed_out && r.status == 0 && r.out.size() >= frame_bytes) {
                frame.create(_info.height, _info.width, CV_8UC3);
                std::memcpy(frame.data, r.out.data(), frame_bytes);
            }
        }
    } catch (...) {
        frame.release();
    }
    Q_EMIT frame_grabbed(_at, frame);
}

}  // namespace ui
