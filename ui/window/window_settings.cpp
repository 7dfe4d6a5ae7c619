/*
 * Loads and saves the window's choices as one JSON object. Reading takes each field by itself, so
 * a missing or mistyped one stays unset while the others still load. Saving goes through a
 * temporary file, so a failed write leaves the previous settings in place. Both functions spell
 * out the same keys, which have to change together.
 */
#include "ui/window/window_settings.h"

#include <fstream>
#include <system_error>

#include <QJsonDocument>
#include <QJsonObject>

#include "core/base/platform.h"
#include "core/i18n/i18n.h"

namespace ui {

namespace fs = std::filesystem;

fs::path window_settings_path() {
    return core::settings_path().parent_path() / "window.json";
}

WindowSettings load_window_settings() {
    WindowSettings out;
    std::ifstream in(window_settings_path(), std::ios::binary);
    if (!in) return out;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(bytes));
    if (!doc.isObject()) return out;
    const QJsonObject o = doc.object();
    // A missing key or a value that isn't a string gives an empty text.
    auto text = [&](const char* key) { return o.value(QLatin1String(key)).toString(); };
    out.out_dir = text("out_dir");
    out.naming = text("naming");
    out.format = text("format");
    out.quality = text("quality");
    out.dup_policy = text("if_exists");
    out.mode = text("mode");
    // The type check keeps "not stored" distinct from a stored 0; the same goes for false below.
    if (o.value(QLatin1String("strength")).isDouble())
        out.strength = o.value(QLatin1String("strength")).toInt();
    if (o.value(QLatin1String("apply_all")).isBool())
        out.apply_all = o.value(QLatin1String("apply_all")).toBool();
    // The geometry is binary, which JSON can't hold directly, so it is stored as base64.
    out.geometry = QByteArray::fromBase64(text("geometry").toLatin1());
    return out;
}

bool save_window_settings(const WindowSettings& s) {
    QJsonObject o;
    o.insert(QLatin1String("out_dir"), s.out_dir);
    o.insert(QLatin1String("naming"), s.naming);
    o.insert(QLatin1String("format"), s.format);
    o.insert(QLatin1String("quality"), s.quality);
    o.insert(QLatin1String("if_exists"), s.dup_policy);
    o.insert(QLatin1String("mode"), s.mode);
    if (s.strength) o.insert(QLatin1String("strength"), *s.strength);
    if (s.apply_all) o.insert(QLatin1String("apply_all"), *s.apply_all);
    o.insert(QLatin1String("geometry"), QString::fromLatin1(s.geometry.toBase64()));
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Indented);
    const fs::path path = window_settings_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
    // In the same directory, so the rename stays within one file system.
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes.constData(), bytes.size());
        // Closed before the check because buffered bytes may only fail to reach the disk at this
        // flush.
        out.close();
        if (!out) {
            core::platform::remove_quietly(tmp);
            return false;
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        core::platform::remove_quietly(tmp);
        return false;
    }
    return true;
}

}  // namespace ui
