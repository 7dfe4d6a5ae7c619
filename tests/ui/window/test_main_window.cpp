/*
 * Builds real ui::MainWindow objects inside one QApplication and reads their widgets back by
 * object name, in English and Chinese. Saved settings live in a temporary APPDATA folder shared by
 * the whole suite, so the fixture rewrites them before a test body runs. Message boxes and save
 * dialogs go through ui::dialog_hooks(), which lets a test choose the answer and inspect what
 * would have been shown without blocking. Other tests use the fixture just for that setup and
 * check startup paths, the FFmpeg self-check, the theme's images, Qt's translations and in-memory
 * resources.
 */
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>

#include <QRegularExpression>
#include <QStatusTipEvent>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include "app/startup.h"
#include "core/base/constants.h"
#include "core/base/platform.h"
#include "core/i18n/i18n.h"
#include "support/scoped_env.h"
#include "support/test_media.h"
#include "ui/base/dialogs.h"
#include "ui/base/memory_resources.h"
#include "ui/base/qt_language.h"
#include "ui/base/theme.h"
#include "ui/window/main_window.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Finds a descendant by both type and object name, at any depth. A function that returns a value
// cannot use ASSERT, so a wrong name is recorded with EXPECT and null is still returned; the name
// in the message tells which lookup went wrong before a caller uses the pointer.
template <typename T>
T* part(const ui::MainWindow& w, const char* name) {
    T* found = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Reads the on-screen view, which holds at most LOG_VIEW_LINES lines, so it can be shorter than
// what export_log writes.
QString log_text(const ui::MainWindow& w) {
    return part<QPlainTextEdit>(w, "LogText")->toPlainText();
}

// One message box as the hook received it, kept so that a test can check it after the call that
// raised it has returned.
struct Box {
    ui::BoxKind kind;
    QString title;
    QString text;
};

// Shared state for the tests below: a private settings folder, a known language and a recorder in
// place of message boxes. Tests that need a file dialog add their own save_file hook, and TearDown
// clears it together with the message hook.
class Window : public ::testing::Test {
protected:
    // APPDATA is redirected before a window or setting is touched, which keeps the tests off the
    // user's own settings. The application is created once and left alive for the rest of the
    // process, because Qt allows a single instance. Its argc and argv are static since
    // QApplication keeps referring to them after the constructor returns.
    static void SetUpTestSuite() {
        ::setenv("APPDATA", appdata().path().c_str(), 1);
        static int argc = 1;
        static char name[] = "test_main_window";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
    }
    // The function-local static gives all tests in the process the same folder, so a language
    // saved by one test would still be there in the next if SetUp did not overwrite it.
    static TempDir& appdata() {
        static TempDir d;
        return d;
    }
    // Replaces the whole settings file with a single key, then makes core read it again. The
    // stream is a temporary that is closed at the end of its statement, so the text is on disk
    // before the reload. A window built earlier is not told; call this before constructing one.
    static void write_language(const char* code) {
        fs::create_directories(appdata().path() / "BrenvoyClearframe");
        std::ofstream(appdata().path() / "BrenvoyClearframe" / "settings.json")
            << "{\"language\": \"" << code << "\"}";
        core::_reload_language();
    }
    // Reads the file itself rather than core's state, to prove that a choice was saved. A missing
    // file gives an empty string.
    static std::string settings_text() {
        std::ifstream in(appdata().path() / "BrenvoyClearframe" / "settings.json");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Runs before each test body, so the window is built in English with no boxes recorded,
    // whatever language the previous test saved.
    void SetUp() override {
        write_language("en");
        boxes.clear();
        // The hook returns at once with the preset answer, so code that would wait for a click
        // carries on. It captures this, which is why it must be removed before the fixture object
        // is destroyed.
        ui::dialog_hooks().message = [this](ui::BoxKind k, const QString& t, const QString& x) {
            boxes.push_back({k, t, x});
            return answer;
        };
    }
    // Assigning an empty value drops every hook, including save_file lambdas that hold references
    // to locals of the finished test.
    void TearDown() override { ui::dialog_hooks() = {}; }
    std::vector<Box> boxes;
    // Returned for every box the hook receives; a test that needs another reply sets it before
    // acting.
    QMessageBox::StandardButton answer = QMessageBox::Ok;
};

}  // namespace

TEST_F(Window, FrameInEnglish) {
    ui::MainWindow w;
    EXPECT_EQ(w.windowTitle(), "Brenvoy Clearframe");
    // The usual size, or less to fit the screen's free area with a frame.
    const QSize room = w.screen()->availableGeometry().size() - QSize(16, 40);
    // The order matters: the minimum is applied last and wins over the screen. With a free area of
    // 1280x720 the room is 1264x680 and that is the size; with 800x600 the room is 784x560 and the
    // window still gets 960x600.
    EXPECT_EQ(w.size(), QSize(1366, 800).boundedTo(room).expandedTo(QSize(960, 600)));
    EXPECT_EQ(w.minimumSize(), QSize(960, 600));
    EXPECT_EQ(part<QPushButton>(w, "StartButton")->text(), "Start Processing");
    EXPECT_EQ(part<QPushButton>(w, "StartButton")->property("cssClass").toString(), "primary");
    EXPECT_TRUE(part<QPushButton>(w, "StartButton")->isEnabled());
    EXPECT_EQ(part<QPushButton>(w, "CancelButton")->text(), "Cancel");
    EXPECT_FALSE(part<QPushButton>(w, "CancelButton")->isEnabled());
    EXPECT_EQ(part<QPushButton>(w, "HelpButton")->text(), "Help");
    EXPECT_EQ(part<QPushButton>(w, "WebsiteButton")->text(), "Official Website");
    EXPECT_EQ(part<QPushButton>(w, "MenuRemove")->text(), "Remove Watermark");
    EXPECT_TRUE(part<QPushButton>(w, "MenuRemove")->isChecked());
    EXPECT_EQ(part<QProgressBar>(w, "Progress")->format(), "Ready");
    EXPECT_EQ(part<QPushButton>(w, "LogToggle")->text(), "Log");
    EXPECT_FALSE(part<QPushButton>(w, "LogToggle")->isChecked());
    // The window is not shown here, so isVisible() would be false for any child. isHidden() tells
    // whether the panel itself was hidden.
    EXPECT_TRUE(part<QWidget>(w, "LogPanel")->isHidden());
    EXPECT_EQ(part<QPlainTextEdit>(w, "LogText")->maximumHeight(), 110);
    EXPECT_EQ(part<QLabel>(w, "StatusText")->text(), "Videos: 0    |    Current: None");
    auto* left = w.findChild<QWidget*>("LeftPanel");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->minimumWidth(), 320);
    EXPECT_EQ(left->maximumWidth(), 320);
    auto* bar = w.findChild<QWidget*>("TopBar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->height(), 52);
    QStringList labels;
    // The title is looked for by its text among all labels under the bar, so neither its object
    // name nor its position matters here.
    for (auto* l : bar->findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains("Batch Video Watermark Remover"));
}

TEST_F(Window, FrameInChinese) {
    // Must come before the window is constructed, because the texts are checked as the constructor
    // left them, with no later switch.
    write_language("zh");
    ui::MainWindow w;
    EXPECT_EQ(part<QPushButton>(w, "StartButton")->text(), core::tr("btn_start"));
    // Matching core::tr alone would also pass if the lookup fell back to English; the second check
    // rules that out.
    EXPECT_NE(part<QPushButton>(w, "StartButton")->text(), "Start Processing");
    EXPECT_EQ(part<QPushButton>(w, "MenuAdd")->text(), core::tr("menu_add"));
    EXPECT_EQ(part<QComboBox>(w, "Quality")->itemText(0), core::tr("quality_high"));
    EXPECT_NE(part<QComboBox>(w, "Quality")->itemText(0), "High");
    EXPECT_EQ(w.windowTitle(), "Brenvoy Clearframe");
}

TEST_F(Window, OutputCombosCarryTheirValues) {
    ui::MainWindow w;
    // Collects the data stored behind the items, in order. These values identify the choices apart
    // from the visible text, which changes with the language.
    auto data = [](QComboBox* c) {
        QStringList out;
        for (int i = 0; i < c->count(); ++i) out << c->itemData(i).toString();
        return out;
    };
    EXPECT_EQ(data(part<QComboBox>(w, "Naming")), QStringList({"suffix", "prefix", "sequence"}));
    EXPECT_EQ(data(part<QComboBox>(w, "Format")), QStringList({"original", "mp4"}));
    EXPECT_EQ(data(part<QComboBox>(w, "Quality")), QStringList({"high", "medium", "low"}));
    EXPECT_EQ(data(part<QComboBox>(w, "IfExists")), QStringList({"rename", "overwrite", "skip"}));
    // Index 0 makes the first entry of each list the default: suffix, original, high and rename.
    // Reordering a list would change the defaults too.
    for (auto* c : {part<QComboBox>(w, "Naming"), part<QComboBox>(w, "Format"),
                    part<QComboBox>(w, "Quality"), part<QComboBox>(w, "IfExists")})
        EXPECT_EQ(c->currentIndex(), 0);
    EXPECT_EQ(part<QComboBox>(w, "Naming")->itemText(0), "name_processed");
    EXPECT_EQ(part<QComboBox>(w, "IfExists")->itemText(2), "Skip");
    EXPECT_TRUE(part<QLineEdit>(w, "OutDir")->text().endsWith("Videos/Cleaned"));
}

TEST_F(Window, LanguageSwitch) {
    ui::MainWindow w;
    // Choosing the language already in use must be harmless and raise no box.
    w.switch_language("en");
    EXPECT_TRUE(boxes.empty());
    w.switch_language("zh");
    EXPECT_TRUE(boxes.empty());  // applied at once, nothing to confirm
    // A switch has to reach three places: the settings file, core's current language and the
    // widgets that already exist.
    EXPECT_NE(settings_text().find("\"zh\""), std::string::npos);
    EXPECT_EQ(core::get_language(), "zh");
    EXPECT_EQ(part<QPushButton>(w, "StartButton")->text(), core::tr("btn_start"));
    EXPECT_NE(part<QPushButton>(w, "StartButton")->text(), "Start Processing");
}

TEST_F(Window, LogViewKeepsTheLastLinesAndTheExportKeepsAll) {
    TempDir dir;
    ui::MainWindow w;
    const int lines = ui::LOG_VIEW_LINES + 5;
    for (int i = 1; i <= lines; ++i) w.log(QStringLiteral("line %1").arg(i));
    auto* view = part<QPlainTextEdit>(w, "LogText");
    // A plain text edit has one block per line, so the block count is the number of lines kept.
    EXPECT_EQ(view->blockCount(), ui::LOG_VIEW_LINES);
    EXPECT_TRUE(log_text(w).startsWith("line 6\n"));
    EXPECT_TRUE(log_text(w).endsWith(QStringLiteral("line %1").arg(lines)));
    const QString target = QString::fromStdString(dir.file("log.txt"));
    // Stands in for the file dialog: the path it returns is taken as the user's choice.
    ui::dialog_hooks().save_file = [&](const QString&, const QString&, const QString&) {
        return target;
    };
    w.export_log();
    std::ifstream in(dir.file("log.txt"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the export begins with lines the view has already dropped.
    EXPECT_EQ(text.rfind("line 1\nline 2\n", 0), 0u);
    // Newlines separate the lines and none follows the last, hence one fewer than the number of
    // lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines - 1);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Window, LogExport) {
    TempDir dir;
    ui::MainWindow w;
    w.log("first line");
    w.log("second line");
    const QString target = QString::fromStdString(dir.file("log.txt"));
    QString proposed;
    // The second argument is the path offered to the user; it is kept for checking while the hook
    // answers with a path in the temporary folder.
    ui::dialog_hooks().save_file = [&](const QString&, const QString& p, const QString&) {
        proposed = p;
        return target;
    };
    w.export_log();
    EXPECT_TRUE(proposed.endsWith("/log.txt"));
    std::ifstream in(dir.file("log.txt"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The notice about the export is logged after the file is written, so it appears in the view
    // but not in the file.
    EXPECT_EQ(text, "first line\nsecond line");
    EXPECT_TRUE(log_text(w).endsWith("Log exported: " + target));
    EXPECT_TRUE(boxes.empty());

    const QString before = log_text(w);
    ui::dialog_hooks().save_file = [&](const QString&, const QString&, const QString&) {
        // The parent folders do not exist, so the file cannot be opened and the export takes its
        // failure path.
        return QString::fromStdString(dir.file("no/such/folder/log.txt"));
    };
    w.export_log();
    // ASSERT stops the test here if no box was recorded, since indexing an empty vector below
    // would be undefined.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, ui::BoxKind::Critical);
    EXPECT_EQ(boxes[0].title, "Export Failed");
    EXPECT_FALSE(boxes[0].text.isEmpty());
    // A failed export must not leave a "Log exported" line behind.
    EXPECT_EQ(log_text(w), before);

    ui::dialog_hooks().save_file = [](const QString&, const QString&, const QString&) {
        return QString();
    };
    w.export_log();  // cancelled: nothing happens
    EXPECT_EQ(log_text(w), before);
}

TEST_F(Window, EmptyLogExportsEmptyFile) {
    TempDir dir;
    ui::MainWindow w;
    ui::dialog_hooks().save_file = [&](const QString&, const QString&, const QString&) {
        return QString::fromStdString(dir.file("empty.txt"));
    };
    w.export_log();
    // file_size throws when the file is missing, so this shows both that the file was created and
    // that it holds nothing.
    EXPECT_EQ(fs::file_size(dir.file("empty.txt")), 0u);
    EXPECT_EQ(log_text(w), "Log exported: " + QString::fromStdString(dir.file("empty.txt")));
}

TEST_F(Window, LogToggleAndThirdPartyNotice) {
    ui::MainWindow w;
    // The panel's own hidden flag is read again, as the window is not shown in this test.
    part<QPushButton>(w, "LogToggle")->click();
    EXPECT_FALSE(part<QWidget>(w, "LogPanel")->isHidden());
    part<QPushButton>(w, "LogToggle")->click();
    EXPECT_TRUE(part<QWidget>(w, "LogPanel")->isHidden());
    // The notices dialog is modal: looked at while it runs, then closed.
    bool seen = false;
    // Queued before the dialog opens and run by the dialog's own event loop, because
    // show_third_party() does not return until the dialog closes. The accept() at the end of the
    // lambda is what lets the test continue.
    QTimer::singleShot(0, &w, [&] {
        auto* dlg = w.findChild<QDialog*>();
        ASSERT_TRUE(dlg);
        seen = true;
        EXPECT_EQ(dlg->windowTitle(), "Third-Party Licenses & Notices");
        auto* text = dlg->findChild<QPlainTextEdit*>("ThirdPartyText");
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->isReadOnly());
#ifdef _WIN32
        EXPECT_TRUE(text->toPlainText().contains(QString::fromUtf8(core::FFMPEG_BUNDLED_VERSION)));
        EXPECT_TRUE(text->toPlainText().contains(QString::fromUtf8(core::SUPPORT_EMAIL)));
#else
        // What this build ships, and where its licence texts were installed.
        const QString notice = text->toPlainText();
        const fs::path licences = core::platform::resource_path("licenses");
        EXPECT_TRUE(notice.contains(QString::fromStdString(licences.string())));
        // The folder named is really there, whether installed or run from the build.
        EXPECT_TRUE(fs::exists(licences / "GPL-3.txt")) << licences;
        // Each component and licence file must be named in the notice; the failing piece is
        // printed.
        for (const char* piece :
             {"FFmpeg", "Qt 6", "OpenCV", "FreeType", "DejaVu", "inpaint", "GPL-2.txt", "LGPL-3.txt",
              "Apache-2.0.txt", "OpenCV-inpaint-BSD-3-Clause.txt", "FreeType-copyright.txt",
              "DejaVu-fonts.txt"})
            EXPECT_TRUE(notice.contains(piece)) << piece;
        EXPECT_FALSE(notice.contains(".exe"));
        // A remaining {0} would mean the notice's placeholder was not filled in.
        EXPECT_FALSE(notice.contains("{0}"));
        // These are looked up in the source tree, unlike the folder above, which is the one the
        // running program resolves.
        for (const char* file : {"GPL-2.txt", "GPL-3.txt", "LGPL-3.txt", "Apache-2.0.txt",
                                 "OpenCV-inpaint-BSD-3-Clause.txt", "FreeType-copyright.txt",
                                 "DejaVu-fonts.txt", "FFmpeg-copyright.txt"})
            EXPECT_TRUE(fs::exists(fs::path(CLEARFRAME_SOURCE_DIR) / "licenses" / file)) << file;
#endif
        dlg->accept();
    });
    w.show_third_party();
    // Without this flag the checks inside the timer could be skipped unnoticed, for instance if
    // the callback did not run.
    EXPECT_TRUE(seen);
}

TEST_F(Window, StartWithEmptyListIsRefused) {
    ui::MainWindow w;
    w.start_processing();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, ui::BoxKind::Warning);
    EXPECT_EQ(boxes[0].title, "Cannot Start");
    EXPECT_EQ(boxes[0].text, "Please add videos first.");
}

TEST_F(Window, StartupPathsFromAFolder) {
    TempDir dir;
    // Opening and dropping a stream is enough to create an empty file; the contents play no part
    // here.
    for (const char* name : {"b.mp4", "A.MOV", "notes.txt"}) std::ofstream(dir.file(name));
    const QString folder = QString::fromStdString(dir.path().string());
    // A folder is replaced by its entries in sorted order, with no filter on type, so notes.txt
    // stays. A path that does not exist is dropped. b.mp4 is given both through the folder and
    // directly, and appears twice: duplicates are not merged at this stage.
    const QStringList got =
        app::startup_paths({folder, QString::fromStdString(dir.file("missing.mp4")),
                            QString::fromStdString(dir.file("b.mp4"))});
    const QStringList expected = {folder + "/A.MOV", folder + "/b.mp4", folder + "/notes.txt",
                                  folder + "/b.mp4"};
    EXPECT_EQ(got, expected);
}

TEST_F(Window, MediaSelfCheckFailureShowsBoxAndExitsZero) {
    TempDir dir;
    for (const auto& [name, status] : {std::pair{"ffmpeg", 0}, std::pair{"ffprobe", 1}}) {
        std::ofstream(dir.file(name)) << "#!/bin/sh\nexit " << status << "\n";
        fs::permissions(dir.file(name), fs::perms::owner_all);
    }
    // Copied into a string because setenv may invalidate the pointer that getenv returned. PATH is
    // then replaced, not extended, so that installed tools cannot be found through it; the scripts
    // name /bin/sh in full and still run.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", dir.path().c_str(), 1);
    const int status = app::run_startup({"clearframe"});
    ::setenv("PATH", old_path.c_str(), 1);
    // The failure is reported through the box, not through the exit status.
    EXPECT_EQ(status, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, ui::BoxKind::Critical);
    EXPECT_EQ(boxes[0].title, "FFmpeg Not Found");
#ifdef _WIN32
    EXPECT_TRUE(boxes[0].text.contains("possibly by antivirus"));
#else
    EXPECT_TRUE(boxes[0].text.contains("sudo apt install ffmpeg"));
    EXPECT_FALSE(boxes[0].text.contains("ffmpeg folder"));
#endif
}

TEST_F(Window, ThemePieces) {
    const QIcon icon = ui::make_media_icon("play");
    // The second argument is the device pixel ratio: 18 logical pixels at 4.0 give 72 real ones,
    // while the logical size stays 18.
    const QPixmap pm = icon.pixmap(QSize(18, 18), 4.0);
    EXPECT_EQ(pm.deviceIndependentSize().toSize(), QSize(18, 18));
    EXPECT_EQ(pm.size(), QSize(72, 72));
    const QImage play =
        ui::make_media_icon("play", 18, QColor("#4c8dff")).pixmap(QSize(18, 18), 4.0).toImage();
    // Pixel coordinates are real ones, so (36, 36) is the centre of the 72x72 image and (4, 4)
    // lies one logical pixel from the corner.
    EXPECT_GT(qAlpha(play.pixel(36, 36)), 200);  // inside the triangle
    EXPECT_EQ(qAlpha(play.pixel(4, 4)), 0);      // outside
    // An unknown name still yields an image, with nothing painted at its centre.
    const QImage none = ui::make_media_icon("bogus").pixmap(QSize(18, 18), 4.0).toImage();
    EXPECT_EQ(qAlpha(none.pixel(36, 36)), 0);

    // Images planted under the theme's old names in the temporary folder are
    // never used: the style sheet names only images drawn in memory.
    TempDir dir;
    for (const char* name : {"kelt_theme_check.png", "kelt_theme_combo_down.png",
                             "kelt_theme_spin_up.png", "kelt_theme_spin_down.png"})
        std::ofstream(dir.file(name)) << "planted";
    // Points temporary files at the planted folder before the style sheet is built, so any use of
    // that folder would show in the text or in the files.
    ScopedEnv tmp("TMPDIR", dir.path().string());
    const QString css = ui::build_stylesheet();
    EXPECT_FALSE(css.contains(QString::fromStdString(dir.path().string())));
    EXPECT_FALSE(css.contains("kelt_theme"));
    const QRegularExpression url(QStringLiteral(R"re(url\("([^"]*)"\))re"));
    int urls = 0;
    // Counts every url("...") in the loop header and checks each path. A path starting with ":/"
    // belongs to Qt's resource system, and loading it proves that the image is registered.
    for (auto it = url.globalMatch(css); it.hasNext(); ++urls) {
        const QString path = it.next().captured(1);
        EXPECT_TRUE(path.startsWith(":/")) << path.toStdString();
        EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
    }
    EXPECT_EQ(urls, 6);
    const QImage check(ui::_ensure_check_icon());
    ASSERT_EQ(check.size(), QSize(24, 24));
    EXPECT_EQ(qAlpha(check.pixel(0, 0)), 0);
    EXPECT_EQ(check.pixel(10, 18), qRgba(255, 255, 255, 255));  // on the tick's corner
    EXPECT_EQ(QImage(ui::_ensure_arrow_icon("spin_up")).size(), QSize(8, 5));
    // The @2x variant has twice the 8x5 pixels of the plain arrow, for screens with a higher pixel
    // ratio.
    EXPECT_EQ(QImage(":/clearframe-theme/spin_up@2x.png").size(), QSize(16, 10));
    std::ifstream in(dir.file("kelt_theme_check.png"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "planted");
    // Still the four planted files: building the style sheet added none and removed none.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
    EXPECT_TRUE(css.contains("#3d7fe0"));
    // The colour's value must be in the text and the constant's name must not, or the substitution
    // was missed.
    EXPECT_FALSE(css.contains("C_ACCENT"));
}

TEST_F(Window, StatusTextSurvivesMenuHover) {
    ui::MainWindow w;
    // The window has to be shown because isVisible() is checked below.
    w.show();
    const QString text = "Videos: 0    |    Current: None";
    // Hovering a menu sends its actions' status tips (empty here) to the window,
    // which shows them as temporary messages of the status bar.
    QMenu* menu = part<QPushButton>(w, "HelpButton")->menu();
    menu->popup(part<QPushButton>(w, "HelpButton")
                    ->mapToGlobal(QPoint(0, part<QPushButton>(w, "HelpButton")->height())));
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) QTest::mouseMove(menu, menu->actionGeometry(a).center());
    menu->hide();
    // A tip with text shows a temporary message, during which a status bar hides its ordinary
    // widgets; the empty tip then clears it. The label must be visible with its text intact
    // afterwards.
    for (const QString& tip : {QStringLiteral("a tip"), QString()}) {
        QStatusTipEvent event(tip);
        QApplication::sendEvent(&w, &event);
    }
    EXPECT_TRUE(w.statusBar()->currentMessage().isEmpty());
    EXPECT_TRUE(part<QLabel>(w, "StatusText")->isVisible());
    EXPECT_EQ(part<QLabel>(w, "StatusText")->text(), text);
    // Still the place the window writes to.
    TempDir dir;
    testing_support::make_clip(dir.file("a.mp4"), {});
    w.add_files({QString::fromStdString(dir.file("a.mp4"))});
    EXPECT_TRUE(part<QLabel>(w, "StatusText")->isVisible());
    EXPECT_EQ(part<QLabel>(w, "StatusText")->text(), "Videos: 1    |    Current: a.mp4");
}

TEST_F(Window, FixedStylesNameTheirOwnWidget) {
    ui::MainWindow w;
    EXPECT_EQ(part<QWidget>(w, "LogPanel")->objectName(), "LogPanel");
    // The id selector keeps the style on the panel itself; declarations without a selector would
    // also be inherited by the widgets inside it.
    EXPECT_TRUE(part<QWidget>(w, "LogPanel")->styleSheet().startsWith("#LogPanel {"));
    auto* row = part<QProgressBar>(w, "Progress")->parentWidget();
    EXPECT_EQ(row->objectName(), "ProgressRow");
    EXPECT_TRUE(row->styleSheet().startsWith("#ProgressRow {"));
}

TEST_F(Window, QtDialogsSpeakTheLanguageChosenLast) {
    // Null is the expected result for English, whereas for Chinese it means that the translation
    // could not be loaded and the test is skipped.
    EXPECT_EQ(ui::use_qt_language("en"), nullptr);
    if (!ui::use_qt_language("zh"))
        GTEST_SKIP() << "Qt's translations (qt6-translations-l10n) are not installed";
    // Makes a new box on every call, because a button takes its text from the translation in force
    // when it is created. The box is not shown; the three texts are joined for one search.
    const auto yes_text = [] {
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok);
        return box.button(QMessageBox::Yes)->text() + box.button(QMessageBox::No)->text() +
               box.button(QMessageBox::Ok)->text();
    };
    EXPECT_TRUE(yes_text().contains(QString::fromUtf8("是")));
    EXPECT_TRUE(yes_text().contains(QString::fromUtf8("否")));
    EXPECT_TRUE(yes_text().contains(QString::fromUtf8("确定")));
    // A change of language in the window reaches Qt's dialogs opened afterwards.
    core::use_language_for_session("zh");
    {
        // From here on the test changes the language through the window alone, so it checks that
        // switch_language also updates Qt's own translations.
        ui::MainWindow w;
        w.switch_language("en");
        EXPECT_FALSE(yes_text().contains(QString::fromUtf8("是")));
        w.switch_language("zh");
        EXPECT_TRUE(yes_text().contains(QString::fromUtf8("是")));
        w.switch_language("en");
    }
    // Asking for English directly must remove the Chinese texts as well, not merely load nothing.
    EXPECT_EQ(ui::use_qt_language("en"), nullptr);
    EXPECT_FALSE(yes_text().contains(QString::fromUtf8("是")));
}

TEST_F(Window, ThemeNamesLinuxChineseFonts) {
    // A style sheet is only text, so the font names can be checked without the fonts being
    // installed.
    const QString css = ui::build_stylesheet();
    EXPECT_TRUE(css.contains("\"WenQuanYi Micro Hei\""));
    EXPECT_TRUE(css.contains("\"Noto Sans CJK SC\""));
}

TEST_F(Window, MemoryResourcesReadBack) {
    std::vector<std::pair<QString, QByteArray>> files;
    // Sizes grow by seven bytes: file0 is empty, file1 has 7 bytes of 'b' and file11 has 77 of
    // 'l'. A wrong offset or a mixed-up name would therefore return different bytes, and the empty
    // file covers zero length.
    for (int i = 0; i < 12; ++i)  // enough names for the lookup's binary search to matter
        files.emplace_back(QString("file%1@2x.bin").arg(i), QByteArray(i * 7, char('a' + i)));
    ASSERT_TRUE(ui::register_memory_resources("/memory-test", files));
    for (const auto& [name, bytes] : files) {
        QFile f(":/memory-test/" + name);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(f.readAll(), bytes) << name.toStdString();
    }
    // A name that was not registered must not resolve to one of its neighbours.
    EXPECT_FALSE(QFile::exists(":/memory-test/missing.bin"));
}
