/*
 * Turns the font files of the system's folders into a named list and chooses default fonts from
 * it. _font_files collects paths, then _catalogue names, de-duplicates and sorts them, or
 * _pick_default_font searches them by stem; the public functions feed both from
 * platform::font_folders. Lookups use the lower-case file stem, so the case of a file name does
 * not matter. default_watermark_font works on a finished list and falls back to default_text_font,
 * and its index variant maps the answer back to a list position.
 */
#include "core/watermark/fonts.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <QString>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/i18n/i18n.h"
#include "core/watermark/font_fallback.h"

namespace core {

namespace fs = std::filesystem;

// Keys must be lower case, because _catalogue searches with the lowered stem. In each pair the
// Chinese name comes first, and zh selects it.
const std::map<std::string, std::pair<std::string, std::string>, std::less<>> FRIENDLY_NAMES = {
    {"msyh", {"微软雅黑", "Microsoft YaHei"}},
    {"msyhbd", {"微软雅黑 Bold", "Microsoft YaHei Bold"}},
    {"msyhl", {"微软雅黑 Light", "Microsoft YaHei Light"}},
    {"simhei", {"黑体", "SimHei"}},
    {"simsun", {"宋体", "SimSun"}},
    {"simsunb", {"宋体 Bold", "SimSun Bold"}},
    {"simkai", {"楷体", "KaiTi"}},
    {"simfang", {"仿宋", "FangSong"}},
    {"simli", {"隶书", "LiSu"}},
    {"simyou", {"幼圆", "YouYuan"}},
    {"simsun-extg", {"宋体 ExtG", "SimSun ExtG"}},
    {"deng", {"等线", "DengXian"}},
    {"dengb", {"等线 Bold", "DengXian Bold"}},
    {"dengl", {"等线 Light", "DengXian Light"}},
    {"stzhongsong", {"华文中宋", "STZhongsong"}},
    {"sthei", {"华文黑体", "STHeiti"}},
    {"stkaiti", {"华文楷体", "STKaiti"}},
    {"stsong", {"华文宋体", "STSong"}},
    {"stxingkai", {"华文行楷", "STXingkai"}},
    {"stxinwei", {"华文新魏", "STXinwei"}},
    {"arial", {"Arial", "Arial"}},
    {"arialbd", {"Arial Bold", "Arial Bold"}},
    {"ariali", {"Arial Italic", "Arial Italic"}},
    {"times", {"Times New Roman", "Times New Roman"}},
    {"timesbd", {"Times New Roman Bold", "Times New Roman Bold"}},
    {"calibri", {"Calibri", "Calibri"}},
    {"cambria", {"Cambria", "Cambria"}},
    {"consola", {"Consolas", "Consolas"}},
    {"comic", {"Comic Sans MS", "Comic Sans MS"}},
    {"impact", {"Impact", "Impact"}},
    {"georgia", {"Georgia", "Georgia"}},
    {"tahoma", {"Tahoma", "Tahoma"}},
    {"verdana", {"Verdana", "Verdana"}},
    {"segoeui", {"Segoe UI", "Segoe UI"}},
    {"segoeuib", {"Segoe UI Bold", "Segoe UI Bold"}},
    {"malgun", {"Malgun Gothic", "Malgun Gothic"}},
};

namespace {

// Goes through QString so that letters beyond ASCII are lowered as well.
std::string lower(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

bool is_font_extension(std::string_view ext) {
    std::string e(ext);
    for (char& c : e)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return e == ".ttf" || e == ".ttc" || e == ".otf";
}

// (stem as written, lower-case stem) of a font file; absent for other files.
std::optional<std::pair<std::string, std::string>> font_stem(const fs::path& file) {
    // The split works on the bare file name, so dots in folder names have no influence. "MSYH.TTC"
    // gives ("MSYH", "msyh"): the first serves for display, the second for lookups.
    const auto parts = _split_font_name(platform::utf8(file.filename()));
    if (!parts || !is_font_extension(parts->second)) return std::nullopt;
    return std::pair{parts->first, lower(parts->first)};
}

bool is_top_stem(std::string_view stem) {
    return std::find(TOP_STEMS.begin(), TOP_STEMS.end(), stem) != TOP_STEMS.end();
}

// Works for the flat and the recursive iterator alike; a default-constructed one marks the end.
// The error_code overloads keep file system errors from throwing, and files gathered before a
// failure stay in the list.
template <typename Iterator>
void collect(Iterator it, std::vector<fs::path>& out) {
    std::error_code ec;
    for (const Iterator end; it != end; it.increment(ec)) {
        if (ec) break;  // a folder that fails midway ends its listing
        std::error_code type_ec;
        // A folder may itself be named like a font, such as "old.ttf", and must not be listed.
        if (it->is_directory(type_ec)) continue;
        if (font_stem(it->path())) out.push_back(it->path());
    }
}

}  // namespace

// "a.b.ttf" gives ("a.b", ".ttf"), with the dot kept in the extension. A name of dots alone has no
// other character, so the search yields npos and the result is absent.
std::optional<std::pair<std::string, std::string>> _split_font_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // Leading dots belong to the stem: ".ttf" and "..ttf" have no extension.
    if (name.find_first_not_of('.') >= dot) return std::nullopt;
    return std::pair{std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::vector<fs::path> _font_files(const std::vector<fs::path>& dirs, bool recursive) {
    std::vector<fs::path> files;
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        if (recursive) {
            fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied,
                                                ec);
            // A folder that cannot be opened is skipped, and the remaining folders are still read.
            if (!ec) collect(std::move(it), files);
        } else {
            fs::directory_iterator it(dir, ec);
            if (!ec) collect(std::move(it), files);
        }
    }
    return files;
}

// Input order decides which file keeps a display name: with msyh.ttc listed before msyh.ttf, both
// are "Microsoft YaHei" and the second is dropped. Since names end up unique, the sort order is
// fully determined.
std::vector<FontEntry> _catalogue(const std::vector<fs::path>& files, std::string_view lang) {
    struct Named {
        std::string name;
        std::string path;
        bool top;
    };
    const bool zh = lang == "zh";
    std::vector<Named> named;
    std::set<std::string, std::less<>> taken;
    for (const fs::path& file : files) {
        const auto stem = font_stem(file);
        if (!stem) continue;
        std::string name;
        if (const auto f = FRIENDLY_NAMES.find(stem->second); f != FRIENDLY_NAMES.end())
            name = zh ? f->second.first : f->second.second;
        else
            name = utf8_drop_invalid(stem->first);  // a list shows only valid text
        if (taken.insert(name).second)              // the first file with a name wins
            named.push_back({name, platform::utf8(file), is_top_stem(stem->second)});
    }
    // UTF-8 byte order is code point order, so this compares by character code.
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
        // A true flag sorts first, which puts the TOP_STEMS fonts ahead; among themselves they
        // follow the display name and not the order of TOP_STEMS.
        if (a.top != b.top) return a.top;
        return a.name < b.name;
    });
    std::vector<FontEntry> out;
    out.reserve(named.size());
    for (Named& n : named) out.emplace_back(std::move(n.name), std::move(n.path));
    return out;
}

// The order of prefer_stems outranks the order of the files: with {"msyh", "arial"}, msyh wins
// even if arial was listed earlier. The wanted stems must be lower case to match.
std::optional<std::string> _pick_default_font(const std::vector<fs::path>& files,
                                              const std::vector<std::string>& prefer_stems) {
    std::map<std::string, std::string, std::less<>> by_stem;  // the first file of a stem wins
    std::optional<std::string> first;
    for (const fs::path& file : files) {
        const auto stem = font_stem(file);
        if (!stem) continue;
        // emplace leaves an existing key alone, which is what lets the first file of a stem win.
        by_stem.emplace(stem->second, platform::utf8(file));
        if (!first) first = platform::utf8(file);
    }
    for (const std::string& want : prefer_stems)
        if (const auto it = by_stem.find(want); it != by_stem.end()) return it->second;
    return first;
}

std::vector<FontEntry> list_system_fonts(std::string_view lang) {
    const platform::FontFolders folders = platform::font_folders();
    return _catalogue(_font_files(folders.dirs, folders.recursive), lang);
}

std::vector<FontEntry> list_system_fonts() {
    return list_system_fonts(get_language() == LANG_ZH ? "zh" : "en");
}

std::optional<std::string> find_default_font(const std::vector<std::string>& prefer_stems) {
    const platform::FontFolders folders = platform::font_folders();
    return _pick_default_font(_font_files(folders.dirs, folders.recursive), prefer_stems);
}

namespace {

// Microsoft YaHei's file stem, the font Chinese Windows users expect first.
constexpr std::string_view YAHEI_STEM = "msyh";

bool is_yahei(const std::string& path) {
    const std::string name = platform::utf8(platform::fs_path(path).filename());
    const std::size_t dot = name.rfind('.');
    return lower(dot == std::string::npos ? name : name.substr(0, dot)) == YAHEI_STEM;
}

}  // namespace

std::optional<std::string> default_watermark_font(const std::vector<FontEntry>& fonts,
                                                  std::string_view sample) {
    // Walking backwards returns the last match in the list.
    for (auto it = fonts.rbegin(); it != fonts.rend(); ++it)
        if (is_yahei(it->second)) return it->second;
    return default_text_font(sample);
}

// A list needs a selection, so an absent font or one that is not in the list gives entry 0. A
// result of 0 therefore does not prove that the font was found.
int default_watermark_font_index(const std::vector<FontEntry>& fonts, std::string_view sample) {
    if (fonts.empty()) return -1;
    const auto path = default_watermark_font(fonts, sample);
    if (!path) return 0;
    // Compares path text first, from the end to agree with default_watermark_font, which spares
    // file system access in the common case.
    for (std::size_t i = fonts.size(); i-- > 0;)
        if (fonts[i].second == *path) return static_cast<int>(i);
    // fontconfig may spell the same file differently, for example through a symbolic link, so this
    // pass asks the file system. A failed comparison counts as no match.
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        std::error_code ec;
        if (fs::equivalent(platform::fs_path(fonts[i].second), platform::fs_path(*path), ec))
            return static_cast<int>(i);
    }
    return 0;
}

}  // namespace core
