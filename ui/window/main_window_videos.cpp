// The video list, the boxes of each video and the feature switch.
#include <algorithm>
#include <filesystem>
#include <set>

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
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

constexpr int MAX_IMPORT = 100;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The supported videos directly inside a folder, by character code of the name.
QStringList folder_videos(const QString& folder) {
    QStringList out;
    for (const std::string& p : core::list_folder_videos(folder.toStdString())) out << qs(p);
    return out;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(core::platform::fs_path(path), ec);
}

}  // namespace

void MainWindow::add_videos_dialog() {
    const QStringList files =
        open_files_dialog(this, core::tr("dlg_open_videos"), core::tr("filter_input_videos"));
    if (!files.isEmpty()) _add_files(files);
}

void MainWindow::add_folder_dialog() {
    const QString dir = open_folder_dialog(this, core::tr("dlg_open_folder"), QString());
    if (dir.isEmpty()) return;
    const QStringList files = folder_videos(dir);
    if (files.isEmpty()) {
        show_message(this, BoxKind::Information, core::tr("dlg_no_videos"),
                     core::tr("dlg_no_videos_msg"));
        return;
    }
    _add_files(files);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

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
    _add_files(paths);
}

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
        dlg.setAutoClose(false);
        dlg.setAutoReset(false);
        dlg.setMinimumWidth(430);
        connect(&dlg, &QProgressDialog::canceled, &loop, [&] { batch.cancel(); });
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

void MainWindow::_add_files(const QStringList& paths) {
    if (_importing) {  // a drop or a dialog reached us during an import
        _pending_imports << paths;
        return;
    }
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const VideoRecord& r : _records) seen.insert(r.path);
    for (const QString& p : paths) {
        const std::string path = p.toStdString();
        if (path.empty() || !core::is_supported_video(path) || !is_regular_file(path)) continue;
        if (!seen.insert(path).second) continue;
        kept.push_back(path);
    }
    if (kept.empty()) return;
    if (_records.size() + kept.size() > static_cast<std::size_t>(MAX_IMPORT) &&
        show_message(this, BoxKind::Question, core::tr("dlg_many_title"),
                     core::tr("dlg_many_msg", MAX_IMPORT)) != QMessageBox::Yes)
        return;
    const bool was_empty = _records.empty();

    _importing = true;
    const std::vector<std::optional<core::VideoInfo>> infos = _probe_all(kept);
    _importing = false;

    int added = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!infos[i]) continue;  // not probed: the import was cancelled
        const core::VideoInfo& info = *infos[i];
        const std::filesystem::path fp = core::platform::fs_path(kept[i]);
        if (!info.ok()) {
            log(core::tr("log_add_failed", core::platform::utf8(fp.filename()),
                         info.error.empty() ? std::string("?") : info.error));
            continue;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(fp, ec);
        _fresh_probes[kept[i]] = info;
        _records.push_back({kept[i],
                            core::platform::utf8(fp.filename()),
                            ec ? 0LL : static_cast<long long>(size),
                            {info.width, info.height},
                            info.duration});
        ++added;
    }
    if (added > 0) {
        _refresh_strip();
        _update_statusbar();
        log(core::tr("log_added", added));
        if (was_empty && !_records.empty()) {
            strip->set_selected(qs(_records.front().path));
            _load_video(qs(_records.front().path));
            _update_statusbar();
        }
    }
    _fresh_probes.clear();
    if (!_pending_imports.isEmpty()) {
        const QStringList more = std::exchange(_pending_imports, {});
        _add_files(more);
    }
}

void MainWindow::_refresh_strip() {
    const int mode = strip->cmb_sort->currentIndex();
    if (mode == 1) {
        std::stable_sort(_records.begin(), _records.end(),
                         [](const VideoRecord& a, const VideoRecord& b) {
                             return qs(a.name).toLower() < qs(b.name).toLower();
                         });
    } else if (mode == 2) {
        std::stable_sort(
            _records.begin(), _records.end(),
            [](const VideoRecord& a, const VideoRecord& b) { return a.duration > b.duration; });
    }
    strip->set_records(_records);
}

void MainWindow::_on_sort_changed(int) {
    _refresh_strip();
}

void MainWindow::_on_thumb_selected(const QString& path) {
    _load_video(path);
    _update_statusbar();
}

void MainWindow::_load_video(const QString& path) {
    if (const auto fresh = _fresh_probes.find(path.toStdString()); fresh != _fresh_probes.end())
        player->load(path, fresh->second);
    else
        player->load(path);
    const auto it = _region_map.find(path.toStdString());
    const RegionList regions = it != _region_map.end() ? it->second : RegionList{};
    panel->set_regions(regions);
    player->roi->set_regions(regions);
    _refresh_wm_overlay();
    _refresh_marks();
}

void MainWindow::_on_load_failed(const QString& path, const QString& err) {
    log(core::tr("log_load_failed", QFileInfo(path).fileName(), err));
}

int MainWindow::_record_index(const std::string& path) const {
    for (std::size_t i = 0; i < _records.size(); ++i)
        if (_records[i].path == path) return static_cast<int>(i);
    return -1;
}

void MainWindow::remove_path(const QString& path) {
    const int idx = _record_index(path.toStdString());
    if (idx < 0) return;
    _records.erase(_records.begin() + idx);
    _region_map.erase(path.toStdString());
    _refresh_strip();
    if (strip->selected_path().isEmpty()) {
        if (!_records.empty()) {
            strip->set_selected(qs(_records.front().path));
            _load_video(qs(_records.front().path));
        } else {
            player->stop_playback();
        }
    }
    _update_statusbar();
}

void MainWindow::clear_all() {
    if (_records.empty()) return;
    _records.clear();
    _region_map.clear();
    strip->clear_all();
    player->stop_playback();
    player->roi->set_regions({});
    player->roi->set_video_size(0, 0);
    panel->set_regions({});
    wm_editor->clear_all();
    _update_statusbar();
    log(core::tr("log_cleared"));
    _refresh_marks();
}

std::optional<std::string> MainWindow::_current_path() const {
    const QString p = strip ? strip->selected_path() : QString();
    if (p.isEmpty()) return std::nullopt;
    return p.toStdString();
}

std::pair<int, int> MainWindow::_current_dims() const {
    const auto path = _current_path();
    if (!path) return {0, 0};
    const int idx = _record_index(*path);
    return idx < 0 ? std::pair{0, 0} : _records[static_cast<std::size_t>(idx)].dims;
}

void MainWindow::_on_roi_changed(const RegionList& reported) {
    const auto path = _current_path();
    if (!path) return;
    const auto it = _region_map.find(*path);
    const std::size_t stored = it != _region_map.end() ? it->second.size() : 0;
    RegionList regions = reported;
    // A plain drawing keeps one box per video; a drawing with Shift adds one.
    if (regions.size() > stored && regions.size() > 1 && !player->roi->last_draw_added()) {
        regions = RegionList{regions.back()};
        player->roi->set_regions(regions);
    }
    _region_map[*path] = regions;
    if (static_cast<std::size_t>(panel->_rows.size()) != regions.size())
        panel->set_regions(regions);
    else
        panel->update_all_coords(regions);
    panel->set_selected(player->roi->selected());
    _refresh_marks();
}

void MainWindow::_on_roi_selected(int idx) {
    panel->set_selected(idx);
}

void MainWindow::_on_row_removed(int idx) {
    const auto path = _current_path();
    if (!path) return;
    RegionList& regions = _region_map[*path];
    if (idx >= 0 && idx < static_cast<int>(regions.size())) {
        regions.erase(regions.begin() + idx);
        player->roi->set_regions(regions);
    }
    _refresh_marks();
}

void MainWindow::_on_row_focus(int idx) {
    const auto path = _current_path();
    if (!path) return;
    const auto it = _region_map.find(*path);
    if (it == _region_map.end() || idx < 0 || idx >= static_cast<int>(it->second.size())) return;
    player->roi->set_selected(idx);
    player->seek_to(it->second[static_cast<std::size_t>(idx)]->start_sec.value_or(0.0));
}

void MainWindow::_schedule_marks() {
    _ui_timer->start();
}

void MainWindow::_on_ui_debounce() {
    _refresh_marks();
    _refresh_wm_overlay();
}

void MainWindow::_refresh_marks() {
    static const QString mark = QStringLiteral("  \u25CF");
    bool any_box = false;
    for (const auto& [path, regions] : _region_map) any_box = any_box || !regions.empty();
    const bool remove_on = panel && panel->is_enabled() && any_box;
    btn_menu_remove->setText(core::tr("menu_remove") + (remove_on ? mark : QString()));
    btn_menu_add->setText(core::tr("menu_add") +
                          (panel_add && panel_add->is_enabled() ? mark : QString()));
}

}  // namespace ui
