// The thumbnail strip under the player: a header row (add buttons, sort
// selector, count, Clear All) and a horizontally scrolling row with one card
// per video. Thumbnails are made by ffmpeg on a loader thread of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QFrame>
#include <QPixmap>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QThread>

#include "core/batch/tasks.h"
#include "ui/base/records.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace ui {

inline constexpr int THUMB_SIZE = 88;  // thumbnail edge in pixels
inline constexpr int CARD_SIZE = 96;   // card edge in pixels

// A frame of a video as PNG (2 x `size` wide) and the same picture blurred and
// darkened, also as PNG.
struct ThumbPair {
    QByteArray clear_png;
    QByteArray blur_png;
};

// Runs on the loader thread. Absent when no frame can be extracted or the
// image work fails; `cancel` ends a running ffmpeg child at once.
// The picture comes from stream `video_index` (ffmpeg's pick when negative).
std::optional<ThumbPair> _make_thumbs(const QString& path, int size = THUMB_SIZE,
                                      const std::atomic<bool>* cancel = nullptr,
                                      int video_index = -1);

// "m:ss", or "h:mm:ss" from an hour on; the fraction of a second is cut off.
QString _fmt_dur(double sec);

// Makes thumbnails one at a time, in request order. Requests carry the
// generation current when they were made; a bump voids every older one.
// The object must not be destroyed while its thread runs: stopping also
// cancels the ffmpeg child in flight, so the thread ends within a fraction of
// a second and the destructor can wait for it.
class ThumbLoader : public QThread {
    Q_OBJECT

public:
    explicit ThumbLoader(QObject* parent = nullptr);
    ~ThumbLoader() override;

    struct Request {
        int gen = 0;
        QString path;
        int video_index = -1;
    };
    // `items` pairs each path with its video stream (see _make_thumbs).
    void request(const std::vector<std::pair<QString, int>>& items, int gen);
    int bump_gen();
    int generation() const { return _gen.load(); }
    // Clears the running flag (cancelling a thumbnail in progress) and waits
    // for the thread to end, at most 1500 ms.
    void stop();

Q_SIGNALS:
    void thumb_ready(const QString& path, const QByteArray& clear_png, const QByteArray& blur_png);

protected:
    void run() override;

private:
    std::optional<Request> _take(std::chrono::milliseconds wait);

    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<Request> _queue;
    std::atomic<int> _gen{0};
    std::atomic<bool> _running{true};
    std::atomic<bool> _cancel{false};  // the inverse of _running, as ffmpeg runs want it
};

// One video of the strip: a square with its thumbnail (sharp when selected,
// blurred otherwise) and a delete button that shows under the pointer.
class ThumbCard : public QFrame {
    Q_OBJECT

public:
    ThumbCard(const QString& path, const QString& tooltip, QWidget* parent = nullptr);

    const QString& path() const { return _path; }
    bool is_selected() const { return _selected; }
    bool has_pixmaps() const { return !_pm_clear.isNull() || !_pm_blur.isNull(); }
    const QPixmap& clear_pixmap() const { return _pm_clear; }
    const QPixmap& blurred_pixmap() const { return _pm_blur; }
    // The picture the card currently shows.
    QPixmap shown_pixmap() const;

    void set_pixmaps(const QPixmap& clear, const QPixmap& blurred);
    void set_selected(bool selected);
    // The outcome of the last run, shown before the file name (not_run: none).
    void set_outcome(core::VideoOutcome outcome);
    core::VideoOutcome outcome() const { return _outcome; }

    QLabel* lbl_img = nullptr;
    QLabel* lbl_caption = nullptr;  // the file name, elided, under a mark of the outcome
    QPushButton* btn_del = nullptr;

Q_SIGNALS:
    void sig_clicked(const QString& path);
    void sig_remove(const QString& path);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void _show_fitting();

    void _show_caption();

    QString _path;
    bool _selected = false;
    core::VideoOutcome _outcome = core::VideoOutcome::not_run;
    QPixmap _pm_clear;
    QPixmap _pm_blur;
};

// The card row's scroll area: the ordinary (vertical) wheel scrolls sideways.
class _HScrollArea : public QScrollArea {
    Q_OBJECT

public:
    explicit _HScrollArea(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// The strip is a view: it shows the records it is handed, in that order, and
// reports what the user does; the window decides what changes.
class ThumbStrip : public QFrame {
    Q_OBJECT

public:
    explicit ThumbStrip(QWidget* parent = nullptr);
    ~ThumbStrip() override;

    void set_records(const std::vector<VideoRecord>& records);
    // An empty path selects nothing.
    void set_selected(const QString& path);
    // Empty when nothing is selected.
    QString selected_path() const { return _selected; }
    int count() const { return static_cast<int>(_order.size()); }
    void clear_all();
    // Add, sort and clear controls only; cards stay usable during a batch.
    void set_inputs_enabled(bool enabled);
    // Marks each listed card with what the last run made of it; cards not in
    // the map lose their mark.
    void set_outcomes(const std::map<QString, core::VideoOutcome>& outcomes);
    void shutdown();

    // The card of `path`, or null.
    ThumbCard* card(const QString& path) const;
    // Paths of the cards as the row shows them, left to right.
    QStringList row_order() const;
    ThumbLoader* loader() const { return _loader; }

    QPushButton* btn_open_videos = nullptr;
    QPushButton* btn_open_folder = nullptr;
    QPushButton* btn_clear_all = nullptr;
    QComboBox* cmb_sort = nullptr;
    QLabel* lbl_count = nullptr;
    _HScrollArea* scroll = nullptr;

Q_SIGNALS:
    void sig_open_videos();
    void sig_open_folder();
    void sig_clear();
    void sig_sort(int index);
    void sig_selected(const QString& path);
    void sig_remove(const QString& path);

private:
    void _on_card_clicked(const QString& path);
    void _on_thumb_ready(const QString& path, const QByteArray& clear_png,
                         const QByteArray& blur_png);
    void _detach(ThumbCard* card);
    void _set_count_label(int n);

    std::map<QString, ThumbCard*> _cards;
    QStringList _order;
    QString _selected;
    std::map<QString, std::pair<QPixmap, QPixmap>> _pm_cache;
    int _gen = 0;
    ThumbLoader* _loader = nullptr;
    QWidget* _row = nullptr;
    QHBoxLayout* _row_layout = nullptr;
};

// A card's tooltip: the full path, then a line such as "1920x1080  1:23  12.3 MB".
QString _card_tooltip(const VideoRecord& record);

}  // namespace ui
