// The preview player: a canvas that shows one frame of the current video
// letterboxed, silent playback and single-frame grabs through ffmpeg children
// that write raw bgr24 frames to a pipe, and the control bar.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QThread>
#include <QWidget>

#include <opencv2/core.hpp>

#include "core/media/video_info.h"

class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace core {
class ChildProcess;
}

namespace ui {

class ROIOverlay;

// The slider counts milliseconds.
inline constexpr int SLIDER_SCALE = 1000;

// Bounds of the playback frame queue: the fewer of the two limits, but never
// fewer frames than the minimum (a huge frame still plays).
inline constexpr int FRAME_QUEUE_MAX_FRAMES = 90;
inline constexpr std::size_t FRAME_QUEUE_MAX_BYTES = std::size_t(256) << 20;
inline constexpr int FRAME_QUEUE_MIN_FRAMES = 4;

// How many frames of `frame_bytes` each the queue holds.
int frame_queue_capacity(std::size_t frame_bytes);

// Decoded frames waiting to be shown, oldest first. Appending to a full queue
// discards the oldest frames.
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

class VideoCanvas : public QWidget {
    Q_OBJECT

public:
    explicit VideoCanvas(QWidget* parent = nullptr);
    // An empty frame drops the picture.
    void set_frame(const cv::Mat& frame);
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

// Streams frames for playback from an ffmpeg child, as fast as it decodes.
class DecoderThread : public QThread {
    Q_OBJECT

public:
    DecoderThread(QString path, core::VideoInfo info, double start_sec, QObject* parent = nullptr);
    ~DecoderThread() override;
    // Asks the thread to stop and kills its child at once; does not wait.
    void stop();

Q_SIGNALS:
    void frame_ready(cv::Mat frame, double at_sec);
    void ended();

protected:
    void run() override;

private:
    void _work();
    void _kill_child();

    QString _path;
    core::VideoInfo _info;
    double _start = 0.0;
    std::atomic<bool> _stop{false};
    std::mutex _child_mutex;  // guards _child and every kill of it
    std::shared_ptr<core::ChildProcess> _child;
};

// Grabs the single frame at a given time from a short ffmpeg run.
class SeekWorker : public QThread {
    Q_OBJECT

public:
    // `generation` names the load the request was made for.
    SeekWorker(QString path, core::VideoInfo info, double at_sec, long long generation = 0,
               QObject* parent = nullptr);
    long long generation() const { return _generation; }
    double at_sec() const { return _at; }

Q_SIGNALS:
    // Exactly once per run; an empty frame when none could be grabbed.
    void frame_grabbed(double at_sec, cv::Mat frame);

protected:
    void run() override;

private:
    QString _path;
    core::VideoInfo _info;
    double _at = 0.0;
    long long _generation = 0;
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
    bool is_playing() const { return _playing; }
    // True while a frame grab runs.
    bool grab_running() const;

    void toggle_play();
    void play();
    void pause();
    void stop_playback();
    void seek_to(double sec, bool grab = true);
    void step_forward();
    void step_back();
    // Stops playback and waits a bounded time for a running frame grab.
    void shutdown();

    VideoCanvas* canvas = nullptr;
    ROIOverlay* roi = nullptr;
    QPushButton* btn_back = nullptr;
    QPushButton* btn_play = nullptr;
    QPushButton* btn_fwd = nullptr;
    QSlider* slider = nullptr;
    QLabel* lbl_cur = nullptr;
    QLabel* lbl_total = nullptr;

Q_SIGNALS:
    void sig_loaded(QString path, core::VideoInfo info);
    void sig_load_failed(QString path, QString error);
    void sig_position(double seconds);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _build_controls();
    void _tick();
    void _update_time();
    void _request_frame(double sec);
    void _on_frame_grabbed(long long generation, double at_sec, const cv::Mat& frame);
    void _on_frame_ready(const cv::Mat& frame, double at_sec);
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
    SeekWorker* _seeker = nullptr;
    FrameQueue _frames;
    bool _slider_pressed = false;
    QTimer* _clock = nullptr;
    QIcon _icon_prev, _icon_next, _icon_play, _icon_pause;
    // Every load starts a new generation; grab results of another one are stale.
    long long _generation = 0;
    long long _shown_generation = -1;  // generation of the frame on the canvas
    long long _play_serial = 0;        // tells this playback's frames from older ones
};

}  // namespace ui

Q_DECLARE_METATYPE(cv::Mat)
Q_DECLARE_METATYPE(core::VideoInfo)
