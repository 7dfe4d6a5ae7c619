/*
 * Shows one video on a canvas, either frame by frame or playing, while worker threads do the
 * decoding. Loading creates a frame reader and a key-frame cache. A seek or step sets _position
 * and asks the reader for that frame, which is kept when it arrives if its generation and index
 * still match. Play creates a decoder and a queue, from which a timer takes frames by the clock.
 * _source holds the full-size frame the result view computes from, and is empty while a smaller
 * picture is up. Loading and seeking stop playback first, because both replace the position it
 * advances.
 */
#include "ui/video/player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include "core/i18n/i18n.h"
#include "core/repair/learned_marks.h"
#include "ui/base/theme.h"
#include "ui/video/frame_source.h"
#include "ui/video/key_frame_cache.h"
#include "ui/video/marks_learner.h"
#include "ui/video/result_view.h"
#include "ui/video/roi_editor.h"

namespace ui {

namespace {

// The longest the calling thread blocks for one worker to finish. A worker that takes longer goes
// to _release instead of being deleted.
constexpr unsigned long STOP_WAIT_MS = 1500;
// The clock's tick while playing: a frame is shown at most this late.
constexpr int TICK_MS = 5;
// A frame counts as due this close before its time (timer jitter).
constexpr double DUE_SLACK_SEC = 0.002;
// A seek whose frame should come sooner than this shows no stand-in: the
// stand-in would only flicker before it.
constexpr double STAND_IN_AFTER_MS = 60.0;

// A steady clock does not jump when the system time is changed, so playback neither stalls nor
// leaps then.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The static's initializer runs once per process, so further players skip it. Queued signals need
// these types registered, because their arguments are copied between threads by type name.
void register_metatypes() {
    static const bool once = [] {
        qRegisterMetaType<cv::Mat>("cv::Mat");
        qRegisterMetaType<core::VideoInfo>("core::VideoInfo");
        qRegisterMetaType<ui::RegionList>("ui::RegionList");
        return true;
    }();
    (void)once;
}

}  // namespace

// A 1920x1080 BGR frame has 6,220,800 bytes, so 256 MiB holds 43. At 640x360 the bytes would allow
// 388 and the frame limit gives 90. At 7680x4320 only 2 fit and the minimum raises that to 4,
// which then exceeds the byte limit.
int frame_queue_capacity(std::size_t frame_bytes) {
    const std::size_t by_bytes = frame_bytes == 0 ? std::size_t(FRAME_QUEUE_MAX_FRAMES)
                                                  : FRAME_QUEUE_MAX_BYTES / frame_bytes;
    // Limiting to 90 before the cast below keeps the count within int, even for tiny frames.
    const std::size_t n = std::min<std::size_t>(FRAME_QUEUE_MAX_FRAMES, by_bytes);
    return std::max<int>(FRAME_QUEUE_MIN_FRAMES, static_cast<int>(n));
}

// The capacity follows from the size of the incoming frame, so one large frame can push out
// several smaller ones.
void FrameQueue::push(cv::Mat frame, double at_sec) {
    const std::size_t frame_bytes = frame.total() * frame.elemSize();
    const std::size_t cap = static_cast<std::size_t>(frame_queue_capacity(frame_bytes));
    // Stops at one below the capacity, so the append below brings the queue to the capacity at
    // most.
    while (!_items.empty() && _items.size() >= cap) {
        _bytes -= _items.front().first.total() * _items.front().first.elemSize();
        _items.pop_front();
    }
    _bytes += frame_bytes;
    _items.emplace_back(std::move(frame), at_sec);
}

std::optional<std::pair<cv::Mat, double>> FrameQueue::pop() {
    if (_items.empty()) return std::nullopt;
    auto item = std::move(_items.front());
    _items.pop_front();
    // Measured on the moved-out item, since its slot in the deque is already gone. _bytes must
    // drop by exactly what push added.
    _bytes -= item.first.total() * item.first.elemSize();
    return item;
}

void FrameQueue::clear() {
    _items.clear();
    _bytes = 0;
}

QPixmap bgr_to_pixmap(const cv::Mat& frame) {
    // Other pixel types give a null pixmap, which the canvas paints as its placeholder text.
    if (frame.empty() || frame.type() != CV_8UC3) return {};
    // The image only borrows the frame's memory. The row step is passed because rows may be padded
    // or belong to a larger matrix.
    const QImage view(frame.data, frame.cols, frame.rows, static_cast<qsizetype>(frame.step),
                      QImage::Format_BGR888);
    return QPixmap::fromImage(view);  // copies the pixels
}

QString fmt_time(double sec) {
    // NaN and infinity count as 0.
    const double s = std::isfinite(sec) ? std::max(0.0, sec) : 0.0;
    // Limited before the cast, because converting a double outside the integer's range is
    // undefined. 3725 s gives "1:02:05" and 65 s gives "01:05".
    const long long total = static_cast<long long>(std::min(s, 9.0e15));
    const long long hours = total / 3600;
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    if (hours > 0) return QString::asprintf("%lld:%02lld:%02lld", hours, minutes, seconds);
    return QString::asprintf("%02lld:%02lld", minutes, seconds);
}

// At 25 fps, 1.48 s is 12 frames into its second and reads "00:01.12". With an unknown rate the
// same time reads "00:01.4".
QString fmt_clock(double sec, double fps) {
    const double s = std::isfinite(sec) ? std::clamp(sec, 0.0, 9.0e15) : 0.0;
    // Up to 100 fps the frame number within a second is at most 99, so two digits hold it.
    const bool frames = std::isfinite(fps) && fps > 0 && fps <= 100;
    // Whole seconds and the part within the second, counted so that a frame's
    // own time never reads as the frame before it.
    long long whole = static_cast<long long>(s);
    long long part = 0;
    if (frames) {
        // 0.48 * 25 may come out just under 12 in floating point. The small addend keeps floor
        // from giving 11.
        part = static_cast<long long>(std::floor((s - whole) * fps + 1e-6));
        // The addend can also lift a time just below a full second to the frame count itself. At
        // 25 fps, 1.9999999999 s gives part 25, which carries over to "00:02.00". The ceiling lets
        // 29.97 fps count up to frame 29.
        if (part >= static_cast<long long>(std::ceil(fps - 1e-9))) ++whole, part = 0;
    } else {
        part = static_cast<long long>(std::floor((s - whole) * 10 + 1e-6));
        if (part >= 10) ++whole, part = 0;
    }
    const QString tail =
        frames ? QString::asprintf(".%02lld", part) : QString::asprintf(".%lld", part);
    return fmt_time(double(whole)) + tail;
}

// ---------------------------------------------------------------- timeline

TimelineSlider::TimelineSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

// Treats x as the wanted centre of the handle, so half its width is taken off. With a groove of
// 210 pixels at 0, a handle of 10 and a range of 0 to 1000, x = 105 gives position 100 of 200 and
// the value 500.
int TimelineSlider::value_at(int x) const {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    // At least 1, so that the clamp below keeps its bounds in order when the groove is no wider
    // than the handle.
    const int span = std::max(1, groove.width() - handle.width());
    const int pos = std::clamp(x - groove.x() - handle.width() / 2, 0, span);
    return QStyle::sliderValueFromPosition(minimum(), maximum(), pos, span, opt.upsideDown);
}

void TimelineSlider::mousePressEvent(QMouseEvent* event) {
    // With no video the range is 0 to 0 and there is nowhere to jump to.
    if (event->button() == Qt::LeftButton && maximum() > minimum()) {
        QStyleOptionSlider opt;
        initStyleOption(&opt);
        const QRect handle =
            style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
        const QPoint at = event->position().toPoint();
        if (!handle.contains(at)) {
            // Jump first; the press below then takes the handle under the pointer.
            setSliderDown(true);
            // The value must change between down and up. The player ignores value changes while
            // the slider is not held, and it seeks on the release that follows. A click thus seeks
            // at once, before a drag begins.
            setValue(value_at(at.x()));
            setSliderDown(false);
            QSlider::mousePressEvent(event);
            return;
        }
    }
    QSlider::mousePressEvent(event);
}

// ---------------------------------------------------------------- canvas

VideoCanvas::VideoCanvas(QWidget* parent) : QWidget(parent) {}

// The counter goes up for an empty frame too.
void VideoCanvas::set_frame(const cv::Mat& frame) {
    _picture = bgr_to_pixmap(frame);
    ++_frames_shown;
    update();
}

void VideoCanvas::set_picture(const QPixmap& picture) {
    _picture = picture;
    update();
}

void VideoCanvas::clear() {
    _picture = QPixmap();
    update();
}

QRectF VideoCanvas::video_fit_rect(int video_w, int video_h) const {
    const Letterbox lb = fit_letterbox(video_w, video_h, width(), height());
    return QRectF(lb.offset_x, lb.offset_y, video_w * lb.scale, video_h * lb.scale);
}

void VideoCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    if (!_picture.isNull()) {
        // Leaves a margin of 2 pixels on each side. On an 804x604 canvas a 1920x1080 picture is
        // scaled to 800x450 and starts at y = 2 + (600 - 450) / 2 = 77.
        const QRect area = rect().adjusted(2, 2, -2, -2);
        const QSize size = _picture.size().scaled(area.size(), Qt::KeepAspectRatio);
        const QRect target(area.left() + (area.width() - size.width()) / 2,
                           area.top() + (area.height() - size.height()) / 2, size.width(),
                           size.height());
        // Drawn scaled in one pass: no scaled copy per paint.
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawPixmap(target, _picture);
        return;
    }
    p.setPen(palette().color(QPalette::Mid));
    p.drawText(rect(), Qt::AlignCenter, core::tr("pv_placeholder"));
}

// ---------------------------------------------------------------- player

VideoPlayer::VideoPlayer(QWidget* parent) : QWidget(parent) {
    register_metatypes();
    _now = steady_seconds;
    // The icons must exist before _build_controls, which puts them on the buttons.
    _icon_prev = make_media_icon("prev", 17, QColor(C_TEXT));
    _icon_next = make_media_icon("next", 17, QColor(C_TEXT));
    _icon_play = make_media_icon("play", 18, QColor(C_ACCENT));
    _icon_pause = make_media_icon("pause", 18, QColor(C_ACCENT));

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    canvas = new VideoCanvas(this);
    canvas->setMinimumSize(320, 200);
    canvas->setStyleSheet("background-color:#141518;");
    lay->addWidget(canvas, 1);
    // The overlay is a child of the canvas and in no layout, so eventFilter has to keep its size
    // equal to the canvas's.
    roi = new ROIOverlay(canvas);
    roi->setGeometry(canvas->rect());
    canvas->installEventFilter(this);
    lay->addWidget(_build_controls());

    _result = new ResultView(this);
    connect(_result, &ResultView::sig_ready, this, &VideoPlayer::_on_result);
    // Comes after _build_controls, which creates btn_learn. The cache is created once here, so it
    // outlives the single videos.
    _learning = new MarksLearning(btn_learn, std::make_shared<core::LearnedMarksCache>(), this);
    connect(btn_learn, &QPushButton::clicked, this, [this] {
        if (_learning->running())
            _learning->cancel();
        else
            learn_marks();
    });
    // What was learned changes the result of the frame shown.
    connect(_learning, &MarksLearning::sig_learned, this, &VideoPlayer::refresh_result);
    connect(_learning, &MarksLearning::sig_learned, this, &VideoPlayer::sig_marks_learned);
    connect(_learning, &MarksLearning::sig_learned, this, &VideoPlayer::update_learn_state);
    // The boxes on the canvas, as the result's settings until a window gives its own.
    _result->set_settings_source([this] {
        // The other settings keep their defaults. Empty slots among the overlay's regions are
        // skipped.
        ResultSettings s;
        for (const auto& box : roi->regions())
            if (box) s.boxes.push_back(*box);
        return s;
    });
    // Queued: the window stores the changed boxes first.
    connect(roi, &ROIOverlay::sig_regions_changed, this, &VideoPlayer::refresh_result,
            Qt::QueuedConnection);
    connect(roi, &ROIOverlay::sig_regions_changed, this, &VideoPlayer::update_learn_state,
            Qt::QueuedConnection);

    _clock = new QTimer(this);
    _clock->setTimerType(Qt::PreciseTimer);
    // The timer polls the queue and does not pace the frames. At 25 fps a frame lasts 40 ms, or
    // eight ticks, and the clock decides which frame is due, so late ticks do not add up.
    _clock->setInterval(TICK_MS);
    connect(_clock, &QTimer::timeout, this, &VideoPlayer::_tick);
}

// shutdown has already dropped the key cache, so the second call finds null and returns. The
// result view is waited for without a time limit, as it is not handed to _release like the other
// workers.
VideoPlayer::~VideoPlayer() {
    shutdown();
    _drop_reader();
    _drop_key_cache();
    _result->stop();
    _result->wait();
}

QWidget* VideoPlayer::_build_controls() {
    auto* bar = new QWidget(this);
    bar->setStyleSheet("background-color:#202226; border-top:1px solid #2c2f34;");
    auto* h = new QHBoxLayout(bar);
    h->setContentsMargins(10, 5, 10, 5);
    h->setSpacing(8);

    auto make_button = [bar](const QIcon& icon, int size, int width, const QString& tip) {
        auto* b = new QPushButton(bar);
        b->setIcon(icon);
        b->setIconSize(QSize(size, size));
        b->setFixedWidth(width);
        b->setToolTip(tip);
        return b;
    };
    btn_back = make_button(_icon_prev, 17, 34, core::tr("btn_frame_back"));
    btn_play = make_button(_icon_play, 18, 44, core::tr("btn_play"));
    btn_fwd = make_button(_icon_next, 17, 34, core::tr("btn_frame_fwd"));
    connect(btn_back, &QPushButton::clicked, this, &VideoPlayer::step_back);
    connect(btn_play, &QPushButton::clicked, this, &VideoPlayer::toggle_play);
    connect(btn_fwd, &QPushButton::clicked, this, &VideoPlayer::step_forward);

    // Fixed widths keep the timeline from shifting as digits change. The current time gets more
    // room because it also shows the frame within the second.
    auto make_label = [bar](int width) {
        auto* l = new QLabel("00:00", bar);
        l->setProperty("cssClass", "dim");
        l->setFixedWidth(width);
        return l;
    };
    lbl_cur = make_label(78);
    lbl_total = make_label(58);

    slider = new TimelineSlider(bar);
    // Stays empty until load sets the video's length.
    slider->setRange(0, 0);
    // With tracking on, a drag reports each value on its way, which the time label follows.
    slider->setTracking(true);
    connect(slider, &QSlider::sliderPressed, this, &VideoPlayer::_on_slider_pressed);
    connect(slider, &QSlider::valueChanged, this, &VideoPlayer::_on_slider_moved);
    connect(slider, &QSlider::sliderReleased, this, &VideoPlayer::_on_slider_released);

    btn_result = new QPushButton(core::tr("btn_show_result"), bar);
    btn_result->setObjectName("ShowResult");
    btn_result->setCheckable(true);
    btn_result->setToolTip(core::tr("tip_show_result"));
    // A click and setChecked both arrive through toggled, so the button and _show_result change
    // together.
    connect(btn_result, &QPushButton::toggled, this, &VideoPlayer::set_show_result);
    btn_learn = new QPushButton(bar);
    btn_learn->setObjectName("LearnMarks");

    h->addWidget(btn_back);
    h->addWidget(btn_play);
    h->addWidget(btn_fwd);
    h->addWidget(lbl_cur);
    h->addWidget(slider, 1);
    h->addWidget(lbl_total);
    h->addWidget(btn_learn);
    h->addWidget(btn_result);
    return bar;
}

bool VideoPlayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == canvas && event->type() == QEvent::Resize) {
        roi->setGeometry(canvas->rect());
        roi->update();
    }
    // The resize is only observed and still reaches the canvas.
    return QWidget::eventFilter(watched, event);
}

bool VideoPlayer::grab_running() const {
    return _reader && _reader->busy();
}

bool VideoPlayer::exact_frame_shown() const {
    return !_playing && !_source.empty() && _source_index == frame_index();
}

long long VideoPlayer::frame_index() const {
    return _info ? frame_index_at(*_info, _position) : 0;
}

// An empty function brings back the steady clock. Replace the clock while not playing:
// _clock_origin is a reading of the old one, and the two do not compare.
void VideoPlayer::set_clock(std::function<double()> clock) {
    _now = clock ? std::move(clock) : std::function<double()>(steady_seconds);
}

// With a first frame at 2.0 s shown at clock reading 100.0, a reading of 101.5 gives 3.5 s. The
// value can run ahead of _position, which moves only when a frame is shown.
double VideoPlayer::clock_position() const {
    if (!_playing || !_clock_started) return _position;
    return _media_origin + (_now() - _clock_origin);
}

void VideoPlayer::load(const QString& path) {
    load(path, core::probe(path.toStdString()));
}

void VideoPlayer::_drop_reader() {
    if (!_reader) return;
    // Prevents further calls from this reader. One that is already queued can still arrive, and
    // the generation check drops it.
    disconnect(_reader, nullptr, this, nullptr);
    _reader->stop();  // kills its child at once
    // A QThread must not be destroyed while it runs. One that does not finish in time is left to
    // delete itself.
    if (_reader->wait(STOP_WAIT_MS))
        delete _reader;
    else
        _release(_reader);
    _reader = nullptr;
}

// Works like _drop_reader, but has no connections to undo, since none are made to the cache.
void VideoPlayer::_drop_key_cache() {
    if (!_keys) return;
    _keys->stop();  // kills its child at once
    if (_keys->wait(STOP_WAIT_MS))
        delete _keys;
    else
        _release(_keys);
    _keys = nullptr;
}

void VideoPlayer::load(const QString& path, const core::VideoInfo& info) {
    stop_playback();
    _drop_reader();
    _drop_key_cache();
    _learning->cancel();  // it was learning the previous video
    // Frames of the previous reader that are still queued carry the old number and are ignored.
    ++_generation;
    _source.release();
    _source_index = -1;
    // A new video starts on its source frames.
    _held_from.reset();
    // Runs set_show_result(false) through toggled if the button was on. _source is already
    // released, so the old frame is not painted again. With _held_from reset, releasing a result
    // key held across the load changes nothing.
    btn_result->setChecked(false);
    // A failed probe leaves the player empty, with no reader and no key cache, so seeks and Play
    // return at once.
    if (!info.ok()) {
        _path.clear();
        _info.reset();
        _position = 0.0;
        canvas->clear();
        canvas->setToolTip({});
        _shown_generation = -1;
        roi->set_video_size(0, 0);
        {
            const QSignalBlocker block(slider);
            slider->setRange(0, 0);
        }
        const QString error =
            info.error.empty() ? QStringLiteral("unknown") : QString::fromStdString(info.error);
        _learning->show_learned(false);
        Q_EMIT sig_load_failed(path, error);
        return;
    }
    _path = path;
    _info = info;
    _position = 0.0;
    {
        const QSignalBlocker block(slider);
        const double ms = info.duration * SLIDER_SCALE;
        // 12.5 s gives a range of 12500. The limit of 2,000,000,000 ms, about 23 days, stays
        // within int. The minimum of 1 leaves a very short video a timeline that can be clicked.
        slider->setRange(0, std::max(1, ms >= 2.0e9 ? 2000000000 : static_cast<int>(ms)));
        slider->setValue(0);
    }
    lbl_total->setText(fmt_time(info.duration));
    roi->set_video_size(info.width, info.height);
    _reader = new FrameReader(_path, *_info, this);
    // Copied into the handlers below, so a late call brings the number of the load it belongs to
    // and not the current one.
    const long long generation = _generation;
    connect(_reader, &FrameReader::sig_frame, this,
            [this, generation](long long index, const cv::Mat& frame) {
                _on_frame_grabbed(generation, index, frame);
            });
    connect(_reader, &FrameReader::sig_key_frame, this,
            [this, generation](long long index, const cv::Mat& frame) {
                _on_key_frame(generation, index, frame);
            });
    _reader->start();
    // Held by the first frame's request below until that frame is in.
    _keys = new KeyFrameCache(_path, *_info, _play_size(), KeyFrameCache::DEFAULT_CAP_BYTES, this);
    // Set before the start, so the cache does not compete with the first frame from its first
    // moment.
    _keys->hold(KeyFrameCache::Hold::seek, true);
    _keys->start();
    // Receivers find the path, the facts and the reader in place, but source_frame() is still
    // empty: the first frame is requested below.
    Q_EMIT sig_loaded(path, info);
    update_learn_state();
    // The first frame alone: opening a video is no reason to keep a decoder.
    seek_to(0.0, false);
    _request_frame(0.0, false);
}

void VideoPlayer::toggle_play() {
    if (!_info) return;
    if (_playing)
        pause();
    else
        play();
}

// Requires _info. A canvas of 800x600 at a pixel ratio of 1.5 gives 1200x900, into which 1920x1080
// fits as 1200x675, made even as 1200x674. A video that already fits keeps its size and is not
// enlarged.
QSize VideoPlayer::_play_size() const {
    // Frames are decoded at the size they are shown at: a 4K frame costs the
    // pipe, the conversion and the paint sixteen times what a 1080p view needs.
    const qreal dpr = canvas->devicePixelRatioF();
    const QSize area = (canvas->size() * dpr).expandedTo(QSize(2, 2));
    const QSize video(_info->width, _info->height);
    if (video.width() <= area.width() && video.height() <= area.height()) return video;
    const QSize fit = video.scaled(area, Qt::KeepAspectRatio);
    return QSize(std::max(2, fit.width() & ~1), std::max(2, fit.height() & ~1));
}

void VideoPlayer::play() {
    if (!_info || _playing) return;
    // At 25 fps a frame is 0.04 s, so in a 10 s video Play at 9.97 s starts again from 0. A rate
    // below 1 counts as 1.
    const double frame = 1.0 / std::max(1.0, _info->fps);
    // At the last frame (where playback ends), Play starts over.
    if (frame_index() >= frame_count_of(*_info) - 1 || _position >= _info->duration - frame)
        _position = 0.0;
    if (_reader) _reader->close_child();  // its place will be stale
    const QSize size = _play_size();
    // Told the size of one frame in advance, at three bytes per pixel. The cast comes first so
    // that the product is computed in size_t.
    _queue = std::make_shared<PlayQueue>(std::size_t(size.width()) * size.height() * 3);
    // Reads the index after the position may have gone back to 0 above.
    _decoder = new DecoderThread(_path, *_info, frame_index(), size, _queue, this);
    _decoder->start();
    if (_keys) _keys->hold(KeyFrameCache::Hold::playback, true);  // playback wants both cores
    _playing = true;
    // The first frame taken by _tick starts the clock.
    _clock_started = false;
    _skipped = 0;
    _set_play_button(true);
    // Takes a shown result off the canvas and makes one still being computed stale.
    _show_source();
    _clock->start();
}

void VideoPlayer::pause() {
    if (!_playing) return;
    stop_playback();
    // A frame decoded at the canvas's size is replaced by the full one, which
    // the boxes and the result view work on.
    if (_shown_scaled) _request_frame(_position, false);
}

// Also called when nothing plays, so each pointer is checked. It leaves _position alone and
// requests no frame, which is up to the caller.
void VideoPlayer::stop_playback() {
    if (_keys) _keys->hold(KeyFrameCache::Hold::playback, false);
    _playing = false;
    _clock->stop();
    _set_play_button(false);
    // Closed before the wait below. The decoder waits while the queue is full, and with the timer
    // stopped nobody takes frames out any more.
    if (_queue) _queue->close();
    if (_decoder) {
        disconnect(_decoder, nullptr, this, nullptr);
        _decoder->stop();
        if (_decoder->wait(STOP_WAIT_MS))
            delete _decoder;
        else
            _release(_decoder);
        _decoder = nullptr;
    }
    // Drops only the player's share. A decoder that was released still holds its own.
    _queue.reset();
}

void VideoPlayer::_release(QThread* worker) {
    // Without this the player's destructor would delete its child while the thread still runs.
    worker->setParent(nullptr);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // The thread may have finished between the timed-out wait and the connect, and its signal
    // would then be missed. A second deleteLater does no harm.
    if (worker->isFinished()) worker->deleteLater();
}

void VideoPlayer::_set_play_button(bool playing) {
    btn_play->setIcon(playing ? _icon_pause : _icon_play);
    btn_play->setToolTip(playing ? core::tr("btn_pause") : core::tr("btn_play"));
}

void VideoPlayer::_tick() {
    if (!_playing || !_queue) return;
    const double now = _now();
    if (!_clock_started) {
        // The clock starts with the first frame: the decoder's start-up is not
        // playing time, and no frame is late because of it.
        auto first = _queue->pop();
        if (!first) {
            // The stream ended without a single frame, so there is nothing to wait for.
            if (_queue->drained()) _end_playback();
            return;
        }
        _clock_started = true;
        // These two origins tie the clock to the media time. Each later tick computes from them,
        // so rounding does not build up.
        _clock_origin = now;
        _media_origin = first->second;
        _show_play_frame(first->first, first->second);
        return;
    }
    const double due = _media_origin + (now - _clock_origin);
    // Every frame whose time has come; only the newest of them is shown, the
    // others are late and skipped so the picture keeps to the clock.
    std::optional<std::pair<cv::Mat, double>> show;
    // With due at 2.09 and frames at 2.04, 2.08 and 2.12, the first two are taken, 2.08 is shown
    // and one counts as skipped. The time is looked at before the pop, so 2.12 stays queued for a
    // later tick.
    for (auto t = _queue->front_time(); t && *t <= due + DUE_SLACK_SEC; t = _queue->front_time()) {
        if (show) ++_skipped;
        show = _queue->pop();
    }
    if (show) {
        _show_play_frame(show->first, show->second);
        return;
    }
    // Checked only on a tick that showed nothing, so the last frame reaches the canvas before
    // playback ends.
    if (_queue->drained()) _end_playback();
}

void VideoPlayer::_show_play_frame(const cv::Mat& frame, double at_sec) {
    // Set first, because frame_index() below is computed from it.
    _position = at_sec;
    _shown_scaled = frame.cols != _info->width || frame.rows != _info->height;
    if (_shown_scaled) {
        // Boxes are in source pixels, so a scaled frame must not be taken for the source.
        _source.release();
        _source_index = -1;
    } else {
        _source = frame;
        _source_index = frame_index();
    }
    canvas->set_frame(frame);
    _canvas_source = true;
    _shown_generation = _generation;
    _update_time();
}

void VideoPlayer::_end_playback() {
    // The last frame stays on the canvas and the position on it.
    stop_playback();
    // _on_frame_grabbed refreshes the result itself once the full frame is in, so the two branches
    // never both need to run.
    if (_shown_scaled)
        _request_frame(_position, false);
    else if (_show_result)
        refresh_result();
}

void VideoPlayer::_update_time() {
    const double fps = _info ? _info->fps : 0.0;
    lbl_cur->setText(fmt_clock(_position, fps));
    // The tip counts frames from 1, frame_index() from 0.
    if (_info)
        canvas->setToolTip(core::tr("pv_frame_tip", QString::number(frame_index() + 1),
                                    QString::number(frame_count_of(*_info))));
    // While the user holds the handle it must not be pulled back to the position.
    if (!_slider_pressed) {
        const QSignalBlocker block(slider);
        slider->setValue(static_cast<int>(std::min(_position * SLIDER_SCALE, 2.0e9)));
    }
    Q_EMIT sig_position(_position);
}

void VideoPlayer::seek_to(double sec, bool grab) {
    _seek(sec, grab, true);
}

void VideoPlayer::_seek(double sec, bool grab, bool key_first) {
    if (!_info) return;
    stop_playback();
    if (!std::isfinite(sec)) sec = 0.0;
    // Seeking to 12 s in a 10 s video lands on 10 s. A negative duration counts as 0, so the
    // clamp's bounds stay in order.
    _position = std::clamp(sec, 0.0, std::max(0.0, _info->duration));
    _update_time();
    // Without a grab only the position and its display move, and the picture stays.
    if (!grab) return;
    // The exact decoder starts first; the stand-in is only painted meanwhile.
    const long long index = frame_index();
    // Asked before the request goes out, as the request gives the reader new work.
    const bool slow = _reader && _reader->expected_ms(index) > STAND_IN_AFTER_MS;
    _request_frame(_position, true, false);
    if (!key_first || !slow || !_keys || index == _source_index) return;
    const KeyFrameCache::Hit hit = _keys->at(_position);
    // With no cached key frame for this time the previous picture stays until the exact frame
    // comes.
    if (hit.frame.empty()) return;
    _show_stand_in(hit.frame);
}

void VideoPlayer::step_forward() {
    // Steps go from frame to frame, whatever time within a frame the position
    // holds, and show only the exact frame.
    if (_info) _seek((frame_index() + 1) / std::max(1.0, _info->fps), true, false);
}

// From index 38 at 25 fps this seeks to 37 / 25 = 1.48 s. At the first frame it stays at 0.
void VideoPlayer::step_back() {
    if (_info) _seek(std::max(0LL, frame_index() - 1) / std::max(1.0, _info->fps), true, false);
}

void VideoPlayer::_request_frame(double sec, bool keep_open, bool key_first) {
    if (!_reader || !_info) return;
    // The key frames wait while the exact frame is decoded: both cores for it.
    if (_keys) _keys->hold(KeyFrameCache::Hold::seek, true);
    // Converts the time to an index in the same way as frame_index(), so the reply can be compared
    // with the position.
    _reader->request(frame_index_at(*_info, sec), keep_open, key_first);
}

void VideoPlayer::_on_key_frame(long long generation, long long index, const cv::Mat& frame) {
    // A key frame that comes after a new load or after Play is dropped, and so is one that arrives
    // once the exact frame is in hand.
    if (generation != _generation || !_info || _playing || frame.empty()) return;
    if (index != frame_index() || _source_index == index) return;
    _show_stand_in(frame);
}

void VideoPlayer::_show_stand_in(const cv::Mat& frame) {
    // A stand-in until the exact frame comes: nothing works on it (the boxes,
    // the result view), so it is not the source frame.
    ++_stand_ins;
    // With no source, refresh_result returns at once and source_frame() is empty until the exact
    // frame arrives.
    _source.release();
    _source_index = -1;
    _shown_scaled = false;
    _shown_generation = _generation;
    _result_shown = false;
    ++_result_serial;  // a result of the previous frame no longer fits
    canvas->set_frame(frame);
    _canvas_source = false;
}

void VideoPlayer::_on_frame_grabbed(long long generation, long long index, const cv::Mat& frame) {
    if (generation != _generation || !_info || _playing) return;
    // Only the frame of the current position: a newer request is on its way otherwise.
    if (index != frame_index()) return;
    // Lifted before the check for an empty frame, so a failed decode does not leave the key cache
    // waiting.
    if (_keys) _keys->hold(KeyFrameCache::Hold::seek, false);
    if (frame.empty()) return;
    _source = frame;
    _source_index = index;
    _shown_scaled = false;
    _shown_generation = _generation;
    _result_shown = false;
    if (_show_result) {
        // The result replaces the picture when it is ready; the source in
        // between would flicker.
        refresh_result();
        return;
    }
    canvas->set_frame(frame);
    _canvas_source = true;
}

// Called from code, this first flips the button, whose signal calls it again with the states
// equal. The second call does the work, so sig_show_result is sent once per change.
void VideoPlayer::set_show_result(bool on) {
    if (btn_result->isChecked() != on) {
        btn_result->setChecked(on);  // comes back here through toggled
        return;
    }
    if (_show_result == on) return;
    _show_result = on;
    if (on)
        refresh_result();
    else
        _show_source();
    Q_EMIT sig_show_result(on);
}

void VideoPlayer::refresh_result() {
    if (!_show_result || _playing || _source.empty() || !_info) return;
    _result_shown = false;  // until the answer to this request is on the canvas
    // The new serial makes answers to earlier requests stale. The time comes from the frame's
    // index and not from _position, which may lie within the frame: index 50 at 25 fps is 2.0 s.
    _result->request(++_result_serial, _source, _source_index / std::max(1.0, _info->fps));
}

// Repeats from a held key are swallowed. If the view was already on, the press stores true and the
// release changes nothing. A release without a stored press is ignored.
bool VideoPlayer::hold_result(bool down, bool auto_repeat) {
    if (auto_repeat) return true;
    if (down && !_held_from) {
        _held_from = _show_result;
        set_show_result(true);
    } else if (!down && _held_from) {
        const bool back = *_held_from;
        // Cleared before the switch goes back, so the next press stores a fresh state.
        _held_from.reset();
        set_show_result(back);
    }
    return true;
}

bool VideoPlayer::result_pending() const {
    return _show_result && !_playing && !_source.empty() && !_result_shown;
}

const std::shared_ptr<core::LearnedMarksCache>& VideoPlayer::learned_cache() const {
    return _learning->cache();
}

// Marks count as learned if the settings say so, or if the cache has an entry for this video with
// these boxes.
void VideoPlayer::update_learn_state() {
    bool learned = false;
    if (!_path.isEmpty() && _info && _result->has_settings_source()) {
        const ResultSettings s = _result->settings_now();
        learned = s.learned || (!s.boxes.empty() &&
                                learned_cache()->find(_path.toStdString(), s.boxes) != nullptr);
    }
    _learning->show_learned(learned);
}

void VideoPlayer::learn_marks() {
    if (!_info || !_result->has_settings_source()) return;
    // The boxes come from the same source that update_learn_state looks them up with.
    const ResultSettings s = _result->settings_now();
    _learning->start(_path, *_info, s.boxes);
}

void VideoPlayer::_on_result(long long serial, const cv::Mat& result) {
    // Only the answer to the newest request, and only while it still applies.
    if (serial != _result_serial || !_show_result || _playing) return;
    // An empty result puts the source up in its place, and _result_shown stays false.
    canvas->set_frame(result.empty() ? _source : result);
    _canvas_source = result.empty();
    _result_shown = !result.empty();
}

void VideoPlayer::_show_source() {
    ++_result_serial;  // a result still being computed is not shown
    _result_shown = false;
    // Skips the repaint when the source is already up.
    if (_canvas_source || _source.empty()) return;
    canvas->set_frame(_source);
    _canvas_source = true;
}

void VideoPlayer::_on_slider_pressed() {
    _slider_pressed = true;
    // Stops without requesting a full frame as pause may do, since the release seeks anyway.
    if (_playing) stop_playback();
}

void VideoPlayer::_on_slider_moved(int value) {
    // Lets through only changes made while the handle is held. Until the release just the position
    // and the label follow, and no frame is decoded.
    if (!_slider_pressed) return;
    _position = value / double(SLIDER_SCALE);
    lbl_cur->setText(fmt_clock(_position, _info ? _info->fps : 0.0));
}

void VideoPlayer::_on_slider_released() {
    // Cleared before the seek, so _update_time may move the handle again.
    _slider_pressed = false;
    seek_to(slider->value() / double(SLIDER_SCALE));
}

void VideoPlayer::shutdown() {
    stop_playback();
    _drop_key_cache();
    if (_reader && _reader->busy()) {
        // Blocks the caller for at most 100 * 15 = 1500 ms. The reader is only waited for here and
        // stays in place. The destructor drops it.
        for (int i = 0; i < 100 && _reader->busy(); ++i) QThread::msleep(15);
    }
}

}  // namespace ui
