// Pieces of the start-up sequence that can be checked on their own.
#pragma once

#include <string>

#include <QStringList>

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

// The whole start-up sequence after the application object exists; returns the
// process exit status.
int run_startup(const QStringList& arguments);

}  // namespace app
