/*
 * Builds the main window and routes events between its parts. The constructor creates the run
 * controller and a debounce timer, then the widgets, and lastly installs an application-wide event
 * filter and applies the saved settings. From then on work arrives as signals from the panels,
 * player, thumbnail strip, watermark overlay and runs, or as key and wheel events that the filter
 * sees before the focused control does. One feature index ties together the menu buttons, the
 * parameter page and the overlay shown on the canvas. Closing saves the settings first and then
 * shuts down the player, the strip and the runs.
 */
#include "ui/window/main_window.h"

#include <QAbstractScrollArea>
#include <QActionGroup>
#include <utility>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QResizeEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/base/constants.h"
#include "core/base/platform.h"
#include "core/batch/tasks.h"
#include "core/i18n/i18n.h"
#include "core/pipeline/video_engine.h"
#include "core/watermark/fonts.h"
#include "ui/base/dialogs.h"
#include "ui/base/focus_rules.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/video/thumb_strip.h"
#include "ui/video/wm_editor.h"
#include "ui/window/result_inputs.h"
#include "ui/window/run_controller.h"
#include "ui/window/window_settings.h"

namespace ui {

namespace {

constexpr QSize MIN_SIZE(960, 600);
constexpr QSize DEFAULT_SIZE(1366, 800);
// Room left for the window manager's title bar and borders.
constexpr QSize FRAME_ROOM(16, 40);

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The button has no parent yet; it gets one, and with it an owner, when it joins a widget's
// layout. The property is there for style sheet selectors to match, so it is set before the button
// is first shown.
QPushButton* make_button(const QString& text, const char* css_class = nullptr) {
    auto* b = new QPushButton(text);
    if (css_class) b->setProperty("cssClass", QString::fromLatin1(css_class));
    return b;
}

QLabel* make_label(const QString& text, const char* css_class = nullptr) {
    auto* l = new QLabel(text);
    if (css_class) l->setProperty("cssClass", QString::fromLatin1(css_class));
    return l;
}

QScrollArea* make_panel_area() {
    auto* area = new QScrollArea();
    area->setFrameShape(QFrame::NoFrame);
    // The panel follows the width of the area instead of keeping its own size hint, which matters
    // because there is no horizontal scroll bar to reach a part that sticks out.
    area->setWidgetResizable(true);
    // The column has a fixed width: panels fit it and scroll only vertically.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return area;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(qs(core::APP_NAME));
    setMinimumSize(MIN_SIZE);
    setAcceptDrops(true);
    // The controller and the timer must exist before _build_ui, whose _connect_parts hooks the add
    // panel up to the timer.
    _runs = new RunController(this);
    _ui_timer = new QTimer(this);
    _ui_timer->setSingleShot(true);
    // Each start() sets the countdown back to 300 ms, so a burst of changes ends in a single
    // _on_ui_debounce call once they pause.
    _ui_timer->setInterval(300);
    connect(_ui_timer, &QTimer::timeout, this, &MainWindow::_on_ui_debounce);
    _connect_runs();
    _build_ui();
    // A filter on the application object is offered events before their receivers, so the window
    // can take a key ahead of the focused control. It goes in after _build_ui because eventFilter
    // uses the widgets made there.
    qApp->installEventFilter(this);
    _fit_to_screen();
    // Settings come last, when the controls they apply to exist and the default size and place
    // have been set.
    _apply_settings(load_window_settings());
}

void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    auto* vbox = new QVBoxLayout(central);
    vbox->setContentsMargins(0, 0, 0, 0);
    vbox->setSpacing(0);
    vbox->addWidget(_build_top_bar());
    vbox->addWidget(_build_output_group());
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(_build_left_column());
    splitter->addWidget(_build_right_column());
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setCollapsible(0, false);
    splitter->setCollapsible(1, false);
    splitter->setSizes({320, 1046});  // the left column is fixed; the rest is the preview
    vbox->addWidget(splitter, 1);
    setCentralWidget(central);

    _lbl_status = new QLabel();
    _lbl_status->setObjectName(QStringLiteral("StatusText"));
    statusBar()->addWidget(_lbl_status, 1);
    _lbl_import_note = new QLabel();
    _lbl_import_note->setObjectName(QStringLiteral("ImportNote"));
    _lbl_import_note->setStyleSheet(QStringLiteral("#ImportNote { color: #f0b429; }"));
    _lbl_import_note->hide();
    statusBar()->addPermanentWidget(_lbl_import_note);
    // Needs both columns finished: it connects the panels, the player, the strip and the overlay
    // through their member pointers, and a connection made on a null pointer would fail.
    _connect_parts();
    wheel_needs_focus_inside(central);
    _update_statusbar();
    _btn_start->setEnabled(true);
    // Copies the panel's starting choice into the video list by hand, since no change signal has
    // announced it to the window yet.
    _videos.set_apply_all(_panel->collect().apply_all);
    _refresh_marks();
}

// Takes the default size, cuts it to the free screen area less the frame, then raises it to the
// minimum. With 1920x1080 free the window stays 1366x800 and starts (1920 - 1366 - 16) / 2 = 269
// px from the left. With 900x500 free the cut gives 884x460, the minimum lifts it to 960x600, and
// the negative offset becomes 0, so the top-left corner stays on screen.
void MainWindow::_fit_to_screen() {
    QScreen* scr = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect avail = scr ? scr->availableGeometry() : QRect(QPoint(0, 0), DEFAULT_SIZE);
    const QSize size = DEFAULT_SIZE.boundedTo(avail.size() - FRAME_ROOM).expandedTo(MIN_SIZE);
    resize(size);
    move(avail.topLeft() +
         QPoint(std::max(0, (avail.width() - size.width() - FRAME_ROOM.width()) / 2), 0));
}

MainWindow::~MainWindow() {
    // qApp is null if the application object was destroyed before the window.
    if (qApp) qApp->removeEventFilter(this);
}

void MainWindow::_connect_parts() {
    connect(_panel, &RemovePanel::changed, this, &MainWindow::_on_remove_panel_changed);
    connect(_panel, &RemovePanel::sig_row_removed, this, &MainWindow::_on_row_removed);
    connect(_panel, &RemovePanel::sig_row_focus, this, &MainWindow::_on_row_focus);
    connect(_panel, &RemovePanel::sig_preview5_clicked, this, &MainWindow::preview_5s);
    connect(_panel, &RemovePanel::sig_detect_clicked, this, &MainWindow::detect_current);
    connect(_player->roi, &ROIOverlay::sig_regions_changed, this, &MainWindow::_on_roi_changed);
    // Selecting a region on the canvas marks its row in the panel; the other direction runs
    // through sig_row_focus and _on_row_focus.
    connect(_player->roi, &ROIOverlay::sig_selected, _panel, &RemovePanel::set_selected);
    connect(_player, &VideoPlayer::sig_load_failed, this, &MainWindow::_on_load_failed);
    // Learning ends quietly on the player's button: say so where results are reported.
    connect(_player, &VideoPlayer::sig_marks_learned, this, [this] {
        log(core::tr("log_marks_learned", QFileInfo(_player->path()).fileName()));
    });
    connect(_strip, &ThumbStrip::sig_open_videos, this, &MainWindow::_add_videos_dialog);
    connect(_strip, &ThumbStrip::sig_open_folder, this, &MainWindow::_add_folder_dialog);
    connect(_strip, &ThumbStrip::sig_clear, this, &MainWindow::clear_all);
    connect(_strip, &ThumbStrip::sig_sort, this, &MainWindow::_refresh_strip);
    connect(_strip, &ThumbStrip::sig_selected, this, &MainWindow::_on_thumb_selected);
    connect(_strip, &ThumbStrip::sig_remove, this, &MainWindow::remove_path);
    // Goes to the timer rather than to a handler, so typing or dragging a slider does not trigger
    // the work at each step. qOverload<>() picks the start() without an argument, which keeps the
    // 300 ms interval.
    connect(_panel_add, &AddWatermarkPanel::changed, _ui_timer, qOverload<>(&QTimer::start));
    // QCheckBox emits this for changes made by code as well as by the user, so code that ticks the
    // box, such as _switch_feature, goes through _set_chk_text.
    connect(_panel_add->chk_text, &QCheckBox::stateChanged, this,
            &MainWindow::_on_wm_text_user_state);
    connect(_wm_editor, &WatermarkOverlay::sig_drag_begin, this, &MainWindow::_on_wm_drag_begin);
    connect(_wm_editor, &WatermarkOverlay::sig_move_live, this, &MainWindow::_on_wm_move);
    connect(_wm_editor, &WatermarkOverlay::sig_resize_live, this, &MainWindow::_on_wm_resize);
    connect(_wm_editor, &WatermarkOverlay::sig_rotate_live, this, &MainWindow::_on_wm_rotate);
    connect(_wm_editor, &WatermarkOverlay::sig_edit_end, this, &MainWindow::_on_wm_edit_end);
    connect_result_view(*this);
}

// Runs before _build_ui, while the widgets that the slots write to do not exist yet; log, for one,
// uses _log_box. No run may therefore start until the constructor has built the interface.
void MainWindow::_connect_runs() {
    connect(_runs, &RunController::sig_batch_started, this, &MainWindow::_on_batch_started);
    connect(_runs, &RunController::sig_batch_frames, this, &MainWindow::_on_batch_frames);
    connect(_runs, &RunController::sig_batch_progress, this, &MainWindow::_on_batch_progress);
    connect(_runs, &RunController::sig_batch_log, this, &MainWindow::log);
    connect(_runs, &RunController::sig_batch_finished, this, &MainWindow::_on_batch_finished);
    connect(_runs, &RunController::sig_preview_finished, this, &MainWindow::_on_preview_finished);
    connect(_runs, &RunController::sig_detection_finished, this,
            &MainWindow::_on_detection_finished);
}

QWidget* MainWindow::_build_top_bar() {
    auto* bar = new QFrame();
    bar->setObjectName(QStringLiteral("TopBar"));
    bar->setFixedHeight(52);
    auto* h = new QHBoxLayout(bar);
    h->setContentsMargins(14, 0, 14, 0);
    h->setSpacing(8);

    auto* icon = new QLabel();
    icon->setFixedSize(24, 24);
    const QIcon win_icon = QApplication::windowIcon();
    // An icon can be non-null and still offer no sizes. The label then stays blank but keeps its
    // 24x24 place, so the title does not shift.
    if (!win_icon.isNull() && !win_icon.availableSizes().isEmpty())
        icon->setPixmap(win_icon.pixmap(24, 24));
    h->addWidget(icon);
    h->addWidget(make_label(qs(core::APP_NAME), "title"));
    h->addWidget(make_label(core::tr("app_subtitle"), "dim"));

    _btn_help = make_button(core::tr("tb_help"), "flat");
    _btn_help->setObjectName(QStringLiteral("HelpButton"));
    auto* menu = new QMenu(_btn_help);
    QMenu* lang_menu = menu->addMenu(core::tr("help_language"));
    auto* group = new QActionGroup(lang_menu);
    group->setExclusive(true);
    const std::string current = core::get_language();
    for (const core::Language& lang : core::SUPPORTED) {
        QAction* act = lang_menu->addAction(QString::fromUtf8(lang.display_name));
        act->setCheckable(true);
        act->setChecked(current == lang.code);
        act->setData(QString::fromLatin1(lang.code));
        group->addAction(act);
        const QString code = QString::fromLatin1(lang.code);
        // triggered reports a choice in the menu, not the setChecked call above, so marking the
        // current language does not switch it. Choosing the language already marked still calls
        // switch_language.
        connect(act, &QAction::triggered, this, [this, code] { switch_language(code); });
    }
    menu->addSeparator();
    connect(menu->addAction(core::tr("help_about")), &QAction::triggered, this,
            &MainWindow::show_about);
    connect(menu->addAction(core::tr("help_third_party")), &QAction::triggered, this,
            &MainWindow::show_third_party);
    _btn_help->setMenu(menu);
    _btn_help->setStyleSheet(
        QStringLiteral("QPushButton { padding-right: 24px; }"
                       "QPushButton::menu-indicator { subcontrol-origin: padding; "
                       "subcontrol-position: right center;"
                       " right: 8px; }"));
    h->addWidget(_btn_help);

    auto* btn_website = make_button(core::tr("tb_website"), "flat");
    btn_website->setObjectName(QStringLiteral("WebsiteButton"));
    connect(btn_website, &QPushButton::clicked, this, &MainWindow::open_website);
    h->addWidget(btn_website);
    h->addStretch(1);

    _btn_cancel = make_button(core::tr("btn_cancel"));
    _btn_cancel->setObjectName(QStringLiteral("CancelButton"));
    _btn_cancel->setEnabled(false);
    connect(_btn_cancel, &QPushButton::clicked, this, &MainWindow::cancel_processing);
    h->addWidget(_btn_cancel);
    _btn_start = make_button(core::tr("btn_start"), "primary");
    _btn_start->setObjectName(QStringLiteral("StartButton"));
    connect(_btn_start, &QPushButton::clicked, this, &MainWindow::start_processing);
    h->addWidget(_btn_start);
    return bar;
}

QWidget* MainWindow::_build_left_column() {
    auto* left = new QFrame();
    left->setObjectName(QStringLiteral("LeftPanel"));
    left->setFixedWidth(320);
    auto* v = new QVBoxLayout(left);
    v->setContentsMargins(10, 10, 10, 10);
    v->setSpacing(6);

    auto* features = make_label(core::tr("grp_features"));
    features->setObjectName(QStringLiteral("PanelTitle"));
    v->addWidget(features);
    _btn_menu_remove = make_button(core::tr("menu_remove"), "menu");
    _btn_menu_remove->setObjectName(QStringLiteral("MenuRemove"));
    _btn_menu_add = make_button(core::tr("menu_add"), "menu");
    _btn_menu_add->setObjectName(QStringLiteral("MenuAdd"));
    _feature_group = new QButtonGroup(this);
    _feature_group->setExclusive(true);
    // Side by side: the column's height goes to the parameters.
    auto* switches = new QHBoxLayout();
    switches->setSpacing(6);
    v->addLayout(switches);
    // The ids 0 and 1 serve as button group ids, as page numbers of _stack and as values of
    // _feature_idx, so the pages below must be added in the same order.
    for (auto [id, btn] : {std::pair{0, _btn_menu_remove}, std::pair{1, _btn_menu_add}}) {
        btn->setCheckable(true);
        _feature_group->addButton(btn, id);
        switches->addWidget(btn, 1);
        // clicked is not emitted by setChecked, so _switch_feature can check the button itself
        // without being called again. The capture is written id = id because a structured binding
        // cannot be captured by plain name before C++20.
        connect(btn, &QPushButton::clicked, this, [this, id = id] { _switch_feature(id); });
    }
    // Only marks the button; _switch_feature does not run, which it could not do here, as the
    // stack and the player are still to be made.
    _btn_menu_remove->setChecked(true);

    auto* params = make_label(core::tr("grp_params"));
    params->setObjectName(QStringLiteral("PanelTitle"));
    v->addWidget(params);
    _stack = new QStackedWidget();
    auto* remove_panel_area = make_panel_area();
    _panel = new RemovePanel();
    remove_panel_area->setWidget(_panel);
    auto* add_panel_area = make_panel_area();
    _panel_add = new AddWatermarkPanel(core::list_system_fonts());
    add_panel_area->setWidget(_panel_add);
    _stack->addWidget(remove_panel_area);
    _stack->addWidget(add_panel_area);
    _stack->setCurrentIndex(0);
    v->addWidget(_stack, 1);
    return left;
}

QWidget* MainWindow::_build_output_group() {
    // One bar across the window under the top bar, so the left column keeps
    // its height for the parameters.
    auto* bar = new QFrame();
    bar->setObjectName(QStringLiteral("OutputBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setStyleSheet(QStringLiteral(
        "#OutputBar { background-color:#202327; border-bottom:1px solid #30343a; }"));
    auto* h = new QHBoxLayout(bar);
    h->setContentsMargins(14, 5, 14, 5);
    h->setSpacing(6);

    auto* title = make_label(core::tr("grp_output"), "dim");
    title->setStyleSheet(QStringLiteral("font-weight:600;"));
    h->addWidget(title);
    h->addSpacing(8);
    h->addWidget(make_label(core::tr("out_dir")));
    _edt_outdir = new QLineEdit(qs(core::default_output_dir()));
    _edt_outdir->setObjectName(QStringLiteral("OutDir"));
    // Shows the start of a path too long for the field; by default the cursor sits at the end of
    // the text and the start is scrolled out of view.
    _edt_outdir->setCursorPosition(0);
    _edt_outdir->setMinimumWidth(140);
    auto* btn_browse = make_button(core::tr("btn_browse"));
    btn_browse->setObjectName(QStringLiteral("BrowseButton"));
    connect(btn_browse, &QPushButton::clicked, this, &MainWindow::_choose_outdir);
    h->addWidget(_edt_outdir, 1);
    h->addWidget(btn_browse);

    // Each entry shows a translated label and carries the core constant as its item data, so a
    // choice can be identified without regard to the interface language. The first pair in a list
    // is the default: suffix, original format, high quality and rename.
    auto combo = [](std::initializer_list<std::pair<const char*, std::string_view>> items) {
        auto* c = new QComboBox();
        for (const auto& [key, value] : items) c->addItem(core::tr(key), qs(value));
        c->setCurrentIndex(0);
        return c;
    };
    _cmb_naming = combo({{"naming_suffix", core::NAMING_SUFFIX},
                         {"naming_prefix", core::NAMING_PREFIX},
                         {"naming_sequence", core::NAMING_SEQUENCE}});
    _cmb_format = combo({{"fmt_original", core::FORMAT_ORIGINAL}, {"fmt_mp4", core::FORMAT_MP4}});
    _cmb_quality = combo({{"quality_high", core::QUALITY_HIGH},
                          {"quality_medium", core::QUALITY_MEDIUM},
                          {"quality_low", core::QUALITY_LOW}});
    _cmb_dup = combo({{"dup_rename", core::DUP_RENAME},
                      {"dup_overwrite", core::DUP_OVERWRITE},
                      {"dup_skip", core::DUP_SKIP}});
    _cmb_naming->setObjectName(QStringLiteral("Naming"));
    _cmb_format->setObjectName(QStringLiteral("Format"));
    _cmb_quality->setObjectName(QStringLiteral("Quality"));
    _cmb_dup->setObjectName(QStringLiteral("IfExists"));
    for (const auto& [key, box] :
         {std::pair{"naming", _cmb_naming}, std::pair{"out_format", _cmb_format},
          std::pair{"lbl_quality", _cmb_quality}, std::pair{"dup_policy", _cmb_dup}}) {
        h->addSpacing(10);
        auto* label = make_label(core::tr(key));
        // If the translated label holds a mnemonic, pressing it moves the focus to this box.
        label->setBuddy(box);
        h->addWidget(label);
        h->addWidget(box);
    }
    return bar;
}

QWidget* MainWindow::_build_right_column() {
    auto* right = new QWidget();
    auto* v = new QVBoxLayout(right);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* player_slot = new QWidget();
    player_slot->setObjectName(QStringLiteral("PlayerSlot"));
    player_slot->setStyleSheet(QStringLiteral("#PlayerSlot { background-color: #141517; }"));
    player_slot->setAttribute(Qt::WA_StyledBackground, true);
    auto* player_box = new QVBoxLayout(player_slot);
    player_box->setContentsMargins(0, 0, 0, 0);
    _player = new VideoPlayer();
    player_box->addWidget(_player);
    // As a child of the canvas the overlay shares its coordinate origin. No layout manages it, so
    // its size comes from _switch_feature and from the resize branch of eventFilter. It stays
    // hidden until feature 1 is chosen.
    _wm_editor = new WatermarkOverlay(_player->canvas);
    _wm_editor->hide();
    v->addWidget(player_slot, 1);

    // Fixed styles name their own widget: an unscoped rule would reach every child.
    auto* progress_row = new QWidget();
    progress_row->setObjectName(QStringLiteral("ProgressRow"));
    progress_row->setAttribute(Qt::WA_StyledBackground, true);
    progress_row->setStyleSheet(QStringLiteral("#ProgressRow { background-color:#26292d; }"));
    auto* ph = new QHBoxLayout(progress_row);
    ph->setContentsMargins(12, 4, 12, 4);
    _progress = new QProgressBar();
    _progress->setObjectName(QStringLiteral("Progress"));
    _progress->setValue(0);
    _progress->setFormat(core::tr("progress_idle"));
    ph->addWidget(_progress, 1);
    _btn_log_toggle = make_button(core::tr("log_toggle"), "flat");
    _btn_log_toggle->setObjectName(QStringLiteral("LogToggle"));
    _btn_log_toggle->setCheckable(true);
    _btn_log_toggle->setChecked(false);
    connect(_btn_log_toggle, &QPushButton::toggled, this, &MainWindow::_toggle_log);
    ph->addWidget(_btn_log_toggle);
    v->addWidget(progress_row);

    _log_panel = new QWidget();
    _log_panel->setObjectName(QStringLiteral("LogPanel"));
    _log_panel->setAttribute(Qt::WA_StyledBackground, true);
    _log_panel->setStyleSheet(
        QStringLiteral("#LogPanel { background-color:#22252a; border-top:1px solid #30343a; }"));
    auto* lv = new QVBoxLayout(_log_panel);
    lv->setContentsMargins(10, 4, 10, 6);
    auto* head = new QHBoxLayout();
    head->addWidget(make_label(core::tr("log_title"), "dim"));
    head->addStretch(1);
    auto* btn_export_log = make_button(core::tr("btn_export_log"), "flat");
    btn_export_log->setObjectName(QStringLiteral("ExportLogButton"));
    connect(btn_export_log, &QPushButton::clicked, this, &MainWindow::export_log);
    head->addWidget(btn_export_log);
    lv->addLayout(head);
    _log_box = new QPlainTextEdit();
    _log_box->setObjectName(QStringLiteral("LogText"));
    _log_box->setReadOnly(true);
    // The view drops its oldest lines beyond this limit; the whole log stays in _log_lines, from
    // which export_log writes.
    _log_box->setMaximumBlockCount(LOG_VIEW_LINES);
    _log_box->setMaximumHeight(110);
    lv->addWidget(_log_box);
    _log_panel->hide();
    v->addWidget(_log_panel);

    auto* strip_slot = new QWidget();
    // Kept as a member so that _place_log can hide the strip together with its surroundings.
    _strip_slot = strip_slot;
    strip_slot->setObjectName(QStringLiteral("ThumbArea"));
    strip_slot->setAttribute(Qt::WA_StyledBackground, true);
    auto* strip_box = new QVBoxLayout(strip_slot);
    strip_box->setContentsMargins(0, 0, 0, 0);
    _strip = new ThumbStrip();
    strip_box->addWidget(_strip);
    v->addWidget(strip_slot);
    return right;
}

// Every line goes to two places: the unlimited list for export and the limited view on screen.
// Appending to the view alone would leave the line out of the exported file.
void MainWindow::log(const QString& text) {
    _log_lines << text;
    _log_box->appendPlainText(text);
}

void MainWindow::_toggle_log(bool show) {
    _log_panel->setVisible(show);
    _place_log();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    _place_log();
}

// Shares the height between the log and the thumbnail strip. With the log closed the strip is
// shown; with it open the strip stays only if the window is at least LOG_BESIDE_STRIP_MIN_HEIGHT
// high. Both the toggle and a resize call this, because either can change the answer. It returns
// early while one of the two widgets is still missing.
void MainWindow::_place_log() {
    if (!_strip_slot || !_btn_log_toggle) return;
    const bool log_open = _btn_log_toggle->isChecked();
    _strip_slot->setVisible(!log_open || height() >= LOG_BESIDE_STRIP_MIN_HEIGHT);
}

void MainWindow::export_log() {
    const QString path = save_file_dialog(this, core::tr("dlg_export_log"),
                                          QDir::current().filePath(QStringLiteral("log.txt")),
                                          core::tr("filter_text"));
    if (path.isEmpty()) return;
    QString text = _log_lines.join(QLatin1Char('\n'));
#ifdef _WIN32
    // The file is opened without the Text flag, so Qt converts no line ends and they are changed
    // here.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
#endif
    QFile file(path);
    const QByteArray bytes = text.toUtf8();
    // Opening already empties an existing file, so a later failure leaves it incomplete. QFile
    // buffers its output: a full disk may show up only in flush(), which is why that is checked as
    // well as the byte count.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        show_message(this, BoxKind::Critical, core::tr("dlg_export_fail"), file.errorString());
        return;
    }
    file.close();
    // Logged after the write, so an exported file does not contain the line about its own export.
    log(core::tr("log_exported") + path);
}

void MainWindow::show_about() {
    // A hook, when set, takes the place of the modal box, which would otherwise block the caller
    // until someone closes it.
    if (dialog_hooks().message) {
        dialog_hooks().message(BoxKind::Information, core::tr("about_title"),
                               core::tr("about_text"));
        return;
    }
    QMessageBox::about(this, core::tr("about_title"), core::tr("about_text"));
}

// Returns the dialog unshown, so it can be examined without entering exec(). The window is its
// parent and would keep it until its own end; a caller that is done sooner must delete it.
QDialog* MainWindow::_build_third_party_dialog() {
    auto* dlg = new QDialog(this);
    dlg->setWindowTitle(core::tr("third_party_title"));
    dlg->setModal(true);
    dlg->resize(600, 560);
    auto* v = new QVBoxLayout(dlg);
    auto* text = new QPlainTextEdit();
    text->setObjectName(QStringLiteral("ThirdPartyText"));
    text->setReadOnly(true);
#ifdef _WIN32
    text->setPlainText(core::tr("msg_third_party", std::string(core::FFMPEG_BUNDLED_VERSION),
                                std::string(core::SUPPORT_EMAIL)));
#else
    // This build bundles no FFmpeg; it names what it does ship and where the
    // licence texts were installed.
    text->setPlainText(
        core::tr("msg_third_party_linux", core::platform::resource_path("licenses")));
#endif
    v->addWidget(text, 1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* close = make_button(core::tr("btn_close"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, dlg, &QDialog::accept);
    row->addWidget(close);
    v->addLayout(row);
    return dlg;
}

void MainWindow::show_third_party() {
    QDialog* dlg = _build_third_party_dialog();
    dlg->exec();
    // Without this, each opening would leave one more hidden dialog among the window's children.
    dlg->deleteLater();
}

void MainWindow::open_website() {
    const QString address = qs(core::OFFICIAL_WEBSITE);
    // If the desktop cannot open the address, the user gets it in a box to copy from.
    if (!open_with_desktop(QUrl(address)))
        show_copyable(this, BoxKind::Information, core::tr("tb_website"),
                      core::tr("msg_website_failed"), address);
}

void MainWindow::_update_statusbar() {
    const auto& path = _videos.current();
    // Both no current path and a path without a record lead to a null pointer here, and the bar
    // then shows the "none" text beside the video count.
    const core::VideoRecord* rec = path ? _videos.find(*path) : nullptr;
    const QString current = rec ? qs(rec->name) : core::tr("status_none");
    _lbl_status->setText(core::tr("statusbar_fmt", static_cast<int>(_videos.size()), current));
}

// Makes feature idx the current one: 0 is removing, 1 is adding a watermark. The page, the button,
// the text tick and the overlays on the canvas change together, so other code should switch
// through here and not set one of them alone.
void MainWindow::_switch_feature(int idx) {
    _feature_idx = idx;
    _stack->setCurrentIndex(idx);
    // Matters when the call did not come from a click on the button itself.
    if (QAbstractButton* b = _feature_group->button(idx)) b->setChecked(true);
    if (idx == 1) {
        // Entering the add feature ticks the text watermark for the user until _wm_text_touched is
        // set; leaving it always clears the tick.
        if (!_wm_text_touched) _set_chk_text(true);
    } else {
        _set_chk_text(false);
    }
    _player->roi->setVisible(idx == 0);
    // Regions stay visible during a batch but cannot be edited.
    _player->roi->set_editing(idx == 0 && !_runs->batch_running());
    _wm_editor->setVisible(idx == 1);
    if (idx == 1) {
        // Brings the overlay to the canvas's present size and above its sibling widgets, the
        // region overlay among them, before its contents are refreshed.
        _wm_editor->setGeometry(_player->canvas->rect());
        _wm_editor->raise();
        _refresh_wm_overlay();
    }
    _refresh_marks();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Once _closing is set, a further close event does not ask again.
    if (_runs->batch_running() && !_closing) {
        // The run may end while the question is open: its summary waits for
        // the answer, and is dropped if the answer is to quit.
        _asking_to_quit = true;
        const bool quit =
            ask_yes_no(this, core::tr("dlg_quit_title"), core::tr("msg_quit_running"));
        _asking_to_quit = false;
        if (!quit) {
            event->ignore();
            if (_held_summary) {
                // The summary is taken out of the member before the box opens, because the box
                // runs its own event loop and the member must not still hold a message already
                // being shown.
                const auto [title, text] = *std::exchange(_held_summary, std::nullopt);
                if (show_message_with_action(this, title, text, core::tr("btn_open_output")))
                    _open_output_folder();
            }
            return;
        }
        _held_summary.reset();
    }
    // From here on an ending run shows nothing; shutdown cancels the runs and
    // waits, and the pipeline deletes their unfinished outputs.
    _closing = true;
    // Read from the controls before any part is shut down.
    save_window_settings(_collect_settings());
    _player->shutdown();
    _strip->shutdown();
    _runs->shutdown();
    QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject* obj, QEvent* event) {
    // The watermark overlay lies exactly over the canvas.
    if (event->type() == QEvent::Resize && _player && obj == _player->canvas) {
        _wm_editor->setGeometry(_player->canvas->rect());
        _wm_editor->update();
    }
    auto* w = qobject_cast<QWidget*>(obj);
    // Drops objects that are not widgets, such as the native QWindow that receives a key before
    // the widget does, so one press is not handled at both levels. Dialogs, menus and combo box
    // popups are windows of their own and keep their keys too.
    if (!w || w->window() != this) return QMainWindow::eventFilter(obj, event);
    // Qt offers a key that a widget ignores to its parent, and the filter sees it again each time.
    // A shortcut that reports false should therefore have changed nothing.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
        _handle_shortcut(static_cast<QKeyEvent*>(event)))
        return true;
    // A wheel turn over a value control without the focus scrolls its panel.
    if (event->type() == QEvent::Wheel && is_value_control(w) && !w->hasFocus()) {
        // Looks upwards for the nearest scroll area and hands the wheel event to its viewport. If
        // there is none, the control gets the event after all.
        for (QWidget* up = w->parentWidget(); up; up = up->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
                QCoreApplication::sendEvent(area->viewport(), event);
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(obj, event);
}

// Returns true when the key is used up and must not reach the focused control. The order is
// releases, then chords that work wherever the focus is, then Enter on a button, and last the
// single keys that the focused control may claim first.
bool MainWindow::_handle_shortcut(QKeyEvent* event) {
    // Every key the window answers, in one place. A control with the focus
    // keeps the keys it uses (see focus_uses_key); the window takes the rest.
    const int key = event->key();
    // Drops the keypad flag among others. Enter on the number pad carries it, and with it the
    // exact comparisons below would fail.
    const Qt::KeyboardModifiers mods =
        event->modifiers() &
        (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    const bool running = _runs->batch_running();

    // A held R shows the result; its release is the only release the window reads.
    if (event->type() == QEvent::KeyRelease) {
        if (key != Qt::Key_R || mods != Qt::NoModifier ||
            focus_uses_key(QApplication::focusWidget(), key, mods))
            return false;
        // A held key can send repeated releases; the flag lets the player tell those from the real
        // one.
        return _player->hold_result(false, event->isAutoRepeat());
    }

    // Chords and function keys, wherever the focus is.
    if (mods == Qt::ControlModifier && key == Qt::Key_O) {
        // During a batch the dialog stays shut, yet the key is still consumed, so the focused
        // control does not act on it either.
        if (!running) _add_videos_dialog();
        return true;
    }
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_O) {
        if (!running) _add_folder_dialog();
        return true;
    }
    if (mods == Qt::ControlModifier && enter) {
        start_processing();
        return true;
    }
    if (mods == Qt::NoModifier && key == Qt::Key_F1) {
        show_about();
        return true;
    }
    // With no batch running, Escape falls through to the end and is left to the focused control.
    if (mods == Qt::NoModifier && key == Qt::Key_Escape && running) {
        cancel_processing();
        return true;
    }

    QWidget* focus = QApplication::focusWidget();
    // A focused push button is pressed with Enter as with Space.
    if (mods == Qt::NoModifier && enter) {
        if (auto* button = qobject_cast<QPushButton*>(focus); button && button->isEnabled()) {
            button->click();
            return true;
        }
    }
    // Chords with Ctrl, Alt or Meta not handled above go on to the control. Shift alone passes, so
    // Shift+Left steps back just as Left does.
    if ((mods & ~Qt::ShiftModifier) || focus_uses_key(focus, key, mods)) return false;
    switch (key) {
        case Qt::Key_Space:
            _player->toggle_play();
            return true;
        case Qt::Key_Left:
            _player->step_back();
            return true;
        case Qt::Key_Right:
            _player->step_forward();
            return true;
        case Qt::Key_Home:
            _player->seek_to(0.0);
            return true;
        case Qt::Key_End:
            // Before a video is loaded there is no duration to seek to; the key is consumed
            // without effect.
            if (const auto info = _player->video_info()) _player->seek_to(info->duration);
            return true;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            // Where nothing was deleted, or in the add feature, the result is false and the key
            // travels on.
            return _feature_idx == 0 && _player->roi->delete_selected();
        case Qt::Key_R:
            // Shift got past the test above, but the release branch accepts R only without
            // modifiers, so a hold begun with Shift+R might not be ended by its release.
            if (mods != Qt::NoModifier) return false;
            return _player->hold_result(true, event->isAutoRepeat());
        default:
            return false;
    }
}

}  // namespace ui
