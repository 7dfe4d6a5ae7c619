/*
 * Shows one card per video in a scrolling row and fills the cards with pictures made on a worker
 * thread. ThumbStrip::set_records matches cards to the records and queues the paths that have no
 * picture yet; ThumbLoader::run turns each into a sharp and a blurred PNG and emits thumb_ready,
 * which a queued connection brings back to the GUI thread. There the bytes become pixmaps, cached
 * by path and handed to the card. A generation number ties both sides together: raising it voids
 * queued work, and a result is emitted only if its number is still current. Cards report clicks
 * and removals as signals, which the strip passes on.
 */
#include "ui/video/thumb_strip.h"

#include <cmath>
#include <exception>
#include <set>

#include <QComboBox>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/i18n/i18n.h"
#include "core/media/video_info.h"

namespace ui {

namespace {

constexpr float DARKEN = 0.62f;
constexpr double BLUR_SIGMA = 3.0;
constexpr int SELECT_MARGIN_X = 80;  // room kept beside a card scrolled into view

// Copies the bytes, so the result stays valid after the vector is gone.
QByteArray to_bytes(const std::vector<unsigned char>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

QPushButton* flat_button(const QString& text) {
    auto* b = new QPushButton(text);
    b->setProperty("cssClass", "flat");
    return b;
}

}  // namespace

// Width asked for is twice `size`, so the default of 88 requests 176. The sharp picture is the
// extracted PNG itself; decoding serves just to build the dark, blurred one.
std::optional<ThumbPair> _make_thumbs(const QString& path, int size,
                                      const std::atomic<bool>* cancel, int video_index) {
    const std::string p = path.toStdString();
    // The stream comes with the request: probing again would read the file twice.
    const std::optional<int> index = video_index;
    auto png = core::extract_thumbnail(p, 1.0, size * 2, cancel, index);
    // The second attempt, with 0.0 in place of 1.0, runs only if the first gave nothing and no
    // cancel was asked for. Without the cancel test, stopping the loader would start another
    // extraction. A result that is present but empty is not retried.
    if (!png && !(cancel && cancel->load()))
        png = core::extract_thumbnail(p, 0.0, size * 2, cancel, index);
    if (!png || png->empty()) return std::nullopt;
    try {
        // IMREAD_COLOR gives 8-bit, three channels: alpha and deeper samples are dropped.
        const cv::Mat img = cv::imdecode(*png, cv::IMREAD_COLOR);
        if (img.empty()) return std::nullopt;
        cv::Mat blurred;
        // With a kernel size of 0 by 0, OpenCV derives the kernel from the sigma.
        cv::GaussianBlur(img, blurred, cv::Size(0, 0), BLUR_SIGMA);
        // The darkening factor is worked out once per possible sample value instead of per pixel:
        // 255 * 0.62 is 158.1, stored as 158. The table has one channel, so cv::LUT applies it
        // alike to all three channels of the picture.
        cv::Mat lut(1, 256, CV_8U);
        for (int i = 0; i < 256; ++i)
            lut.at<unsigned char>(i) = static_cast<unsigned char>(static_cast<float>(i) * DARKEN);
        cv::Mat dark;
        cv::LUT(blurred, lut, dark);
        std::vector<unsigned char> out;
        if (!cv::imencode(".png", dark, out)) return std::nullopt;
        return ThumbPair{to_bytes(*png), to_bytes(out)};
    } catch (const std::exception&) {  // cv::Exception and allocation failures
        return std::nullopt;
    }
}

QString _fmt_dur(double sec) {
    // NaN, infinity, zero and negative lengths all give "0:00"; converting a non-finite double to
    // an integer would be undefined.
    const long long whole = std::isfinite(sec) && sec > 0 ? static_cast<long long>(sec) : 0;
    long long minutes = whole / 60;
    const long long seconds = whole % 60;
    // For 3725.9 seconds: whole is 3725, minutes 62 and seconds 5; then hours is 1 and minutes
    // drops to 2, giving "1:02:05".
    const long long hours = minutes / 60;
    minutes %= 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(seconds, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}

QString _card_tooltip(const VideoRecord& record) {
    // The path is joined on outside the arg() chain, so a "%1" inside a file name is not taken for
    // a placeholder. The size is divided by 1024 * 1024: 1572864 shows as "1.5 MB".
    return QString::fromStdString(record.path) + QLatin1Char('\n') +
           QStringLiteral("%1x%2  %3  %4 MB")
               .arg(record.dims.first)
               .arg(record.dims.second)
               .arg(_fmt_dur(record.duration))
               .arg(static_cast<double>(record.size) / 1048576.0, 0, 'f', 1);
}

// ---------------------------------------------------------------------------

ThumbLoader::ThumbLoader(QObject* parent) : QThread(parent) {}

ThumbLoader::~ThumbLoader() {
    stop();
    // Stopping cancels the ffmpeg child in flight, so the thread is already
    // finished or about to finish; a QThread must never be destroyed running.
    wait();
}

// Appends to the queue and leaves older entries in place; run() drops those whose generation has
// passed. The worker is the one thread that waits on _cv, so a single notify is enough.
void ThumbLoader::request(const std::vector<std::pair<QString, int>>& items, int gen) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& [path, index] : items) _queue.push_back({gen, path, index});
    }
    _cv.notify_one();
}

int ThumbLoader::bump_gen() {
    // fetch_add returns the value before the addition, so 1 is added to return the new generation:
    // the first call gives 1.
    return _gen.fetch_add(1) + 1;
}

// May be called repeatedly, as the destructor does after ThumbStrip::shutdown. Nothing sets
// _running back to true, so a stopped loader takes no further requests.
void ThumbLoader::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Changed under the mutex so that the worker cannot test its wait condition, miss this
        // change and then sleep through the notify below.
        _running = false;
        _cancel = true;
    }
    _cv.notify_all();
    // The wait is bounded so that a caller on the GUI thread is not held up indefinitely; the
    // destructor adds an unbounded one.
    wait(QDeadlineTimer(1500));
}

// Hands out the oldest request, or nothing on timeout or once the loader is stopped, even if
// requests are still queued. The lock covers the queue alone and is released before the slow
// picture work, so request() is not blocked by it.
std::optional<ThumbLoader::Request> ThumbLoader::_take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait_for(lock, wait, [this] { return !_queue.empty() || !_running; });
    if (_queue.empty() || !_running) return std::nullopt;
    auto item = std::move(_queue.front());
    _queue.pop_front();
    return item;
}

void ThumbLoader::run() {
    using namespace std::chrono_literals;
    while (_running) {
        const auto req = _take(200ms);
        if (!req) continue;
        // Tested before the expensive work, so voided requests are drained quickly.
        if (req->gen != _gen) continue;  // voided by a later bump
        const auto pair = _make_thumbs(req->path, THUMB_SIZE, &_cancel, req->video_index);
        // Tested again because a bump or stop may have come while the picture was being made. A
        // bump does not interrupt that work, it just makes the result be thrown away. A failed
        // picture emits nothing, and the card keeps what it shows.
        if (pair && _running && req->gen == _gen)
            Q_EMIT thumb_ready(req->path, pair->clear_png, pair->blur_png);
    }
}

// ---------------------------------------------------------------------------

ThumbCard::ThumbCard(const QString& path, const QString& tooltip, QWidget* parent)
    : QFrame(parent), _path(path) {
    setObjectName(QStringLiteral("ThumbCard"));
    setProperty("selected", false);
    setFixedSize(CARD_SIZE, CARD_SIZE);
    setCursor(Qt::PointingHandCursor);
    if (!tooltip.isEmpty()) setToolTip(tooltip);

    // Child order matters: later siblings are stacked higher, so the caption lies over the picture
    // and the delete button over both.
    lbl_img = new QLabel(this);
    lbl_img->setGeometry(4, 4, CARD_SIZE - 8, CARD_SIZE - 8);
    lbl_img->setAlignment(Qt::AlignCenter);
    // Both labels let the mouse through, so a press anywhere on them reaches the card's
    // mousePressEvent.
    lbl_img->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPixmap placeholder(CARD_SIZE - 8, CARD_SIZE - 8);
    placeholder.fill(Qt::transparent);
    lbl_img->setPixmap(placeholder);

    lbl_caption = new QLabel(this);
    lbl_caption->setObjectName(QStringLiteral("ThumbCaption"));
    lbl_caption->setGeometry(4, CARD_SIZE - 22, CARD_SIZE - 8, 18);
    lbl_caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    lbl_caption->setStyleSheet(
        QStringLiteral("#ThumbCaption { background: rgba(20,21,23,190); color: #e6e8eb;"
                       " font-size: 11px; padding: 0 3px; border-radius: 3px; }"));
    _show_caption();

    btn_del = new QPushButton(QStringLiteral("✕"), this);
    btn_del->setObjectName(QStringLiteral("ThumbDel"));
    btn_del->setFixedSize(18, 18);
    btn_del->move(CARD_SIZE - 21, 3);
    btn_del->setCursor(Qt::PointingHandCursor);
    btn_del->setToolTip(core::tr("tip_remove"));
    btn_del->hide();
    connect(btn_del, &QPushButton::clicked, this, [this] { Q_EMIT sig_remove(_path); });
}

QPixmap ThumbCard::shown_pixmap() const {
    return lbl_img->pixmap();
}

// Either pixmap may be null; _show_fitting then falls back to the other.
void ThumbCard::set_pixmaps(const QPixmap& clear, const QPixmap& blurred) {
    _pm_clear = clear;
    _pm_blur = blurred;
    _show_fitting();
}

void ThumbCard::set_selected(bool selected) {
    _selected = selected;
    setProperty("selected", selected);
    // A style sheet rule that depends on a dynamic property is not re-evaluated when the property
    // changes; unpolishing and polishing again makes it take effect.
    style()->unpolish(this);
    style()->polish(this);
    _show_fitting();
    update();
}

void ThumbCard::set_outcome(core::VideoOutcome outcome) {
    _outcome = outcome;
    _show_caption();
}

// Runs from the constructor and on each outcome change. For not_run both mark and tip stay empty,
// leaving the bare file name.
void ThumbCard::_show_caption() {
    QString mark;
    QString tip;
    switch (_outcome) {
        case core::VideoOutcome::done:
            mark = QStringLiteral("\u2714 ");
            tip = core::tr("state_done");
            break;
        case core::VideoOutcome::failed:
            mark = QStringLiteral("\u2716 ");
            tip = core::tr("state_failed");
            break;
        case core::VideoOutcome::skipped:
            mark = QStringLiteral("\u2013 ");
            tip = core::tr("state_skipped");
            break;
        case core::VideoOutcome::cancelled:
            mark = QStringLiteral("\u25A0 ");
            tip = core::tr("state_cancelled");
            break;
        case core::VideoOutcome::not_run:
            break;
    }
    const QString name = QFileInfo(_path).fileName();
    const QFontMetrics fm(lbl_caption->font());
    // The mark is never elided; its width is taken off the room for the name first. The label is
    // 88 wide, so 80 less the mark remains, which allows for the style sheet's 3 px of padding on
    // each side.
    lbl_caption->setText(mark +
                         fm.elidedText(name, Qt::ElideMiddle,
                                       lbl_caption->width() - 8 - fm.horizontalAdvance(mark)));
    // The accessible name carries the full file name and the outcome in words, since the visible
    // text may be elided and shows the outcome as a symbol.
    lbl_caption->setAccessibleName(tip.isEmpty() ? name : tip + QStringLiteral(": ") + name);
    lbl_caption->setProperty("outcome", static_cast<int>(_outcome));
}

// Picks the sharp picture for a selected card and the blurred one otherwise, taking the other if
// the first choice is null. With neither, the label is left as it is. The longer side is fitted to
// 86 px: a 176x99 picture becomes 86x48.
void ThumbCard::_show_fitting() {
    const QPixmap& first = _selected ? _pm_clear : _pm_blur;
    const QPixmap& second = _selected ? _pm_blur : _pm_clear;
    const QPixmap& pm = first.isNull() ? second : first;
    if (pm.isNull()) return;
    lbl_img->setPixmap(
        pm.scaled(CARD_SIZE - 10, CARD_SIZE - 10, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void ThumbCard::enterEvent(QEnterEvent* event) {
    // Shown and raised together, so the button cannot end up under a sibling label.
    btn_del->show();
    btn_del->raise();
    QFrame::enterEvent(event);
}

void ThumbCard::leaveEvent(QEvent* event) {
    btn_del->hide();
    QFrame::leaveEvent(event);
}

void ThumbCard::mousePressEvent(QMouseEvent* event) {
    // Selection happens on press, not release. The delete button takes its own presses, so
    // removing a card does not also select it.
    if (event->button() == Qt::LeftButton) Q_EMIT sig_clicked(_path);
    QFrame::mousePressEvent(event);
}

// ---------------------------------------------------------------------------

_HScrollArea::_HScrollArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row needs 96 for a card plus 2 px of margin above and below, so 100 of the 120 px; the
    // rest leaves room for the horizontal bar.
    setFixedHeight(CARD_SIZE + 24);
}

void _HScrollArea::wheelEvent(QWheelEvent* event) {
    // A mouse has only the vertical wheel; sideways gestures would fight it.
    QScrollBar* bar = horizontalScrollBar();
    // Rolling up gives a positive delta and moves the row left. The scroll bar clamps the value to
    // its range, so no bounds check is needed.
    bar->setValue(bar->value() - event->angleDelta().y());
    // Accepted even at either end of the row, so the wheel does not go on to scroll a parent.
    event->accept();
}

// ---------------------------------------------------------------------------

ThumbStrip::ThumbStrip(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("ThumbArea"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(10, 6, 10, 8);
    v->setSpacing(4);

    auto* head = new QHBoxLayout();
    head->setSpacing(6);
    btn_open_videos = flat_button(core::tr("btn_open_videos"));
    btn_open_folder = flat_button(core::tr("btn_open_folder"));
    head->addWidget(btn_open_videos);
    head->addWidget(btn_open_folder);
    head->addSpacing(10);
    auto* lbl_sort = new QLabel(core::tr("lbl_sort"));
    lbl_sort->setProperty("cssClass", "dim");
    head->addWidget(lbl_sort);
    cmb_sort = new QComboBox();
    cmb_sort->setFixedWidth(110);
    // The theme's padding would clip "Added Order" in the fixed width.
    cmb_sort->setStyleSheet(QStringLiteral("QComboBox { padding-left: 6px; padding-right: 4px; }"));
    // The position in this list is the index sig_sort reports: 0 for added order, 1 for name, 2
    // for duration. Reordering the items changes the meaning of the signal.
    cmb_sort->addItems({core::tr("sort_added"), core::tr("sort_name"), core::tr("sort_duration")});
    cmb_sort->setCurrentIndex(0);
    head->addWidget(cmb_sort);
    head->addStretch(1);
    lbl_count = new QLabel();
    lbl_count->setProperty("cssClass", "dim");
    head->addWidget(lbl_count);
    btn_clear_all = flat_button(core::tr("btn_clear_all"));
    head->addWidget(btn_clear_all);
    v->addLayout(head);
    _set_count_label(0);

    scroll = new _HScrollArea(this);
    _row = new QWidget();
    _row->setStyleSheet(QStringLiteral("background: transparent;"));
    _row_layout = new QHBoxLayout(_row);
    _row_layout->setContentsMargins(2, 2, 2, 2);
    _row_layout->setSpacing(8);
    // This stretch must stay the last item: it keeps the cards to the left, set_records inserts in
    // front of it, and clear_all stops when it alone is left.
    _row_layout->addStretch(1);
    scroll->setWidget(_row);
    v->addWidget(scroll);

    connect(btn_open_videos, &QPushButton::clicked, this, &ThumbStrip::sig_open_videos);
    connect(btn_open_folder, &QPushButton::clicked, this, &ThumbStrip::sig_open_folder);
    connect(btn_clear_all, &QPushButton::clicked, this, &ThumbStrip::sig_clear);
    connect(cmb_sort, &QComboBox::currentIndexChanged, this, &ThumbStrip::sig_sort);

    _loader = new ThumbLoader(this);
    // The signal is emitted on the loader thread, while pixmaps and widgets belong to the GUI
    // thread; the queued connection makes the slot run there. Connected before the thread starts.
    connect(_loader, &ThumbLoader::thumb_ready, this, &ThumbStrip::_on_thumb_ready,
            Qt::QueuedConnection);
    _loader->start();
    _gen = _loader->bump_gen();
}

ThumbStrip::~ThumbStrip() {
    // Taken apart in this order so the loader is gone while the strip's own members still exist,
    // rather than later as a child of the QObject base.
    disconnect(_loader, nullptr, this, nullptr);
    shutdown();
    delete _loader;  // waits for the (cancelled) thread before the object goes
    _loader = nullptr;
}

void ThumbStrip::shutdown() {
    if (_loader) _loader->stop();
}

ThumbCard* ThumbStrip::card(const QString& path) const {
    const auto it = _cards.find(path);
    return it == _cards.end() ? nullptr : it->second;
}

// Read from the layout itself, not from _order. The stretch has no widget, so the cast gives null
// and it is skipped.
QStringList ThumbStrip::row_order() const {
    QStringList out;
    for (int i = 0; i < _row_layout->count(); ++i)
        if (auto* c = qobject_cast<ThumbCard*>(_row_layout->itemAt(i)->widget())) out << c->path();
    return out;
}

void ThumbStrip::_set_count_label(int n) {
    lbl_count->setText(core::tr_count("count_videos", n, n));
}

// Takes a card out of the row but leaves _cards and _pm_cache to the caller. Deletion is deferred
// because the removal may have been set off by a signal of this very card, whose handler is still
// on the stack.
void ThumbStrip::_detach(ThumbCard* c) {
    _row_layout->removeWidget(c);
    c->hide();
    c->disconnect(this);
    c->deleteLater();
}

// Cards are matched by path: those no longer listed go, known ones are kept with their picture,
// outcome mark and tooltip, and missing ones are created.
void ThumbStrip::set_records(const std::vector<VideoRecord>& records) {
    QStringList paths;
    paths.reserve(static_cast<qsizetype>(records.size()));
    for (const auto& r : records) paths << QString::fromStdString(r.path);
    const std::set<QString> wanted(paths.begin(), paths.end());

    for (auto it = _cards.begin(); it != _cards.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        // The path is the map's key, so card and cached pictures are dropped before the entry
        // holding that key is erased; erase returns the next valid iterator.
        _detach(it->second);
        _pm_cache.erase(it->first);
        it = _cards.erase(it);
    }

    bool any_new = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const QString& path = paths[static_cast<qsizetype>(i)];
        ThumbCard* c = card(path);
        if (!c) {
            c = new ThumbCard(path, _card_tooltip(records[i]), _row);
            connect(c, &ThumbCard::sig_clicked, this, &ThumbStrip::_on_card_clicked);
            connect(c, &ThumbCard::sig_remove, this, &ThumbStrip::sig_remove);
            _cards.emplace(path, c);
            any_new = true;
        }
        // Re-inserting every card just before the trailing stretch leaves the
        // row in the order of `records`, without rebuilding any card.
        _row_layout->removeWidget(c);
        // With cards A, B, C and records C, A, B, the row goes from A B C through B C A to C A B.
        // Removing a card that was just created and is not yet in the layout does nothing.
        _row_layout->insertWidget(_row_layout->count() - 1, c);
        c->show();
        const auto cached = _pm_cache.find(path);
        if (cached != _pm_cache.end()) {
            c->set_pixmaps(cached->second.first, cached->second.second);
            c->set_selected(path == _selected);
        }
    }

    _order = paths;
    _set_count_label(static_cast<int>(paths.size()));

    // When no card was added, as after a sort or a removal, the generation stays and the queued
    // requests remain valid.
    if (any_new) {
        // The bump voids requests of earlier calls that are still queued, so
        // every card still without a thumbnail is asked for again, in row order.
        std::vector<std::pair<QString, int>> need;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const QString& p = paths[static_cast<qsizetype>(i)];
            if (!_pm_cache.count(p)) need.emplace_back(p, records[i].video_index);
        }
        _gen = _loader->bump_gen();
        _loader->request(need, _gen);
    }

    // Done last, when the old card has already left _cards, so just the stored path is reset. No
    // sig_selected is emitted for it.
    if (!_selected.isEmpty() && !wanted.count(_selected)) set_selected(QString());
}

// Emits nothing, so a handler may call it without setting off sig_selected again; the signal comes
// from _on_card_clicked.
void ThumbStrip::set_selected(const QString& path) {
    if (path == _selected) return;
    if (ThumbCard* old = card(_selected)) old->set_selected(false);
    _selected = path;
    if (ThumbCard* c = card(path)) {
        c->set_selected(true);
        // Cards added a moment ago have no place in the row yet: settle the
        // pending layout first, or the scroll would aim at a stale position.
        _row_layout->activate();
        // Delivers waiting layout requests now, for all receivers, so that the scroll area knows
        // the row's new width before it is asked to scroll.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        scroll->ensureWidgetVisible(c, SELECT_MARGIN_X, 0);
    }
}

// A click on the card already selected changes nothing here but still emits sig_selected.
void ThumbStrip::_on_card_clicked(const QString& path) {
    set_selected(path);
    Q_EMIT sig_selected(path);
}

void ThumbStrip::_on_thumb_ready(const QString& path, const QByteArray& clear_png,
                                 const QByteArray& blur_png) {
    ThumbCard* c = card(path);
    if (!c) return;  // removed while its thumbnail was being made
    QPixmap clear;
    QPixmap blurred;
    // A sharp picture that does not load is not cached, so the path is asked for again the next
    // time set_records adds a card. A blurred one that fails stays null, and the card shows the
    // sharp one in both states.
    if (!clear.loadFromData(clear_png, "PNG")) return;
    blurred.loadFromData(blur_png, "PNG");
    _pm_cache[path] = {clear, blurred};
    c->set_pixmaps(clear, blurred);
    c->set_selected(path == _selected);
}

void ThumbStrip::clear_all() {
    // The maps are emptied first; the loop below finds the cards through the layout. A picture
    // already on its way then meets no card in _on_thumb_ready and is ignored.
    _cards.clear();
    _pm_cache.clear();
    _order.clear();
    _selected.clear();
    _gen = _loader->bump_gen();
    while (_row_layout->count() > 1) {
        QLayoutItem* item = _row_layout->takeAt(0);
        if (auto* c = qobject_cast<ThumbCard*>(item->widget())) {
            c->hide();
            c->disconnect(this);
            c->deleteLater();
        }
        // takeAt hands over the layout item but not the widget in it, so the item is deleted here
        // and the card separately through deleteLater.
        delete item;
    }
    _set_count_label(0);
}

void ThumbStrip::set_outcomes(const std::map<QString, core::VideoOutcome>& outcomes) {
    for (const auto& [path, card] : _cards) {
        const auto it = outcomes.find(path);
        card->set_outcome(it == outcomes.end() ? core::VideoOutcome::not_run : it->second);
    }
}

void ThumbStrip::set_inputs_enabled(bool enabled) {
    btn_open_videos->setEnabled(enabled);
    btn_open_folder->setEnabled(enabled);
    btn_clear_all->setEnabled(enabled);
    cmb_sort->setEnabled(enabled);
}

}  // namespace ui
