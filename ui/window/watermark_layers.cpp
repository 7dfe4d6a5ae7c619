#include "ui/window/watermark_layers.h"

#include <QImage>

#include "core/watermark/watermark.h"

namespace ui {

std::pair<double, double> resolve_position(const std::string& pos_mode, const std::string& pos_key,
                                           double fx, double fy, const cv::Mat& layer, int vw,
                                           int vh) {
    return core::resolve_position(pos_mode, pos_key, fx, fy, layer.cols, layer.rows, vw, vh);
}

std::map<QString, PreviewLayer> preview_layers(const core::AddWatermarkSettings& s, int vw,
                                               int vh) {
    std::map<QString, PreviewLayer> out;
    if (vw <= 0 || vh <= 0) return out;
    if (s.text && s.text->enabled) {
        const auto& t = *s.text;
        if (auto layer = core::render_text_layer(t.content, t.font_path, vh * t.size_pct / 100.0,
                                                 t.color, t.opacity, 0)) {
            const auto [fx, fy] =
                resolve_position(t.pos_mode, t.pos_key, t.fx, t.fy, *layer, vw, vh);
            out[QStringLiteral("text")] = {*layer, fx, fy, static_cast<double>(t.rotation)};
        }
    }
    if (s.image && s.image->enabled) {
        const auto& im = *s.image;
        if (auto layer =
                core::render_image_layer(im.path, vw * im.scale_pct / 100.0, im.opacity, 0)) {
            const auto [fx, fy] =
                resolve_position(im.pos_mode, im.pos_key, im.fx, im.fy, *layer, vw, vh);
            out[QStringLiteral("image")] = {*layer, fx, fy, static_cast<double>(im.rotation)};
        }
    }
    return out;
}

std::shared_ptr<const core::AddWatermarkSettings> run_watermarks(
    const core::AddWatermarkSettings& s, int vw, int vh) {
    const auto layers = preview_layers(s, vw, vh);
    if (layers.empty()) return nullptr;
    auto record = std::make_shared<core::AddWatermarkSettings>(s);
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

QPixmap rgba_to_pixmap(const cv::Mat& layer) {
    const QImage view(layer.data, layer.cols, layer.rows, static_cast<qsizetype>(layer.step),
                      QImage::Format_RGBA8888);
    return QPixmap::fromImage(view.copy());
}

}  // namespace ui
