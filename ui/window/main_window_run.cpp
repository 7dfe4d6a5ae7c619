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
#include <QUrl>

#include "core/base/platform.h"
#include "core/batch/tasks.h"
#include "core/detect/detector.h"
#include "core/i18n/i18n.h"
#include "ui/base/dialogs.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/video/thumb_strip.h"
#include "ui/video/wm_editor.h"
#include "ui/window/main_window.h"
#include "ui/window/run_controller.h"

namespace ui {

namespace {

// Makes a snapshot by value of a list that holds shared pointers. preview_5s hands the result to
// the preview run, so a box the user edits on the canvas meanwhile does not change the run's
// input.
std::vector<core::Region> copies(const RegionList& regions) {
    std::vector<core::Region> out;
    out.reserve(regions.size());
    for (const auto& r : regions) out.push_back(*r);
    return out;
}

// The areas the detector could not judge, named as the position grid names them.
QString unjudged_names(const core::DetectionResult& r) {
    // Each area's key gets the prefix "pos_" and is looked up as a translation, so every key the
    // detector reports needs such an entry. With no unjudged areas the result is an empty string.
    QStringList names;
    for (const core::DetectArea& a : r.unjudged)
        names << core::tr(QStringLiteral("pos_") + QString::fromStdString(a.key));
    return names.join(core::tr("detect_area_sep"));
}

}  // namespace

// The dialog opens at the folder now in the field. An empty answer, as when the user backs out,
// leaves the field as it was.
void MainWindow::_choose_outdir() {
    const QString dir =
        open_folder_dialog(this, core::tr("dlg_outdir"), _edt_outdir->text().trimmed());
    if (!dir.isEmpty()) _edt_outdir->setText(dir);
}

// Makes all its checks before it changes any state: list, output folder, something to do, the
// user's consent to skips. An early return therefore leaves the saved settings, the strip and the
// buttons untouched; only the output folder may have been created by then.
void MainWindow::start_processing() {
    if (_runs->batch_running()) return;  // Start is disabled meanwhile
    if (_videos.empty()) {
        show_message(this, BoxKind::Warning, core::tr("dlg_cant_start"), core::tr("msg_no_videos"));
        return;
    }
    const QString out_dir = _edt_outdir->text().trimmed();
    if (out_dir.isEmpty()) {
        show_message(this, BoxKind::Warning, core::tr("dlg_cant_start"), core::tr("msg_no_outdir"));
        return;
    }
    // With an error code the call reports a failure instead of throwing, and a folder that already
    // exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(core::platform::fs_path(out_dir.toStdString()), ec);
    if (ec) {
        show_message(this, BoxKind::Critical, core::tr("dlg_cant_start"),
                     core::tr("msg_outdir_fail", QString::fromLocal8Bit(ec.message().c_str())));
        return;
    }
    // The jobs are this run's own list. With removal switched off their regions are cleared here,
    // while the boxes stored in the video list stay for the next run.
    std::vector<core::BatchJob> jobs = _videos.jobs();
    const auto settings = _panel->collect();
    if (!settings.enabled)
        for (core::BatchJob& j : jobs) j.regions.clear();
    const auto add_wm = _collect_add_wm();
    // One video with a box is enough to start, and so is an added watermark without any box. Three
    // videos with no box and no watermark stop here.
    const bool any_box =
        std::any_of(jobs.begin(), jobs.end(), [](const auto& j) { return !j.regions.empty(); });
    if (!any_box && !add_wm) {
        show_message(this, BoxKind::Warning, core::tr("dlg_cant_start"), core::tr("msg_no_action"));
        return;
    }
    // An added watermark gives every video something to do, so videos without boxes are skipped,
    // and asked about, only when there is none.
    if (!add_wm && !_confirm_skips(jobs)) return;
    core::OutputOptions opts;
    opts.out_dir = out_dir.toStdString();
    opts.naming = _cmb_naming->currentData().toString().toStdString();
    opts.format = _cmb_format->currentData().toString().toStdString();
    opts.quality = _cmb_quality->currentData().toString().toStdString();
    opts.dup_policy = _cmb_dup->currentData().toString().toStdString();
    core::BatchParams params;
    // A mode name that parse_mode does not know falls back to smart fill.
    params.mode = core::parse_mode(settings.mode).value_or(core::RemovalMode::smart_fill);
    params.strength = settings.strength;
    params.add_wm = add_wm;
    params.learned = player()->learned_cache();  // what Learn Marks found, per video

    // Kept apart from the text field, so that _open_output_folder still finds this run's folder
    // after the field has been edited.
    _last_out_dir = out_dir;
    save_window_settings(_collect_settings());
    // The count, the paths and the first video's name are all taken from the jobs before they are
    // moved into start_batch at the end; after that the vector must not be read.
    const int n = static_cast<int>(jobs.size());
    log(core::tr_count("log_start", n, n, out_dir));
    _btn_log_toggle->setChecked(true);
    _set_running(true);
    // _on_batch_finished pairs these paths with the report's outcomes by index, so they must keep
    // the order of the jobs.
    _run_paths.clear();
    for (const core::BatchJob& j : jobs) _run_paths.push_back(j.path);
    _strip->set_outcomes({});
    // The first video is the one about to run.
    _on_batch_started(1, n, QFileInfo(QString::fromStdString(jobs.front().path)).fileName());
    _runs->start_batch(std::move(jobs), std::move(params), std::move(opts));
}

// Counts the jobs without regions and asks only if there are some: with 5 jobs of which 2 have no
// box, the question names 2 and 5. It answers true at once when every job has a box. The caller
// must have applied the removal switch to the jobs first, because the count looks at nothing but
// their regions.
bool MainWindow::_confirm_skips(const std::vector<core::BatchJob>& jobs) {
    const int n = static_cast<int>(jobs.size());
    const int bare = static_cast<int>(
        std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j.regions.empty(); }));
    if (bare == 0) return true;
    QString why;
    // The reason depends on the rule in force: with apply-to-all the boxes come from the current
    // video, so it is named; otherwise each video needs its own. Without a current video or its
    // record the name stays empty.
    if (_videos.apply_all()) {
        const auto& cur = _videos.current();
        const core::VideoRecord* rec = cur ? _videos.find(*cur) : nullptr;
        why =
            core::tr("msg_skip_why_apply_all", rec ? QString::fromStdString(rec->name) : QString());
    } else {
        why = core::tr("msg_skip_why_own");
    }
    return ask_yes_no(this, core::tr("dlg_skip_title"),
                      core::tr_count("msg_skip_warn", bare, bare, n, why));
}

// Only asks the batch to stop, and does nothing when cancel_batch reports false. The controls
// change back in _on_batch_finished, through _set_running(false).
void MainWindow::cancel_processing() {
    if (!_runs->cancel_batch()) return;
    log(core::tr("log_cancel"));
    // Start stays off until the worker stops; the focus must not wander into a text field.
    if (_btn_cancel->hasFocus()) _btn_cancel->clearFocus();
    _btn_cancel->setEnabled(false);
}

// Calls must come in pairs, true and then false: Qt keeps override cursors on a stack, so a second
// true without its false would leave the wait cursor on.
void MainWindow::_set_running(bool running) {
    // A disabled button hands the focus to the next control in the chain, which would leave the
    // output folder's text selected as if it were being edited: the focus goes to the button
    // that takes over instead, so Space cancels the run it just started.
    QPushButton* now_off = running ? _btn_start : _btn_cancel;
    QPushButton* now_on = running ? _btn_cancel : _btn_start;
    // The order matters: the focus is read before either button changes, the new button is enabled
    // before it gets the focus because a disabled one cannot take it, and the old one is disabled
    // last.
    const bool pass_focus = now_off->hasFocus();
    now_on->setEnabled(true);
    if (pass_focus) now_on->setFocus(Qt::OtherFocusReason);
    now_off->setEnabled(false);
    _strip->set_inputs_enabled(!running);
    // Boxes can be edited only while no batch runs and the first feature is the one shown.
    _player->roi->set_editing(!running && _feature_idx == 0);
    _wm_editor->set_editing(!running);
    if (running)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

// Frame 450 of 1800 gives 25. The product is computed in 64 bits, since a 32-bit int would
// overflow above about 21 million frames, and a total of 0 is raised to 1 to avoid dividing by
// zero.
void MainWindow::_on_batch_frames(int frame, int total) {
    _progress->setValue(static_cast<int>(static_cast<long long>(frame) * 100 / std::max(1, total)));
}

void MainWindow::_on_batch_started(int index, int total, const QString& name) {
    // The label names the video being processed; the bar shows its frames.
    _progress->setValue(0);
    // The %p stays in the text for the progress bar, which replaces it with the percentage: "1 / 3
    // clip.mp4  0%". The name is filled in last, so a "%1" inside a file name is not taken for a
    // placeholder.
    _progress->setFormat(
        QStringLiteral("%1 / %2  %3  %p%").arg(index).arg(total).arg(name.left(24)));
}

void MainWindow::_on_batch_progress(int done, int total, const QString& name) {
    // A finished video shows full: its real frame count may differ from the estimate.
    _progress->setValue(100);
    _progress->setFormat(
        QStringLiteral("%1 / %2  %3  %p%").arg(done).arg(total).arg(name.left(24)));
}

// Gives the controls back first, even when the window is closing, so the override cursor is always
// removed. A postponed language change comes next, because it replaces the strip and the log box
// that the results below are written to.
void MainWindow::_on_batch_finished(int total, int success, const QStringList& errors) {
    _set_running(false);
    if (_closing) return;  // the user chose to quit: nothing more is shown
    if (_rebuild_after_run) _rebuild_ui();
    const core::BatchReport& report = _runs->last_report();
    const int failed = static_cast<int>(errors.size());
    // Outcomes are matched to paths by position, and the loop stops at the shorter of the two
    // lists.
    std::map<QString, core::VideoOutcome> outcomes;
    for (std::size_t i = 0; i < _run_paths.size() && i < report.outcomes.size(); ++i)
        outcomes[QString::fromStdString(_run_paths[i])] = report.outcomes[i];
    _strip->set_outcomes(outcomes);
    log(core::tr("log_done", total, success, failed));
    if (report.skipped > 0) log(core::tr("log_skipped_count", report.skipped));
    for (const QString& e : errors) log(QStringLiteral("  ") + core::tr("log_err_detail") + e);
    // What is left of the total was never reached: of 10 videos with 4 done, 1 failed and 2
    // skipped, 3 did not run. Only the text for a cancelled batch shows this number.
    const int not_run = std::max(0, total - success - failed - report.skipped);
    const QString text =
        report.cancelled
            ? core::tr("dlg_cancelled_msg", total, success, report.skipped, failed, not_run)
            : core::tr("dlg_done_msg", total, success, report.skipped, failed);
    const QString title =
        report.cancelled ? core::tr("dlg_cancelled_title") : core::tr("dlg_done_title");
    if (_asking_to_quit) {  // shown after the answer, unless it is to quit
        _held_summary = std::make_pair(title, text);
        return;
    }
    if (show_message_with_action(this, title, text, core::tr("btn_open_output")))
        _open_output_folder();
}

// Prefers the folder of the last started batch; before any batch it takes the one in the field. If
// that folder no longer exists, nothing happens.
void MainWindow::_open_output_folder() {
    const QString dir = _last_out_dir.isEmpty() ? _edt_outdir->text().trimmed() : _last_out_dir;
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) return;
    if (!open_with_desktop(QUrl::fromLocalFile(dir)))
        show_copyable(this, BoxKind::Information, core::tr("btn_open_output"),
                      core::tr("msg_folder_failed"), QDir::toNativeSeparators(dir));
}

// Works on the current video alone and needs a box or an added watermark. A request made while a
// preview is running is ignored.
void MainWindow::preview_5s() {
    const auto& path = _videos.current();
    const RegionList regions = path ? _videos.boxes(*path) : RegionList{};
    const auto add_wm = _collect_add_wm();
    if (!path || (regions.empty() && !add_wm)) {
        show_message(this, BoxKind::Information, core::tr("dlg_hint"), core::tr("msg_no_action"));
        return;
    }
    if (_runs->preview_running()) return;
    const auto settings = _panel->collect();
    log(core::tr("log_preview5_start"));
    // The player probed the video it shows when it was loaded.
    std::optional<core::VideoInfo> probed;
    // The player may be showing another video, or none, so its probe result is used only if the
    // paths match; otherwise the run gets no probe result.
    if (_player->path().toStdString() == *path) probed = _player->video_info();
    _runs->start_preview(*path, copies(regions),
                         core::parse_mode(settings.mode).value_or(core::RemovalMode::smart_fill),
                         settings.strength, add_wm, std::move(probed));
}

void MainWindow::_on_preview_finished(bool ok, bool cancelled, const QString& out_path,
                                      const QString& err) {
    if (ok) {
        log(core::tr("log_preview5_done", out_path));
        // The preview file exists at this point. If the desktop cannot open it, only the opening
        // has failed, so the user is given the path instead of an error.
        if (open_with_desktop(QUrl::fromLocalFile(out_path))) {
            show_message(this, BoxKind::Information, core::tr("dlg_preview5_title"),
                         core::tr("msg_preview5_done"));
            return;
        }
        log(core::tr("log_preview5_fail", core::tr("msg_open_failed")));
        // No player: the whole path, to copy, and a way to its folder.
        if (show_copyable(this, BoxKind::Information, core::tr("dlg_preview5_title"),
                          core::tr("msg_preview5_saved_at"), QDir::toNativeSeparators(out_path),
                          core::tr("btn_open_output"))) {
            const QString folder = QFileInfo(out_path).absolutePath();
            if (!open_with_desktop(QUrl::fromLocalFile(folder)))
                show_copyable(this, BoxKind::Information, core::tr("btn_open_output"),
                              core::tr("msg_folder_failed"), QDir::toNativeSeparators(folder));
        }
    } else if (cancelled) {
        log(core::tr("msg_preview5_cancelled"));
    } else {
        log(core::tr("log_preview5_fail", err));
        show_message(this, BoxKind::Critical, core::tr("dlg_preview5_fail"), err);
    }
}

void MainWindow::detect_current() {
    const auto& path = _videos.current();
    if (!path) {
        show_message(this, BoxKind::Information, core::tr("dlg_hint"), core::tr("msg_no_videos"));
        return;
    }
    _runs->start_detection(*path);
}

// The cases are told apart in order: cancelled (silent), error, no marks, marks. Without marks, a
// confident result means there are none, while an unsure one gives the reason. With marks, an
// unsure result still sets the boxes and then adds a notice.
void MainWindow::_on_detection_finished(const std::string& source, const core::DetectionResult& r) {
    if (r.cancelled) return;
    const QString name = QFileInfo(QString::fromStdString(source)).fileName();
    if (!r.error.empty()) {
        const QString why = core::tr_engine(r.error);
        log(core::tr("log_detect_failed", name, why));
        show_message(this, BoxKind::Warning, core::tr("dlg_detect_title"),
                     core::tr("log_detect_failed", name, why));
        return;
    }
    const QString reason = core::tr_engine(r.reason);
    if (r.marks.empty()) {
        if (r.confident) {
            show_message(this, BoxKind::Information, core::tr("dlg_detect_title"),
                         core::tr("msg_detect_none"));
            return;
        }
        log(core::tr("log_detect_unsure", name, reason));
        // Some areas were judged and hold no mark: the notice names the others.
        const bool some_judged =
            !r.unjudged.empty() && r.unjudged.size() < static_cast<std::size_t>(core::DETECT_AREAS);
        // If no area could be judged, a list of all of them would tell the user nothing, so the
        // general text is used.
        show_message(this, BoxKind::Information, core::tr("dlg_detect_title"),
                     some_judged ? core::tr("msg_detect_unsure_areas", reason, unjudged_names(r))
                                 : core::tr("msg_detect_unsure", reason));
        return;
    }
    const int found = static_cast<int>(r.marks.size());
    if (r.confident)
        log(core::tr("log_detect_found", found, name, QString::number(r.confidence, 'f', 2)));
    else
        log(core::tr("log_detect_partial", name, found, reason, unjudged_names(r)));
    // The boxes become the video's own, as if drawn; the user may still
    // have switched videos meanwhile.
    RegionList regions;
    // The list starts empty, so it holds the detected boxes only and earlier ones are not merged
    // in. Each box becomes a shared object, and the same list goes to the model, the canvas and
    // the panel.
    for (const core::Region& box : r.boxes())
        regions.push_back(std::make_shared<core::Region>(box));
    _videos.set_boxes(source, regions);
    // If the user has moved to another video, the canvas and the panel belong to that one and must
    // not get these boxes; the model already has them under their source path.
    if (_videos.current() == source) {
        _player->roi->set_regions(regions);
        _panel->set_regions(regions);
    }
    _refresh_marks();
    // Boxes found where the picture allowed it; the rest of the frame is the user's to check.
    if (!r.confident)
        show_message(this, BoxKind::Information, core::tr("dlg_detect_title"),
                     core::tr("msg_detect_partial", found, reason, unjudged_names(r)));
}

}  // namespace ui
