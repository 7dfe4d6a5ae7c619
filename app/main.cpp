// clearframe: the workspace window.
#include <QApplication>

#include "app/startup.h"
#include "core/base/allocator.h"

int main(int argc, char** argv) {
    // Called before QApplication is constructed, so it already applies to what Qt allocates.
    core::platform::retain_freed_memory();
    QApplication app(argc, argv);
    return app::run_startup(QApplication::arguments());
}
