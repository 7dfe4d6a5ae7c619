/*
 * Runs a learning pass over one video on a worker thread and ties it to a push button. Starting
 * replaces any pass under way; progress and the end arrive as queued signals, and a result goes
 * into the shared cache before sig_learned is emitted. A non-null _worker is the sign of a running
 * pass, and signals from a worker that is no longer the current one are ignored.
 */
#include "ui/video/marks_learner.h"

#include <exception>

#include <QPushButton>

#include "core/i18n/i18n.h"
#include "core/media/ffpaths.h"
#include "core/repair/learned_marks.h"

namespace ui {

namespace {

constexpr unsigned long STOP_WAIT_MS = 3000;

}  // namespace

MarksLearner::MarksLearner(QString path, core::VideoInfo info, std::vector<core::Region> boxes,
                           QObject* parent)
    : QThread(parent), _path(std::move(path)), _info(std::move(info)), _boxes(std::move(boxes)) {}

// Waits without a limit, since run() uses the members until it returns.
MarksLearner::~MarksLearner() {
    cancel();
    wait();
}

void MarksLearner::run() {
    try {
        const auto ffmpeg = core::get_ffmpeg_exe();
        if (!ffmpeg) return;
        int last = -1;
        // _result has no lock, so it may be read only once the thread has ended.
        _result = core::learn_video_marks(
            *ffmpeg, _path.toStdString(), _info, _boxes, &_cancel, [&](int done, int total) {
                // One signal per percent: a pass reads hundreds of frames.
                const int percent = total > 0 ? done * 100 / total : 0;
                // Of 500 frames, 5 to 9 all give 1 percent and only the first is signalled.
                // Starting `last` at -1 lets 0 percent through too.
                if (percent == last) return;
                last = percent;
                Q_EMIT sig_progress(done, total);
            });
    } catch (const std::exception&) {
        _result.reset();  // nothing learned; Show Result keeps the one-frame fill
    }
}

MarksLearning::MarksLearning(QPushButton* button, std::shared_ptr<core::LearnedMarksCache> cache,
                             QObject* parent)
    : QObject(parent), _button(button), _cache(std::move(cache)) {
    _show_idle();
}

MarksLearning::~MarksLearning() {
    cancel();
}

void MarksLearning::start(const QString& path, const core::VideoInfo& info,
                          const std::vector<core::Region>& boxes) {
    // Comes before the checks, so a start with unusable arguments still ends the running pass.
    cancel();
    if (path.isEmpty() || !info.ok() || boxes.empty()) return;
    _worker = new MarksLearner(path, info, boxes, this);
    // Signals a cancelled worker queued before it went are not this one's.
    connect(_worker, &MarksLearner::sig_progress, this, [this, w = _worker](int done, int total) {
        if (w != _worker) return;
        const int percent = total > 0 ? done * 100 / total : 0;
        _button->setText(core::tr("btn_learn_cancel", QString::number(percent)));
    });
    connect(_worker, &QThread::finished, this, [this, w = _worker] {
        if (w == _worker) _on_finished();
    });
    _button->setText(core::tr("btn_learn_cancel", QStringLiteral("0")));
    _button->setToolTip(core::tr("tip_learn_cancel"));
    _worker->start();
}

void MarksLearning::cancel() {
    if (!_worker) return;
    MarksLearner* w = _worker;
    _worker = nullptr;
    disconnect(w, nullptr, this, nullptr);
    w->cancel();
    // After a successful wait the worker can be deleted directly. On a timeout it must lose its
    // parent, or destroying this object would delete it and block in its destructor's unlimited
    // wait.
    if (w->wait(STOP_WAIT_MS)) {
        delete w;
    } else {
        // Still closing its child: it deletes itself when it ends.
        w->setParent(nullptr);
        connect(w, &QThread::finished, w, &QObject::deleteLater);
    }
    _show_idle();
}

// The result is a shared pointer, so it outlives the worker. A null one only brings the idle
// button back. _learned is not touched here: show_learned() alone sets it.
void MarksLearning::_on_finished() {
    MarksLearner* w = _worker;
    _worker = nullptr;
    if (!w) return;
    const auto learned = w->result();
    w->deleteLater();
    _show_idle();
    if (!learned) return;
    _cache->put(learned);
    Q_EMIT sig_learned();
}

void MarksLearning::show_learned(bool learned) {
    _learned = learned;
    // During a pass the button keeps its progress text; the stored flag shows when the pass ends.
    if (!_worker) _show_idle();
}

void MarksLearning::_show_idle() {
    _button->setText(core::tr(_learned ? "btn_marks_learned" : "btn_learn_marks"));
    _button->setToolTip(core::tr(_learned ? "tip_marks_learned" : "tip_learn_marks"));
}

}  // namespace ui
