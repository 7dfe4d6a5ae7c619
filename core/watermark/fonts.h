// The catalogue of installed font files offered for the text watermark, as
// (display name, full path) pairs ready for a drop-down list.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// The most used Chinese fonts, listed before all others.
inline constexpr std::array<std::string_view, 4> TOP_STEMS = {"msyh", "simhei", "simsun", "simkai"};
// Lower-case file stem -> (Chinese display name, English display name).
extern const std::map<std::string, std::pair<std::string, std::string>, std::less<>> FRIENDLY_NAMES;
// Stems find_default_font prefers, in order.
inline const std::vector<std::string> DEFAULT_FONT_STEMS = {"msyh", "simhei", "simsun", "arial"};

using FontEntry = std::pair<std::string, std::string>;  // (display name, full path)

// Fonts of the fonts folder, top fonts first, then by display name. `lang` "zh"
// takes the Chinese names, anything else the English ones.
std::vector<FontEntry> list_system_fonts(std::string_view lang);
// The same in the current interface language: "zh" when it is Chinese, else "en".
std::vector<FontEntry> list_system_fonts();

// Full path of one installed font: the first of `prefer_stems` present, else the
// first font listed. Absent when there is none or the folder cannot be read.
std::optional<std::string> find_default_font(
    const std::vector<std::string>& prefer_stems = DEFAULT_FONT_STEMS);

// The font a text watermark starts with when the user names none: the last of
// `fonts` whose file stem is msyh (Microsoft YaHei; any case, any extension, and
// a name without a dot counts whole), else an installed font that draws Chinese
// and every character of the UTF-8 `sample` (default_text_font), else absent:
// the built-in font.
std::optional<std::string> default_watermark_font(const std::vector<FontEntry>& fonts,
                                                  std::string_view sample);
// The same as an index into `fonts`, for a list that must select something: the
// entry of that font (the same file, however named), else 0; -1 for no fonts.
int default_watermark_font_index(const std::vector<FontEntry>& fonts, std::string_view sample);

// The pieces, exposed so their rules can be checked on any folder.
// Splits a file name at its last dot into (stem, extension). Absent when it has no
// extension, which includes names whose only dot leads ("." counts before it).
std::optional<std::pair<std::string, std::string>> _split_font_name(std::string_view name);
// Full paths of the files with a font extension (.ttf, .ttc, .otf in any case),
// in the order the file system lists them. Unreadable folders add nothing.
std::vector<std::filesystem::path> _font_files(const std::vector<std::filesystem::path>& dirs,
                                               bool recursive);
// The catalogue of the given files, in listing order.
std::vector<FontEntry> _catalogue(const std::vector<std::filesystem::path>& files,
                                  std::string_view lang);
// find_default_font over the given files, in listing order.
std::optional<std::string> _pick_default_font(const std::vector<std::filesystem::path>& files,
                                              const std::vector<std::string>& prefer_stems);

}  // namespace core
