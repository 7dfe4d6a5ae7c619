/*
 * Plans a memory-bounded grid of scaled key frames for one video and fills it on a worker thread
 * from a single ffmpeg child writing raw frames to a pipe. The plan made in the constructor fixes
 * both the ffmpeg arguments and the size of each read, so the two must agree byte for byte. The
 * fill asks for its turn before it starts the child and before each slot; holds and stops from
 * other threads act there. One mutex covers slots and holds, the other the child handle, and
 * neither is taken while the other is held.
 */
#include "ui/video/key_frame_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/stream_choice.h"

namespace ui {

namespace {

constexpr std::size_t PIPE_BUFFER = 1048576;
// Slots closer than this would mostly repeat one key frame.
constexpr int MIN_INTERVAL_MS = 250;
// Past this spacing a long video gets smaller frames, down to MIN_SCALE of
// each side, and more of them.
constexpr int WIDE_INTERVAL_MS = 2000;
constexpr double MIN_SCALE = 0.5;
constexpr int MAX_SLOTS = 1024;
// Without a canvas yet, frames no larger than this.
constexpr int FALLBACK_W = 1280;
constexpr int FALLBACK_H = 720;

// Never enlarges: a video that fits keeps its own size, odd sides included. Otherwise both sides
// are rounded down to even: 1920x1080 in 1366x768 scales to 1365x768 and becomes 1364x768.
QSize fit_even(QSize video, QSize area) {
    if (video.width() <= area.width() && video.height() <= area.height()) return video;
    const QSize fit = video.scaled(area, Qt::KeepAspectRatio);
    return QSize(std::max(2, fit.width() & ~1), std::max(2, fit.height() & ~1));
}

}  // namespace

// A plan with 0 slots means there is nothing to fill. Example: 600 s on a 1280x720 canvas with 64
// MiB gives 24 slots of 2764800 bytes, 25 s apart. That is past WIDE_INTERVAL_MS, so the frames
// shrink to 640x360, 97 slots fit, and the interval becomes 600000 / 96 = 6250 ms.
KeyCachePlan key_cache_plan(const core::VideoInfo& info, QSize area, std::size_t cap_bytes) {
    KeyCachePlan plan;
    if (info.width <= 0 || info.height <= 0) return plan;
    if (area.width() < 2 || area.height() < 2) area = QSize(FALLBACK_W, FALLBACK_H);
    const QSize video(info.width, info.height);
    QSize size = fit_even(video, area);
    const double dur_ms = info.duration > 0 ? info.duration * 1000.0 : 0.0;
    auto bytes_of = [](QSize s) { return std::size_t(s.width()) * std::size_t(s.height()) * 3; };
    auto by_memory = [&](QSize s) {
        return static_cast<int>(std::min<std::size_t>(MAX_SLOTS, cap_bytes / bytes_of(s)));
    };
    int slots = by_memory(size);
    // Bytes go with the square of the side, hence the root: scaling both sides by f buys about 1 /
    // f² times the slots. In the 600 s example the root is 0.28, which MIN_SCALE lifts to 0.5.
    if (slots > 0 && dur_ms / slots > WIDE_INTERVAL_MS) {
        // Fewer bytes per frame buy proportionally more slots.
        const double f =
            std::clamp(std::sqrt(slots * double(WIDE_INTERVAL_MS) / dur_ms), MIN_SCALE, 1.0);
        size = QSize(std::max(2, int(size.width() * f) & ~1),
                     std::max(2, int(size.height() * f) & ~1));
        slots = by_memory(size);
    }
    if (slots < 1) return plan;  // not even one frame fits
    // Slots at 0, I, 2I, ...: the last one reaches the end.
    const int interval =
        slots > 1 ? std::max(MIN_INTERVAL_MS, int(std::ceil(dur_ms / (slots - 1)))) : 0;
    plan.size = size;
    plan.frame_bytes = bytes_of(size);
    plan.interval_ms = std::max(interval, MIN_INTERVAL_MS);
    // A short video needs fewer slots than memory allows: 1 s at 250 ms takes 5. An unknown
    // duration counts as 0 and leaves one slot.
    plan.slots = slots > 1 ? std::min(slots, int(dur_ms / plan.interval_ms) + 1) : 1;
    return plan;
}

std::vector<std::string> key_cache_args(const QString& path, const core::VideoInfo& info,
                                        const KeyCachePlan& plan) {
    // ffmpeg applies options to the file named after them, so these must stay ahead of the input
    // to reach its decoder.
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error",       "-nostdin",
                                  "-threads",     "1",         "-skip_frame", "nokey"};
    const std::vector<std::string> input = core::ffmpeg_input_args(path.toStdString());
    a.insert(a.end(), input.begin(), input.end());
    const auto map = core::stream_map_args(info.video_index);
    a.insert(a.end(), map.begin(), map.end());
    // Scaled before the slots are cut, so a repeated key frame is scaled once;
    // rounding up puts a key frame in the first slot at or after its time only.
    const std::string filter = "scale=" + std::to_string(plan.size.width()) + ":" +
                               std::to_string(plan.size.height()) +
                               ":flags=bilinear,fps=fps=1000/" +
                               std::to_string(std::max(1, plan.interval_ms)) + ":round=up";
    // bgr24 is three bytes a pixel without row padding, matching bytes_of and the CV_8UC3 Mat in
    // _fill(); change them together.
    a.insert(a.end(),
             {"-vf", filter, "-frames:v", std::to_string(std::max(1, plan.slots)), "-fps_mode",
              "passthrough", "-f", "rawvideo", "-pix_fmt", "bgr24", "-an", "-sn", "pipe:1"});
    return a;
}

KeyFrameCache::KeyFrameCache(QString path, core::VideoInfo info, QSize area, std::size_t cap_bytes,
                             QObject* parent)
    : QThread(parent), _path(std::move(path)), _info(std::move(info)) {
    _plan = key_cache_plan(_info, area, cap_bytes);
    _slots.reserve(std::size_t(std::max(0, _plan.slots)));
}

// run() uses the members, so the thread must have ended before they are destroyed.
KeyFrameCache::~KeyFrameCache() {
    stop();
    wait();
    _kill_child();
}

// The flag is set before the kill: a child already stored is killed here, and one stored later is
// caught by the check of _stop in _fill(). The kill is also what ends a blocked pipe read, which
// _wake cannot reach.
void KeyFrameCache::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
        _wake.notify_all();
    }
    _kill_child();
}

// Each reason has its own bit, so releasing a seek leaves a playback hold in force. Asking for a
// seek hold again restarts its time limit.
void KeyFrameCache::hold(Hold why, bool on) {
    std::lock_guard<std::mutex> lock(_mutex);
    const unsigned bit = static_cast<unsigned>(why);
    _holds = on ? (_holds | bit) : (_holds & ~bit);
    if (why == Hold::seek && on)
        _seek_until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(SEEK_HOLD_MAX_MS);
    _wake.notify_all();
}

// With 5, slots 0 to 4 are filled and the fill waits. With 0 not even the child is started, since
// _fill() waits for slot 0 first.
void KeyFrameCache::hold_from(int slot) {
    std::lock_guard<std::mutex> lock(_mutex);
    _hold_from = slot;
    _wake.notify_all();
}

// At 250 ms, 0.6 s falls in slot 2; with two slots filled so far, slot 1 is returned and `covers`
// is false. The Mat shares its pixels with the cache, so callers must not draw on it.
KeyFrameCache::Hit KeyFrameCache::at(double sec) const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_slots.empty()) return {};
    long long k = 0;
    if (_plan.interval_ms > 0 && std::isfinite(sec) && sec > 0)
        k = static_cast<long long>(std::floor(sec * 1000.0 / _plan.interval_ms + 1e-9));
    const long long filled = static_cast<long long>(_slots.size());
    // Past the last slot of a finished fill, the last one is the key frame before.
    const bool covers = k < filled || _done;
    return {_slots[std::size_t(std::min(k, filled - 1))], covers};
}

int KeyFrameCache::slots_filled() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_slots.size());
}

int KeyFrameCache::distinct_frames() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _distinct;
}

std::size_t KeyFrameCache::bytes_held() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::size_t(_distinct) * _plan.frame_bytes;
}

bool KeyFrameCache::decoding() const {
    std::lock_guard<std::mutex> lock(_child_mutex);
    return _child != nullptr;
}

// Drops only the stored reference; _fill() keeps its own, so the object outlives a read in
// progress. Repeated calls do nothing.
void KeyFrameCache::_kill_child() {
    std::lock_guard<std::mutex> lock(_child_mutex);
    if (_child) _child->kill();
    _child.reset();
}

bool KeyFrameCache::_wait_turn(int k) {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        if (_stop) return false;
        const auto now = std::chrono::steady_clock::now();
        const bool seek_held = (_holds & unsigned(Hold::seek)) && now < _seek_until;
        const bool others =
            (_holds & ~unsigned(Hold::seek)) || (_hold_from >= 0 && k >= _hold_from);
        if (!seek_held && !others) return true;
        // Only a seek hold expires by itself. The other holds need a notify, after which the loop
        // weighs all of them anew.
        if (others)
            _wake.wait(lock);
        else
            _wake.wait_until(lock, _seek_until);
    }
}

void KeyFrameCache::run() {
    try {
        _fill();
    } catch (...) {
        // What was filled stays usable; a failure only ends the fill.
    }
    // The child goes first, so decoding() is already false when done() turns true.
    _kill_child();
    _done = true;
}

void KeyFrameCache::_fill() {
    const auto exe = core::get_ffmpeg_exe();
    if (!exe || _plan.slots < 1 || _plan.frame_bytes == 0) return;
    // No child starts while the player wants the cores for itself.
    if (!_wait_turn(0)) return;
    core::ProcessOptions options;
    options.pipe_stdout = true;
    options.pipe_buffer = PIPE_BUFFER;
    std::string error;
    std::shared_ptr<core::ChildProcess> child =
        core::ChildProcess::start(*exe, key_cache_args(_path, _info, _plan), options, &error);
    if (!child) return;
    {
        std::lock_guard<std::mutex> lock(_child_mutex);
        _child = child;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stop) return;  // a stop that came before the handle was stored
    }
    cv::Mat last;
    for (int k = 0; k < _plan.slots; ++k) {
        if (!_wait_turn(k)) return;
        // A new Mat for each pass, because the slots share buffers: reading into a reused one
        // would overwrite frames already stored.
        cv::Mat frame(_plan.size.height(), _plan.size.width(), CV_8UC3);
        // A short read means the stream ended or the child was killed; the slots filled so far
        // stay.
        if (child->read_exact(frame.data, _plan.frame_bytes) < _plan.frame_bytes) return;
        const bool repeat =
            !last.empty() && std::memcmp(last.data, frame.data, _plan.frame_bytes) == 0;
        if (!repeat) last = frame;
        // Locked only to store the slot, so at() never waits for a pipe read.
        std::lock_guard<std::mutex> lock(_mutex);
        _slots.push_back(last);
        if (!repeat) ++_distinct;
    }
}

}  // namespace ui
