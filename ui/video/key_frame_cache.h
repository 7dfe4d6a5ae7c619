// The key frames of the video shown, decoded once in the background at the
// canvas's size, so a far seek has a picture to show at once while the exact
// frame is decoded: starting any decoder costs more than the whole wait a
// seek may have.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QSize>
#include <QString>
#include <QThread>

#include <opencv2/core.hpp>

#include "core/media/video_info.h"

namespace core {
class ChildProcess;
}

namespace ui {

// What the cache holds: frames of `size` at every `interval_ms` of the video
// (slot k at k * interval_ms from the first frame, showing the last key frame
// at or before that time), at most `slots` of them.
struct KeyCachePlan {
    QSize size;
    int interval_ms = 0;
    int slots = 0;
    std::size_t frame_bytes = 0;
};

// The plan for a video shown in `area` (device pixels) within `cap_bytes`:
// frames fitted to the area, the slots as close as the memory allows, and
// for long videos smaller frames rather than too few of them.
KeyCachePlan key_cache_plan(const core::VideoInfo& info, QSize area, std::size_t cap_bytes);

// ffmpeg arguments for the cache's decoder: key frames only, one thread (it
// runs beside the exact decoder), scaled, then one frame per slot.
std::vector<std::string> key_cache_args(const QString& path, const core::VideoInfo& info,
                                        const KeyCachePlan& plan);

// Fills the slots of a KeyCachePlan on its own thread from one ffmpeg child.
// Repeated frames (a GOP longer than a slot) share one copy. The fill can be
// held (the child then waits on its full pipe and takes no CPU): while
// playing, and while a seek's exact frame is decoded.
class KeyFrameCache : public QThread {
    Q_OBJECT

public:
    static constexpr std::size_t DEFAULT_CAP_BYTES = std::size_t(64) << 20;
    // A seek's hold ends by itself after this long, should its answer never come.
    static constexpr int SEEK_HOLD_MAX_MS = 3000;

    enum class Hold : unsigned { playback = 1, seek = 2 };

    KeyFrameCache(QString path, core::VideoInfo info, QSize area,
                  std::size_t cap_bytes = DEFAULT_CAP_BYTES, QObject* parent = nullptr);
    ~KeyFrameCache() override;

    // Ends the fill and kills the child at once; does not wait.
    void stop();
    void hold(Hold why, bool on);
    // Holds the fill before slot `slot` and after it until called again (a
    // negative slot releases it): a caller that wants the cache partly filled.
    void hold_from(int slot);

    // The frame of the slot at or before `sec`; when the fill has not reached
    // that slot yet, the last one filled (`covers` false). Empty when none.
    struct Hit {
        cv::Mat frame;
        bool covers = false;
    };
    Hit at(double sec) const;

    const KeyCachePlan& plan() const { return _plan; }
    int slots_filled() const;
    // Different frames held, and their bytes.
    int distinct_frames() const;
    std::size_t bytes_held() const;
    // The fill ended (every slot, the end of the video, or a failure).
    bool done() const { return _done; }
    // The child is running.
    bool decoding() const;

protected:
    void run() override;

private:
    void _fill();
    // Waits while held before slot `k`; false once stopped.
    bool _wait_turn(int k);
    void _kill_child();

    QString _path;
    core::VideoInfo _info;
    KeyCachePlan _plan;

    mutable std::mutex _mutex;  // guards the slots and the hold
    std::condition_variable _wake;
    std::vector<cv::Mat> _slots;
    int _distinct = 0;
    unsigned _holds = 0;
    int _hold_from = -1;
    std::chrono::steady_clock::time_point _seek_until{};
    bool _stop = false;
    std::atomic<bool> _done{false};

    mutable std::mutex _child_mutex;  // guards _child and every kill of it
    std::shared_ptr<core::ChildProcess> _child;
};

}  // namespace ui
