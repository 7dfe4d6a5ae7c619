// The added watermarks on the canvas: layers rendered by the engine at the
// current video's size, shown on the watermark overlay, and the overlay's drags
// written back into the add-watermark panel, which holds the settings.
#include <QCheckBox>
#include <QImage>
#include <QPixmap>

#include "core/i18n/i18n.h"
#include "core/watermark/watermark.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/video/wm_editor.h"
#include "ui/window/main_window.h"

namespace ui {

std::pair<int, int> MainWindow::_current_video_dims() const {
    return _current_dims();
}

std::pair<double, double> MainWindow::_resolve_pos(const std::string& pos_mode,
                                                   const std::string& pos_key, double fx, double fy,
                                                   const cv::Mat& layer, int vw, int vh) {
    return core::resolve_position(pos_mode, pos_key, fx, fy, layer.cols, layer.rows, vw, vh);
}

std::map<QString, MainWindow::PreviewLayer> MainWindow::_wm_preview_layers() const {
    std::map<QString, PreviewLayer> out;
    const auto [vw, vh] = _current_video_dims();
    if (vw <= 0 || vh <= 0 || !panel_add->is_enabled()) return out;
    const core::AddWatermarkSettings s = panel_add->collect();
    if (s.text && s.text->enabled) {
        const auto& t = *s.text;
        if (auto layer = core::render_text_layer(t.content, t.font_path, vh * t.size_pct / 100.0,
                                                 t.color, t.opacity, 0)) {
            const auto [fx, fy] = _resolve_pos(t.pos_mode, t.pos_key, t.fx, t.fy, *layer, vw, vh);
            out[QStringLiteral("text")] = {*layer, fx, fy, static_cast<double>(t.rotation)};
        }
    }
    if (s.image && s.image->enabled) {
        const auto& im = *s.image;
        if (auto layer =
                core::render_image_layer(im.path, vw * im.scale_pct / 100.0, im.opacity, 0)) {
            const auto [fx, fy] =
                _resolve_pos(im.pos_mode, im.pos_key, im.fx, im.fy, *layer, vw, vh);
            out[QStringLiteral("image")] = {*layer, fx, fy, static_cast<double>(im.rotation)};
        }
    }
    return out;
}

QPixmap MainWindow::_rgba_to_qpixmap(const cv::Mat& layer) {
    const QImage view(layer.data, layer.cols, layer.rows, static_cast<qsizetype>(layer.step),
                      QImage::Format_RGBA8888);
    return QPixmap::fromImage(view.copy());
}

void MainWindow::_refresh_wm_overlay() {
    if (_feature_idx != 1) return;
    const auto [vw, vh] = _current_video_dims();
    wm_editor->set_video_size(vw, vh);
    const auto layers = _wm_preview_layers();
    for (const char* name : {"text", "image"}) {
        const QString kind = QString::fromLatin1(name);
        const auto it = layers.find(kind);
        if (it == layers.end()) {
            wm_editor->set_pixmap(kind, std::nullopt);
            continue;
        }
        const PreviewLayer& l = it->second;
        wm_editor->set_pixmap(kind, _rgba_to_qpixmap(l.rgba));
        wm_editor->set_geom(kind, l.fx, l.fy, static_cast<double>(l.rgba.cols) / vw,
                            static_cast<double>(l.rgba.rows) / vh, l.angle);
    }
    _warn_missing_glyphs();
}

void MainWindow::_warn_missing_glyphs() {
    // Said once per text: characters that no installed font can draw come out
    // as empty boxes in the picture and in the files.
    const core::AddWatermarkSettings s = panel_add->collect();
    std::u32string missing;
    if (s.text && s.text->enabled && !s.text->content.empty())
        missing = core::missing_glyphs(s.text->content, s.text->font_path);
    const QString chars = QString::fromUcs4(missing.data(), static_cast<qsizetype>(missing.size()));
    if (!chars.isEmpty() && chars != _last_missing_glyphs)
        log(core::tr("log_missing_glyphs", chars));
    _last_missing_glyphs = chars;
}

std::shared_ptr<const core::AddWatermarkSettings> MainWindow::_collect_add_wm() const {
    const auto layers = _wm_preview_layers();
    if (layers.empty()) return nullptr;
    auto record = std::make_shared<core::AddWatermarkSettings>(panel_add->collect());
    if (const auto it = layers.find(QStringLiteral("text")); it != layers.end() && record->text) {
        record->text->fx = it->second.fx;
        record->text->fy = it->second.fy;
    } else {
        record->text.reset();  // nothing to draw: left out of the run
    }
    if (const auto it = layers.find(QStringLiteral("image")); it != layers.end() && record->image) {
        record->image->fx = it->second.fx;
        record->image->fy = it->second.fy;
    } else {
        record->image.reset();
    }
    return record;
}

void MainWindow::_on_wm_drag_begin(const QString& kind) {
    _wm_snap = panel_add->snapshot_size(kind);
}

void MainWindow::_on_wm_move(const QString& kind, double fx, double fy) {
    panel_add->set_pos(kind, fx, fy);
}

void MainWindow::_on_wm_resize(const QString& kind, double factor) {
    panel_add->set_size(kind, std::max(2.0, _wm_snap * factor));
    _refresh_wm_overlay();
}

void MainWindow::_on_wm_rotate(const QString& kind, double angle) {
    panel_add->set_rotation(kind, angle);
    _refresh_wm_overlay();
}

void MainWindow::_on_wm_edit_end() {
    _refresh_wm_overlay();
    _refresh_marks();
}

void MainWindow::_set_chk_text(bool checked) {
    _programmatic = true;
    panel_add->chk_text->setChecked(checked);
    _programmatic = false;
}

void MainWindow::_on_wm_text_user_state() {
    if (!_programmatic) _wm_text_touched = true;
}

}  // namespace ui
