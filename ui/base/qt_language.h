// Qt's own texts (dialog buttons, file dialogs) in the program's language.
#pragma once

#include <string>

class QTranslator;

namespace ui {

// Makes Qt's own translations follow `language`: removes the ones installed
// before and installs qtbase_zh_CN when the language is Chinese, so Qt's
// dialogs opened from now on read 是/否/确定. Returns the installed translator
// (owned by the application), or null when not Chinese or when Qt's translation
// files are not installed (Debian: qt6-translations-l10n).
QTranslator* use_qt_language(const std::string& language);

}  // namespace ui
