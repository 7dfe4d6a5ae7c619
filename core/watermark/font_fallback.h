// Installed fonts that can draw given characters, asked of the system's font
// configuration (fontconfig) where there is one. The text watermark takes the
// glyphs its chosen font lacks from these, and picks a font that covers the
// text when the user named none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Families that draw Chinese as well as Latin text, most preferred first.
inline const std::vector<std::string> CJK_FAMILIES = {
    "WenQuanYi Micro Hei", "WenQuanYi Zen Hei",  "Noto Sans CJK SC",    "Noto Sans SC",
    "Source Han Sans SC",  "Source Han Sans CN", "Droid Sans Fallback", "AR PL UMing CN"};

// One face of an installed font file (collections hold several).
struct InstalledFace {
    std::string path;
    int index = 0;
    bool operator==(const InstalledFace&) const = default;
};

// For each code point, an installed scalable font that has it, or none. Fonts
// of the preferred families come first among those that have the character.
// Answers are remembered for the life of the process. Without fontconfig
// (Windows) every answer is none.
std::vector<std::optional<InstalledFace>> installed_faces_for(const std::u32string& codepoints);

// The font for a text when the user chose none: the first installed font of
// CJK_FAMILIES that draws every character of the UTF-8 `sample` (blanks and
// control characters aside). Absent without fontconfig or when none does.
std::optional<std::string> default_text_font(std::string_view sample);

// The code points of UTF-8 text worth a glyph: each once, in order of first
// appearance, without blanks and control characters.
std::u32string _drawable_codepoints(std::string_view utf8);

}  // namespace core
