// The add-watermark page of the window: what the canvas shows is what the
// processed files get.
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include <opencv2/imgproc.hpp>

#include "core/watermark/watermark.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/thumb_strip.h"
#include "ui/video/wm_editor.h"
#include "ui/window/watermark_layers.h"
#include "window_fixture.h"

using namespace window_test;

namespace {

// Axis-aligned box, in source pixels, of a layer shown with this geometry.
cv::Rect2d expected_box(const ui::WatermarkOverlay::Geom& g, int vw, int vh) {
    const double cx = g.fx * vw, cy = g.fy * vh, w = g.w_frac * vw, h = g.h_frac * vh;
    const double a = g.angle * M_PI / 180.0;
    const double bw = std::abs(w * std::cos(a)) + std::abs(h * std::sin(a));
    const double bh = std::abs(w * std::sin(a)) + std::abs(h * std::cos(a));
    return {cx - bw / 2, cy - bh / 2, bw, bh};
}

void expect_near_box(const cv::Rect& got, const cv::Rect2d& want, double tol) {
    EXPECT_NEAR(got.x, want.x, tol) << "left";
    EXPECT_NEAR(got.y, want.y, tol) << "top";
    EXPECT_NEAR(got.x + got.width, want.x + want.width, tol) << "right";
    EXPECT_NEAR(got.y + got.height, want.y + want.height, tol) << "bottom";
}

}  // namespace

TEST_F(WindowTest, WhatTheCanvasShowsIsWhatTheFileGets) {
    const std::string src = clip("gray.mp4", 320, 180, 1.0, "color=c=0x404040");
    // A plain light logo with hard edges, so its box is plain to measure in the
    // picture's brightness (colour is stored at half resolution).
    QImage logo(60, 30, QImage::Format_RGB32);
    logo.fill(QColor(240, 240, 240));
    const std::string logo_path = dir.file("logo.png");
    ASSERT_TRUE(logo.save(QString::fromStdString(logo_path)));

    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({src}));
    part<QPushButton>(w, "MenuAdd")->click();
    ASSERT_TRUE(w.watermark_panel()->chk_text->isChecked());  // entering the page checks the text
    w.watermark_panel()->edt_text->setFocus();
    QTest::keySequence(w.watermark_panel()->edt_text, QKeySequence::SelectAll);
    QTest::keyClicks(w.watermark_panel()->edt_text, "Hi");
    ASSERT_EQ(w.watermark_panel()->edt_text->toPlainText(), "Hi");
    w.watermark_panel()->spin_text_size->setValue(20);
    ASSERT_TRUE(wait_until([&] { return w.watermark_overlay()->has_pixmap("text"); }, 3000));

    // Drag the text to the upper left with the pointer.
    const QPoint a = w.watermark_overlay()->layer_center("text").toPoint(),
                 b = a + QPoint(-300, -150);
    QTest::mousePress(w.watermark_overlay(), Qt::LeftButton, Qt::NoModifier, a);
    QTest::mouseMove(w.watermark_overlay(), (a + b) / 2);
    QTest::mouseMove(w.watermark_overlay(), b);
    QTest::mouseRelease(w.watermark_overlay(), Qt::LeftButton, Qt::NoModifier, b);
    EXPECT_EQ(w.watermark_panel()->pos_state("text").mode, "custom");

    // The logo in its grid cell, turned by 30 degrees.
    w.watermark_panel()->chk_image->setChecked(true);
    w.watermark_panel()->edt_image->setText(QString::fromStdString(logo_path));
    w.watermark_panel()->spin_image_rotation->setValue(30);
    ASSERT_TRUE(wait_until(
        [&] {
            return w.watermark_overlay()->has_pixmap("image") &&
                   std::abs(w.watermark_overlay()->geom("image")->angle - 30) < 1e-9;
        },
        3000));

    const auto text_geom = *w.watermark_overlay()->geom("text");
    const auto image_geom = *w.watermark_overlay()->geom("image");
    EXPECT_NEAR(text_geom.fx, w.watermark_panel()->pos_state("text").fx, 1e-9);

    const std::string out = dir.file("out");
    part<QLineEdit>(w, "OutDir")->setText(QString::fromStdString(out));
    w.start_processing();
    ASSERT_TRUE(wait_until([&] { return w.runs().batch_worker() == nullptr; }, 60000));
    const auto frames = testing_support::decode_frames(out + "/gray_processed.mp4");
    ASSERT_FALSE(frames.empty());
    cv::Mat gray;
    cv::cvtColor(frames[3], gray, cv::COLOR_BGR2GRAY);
    const cv::Rect frame_rect(0, 0, 320, 180);
    // Bright pixels near a box (the two layers lie apart).
    auto bright_near = [&](const cv::Rect2d& box) {
        const cv::Rect area = cv::Rect(cv::Point(int(box.x) - 8, int(box.y) - 8),
                                       cv::Point(int(box.br().x) + 9, int(box.br().y) + 9)) &
                              frame_rect;
        const cv::Rect r = cv::boundingRect(gray(area) > 150);
        return r + area.tl();
    };

    const cv::Rect2d logo_box = expected_box(image_geom, 320, 180) & cv::Rect2d(0, 0, 320, 180);
    // Within a pixel, plus the half pixel of placing a layer on whole pixels.
    expect_near_box(bright_near(logo_box), logo_box, 1.5);

    // The text's ink within its layer, placed where the canvas shows the layer.
    const core::TextWatermark t = *w.watermark_panel()->collect().text;
    const cv::Mat layer =
        *core::render_text_layer(t.content, t.font_path, 180 * t.size_pct / 100.0, t.color, 100, 0);
    std::vector<cv::Mat> planes;
    cv::split(layer, planes);
    const cv::Rect ink = cv::boundingRect(planes[3] > 128);
    const cv::Rect2d shown = expected_box(text_geom, 320, 180);
    ASSERT_NEAR(shown.width, layer.cols, 1e-6);
    const cv::Rect2d text_ink(shown.x + ink.x, shown.y + ink.y, ink.width, ink.height);
    expect_near_box(bright_near(text_ink), text_ink, 1.5);
}

TEST_F(WindowTest, CanvasDragsWriteThePanelAndThePanelRedrawsTheCanvas) {
    const std::string src = clip("a.mp4", 320, 180);
    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({src}));
    part<QPushButton>(w, "MenuAdd")->click();
    core::AddWatermarkSettings s;
    s.text = core::TextWatermark{};
    s.text->enabled = true;
    s.text->content = "Mark";
    s.text->size_pct = 8;
    w.watermark_panel()->apply(s);
    ASSERT_TRUE(wait_until([&] { return w.watermark_overlay()->has_pixmap("text"); }, 3000));

    // Scaling by the pointer goes through the panel's whole percents.
    ui::WatermarkOverlay* overlay = w.watermark_overlay();
    Q_EMIT overlay->sig_drag_begin("text");
    Q_EMIT overlay->sig_resize_live("text", 1.5);
    EXPECT_EQ(w.watermark_panel()->spin_text_size->value(), 12);
    Q_EMIT overlay->sig_resize_live("text", 10);
    EXPECT_EQ(w.watermark_panel()->spin_text_size->value(), 40);
    Q_EMIT overlay->sig_rotate_live("text", 37.6);
    EXPECT_EQ(w.watermark_panel()->spin_text_rotation->value(), 38);
    EXPECT_DOUBLE_EQ(w.watermark_overlay()->geom("text")->angle, 38);
    const double h40 = w.watermark_overlay()->geom("text")->h_frac;

    // A panel edit reaches the canvas once, after the pause, without echoing back.
    int changes = 0;
    QObject::connect(w.watermark_panel(), &ui::AddWatermarkPanel::changed, [&] { ++changes; });
    w.watermark_panel()->spin_text_size->setValue(20);
    EXPECT_EQ(changes, 1);
    EXPECT_DOUBLE_EQ(w.watermark_overlay()->geom("text")->h_frac, h40);  // not yet
    ASSERT_TRUE(
        wait_until([&] { return w.watermark_overlay()->geom("text")->h_frac < h40; }, 3000));
    QTest::qWait(400);
    EXPECT_EQ(changes, 1);

    // Blank text shows nothing and is left out of a run.
    w.watermark_panel()->edt_text->setPlainText("   ");
    EXPECT_TRUE(wait_until([&] { return !w.watermark_overlay()->has_pixmap("text"); }, 3000));
    EXPECT_EQ(ui::run_watermarks(w.watermark_panel()->collect(), 320, 180), nullptr);
    part<QLineEdit>(w, "OutDir")->setText(QString::fromStdString(dir.file("out")));
    w.start_processing();  // no box and nothing to stamp: nothing to do
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Please draw a removal region or enable Add Watermark first.");

    // On the Remove page the overlay is hidden and left alone.
    w.watermark_panel()->edt_text->setPlainText("Back");
    part<QPushButton>(w, "MenuRemove")->click();
    EXPECT_TRUE(w.watermark_overlay()->isHidden());
    QTest::qWait(400);  // the pause after the edit passes
    EXPECT_FALSE(w.watermark_overlay()->has_pixmap("text"));
}

TEST_F(WindowTest, GridPositionsFollowTheVideoFreePositionsKeepTheirFractions) {
    const cv::Mat layer(108, 384, CV_8UC4, cv::Scalar(255, 255, 255, 255));
    const auto [fx, fy] = ui::resolve_position("grid", "br", 0, 0, layer, 1920, 1080);
    EXPECT_NEAR(fx, 0.86, 1e-9);
    EXPECT_NEAR(fy, 0.89, 1e-9);
    const auto [px, py] = ui::resolve_position("grid", "br", 0, 0, layer, 1080, 1920);
    EXPECT_NEAR(px, 1 - 0.04 - 384.0 / 1080 / 2, 1e-9);
    EXPECT_NEAR(py, 1 - 0.06 - 108.0 / 1920 / 2, 1e-9);
    const auto [cx, cy] = ui::resolve_position("custom", "br", 0.2, 0.3, layer, 1080, 1920);
    EXPECT_DOUBLE_EQ(cx, 0.2);
    EXPECT_DOUBLE_EQ(cy, 0.3);
}

TEST_F(WindowTest, TextSwitchFollowsThePagesUntilTheUserTouchesIt) {
    ui::MainWindow w;
    QPushButton* remove_page = part<QPushButton>(w, "MenuRemove");
    QPushButton* add_page = part<QPushButton>(w, "MenuAdd");
    add_page->click();
    EXPECT_TRUE(w.watermark_panel()->chk_text->isChecked());
    remove_page->click();
    EXPECT_FALSE(w.watermark_panel()->chk_text->isChecked());
    add_page->click();
    EXPECT_TRUE(w.watermark_panel()->chk_text->isChecked());
    w.watermark_panel()->chk_text->click();  // the user's own change
    remove_page->click();
    add_page->click();
    EXPECT_FALSE(w.watermark_panel()->chk_text->isChecked());
}

TEST_F(WindowTest, CharactersNoFontCanDrawAreLogged) {
    const std::string src = clip("a.mp4", 320, 180);
    ui::MainWindow w;
    w.add_files(qpaths({src}));
    part<QPushButton>(w, "MenuAdd")->click();
    core::AddWatermarkSettings s;
    s.text = core::TextWatermark{};
    s.text->enabled = true;
    s.text->content = "A\U0010FFFD";
    w.watermark_panel()->apply(s);
    ASSERT_TRUE(
        wait_until([&] { return log_text(w).contains("No installed font can draw"); }, 3000));
    // Another edit draws the overlay again: said once.
    w.watermark_panel()->spin_text_size->setValue(w.watermark_panel()->spin_text_size->value() + 1);
    QTest::qWait(400);
    const QString log = log_text(w);
    EXPECT_EQ(log.count("No installed font can draw"), 1) << log.toStdString();
}
