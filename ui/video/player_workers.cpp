// The playback decoder: an ffmpeg child streaming raw frames into the player's
// queue, held back by the queue while it is full.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "ui/video/frame_source.h"
#include "ui/video/player.h"

namespace ui {

namespace {

constexpr std::size_t PIPE_BUFFER = 1048576;

}  // namespace

DecoderThread::DecoderThread(QString path, core::VideoInfo info, long long first, QSize size,
                             std::shared_ptr<PlayQueue> queue, QObject* parent)
    : QThread(parent),
      _path(std::move(path)),
      _info(std::move(info)),
      _first(std::max(0LL, first)),
      _size(size.isEmpty() ? QSize(_info.width, _info.height) : size),
      _queue(std::move(queue)) {}

DecoderThread::~DecoderThread() {
    stop();
    wait();
}

void DecoderThread::stop() {
    _stop = true;
    if (_queue) _queue->close();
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
        // A failure ends playback like the end of the video.
    }
    _kill_child();
    if (_queue) _queue->finish();
    Q_EMIT ended();
}

void DecoderThread::_work() {
    const auto exe = core::get_ffmpeg_exe();
    if (!exe || _size.isEmpty() || !(_info.fps > 0) || !_queue) return;
    const std::size_t frame_bytes = std::size_t(_size.width()) * std::size_t(_size.height()) * 3;
    core::ProcessOptions options;
    options.pipe_stdout = true;
    options.pipe_buffer = PIPE_BUFFER;
    std::string error;
    std::shared_ptr<core::ChildProcess> child = core::ChildProcess::start(
        *exe, player_ffmpeg_args(_path, _info, _first, false, _size), options, &error);
    if (!child) return;
    {
        std::lock_guard<std::mutex> lock(_child_mutex);
        _child = child;
    }
    if (_stop) return;  // a stop that came before the handle was stored

    for (long long n = _first; !_stop; ++n) {
        cv::Mat frame(_size.height(), _size.width(), CV_8UC3);
        if (child->read_exact(frame.data, frame_bytes) < frame_bytes) break;  // end of stream
        // Waits here while the queue is full; false once playback stopped.
        if (!_queue->push_wait(std::move(frame), n / _info.fps)) break;
    }
}

}  // namespace ui
