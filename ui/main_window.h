// The workspace window: top bar, feature switch and parameter stack, output
// settings, preview area, progress row, log pane and status bar.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QStringList>

#include "core/remover.h"
#include "ui/records.h"

class QButtonGroup;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QWidget;

namespace core {
class BatchWorker;
}

namespace ui {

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

private:
    QWidget* _build_top_bar();
    QWidget* _build_left_column();
    QWidget* _build_output_group();
    QWidget* _build_right_column();

    std::vector<VideoRecord> _records;
    std::map<std::string, RegionList> _region_map;
    core::BatchWorker* _worker = nullptr;
    int _feature_idx = 0;
    double _wm_snap = 0;
    QString _last_out_dir;
    bool _wm_text_touched = false;
    bool _programmatic = false;
    QTimer* _ui_timer = nullptr;
    QButtonGroup* _feature_group = nullptr;
    int _selected = -1;  // index into _records of the selected video, -1 for none
};

}  // namespace ui
