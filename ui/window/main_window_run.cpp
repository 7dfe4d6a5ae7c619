// Batch runs and the five-second preview.
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QUrl>

#include "core/base/platform.h"
#include "core/batch/tasks.h"
#include "core/detect/detector.h"
#include "core/i18n/i18n.h"
#include "core/watermark/watermark.h"
#include "ui/base/dialogs.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/video/thumb_strip.h"
#include "ui/video/wm_editor.h"
#include "ui/window/main_window.h"
#include "ui/window/preview_worker.h"

namespace ui {

namespace {

std::vector<core::Region> copies(const RegionList& regions) {
    std::vector<core::Region> out;
    out.reserve(regions.size());
    for (const auto& r : regions) out.push_back(*r);
    return out;
}

}  // namespace

void MainWindow::choose_outdir() {
    const QString dir =
        open_folder_dialog(this, core::tr("dlg_outdir"), edt_outdir->text().trimmed());
    if (!dir.isEmpty()) edt_outdir->setText(dir);
}

std::vector<core::BatchJob> MainWindow::_collect_jobs() const {
    const bool apply_all = panel->collect().apply_all;
    const auto current = _current_path();
    RegionList current_regions;
    if (current) {
        const auto it = _region_map.find(*current);
        if (it != _region_map.end()) current_regions = it->second;
    }
    const auto [cw, ch] = _current_dims();
    std::vector<core::BatchJob> jobs;
    for (const VideoRecord& rec : _records) {
        core::BatchJob job{rec.path, {}};
        const auto it = _region_map.find(rec.path);
        if (it != _region_map.end()) {
            job.regions = copies(it->second);
        } else if (apply_all && !current_regions.empty()) {
            for (const auto& r : current_regions)
                job.regions.push_back(r->scaled_to(cw, ch, rec.dims.first, rec.dims.second));
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

void MainWindow::start_processing() {
    if (_records.empty()) {
        show_message(this, BoxKind::Warning, core::tr("dlg_cant_start"), core::tr("msg_no_videos"));
        return;
    }
    const QString out_dir = edt_outdir->text().trimmed();
    if (out_dir.isEmpty()) {
        show_message(this, BoxKind::Warning, core::tr("dlg_cant_start"), core::tr("msg_no_outdir"));
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(core::platform::fs_path(out_dir.toStdString()), ec);
    if (ec) {
        show_message(this, BoxKind::Critical, core::tr("dlg_cant_start"),
                     core::tr("msg_outdir_fail", QString::fromLocal8Bit(ec.message().c_str())));
        return;
    }
    std::vector<core::BatchJob> jobs = _collect_jobs();
    const auto settings = panel->collect();
    if (!settings.enabled)
        for (core::BatchJob& j : jobs) j.regions.clear();
    const auto add_wm = _collect_add_wm();
    const bool any_box =
        std::any_of(jobs.begin(), jobs.end(), [](const auto& j) { return !j.regions.empty(); });
    if (!any_box && !add_wm) {
        show_message(this, BoxKind::Warning, core::tr("dlg_cant_start"), core::tr("msg_no_action"));
        return;
    }
    core::OutputOptions opts;
    opts.out_dir = out_dir.toStdString();
    opts.naming = cmb_naming->currentData().toString().toStdString();
    opts.format = cmb_format->currentData().toString().toStdString();
    opts.quality = cmb_quality->currentData().toString().toStdString();
    opts.dup_policy = cmb_dup->currentData().toString().toStdString();
    core::BatchParams params;
    params.mode = core::parse_mode(settings.mode).value_or(core::RemovalMode::smart_fill);
    params.strength = settings.strength;
    params.add_wm = add_wm;

    _last_out_dir = out_dir;
    const int n = static_cast<int>(jobs.size());
    log(core::tr("log_start", n, out_dir));
    btn_log_toggle->setChecked(true);
    _set_running(true);
    progress->setValue(0);
    progress->setFormat(QStringLiteral("0 / %1").arg(n));
    _worker = new core::BatchWorker(std::move(jobs), std::move(params), std::move(opts), this);
    connect(_worker, &core::BatchWorker::sig_frames, this, &MainWindow::_on_frames);
    connect(_worker, &core::BatchWorker::sig_progress, this, &MainWindow::_on_progress);
    connect(_worker, &core::BatchWorker::sig_log, this, &MainWindow::log);
    connect(_worker, &core::BatchWorker::sig_finished, this, &MainWindow::_on_finished);
    _worker->start();
}

void MainWindow::cancel_processing() {
    if (!_worker) return;
    _worker->cancel();
    log(core::tr("log_cancel"));
    btn_cancel->setEnabled(false);
}

void MainWindow::_set_running(bool running) {
    btn_start->setEnabled(!running);
    btn_cancel->setEnabled(running);
    strip->set_inputs_enabled(!running);
    player->roi->set_editing(!running && _feature_idx == 0);
    wm_editor->set_editing(!running);
    if (running)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void MainWindow::_on_frames(int frame, int total) {
    progress->setValue(static_cast<int>(static_cast<long long>(frame) * 100 / std::max(1, total)));
}

void MainWindow::_on_progress(int done, int total, const QString& name) {
    // A finished video shows full: its real frame count may differ from the estimate.
    progress->setValue(100);
    progress->setFormat(QStringLiteral("%1 / %2  %3  %p%").arg(done).arg(total).arg(name.left(24)));
}

void MainWindow::_on_finished(int total, int success, const QStringList& errors) {
    _set_running(false);
    const int failed = static_cast<int>(errors.size());
    log(core::tr("log_done", total, success, failed));
    for (const QString& e : errors) log(QStringLiteral("  ") + core::tr("log_err_detail") + e);
    if (_worker) {
        _worker->wait();
        _worker->deleteLater();
        _worker = nullptr;
    }
    if (show_message_with_action(this, core::tr("dlg_done_title"),
                                 core::tr("dlg_done_msg", total, success, failed),
                                 core::tr("btn_open_output")))
        _open_output_folder();
}

void MainWindow::_open_output_folder() {
    const QString dir = _last_out_dir.isEmpty() ? edt_outdir->text().trimmed() : _last_out_dir;
    if (!dir.isEmpty() && QFileInfo(dir).isDir()) open_with_desktop(QUrl::fromLocalFile(dir));
}

void MainWindow::preview_5s() {
    const auto path = _current_path();
    RegionList regions;
    if (path) {
        const auto it = _region_map.find(*path);
        if (it != _region_map.end()) regions = it->second;
    }
    const auto add_wm = _collect_add_wm();
    if (!path || (regions.empty() && !add_wm)) {
        show_message(this, BoxKind::Information, core::tr("dlg_hint"), core::tr("msg_no_action"));
        return;
    }
    if (_preview_worker && _preview_worker->isRunning()) return;
    const auto settings = panel->collect();
    log(core::tr("log_preview5_start"));
    _preview_cancel = std::make_shared<std::atomic<bool>>(false);

    _preview_dlg =
        new QProgressDialog(core::tr("msg_preview5_wait"), core::tr("btn_cancel"), 0, 0, this);
    _preview_dlg->setWindowTitle(core::tr("dlg_preview5_title"));
    _preview_dlg->setMinimumDuration(0);
    _preview_dlg->setAutoClose(false);
    _preview_dlg->setAutoReset(false);
    _preview_dlg->setWindowModality(Qt::WindowModal);
    _preview_dlg->setMinimumWidth(430);
    _preview_dlg->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(_preview_dlg, &QProgressDialog::canceled, this, &MainWindow::_on_preview5_cancel);
    _preview_dlg->show();

    delete _preview_worker;  // the previous one has finished (checked above)
    _preview_worker =
        new PreviewWorker(*path, copies(regions),
                          core::parse_mode(settings.mode).value_or(core::RemovalMode::smart_fill),
                          settings.strength, _preview_cancel, add_wm, this);
    connect(_preview_worker, &PreviewWorker::sig_progress, this,
            &MainWindow::_on_preview5_progress);
    connect(_preview_worker, &PreviewWorker::sig_done, this, &MainWindow::_on_preview5_done);
    _preview_worker->start();
}

void MainWindow::_on_preview5_progress(int frame, int total) {
    if (!_preview_dlg) return;
    if (_preview_dlg->maximum() == 0) _preview_dlg->setRange(0, std::max(1, total));
    _preview_dlg->setValue(frame);
    _preview_dlg->setLabelText(core::tr("msg_preview5_progress", frame, total));
}

void MainWindow::_on_preview5_cancel() {
    if (_preview_worker) _preview_worker->cancel();
}

void MainWindow::_on_preview5_done(bool ok, bool cancelled, const QString& out_path,
                                   const QString& err) {
    if (_preview_dlg) {
        QProgressDialog* dlg = std::exchange(_preview_dlg, nullptr);
        dlg->disconnect(this);
        dlg->close();
        dlg->deleteLater();
    }
    if (ok) {
        log(core::tr("log_preview5_done", out_path));
        const bool opened = open_with_desktop(QUrl::fromLocalFile(out_path));
        if (!opened) log(core::tr("log_preview5_fail", core::tr("msg_open_failed")));
        show_message(this, BoxKind::Information, core::tr("dlg_preview5_title"),
                     opened ? core::tr("msg_preview5_done")
                            : core::tr("msg_preview5_done_noplayer", out_path));
    } else if (cancelled) {
        log(core::tr("msg_preview5_cancelled"));
    } else {
        log(core::tr("log_preview5_fail", err));
        show_message(this, BoxKind::Critical, core::tr("dlg_preview5_fail"), err);
    }
}

void MainWindow::detect_current() {
    const auto path = _current_path();
    if (!path) {
        show_message(this, BoxKind::Information, core::tr("dlg_hint"), core::tr("msg_no_videos"));
        return;
    }
    if (_detect_thread) return;
    const QString name = QFileInfo(QString::fromStdString(*path)).fileName();
    _detect_cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<core::DetectionResult>();
    _detect_thread = QThread::create([result, cancel = _detect_cancel, src = *path] {
        *result = core::detect_watermarks(src, cancel.get());
    });
    _detect_thread->setParent(this);

    auto* dlg =
        new QProgressDialog(core::tr("msg_detect_wait"), core::tr("btn_cancel"), 0, 0, this);
    dlg->setWindowTitle(core::tr("dlg_detect_title"));
    dlg->setMinimumDuration(0);
    dlg->setAutoClose(false);
    dlg->setAutoReset(false);
    dlg->setWindowModality(Qt::WindowModal);
    dlg->setMinimumWidth(430);
    connect(dlg, &QProgressDialog::canceled, this, [cancel = _detect_cancel] { *cancel = true; });
    connect(_detect_thread, &QThread::finished, this, [this, dlg, result, src = *path, name] {
        dlg->disconnect(this);
        dlg->close();
        dlg->deleteLater();
        _detect_thread->deleteLater();
        _detect_thread = nullptr;
        const core::DetectionResult& r = *result;
        if (r.cancelled) return;
        if (!r.error.empty()) {
            log(core::tr("log_detect_failed", name, r.error));
            show_message(this, BoxKind::Warning, core::tr("dlg_detect_title"),
                         core::tr("log_detect_failed", name, r.error));
            return;
        }
        if (!r.confident) {
            log(core::tr("log_detect_unsure", name, r.reason));
            show_message(this, BoxKind::Information, core::tr("dlg_detect_title"),
                         core::tr("msg_detect_unsure", r.reason));
            return;
        }
        if (r.marks.empty()) {
            show_message(this, BoxKind::Information, core::tr("dlg_detect_title"),
                         core::tr("msg_detect_none"));
            return;
        }
        log(core::tr("log_detect_found", static_cast<int>(r.marks.size()), name,
                     QString::number(r.confidence, 'f', 2)));
        // The boxes become the video's own, as if drawn; the user may still
        // have switched videos meanwhile.
        RegionList regions;
        for (const core::Region& box : r.boxes())
            regions.push_back(std::make_shared<core::Region>(box));
        _region_map[src] = regions;
        if (_current_path() == src) {
            player->roi->set_regions(regions);
            panel->set_regions(regions);
        }
        _refresh_marks();
    });
    dlg->show();
    _detect_thread->start();
}

}  // namespace ui
