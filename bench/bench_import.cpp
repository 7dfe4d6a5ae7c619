// Adding many videos to the window: total time and the longest stall of the
// GUI thread while they are probed.
//
//   bench_import [COUNT]     (default 100 clips)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "bench/bench_common.h"
#include "ui/base/dialogs.h"
#include "ui/window/main_window.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    QApplication app(argc, argv);
    ui::dialog_hooks().message = [](ui::BoxKind, const QString&, const QString&) {
        return QMessageBox::Yes;  // "more than 100 videos?" - yes
    };

    const fs::path dir = fs::path(bench::work_dir()) / "import";
    fs::remove_all(dir);
    fs::create_directories(dir);
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        // Each clip is its own file with its own content, as a real folder would be.
        const std::string path = (dir / ("clip_" + std::to_string(1000 + i) + ".mp4")).string();
        bench::ffmpeg_or_die({"-f", "lavfi", "-i",
                              "testsrc2=size=320x240:rate=25:duration=" + std::to_string(1 + i % 5),
                              "-c:v", "libx264", "-preset", "ultrafast", "-y", path});
        paths << QString::fromStdString(path);
    }

    ui::MainWindow window;
    window.show();
    QApplication::processEvents();

    // A timer that should fire every 5 ms: the longest gap between two of its
    // ticks is the longest time the GUI thread was busy.
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });

    QElapsedTimer total;
    QTimer::singleShot(0, [&] {
        since_tick.start();
        ticker.start();
        total.start();
        window.add_files(paths);
        const qint64 elapsed = total.elapsed();
        // Let the first video's frame and the thumbnails start arriving too.
        QTimer::singleShot(500, [&, elapsed] {
            ticker.stop();
            std::printf("videos added: %zu of %d\n", window.videos().size(), count);
            std::printf("time to add: %.2f s (goal <= 10 s)\n", elapsed / 1000.0);
            std::printf("longest GUI-thread stall: %lld ms (goal <= 100 ms)\n",
                        static_cast<long long>(longest_gap));
            window.close();
            QApplication::quit();
        });
    });
    QApplication::exec();
    fs::remove_all(dir);
    return 0;
}
