// Message catalog, tr, the language setting file and the application constants.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "core/base/constants.h"
#include "core/base/platform.h"
#include "core/i18n/i18n.h"
#include "support/test_media.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// ---- environment helpers -------------------------------------------------------

std::optional<std::string> get_env(const char* name) {
    // The text is copied at once, because the pointer from getenv may stop being valid when the
    // environment is changed later. An absent result means the variable is unset, which is kept
    // apart from one set to an empty text.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// An absent value removes the variable, so a value taken with get_env can be handed straight back
// and an unset variable ends up unset again.
void put_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // _putenv_s removes a variable when it is given an empty text, so on Windows an absent value
    // and an empty one have the same effect here.
    _putenv_s(name, value ? value->c_str() : "");
#else
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

// Saves some environment variables and puts them back afterwards.
class EnvGuard {
public:
    // The loop reads the member, not the parameter, whose contents have just been moved away.
    // Values are stored in the order of the names, so equal indexes in the two vectors belong
    // together; the destructor relies on that.
    explicit EnvGuard(std::vector<const char*> names) : _names(std::move(names)) {
        for (const char* n : _names) _saved.push_back(get_env(n));
    }
    ~EnvGuard() {
        for (std::size_t i = 0; i < _names.size(); ++i) put_env(_names[i], _saved[i]);
    }

private:
    // Only the pointers are kept, not the texts, so the names must outlive the guard. String
    // literals, as used by the callers here, do.
    std::vector<const char*> _names;
    std::vector<std::optional<std::string>> _saved;
};

// Missing parent folders are made first, so a test can write to any settings location directly.
// Binary mode keeps the bytes as given, which the cases with a byte-order mark and with "\r\n"
// need, and an existing file is replaced. The stream closes on return, so the content is there for
// the code under test to read.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Reads the raw bytes with no newline translation and no skipping of white space, so a comparison
// covers the exact content. A file that cannot be opened gives an empty text, the same as an empty
// file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string s(const QString& q) {
    return q.toStdString();
}

// Duplicates collapse in the set, so a result smaller than the list it came from means some key is
// listed more than once.
std::set<std::string> keys_of(const std::vector<core::CatalogEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.key);
    return out;
}

// Collects the numbers used in a text, without order or repetition: "{1}{0}{1}" gives "0" and "1".
// Two translations may therefore place or repeat their arguments differently and still compare
// equal, but neither may drop or add one. Doubled braces get no special treatment, so "{{0}}" also
// yields "0".
std::set<QString> placeholders(const QString& text) {
    static const QRegularExpression re(QStringLiteral("\\{(\\d+)\\}"));
    std::set<QString> out;
    for (auto it = re.globalMatch(text); it.hasNext();) out.insert(it.next().captured(1));
    return out;
}

// Every test starts in English with an empty application-data folder of its own,
// so nothing touches the real user's settings.
class I18n : public ::testing::Test {
protected:
    // The language is held in memory, so changing the folder alone would leave the previous test's
    // choice in place; the reload has to come after the variables are set. With no settings file
    // in the new folder it gives English.
    void SetUp() override {
        put_env("APPDATA", _tmp.path().string());
        put_env("XDG_CONFIG_HOME", std::nullopt);
        core::_reload_language();
    }
    // The test may have saved Chinese in its own folder, so the variable is first pointed at a
    // folder no test writes to. The reload then finds nothing and falls back to English, and the
    // choice does not leak into tests that run later without this fixture.
    void TearDown() override {
        put_env("APPDATA", _empty.path().string());
        core::_reload_language();
    }
    fs::path base() const { return _tmp.path(); }
    fs::path current_file() const { return base() / core::APP_ID / "settings.json"; }
    // The index is not checked: it must be 0 or 1, as there are two earlier ids. 0 is the one
    // looked at first.
    fs::path legacy_file(int i) const {
        return base() / core::LEGACY_APP_IDS[static_cast<std::size_t>(i)] / "settings.json";
    }

    // Declared first, so it is built before SetUp touches the variables and destroyed last, after
    // TearDown has used them for its reload.
    EnvGuard _env{{"APPDATA", "XDG_CONFIG_HOME", "HOME"}};
    TempDir _tmp;
    TempDir _empty;
};

// ---- catalogs ------------------------------------------------------------------

TEST(I18nCatalog, BothCatalogsHoldTheSameKeysOnceEach) {
    // These are the raw tables from which the catalogs are made. A key listed twice would vanish
    // silently in a map, so uniqueness is checked on the lists, and the catalog sizes are then
    // compared with them to show that no entry was lost on the way.
    const auto& en = core::_catalog_entries_en();
    const auto& zh = core::_catalog_entries_zh();
    EXPECT_GT(en.size(), 150u);
    EXPECT_EQ(zh.size(), en.size());
    EXPECT_EQ(keys_of(en).size(), en.size()) << "a key is listed twice in the English table";
    EXPECT_EQ(keys_of(zh).size(), zh.size()) << "a key is listed twice in the Chinese table";
    EXPECT_EQ(keys_of(en), keys_of(zh));
    const auto& all = core::catalogs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(core::LANG_EN).size(), en.size());
    EXPECT_EQ(all.at(core::LANG_ZH).size(), zh.size());
}

TEST(I18nCatalog, TextsAreNonEmptyAndUsePlaceholdersAlikeInBothLanguages) {
    const auto& en = core::catalogs().at(core::LANG_EN);
    const auto& zh = core::catalogs().at(core::LANG_ZH);
    // Five arguments cover the placeholders {0} to {4}. A text that uses {5} would fail to format
    // here, and this list would have to grow with it.
    const QStringList many{"a", "b", "c", "d", "e"};
    for (auto it = en.cbegin(); it != en.cend(); ++it) {
        const QString& key = it.key();
        SCOPED_TRACE(s(key));
        ASSERT_TRUE(zh.contains(key));
        EXPECT_FALSE(it.value().isEmpty());
        EXPECT_FALSE(zh.value(key).isEmpty());
        // The numbers must agree because the caller passes one argument list whatever the
        // language. A translation with an extra number would fail to fill and show its raw braces;
        // one with a number missing would silently lose a value.
        EXPECT_EQ(placeholders(it.value()), placeholders(zh.value(key)));
        // Every text must survive formatting: no stray braces anywhere.
        EXPECT_TRUE(core::_format(it.value(), many).has_value());
        EXPECT_TRUE(core::_format(zh.value(key), many).has_value());
    }
}

TEST(I18nCatalog, SupportedLanguagesInMenuOrder) {
    ASSERT_EQ(core::SUPPORTED.size(), 2u);
    EXPECT_STREQ(core::SUPPORTED[0].code, "en");
    EXPECT_STREQ(core::SUPPORTED[0].display_name, "English");
    EXPECT_STREQ(core::SUPPORTED[1].code, "zh");
    EXPECT_STREQ(core::SUPPORTED[1].display_name, "中文");
}

TEST_F(I18n, ComposedTextsInBothLanguages) {
    struct Case {
        const char* key;
        std::string en;
        std::string zh;
    };
    // Texts are looked up without arguments, so tr does no filling and the placeholders are
    // expected exactly as written. The version is joined in by literal concatenation, which
    // requires the macro to be a string literal.
    const std::vector<Case> cases{
        {"app_subtitle", "Batch Video Watermark Remover", "批量视频去水印工具"},
        {"statusbar_fmt", "Videos: {0}    |    Current: {1}", "视频：{0} 个    |    当前：{1}"},
        {"dlg_done_msg",
         "Batch processing finished.\n\nTotal: {0}\nSuccess: {1}\nSkipped: {2}\nFailed: {3}",
         "批量处理结束。\n\n总数：{0}\n成功：{1}\n跳过：{2}\n失败：{3}"},
        {"msg_ffmpeg_missing",
         "FFmpeg components are missing or blocked (possibly by antivirus).\n"
         "Please keep the ffmpeg folder together with the program, or reinstall.",
         "FFmpeg 组件缺失或被拦截（可能被杀毒软件隔离）。\n"
         "请确保程序目录中包含 ffmpeg 文件夹，或重新安装本软件。"},
        {"about_text",
         "Brenvoy Clearframe v" CLEARFRAME_PROJECT_VERSION "\n\n"
         "Fully offline batch video watermark removal: select a region, choose Smart Fill / "
         "Blur / Mosaic.\n"
         "Supports MP4/MOV/AVI/MKV/WMV/FLV/WEBM/TS and more, audio kept intact.\n"
         "Draw watermark boxes right on the preview, then batch process.",
         "Brenvoy Clearframe v" CLEARFRAME_PROJECT_VERSION "\n\n"
         "纯离线批量视频去水印：框选水印区域，选择智能填充 / 柔化模糊 / 马赛克。\n"
         "支持 MP4/MOV/AVI/MKV/WMV/FLV/WEBM/TS 等格式，音轨完整保留。\n"
         "预览画面上直接画框，一键批量处理。"},
        {"help_language", "Language / 语言", "语言 / Language"},
        {"log_exported", "Log exported: ", "日志已导出: "},
        {"log_err_detail", "[Failure] ", "[失败明细] "},
        {"log_cancelled", "[Cancelled] {0} (partial output deleted)",
         "[已取消] {0}（半成品已删除）"},
        {"dlg_ffmpeg_missing", "FFmpeg Not Found", "未找到 FFmpeg"},
    };
    // Each round begins by expecting the English text, so the language has to be put back at its
    // end; otherwise the second case would already fail. The switches also save a settings file,
    // which lands in the fixture's own folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(s(core::tr(c.key)), c.en);
        core::set_language(core::LANG_ZH);
        EXPECT_EQ(s(core::tr(c.key)), c.zh);
        core::set_language(core::LANG_EN);
    }
}

TEST_F(I18n, ThirdPartyNoticeTakesVersionAndContactAddress) {
    for (const char* lang : {core::LANG_EN, core::LANG_ZH}) {
        core::set_language(lang);
        // Both arguments must be filled for the last check to hold. When filling fails, tr returns
        // the text as it was, so a text asking for more than two arguments would still contain
        // "{".
        const std::string text =
            s(core::tr("msg_third_party", core::FFMPEG_BUNDLED_VERSION, core::SUPPORT_EMAIL));
        EXPECT_NE(text.find("N-126303-g9f35e220ff-20260827"), std::string::npos) << lang;
        EXPECT_NE(text.find(core::SUPPORT_EMAIL), std::string::npos) << lang;
        EXPECT_NE(text.find("LICENSE-FFmpeg.txt"), std::string::npos) << lang;
        EXPECT_EQ(text.find("{"), std::string::npos) << lang;
    }
}

TEST_F(I18n, LinuxTextsNameTheSystemPackageAndTheLicenceFolder) {
    for (const char* lang : {core::LANG_EN, core::LANG_ZH}) {
        core::set_language(lang);
        const std::string missing = s(core::tr("msg_ffmpeg_missing_linux"));
        EXPECT_NE(missing.find("sudo apt install ffmpeg"), std::string::npos) << lang;
        // The folder is only text put into the notice; it does not have to exist.
        const std::string notice = s(core::tr("msg_third_party_linux", "/opt/x/licenses"));
        EXPECT_NE(notice.find("/opt/x/licenses"), std::string::npos) << lang;
        for (const char* file :
             {"GPL-2.txt", "LGPL-3.txt", "Apache-2.0.txt", "OpenCV-inpaint-BSD-3-Clause.txt",
              "FreeType-copyright.txt", "DejaVu-fonts.txt"})
            EXPECT_NE(notice.find(file), std::string::npos) << lang << " " << file;
        EXPECT_EQ(notice.find(".exe"), std::string::npos) << lang;
    }
    core::set_language(core::LANG_EN);
}

// ---- tr and its placeholders ---------------------------------------------------

TEST_F(I18n, TrFillsPlaceholdersOrFallsBackAsDocumented) {
    EXPECT_EQ(s(core::tr("log_added", 5)), "Added 5 videos");
    EXPECT_EQ(s(core::tr("region_box")), "Box {0}");
    // Filling is all or nothing: three placeholders with one argument do not give a partly filled
    // text but the original, with {0} included.
    EXPECT_EQ(s(core::tr("log_done", 1)), "Finished: total {0}, success {1}, failed {2}");
    EXPECT_EQ(s(core::tr("log_done", 3, 2, 1)), "Finished: total 3, success 2, failed 1");
    EXPECT_EQ(s(core::tr("no_such_key")), "no_such_key");
    EXPECT_EQ(s(core::tr("no_such_key", 1)), "no_such_key");
    // Surplus arguments are ignored.
    EXPECT_EQ(s(core::tr("log_ok", "a.mp4", "extra")), "[OK] a.mp4");
    EXPECT_EQ(s(core::tr("log_ok", QStringList{"b.mp4"})), "[OK] b.mp4");
    // An empty argument list counts as no arguments.
    EXPECT_EQ(s(core::tr("log_ok", QStringList{})), "[OK] {0}");
}

TEST_F(I18n, TrAcceptsKeysAndArgumentsOfEveryStringKind) {
    const std::string key = "log_add_failed";
    // An exception can be passed directly as an argument and contributes its what() text, so
    // callers that log a failure need no conversion of their own.
    EXPECT_EQ(s(core::tr(key, std::string("clip.mp4"), std::runtime_error("no stream"))),
              "[Import failed] clip.mp4: no stream");
    EXPECT_EQ(s(core::tr(QStringLiteral("log_add_failed"), QString("视频.mp4"), "坏")),
              "[Import failed] 视频.mp4: 坏");
    EXPECT_EQ(s(core::tr(std::string_view("log_ok"), fs::path("dir") / "x.mov")),
              "[OK] " + (fs::path("dir") / "x.mov").string());
    EXPECT_EQ(s(core::tr("log_added", 2.5)), "Added 2.5 videos");
    EXPECT_EQ(s(core::tr("log_added", -7LL)), "Added -7 videos");
    EXPECT_EQ(s(core::tr("log_added", std::size_t{12})), "Added 12 videos");
}

TEST(I18nFormat, PlaceholderAndBraceRules) {
    struct Case {
        const char* text;
        QStringList args;
        std::optional<std::string> want;  // absent: formatting fails
    };
    // Doubled braces stand for single ones, and a single brace must belong to a placeholder made
    // of digits only. So "{{0}} is {0}" with "x" gives "{0} is x", while "{}", "{a}", "{-1}" and
    // "{0:>3}" fail. "{00}" is read as a number and means argument 0. The 20-digit index must fail
    // as out of range and not wrap round to some valid one.
    const std::vector<Case> cases{
        {"{0} and {1}", {"a", "b"}, "a and b"},
        {"{1}{0}{1}", {"a", "b"}, "bab"},
        {"{{0}} is {0}", {"x"}, "{0} is x"},
        {"{{}}", {"x"}, "{}"},
        {"}}{{", {"x"}, "}{"},
        {"{0}", {"{1}"}, "{1}"},  // arguments are not formatted again
        {"{00}", {"x"}, "x"},
        {"plain", {"x"}, "plain"},
        {"", {"x"}, ""},
        {"{1}", {"x"}, std::nullopt},
        {"{0", {"x"}, std::nullopt},
        {"0}", {"x"}, std::nullopt},
        {"{", {"x"}, std::nullopt},
        {"}", {"x"}, std::nullopt},
        {"{}", {"x"}, std::nullopt},
        {"{a}", {"x"}, std::nullopt},
        {"{0:>3}", {"x"}, std::nullopt},
        {"{-1}", {"x"}, std::nullopt},
        {"{99999999999999999999}", {"x"}, std::nullopt},
        {"{0}{{", {"x"}, "x{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = core::_format(QString::fromUtf8(c.text), c.args);
        // Stops this test when one side has a value and the other has none; past this point, a
        // result that is present guarantees an expected text to compare it with.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(s(*got), *c.want);
        }
    }
}

TEST(I18nFormat, FailedFillingReturnsTheTextUnchanged) {
    // tr returns the looked-up text untouched when the replacement fails; an
    // unknown key doubles as a text with braces.
    EXPECT_EQ(s(core::tr("{0} {", 1)), "{0} {");
    // {1} is out of range with a single argument, so the whole text comes back with its doubled
    // braces still doubled. In the next check filling succeeds: the doubled braces become single
    // and {0} becomes 1, which gives "{0} 1".
    EXPECT_EQ(s(core::tr("{{0}} {1}", 1)), "{{0}} {1}");
    EXPECT_EQ(s(core::tr("{{0}} {0}", 1)), "{0} 1");
}

TEST(I18nLookup, MissingOrEmptyTextFallsBackToEnglishThenToTheKey) {
    // The entries cover each way a text can be absent: "en_only" has no Chinese entry, "zh_empty"
    // has an empty one, and "all_empty" is empty in both, which leaves only the key itself. An
    // empty text counts as missing, so the user never sees a blank label.
    const core::Catalog en{
        {"both", "EN both"}, {"en_only", "EN only"}, {"zh_empty", "EN e"}, {"all_empty", ""}};
    const core::Catalog zh{{"both", "ZH both"}, {"zh_empty", ""}, {"all_empty", ""}};
    EXPECT_EQ(s(core::_lookup(zh, en, "both")), "ZH both");
    EXPECT_EQ(s(core::_lookup(zh, en, "en_only")), "EN only");
    EXPECT_EQ(s(core::_lookup(zh, en, "zh_empty")), "EN e");
    EXPECT_EQ(s(core::_lookup(zh, en, "all_empty")), "all_empty");
    EXPECT_EQ(s(core::_lookup(zh, en, "nowhere")), "nowhere");
}

// ---- settings file -------------------------------------------------------------

TEST_F(I18n, LanguageIsLoadedFromTheFirstUsableSettingsFile) {
    struct Case {
        const char* name;
        std::optional<std::string> current, legacy1, legacy2;
        const char* want;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // A file decides only if it holds a JSON object whose "language" is a supported code given as
    // a string. Anything else is passed over and the next location is asked: with "fr" in the
    // current file and "zh" in the first earlier one, the result is "zh". An explicit "en" does
    // decide, so a later "zh" is not reached. Matching is exact, which is why "ZH" is refused.
    const std::vector<Case> cases{
        {"nothing anywhere", {}, {}, {}, "en"},
        {"current zh", R"({"language": "zh"})", {}, {}, "zh"},
        {"current zh after a byte-order mark", bom + R"({"language": "zh"})", {}, {}, "zh"},
        {"byte-order mark and white space", bom + "\r\n  {\"language\":\"zh\"}\n", {}, {}, "zh"},
        {"current explicit en wins over earlier zh",
         R"({"language": "en"})",
         R"({"language": "zh"})",
         {},
         "en"},
        {"unsupported fr falls through to earlier zh",
         R"({"language": "fr"})",
         R"({"language": "zh"})",
         {},
         "zh"},
        {"invalid JSON, no earlier files", R"({"language": )", {}, {}, "en"},
        {"invalid JSON, second earlier file zh", "not json", {}, R"({"language": "zh"})", "zh"},
        {"first earlier file before the second",
         {},
         R"({"language": "en"})",
         R"({"language": "zh"})",
         "en"},
        {"JSON array is not an object", R"(["zh"])", {}, {}, "en"},
        {"number instead of a code", R"({"language": 1})", {}, {}, "en"},
        {"code in upper case is not a code", R"({"language": "ZH"})", {}, {}, "en"},
        {"no language member", R"({"lang": "zh"})", {}, {}, "en"},
        {"empty file", "", {}, {}, "en"},
        {"extra members are fine", R"({"theme": 1, "language": "zh"})", {}, {}, "zh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left from the case before could answer in place of the one being tested, since
        // the first usable location wins. The folder is therefore emptied before the files of this
        // case are written, and the reload comes only after them.
        fs::remove_all(base());
        fs::create_directories(base());
        if (c.current) write_file(current_file(), *c.current);
        if (c.legacy1) write_file(legacy_file(0), *c.legacy1);
        if (c.legacy2) write_file(legacy_file(1), *c.legacy2);
        core::_reload_language();
        EXPECT_EQ(core::get_language(), c.want);
    }
}

TEST_F(I18n, SettingsLocationsAreTheCurrentThenTheEarlierIds) {
    // The ids are spelled out here and not taken from the constants. Changing or reordering an id
    // would make saved languages unreachable or change which one wins, and that should fail this
    // test. Saving goes to the first location only.
    const auto locs = core::_settings_locations();
    ASSERT_EQ(locs.size(), 3u);
    EXPECT_EQ(locs[0], base() / "BrenvoyClearframe" / "settings.json");
    EXPECT_EQ(locs[1], base() / "Clearframe" / "settings.json");
    EXPECT_EQ(locs[2], base() / "BrenvoyScrubline" / "settings.json");
    EXPECT_EQ(core::settings_path(), locs[0]);
}

TEST_F(I18n, UnreadableSettingsEntriesAreSkipped) {
    // A folder where the file should be, at the current location.
    fs::create_directories(current_file());
    write_file(legacy_file(0), R"({"language": "zh"})");
    // Reading a folder as if it were a file must give no value and not throw, so that the search
    // goes on to the earlier location.
    EXPECT_EQ(core::_read_language_file(current_file()), std::nullopt);
    core::_reload_language();
    EXPECT_EQ(core::get_language(), "zh");
}

TEST_F(I18n, SettingsAreSavedThroughANewTemporaryNameNeverAFixedOne) {
    // A link planted under the old fixed temporary name is neither written
    // through nor used.
    TempDir other;
    const fs::path target = other.path() / "target";
    write_file(target, "untouched");
    fs::create_directories(current_file().parent_path());
    fs::path planted = current_file();
    // The operator += extends the file name itself, giving "settings.json.tmp" beside the settings
    // file. With /= the path would point inside it.
    planted += ".tmp";
    fs::create_symlink(target, planted);
    core::set_language("zh");
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(core::_read_language_file(current_file()), std::optional<std::string>("zh"));
    // Only the settings and the planted link are in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(current_file().parent_path()),
                            fs::directory_iterator()),
              2);
    fs::remove(planted);
}

TEST_F(I18n, SetLanguageSwitchesAtOnceAndWritesOnlyTheLanguage) {
    // The additional member is there to show that saving replaces the file and does not merge into
    // it: afterwards the object must have exactly one member.
    write_file(current_file(), R"({"language": "en", "other": true})");
    write_file(legacy_file(0), R"({"language": "en"})");
    core::set_language("zh");
    EXPECT_EQ(core::get_language(), "zh");
    EXPECT_EQ(s(core::tr("progress_idle")), "等待开始");
    EXPECT_EQ(s(core::tr("log_added", 5)), "已添加 5 个视频");

    const std::string bytes = read_file(current_file());
    // A shorter file would differ from the three-byte mark without proving anything, so the length
    // is checked first. A byte-order mark is accepted on loading but must not be written.
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(bytes));
    ASSERT_TRUE(doc.isObject());
    EXPECT_EQ(doc.object().size(), 1);
    EXPECT_EQ(doc.object().value("language").toString(), "zh");
    // Earlier locations are never written, and nothing is left beside the file.
    EXPECT_EQ(read_file(legacy_file(0)), R"({"language": "en"})");
    EXPECT_EQ(std::distance(fs::directory_iterator(current_file().parent_path()),
                            fs::directory_iterator()),
              1);

    // The saved choice is what the next start loads.
    core::_reload_language();
    EXPECT_EQ(core::get_language(), "zh");
    // Switches back through the QString form of the call, and the reload then shows that this
    // choice was saved too, replacing the "zh" stored before.
    core::set_language(QStringLiteral("en"));
    core::_reload_language();
    EXPECT_EQ(core::get_language(), "en");
    EXPECT_EQ(s(core::tr("progress_idle")), "Ready");
}

TEST_F(I18n, SetLanguageCreatesMissingFolders) {
    const fs::path deep = base() / "a" / "b";
    // No reload follows the change of folder: the location is worked out from the environment at
    // the time of saving, so the file must appear under the new path. Neither "a" nor "b" exists
    // yet.
    put_env("APPDATA", deep.string());
    core::set_language(core::LANG_ZH);
    EXPECT_TRUE(fs::is_regular_file(deep / core::APP_ID / "settings.json"));
}

TEST_F(I18n, UnsupportedCodeChangesNothingAndWritesNothing) {
    for (const char* code : {"fr", "", "ZH", "zh ", "english"}) {
        SCOPED_TRACE(code);
        core::set_language(code);
        EXPECT_EQ(core::get_language(), "en");
        // Checks the folder and not only the file, because a refused code must be turned away
        // before anything is created. Codes are not trimmed or changed in case, so "zh " and "ZH"
        // are refused like "fr".
        EXPECT_FALSE(fs::exists(base() / core::APP_ID));
    }
    core::set_language(core::LANG_ZH);
    // From a language other than the default, this shows that a refused code keeps the current
    // choice and does not fall back to English.
    core::set_language("fr");
    EXPECT_EQ(core::get_language(), "zh");
}

TEST_F(I18n, FailedSaveIsSilentAndTheSwitchStillHolds) {
    // Tests may run as root, so permissions cannot block the save; a file in
    // place of the settings folder, or a folder in place of the file, can.
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas below capture nothing; the folder
        // reaches them as the argument.
        void (*arrange)(const fs::path& base);
    };
    const std::vector<Case> cases{
        {"file where the settings folder goes",
         [](const fs::path& b) { write_file(b / core::APP_ID, "x"); }},
        {"folder where the settings file goes",
         [](const fs::path& b) { fs::create_directories(b / core::APP_ID / "settings.json"); }},
        {"application-data folder is a file",
         [](const fs::path& b) {
             // The folder itself has to go first, as a file cannot be written at a path where a
             // folder stands.
             fs::remove_all(b);
             write_file(b, "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters. The obstacle from the case before is cleared so that the switch to
        // English works normally; that switch saves a file, so the folder is emptied again before
        // the new obstacle is placed. Only then does the switch to Chinese meet a save that cannot
        // succeed, starting from a known English state.
        fs::remove_all(base());
        fs::create_directories(base());
        core::set_language(core::LANG_EN);
        fs::remove_all(base());
        fs::create_directories(base());
        c.arrange(base());
        core::set_language(core::LANG_ZH);
        EXPECT_EQ(core::get_language(), "zh");
        EXPECT_EQ(s(core::tr("status_none")), "无");
        EXPECT_FALSE(fs::exists(base() / core::APP_ID / "settings.json.tmp"));
    }
    // The last case leaves a file standing where the temporary folder was, so it is removed here.
    fs::remove_all(base());
}

// ---- platform folder -----------------------------------------------------------

TEST(I18nPlatform, AppDataFolderFollowsTheEnvironment) {
    // This test does not use the fixture, so it saves and restores the variables itself. HOME is
    // among them because it is changed below.
    EnvGuard env({"APPDATA", "XDG_CONFIG_HOME", "HOME"});
    // With both set, APPDATA wins; the checks below then take away one source at a time, down to
    // ".config" under HOME. The folders need not exist, as only the resulting path is compared.
    put_env("APPDATA", "/srv/appdata");
    put_env("XDG_CONFIG_HOME", "/srv/xdg");
    EXPECT_EQ(core::platform::app_data_dir(), fs::path("/srv/appdata"));
#ifndef _WIN32
    put_env("HOME", "/home/someone");
    put_env("APPDATA", "");  // empty counts as unset
    EXPECT_EQ(core::platform::app_data_dir(), fs::path("/srv/xdg"));
    put_env("APPDATA", std::nullopt);
    EXPECT_EQ(core::platform::app_data_dir(), fs::path("/srv/xdg"));
    put_env("XDG_CONFIG_HOME", "relative/xdg");  // ignored, as the XDG rules say
    EXPECT_EQ(core::platform::app_data_dir(), fs::path("/home/someone/.config"));
    put_env("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(core::platform::app_data_dir(), fs::path("/home/someone/.config"));
    EXPECT_EQ(core::settings_path(),
              fs::path("/home/someone/.config/BrenvoyClearframe/settings.json"));
#endif
}

// ---- constants -----------------------------------------------------------------

TEST(Constants, ApplicationNamesAndVersions) {
    EXPECT_STREQ(core::APP_NAME, "Brenvoy Clearframe");
    EXPECT_STREQ(core::APP_ID, "BrenvoyClearframe");
    ASSERT_EQ(core::LEGACY_APP_IDS.size(), 2u);
    EXPECT_STREQ(core::LEGACY_APP_IDS[0], "Clearframe");
    EXPECT_STREQ(core::LEGACY_APP_IDS[1], "BrenvoyScrubline");
    EXPECT_STREQ(core::APP_VERSION, CLEARFRAME_PROJECT_VERSION);  // one source: CMake
    EXPECT_STREQ(core::APP_TAGLINE_EN, "Batch Video Watermark Remover");
    EXPECT_STREQ(core::APP_TAGLINE_ZH, "批量视频去水印工具");
    EXPECT_STREQ(core::FFMPEG_BUNDLED_VERSION, "N-126303-g9f35e220ff-20260827");
    // Build settings: whatever they were configured to, they are usable values.
    EXPECT_EQ(std::string(core::OFFICIAL_WEBSITE).rfind("http", 0), 0u);
    EXPECT_NE(std::string(core::SUPPORT_EMAIL).find('@'), std::string::npos);
}

// ---- every key the code looks up exists ------------------------------------------

// One catalog lookup found in source text.
struct Lookup {
    std::size_t line = 0;
    std::optional<std::string> key;  // set when the key is a string literal
    bool qualified = false;          // spelled core::tr
};

// Tests for ASCII letters, digits and the underscore. The scanner uses it on both sides of "tr" to
// tell the whole word from a part of a longer name, such as "attr" or "tr_helper".
bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds the calls of tr in C++ source text: tr("key" ...), core::tr("key" ...),
// tr(QStringLiteral("key") ...), also with u"" / u8"" literals and the Latin-1
// wrappers. A call whose first argument is not a single literal (for example
// "pos_" + key) is reported without a key.
std::vector<Lookup> scan_lookups(const std::string& src) {
    std::vector<Lookup> out;
    // The result may be the length of the text when nothing but space is left, so users of it
    // check the bound before reading a character.
    auto skip_space = [&](std::size_t i) {
        while (i < src.size() &&
               (src[i] == ' ' || src[i] == '\t' || src[i] == '\n' || src[i] == '\r'))
            ++i;
        return i;
    };
    auto starts = [&](std::size_t i, std::string_view w) {
        return src.compare(i, w.size(), w) == 0;
    };
    // This is a search in plain text, not a parse, so calls inside comments and string literals
    // are found as well. The step to pos + 2 is in the loop header, so every continue below still
    // moves on.
    for (std::size_t pos = src.find("tr"); pos != std::string::npos;
         pos = src.find("tr", pos + 2)) {
        if (pos > 0 && ident_char(src[pos - 1])) continue;
        if (pos + 2 < src.size() && ident_char(src[pos + 2])) continue;
        std::size_t i = skip_space(pos + 2);
        if (i >= src.size() || src[i] != '(') continue;
        Lookup l;
        // Lines count from 1: one more than the newlines before the call.
        l.line = 1 + static_cast<std::size_t>(std::count(src.begin(), src.begin() + pos, '\n'));
        // Walks back over name characters and colons to collect what stands directly before the
        // call. For "core::tr" that is "core::"; for "label->tr" the ">" stops it at once, which
        // leaves nothing and so an unqualified call.
        std::size_t q = pos;
        while (q > 0 && (ident_char(src[q - 1]) || src[q - 1] == ':')) --q;
        const std::string qual = src.substr(q, pos - q);
        l.qualified = qual == "core::" || qual == "::core::";
        // A declaration or definition of tr itself is no lookup.
        std::size_t b = q;
        while (b > 0 && (src[b - 1] == ' ' || src[b - 1] == '\t')) --b;
        if (b >= 7 && src.compare(b - 7, 7, "QString") == 0) continue;

        i = skip_space(i + 1);
        int wrappers = 0;
        for (std::string_view w : {"QStringLiteral", "QLatin1StringView", "QLatin1String"}) {
            // The bracket must follow the wrapper's name, so QLatin1String does not match the
            // front of QLatin1StringView. On a match, i moves past the bracket to the literal, and
            // the flag records that one closing bracket has to be passed after it.
            if (starts(i, w) && skip_space(i + w.size()) < src.size() &&
                src[skip_space(i + w.size())] == '(') {
                i = skip_space(skip_space(i + w.size()) + 1);
                wrappers = 1;
                break;
            }
        }
        if (starts(i, "u8\""))
            i += 2;
        else if (starts(i, "u\""))
            i += 1;
        if (i < src.size() && src[i] == '"') {
            // Looks for a quote, a backslash or a line end, whichever comes first. Only a quote
            // closes the key, so a literal with an escape in it is reported without one and not
            // cut short.
            const std::size_t end = src.find_first_of("\"\\\n", i + 1);
            if (end != std::string::npos && src[end] == '"') {
                std::size_t after = skip_space(end + 1);
                if (wrappers && after < src.size() && src[after] == ')')
                    after = skip_space(after + 1);
                // The literal is the key only if the argument ends right after it. In tr("pos_" +
                // key) a plus sign follows, so the key stays unset and "pos_" is not mistaken for
                // a complete one.
                if (after < src.size() && (src[after] == ',' || src[after] == ')')) {
                    l.key = src.substr(i + 1, end - i - 1);
                }
            }
        }
        // Calls without a readable key are added too, so that their qualification can still be
        // checked.
        out.push_back(std::move(l));
    }
    return out;
}

TEST(I18nScan, ScannerRecognisesTheCallingConventions) {
    const std::string src = R"(
        QString a = core::tr("log_ok", name);
        auto b = tr("log_added", n);
        auto c = core::tr(QStringLiteral("btn_start"));
        auto d = ::core::tr( QLatin1String( "btn_cancel" ) , x);
        auto e = core::tr(u"tb_help");
        auto f = core::tr("pos_" + key);
        auto g = attr("not_a_lookup"); str("nor_this"); tr_helper("nor_that");
        auto h = label->tr("member_call");
        QString tr(QAnyStringView key, const QStringList& args) { return tr(key, {}); }
        auto i = core::tr(
            "multi_line",
            1);
    )";
    const auto found = scan_lookups(src);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& l : found) got.emplace_back(l.key.value_or("<dynamic>"), l.qualified);
    const std::vector<std::pair<std::string, bool>> want{
        {"log_ok", true},       {"log_added", false}, {"btn_start", true},
        {"btn_cancel", true},   {"tb_help", true},    {"<dynamic>", true},
        {"member_call", false}, {"<dynamic>", false}, {"multi_line", true},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(found.back().line, 11u);
}

TEST(I18nScan, EveryKeyLookedUpInTheSourceTreeExists) {
    const fs::path root = CLEARFRAME_SOURCE_DIR;
    // Stops early if the configured folder is not the source tree, where the scan would find
    // nothing to complain about.
    ASSERT_TRUE(fs::is_regular_file(root / "core" / "i18n" / "i18n.h")) << root;
    const auto& en = core::catalogs().at(core::LANG_EN);
    const auto& zh = core::catalogs().at(core::LANG_ZH);
    std::size_t files = 0;
    std::size_t literal_lookups = 0;
    // Only these folders are searched. The made-up keys used in this test file, such as
    // "no_such_key", are therefore not reported.
    for (const char* sub : {"core", "ui", "app"}) {
        if (!fs::is_directory(root / sub)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / sub)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() ||
                (ext != ".h" && ext != ".hpp" && ext != ".cpp" && ext != ".cc"))
                continue;
            ++files;
            // The module itself forwards between its own overloads.
            const bool own_module = entry.path().stem().string().rfind("i18n", 0) == 0;
            for (const Lookup& l : scan_lookups(read_file(entry.path()))) {
                const std::string where = fs::relative(entry.path(), root).generic_string() + ":" +
                                          std::to_string(l.line);
                // Inside QObject subclasses a bare tr is QObject::tr and returns the key.
                if (!own_module) {
                    EXPECT_TRUE(l.qualified) << where << ": write core::tr, not tr";
                }
                // A key put together at run time cannot be looked up here. Those starting with
                // "pos_" are covered by the test after this one.
                if (!l.key) continue;
                ++literal_lookups;
                const QString key = QString::fromStdString(*l.key);
                // The check does not stop the test, so one run lists every unknown key with its
                // file and line.
                EXPECT_TRUE(en.contains(key) && zh.contains(key))
                    << where << ": no catalog key \"" << *l.key << "\"";
            }
        }
    }
    EXPECT_GT(files, 0u);
    // i18n.h itself shows the calling convention, so the scan always sees a lookup.
    EXPECT_GT(literal_lookups, 0u);
}

TEST(I18nScan, PositionNamesExistForEveryGridKey) {
    // The position grid looks its labels up as "pos_" + position key.
    for (const char* pos : {"tl", "tc", "tr", "cl", "cc", "cr", "bl", "bc", "br"}) {
        // Builds each key from its two parts as the grid does. A position added to the grid has to
        // be added to this list by hand, because the source scan cannot see joined keys.
        const QString key = QStringLiteral("pos_") + QString::fromLatin1(pos);
        EXPECT_TRUE(core::catalogs().at(core::LANG_EN).contains(key)) << pos;
        EXPECT_TRUE(core::catalogs().at(core::LANG_ZH).contains(key)) << pos;
    }
}

}  // namespace
