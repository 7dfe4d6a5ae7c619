// The workspace window: top bar, feature switch and parameter stack, output
// settings, preview area, progress row, log pane and status bar.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPixmap>
#include <QStringList>

#include <opencv2/core.hpp>

#include "core/base/region.h"
#include "core/media/video_info.h"
#include "ui/base/records.h"

class QButtonGroup;
class QComboBox;
class QDialog;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressDialog;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QThread;
class QTimer;
class QWidget;

namespace core {
class BatchWorker;
struct AddWatermarkSettings;
struct BatchJob;
}  // namespace core

namespace ui {

class VideoPlayer;
class RemovePanel;
class AddWatermarkPanel;
class WatermarkOverlay;
class ThumbStrip;
class PreviewWorker;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void _add_files(const QStringList& paths);
    void log(const QString& text);
    void _toggle_log(bool show);
    void export_log();
    void show_about();
    void show_third_party();
    void open_website();
    void switch_language(const QString& code);
    void _restart_app();
    void _update_statusbar();
    void _switch_feature(int idx);
    void _refresh_marks();
    void choose_outdir();
    void start_processing();
    void cancel_processing();

    // The video list and the boxes of each video.
    void add_videos_dialog();
    void add_folder_dialog();
    void _refresh_strip();
    void _on_sort_changed(int index);
    void _on_thumb_selected(const QString& path);
    void _load_video(const QString& path);
    void _on_load_failed(const QString& path, const QString& err);
    void remove_path(const QString& path);
    void clear_all();
    std::optional<std::string> _current_path() const;
    std::pair<int, int> _current_dims() const;
    void _on_roi_changed(const RegionList& regions);
    void _on_roi_selected(int idx);
    void _on_row_removed(int idx);
    void _on_row_focus(int idx);
    void _schedule_marks();
    void _on_ui_debounce();

    // Batch runs and the five-second preview.
    // One job per video in display order (boxes scaled per the apply-to-all rule).
    std::vector<core::BatchJob> _collect_jobs() const;
    std::shared_ptr<const core::AddWatermarkSettings> _collect_add_wm() const;
    void _set_running(bool running);
    void _on_frames(int frame, int total);
    void _on_progress(int done, int total, const QString& name);
    void _on_finished(int total, int success, const QStringList& errors);
    void _open_output_folder();
    void preview_5s();
    void _on_preview5_progress(int frame, int total);
    void _on_preview5_cancel();
    void _on_preview5_done(bool ok, bool cancelled, const QString& out_path, const QString& err);
    // Finds the current video's watermark boxes off the GUI thread.
    void detect_current();
    bool detecting() const { return _detect_thread != nullptr; }

    // The added watermarks on the canvas.
    struct PreviewLayer {
        cv::Mat rgba;  // rendered without rotation
        double fx = 0.5;
        double fy = 0.5;
        double angle = 0;
    };
    std::pair<int, int> _current_video_dims() const;
    static std::pair<double, double> _resolve_pos(const std::string& pos_mode,
                                                  const std::string& pos_key, double fx, double fy,
                                                  const cv::Mat& layer, int vw, int vh);
    std::map<QString, PreviewLayer> _wm_preview_layers() const;
    void _refresh_wm_overlay();
    static QPixmap _rgba_to_qpixmap(const cv::Mat& layer);
    void _on_wm_drag_begin(const QString& kind);
    void _on_wm_move(const QString& kind, double fx, double fy);
    void _on_wm_resize(const QString& kind, double factor);
    void _on_wm_rotate(const QString& kind, double angle);
    void _on_wm_edit_end();
    void _set_chk_text(bool checked);
    void _on_wm_text_user_state();

    const std::vector<VideoRecord>& records() const { return _records; }
    const std::map<std::string, RegionList>& region_map() const { return _region_map; }
    core::BatchWorker* batch_worker() const { return _worker; }
    PreviewWorker* preview_worker() const { return _preview_worker; }

    // The notices dialog, built but not shown (show_third_party runs it).
    QDialog* _build_third_party_dialog();

    // Widgets other parts of the window address by name.
    QPushButton* btn_menu_remove = nullptr;
    QPushButton* btn_menu_add = nullptr;
    QStackedWidget* stack = nullptr;
    QLineEdit* edt_outdir = nullptr;
    QComboBox* cmb_naming = nullptr;
    QComboBox* cmb_format = nullptr;
    QComboBox* cmb_quality = nullptr;
    QComboBox* cmb_dup = nullptr;
    QProgressBar* progress = nullptr;
    QPushButton* btn_log_toggle = nullptr;
    QWidget* log_panel = nullptr;
    QPlainTextEdit* log_box = nullptr;
    QPushButton* btn_help = nullptr;
    QPushButton* btn_website = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_export_log = nullptr;
    QPushButton* btn_browse = nullptr;
    VideoPlayer* player = nullptr;
    RemovePanel* panel = nullptr;
    ThumbStrip* strip = nullptr;
    AddWatermarkPanel* panel_add = nullptr;
    WatermarkOverlay* wm_editor = nullptr;
    // The status bar's text: a widget of its own, which a temporary message
    // (a menu's status tip) hides only while it shows.
    QLabel* lbl_status = nullptr;

    // Places in the layout that the player, the thumbnail strip and the two
    // parameter panels take when they are added.
    QWidget* player_slot = nullptr;
    QWidget* strip_slot = nullptr;
    QScrollArea* remove_panel_area = nullptr;
    QScrollArea* add_panel_area = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    QWidget* _build_top_bar();
    QWidget* _build_left_column();
    QWidget* _build_output_group();
    QWidget* _build_right_column();
    // Probes the files off the GUI thread; a dialog with Cancel appears when it
    // takes longer than half a second.
    std::vector<std::optional<core::VideoInfo>> _probe_all(const std::vector<std::string>& paths);
    bool _handle_shortcut(QKeyEvent* event);
    void _connect_parts();
    void _warn_missing_glyphs();
    int _record_index(const std::string& path) const;

    std::vector<VideoRecord> _records;
    std::map<std::string, RegionList> _region_map;
    core::BatchWorker* _worker = nullptr;
    PreviewWorker* _preview_worker = nullptr;
    QProgressDialog* _preview_dlg = nullptr;
    std::shared_ptr<std::atomic<bool>> _preview_cancel;
    bool _importing = false;
    QThread* _detect_thread = nullptr;
    std::shared_ptr<std::atomic<bool>> _detect_cancel;
    QString _last_missing_glyphs;
    // Probe results of the import in progress, used once by the first load.
    std::map<std::string, core::VideoInfo> _fresh_probes;
    QStringList _pending_imports;

    int _feature_idx = 0;
    double _wm_snap = 0;
    QString _last_out_dir;
    bool _wm_text_touched = false;
    bool _programmatic = false;
    QTimer* _ui_timer = nullptr;
    QButtonGroup* _feature_group = nullptr;
};

}  // namespace ui
