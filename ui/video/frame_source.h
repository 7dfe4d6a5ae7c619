// Where the player's frames come from: the bounded queue between the playback
// decoder and the GUI clock, and the frame reader that serves seeks and steps
// by keeping one ffmpeg child open and reading forward while that is cheaper
// than starting a new one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QSize>
#include <QString>
#include <QThread>

#include <opencv2/core.hpp>

#include "ui/video/mat_metatype.h"

#include "core/media/video_info.h"

namespace core {
class ChildProcess;
}

namespace ui {

// Index of the frame shown at `sec` (frame n covers [n / fps, (n + 1) / fps)),
// clamped to the video's frames.
long long frame_index_at(const core::VideoInfo& info, double sec);
// Number of frames the player counts in the video (at least 1).
long long frame_count_of(const core::VideoInfo& info);

// ffmpeg arguments for raw BGR frames of `path` from frame `first` on (or just
// that one frame), optionally scaled to `size` (an empty size keeps the
// video's own).
std::vector<std::string> player_ffmpeg_args(const QString& path, const core::VideoInfo& info,
                                            long long first, bool one_frame, QSize size = {});
// ffmpeg arguments for the key frame at or before frame `index`, alone, decoded
// at the cost of that one frame (the others are skipped unread by the
// decoder): the quick first answer to a far seek.
std::vector<std::string> player_key_frame_args(const QString& path, const core::VideoInfo& info,
                                               long long index);

// The playback queue: the decoder waits while it is full (no frame is ever
// discarded to make room), the GUI takes the frames whose time has come.
class PlayQueue {
public:
    explicit PlayQueue(std::size_t frame_bytes);
    // Waits while the queue is full; false once closed (the frame is dropped
    // with the queue).
    bool push_wait(cv::Mat frame, double at_sec);
    std::optional<std::pair<cv::Mat, double>> pop();
    std::optional<double> front_time() const;
    std::size_t size() const;
    std::size_t capacity() const { return _capacity; }
    // The decoder delivered its last frame.
    void finish();
    // Wakes a waiting decoder for good.
    void close();
    // Finished and emptied.
    bool drained() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable _room;
    std::deque<std::pair<cv::Mat, double>> _items;
    std::size_t _capacity = 1;
    bool _finished = false;
    bool _closed = false;
};

// Serves single frames by index for seeks and steps. Its ffmpeg child stays
// open after a request, so a step or a short jump forward is a read of the
// frames in between; a jump back, or one so far ahead that reading would take
// longer than starting again, starts a new child. An idle child is closed
// after IDLE_CLOSE_MS.
//
// A far seek may ask for the key frame first: a second child decodes only the
// key frame at or before the frame wanted and announces it through
// sig_key_frame while the exact frame is decoded; the exact one follows
// through sig_frame. A newer request cancels both (their children are killed
// at once), so a run of seeks never queues decodes.
class FrameReader : public QThread {
    Q_OBJECT

public:
    static constexpr int IDLE_CLOSE_MS = 5000;

    FrameReader(QString path, core::VideoInfo info, QObject* parent = nullptr);
    ~FrameReader() override;

    // Asks for frame `index`; a request not yet started is replaced. Without
    // `keep_open` the child is closed once the frame is read (a video's first
    // frame, the frame playback stopped on: no step is expected to follow).
    // `key_first`: when a new child is needed, the key frame before `index`
    // is shown first (a seek; never a step, whose frames must not flicker).
    void request(long long index, bool keep_open = true, bool key_first = false);
    // Ends the thread and kills the child at once; does not wait.
    void stop();
    // Closes the child (playback took over; the reader's place is stale).
    void close_child();
    // A request is waiting or being served.
    bool busy() const { return _busy; }
    // How many children were started and how many frames were read.
    long long starts() const { return _starts; }
    long long frames_read() const { return _frames_read; }
    // Key frames announced, and requests given up for a newer one mid-decode.
    long long key_frames() const { return _key_frames; }
    long long cancelled() const { return _cancelled; }
    // About how long frame `index` would take from now: the frames read
    // forward to it from the open child, or a new child's start and decode.
    double expected_ms(long long index);

Q_SIGNALS:
    // One per served request; an empty frame when none could be read.
    void sig_frame(long long index, cv::Mat frame);
    // The key frame at or before frame `index`, shown until sig_frame brings
    // frame `index` itself (a request made with `key_first`).
    void sig_key_frame(long long index, cv::Mat frame);

protected:
    void run() override;

private:
    cv::Mat _serve(long long index, bool key_first);
    // Starts the key frame's child for `index` (null when it cannot start).
    std::shared_ptr<core::ChildProcess> _start_key(long long index);
    // Reads the key frame and announces it unless a newer request came.
    void _announce_key(long long index, const std::shared_ptr<core::ChildProcess>& key);
    void _drop_key();
    // A newer request (or a stop) is waiting.
    bool _newer();
    // Reads up to frame `index`; the last frame read (empty when none).
    cv::Mat _read_to(long long index, long long* read);
    bool _open(long long index);
    bool _read(cv::Mat& frame);
    void _close();

    QString _path;
    core::VideoInfo _info;
    std::size_t _frame_bytes = 0;

    std::mutex _mutex;  // guards the request fields
    std::condition_variable _wake;
    std::optional<long long> _pending;
    bool _pending_keep = true;
    bool _pending_key = false;
    long long _requests = 0;  // requests made so far
    // The request being served (its number among _requests).
    std::atomic<long long> _serving{0};
    bool _stop = false;
    bool _close_asked = false;
    std::atomic<bool> _busy{false};

    std::mutex _child_mutex;  // guards _child and every kill of it
    std::shared_ptr<core::ChildProcess> _child;
    std::shared_ptr<core::ChildProcess> _key_child;
    // The open child is decoding up to a seek's frame: a newer request kills it.
    std::atomic<bool> _refining{false};
    // Index of the frame the open child delivers next.
    std::atomic<long long> _next{-1};
    // Measured costs that decide between reading forward and starting over.
    std::atomic<double> _start_ms{250.0};
    std::atomic<double> _frame_ms{12.0};
    std::atomic<long long> _starts{0};
    std::atomic<long long> _frames_read{0};
    std::atomic<long long> _key_frames{0};
    std::atomic<long long> _cancelled{0};
};

}  // namespace ui
