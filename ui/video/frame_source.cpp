#include "ui/video/frame_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/stream_choice.h"
#include "ui/video/player.h"

namespace ui {

namespace {

constexpr std::size_t PIPE_BUFFER = 1048576;
// The seek point lies this much of a frame before the frame wanted: ffmpeg
// keeps the first frame at or after it, and a rounded time just past the
// frame's own would lose it.
constexpr double SEEK_LEAD_FRAMES = 0.3;
// Weight of a new measurement in the running costs.
constexpr double COST_WEIGHT = 0.5;

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

long long frame_count_of(const core::VideoInfo& info) {
    if (!(info.fps > 0) || !(info.duration > 0)) return 1;
    return std::max(1LL, static_cast<long long>(std::ceil(info.duration * info.fps - 1e-6)));
}

long long frame_index_at(const core::VideoInfo& info, double sec) {
    if (!(info.fps > 0) || !std::isfinite(sec) || sec <= 0) return 0;
    const long long n = static_cast<long long>(std::floor(sec * info.fps + 1e-6));
    return std::clamp(n, 0LL, frame_count_of(info) - 1);
}

std::vector<std::string> player_ffmpeg_args(const QString& path, const core::VideoInfo& info,
                                            long long first, bool one_frame, QSize size) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    if (first > 0 && info.fps > 0)
        a.insert(a.end(), {"-ss", core::fixed_decimals((first - SEEK_LEAD_FRAMES) / info.fps, 6)});
    const std::vector<std::string> input = core::ffmpeg_input_args(path.toStdString());
    a.insert(a.end(), input.begin(), input.end());
    const auto map = core::stream_map_args(info.video_index);
    a.insert(a.end(), map.begin(), map.end());
    if (one_frame) a.insert(a.end(), {"-frames:v", "1"});
    if (!size.isEmpty() && (size.width() != info.width || size.height() != info.height))
        a.insert(a.end(), {"-vf", "scale=" + std::to_string(size.width()) + ":" +
                                      std::to_string(size.height()) + ":flags=bilinear"});
    a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", "bgr24", "-an", "-sn", "pipe:1"});
    return a;
}

std::vector<std::string> player_key_frame_args(const QString& path, const core::VideoInfo& info,
                                               long long index) {
    // The demuxer seeks back to the key frame at or before the time and the
    // decoder skips everything else; one thread, since one frame cannot use
    // frame threading and the exact decoder beside it wants the other core.
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error",
                                  "-nostdin",     "-threads",  "1",
                                  "-skip_frame",  "nokey",     "-noaccurate_seek"};
    if (index > 0 && info.fps > 0)
        a.insert(a.end(), {"-ss", core::fixed_decimals((index + SEEK_LEAD_FRAMES) / info.fps, 6)});
    const std::vector<std::string> input = core::ffmpeg_input_args(path.toStdString());
    a.insert(a.end(), input.begin(), input.end());
    const auto map = core::stream_map_args(info.video_index);
    a.insert(a.end(), map.begin(), map.end());
    // The key frame lies before the seek point: its time is negative on the
    // output's clock, which a constant-rate output would drop.
    a.insert(a.end(), {"-frames:v", "1", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                       "bgr24", "-an", "-sn", "pipe:1"});
    return a;
}

// ---------------------------------------------------------------- queue

PlayQueue::PlayQueue(std::size_t frame_bytes)
    : _capacity(static_cast<std::size_t>(frame_queue_capacity(frame_bytes))) {}

bool PlayQueue::push_wait(cv::Mat frame, double at_sec) {
    std::unique_lock<std::mutex> lock(_mutex);
    _room.wait(lock, [&] { return _closed || _items.size() < _capacity; });
    if (_closed) return false;
    _items.emplace_back(std::move(frame), at_sec);
    return true;
}

std::optional<std::pair<cv::Mat, double>> PlayQueue::pop() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_items.empty()) return std::nullopt;
    auto item = std::move(_items.front());
    _items.pop_front();
    _room.notify_all();
    return item;
}

std::optional<double> PlayQueue::front_time() const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_items.empty()) return std::nullopt;
    return _items.front().second;
}

std::size_t PlayQueue::size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _items.size();
}

void PlayQueue::finish() {
    std::lock_guard<std::mutex> lock(_mutex);
    _finished = true;
}

void PlayQueue::close() {
    std::lock_guard<std::mutex> lock(_mutex);
    _closed = true;
    _room.notify_all();
}

bool PlayQueue::drained() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _finished && _items.empty();
}

// ---------------------------------------------------------------- reader

FrameReader::FrameReader(QString path, core::VideoInfo info, QObject* parent)
    : QThread(parent), _path(std::move(path)), _info(std::move(info)) {
    if (_info.width > 0 && _info.height > 0)
        _frame_bytes = std::size_t(_info.width) * std::size_t(_info.height) * 3;
}

FrameReader::~FrameReader() {
    stop();
    wait();
    _close();
}

void FrameReader::request(long long index, bool keep_open, bool key_first) {
    long long serial = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _pending = std::max(0LL, index);
        _pending_keep = keep_open;
        _pending_key = key_first;
        serial = ++_requests;
        _busy = true;
        _wake.notify_all();
    }
    // The seek being decoded is stale now: its children go at once rather
    // than after a GOP's worth of decoding nobody will see. Only an older
    // request's: the reader may have taken this one already. (The flags are
    // set before the reader looks for a newer request, so one side sees the
    // other.)
    std::lock_guard<std::mutex> lock(_child_mutex);
    if (!_refining || _serving >= serial) return;
    if (_key_child) _key_child->kill();
    if (_child) _child->kill();
}

double FrameReader::expected_ms(long long index) {
    bool child_open = false;
    {
        std::lock_guard<std::mutex> lock(_child_mutex);
        child_open = _child != nullptr;
    }
    const long long next = _next;
    if (child_open && next >= 0 && index >= next) {
        const double forward = double(index - next) * _frame_ms;
        if (forward <= _start_ms) return forward;
    }
    return _start_ms;
}

bool FrameReader::_newer() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stop || _pending.has_value();
}

void FrameReader::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
        _wake.notify_all();
    }
    _close();
}

void FrameReader::close_child() {
    _close();
}

void FrameReader::_close() {
    std::lock_guard<std::mutex> lock(_child_mutex);
    if (_child) _child->kill();
    _child.reset();
    if (_key_child) _key_child->kill();
    _key_child.reset();
}

void FrameReader::_drop_key() {
    std::lock_guard<std::mutex> lock(_child_mutex);
    if (_key_child) _key_child->kill();
    _key_child.reset();
}

std::shared_ptr<core::ChildProcess> FrameReader::_start_key(long long index) {
    const auto exe = core::get_ffmpeg_exe();
    if (!exe || _frame_bytes == 0) return nullptr;
    core::ProcessOptions options;
    options.pipe_stdout = true;
    options.pipe_buffer = PIPE_BUFFER;
    std::string error;
    std::shared_ptr<core::ChildProcess> key = core::ChildProcess::start(
        *exe, player_key_frame_args(_path, _info, index), options, &error);
    if (!key) return nullptr;
    {
        std::lock_guard<std::mutex> lock(_child_mutex);
        _key_child = key;
    }
    if (_newer()) {
        _drop_key();  // a request or a stop came before the handle was stored
        return nullptr;
    }
    return key;
}

void FrameReader::_announce_key(long long index, const std::shared_ptr<core::ChildProcess>& key) {
    cv::Mat frame(_info.height, _info.width, CV_8UC3);
    const bool got = key->read_exact(frame.data, _frame_bytes) == _frame_bytes;
    _drop_key();
    if (!got || _newer()) return;
    ++_key_frames;
    Q_EMIT sig_key_frame(index, frame);
}

bool FrameReader::_open(long long index) {
    {
        // The previous decoder only: a key frame's child may be starting beside it.
        std::lock_guard<std::mutex> lock(_child_mutex);
        if (_child) _child->kill();
        _child.reset();
    }
    _next = -1;
    const auto exe = core::get_ffmpeg_exe();
    if (!exe || _frame_bytes == 0) return false;
    core::ProcessOptions options;
    options.pipe_stdout = true;
    options.pipe_buffer = PIPE_BUFFER;
    std::string error;
    std::shared_ptr<core::ChildProcess> child = core::ChildProcess::start(
        *exe, player_ffmpeg_args(_path, _info, index, false), options, &error);
    if (!child) return false;
    {
        std::lock_guard<std::mutex> lock(_child_mutex);
        _child = child;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stop) {
            _close();  // a stop that came before the handle was stored
            return false;
        }
    }
    ++_starts;
    _next = index;
    return true;
}

bool FrameReader::_read(cv::Mat& frame) {
    std::shared_ptr<core::ChildProcess> child;
    {
        std::lock_guard<std::mutex> lock(_child_mutex);
        child = _child;
    }
    if (!child || _next < 0) return false;
    frame.create(_info.height, _info.width, CV_8UC3);
    if (child->read_exact(frame.data, _frame_bytes) < _frame_bytes) {
        _close();  // end of the video, or killed
        _next = -1;
        frame.release();
        return false;
    }
    ++_next;
    ++_frames_read;
    return true;
}

cv::Mat FrameReader::_read_to(long long index, long long* read) {
    cv::Mat last;
    while (_next >= 0 && _next <= index) {
        cv::Mat f;
        if (!_read(f)) break;
        last = std::move(f);
        ++*read;
    }
    return last;
}

cv::Mat FrameReader::_serve(long long index, bool key_first) {
    bool child_open = false;
    {
        std::lock_guard<std::mutex> lock(_child_mutex);
        child_open = _child != nullptr;
    }
    // Reading forward is worth it while the frames in between cost less than
    // a new child's start and its decode from the key frame.
    const bool forward =
        child_open && _next >= 0 && index >= _next && (index - _next) * _frame_ms <= _start_ms;
    auto t0 = std::chrono::steady_clock::now();
    long long read = 0;
    cv::Mat frame;
    if (forward) frame = _read_to(index, &read);
    if (frame.empty()) {
        // No child, a jump back or far ahead, or the child died: start again.
        // The key frame's child runs alone: beside the exact decoder, which
        // takes every core, its one frame would come little sooner than the
        // exact one. A newer request kills either.
        _refining = true;
        if (key_first && index > 0)
            if (const auto key = _start_key(index)) _announce_key(index, key);
        t0 = std::chrono::steady_clock::now();  // the start's cost is the exact decoder's
        if (_newer() || !_open(index)) {
            _refining = false;
            if (_newer()) ++_cancelled;
            return {};
        }
        if (!_newer()) frame = _read_to(index, &read);
        _refining = false;
        if (_newer() && frame.empty()) {
            ++_cancelled;
            _close();
            _next = -1;
            return {};
        }
        if (frame.empty() && index > 0) {
            // Nothing from there: the video ends before its stated duration.
            // Its last frame stands for every time after it.
            const long long back = std::max(0LL, index - std::max(2LL, std::llround(_info.fps)));
            if (!_open(back)) return {};
            frame = _read_to(frame_count_of(_info), &read);
            return frame;
        }
    }
    if (!frame.empty() && read > 0) {
        const double ms = ms_since(t0);
        if (forward) {
            _frame_ms = (1 - COST_WEIGHT) * _frame_ms + COST_WEIGHT * ms / double(read);
        } else {
            _start_ms = (1 - COST_WEIGHT) * _start_ms + COST_WEIGHT * ms;
        }
    }
    return frame;
}

void FrameReader::run() {
    for (;;) {
        long long index = 0;
        bool keep = true;
        bool key_first = false;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            while (!_stop && !_pending) {
                if (_wake.wait_for(lock, std::chrono::milliseconds(IDLE_CLOSE_MS)) ==
                        std::cv_status::timeout &&
                    !_stop && !_pending) {
                    lock.unlock();
                    _close();  // idle: no child waits around
                    lock.lock();
                }
            }
            if (_stop) break;
            index = *_pending;
            keep = _pending_keep;
            key_first = _pending_key;
            _serving = _requests;
            _pending.reset();
        }
        cv::Mat frame;
        try {
            frame = _serve(index, key_first);
        } catch (...) {
            _refining = false;
            frame.release();
            _close();
            _next = -1;
        }
        if (!keep) {
            _close();  // before the frame is announced: no child outlives the request
            _next = -1;
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stop) break;
            // Given up for a newer request: that one answers.
            if (frame.empty() && _pending) continue;
        }
        Q_EMIT sig_frame(index, frame);
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_pending) _busy = false;
    }
    _close();
    _busy = false;
}

}  // namespace ui
