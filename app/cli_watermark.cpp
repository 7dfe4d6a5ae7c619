#include "app/cli_watermark.h"

#include <algorithm>
#include <filesystem>

#include <QList>
#include <QString>

#include "app/cli_args.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/watermark/font_fallback.h"
#include "core/watermark/fonts.h"

namespace cli {

const char* const WATERMARK_USAGE =
    "added watermarks (stamped on every output):\n"
    "  --text TEXT               a text watermark (up to 100 characters; \\n breaks lines)\n"
    "  --font FILE               font file (default: Microsoft YaHei when installed, else an\n"
    "                            installed font that draws Chinese and the text, else the\n"
    "                            built-in DejaVu Sans; missing characters come from any\n"
    "                            installed font that has them)\n"
    "  --text-size 2..40         text height in % of the video height (default 8)\n"
    "  --text-color R,G,B|#RRGGBB  (default white)\n"
    "  --text-opacity 0..100     (default 100)\n"
    "  --text-rotation -180..180 degrees clockwise (default 0)\n"
    "  --text-pos KEY|FX,FY      grid cell tl tc tr cl cc cr bl bc br, or a centre in\n"
    "                            fractions of the frame (default br)\n"
    "  --image FILE              a PNG, JPEG or BMP logo\n"
    "  --image-width 5..100      logo width in % of the video width (default 25)\n"
    "  --image-opacity 0..100, --image-rotation -180..180, --image-pos KEY|FX,FY  as for text\n";

namespace {

std::optional<int> int_in(const std::string& v, int lo, int hi) {
    auto n = core::parse_integer(v);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return static_cast<int>(*n);
}

template <typename Entry>
bool set_position(Entry& e, const std::string& v) {
    for (auto key : core::GRID_KEYS) {
        if (v == key) {
            e.pos_mode = "grid";
            e.pos_key = v;
            return true;
        }
    }
    const auto comma = v.find(',');
    if (comma == std::string::npos) return false;
    auto fx = parse_number(v.substr(0, comma));
    auto fy = parse_number(v.substr(comma + 1));
    if (!fx || !fy || *fx < 0 || *fx > 1 || *fy < 0 || *fy > 1) return false;
    e.pos_mode = "custom";
    e.fx = *fx;
    e.fy = *fy;
    return true;
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(core::platform::fs_path(path), ec);
}

}  // namespace

std::optional<std::array<int, 3>> parse_color(const std::string& text) {
    std::array<int, 3> rgb{};
    if (text.size() == 7 && text[0] == '#') {
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            rgb[static_cast<std::size_t>(i)] =
                QString::fromStdString(text.substr(1 + 2 * static_cast<std::size_t>(i), 2))
                    .toInt(&ok, 16);
            if (!ok) return std::nullopt;
        }
        return rgb;
    }
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = text.find(',', start);
        if ((i < 2) == (comma == std::string::npos)) return std::nullopt;
        auto v = int_in(text.substr(start, comma - start), 0, 255);
        if (!v) return std::nullopt;
        rgb[static_cast<std::size_t>(i)] = *v;
        start = comma + 1;
    }
    return rgb;
}

core::TextWatermark& WatermarkOptions::text() {
    if (!_settings.text) _settings.text = core::TextWatermark{};
    return *_settings.text;
}

core::ImageWatermark& WatermarkOptions::image() {
    if (!_settings.image) _settings.image = core::ImageWatermark{};
    return *_settings.image;
}

bool WatermarkOptions::consume(const std::vector<std::string>& args, std::size_t& i,
                               std::string* error) {
    const std::string& a = args[i];
    static const char* const names[] = {"--text",          "--font",           "--text-size",
                                        "--text-color",    "--text-opacity",   "--text-rotation",
                                        "--text-pos",      "--image",          "--image-width",
                                        "--image-opacity", "--image-rotation", "--image-pos"};
    if (std::find(std::begin(names), std::end(names), a) == std::end(names)) return false;
    if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return true;
    }
    const std::string v = args[++i];
    auto bad = [&](const std::string& why) { *error = a + ": " + why; };
    if (a == "--text") {
        std::string content = v;
        for (std::size_t p; (p = content.find("\\n")) != std::string::npos;)
            content.replace(p, 2, "\n");
        if (QString::fromStdString(content).toUcs4().size() > 100)
            return bad("at most 100 characters"), true;
        if (!core::_has_non_blank(content)) return bad("the text is blank"), true;
        text().enabled = true;
        text().content = content;
    } else if (a == "--font") {
        if (!is_file(v)) return bad("no such font file '" + v + "'"), true;
        text().font_path = v;
        _font_given = true;
    } else if (a == "--text-size") {
        auto n = int_in(v, 2, 40);
        if (!n) return bad("must be a whole number 2..40"), true;
        text().size_pct = *n;
    } else if (a == "--text-color") {
        auto c = parse_color(v);
        if (!c) return bad("must be R,G,B (0..255 each) or #RRGGBB"), true;
        text().color = *c;
    } else if (a == "--text-opacity" || a == "--image-opacity") {
        auto n = int_in(v, 0, 100);
        if (!n) return bad("must be a whole number 0..100"), true;
        if (a == "--text-opacity")
            text().opacity = *n;
        else
            image().opacity = *n;
    } else if (a == "--text-rotation" || a == "--image-rotation") {
        auto n = int_in(v, -180, 180);
        if (!n) return bad("must be a whole number -180..180"), true;
        if (a == "--text-rotation")
            text().rotation = *n;
        else
            image().rotation = *n;
    } else if (a == "--text-pos") {
        if (!set_position(text(), v))
            return bad("must be a grid key (tl..br) or FX,FY in 0..1"), true;
    } else if (a == "--image-pos") {
        if (!set_position(image(), v))
            return bad("must be a grid key (tl..br) or FX,FY in 0..1"), true;
    } else if (a == "--image") {
        if (!is_file(v)) return bad("no such image file '" + v + "'"), true;
        image().enabled = true;
        image().path = v;
    } else if (a == "--image-width") {
        auto n = int_in(v, 5, 100);
        if (!n) return bad("must be a whole number 5..100"), true;
        image().scale_pct = *n;
    }
    return true;
}

std::string WatermarkOptions::_text_font() const {
    if (!_settings.text) return {};
    if (_font_given) return _settings.text->font_path;
    for (const auto& [name, path] : core::list_system_fonts("en")) {
        const auto stem =
            core::_split_font_name(core::platform::utf8(core::platform::fs_path(path).filename()));
        if (stem && QString::fromStdString(stem->first).toLower() == QLatin1String("msyh"))
            return path;
    }
    return core::default_text_font(_settings.text->content).value_or(std::string());
}

std::string WatermarkOptions::glyph_warning() const {
    if (!_settings.text || !_settings.text->enabled) return {};
    const std::u32string missing = core::missing_glyphs(_settings.text->content, _text_font());
    if (missing.empty()) return {};
    QString chars;
    for (char32_t cp : missing) {
        if (!chars.isEmpty()) chars += QLatin1Char(' ');
        chars += QString::fromUcs4(&cp, 1);
        chars +=
            QStringLiteral(" (U+%1)").arg(static_cast<uint>(cp), 4, 16, QLatin1Char('0')).toUpper();
    }
    return "warning: no installed font can draw these characters of --text, they will show as "
           "empty boxes: " +
           chars.toStdString();
}

std::optional<core::AddWatermarkSettings> WatermarkOptions::resolve(int video_w, int video_h,
                                                                    std::string* error) const {
    core::AddWatermarkSettings s = _settings;
    if (s.text && !s.text->enabled) {
        *error = "text watermark options need --text";
        return std::nullopt;
    }
    if (s.image && !s.image->enabled) {
        *error = "image watermark options need --image";
        return std::nullopt;
    }
    if (s.text) s.text->font_path = _text_font();
    auto resolved = core::resolve_positions(s, video_w, video_h);
    if (!resolved || (s.image && !core::render_image_layer(s.image->path, 64, 100, 0))) {
        *error = s.image ? "the watermark image cannot be read: " + s.image->path
                         : std::string("the text watermark cannot be drawn");
        return std::nullopt;
    }
    return resolved;
}

}  // namespace cli
