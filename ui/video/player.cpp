#include "ui/video/player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include "core/i18n/i18n.h"
#include "ui/base/theme.h"
#include "ui/video/roi_editor.h"

namespace ui {

namespace {

// A grab result counts only this close to the position it is shown at.
constexpr double GRAB_TOLERANCE_SEC = 1.5;
constexpr unsigned long STOP_WAIT_MS = 1500;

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

int frame_queue_capacity(std::size_t frame_bytes) {
    const std::size_t by_bytes = frame_bytes == 0 ? std::size_t(FRAME_QUEUE_MAX_FRAMES)
                                                  : FRAME_QUEUE_MAX_BYTES / frame_bytes;
    const std::size_t n = std::min<std::size_t>(FRAME_QUEUE_MAX_FRAMES, by_bytes);
    return std::max<int>(FRAME_QUEUE_MIN_FRAMES, static_cast<int>(n));
}

void FrameQueue::push(cv::Mat frame, double at_sec) {
    const std::size_t frame_bytes = frame.total() * frame.elemSize();
    const std::size_t cap = static_cast<std::size_t>(frame_queue_capacity(frame_bytes));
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
    _bytes -= item.first.total() * item.first.elemSize();
    return item;
}

void FrameQueue::clear() {
    _items.clear();
    _bytes = 0;
}

QPixmap bgr_to_pixmap(const cv::Mat& frame) {
    if (frame.empty() || frame.type() != CV_8UC3) return {};
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    const QImage view(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step),
                      QImage::Format_RGB888);
    return QPixmap::fromImage(view.copy());
}

QString fmt_time(double sec) {
    const double s = std::isfinite(sec) ? std::max(0.0, sec) : 0.0;
    const long long total = static_cast<long long>(std::min(s, 9.0e15));
    const long long hours = total / 3600;
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    if (hours > 0) return QString::asprintf("%lld:%02lld:%02lld", hours, minutes, seconds);
    return QString::asprintf("%02lld:%02lld", minutes, seconds);
}

// ---------------------------------------------------------------- canvas

VideoCanvas::VideoCanvas(QWidget* parent) : QWidget(parent) {}

void VideoCanvas::set_frame(const cv::Mat& frame) {
    _picture = bgr_to_pixmap(frame);
    ++_frames_shown;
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
        const QRect area = rect().adjusted(2, 2, -2, -2);
        const QPixmap scaled =
            _picture.scaled(area.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const int x = area.left() + (area.width() - scaled.width()) / 2;
        const int y = area.top() + (area.height() - scaled.height()) / 2;
        p.drawPixmap(x, y, scaled);
        return;
    }
    p.setPen(palette().color(QPalette::Mid));
    p.drawText(rect(), Qt::AlignCenter, core::tr("pv_placeholder"));
}

// ---------------------------------------------------------------- player

VideoPlayer::VideoPlayer(QWidget* parent) : QWidget(parent) {
    register_metatypes();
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
    roi = new ROIOverlay(canvas);
    roi->setGeometry(canvas->rect());
    canvas->installEventFilter(this);
    lay->addWidget(_build_controls());

    _clock = new QTimer(this);
    _clock->setInterval(16);
    connect(_clock, &QTimer::timeout, this, &VideoPlayer::_tick);
}

VideoPlayer::~VideoPlayer() {
    shutdown();
    if (_seeker) {
        disconnect(_seeker, nullptr, this, nullptr);
        if (_seeker->isRunning()) _release(_seeker);  // its child ends within its time limit
    }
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

    auto make_label = [bar] {
        auto* l = new QLabel("00:00", bar);
        l->setProperty("cssClass", "dim");
        l->setFixedWidth(58);
        return l;
    };
    lbl_cur = make_label();
    lbl_total = make_label();

    slider = new QSlider(Qt::Horizontal, bar);
    slider->setRange(0, 0);
    slider->setTracking(true);
    connect(slider, &QSlider::sliderPressed, this, &VideoPlayer::_on_slider_pressed);
    connect(slider, &QSlider::valueChanged, this, &VideoPlayer::_on_slider_moved);
    connect(slider, &QSlider::sliderReleased, this, &VideoPlayer::_on_slider_released);

    h->addWidget(btn_back);
    h->addWidget(btn_play);
    h->addWidget(btn_fwd);
    h->addWidget(lbl_cur);
    h->addWidget(slider, 1);
    h->addWidget(lbl_total);
    return bar;
}

bool VideoPlayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == canvas && event->type() == QEvent::Resize) {
        roi->setGeometry(canvas->rect());
        roi->update();
    }
    return QWidget::eventFilter(watched, event);
}

bool VideoPlayer::grab_running() const {
    return _seeker && _seeker->isRunning();
}

void VideoPlayer::load(const QString& path) {
    load(path, core::probe(path.toStdString()));
}

void VideoPlayer::load(const QString& path, const core::VideoInfo& info) {
    stop_playback();
    ++_generation;
    if (!info.ok()) {
        _path.clear();
        _info.reset();
        _position = 0.0;
        canvas->clear();
        _shown_generation = -1;
        roi->set_video_size(0, 0);
        {
            const QSignalBlocker block(slider);
            slider->setRange(0, 0);
        }
        const QString error =
            info.error.empty() ? QStringLiteral("unknown") : QString::fromStdString(info.error);
        Q_EMIT sig_load_failed(path, error);
        return;
    }
    _path = path;
    _info = info;
    _position = 0.0;
    _frames.clear();
    {
        const QSignalBlocker block(slider);
        const double ms = info.duration * SLIDER_SCALE;
        slider->setRange(0, std::max(1, ms >= 2.0e9 ? 2000000000 : static_cast<int>(ms)));
        slider->setValue(0);
    }
    lbl_total->setText(fmt_time(info.duration));
    lbl_cur->setText(fmt_time(0));
    roi->set_video_size(info.width, info.height);
    Q_EMIT sig_loaded(path, info);
    seek_to(0.0);
}

void VideoPlayer::toggle_play() {
    if (!_info) return;
    if (_playing)
        pause();
    else
        play();
}

void VideoPlayer::play() {
    if (!_info || _playing) return;
    if (_position >= _info->duration - 1.0 / std::max(1.0, _info->fps)) _position = 0.0;
    _frames.clear();
    _decoder = new DecoderThread(_path, *_info, _position, this);
    // Frames of an earlier playback that are still on their way are not queued.
    const long long serial = ++_play_serial;
    connect(_decoder, &DecoderThread::frame_ready, this,
            [this, serial](const cv::Mat& frame, double at) {
                if (serial == _play_serial && _playing) _frames.push(frame, at);
            });
    // The clock notices the end from the thread's state; nothing to do here.
    connect(_decoder, &DecoderThread::ended, this, [] {});
    _decoder->start();
    _playing = true;
    _set_play_button(true);
    _clock->start();
}

void VideoPlayer::pause() {
    if (_playing) stop_playback();
}

void VideoPlayer::stop_playback() {
    _playing = false;
    _clock->stop();
    _set_play_button(false);
    if (_decoder) {
        disconnect(_decoder, nullptr, this, nullptr);
        _decoder->stop();
        if (_decoder->wait(STOP_WAIT_MS))
            delete _decoder;
        else
            _release(_decoder);
        _decoder = nullptr;
    }
    _frames.clear();
}

void VideoPlayer::_release(QThread* worker) {
    worker->setParent(nullptr);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (worker->isFinished()) worker->deleteLater();
}

void VideoPlayer::_set_play_button(bool playing) {
    btn_play->setIcon(playing ? _icon_pause : _icon_play);
    btn_play->setToolTip(playing ? core::tr("btn_pause") : core::tr("btn_play"));
}

void VideoPlayer::_tick() {
    if (!_playing) return;
    if (auto item = _frames.pop()) {
        _position = item->second;
        canvas->set_frame(item->first);
        _shown_generation = _generation;
        _update_time();
        return;
    }
    if (!_decoder || !_decoder->isRunning()) stop_playback();
}

void VideoPlayer::_update_time() {
    lbl_cur->setText(fmt_time(_position));
    if (!_slider_pressed) {
        const QSignalBlocker block(slider);
        slider->setValue(static_cast<int>(std::min(_position * SLIDER_SCALE, 2.0e9)));
    }
    Q_EMIT sig_position(_position);
}

void VideoPlayer::seek_to(double sec, bool grab) {
    if (!_info) return;
    stop_playback();
    if (!std::isfinite(sec)) sec = 0.0;
    _position = std::clamp(sec, 0.0, std::max(0.0, _info->duration));
    _update_time();
    if (grab) _request_frame(_position);
}

void VideoPlayer::step_forward() {
    if (_info) seek_to(_position + 1.0 / std::max(1.0, _info->fps));
}

void VideoPlayer::step_back() {
    if (_info) seek_to(_position - 1.0 / std::max(1.0, _info->fps));
}

void VideoPlayer::_request_frame(double sec) {
    // One grab at a time: a request made while one runs is dropped.
    if (_seeker && _seeker->isRunning()) return;
    if (_seeker) _seeker->deleteLater();
    const long long generation = _generation;
    _seeker = new SeekWorker(_path, *_info, sec, generation, this);
    connect(_seeker, &SeekWorker::frame_grabbed, this,
            [this, generation](double at, const cv::Mat& frame) {
                _on_frame_grabbed(generation, at, frame);
            });
    _seeker->start();
}

void VideoPlayer::_on_frame_grabbed(long long generation, double at_sec, const cv::Mat& frame) {
    if (generation != _generation) {
        // A grab for an earlier video: never shown. While it ran, the request
        // for this video's frame was dropped; unless a frame of this video is
        // already shown, ask again for the current position.
        if (_info && !_playing && _shown_generation != _generation && _seeker &&
            _seeker->generation() == generation) {
            _seeker->wait(STOP_WAIT_MS);  // it has emitted its only signal and is returning
            _request_frame(_position);
        }
        return;
    }
    if (frame.empty() || !_info) return;
    if (std::abs(at_sec - _position) >= GRAB_TOLERANCE_SEC) return;
    canvas->set_frame(frame);
    _shown_generation = _generation;
}

void VideoPlayer::_on_slider_pressed() {
    _slider_pressed = true;
    if (_playing) stop_playback();
}

void VideoPlayer::_on_slider_moved(int value) {
    if (!_slider_pressed) return;
    _position = value / double(SLIDER_SCALE);
    lbl_cur->setText(fmt_time(_position));
}

void VideoPlayer::_on_slider_released() {
    _slider_pressed = false;
    seek_to(slider->value() / double(SLIDER_SCALE));
}

void VideoPlayer::shutdown() {
    stop_playback();
    if (_seeker && _seeker->isRunning()) _seeker->wait(STOP_WAIT_MS);
}

}  // namespace ui
