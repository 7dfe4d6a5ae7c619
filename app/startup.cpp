/*
 * Brings the application from a bare QApplication to a running event loop. Name, icon, theme and
 * language are set first, so that even the dialog about a missing ffmpeg appears styled and
 * translated. The window is built only after the ffmpeg check passes, and paths from the command
 * line are added once it is shown.
 */
#include "app/startup.h"

#include <algorithm>
#include <filesystem>

#include <QApplication>
#include <QFileInfo>
#include <QIcon>

#include "core/base/constants.h"
#include "core/base/platform.h"
#include "core/i18n/i18n.h"
#include "core/media/ffpaths.h"
#include "ui/base/dialogs.h"
#include "ui/base/qt_language.h"
#include "ui/base/theme.h"
#include "ui/window/main_window.h"

namespace app {

namespace fs = std::filesystem;

QStringList startup_paths(const QStringList& arguments) {
    QStringList out;
    for (const QString& arg : arguments) {
        std::error_code ec;
        const fs::path p = core::platform::fs_path(arg.toStdString());
        // Folders are tested first because exists() is true for them too; an argument that is
        // neither is dropped silently.
        if (fs::is_directory(p, ec)) {
            QStringList names;
            // The error code overloads keep a folder that cannot be opened from throwing: ec is
            // set and the loop body never runs.
            for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
                names << QString::fromStdString(core::platform::utf8(it->path().filename()));
            // Directory iteration has no defined order, so sorting makes the list repeatable.
            std::sort(names.begin(), names.end());  // UTF-16 code order: upper case first
            for (const QString& n : names)
                out << QString::fromStdString(
                    core::platform::utf8(p / core::platform::fs_path(n.toStdString())));
        } else if (fs::exists(p, ec)) {
            out << arg;
        }
    }
    return out;
}

namespace {
bool g_splash_closed = false;
}

void splash_set_text(const QString&) {}

void splash_close() {
    g_splash_closed = true;
}

int run_startup(const QStringList& arguments) {
    QApplication::setApplicationName(QString::fromUtf8(core::APP_NAME));
    QGuiApplication::setDesktopFileName(QStringLiteral("clearframe"));
    core::platform::set_app_user_model_id(core::APP_ID);
    const QString icon =
        QString::fromStdString(core::platform::utf8(core::platform::resource_path("app.ico")));
    // Without the icon file the window keeps its default icon and start-up goes on.
    if (QFileInfo::exists(icon)) QApplication::setWindowIcon(QIcon(icon));
    ui::apply_theme(*qApp);
    // Qt's own dialogs (message box buttons, file dialogs) speak the chosen language too.
    ui::use_qt_language(core::get_language());

    splash_set_text(QStringLiteral("Checking media engine..."));
    if (!core::check_ffmpeg()) {
        splash_close();
#ifdef _WIN32
        const QString text = core::tr("msg_ffmpeg_missing");  // the bundled ffmpeg folder
#else
        const QString text = core::tr("msg_ffmpeg_missing_linux");  // the system's package
#endif
        // There is no main window yet, hence the null parent.
        ui::show_message(nullptr, ui::BoxKind::Critical, core::tr("dlg_ffmpeg_missing"), text);
        return 0;
    }
    splash_set_text(QStringLiteral("Loading workspace..."));
    ui::MainWindow window;
    splash_close();
    window.show();
    // Skips the program name, which would otherwise be added as an existing file.
    const QStringList paths = startup_paths(arguments.mid(1));
    if (!paths.isEmpty()) window.add_files(paths);
    return QApplication::exec();
}

}  // namespace app
