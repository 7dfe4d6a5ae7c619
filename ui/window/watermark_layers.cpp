/*
 * Renders the added text and image watermarks as separate, unrotated layers and works out where
 * each one sits. preview_layers does the main work: it builds a key from what shapes a part's
 * pixels, takes the layer from a per-thread memo or renders it, then resolves its centre.
 * run_watermarks goes through the same function, so a run gets the positions the preview shows.
 * watermark_key stands apart from the memo keys: it also covers positions, angles and the enabled
 * flags.
 */
#include "ui/window/watermark_layers.h"

#include <deque>
#include <filesystem>
#include <optional>
#include <sstream>

#include <QImage>

#include "core/base/platform.h"
#include "core/watermark/watermark.h"

namespace ui {

namespace {

// Layers rendered lately, newest first; a few, so switching back and forth
// between two looks stays cheap.
constexpr std::size_t LAYER_MEMO_SIZE = 6;

using LayerMemo = std::deque<std::pair<std::string, std::optional<cv::Mat>>>;

// Returns the layer kept under `key`, or calls `render` and keeps its result. An empty result is
// kept too, so a look that can't be drawn is not tried again while its entry lasts. The returned
// Mat shares its pixels with the memo: clone it before drawing on it.
template <typename Render>
std::optional<cv::Mat> remembered(LayerMemo& memo, const std::string& key, Render render) {
    for (auto it = memo.begin(); it != memo.end(); ++it)
        if (it->first == key) {
            if (it != memo.begin()) {
                // Moved out first because the erase invalidates `it`; the return below leaves the
                // loop before the iterator is used again.
                auto entry = std::move(*it);
                memo.erase(it);
                memo.push_front(std::move(entry));
            }
            return memo.front().second;
        }
    // render() runs before the insertion, so a throw from it leaves the memo unchanged. A seventh
    // look then pushes out the one unused longest.
    memo.emplace_front(key, render());
    if (memo.size() > LAYER_MEMO_SIZE) memo.pop_back();
    return memo.front().second;
}

// The file's size and time: an edited logo renders again.
std::string file_stamp(const std::string& path) {
    // The error_code overloads keep a missing file from throwing: it gets a constant stamp, which
    // changes once the file appears.
    std::error_code ec;
    const auto p = core::platform::fs_path(path);
    const auto size = std::filesystem::file_size(p, ec);
    const auto time = std::filesystem::last_write_time(p, ec);
    std::ostringstream out;
    out << (ec ? 0 : size) << '@' << time.time_since_epoch().count();
    return out.str();
}

}  // namespace

std::string watermark_key(const core::AddWatermarkSettings& s, int vw, int vh) {
    std::ostringstream k;
    // Seventeen digits tell any two doubles apart; with the default six, 0.1234567 and 0.1234568
    // would give the same key.
    k.precision(17);
    k << vw << 'x' << vh;
    // The \x1f keeps free texts apart: content "ab" with font "c" must not read like "a" with
    // "bc".
    if (const auto& t = s.text)
        k << "|t" << t->enabled << '\x1f' << t->content << '\x1f' << t->font_path << '\x1f'
          << t->size_pct << ',' << t->color[0] << ',' << t->color[1] << ',' << t->color[2] << ','
          << t->opacity << ',' << t->rotation << ',' << t->pos_mode << ',' << t->pos_key << ','
          << t->fx << ',' << t->fy;
    if (const auto& im = s.image)
        k << "|i" << im->enabled << '\x1f' << im->path << '\x1f' << file_stamp(im->path) << ','
          << im->scale_pct << ',' << im->opacity << ',' << im->rotation << ',' << im->pos_mode
          << ',' << im->pos_key << ',' << im->fx << ',' << im->fy;
    return k.str();
}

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
        // One memo per thread needs no lock, and one per kind means that trying out logos doesn't
        // push out text layers.
        static thread_local LayerMemo memo;
        // The key takes the pixel size, not its factors: 5% of 1080 and 10% of 540 are both 54 px
        // and share a layer.
        const double px = vh * t.size_pct / 100.0;
        std::ostringstream key;
        key.precision(17);
        key << t.content << '\x1f' << t.font_path << '\x1f' << px << ',' << t.color[0] << ','
            << t.color[1] << ',' << t.color[2] << ',' << t.opacity;
        if (auto layer = remembered(memo, key.str(), [&] {
                return core::render_text_layer(t.content, t.font_path, px, t.color, t.opacity, 0);
            })) {
            // Resolved after rendering, since the position depends on the layer's own size, taken
            // here before rotation.
            const auto [fx, fy] =
                resolve_position(t.pos_mode, t.pos_key, t.fx, t.fy, *layer, vw, vh);
            out[QStringLiteral("text")] = {*layer, fx, fy, static_cast<double>(t.rotation)};
        }
    }
    if (s.image && s.image->enabled) {
        const auto& im = *s.image;
        static thread_local LayerMemo memo;
        const double target_w = vw * im.scale_pct / 100.0;
        std::ostringstream key;
        key.precision(17);
        key << im.path << '\x1f' << file_stamp(im.path) << ',' << target_w << ',' << im.opacity;
        if (auto layer = remembered(memo, key.str(), [&] {
                return core::render_image_layer(im.path, target_w, im.opacity, 0);
            })) {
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
    // A copy, so the caller's settings keep their own fractions.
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
    // `view` only borrows the Mat's memory, so copy() gives the pixmap pixels of its own. The
    // layer must be 8-bit RGBA; passing its step allows for padded rows.
    const QImage view(layer.data, layer.cols, layer.rows, static_cast<qsizetype>(layer.step),
                      QImage::Format_RGBA8888);
    return QPixmap::fromImage(view.copy());
}

}  // namespace ui
