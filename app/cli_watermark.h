// Watermark options shared by `process` and `run`: --text, --font, --text-size,
// --text-color, --text-opacity, --text-rotation, --text-pos, --image,
// --image-width, --image-opacity, --image-rotation, --image-pos.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/watermark/watermark.h"

namespace cli {

extern const char* const WATERMARK_USAGE;

class WatermarkOptions {
public:
    // If args[i] is a watermark option, consumes it (and its value) and returns
    // true; `error` is set when its value is wrong.
    bool consume(const std::vector<std::string>& args, std::size_t& i, std::string* error);
    bool any() const { return _settings.text || _settings.image; }
    // The settings with grid positions resolved for a video of that size; an
    // error when a watermark was asked for but cannot be rendered.
    std::optional<core::AddWatermarkSettings> resolve(int video_w, int video_h,
                                                      std::string* error) const;
    // A warning naming the characters of --text that no font can draw (they would
    // come out as empty boxes); empty when every character can be drawn.
    std::string glyph_warning() const;

private:
    // --font, else Microsoft YaHei when installed, else an installed font that
    // covers the text, else empty (the built-in font).
    std::string _text_font() const;
    core::TextWatermark& text();
    core::ImageWatermark& image();
    core::AddWatermarkSettings _settings;
    bool _font_given = false;
};

// "R,G,B" or "#RRGGBB" to R, G, B.
std::optional<std::array<int, 3>> parse_color(const std::string& text);

}  // namespace cli
