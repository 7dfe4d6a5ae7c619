// Pieces of the start-up sequence that can be checked on their own.
#pragma once

#include <string>

#include <QStringList>

class QTranslator;
class QWidget;

namespace app {

// The paths handed to the video list: arguments naming an existing file or
// folder, in argument order; a folder contributes its entries (one level, files
// and folders alike) sorted by character code. Unlistable folders add nothing.
QStringList startup_paths(const QStringList& arguments);

// The optional start-up splash: nothing shows one in this build, so these
// only keep the start-up order in one place.
void splash_set_text(const QString& text);
void splash_close();

// Installs Qt's own translations (qtbase_zh_CN) when the language is Chinese,
// so Qt's dialog buttons read 是/否/确定. Returns the installed translator (owned
// by the application), or null when not Chinese or when Qt's translation files
// are not installed (Debian: qt6-translations-l10n).
QTranslator* install_qt_translations(const std::string& language);

// The whole start-up sequence after the application object exists; returns the
// process exit status.
int run_startup(const QStringList& arguments);

}  // namespace app
