// The message catalog (English and Chinese), the lookup `tr` and the interface
// language, which is kept in a small JSON settings file.
//
// Calling convention: look texts up with a string literal key, spelled
//     core::tr("log_added", count)            or  core::tr(QStringLiteral("log_added"), count)
// Always write `core::tr`, in the engine too: inside any QObject subclass (the
// batch worker, every widget) an unqualified `tr` finds QObject::tr, which would
// silently return the key. A test scans core/, ui/ and app/ for these spellings,
// checks that every key exists in both catalogs and that no call is unqualified.
#pragma once

#include <array>
#include <concepts>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <QAnyStringView>
#include <QHash>
#include <QString>
#include <QStringList>

namespace core {

inline constexpr char LANG_EN[] = "en";
inline constexpr char LANG_ZH[] = "zh";

struct Language {
    const char* code;
    const char* display_name;  // shown as it is in both languages
};
// The supported languages, in the order the language menu lists them.
inline constexpr std::array<Language, 2> SUPPORTED{{{LANG_EN, "English"}, {LANG_ZH, "中文"}}};

using Catalog = QHash<QString, QString>;

// One (key, text) pair of a catalog's source table, texts in UTF-8.
struct CatalogEntry {
    const char* key;
    std::string text;
};
const std::vector<CatalogEntry>& _catalog_entries_en();
const std::vector<CatalogEntry>& _catalog_entries_zh();

// Language code -> catalog. Built on first use and never changed afterwards.
const std::map<std::string, Catalog>& catalogs();

// The text of `key` in the current language with `args` filled into the numbered
// placeholders {0}, {1}, ...; "{{" and "}}" stand for single braces. A key
// missing (or empty) in the current language falls back to English, then to the
// key itself. With no arguments the text comes back untouched; when filling in
// fails (a placeholder names a missing argument, a brace is unbalanced, or the
// braces hold anything but a number) the text comes back without any replacement.
QString tr(QAnyStringView key, const QStringList& args = {});

namespace detail {

QString _number_text(double value);

template <typename T>
QString tr_arg(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, QString>) {
        return value;
    } else if constexpr (std::is_array_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
        return QString::fromUtf8(value);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return value ? QString::fromUtf8(value) : QString();
    } else if constexpr (std::is_same_v<U, bool>) {
        static_assert(!std::is_same_v<U, bool>, "pass a text, not a bool, to tr");
        return {};
    } else if constexpr (std::is_integral_v<U>) {
        return QString::number(value);
    } else if constexpr (std::is_floating_point_v<U>) {
        return _number_text(static_cast<double>(value));
    } else if constexpr (std::is_base_of_v<std::exception, U>) {
        return QString::fromUtf8(value.what());
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        const std::u8string s = value.u8string();
        return QString::fromUtf8(reinterpret_cast<const char*>(s.data()),
                                 static_cast<qsizetype>(s.size()));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        const std::string_view s(value);
        return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    } else {
        return QAnyStringView(value).toString();
    }
}

}  // namespace detail

// tr with the arguments given one by one: texts (QString, UTF-8 std::string or
// char*, any Qt string view), integers (decimal), floating-point numbers (the
// shortest decimal that reads back the same), exceptions (their what()) and
// filesystem paths.
template <typename First, typename... Rest>
requires(!std::same_as<std::remove_cvref_t<First>, QStringList>) QString
    tr(QAnyStringView key, const First& first, const Rest&... rest) {
    return tr(key, QStringList{detail::tr_arg(first), detail::tr_arg(rest)...});
}

// The key of a text that counts `count` things: "<key>_one" when `count` is 1
// and the catalogs have that form, `key` otherwise.
QString _count_key(QAnyStringView key, long long count);

// tr for a text about `count` things, in its singular form for one.
template <typename... Args>
QString tr_count(QAnyStringView key, long long count, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return tr(_count_key(key, count));
    } else {
        return tr(_count_key(key, count), args...);
    }
}

// A fixed English text of the engine (a probe error, a detector's reason) in
// the current language; texts it does not know come back as they are.
QString tr_engine(const std::string& text);

// The unformatted text of `key`: from `current`, else from `english` (a key
// missing or empty in both gives the key itself).
QString _lookup(const Catalog& current, const Catalog& english, const QString& key);

// Fills the placeholders of `text` as `tr` does; absent when that fails.
std::optional<QString> _format(const QString& text, const QStringList& args);

// The current language code, LANG_EN or LANG_ZH. Read from the settings file the
// first time the module is used.
std::string get_language();

// Switches to `code` at once and saves it in the settings file. Unsupported
// codes are ignored; a failed save is ignored silently.
void set_language(QAnyStringView code);

// Switches to `code` for this process only, without saving it (the command
// line's one-off override). False for an unsupported code.
bool use_language_for_session(QAnyStringView code);

// Current settings file: <app data>/APP_ID/settings.json.
std::filesystem::path settings_path();
// Every place a language setting is read from, in order: the current file,
// then the files of the earlier application ids.
std::vector<std::filesystem::path> _settings_locations();
// The supported language code held by one settings file; absent when the file
// is missing, unreadable, not a JSON object or holds no supported "language".
std::optional<std::string> _read_language_file(const std::filesystem::path& path);
// Loads the language from the settings files again, as at start-up.
void _reload_language();

}  // namespace core
