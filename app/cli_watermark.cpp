/*
 * Turns watermark options from the command line into settings that can be drawn, in two stages.
 * The setters check a value and store it in one shared settings object, returning a refusal text
 * or an empty string. Once parsing is over, glyph_warning() and resolve() read that object, so a
 * font may come before or after its text. The parsers for colours and placements keep no state.
 */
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

namespace {

// The range is checked before the cast to int, so a number outside lo..hi is refused rather than
// narrowed.
std::optional<int> int_in(const std::string& v, int lo, int hi) {
    auto n = core::parse_integer(v);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return static_cast<int>(*n);
}

bool is_file(const std::string& path) {
    // With an error code the check does not throw; a path that cannot be examined counts as no
    // file.
    std::error_code ec;
    return std::filesystem::is_regular_file(core::platform::fs_path(path), ec);
}

}  // namespace

std::optional<std::array<int, 3>> parse_color(const std::string& text) {
    std::array<int, 3> rgb{};
    if (text.size() == 7 && text[0] == '#') {
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            // Takes the digit pairs at offsets 1, 3 and 5: "#FF8000" gives 255, 128, 0.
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
        // The first two numbers must be followed by a comma and the third must not, so "1,2" and
        // "1,2,3,4" are both refused.
        if ((i < 2) == (comma == std::string::npos)) return std::nullopt;
        // For the last number comma is npos, and substr cuts the huge length to the rest of the
        // text.
        auto v = int_in(text.substr(start, comma - start), 0, 255);
        if (!v) return std::nullopt;
        rgb[static_cast<std::size_t>(i)] = *v;
        start = comma + 1;
    }
    return rgb;
}

std::optional<Placement> parse_placement(const std::string& text) {
    for (auto key : core::GRID_KEYS)
        if (text == key) return Placement{core::POS_GRID, text};
    const auto comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto fx = parse_number(text.substr(0, comma));
    auto fy = parse_number(text.substr(comma + 1));
    // Both ends are allowed: "0,1" is a valid placement, "0,1.5" is not.
    if (!fx || !fy || *fx < 0 || *fx > 1 || *fy < 0 || *fy > 1) return std::nullopt;
    return Placement{core::POS_CUSTOM, {}, *fx, *fy};
}

core::TextWatermark& WatermarkOptions::text() {
    // Creating the entry leaves it disabled but makes any() true, which is how resolve() gets to
    // refuse a font or size given without its text.
    if (!_settings.text) _settings.text = core::TextWatermark{};
    return *_settings.text;
}

core::ImageWatermark& WatermarkOptions::image() {
    if (!_settings.image) _settings.image = core::ImageWatermark{};
    return *_settings.image;
}

std::string WatermarkOptions::set_text(const std::string& value) {
    std::string content = value;
    // Ends because a replacement never forms a new backslash-n pair.
    for (std::size_t p; (p = content.find("\\n")) != std::string::npos;)
        content.replace(p, 2, "\n");
    // Counts code points, not UTF-8 bytes, and does so after the replacement, so a line break
    // costs one character.
    if (QString::fromStdString(content).toUcs4().size() > MAX_TEXT_CHARS)
        return "at most " + std::to_string(MAX_TEXT_CHARS) + " characters";
    if (!core::_has_non_blank(content)) return "the text is blank";
    text().enabled = true;
    text().content = content;
    return {};
}

std::string WatermarkOptions::set_font(const std::string& path) {
    if (!is_file(path)) return "no such font file '" + path + "'";
    text().font_path = path;
    _font_given = true;
    return {};
}

std::string WatermarkOptions::set_image(const std::string& path) {
    if (!is_file(path)) return "no such image file '" + path + "'";
    image().enabled = true;
    image().path = path;
    return {};
}

std::string WatermarkOptions::_text_font() const {
    if (!_settings.text) return {};
    // The default font depends on the text, so it is looked up on demand instead of being stored
    // by set_text().
    if (_font_given) return _settings.text->font_path;
    return core::default_watermark_font(core::list_system_fonts("en"), _settings.text->content)
        .value_or(std::string());
}

std::string WatermarkOptions::glyph_warning() const {
    if (!_settings.text || !_settings.text->enabled) return {};
    const std::u32string missing = core::missing_glyphs(_settings.text->content, _text_font());
    if (missing.empty()) return {};
    QString chars;
    for (char32_t cp : missing) {
        if (!chars.isEmpty()) chars += QLatin1Char(' ');
        chars += QString::fromUcs4(&cp, 1);
        // Four digits is a minimum width: code 0xE9 prints as U+00E9, and longer codes keep their
        // digits.
        chars +=
            QStringLiteral(" (U+%1)").arg(static_cast<uint>(cp), 4, 16, QLatin1Char('0')).toUpper();
    }
    return "warning: no installed font can draw these characters of --text, they will show as "
           "empty boxes: " +
           chars.toStdString();
}

std::optional<core::AddWatermarkSettings> WatermarkOptions::resolve(int video_w, int video_h,
                                                                    std::string* error) const {
    // Works on a copy, so the stored options stay as given and can be resolved again for another
    // frame size.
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
    // The image is rendered once as a trial and the result dropped, so an unreadable one is
    // refused here and not during the run.
    if (!resolved || (s.image && !core::render_image_layer(s.image->path, 64, 100, 0))) {
        *error = s.image ? "the watermark image cannot be read: " + s.image->path
                         : std::string("the text watermark cannot be drawn");
        return std::nullopt;
    }
    return resolved;
}

}  // namespace cli
