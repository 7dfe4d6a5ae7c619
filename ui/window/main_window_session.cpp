// What the window remembers: its settings between sessions, and everything
// the user set up across a change of language.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStatusBar>

#include "core/base/region.h"
#include "core/i18n/i18n.h"
#include "core/watermark/watermark.h"
#include "ui/base/qt_language.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/thumb_strip.h"
#include "ui/window/main_window.h"
#include "ui/window/run_controller.h"

namespace ui {

namespace {

// An empty value, or one the box does not offer, leaves the present choice alone, so an outdated
// saved setting does no harm.
void select_data(QComboBox* box, const QString& data) {
    if (data.isEmpty()) return;
    if (const int i = box->findData(data); i >= 0) box->setCurrentIndex(i);
}

}  // namespace

// Reads each combo box's item data, not its visible text, so the values still match after the
// widgets are rebuilt in another language. Both saving before a batch and _rebuild_ui depend on
// this.
WindowSettings MainWindow::_collect_settings() const {
    WindowSettings s;
    s.out_dir = _edt_outdir->text().trimmed();
    s.naming = _cmb_naming->currentData().toString();
    s.format = _cmb_format->currentData().toString();
    s.quality = _cmb_quality->currentData().toString();
    s.dup_policy = _cmb_dup->currentData().toString();
    const RemoveSettings removal = _panel->collect();
    s.mode = QString::fromStdString(removal.mode);
    s.strength = removal.strength;
    s.apply_all = removal.apply_all;
    s.geometry = saveGeometry();
    return s;
}

// Absent values leave their controls as built, so a partly filled record is fine.
void MainWindow::_apply_settings(const WindowSettings& s) {
    if (!s.out_dir.isEmpty()) {
        _edt_outdir->setText(s.out_dir);
        // setText leaves the cursor at the end, which would show only the tail of a long path.
        _edt_outdir->setCursorPosition(0);
    }
    select_data(_cmb_naming, s.naming);
    select_data(_cmb_format, s.format);
    select_data(_cmb_quality, s.quality);
    select_data(_cmb_dup, s.dup_policy);
    if (const auto mode = core::parse_mode(s.mode.toStdString())) {
        QRadioButton* rb = *mode == core::RemovalMode::blur     ? _panel->rb_blur
                           : *mode == core::RemovalMode::mosaic ? _panel->rb_mosaic
                                                                : _panel->rb_smart;
        rb->setChecked(true);
    }
    // Strength and apply-to-all are tested for presence, not value: a stored 0 or false is still
    // applied.
    if (s.strength) _panel->sld_strength->setValue(*s.strength);
    if (s.apply_all) _panel->chk_apply_all->setChecked(*s.apply_all);
    // Read back from the panel, so the model agrees with the checkbox even if the record held no
    // value.
    _videos.set_apply_all(_panel->collect().apply_all);
    // restoreGeometry keeps the window on a screen that exists now.
    if (!s.geometry.isEmpty()) restoreGeometry(s.geometry);
}

// The language is set before anything is rebuilt, because the new widgets take their texts from
// it. During a batch only the flag is set, and _on_batch_finished does the rebuild.
void MainWindow::switch_language(const QString& code) {
    if (code.toStdString() == core::get_language()) return;
    core::set_language(code);
    use_qt_language(core::get_language());  // Qt's dialogs opened from now on
    if (_runs->batch_running()) {
        _rebuild_after_run = true;  // the running batch's widgets stay until it ends
        return;
    }
    _rebuild_ui();
}

// Works in three steps: read what the old widgets hold, delete them, build new ones and fill them.
// The video list and the runs are not widgets' state and stay as they are. Anything newly added
// that lives only in a widget must be read before the deletion.
void MainWindow::_rebuild_ui() {
    _rebuild_after_run = false;
    WindowSettings settings = _collect_settings();
    // _apply_settings skips an empty geometry.
    settings.geometry.clear();  // the window itself stays where it is
    const core::AddWatermarkSettings marks = _panel_add->collect();
    const QString log_text = _log_box->toPlainText();
    const bool log_open = _btn_log_toggle->isChecked();
    const int feature = _feature_idx;
    const bool text_touched = _wm_text_touched;

    _player->shutdown();
    _strip->shutdown();
    // The event filter looks at the player: it must not see the one being deleted.
    _player = nullptr;
    _strip_slot = nullptr;
    // takeCentralWidget hands over ownership, so the old tree is deleted here, before new controls
    // with the same object names are built. The button group and the status bar's labels are not
    // part of that tree and are deleted separately.
    QWidget* old = takeCentralWidget();
    delete old;
    delete _feature_group;
    for (QLabel* label : {_lbl_status, _lbl_import_note}) {
        statusBar()->removeWidget(label);
        delete label;
    }

    _build_ui();
    _apply_settings(settings);
    _log_box->setPlainText(log_text);
    _btn_log_toggle->setChecked(log_open);
    {
        // The list already has this order, so the sort box is set without signalling a change. The
        // box's entries must be in the order of the enum's values.
        const QSignalBlocker block(_strip->cmb_sort);
        _strip->cmb_sort->setCurrentIndex(static_cast<int>(_videos.order()));
    }
    _refresh_strip();
    // The path is copied, so _select does not work on a reference into the list it may change.
    if (const auto current = _videos.current()) _select(*current);
    _wm_text_touched = text_touched;
    _switch_feature(feature);
    _panel_add->apply(marks);
    _update_statusbar();
    _refresh_wm_overlay();
    _refresh_marks();
    // Comes last so that the line lands in the new log box, after the restored text.
    for (const core::Language& lang : core::SUPPORTED)
        if (core::get_language() == lang.code)
            log(core::tr("lang_switched", QString::fromUtf8(lang.display_name)));
}

}  // namespace ui
