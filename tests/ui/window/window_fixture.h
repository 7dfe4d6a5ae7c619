// A main window under test: a private settings folder, every dialog answered
// by the test, and helpers that act as a user would.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>

#include "core/i18n/i18n.h"
#include "support/test_media.h"
#include "ui/base/dialogs.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/video/thumb_strip.h"
#include "ui/window/main_window.h"
#include "ui/window/run_controller.h"

namespace window_test {

namespace fs = std::filesystem;

struct Box {
    ui::BoxKind kind;
    QString title;
    QString text;
};

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QTest::qWait(10);
    return done();
}

// A control of the window, found by its object name (see main_window.h).
template <typename T>
T* part(const ui::MainWindow& w, const char* name) {
    T* found = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

inline QString log_text(const ui::MainWindow& w) {
    return part<QPlainTextEdit>(w, "LogText")->toPlainText();
}

// Clicks the video's card in the thumbnail strip.
inline void select(ui::MainWindow& w, const std::string& path) {
    ui::ThumbCard* card = w.thumb_strip()->card(QString::fromStdString(path));
    ASSERT_NE(card, nullptr) << path;
    QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
}

// Gives the current video these boxes, as drawing them on the overlay would.
inline void set_current_boxes(ui::MainWindow& w, const ui::RegionList& boxes) {
    w.player()->roi->set_regions(boxes);
    Q_EMIT w.player()->roi->sig_regions_changed(boxes);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing_support::use_private_temp_dir();
        ::setenv("APPDATA", appdata().path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime().path().c_str(), 1);
        static int argc = 1;
        static char name[] = "test_window";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
    }
    static testing_support::TempDir& appdata() {
        static testing_support::TempDir d;
        return d;
    }
    static testing_support::TempDir& runtime() {
        static testing_support::TempDir d;
        return d;
    }
    void SetUp() override {
        fs::create_directories(appdata().path() / "BrenvoyClearframe");
        std::ofstream(appdata().path() / "BrenvoyClearframe" / "settings.json")
            << "{\"language\": \"en\"}";
        core::_reload_language();
        ui::dialog_hooks().message = [this](ui::BoxKind k, const QString& t, const QString& x) {
            boxes.push_back({k, t, x});
            return answer;
        };
        ui::dialog_hooks().open_url = [this](const QUrl& url) {
            opened.push_back(url);
            return open_result;
        };
    }
    void TearDown() override { ui::dialog_hooks() = {}; }

    // A small generated clip in the test's folder.
    std::string clip(const std::string& name, int w = 64, int h = 48, double seconds = 1.0,
                     const std::string& source = "testsrc2") {
        testing_support::ClipSpec clip_opts;
        clip_opts.width = w;
        clip_opts.height = h;
        clip_opts.seconds = seconds;
        clip_opts.source = source;
        const std::string path = dir.file(name);
        testing_support::make_clip(path, clip_opts);
        return path;
    }

    static QStringList qpaths(const std::vector<std::string>& paths) {
        QStringList out;
        for (const auto& p : paths) out << QString::fromStdString(p);
        return out;
    }

    // Shows the window and waits until the player has a picture to draw on.
    static void show(ui::MainWindow& w, QSize size = QSize(1366, 800)) {
        w.resize(size);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        // Focus only reaches a control of the active window; on a busy machine
        // activation can come well after the window is exposed.
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 10000));
    }

    // Widget point of a video pixel on the region overlay (letterboxed fit).
    static QPoint to_widget(const ui::MainWindow& w, double x, double y) {
        const QSize vs = w.player()->roi->video_size();
        const double vw = vs.width(), vh = vs.height();
        const double ow = w.player()->roi->width(), oh = w.player()->roi->height();
        const double s = std::min(ow / vw, oh / vh);
        return QPoint(static_cast<int>(std::lround((ow - vw * s) / 2 + x * s)),
                      static_cast<int>(std::lround((oh - vh * s) / 2 + y * s)));
    }

    // Drags on the overlay from one video point to another, as a user draws a box.
    static void draw(ui::MainWindow& w, QPointF from, QPointF to,
                     Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* roi = w.player()->roi;
        const QPoint a = to_widget(w, from.x(), from.y());
        const QPoint b = to_widget(w, to.x(), to.y());
        QTest::mousePress(roi, Qt::LeftButton, mods, a);
        QTest::mouseMove(roi, (a + b) / 2);
        QTest::mouseMove(roi, b);
        QTest::mouseRelease(roi, Qt::LeftButton, mods, b);
    }

    testing_support::TempDir dir;
    std::vector<Box> boxes;
    std::vector<QUrl> opened;
    bool open_result = true;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
};

}  // namespace window_test
