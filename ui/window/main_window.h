// The workspace window: top bar, feature switch and parameter stack, output
// settings, preview area, progress row, log pane and status bar. It is the
// view of a VideoList (the videos, their boxes, the apply-to-all rule) and of
// a RunController (the batch, the preview and the detection threads).
//
// Controls without an interface of their own are found by object name:
// StartButton, CancelButton, HelpButton, WebsiteButton, MenuRemove, MenuAdd,
// OutDir, BrowseButton, Naming, Format, Quality, IfExists, Progress,
// LogToggle, LogPanel, LogText, ExportLogButton, StatusText, ImportNote.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QStringList>

#include "core/batch/video_list.h"
#include "core/media/video_info.h"
#include "ui/base/records.h"
#include "ui/window/window_settings.h"

class QButtonGroup;
class QComboBox;
class QDialog;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QWidget;

namespace core {
struct AddWatermarkSettings;
struct DetectionResult;
}  // namespace core

namespace ui {

class VideoPlayer;
class RemovePanel;
class AddWatermarkPanel;
class WatermarkOverlay;
class ThumbStrip;
class RunController;

// Lines the log view shows at most (the oldest go first); the exported log
// keeps every line of the session.
inline constexpr int LOG_VIEW_LINES = 10000;
// Window height from which the open log shows above the thumbnails instead of
// in their place.
inline constexpr int LOG_BESIDE_STRIP_MIN_HEIGHT = 900;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // What the user does through menus, buttons and drops.
    void add_files(const QStringList& paths);
    void remove_path(const QString& path);
    void clear_all();
    void start_processing();
    void cancel_processing();
    void preview_5s();
    void detect_current();
    void export_log();
    void switch_language(const QString& code);
    void show_about();
    void show_third_party();
    void open_website();
    void log(const QString& text);

    // The model and the runs behind the view.
    const core::VideoList& videos() const { return _videos; }
    core::VideoList& videos() { return _videos; }
    RunController& runs() const { return *_runs; }

    // The parts with interfaces of their own.
    VideoPlayer* player() const { return _player; }
    RemovePanel* remove_panel() const { return _panel; }
    AddWatermarkPanel* watermark_panel() const { return _panel_add; }
    ThumbStrip* thumb_strip() const { return _strip; }
    WatermarkOverlay* watermark_overlay() const { return _wm_editor; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    QWidget* _build_top_bar();
    QWidget* _build_left_column();
    QWidget* _build_output_group();
    QWidget* _build_right_column();
    QDialog* _build_third_party_dialog();
    // Builds every widget of the window (again after a language change).
    void _build_ui();
    void _connect_parts();
    void _connect_runs();
    // The remembered choices as the controls show them, and back.
    WindowSettings _collect_settings() const;
    void _apply_settings(const WindowSettings& settings);
    // Builds the widgets again in the current language and gives them the
    // list, the boxes, the settings, the watermarks and the log they had.
    void _rebuild_ui();
    // Opens at the usual size, or smaller to fit the screen's free area with its frame.
    void _fit_to_screen();
    bool _handle_shortcut(QKeyEvent* event);
    void _toggle_log(bool show);
    // On a short window the open log takes the thumbnail strip's place, so the
    // canvas keeps its height; on a tall one both show.
    void _place_log();
    void _update_statusbar();
    void _switch_feature(int idx);
    void _refresh_marks();
    void _choose_outdir();

    // The video list and the boxes of each video.
    void _add_videos_dialog();
    void _add_folder_dialog();
    // Probes the files off the GUI thread; a dialog with Cancel appears when it
    // takes longer than half a second.
    std::vector<std::optional<core::VideoInfo>> _probe_all(const std::vector<std::string>& paths);
    // Says in the status bar how many files an import left out and why, and
    // opens the log that names them; nothing for none.
    void _show_rejections(int count, const QStringList& reasons);
    void _refresh_strip();
    void _select(const std::string& path);
    void _on_thumb_selected(const QString& path);
    void _load_video(const QString& path);
    void _on_load_failed(const QString& path, const QString& err);
    void _on_roi_changed(const RegionList& regions);
    void _on_row_removed(int idx);
    void _on_row_focus(int idx);
    void _on_remove_panel_changed();
    void _on_ui_debounce();

    // Runs.
    void _set_running(bool running);
    void _on_batch_started(int index, int total, const QString& name);
    // Before a run in which some videos would be skipped: says how many and
    // why; false when the user goes back.
    bool _confirm_skips(const std::vector<core::BatchJob>& jobs);
    void _on_batch_frames(int frame, int total);
    void _on_batch_progress(int done, int total, const QString& name);
    void _on_batch_finished(int total, int success, const QStringList& errors);
    void _open_output_folder();
    void _on_preview_finished(bool ok, bool cancelled, const QString& out_path, const QString& err);
    void _on_detection_finished(const std::string& source, const core::DetectionResult& r);

    // The added watermarks on the canvas.
    std::pair<int, int> _current_video_dims() const;
    std::shared_ptr<const core::AddWatermarkSettings> _collect_add_wm() const;
    // `live`: during a drag, rendered at the canvas's scale.
    void _refresh_wm_overlay(bool live = false);
    void _warn_missing_glyphs();
    void _on_wm_drag_begin(const QString& kind);
    void _on_wm_move(const QString& kind, double fx, double fy);
    void _on_wm_resize(const QString& kind, double factor);
    void _on_wm_rotate(const QString& kind, double angle);
    void _on_wm_edit_end();
    void _set_chk_text(bool checked);
    void _on_wm_text_user_state();

    core::VideoList _videos;
    RunController* _runs = nullptr;

    QPushButton* _btn_menu_remove = nullptr;
    QPushButton* _btn_menu_add = nullptr;
    QStackedWidget* _stack = nullptr;
    QLineEdit* _edt_outdir = nullptr;
    QComboBox* _cmb_naming = nullptr;
    QComboBox* _cmb_format = nullptr;
    QComboBox* _cmb_quality = nullptr;
    QComboBox* _cmb_dup = nullptr;
    QProgressBar* _progress = nullptr;
    QPushButton* _btn_log_toggle = nullptr;
    QWidget* _log_panel = nullptr;
    QWidget* _strip_slot = nullptr;
    QPlainTextEdit* _log_box = nullptr;
    QStringList _log_lines;  // the whole session's log, for the export
    QPushButton* _btn_help = nullptr;
    QPushButton* _btn_cancel = nullptr;
    QPushButton* _btn_start = nullptr;
    // The status bar's text: a widget of its own, which a temporary message
    // (a menu's status tip) hides only while it shows.
    QLabel* _lbl_status = nullptr;
    QLabel* _lbl_import_note = nullptr;  // files the last import left out
    VideoPlayer* _player = nullptr;
    RemovePanel* _panel = nullptr;
    ThumbStrip* _strip = nullptr;
    AddWatermarkPanel* _panel_add = nullptr;
    WatermarkOverlay* _wm_editor = nullptr;
    QTimer* _ui_timer = nullptr;
    QButtonGroup* _feature_group = nullptr;

    bool _importing = false;
    // Probe results of the import in progress, used once by the first load.
    std::map<std::string, core::VideoInfo> _fresh_probes;
    QStringList _pending_imports;
    QString _last_missing_glyphs;
    int _feature_idx = 0;
    double _wm_snap = 0;
    QString _last_out_dir;
    bool _wm_text_touched = false;
    bool _programmatic = false;
    // The window is closing: a run that ends now shows nothing.
    bool _closing = false;
    bool _asking_to_quit = false;                              // the quit question is open
    std::optional<std::pair<QString, QString>> _held_summary;  // title, text
    // A language change during a batch: the widgets follow when it ends.
    bool _rebuild_after_run = false;
    // The videos of the batch in progress, in job order.
    std::vector<std::string> _run_paths;
};

}  // namespace ui
