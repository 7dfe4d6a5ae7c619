// The window's runs, each on a thread of its own: the batch, the five-second
// preview and the watermark detection. One run of a kind at a time; a preview
// may run beside a batch. The view starts runs and shows what the signals say.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "core/base/region.h"
#include "core/batch/tasks.h"
#include "core/detect/detector.h"
#include "core/media/video_info.h"

class QThread;
class QWidget;

namespace core {
struct AddWatermarkSettings;
}

namespace ui {

class PreviewWorker;
class WaitDialog;

class RunController : public QObject {
    Q_OBJECT

public:
    // The preview and the detection show a progress dialog with Cancel, modal
    // to `window`, which is also the controller's parent.
    explicit RunController(QWidget* window);
    // Stops every run and waits for it (see shutdown).
    ~RunController() override;

    // Nothing starts (false) while a batch runs.
    bool start_batch(std::vector<core::BatchJob> jobs, core::BatchParams params,
                     core::OutputOptions opts);
    // True when a running batch was told to stop; it stops after the current frame.
    bool cancel_batch();
    bool batch_running() const { return _batch != nullptr; }
    core::BatchWorker* batch_worker() const { return _batch; }
    // The counts of the batch that ended last (empty before the first).
    const core::BatchReport& last_report() const { return _last_report; }

    // Renders the first five seconds of `source`; nothing starts (false) while
    // a preview runs. `probed`, a probe of `source` taken earlier, saves
    // probing again while the file is unchanged.
    bool start_preview(std::string source, std::vector<core::Region> regions,
                       core::RemovalMode mode, int strength,
                       std::shared_ptr<const core::AddWatermarkSettings> add_wm,
                       std::optional<core::VideoInfo> probed = std::nullopt);
    bool preview_running() const { return _preview != nullptr; }

    // Looks for the watermark boxes of `source`; nothing starts (false) while
    // a detection runs.
    bool start_detection(std::string source);
    bool detecting() const { return _detect_thread != nullptr; }

    // Tells every run to stop and waits for it; the pipeline deletes
    // unfinished outputs, so nothing outlives the window.
    void shutdown();

Q_SIGNALS:
    // Video `index` (from 1) of the batch starts.
    void sig_batch_started(int index, int total, const QString& name);
    void sig_batch_frames(int frame, int total);
    void sig_batch_progress(int done, int total, const QString& name);
    void sig_batch_log(const QString& line);
    // The batch is over and its worker gone.
    void sig_batch_finished(int total, int success, const QStringList& errors);
    // `cancelled`: stopped on request (not ok, no error to show).
    void sig_preview_finished(bool ok, bool cancelled, const QString& out_path, const QString& err);
    void sig_detection_finished(const std::string& source, const core::DetectionResult& result);

private:
    void _on_batch_finished(int total, int success, const QStringList& errors);
    void _on_preview_done(bool ok, bool cancelled, const QString& out_path, const QString& err);

    QWidget* _window;
    core::BatchWorker* _batch = nullptr;
    core::BatchReport _last_report;
    PreviewWorker* _preview = nullptr;
    std::unique_ptr<WaitDialog> _preview_dialog;
    QThread* _detect_thread = nullptr;
    std::shared_ptr<std::atomic<bool>> _detect_cancel;
    std::unique_ptr<WaitDialog> _detect_dialog;
};

// A window-modal progress dialog with Cancel for a run that has no window of
// its own: busy until the first report; closing it at the run's end is not a cancel.
class WaitDialog {
public:
    WaitDialog(QWidget* parent, const QString& title, const QString& text,
               std::function<void()> on_cancel);
    ~WaitDialog();
    WaitDialog(const WaitDialog&) = delete;
    WaitDialog& operator=(const WaitDialog&) = delete;

    void set_progress(int value, int total, const QString& text);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace ui
