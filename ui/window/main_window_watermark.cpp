// The added watermarks on the canvas: layers rendered by the engine at the
// current video's size, shown on the watermark overlay, and the overlay's drags
// written back into the add-watermark panel, which holds the settings.
#include <algorithm>
#include <cmath>

#include <QCheckBox>

#include "core/i18n/i18n.h"
#include "core/watermark/watermark.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/video/wm_editor.h"
#include "ui/window/main_window.h"
#include "ui/window/watermark_layers.h"

namespace ui {

std::pair<int, int> MainWindow::_current_video_dims() const {
    return _videos.current_dims();
}

void MainWindow::_refresh_wm_overlay(bool live) {
    if (_feature_idx != 1) return;
    const auto [video_w, video_h] = _current_video_dims();
    _wm_editor->set_video_size(video_w, video_h);
    // A drag renders at the size the canvas shows; its end at the video's.
    const double scale = live && video_w > 0 && video_h > 0
                             ? std::min({1.0, double(_player->canvas->width()) / video_w,
                                         double(_player->canvas->height()) / video_h})
                             : 1.0;
    const int vw = std::max(1, static_cast<int>(std::lround(video_w * scale)));
    const int vh = std::max(1, static_cast<int>(std::lround(video_h * scale)));
    const auto layers = _panel_add->is_enabled() && video_w > 0
                            ? preview_layers(_panel_add->collect(), vw, vh)
                            : std::map<QString, PreviewLayer>{};
    for (const char* name : {"text", "image"}) {
        const QString kind = QString::fromLatin1(name);
        const auto it = layers.find(kind);
        if (it == layers.end()) {
            _wm_editor->set_pixmap(kind, std::nullopt);
            continue;
        }
        const PreviewLayer& l = it->second;
        _wm_editor->set_pixmap(kind, rgba_to_pixmap(l.rgba));
        _wm_editor->set_geom(kind, l.fx, l.fy, static_cast<double>(l.rgba.cols) / vw,
                             static_cast<double>(l.rgba.rows) / vh, l.angle);
    }
    _warn_missing_glyphs();
}

void MainWindow::_warn_missing_glyphs() {
    // Said once per text: characters that no installed font can draw come out
    // as empty boxes in the picture and in the files.
    const core::AddWatermarkSettings s = _panel_add->collect();
    std::u32string missing;
    if (s.text && s.text->enabled && !s.text->content.empty())
        missing = core::missing_glyphs(s.text->content, s.text->font_path);
    const QString chars = QString::fromUcs4(missing.data(), static_cast<qsizetype>(missing.size()));
    if (!chars.isEmpty() && chars != _last_missing_glyphs)
        log(core::tr("log_missing_glyphs", chars));
    _last_missing_glyphs = chars;
}

std::shared_ptr<const core::AddWatermarkSettings> MainWindow::_collect_add_wm() const {
    const auto [vw, vh] = _current_video_dims();
    if (!_panel_add->is_enabled()) return nullptr;
    return run_watermarks(_panel_add->collect(), vw, vh);
}

void MainWindow::_on_wm_drag_begin(const QString& kind) {
    _wm_snap = _panel_add->snapshot_size(kind);
}

void MainWindow::_on_wm_move(const QString& kind, double fx, double fy) {
    _panel_add->set_pos(kind, fx, fy);
}

void MainWindow::_on_wm_resize(const QString& kind, double factor) {
    _panel_add->set_size(kind, std::max(2.0, _wm_snap * factor));
    _refresh_wm_overlay(true);
}

void MainWindow::_on_wm_rotate(const QString& kind, double angle) {
    _panel_add->set_rotation(kind, angle);
    _refresh_wm_overlay(true);
}

void MainWindow::_on_wm_edit_end() {
    _refresh_wm_overlay();
    _refresh_marks();
}

void MainWindow::_set_chk_text(bool checked) {
    _programmatic = true;
    _panel_add->chk_text->setChecked(checked);
    _programmatic = false;
}

void MainWindow::_on_wm_text_user_state() {
    if (!_programmatic) _wm_text_touched = true;
}

}  // namespace ui
