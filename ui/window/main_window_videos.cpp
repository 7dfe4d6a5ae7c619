// The video list, the boxes of each video and the feature switch.
#include <filesystem>

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "core/base/platform.h"
#include "core/batch/tasks.h"
#include "core/i18n/i18n.h"
#include "ui/base/dialogs.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/video/thumb_strip.h"
#include "ui/video/wm_editor.h"
#include "ui/window/importer.h"
#include "ui/window/main_window.h"

namespace ui {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The supported videos directly inside a folder, by character code of the name.
QStringList folder_videos(const QString& folder) {
    QStringList out;
    for (const std::string& p : core::list_folder_videos(folder.toStdString())) out << qs(p);
    return out;
}

}  // namespace

void MainWindow::_add_videos_dialog() {
    const QStringList files =
        open_files_dialog(this, core::tr("dlg_open_videos"), core::tr("filter_input_videos"));
    if (!files.isEmpty()) add_files(files);
}

// An empty path ends quietly, while a folder without videos tells the user. Both leave the list
// untouched.
void MainWindow::_add_folder_dialog() {
    const QString dir = open_folder_dialog(this, core::tr("dlg_open_folder"), QString());
    if (dir.isEmpty()) return;
    const QStringList files = folder_videos(dir);
    if (files.isEmpty()) {
        show_message(this, BoxKind::Information, core::tr("dlg_no_videos"),
                     core::tr("dlg_no_videos_msg"));
        return;
    }
    add_files(files);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// A dropped folder becomes the list of its supported videos, so its other files are passed over
// silently. A file dropped by itself goes through unchecked, and add_files reports it if its type
// is not supported.
void MainWindow::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        const QString local = url.toLocalFile();
        if (!local.isEmpty() && QFileInfo(local).isDir())
            paths << folder_videos(local);
        else
            paths << local;  // non-file addresses give empty paths, dropped when adding
    }
    event->acceptProposedAction();
    add_files(paths);
}

// Waits for the batch in a local event loop, so timers and other slots keep running inside this
// call; that is why add_files guards itself with _importing. The caller pairs entry i of the
// result with paths[i], and an absent entry means the file was not probed.
std::vector<std::optional<core::VideoInfo>> MainWindow::_probe_all(
    const std::vector<std::string>& paths) {
    ProbeBatch batch(paths);
    // A short import only defers the user's input; a long one shows a dialog
    // with Cancel, which keeps the window from being used meanwhile.
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(15);
    // Ends the quiet first phase. A batch that needs 40 ms is noticed at a tick soon after and no
    // dialog appears; one still running at 500 ms leaves the loop unfinished and goes on to the
    // dialog.
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (batch.finished() || clock.elapsed() >= 500) loop.quit();
    });
    poll.start();
    if (!batch.finished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!batch.finished()) {
        QProgressDialog dlg(core::tr("msg_import_progress", 0, batch.total()),
                            core::tr("btn_cancel"), 0, batch.total(), this);
        dlg.setWindowTitle(core::tr("dlg_import_title"));
        dlg.setWindowModality(Qt::ApplicationModal);
        dlg.setMinimumDuration(0);
        // With either of these on, the dialog would reset or hide itself on reaching its maximum,
        // while the loop below alone decides when the wait is over.
        dlg.setAutoClose(false);
        dlg.setAutoReset(false);
        dlg.setMinimumWidth(430);
        // Cancel only asks the batch to stop. The loop goes on until finished() is true, so the
        // results are not taken before that.
        connect(&dlg, &QProgressDialog::canceled, &loop, [&] { batch.cancel(); });
        // The first handler has to go before the loop runs again: the clock is already past 500
        // ms, so it would quit the second wait at its first tick.
        disconnect(&poll, nullptr, &loop, nullptr);
        connect(&poll, &QTimer::timeout, &loop, [&] {
            dlg.setValue(batch.done_count());
            dlg.setLabelText(core::tr("msg_import_progress", batch.done_count(), batch.total()));
            if (batch.finished()) loop.quit();
        });
        dlg.show();
        loop.exec();
    }
    return batch.take_results();
}

// Sorts out the unusable paths, asks about large imports, probes the rest and adds what could be
// read. Paths that arrive during the probe are queued and handled by a further call at the end.
void MainWindow::add_files(const QStringList& paths) {
    if (_importing) {  // a drop or a dialog reached us during an import
        _pending_imports << paths;
        return;
    }
    std::vector<std::string> given;
    given.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& p : paths) given.push_back(p.toStdString());
    const std::vector<std::string> kept = _videos.new_paths(given);
    // The count is per file, the reasons are not: three text files give three log lines and a
    // count of 3, but a single reason in the note.
    QStringList reasons;  // why files were not added, each once
    int rejected = 0;
    auto reject = [&](const std::string& path, const QString& why) {
        log(core::tr("log_add_failed", core::platform::utf8(core::platform::fs_path(path).filename()),
                     why));
        if (!reasons.contains(why)) reasons << why;
        ++rejected;
    };
    // Empty paths and videos already in the list are skipped without a word; only files of an
    // unsupported type count as rejected here.
    for (const std::string& p : given)
        if (!p.empty() && !_videos.find(p) && !core::is_supported_video(p))
            reject(p, core::tr("err_not_video"));
    if (kept.empty()) {
        _show_rejections(rejected, reasons);
        return;
    }
    if (_videos.too_many_with(kept.size()) &&
        !ask_yes_no(this, core::tr("dlg_many_title"),
                    core::tr("dlg_many_msg", core::VideoList::MANY), /*no_is_default=*/true))
        return;
    // Must be read before the new records go in, as it decides below whether a first video has to
    // be selected.
    const bool was_empty = _videos.empty();

    _importing = true;
    const std::vector<std::optional<core::VideoInfo>> infos = _probe_all(kept);
    _importing = false;

    std::vector<core::VideoRecord> added;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!infos[i]) continue;  // not probed: the import was cancelled
        const core::VideoInfo& info = *infos[i];
        if (!info.ok()) {
            reject(kept[i], info.error.empty() ? QStringLiteral("?") : core::tr_engine(info.error));
            continue;
        }
        // Kept only until the end of this import, so that _load_video, reached through _select
        // below, can hand the finished probe to the player.
        _fresh_probes[kept[i]] = info;
        added.push_back(core::VideoList::make_record(kept[i], info));
    }
    if (!added.empty()) {
        // Counted before the move on the next line, which gives the contents away.
        const int count = static_cast<int>(added.size());
        _videos.add(std::move(added));
        _refresh_strip();
        _update_statusbar();
        log(core::tr_count("log_added", count, count));
        // Adding to a list that already had videos leaves the current one in place. The strip has
        // been refreshed by now, so the front record follows the chosen sort order.
        if (was_empty) {
            _select(_videos.records().front().path);
            _update_statusbar();
        }
    }
    _fresh_probes.clear();
    _show_rejections(rejected, reasons);
    if (!_pending_imports.isEmpty()) {
        // The queue is emptied before the call, so paths that arrive during the next import are
        // collected afresh and these are not imported again.
        const QStringList more = std::exchange(_pending_imports, {});
        add_files(more);
    }
}

// A count of 0 clears and hides the note of an earlier import. Rejections also open the log, which
// names each file; nothing here closes it again.
void MainWindow::_show_rejections(int count, const QStringList& reasons) {
    _lbl_import_note->setText(count > 0 ? core::tr_count("status_rejected", count, count,
                                                          reasons.join(QStringLiteral("; ")))
                                        : QString());
    _lbl_import_note->setVisible(count > 0);
    if (count > 0) _btn_log_toggle->setChecked(true);
}

void MainWindow::_refresh_strip() {
    // The index is cast straight to the enum, so the entries of the sort box must stand in the
    // same sequence as the values of Order.
    _videos.set_order(static_cast<core::VideoList::Order>(_strip->cmb_sort->currentIndex()));
    _strip->set_records(_videos.records());
}

// Selection made by the program, so the strip has to be told as well; _on_thumb_selected handles
// one that comes from the strip. The current video is set before loading because _load_video
// refreshes the overlay and the marks, which read it.
void MainWindow::_select(const std::string& path) {
    _strip->set_selected(qs(path));
    _videos.set_current(path);
    _load_video(qs(path));
}

void MainWindow::_on_thumb_selected(const QString& path) {
    _videos.set_current(path.toStdString());
    _load_video(path);
    _update_statusbar();
}

void MainWindow::_load_video(const QString& path) {
    // Entries exist only while add_files is finishing an import; at other times the player gets
    // the path alone.
    if (const auto fresh = _fresh_probes.find(path.toStdString()); fresh != _fresh_probes.end())
        _player->load(path, fresh->second);
    else
        _player->load(path);
    const RegionList regions = _videos.boxes(path.toStdString());
    _panel->set_regions(regions);
    _player->roi->set_regions(regions);
    _refresh_wm_overlay();
    _refresh_marks();
}

void MainWindow::_on_load_failed(const QString& path, const QString& err) {
    log(core::tr("log_load_failed", QFileInfo(path).fileName(), err));
}

void MainWindow::remove_path(const QString& path) {
    if (!_videos.remove(path.toStdString())) return;
    _refresh_strip();
    // There is no current video when the removed one was being shown. The first remaining video
    // then takes its place; removing another one leaves the player alone.
    if (!_videos.current()) {
        if (!_videos.empty())
            _select(_videos.records().front().path);
        else
            _player->stop_playback();
    }
    _update_statusbar();
}

void MainWindow::clear_all() {
    if (_videos.empty()) return;
    _videos.clear();
    _strip->clear_all();
    _player->stop_playback();
    _player->roi->set_regions({});
    _player->roi->set_video_size(0, 0);
    _panel->set_regions({});
    _wm_editor->clear_all();
    _update_statusbar();
    log(core::tr("log_cleared"));
    _refresh_marks();
}

void MainWindow::_on_roi_changed(const RegionList& reported) {
    const auto& path = _videos.current();
    if (!path) return;
    // The stored count tells a new box from an edit. With 1 stored and 2 reported a box was drawn,
    // and without Shift only the last is kept; with 2 stored and 2 reported a box was changed and
    // both stay.
    const std::size_t stored = _videos.boxes(*path).size();
    RegionList regions = reported;
    // A plain drawing keeps one box per video; a drawing with Shift adds one.
    if (regions.size() > stored && regions.size() > 1 && !_player->roi->last_draw_added()) {
        regions = RegionList{regions.back()};
        _player->roi->set_regions(regions);
    }
    _videos.set_boxes(*path, regions);
    // Rows showing other boxes are rebuilt (a replaced box brings its own time
    // span); rows of the same boxes only follow their coordinates, so an edited
    // spin box keeps its focus.
    bool same_boxes = _panel->_rows.size() == regions.size();
    // Runs only when the counts match, so i is valid in both lists, and stops at the first
    // difference.
    for (std::size_t i = 0; same_boxes && i < regions.size(); ++i)
        same_boxes = _panel->_rows[i]->region == regions[i];
    if (same_boxes)
        _panel->update_all_coords(regions);
    else
        _panel->set_regions(regions);
    _panel->set_selected(_player->roi->selected());
    _refresh_marks();
}

void MainWindow::_on_row_removed(int idx) {
    const auto& path = _videos.current();
    if (!path) return;
    // Checked before the removal, which shortens the list: with two boxes index 1 is valid, but
    // afterwards 1 < 1 would fail and the canvas would keep the removed box.
    const bool in_range = idx >= 0 && idx < static_cast<int>(_videos.boxes(*path).size());
    _videos.remove_box(*path, idx);
    if (in_range) _player->roi->set_regions(_videos.boxes(*path));
    _refresh_marks();
}

// Jumps to where the box begins, or to the start of the video if it has no start time. An index
// outside the stored boxes is ignored.
void MainWindow::_on_row_focus(int idx) {
    const auto& path = _videos.current();
    if (!path) return;
    const RegionList regions = _videos.boxes(*path);
    if (idx < 0 || idx >= static_cast<int>(regions.size())) return;
    _player->roi->set_selected(idx);
    _player->seek_to(regions[static_cast<std::size_t>(idx)]->start_sec.value_or(0.0));
}

void MainWindow::_on_remove_panel_changed() {
    _videos.set_apply_all(_panel->collect().apply_all);
    // Starting a running timer begins its wait again, so a burst of changes, such as a held spin
    // box, keeps putting off the costlier refresh.
    _ui_timer->start();
}

void MainWindow::_on_ui_debounce() {
    _refresh_marks();
    _refresh_wm_overlay();
}

// The removal mark needs both an enabled panel and a box on some video; the watermark mark needs
// only its panel enabled. A panel that does not exist counts as off.
void MainWindow::_refresh_marks() {
    static const QString mark = QStringLiteral("  \u25CF");
    const bool remove_on = _panel && _panel->is_enabled() && _videos.any_box();
    _btn_menu_remove->setText(core::tr("menu_remove") + (remove_on ? mark : QString()));
    _btn_menu_add->setText(core::tr("menu_add") +
                           (_panel_add && _panel_add->is_enabled() ? mark : QString()));
    // Every change of the boxes passes here; marks learned for other boxes no longer apply.
    if (_player) _player->update_learn_state();
}

}  // namespace ui
