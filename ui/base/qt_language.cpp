#include "ui/base/qt_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include "core/i18n/i18n.h"

namespace ui {

namespace {
// The one translator this program installed, if any.
QPointer<QTranslator> g_installed;
}  // namespace

QTranslator* use_qt_language(const std::string& language) {
    if (g_installed) {
        QCoreApplication::removeTranslator(g_installed);
        delete g_installed;
    }
    if (language != core::LANG_ZH || !QCoreApplication::instance()) return nullptr;
    // Owned by the application, which keeps using it until the language changes.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    g_installed = translator;
    return translator;
}

}  // namespace ui
