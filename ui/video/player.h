// The preview player: a canvas that shows one frame of the current video
// letterboxed, silent playback and single-frame grabs through ffmpeg children
// that write raw bgr24 frames to a pipe, and the control bar.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QSlider>
#include <QString>
#include <QThread>
#include <QWidget>

#include <opencv2/core.hpp>

#include "core/media/video_info.h"
#include "ui/video/mat_metatype.h"

class QLabel;
class QPushButton;
class QTimer;

namespace core {
class ChildProcess;
class LearnedMarksCache;
}  // namespace core

namespace ui {

class ROIOverlay;
class FrameReader;
class KeyFrameCache;
class MarksLearning;
class PlayQueue;
class ResultView;

// The slider counts milliseconds.
inline constexpr int SLIDER_SCALE = 1000;

// Bounds of the playback frame queue: the fewer of the two limits, but never
// fewer frames than the minimum (a huge frame still plays).
inline constexpr int FRAME_QUEUE_MAX_FRAMES = 90;
inline constexpr std::size_t FRAME_QUEUE_MAX_BYTES = std::size_t(256) << 20;
inline constexpr int FRAME_QUEUE_MIN_FRAMES = 4;

// How many frames of `frame_bytes` each the queue holds.
int frame_queue_capacity(std::size_t frame_bytes);

// Decoded frames, oldest first. Appending to a full queue discards the oldest
// frames (playback itself uses PlayQueue, whose decoder waits instead).
class FrameQueue {
public:
    void push(cv::Mat frame, double at_sec);
    std::optional<std::pair<cv::Mat, double>> pop();
    void clear();
    std::size_t size() const { return _items.size(); }
    std::size_t bytes() const { return _bytes; }
    bool empty() const { return _items.empty(); }

private:
    std::deque<std::pair<cv::Mat, double>> _items;
    std::size_t _bytes = 0;
};

// A deep copy of a BGR frame as an RGB picture.
QPixmap bgr_to_pixmap(const cv::Mat& frame);
// "mm:ss", or "h:mm:ss" from one hour on; negative times give "00:00".
QString fmt_time(double sec);
// The player's clock: "mm:ss.ff" with the frame within the second (tenths,
// ".t", when the rate is unknown or above 100), "h:mm:ss.ff" from one hour on.
QString fmt_clock(double sec, double fps);

// The timeline: a click on the groove jumps there and picks up the handle, so
// the press can go on as a drag.
class TimelineSlider : public QSlider {
    Q_OBJECT

public:
    explicit TimelineSlider(QWidget* parent = nullptr);
    // The value a click at x (widget pixels) lands on.
    int value_at(int x) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class VideoCanvas : public QWidget {
    Q_OBJECT

public:
    explicit VideoCanvas(QWidget* parent = nullptr);
    // An empty frame drops the picture.
    void set_frame(const cv::Mat& frame);
    // Shows `picture` without counting it as a new frame (the result view).
    void set_picture(const QPixmap& picture);
    void clear();
    QRectF video_fit_rect(int video_w, int video_h) const;
    const QPixmap& picture() const { return _picture; }
    // Number of frames handed to the canvas so far (a measure for tests and
    // benchmarks of what reached the screen).
    long long frames_shown() const { return _frames_shown; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap _picture;
    long long _frames_shown = 0;
};

// Streams frames for playback from an ffmpeg child into a PlayQueue, waiting
// while the queue is full.
class DecoderThread : public QThread {
    Q_OBJECT

public:
    // Frames from index `first` on, scaled to `size` (empty: the video's own).
    DecoderThread(QString path, core::VideoInfo info, long long first, QSize size,
                  std::shared_ptr<PlayQueue> queue, QObject* parent = nullptr);
    ~DecoderThread() override;
    // Asks the thread to stop and kills its child at once; does not wait.
    void stop();

Q_SIGNALS:
    void ended();

protected:
    void run() override;

private:
    void _work();
    void _kill_child();

    QString _path;
    core::VideoInfo _info;
    long long _first = 0;
    QSize _size;
    std::shared_ptr<PlayQueue> _queue;
    std::atomic<bool> _stop{false};
    std::mutex _child_mutex;  // guards _child and every kill of it
    std::shared_ptr<core::ChildProcess> _child;
};

class VideoPlayer : public QWidget {
    Q_OBJECT

public:
    explicit VideoPlayer(QWidget* parent = nullptr);
    ~VideoPlayer() override;

    void load(const QString& path);
    // The same with facts probed a moment ago (an import probes every file on
    // threads of its own; probing again here would hold up the window).
    void load(const QString& path, const core::VideoInfo& info);
    std::optional<core::VideoInfo> video_info() const { return _info; }
    QString path() const { return _path; }
    double position() const { return _position; }
    // Index of the frame at the position.
    long long frame_index() const;
    bool is_playing() const { return _playing; }
    // True while a frame grab runs.
    bool grab_running() const;
    // The frame of the position itself is in hand (not only the key frame a
    // far seek shows first).
    bool exact_frame_shown() const;

    // Playback's monotonic clock in seconds (steady_clock unless replaced;
    // tests give a clock they move by hand).
    void set_clock(std::function<double()> clock);
    // Media time the clock has reached while playing (the position otherwise).
    double clock_position() const;
    // Frames skipped since Play because a later one was already due.
    long long frames_skipped() const { return _skipped; }
    // The frame reader behind seeks and steps (null without a video).
    const FrameReader* reader() const { return _reader; }
    // The key frames decoded in the background for far seeks (null without a
    // video), and how many of them stood in for a seek's frame so far.
    KeyFrameCache* key_cache() const { return _keys; }
    long long stand_ins_shown() const { return _stand_ins; }

    // The full-size frame on the canvas (source pixels) and its index; empty
    // while playing.
    const cv::Mat& source_frame() const { return _source; }
    // The repaired frame instead of the source while not playing.
    void set_show_result(bool on);
    bool show_result() const { return _show_result; }
    ResultView* result_view() const { return _result; }
    // The canvas shows the repaired picture of the current frame.
    bool result_shown() const { return _result_shown; }
    // Computes the result again (the boxes or the settings changed).
    void refresh_result();
    // Holding the result key: on while it is down, then back to the switch's
    // state. Always true (the key is taken).
    bool hold_result(bool down, bool auto_repeat);
    // The result view is on and its picture of the current frame is not shown yet.
    bool result_pending() const;
    // Learning the marks of the current video's boxes in the background (the
    // learn button); the statistics learned, per video.
    MarksLearning* learning() const { return _learning; }
    const std::shared_ptr<core::LearnedMarksCache>& learned_cache() const;
    // Starts learning the boxes the result view is given.
    void learn_marks();
    // The Learn Marks button shows whether marks learned for the current boxes are at hand; to
    // be called when the boxes or their settings change.
    void update_learn_state();

    void toggle_play();
    void play();
    void pause();
    void stop_playback();
    // A seek whose frame takes a while shows the cached key frame before
    // `sec` at once, then the exact frame.
    void seek_to(double sec, bool grab = true);
    void step_forward();
    void step_back();
    // Stops playback and the key-frame fill, and waits a bounded time for a
    // running frame grab.
    void shutdown();

    VideoCanvas* canvas = nullptr;
    ROIOverlay* roi = nullptr;
    QPushButton* btn_back = nullptr;
    QPushButton* btn_play = nullptr;
    QPushButton* btn_fwd = nullptr;
    QPushButton* btn_result = nullptr;  // checkable: Show Result
    QPushButton* btn_learn = nullptr;   // learns the marks, or cancels the learning
    TimelineSlider* slider = nullptr;
    QLabel* lbl_cur = nullptr;
    QLabel* lbl_total = nullptr;

Q_SIGNALS:
    void sig_loaded(QString path, core::VideoInfo info);
    void sig_load_failed(QString path, QString error);
    void sig_position(double seconds);
    void sig_show_result(bool on);
    // The marks of the video shown were learned in the background.
    void sig_marks_learned();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _build_controls();
    void _tick();
    void _show_play_frame(const cv::Mat& frame, double at_sec);
    void _end_playback();
    QSize _play_size() const;
    void _update_time();
    // `keep_open`: the reader keeps its decoder for a step that may follow.
    // `key_first`: a far seek, which may show the key frame before it first.
    void _request_frame(double sec, bool keep_open = true, bool key_first = false);
    void _seek(double sec, bool grab, bool key_first);
    void _on_frame_grabbed(long long generation, long long index, const cv::Mat& frame);
    void _on_key_frame(long long generation, long long index, const cv::Mat& frame);
    // Shows a stand-in for the frame being decoded (nothing works on it).
    void _show_stand_in(const cv::Mat& frame);
    void _drop_key_cache();
    void _on_result(long long serial, const cv::Mat& result);
    void _show_source();
    void _drop_reader();
    void _on_slider_pressed();
    void _on_slider_moved(int value);
    void _on_slider_released();
    void _set_play_button(bool playing);
    // Hands a worker that still runs to its own finished signal for deletion.
    static void _release(QThread* worker);

    QString _path;
    std::optional<core::VideoInfo> _info;
    double _position = 0.0;
    bool _playing = false;
    DecoderThread* _decoder = nullptr;
    FrameReader* _reader = nullptr;
    KeyFrameCache* _keys = nullptr;
    long long _stand_ins = 0;
    std::shared_ptr<PlayQueue> _queue;
    bool _slider_pressed = false;
    std::function<double()> _now;
    bool _clock_started = false;
    double _clock_origin = 0.0;  // clock reading when the first frame was shown
    double _media_origin = 0.0;  // that frame's time
    long long _skipped = 0;
    bool _shown_scaled = false;  // the frame on the canvas is smaller than the video
    cv::Mat _source;
    long long _source_index = -1;
    ResultView* _result = nullptr;
    MarksLearning* _learning = nullptr;
    bool _show_result = false;
    bool _result_shown = false;
    bool _canvas_source = false;
    std::optional<bool> _held_from;  // the switch's state before the key went down  // the canvas
                                     // shows _source as it is
    long long _result_serial = 0;
    QTimer* _clock = nullptr;
    QIcon _icon_prev, _icon_next, _icon_play, _icon_pause;
    // Every load starts a new generation; grab results of another one are stale.
    long long _generation = 0;
    long long _shown_generation = -1;  // generation of the frame on the canvas
};

}  // namespace ui

Q_DECLARE_METATYPE(core::VideoInfo)
