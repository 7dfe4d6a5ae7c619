/*
 * Keeps one catalog of texts per language and an atomic index that says which of them is current.
 * A lookup reads that index, takes the text from the current catalog, then from English, then
 * falls back to the key itself, and fills in the arguments last. The index starts from the first
 * settings file that holds a supported language; switching stores a new index and, unless it is
 * for the session only, writes the file again. Catalogs and index are built on first use and the
 * catalogs stay constant, so lookups take no lock of their own. Messages of the engine arrive as
 * English text and are mapped back to keys before the same lookup.
 */
#include "core/i18n/i18n.h"

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "core/base/constants.h"
#include "core/base/platform.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// Has to follow LANG_EN if SUPPORTED is reordered: it picks both the fallback catalog and the
// start-up language when no settings file gives one.
constexpr int kEnglish = 0;  // index of LANG_EN in SUPPORTED

// Turns a source table into the hash that lookups use. When a key occurs twice, insert replaces
// the earlier text, so the later entry wins without any error.
Catalog _build_catalog(const std::vector<CatalogEntry>& entries) {
    Catalog c;
    c.reserve(static_cast<qsizetype>(entries.size()));
    for (const CatalogEntry& e : entries) {
        c.insert(QString::fromUtf8(e.key), QString::fromStdString(e.text));
    }
    return c;
}

// `lang` must be a valid index into SUPPORTED. The at() throws when a language listed there has no
// entry in catalogs(), so a new language has to be added in both places.
const Catalog& _catalog_of(int lang) {
    const auto& all = catalogs();
    return all.at(SUPPORTED[static_cast<std::size_t>(lang)].code);
}

// Index into SUPPORTED, or -1 for an unsupported code.
int _language_index(QAnyStringView code) {
    for (std::size_t i = 0; i < SUPPORTED.size(); ++i) {
        // Compares case-sensitively and in full: "zh" gives 1, while "ZH" or "zh-CN" gives -1.
        if (QAnyStringView::compare(code, QAnyStringView(SUPPORTED[i].code)) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Takes the first location that yields a language. A file that is missing, damaged or names an
// unsupported language yields nothing and the next one is tried, so a bad current file does not
// hide an older good one.
int _load_language_index() {
    for (const fs::path& p : _settings_locations()) {
        // The code read here was already checked against SUPPORTED by _read_language_file, so the
        // index cannot be -1. _catalog_of and get_language rely on that when they index the array
        // unchecked.
        if (const auto code = _read_language_file(p)) return _language_index(*code);
    }
    return kEnglish;
}

// Loaded on first use; tr runs on worker threads too, so the value is atomic.
std::atomic<int>& _current() {
    // Initialization of a function-local static runs once even when several threads arrive
    // together, so the settings files are read by one of them while the others wait.
    static std::atomic<int> current{_load_language_index()};
    return current;
}

// Returns false on failure. The new content reaches the real path by the final rename, so a
// failure before that leaves the previous settings as they were.
bool _write_settings(const fs::path& path, const char* code) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
    QJsonObject obj;
    obj.insert(QStringLiteral("language"), QString::fromUtf8(code));
    const QByteArray bytes = QJsonDocument(obj).toJson(QJsonDocument::Indented);
    // Write beside the file and rename over it, so an interrupted save never
    // leaves a half-written settings file behind. The temporary name is new
    // and made exclusively: two saves at once, or a link planted under a
    // fixed name, cannot make one write into something else.
    const auto made = platform::create_unique_file(
        path.parent_path(), "." + platform::utf8(path.filename()) + "-", ".tmp");
    if (!made) return false;
    const fs::path tmp = *made;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes.constData(), bytes.size());
        // Closed by hand because buffered bytes may reach the disk only now; the check that
        // follows then also catches a write that fails late, such as on a full disk.
        out.close();
        if (!out) {
            platform::remove_quietly(tmp);
            return false;
        }
    }
    // Works as a replacement because the temporary file lies in the same folder, hence on the same
    // file system. The stream is closed by this point, which Windows needs before it lets a file
    // be renamed.
    fs::rename(tmp, path, ec);
    if (ec) {
        platform::remove_quietly(tmp);
        return false;
    }
    return true;
}

}  // namespace

namespace detail {

QString _number_text(double value) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    return QString::fromLatin1(buf, static_cast<qsizetype>(res.ptr - buf));
}

}  // namespace detail

// The map is built once and then constant, so references into it stay valid and threads can read
// it together. Its keys must cover the codes in SUPPORTED.
const std::map<std::string, Catalog>& catalogs() {
    static const std::map<std::string, Catalog> all{
        {LANG_EN, _build_catalog(_catalog_entries_en())},
        {LANG_ZH, _build_catalog(_catalog_entries_zh())},
    };
    return all;
}

// Goes through the text once, left to right. Inserted arguments are not scanned again, so a file
// name such as "a{0}.mp4" comes out as it is. "{0} / {1}" with "3" and "10" gives "3 / 10", and
// "{{0}}" gives "{0}". Arguments that no placeholder names are ignored.
std::optional<QString> _format(const QString& text, const QStringList& args) {
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'}') {
            if (i + 1 < n && text[i + 1] == u'}') {
                out += u'}';
                ++i;
                continue;
            }
            return std::nullopt;  // a lone closing brace
        }
        if (c != u'{') {
            out += c;
            continue;
        }
        if (i + 1 < n && text[i + 1] == u'{') {
            out += u'{';
            ++i;
            continue;
        }
        const qsizetype close = text.indexOf(u'}', i + 1);
        if (close < 0) return std::nullopt;
        // For "a{1}b" the brace is at i = 1 and close = 3, so the field starts at 2, is 3 - 1 - 1
        // = 1 long and holds "1".
        const QStringView field = QStringView(text).mid(i + 1, close - i - 1);
        // At most six digits keeps the index at 999999 or below, so the arithmetic in the loop
        // cannot overflow.
        if (field.isEmpty() || field.size() > 6) return std::nullopt;
        qsizetype index = 0;
        for (const QChar d : field) {
            if (d < u'0' || d > u'9') return std::nullopt;
            index = index * 10 + (d.unicode() - u'0');
        }
        if (index >= args.size()) return std::nullopt;
        out += args[index];
        // Stands on the closing brace; the loop's own step then moves past it, so it is not taken
        // for a lone one.
        i = close;
    }
    return out;
}

QString _lookup(const Catalog& current, const Catalog& english, const QString& key) {
    // value() gives an empty string for an absent key, so one test covers both a missing and an
    // empty text.
    QString text = current.value(key);
    if (text.isEmpty()) text = english.value(key);
    if (text.isEmpty()) text = key;
    return text;
}

QString tr(QAnyStringView key, const QStringList& args) {
    // Relaxed order is enough: the index is the only thing handed over between threads, and the
    // catalogs are guarded by their own one-time initialization.
    const QString text = _lookup(_catalog_of(_current().load(std::memory_order_relaxed)),
                                 _catalog_of(kEnglish), key.toString());
    // Skips _format altogether, so placeholders and doubled braces stay in the text as written.
    if (args.isEmpty()) return text;
    if (auto filled = _format(text, args)) return *std::move(filled);
    return text;
}

QString _count_key(QAnyStringView key, long long count) {
    const QString plain = key.toString();
    if (count != 1) return plain;
    const QString one = plain + QStringLiteral("_one");
    // Asks the English catalog whatever the current language is. A "_one" key there therefore
    // needs a text in the other catalog too, or a count of 1 shows the English singular.
    return _catalog_of(kEnglish).contains(one) ? one : plain;
}

// The tables must match the engine's wording letter for letter. If a message is reworded there and
// not here, no rule applies and the English text is shown in either language.
QString tr_engine(const std::string& text) {
    // Exact texts, then texts that start with a fixed part and end with a detail.
    static const std::pair<const char*, const char*> EXACT[] = {
        {"no video stream", "err_no_video_stream"},
        {"no such file", "err_no_such_file"},
        {"ffprobe not found", "err_ffprobe_missing"},
        {"ffprobe did not finish within 30 seconds", "err_ffprobe_timeout"},
        {"ffprobe output is not a JSON object", "err_not_json"},
        {"too few frames to tell marks from a still picture", "why_few_frames"},
        {"the picture hardly moves, so marks cannot be told from the scene", "why_hardly_moves"},
        {"part of the scene is still, and a mark there cannot be told from it", "why_still_part"},
        {"part of the picture is flat, and a faint mark there would not show", "why_flat"},
    };
    for (const auto& [english, key] : EXACT)
        if (text == english) return tr(QLatin1String(key));
    static const std::pair<const char*, const char*> PREFIX[] = {
        {"cannot run ffprobe: ", "err_ffprobe_failed"},
    };
    for (const auto& [start, key] : PREFIX) {
        const std::string_view head(start);
        // rfind with position 0 tests the start of the text and nothing further. What follows the
        // fixed part becomes {0}; an empty rest still counts as one argument, so the placeholder
        // is filled with nothing instead of staying visible.
        if (text.rfind(head, 0) == 0)
            return tr(QLatin1String(key),
                      QStringList{QString::fromStdString(text.substr(head.size()))});
    }
    // Drops whatever follows these words, since the text of this key has no placeholder for it.
    if (text.rfind("ffprobe output is not JSON", 0) == 0) return tr(QLatin1String("err_not_json"));
    return QString::fromStdString(text);
}

std::string get_language() {
    return SUPPORTED[static_cast<std::size_t>(_current().load(std::memory_order_relaxed))].code;
}

void set_language(QAnyStringView code) {
    const int idx = _language_index(code);
    if (idx < 0) return;
    // Stored before saving, so other threads see the new language without waiting for the disk.
    _current().store(idx, std::memory_order_relaxed);
    // The switch stands for this run even when it cannot be saved.
    _write_settings(settings_path(), SUPPORTED[static_cast<std::size_t>(idx)].code);
}

bool use_language_for_session(QAnyStringView code) {
    const int idx = _language_index(code);
    if (idx < 0) return false;
    // Lasts until set_language or _reload_language stores another index.
    _current().store(idx, std::memory_order_relaxed);
    return true;
}

fs::path settings_path() {
    return platform::app_data_dir() / APP_ID / "settings.json";
}

std::vector<fs::path> _settings_locations() {
    // The current file comes first, so once a language has been saved there it wins over those
    // left under the earlier ids.
    std::vector<fs::path> out{settings_path()};
    const fs::path base = platform::app_data_dir();
    for (const char* id : LEGACY_APP_IDS) out.push_back(base / id / "settings.json");
    return out;
}

std::optional<std::string> _read_language_file(const fs::path& path) {
    std::error_code ec;
    // The error_code form reports trouble as false instead of throwing, and a folder of that name
    // is turned down as well.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    QByteArray bytes;
    {
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        bytes = QByteArray::fromStdString(raw);
    }
    // Removes a UTF-8 byte order mark, which some editors put in front, so that parsing starts at
    // the JSON itself.
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    // Valid JSON is not enough: a top-level array is turned down here, because the setting is read
    // from an object.
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonValue v = doc.object().value(QStringLiteral("language"));
    // Also covers a file without the key, since value() then gives an undefined value, which is
    // not a string.
    if (!v.isString()) return std::nullopt;
    const int idx = _language_index(v.toString());
    if (idx < 0) return std::nullopt;
    return std::string(SUPPORTED[static_cast<std::size_t>(idx)].code);
}

void _reload_language() {
    // Replaces a session override too, as the index is taken from the files alone.
    _current().store(_load_language_index(), std::memory_order_relaxed);
}

}  // namespace core
