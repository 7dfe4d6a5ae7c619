/*
 * Runs the window's batch, preview and detection work on threads, at most one of each kind at a
 * time. A start call refuses while its thread pointer is set; the finish handler clears that
 * pointer before it emits the result, so a listener can start the next run straight away. Preview
 * and detection also show a WaitDialog whose Cancel sets a flag shared with the work, and the
 * dialog stays alive until the thread reports its end. shutdown() cancels and waits for whatever
 * is still running.
 */
#include "ui/window/run_controller.h"

#include <QMetaObject>
#include <QPointer>
#include <QProgressDialog>
#include <QThread>
#include <QWidget>

#include "core/i18n/i18n.h"
#include "ui/window/preview_worker.h"

namespace ui {

struct WaitDialog::Impl {
    QPointer<QProgressDialog> dialog;  // the window may delete it first, as its child
    QMetaObject::Connection cancel;
};

WaitDialog::WaitDialog(QWidget* parent, const QString& title, const QString& text,
                       std::function<void()> on_cancel)
    : _impl(std::make_unique<Impl>()) {
    // The range 0 to 0 shows a busy bar until set_progress learns a total.
    auto* dlg = new QProgressDialog(text, core::tr("btn_cancel"), 0, 0, parent);
    dlg->setWindowTitle(title);
    dlg->setMinimumDuration(0);
    dlg->setAutoClose(false);
    dlg->setAutoReset(false);
    dlg->setWindowModality(Qt::WindowModal);
    dlg->setMinimumWidth(430);
    // The destructor calls close() and then deleteLater() on the same pointer, so closing must not
    // delete the dialog.
    dlg->setAttribute(Qt::WA_DeleteOnClose, false);
    _impl->cancel = QObject::connect(dlg, &QProgressDialog::canceled, dlg, std::move(on_cancel));
    _impl->dialog = dlg;
    dlg->show();
}

WaitDialog::~WaitDialog() {
    // Closing a progress dialog reports a cancel: cut that off first.
    QObject::disconnect(_impl->cancel);
    if (QProgressDialog* dlg = _impl->dialog) {
        dlg->close();
        dlg->deleteLater();
    }
}

void WaitDialog::set_progress(int value, int total, const QString& text) {
    QProgressDialog* dlg = _impl->dialog;
    // After Cancel a late report would show the dialog again (setValue shows it).
    if (!dlg || dlg->wasCanceled()) return;
    // The first report sets the range: 1 of 120 gives 0 to 120, and later totals do not change it.
    // A total of 0 becomes 1, since 0 to 0 would remain a busy bar.
    if (dlg->maximum() == 0) dlg->setRange(0, std::max(1, total));
    dlg->setValue(value);
    dlg->setLabelText(text);
}

RunController::RunController(QWidget* window) : QObject(window), _window(window) {}

RunController::~RunController() {
    shutdown();
}

bool RunController::start_batch(std::vector<core::BatchJob> jobs, core::BatchParams params,
                                core::OutputOptions opts) {
    if (_batch) return false;
    _batch = new core::BatchWorker(std::move(jobs), std::move(params), std::move(opts), this);
    connect(_batch, &core::BatchWorker::sig_started, this, &RunController::sig_batch_started);
    connect(_batch, &core::BatchWorker::sig_frames, this, &RunController::sig_batch_frames);
    connect(_batch, &core::BatchWorker::sig_progress, this, &RunController::sig_batch_progress);
    connect(_batch, &core::BatchWorker::sig_log, this, &RunController::sig_batch_log);
    // Unlike the signals above, this one goes through a slot of our own, which clears the worker
    // away before the listeners hear of the end.
    connect(_batch, &core::BatchWorker::sig_finished, this, &RunController::_on_batch_finished);
    _batch->start();
    return true;
}

// Only asks the worker to stop. _batch stays set until _on_batch_finished, so start_batch keeps
// refusing until then.
bool RunController::cancel_batch() {
    if (!_batch) return false;
    _batch->cancel();
    return true;
}

void RunController::_on_batch_finished(int total, int success, const QStringList& errors) {
    if (_batch) {
        _batch->wait();
        // Read after wait(), when the thread no longer runs, and stored before the signal so that
        // listeners find the new report.
        _last_report = _batch->report();
        _batch->deleteLater();
        _batch = nullptr;
    }
    Q_EMIT sig_batch_finished(total, success, errors);
}

bool RunController::start_preview(std::string source, std::vector<core::Region> regions,
                                  core::RemovalMode mode, int strength,
                                  std::shared_ptr<const core::AddWatermarkSettings> add_wm,
                                  std::optional<core::VideoInfo> probed) {
    if (_preview) return false;
    // The dialog, the worker and the progress handler each hold a share of this flag, so it
    // outlives whichever goes first.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    _preview_dialog =
        std::make_unique<WaitDialog>(_window, core::tr("dlg_preview5_title"),
                                     core::tr("msg_preview5_wait"), [cancel] { *cancel = true; });
    _preview = new PreviewWorker(std::move(source), std::move(regions), mode, strength, cancel,
                                 std::move(add_wm), std::move(probed), this);
    connect(_preview, &PreviewWorker::sig_progress, this, [this, cancel](int frame, int total) {
        // A report still under way when Cancel was pressed must not show the dialog again.
        if (_preview_dialog && !*cancel)
            _preview_dialog->set_progress(frame, total,
                                          core::tr("msg_preview5_progress", frame, total));
    });
    connect(_preview, &PreviewWorker::sig_done, this, &RunController::_on_preview_done);
    _preview->start();
    return true;
}

void RunController::_on_preview_done(bool ok, bool cancelled, const QString& out_path,
                                     const QString& err) {
    _preview_dialog.reset();
    if (_preview) {
        _preview->wait();  // the signal is its last act: the thread is ending
        _preview->deleteLater();
        _preview = nullptr;
    }
    Q_EMIT sig_preview_finished(ok, cancelled, out_path, err);
}

bool RunController::start_detection(std::string source) {
    if (_detect_thread) return false;
    _detect_cancel = std::make_shared<std::atomic<bool>>(false);
    // The thread fills this in and the finished handler reads it afterwards, so the two need no
    // lock.
    auto result = std::make_shared<core::DetectionResult>();
    // The path is copied here because the original is moved into the finished handler below.
    _detect_thread = QThread::create([result, cancel = _detect_cancel, src = source] {
        *result = core::detect_watermarks(src, cancel.get());
    });
    _detect_thread->setParent(this);
    _detect_dialog = std::make_unique<WaitDialog>(_window, core::tr("dlg_detect_title"),
                                                  core::tr("msg_detect_wait"),
                                                  [cancel = _detect_cancel] { *cancel = true; });
    // Connected before start() so that a quick end is not missed. It also runs after Cancel, so
    // sig_detection_finished follows in that case too.
    connect(_detect_thread, &QThread::finished, this, [this, result, src = std::move(source)] {
        _detect_dialog.reset();
        _detect_thread->deleteLater();
        _detect_thread = nullptr;
        Q_EMIT sig_detection_finished(src, *result);
    });
    _detect_thread->start();
    return true;
}

// Blocks the caller until the threads have ended. The destructor needs this because the threads
// are children of this object and QObject deletes them next, when none may still be running. A
// second call returns quickly, as waiting for an ended thread does not block.
void RunController::shutdown() {
    if (_batch) {
        _batch->cancel();
        _batch->wait();
    }
    if (_preview) {
        _preview->cancel();
        _preview->wait();
    }
    if (_detect_thread) {
        *_detect_cancel = true;
        _detect_thread->wait();
    }
}

}  // namespace ui
