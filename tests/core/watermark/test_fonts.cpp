/*
 * Tests how font files are listed, given display names, ordered and picked as a default. Most
 * tests pass made-up paths straight to the catalogue and picking functions, so the outcome depends
 * on names and listing order, not on the disk. The folder and system tests write tiny files into a
 * temporary folder, and the system ones redirect environment variables before asking for the list.
 * Expected lists are compared in exact order, so a change to sorting, duplicate handling or
 * friendly names fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/base/platform.h"
#include "core/i18n/i18n.h"
#include "core/watermark/font_fallback.h"
#include "core/watermark/fonts.h"
#include "support/test_media.h"

namespace fs = std::filesystem;
using core::_catalogue;
using core::_font_files;
using core::_pick_default_font;
using core::FontEntry;
using testing_support::TempDir;

namespace {

// Paths in a folder, in the given (listing) order; the files need not exist.
std::vector<fs::path> in(const fs::path& dir, const std::vector<std::string>& names) {
    std::vector<fs::path> out;
    for (const auto& n : names) out.push_back(dir / core::platform::fs_path(n));
    return out;
}

// Keeps the list's order, so comparisons check the sorting as well as the contents.
std::vector<std::string> names_of(const std::vector<FontEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.first);
    return out;
}

// Takes the first entry with that name. A missing name gives an empty string, which fails any
// comparison with a real path.
std::string path_of(const std::vector<FontEntry>& list, const std::string& name) {
    for (const auto& e : list)
        if (e.first == name) return e.second;
    return {};
}

// The parent folders come first because ofstream does not create them. The temporary stream closes
// at the end of its statement, so the file is on disk when this returns.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    // The old value is copied into a string before put() runs, because changing the environment
    // may invalidate the pointer from getenv.
    EnvVar(const char* name, const std::string& value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        put(value);
    }
    ~EnvVar() { put(_old); }

private:
    // No value means the variable is removed, which is how a variable that was unset before comes
    // back to that state.
    void put(const std::optional<std::string>& value) {
#ifdef _WIN32
        // On Windows, setting a variable to an empty string removes it.
        _putenv_s(_name, value ? value->c_str() : "");
#else
        if (value)
            ::setenv(_name, value->c_str(), 1);
        else
            ::unsetenv(_name);
#endif
    }
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* _name;
    std::optional<std::string> _old;
};

// Only joined into paths; no test creates this folder.
const fs::path DIR = "/fonts";

}  // namespace

TEST(FontNames, ExtensionIsFromTheLastDotUnlessOnlyLeadingDotsPrecedeIt) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(core::_split_font_name("a.b.otf"), (P{"a.b", ".otf"}));
    EXPECT_EQ(core::_split_font_name("MSYH.TTC"), (P{"MSYH", ".TTC"}));
    // A trailing dot is an extension by itself, so the stem is "x" and not "x.".
    EXPECT_EQ(core::_split_font_name("x."), (P{"x", "."}));
    EXPECT_EQ(core::_split_font_name(".a.ttf"), (P{".a", ".ttf"}));
    // In "..ttf" only a dot stands before the last dot, so it has no extension, just like ".ttf".
    for (const char* none : {".ttf", "..ttf", "noext", ""})
        EXPECT_FALSE(core::_split_font_name(none)) << none;
}

TEST(FontCatalogue, TopFontsFirstThenByCharacterCode) {
    const auto files = in(DIR, {"Roboto-Regular.ttf", "simsun.ttc", "zeta.TTF", "msyh.ttc",
                                "arial.ttf", "simkai.ttf", "notes.txt", "vga.fon", "a.b.otf",
                                ".ttf", "simhei.ttf", "Beta.otf", "deng.ttf", "OTHER"});
    const auto zh = _catalogue(files, "zh");
    // Ten of the fourteen files remain: the .txt, the .fon, the bare ".ttf" and the name without
    // an extension drop out. The four top fonts lead, and each group is sorted by character code,
    // so capitals precede small letters and 等线 follows "zeta".
    EXPECT_EQ(names_of(zh),
              (std::vector<std::string>{"宋体", "微软雅黑", "楷体", "黑体", "Arial", "Beta",
                                        "Roboto-Regular", "a.b", "zeta", "等线"}));
    const auto en = _catalogue(files, "en");
    // The same four files lead, now sorted by their English names. deng.ttf moves from last place
    // to between Beta and Roboto-Regular, because sorting uses the name shown and not the stem.
    EXPECT_EQ(names_of(en),
              (std::vector<std::string>{"KaiTi", "Microsoft YaHei", "SimHei", "SimSun", "Arial",
                                        "Beta", "DengXian", "Roboto-Regular", "a.b", "zeta"}));
    EXPECT_EQ(path_of(en, "Microsoft YaHei"), (DIR / "msyh.ttc").string());
    EXPECT_EQ(path_of(zh, "a.b"), (DIR / "a.b.otf").string());
    // Any language code but "zh" takes the English names.
    EXPECT_EQ(names_of(_catalogue(files, "fr")), names_of(en));
}

TEST(FontCatalogue, StemsAreMatchedWithoutRegardToCase) {
    const auto files = in(DIR, {"MSYH.TTC", "SimHei.TTF", "Verdana.ttf", "ROBOTO.ttf"});
    const auto zh = _catalogue(files, "zh");
    EXPECT_EQ(names_of(zh), (std::vector<std::string>{"微软雅黑", "黑体", "ROBOTO", "Verdana"}));
    // Folding case is for matching only: the path keeps the file's own spelling.
    EXPECT_EQ(path_of(zh, "微软雅黑"), (DIR / "MSYH.TTC").string());
    EXPECT_EQ(names_of(_catalogue(files, "en")),
              (std::vector<std::string>{"Microsoft YaHei", "SimHei", "ROBOTO", "Verdana"}));
}

TEST(FontCatalogue, FirstFileWithADisplayNameWins) {
    // All three files come out as "Arial". The extension has no rank, so the listing order alone
    // decides which path is kept; the swapped list below keeps the .otf.
    const auto a = _catalogue(in(DIR, {"arial.ttf", "arial.otf", "ARIAL.TTC"}), "en");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], (FontEntry{"Arial", (DIR / "arial.ttf").string()}));
    const auto b = _catalogue(in(DIR, {"arial.otf", "arial.ttf"}), "en");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].second, (DIR / "arial.otf").string());
    // A file whose stem equals a friendly name of another shares that name.
    const auto c = _catalogue(in(DIR, {"Impact.ttf", "impact.otf"}), "en");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].second, (DIR / "Impact.ttf").string());
}

TEST(FontCatalogue, FriendlyNameTableAndTopStems) {
    EXPECT_EQ(core::FRIENDLY_NAMES.size(), 36u);
    // Each pair holds the Chinese name first and the English name second.
    EXPECT_EQ(core::FRIENDLY_NAMES.at("msyh"),
              (std::pair<std::string, std::string>{"微软雅黑", "Microsoft YaHei"}));
    EXPECT_EQ(core::FRIENDLY_NAMES.at("simsun-extg").first, "宋体 ExtG");
    EXPECT_EQ(core::FRIENDLY_NAMES.at("malgun").second, "Malgun Gothic");
    // Stems are matched regardless of case, and the keys are the lower-case side of that match, so
    // a capital in a key is an error.
    for (const auto& [stem, names] : core::FRIENDLY_NAMES) {
        std::string lower = stem;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(stem, lower);
    }
    EXPECT_EQ(core::TOP_STEMS.size(), 4u);
    // A top stem needs a table entry, or it would have no friendly name to be listed under.
    for (auto stem : core::TOP_STEMS) EXPECT_TRUE(core::FRIENDLY_NAMES.count(std::string(stem)));
}

TEST(FontFolder, ListsFontFilesAndSkipsOthers) {
    TempDir dir;
    for (const char* n : {"msyh.ttc", "a.b.otf", "notes.txt", "vga.fon", ".ttf", "Cap.OTF"})
        touch(dir.path() / n);
    // A folder whose name ends in a font extension must not be taken for a font file.
    fs::create_directory(dir.path() / "folder.ttf");
    touch(dir.path() / "sub" / "inner.ttf");

    // Listing order is the file system's own.
    std::vector<fs::path> expected;
    // The expected list is built by walking the folder with the same kind of iterator, because the
    // order of entries is unspecified and cannot be written down here.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (n == "msyh.ttc" || n == "a.b.otf" || n == "Cap.OTF") expected.push_back(e.path());
    }
    EXPECT_EQ(_font_files({dir.path()}, false), expected);

    // Three fonts at the top plus sub/inner.ttf make four. The new one is searched for instead of
    // compared by position, since its place in the order is not fixed.
    auto deep = _font_files({dir.path()}, true);
    EXPECT_EQ(deep.size(), 4u);
    EXPECT_NE(std::find(deep.begin(), deep.end(), dir.path() / "sub" / "inner.ttf"), deep.end());

    // Missing folders add nothing; the others still count.
    EXPECT_TRUE(_font_files({dir.path() / "missing"}, false).empty());
    EXPECT_EQ(_font_files({dir.path() / "missing", dir.path()}, false), expected);

    const auto en = _catalogue(_font_files({dir.path()}, false), "en");
    EXPECT_EQ(names_of(en), (std::vector<std::string>{"Microsoft YaHei", "Cap", "a.b"}));
}

TEST(DefaultFont, PreferredStemsInOrderElseTheFirstListed) {
    const auto p = [](const char* n) { return std::optional<std::string>((DIR / n).string()); };
    // The order of the stems outranks the order of the files: simsun stands before arial in the
    // defaults, so it wins although ARIAL.TTF is listed earlier.
    EXPECT_EQ(_pick_default_font(in(DIR, {"verdana.ttf", "ARIAL.TTF", "simsun.ttc"}),
                                 core::DEFAULT_FONT_STEMS),
              p("simsun.ttc"));
    EXPECT_EQ(_pick_default_font(in(DIR, {"verdana.ttf", "arial.ttf", "arial.otf"}),
                                 core::DEFAULT_FONT_STEMS),
              p("arial.ttf"));
    // With no preferred stem present, the first font file is taken; readme.txt is passed over.
    EXPECT_EQ(_pick_default_font(in(DIR, {"readme.txt", "verdana.ttf", "tahoma.ttf"}),
                                 core::DEFAULT_FONT_STEMS),
              p("verdana.ttf"));
    EXPECT_EQ(_pick_default_font(in(DIR, {"readme.txt", "vga.fon"}), core::DEFAULT_FONT_STEMS),
              std::nullopt);
    EXPECT_EQ(_pick_default_font({}, core::DEFAULT_FONT_STEMS), std::nullopt);
    // The caller's stems replace the defaults, so msyh.ttc gets no preference here.
    EXPECT_EQ(_pick_default_font(in(DIR, {"msyh.ttc", "tahoma.ttf"}), {"tahoma"}), p("tahoma.ttf"));
    EXPECT_EQ(core::DEFAULT_FONT_STEMS,
              (std::vector<std::string>{"msyh", "simhei", "simsun", "arial"}));
}

TEST(FontFolder, WindowsFolderComesFromWindir) {
    EXPECT_EQ(core::platform::windows_fonts_dir(std::nullopt), "C:\\Windows\\Fonts");
    EXPECT_EQ(core::platform::windows_fonts_dir(""), "C:\\Windows\\Fonts");
    EXPECT_EQ(core::platform::windows_fonts_dir("D:\\WinNT"), "D:\\WinNT\\Fonts");
    // A trailing backslash is not doubled.
    EXPECT_EQ(core::platform::windows_fonts_dir("D:\\WinNT\\"), "D:\\WinNT\\Fonts");
}

#ifndef _WIN32
// The system catalogue includes the user's own fonts folder, searched into its
// subfolders, and follows the interface language when none is given.
TEST(SystemFonts, IncludeTheUsersFontsFolderAndFollowTheLanguage) {
    // Declared before the two variables, so they are restored before the folder is destroyed.
    TempDir home;
    EnvVar home_var("HOME", home.path().string());
    EnvVar appdata("APPDATA", (home.path() / "appdata").string());
    touch(home.path() / ".local" / "share" / "fonts" / "family" / "zzqq-test.otf");
    touch(home.path() / ".local" / "share" / "fonts" / "simkai.ttf");
    const std::string mine =
        (home.path() / ".local" / "share" / "fonts" / "family" / "zzqq-test.otf").string();

    // The list may also hold fonts installed on the machine, so one unlikely name is looked up
    // instead of comparing the whole list.
    EXPECT_EQ(path_of(core::list_system_fonts("en"), "zzqq-test"), mine);
    EXPECT_EQ(core::find_default_font({"zzqq-test"}), mine);

    core::_reload_language();
    core::set_language(core::LANG_ZH);
    // With no argument the current language decides the names, so each list must be taken right
    // after its set_language call.
    const auto zh = names_of(core::list_system_fonts());
    core::set_language(core::LANG_EN);
    const auto en = names_of(core::list_system_fonts());
    core::_reload_language();
    // simkai is a top font: listed before the others, under the language's name.
    const auto at = [](const std::vector<std::string>& v, const std::string& name) {
        return std::find(v.begin(), v.end(), name) - v.begin();
    };
    EXPECT_LT(at(zh, "楷体"), at(zh, "zzqq-test"));
    EXPECT_LT(at(en, "KaiTi"), at(en, "zzqq-test"));
    // A missing name gives an index equal to the list's size. A smaller index therefore proves the
    // font is listed, and the equalities below prove that the other language's name is not.
    EXPECT_LT(at(en, "zzqq-test"), static_cast<std::ptrdiff_t>(en.size()));
    EXPECT_EQ(at(zh, "KaiTi"), static_cast<std::ptrdiff_t>(zh.size()));
    EXPECT_EQ(at(en, "楷体"), static_cast<std::ptrdiff_t>(en.size()));
}
#else
TEST(SystemFonts, ComeFromTheWindirFontsFolder) {
    TempDir windir;
    EnvVar var("WINDIR", windir.path().string());
    touch(windir.path() / "Fonts" / "msyh.ttc");
    touch(windir.path() / "Fonts" / "deep" / "hidden.ttf");  // not searched on Windows
    // The whole list can be compared here, since WINDIR points at a folder holding only the test's
    // files.
    EXPECT_EQ(names_of(core::list_system_fonts("en")),
              (std::vector<std::string>{"Microsoft YaHei"}));
    EXPECT_EQ(core::find_default_font(), (windir.path() / "Fonts" / "msyh.ttc").string());
}
#endif

TEST(DefaultWatermarkFont, LastMsyhFileElseAChineseCapableFontElseNone) {
    const std::string sample = "\xE6\xB0\xB4\xE5\x8D\xB0 2024";
    // Depends on the fonts of the machine and may be empty, so the expected values below refer to
    // it instead of a fixed path.
    const std::optional<std::string> cjk = core::default_text_font(sample);
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> font;  // expected
        int index;                        // expected
    };
    // The last file with the stem msyh wins, whatever its case: row two has it at 0 and 2 and
    // gives 2. In row three "a.b.msyh" is a different stem. When the fallback font is not listed,
    // the index is 0, or -1 for an empty list.
    const std::vector<Case> cases = {
        {{"/f/a.ttf", "/f/MSYH.TTC", "/f/b.ttf"}, "/f/MSYH.TTC", 1},
        {{"/f/msyh.ttf", "/f/x.ttf", "/f/Msyh.otf"}, "/f/Msyh.otf", 2},
        {{"/f/a.b.msyh.ttf", "/f/msyh"}, "/f/msyh", 1},  // no extension: the whole name
        {{"/f/msyhbd.ttc", "/f/arial.ttf"}, cjk, 0},     // a Chinese font not in the list
        {{}, cjk, -1},
    };
    for (const Case& c : cases) {
        std::vector<FontEntry> fonts;
        // The entries share one display name, so only the path can decide the choice.
        for (const auto& f : c.files) fonts.emplace_back("name", f);
        EXPECT_EQ(core::default_watermark_font(fonts, sample), c.font) << c.files.size();
        EXPECT_EQ(core::default_watermark_font_index(fonts, sample), c.index) << c.files.size();
    }
    if (cjk) {  // listed, it is chosen, under whatever path names the same file
        // The fallback font now sits at position 1, so its real index is returned and not the 0
        // used for an unlisted font.
        const std::vector<FontEntry> fonts = {{"a", "/f/a.ttf"}, {"cjk", *cjk}};
        EXPECT_EQ(core::default_watermark_font_index(fonts, sample), 1);
    }
}
