// Takes the screenshots of the window in its main states, for looking at the
// interface as a user sees it:
//   clearframe-shots OUT_DIR LANG VIDEO...
// Saves OUT_DIR/<scene>_<LANG>.png for: start, player (videos loaded, a box
// drawn and selected), running (a batch in progress), summary (the box at the
// end of the batch), finished, watermark (the Add Watermark page with a text
// and a logo) and add_videos (the Add Videos dialog).
#include <cstdio>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/startup.h"
#include "core/i18n/i18n.h"
#include "core/watermark/watermark.h"
#include "ui/base/dialogs.h"
#include "ui/base/qt_language.h"
#include "ui/base/theme.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/video/wm_editor.h"
#include "ui/window/main_window.h"
#include "ui/window/run_controller.h"

namespace {

// Output folder and language code, set once in main() and used by save() to build file names.
QString g_out, g_lang;

// Grabs the widget's own rendering rather than the screen, so it also works on the offscreen
// platform.
void save(QWidget* w, const char* scene) {
    const QString path =
        QStringLiteral("%1/%2_%3.png").arg(g_out, QString::fromLatin1(scene), g_lang);
    w->grab().save(path);
    std::printf("saved %s\n", path.toLocal8Bit().constData());
}

// Finds a child by type and object name; the result is null when nothing matches, and callers here
// use it directly.
template <typename T>
T* part(const ui::MainWindow& w, const char* name) {
    return w.findChild<T*>(QString::fromLatin1(name));
}

// Polls while events keep being processed, which lets the window work during the wait. The
// condition is tested once more at the end, so the result is right even if it came true at the
// deadline.
bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QTest::qWait(20);
    return done();
}

// Maps a video pixel to the widget, where the frame is scaled to fit and centred. A 1920x1080
// video in a 960x640 widget has scale 0.5 and 50 pixels of margin above, so (960, 540) lands on
// (480, 320). The video size is a divisor, so a video must be loaded first.
QPoint to_widget(ui::MainWindow& w, double x, double y) {
    const QSize vs = w.player()->roi->video_size();
    const double vw = vs.width(), vh = vs.height();
    const double ow = w.player()->roi->width(), oh = w.player()->roi->height();
    const double s = std::min(ow / vw, oh / vh);
    return QPoint(int((ow - vw * s) / 2 + x * s), int((oh - vh * s) / 2 + y * s));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: clearframe-shots OUT_DIR LANG VIDEO...\n");
        return 2;
    }
    // A platform chosen by the caller is kept; the choice has to be made before QApplication
    // exists.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_out = QString::fromLocal8Bit(argv[1]);
    g_lang = QString::fromLocal8Bit(argv[2]);
    std::filesystem::create_directories(argv[1]);
    // The language is set before the window is built, so its texts are created in it.
    core::use_language_for_session(g_lang);
    ui::use_qt_language(core::get_language());  // as start-up does
    ui::apply_theme(app);
    QStringList videos;
    for (int i = 3; i < argc; ++i) videos << QString::fromLocal8Bit(argv[i]);

    ui::MainWindow w;
    w.resize(1366, 768);
    w.show();
    QTest::qWait(300);
    save(&w, "start");

    w.add_files(videos);
    // The condition is never true, so this waits the full 2.5 seconds.
    wait_until([] { return false; }, 2500);  // first frame and thumbnails
    const QSize vs = w.player()->roi->video_size();
    const double vw = vs.width(), vh = vs.height();
    // Opposite corners as fractions of the frame, so the box sits at the upper right whatever the
    // video size.
    const QPoint a = to_widget(w, vw * 0.72, vh * 0.06), b = to_widget(w, vw * 0.95, vh * 0.18);
    QTest::mousePress(w.player()->roi, Qt::LeftButton, Qt::NoModifier, a);
    QTest::mouseMove(w.player()->roi, b);
    QTest::mouseRelease(w.player()->roi, Qt::LeftButton, Qt::NoModifier, b);
    // Select it again, as after a click on its row.
    w.remove_panel()->_rows[0]->btn_locate->click();
    QTest::qWait(800);
    save(&w, "player");

    // Installed before the batch starts, to stand in for the message at its end. The box is shown
    // without exec(), which would block until someone answered; after the picture the hook answers
    // Ok itself.
    ui::dialog_hooks().message = [&](ui::BoxKind, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, &w);
        box.addButton(core::tr("btn_open_output"), QMessageBox::ActionRole);
        box.setDefaultButton(box.addButton(QMessageBox::Ok));
        box.show();
        QTest::qWait(200);
        save(&box, "summary");
        return QMessageBox::Ok;
    };
    const std::filesystem::path out = std::filesystem::temp_directory_path() / "clearframe-shots";
    // Clears what an earlier run may have left, so the batch starts with no old outputs.
    std::filesystem::remove_all(out);
    part<QLineEdit>(w, "OutDir")->setText(QString::fromStdString(out.string()));
    w.start_processing();
    // The result is ignored: after a minute the picture is taken whatever the progress.
    wait_until([&] { return part<QProgressBar>(w, "Progress")->value() >= 30; }, 60000);
    save(&w, "running");
    // A null worker marks the end of the batch; the wait gives up after ten minutes.
    wait_until([&] { return w.runs().batch_worker() == nullptr; }, 600000);
    QTest::qWait(300);
    save(&w, "finished");
    std::filesystem::remove_all(out);

    // The Add Watermark page with a text and a logo, the text selected.
    QImage logo(240, 120, QImage::Format_ARGB32);
    logo.fill(Qt::transparent);
    {
        QPainter p(&logo);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(255, 196, 40, 230));
        p.setPen(QPen(QColor(255, 255, 255, 200), 6));
        p.drawRoundedRect(QRectF(8, 8, 224, 104), 30, 30);
        p.setPen(QColor(40, 40, 40));
        QFont f = p.font();
        f.setPixelSize(56);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(8, 8, 224, 104), Qt::AlignCenter, QStringLiteral("LOGO"));
    }
    // The logo goes beside the output folder, not into it, since that folder has just been
    // deleted.
    const QString logo_path =
        QString::fromStdString((out.parent_path() / "clearframe-shots-logo.png").string());
    logo.save(logo_path);
    part<QPushButton>(w, "MenuAdd")->click();
    core::AddWatermarkSettings wm;
    wm.text = core::TextWatermark{};
    wm.text->enabled = true;
    wm.text->content =
        g_lang == QLatin1String("zh") ? "\u793a\u4f8b\u6c34\u5370 Clearframe" : "Sample watermark";
    wm.text->size_pct = 7;
    wm.text->pos_key = "bc";
    wm.image = core::ImageWatermark{};
    wm.image->enabled = true;
    wm.image->path = logo_path.toStdString();
    wm.image->scale_pct = 18;
    wm.image->pos_key = "tl";
    w.watermark_panel()->apply(wm);
    QTest::qWait(600);  // the overlay follows the panel after a pause
    // The click position is asked from the overlay, so it must come after the pause that lets the
    // text layer take its place.
    const QPoint text_at = w.watermark_overlay()->layer_center(QStringLiteral("text")).toPoint();
    QTest::mouseClick(w.watermark_overlay(), Qt::LeftButton, Qt::NoModifier, text_at);
    QTest::qWait(400);
    save(&w, "watermark");
    // Removed only after the picture, because the settings hold the logo's path and not its
    // pixels.
    QFile::remove(logo_path);

    QFileDialog dlg(&w, core::tr("dlg_open_videos"), QFileInfo(videos.value(0)).absolutePath(),
                    core::tr("filter_input_videos"));
    // Qt's own dialog is a widget tree that save() can grab; a native one is drawn by the system.
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setFileMode(QFileDialog::ExistingFiles);
    dlg.resize(860, 520);
    dlg.show();
    QTest::qWait(500);
    save(&dlg, "add_videos");
    dlg.close();
    w.close();
    return 0;
}
