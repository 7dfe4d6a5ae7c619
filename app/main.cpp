// clearframe: the workspace window.
#include <QApplication>

#include "app/startup.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return app::run_startup(QApplication::arguments());
}
