// The added watermarks of `process` and `run` (--text, --image and their
// settings; the option table in cli_options.cpp declares the options).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/watermark/watermark.h"

namespace cli {

// The frame size grid positions are resolved for when no input can be probed:
// such a run fails on its probe, so the settings only need to be present.
inline constexpr int FALLBACK_VIDEO_W = 1920;
inline constexpr int FALLBACK_VIDEO_H = 1080;

// Longest --text, in characters.
inline constexpr int MAX_TEXT_CHARS = 100;

// The watermarks asked for on the command line. The option table fills them;
// each setter returns why a value is refused, or empty.
class WatermarkOptions {
public:
    // "\n" in `text` breaks lines.
    std::string set_text(const std::string& text);
    std::string set_font(const std::string& path);
    std::string set_image(const std::string& path);
    // The entries, made (disabled) on first use: options without --text or
    // --image are refused by resolve().
    core::TextWatermark& text();
    core::ImageWatermark& image();

    bool any() const { return _settings.text || _settings.image; }
    // The settings with grid positions resolved for a video of that size; an
    // error when a watermark was asked for but cannot be rendered.
    std::optional<core::AddWatermarkSettings> resolve(int video_w, int video_h,
                                                      std::string* error) const;
    // A warning naming the characters of --text that no font can draw (they would
    // come out as empty boxes); empty when every character can be drawn.
    std::string glyph_warning() const;

private:
    // --font, else the default watermark font for the text (the window's rule),
    // else empty (the built-in font).
    std::string _text_font() const;
    core::AddWatermarkSettings _settings;
    bool _font_given = false;
};

// "R,G,B" or "#RRGGBB" to R, G, B.
std::optional<std::array<int, 3>> parse_color(const std::string& text);

// Where a layer goes: a grid key ("tl".."br") or "FX,FY" with both in 0..1.
struct Placement {
    std::string mode;  // core::POS_GRID or core::POS_CUSTOM
    std::string key;   // for the grid
    double fx = 0.5;
    double fy = 0.5;
};
std::optional<Placement> parse_placement(const std::string& text);

template <typename Entry>
void place(Entry& e, const Placement& p) {
    e.pos_mode = p.mode;
    if (p.mode == core::POS_GRID) {
        e.pos_key = p.key;
    } else {
        e.fx = p.fx;
        e.fy = p.fy;
    }
}

}  // namespace cli
