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
    w._add_files(qpaths({src}));
    w.btn_menu_add->click();
    ASSERT_TRUE(w.panel_add->chk_text->isChecked());  // entering the page checks the text
    w.panel_add->edt_text->setFocus();
    QTest::keySequence(w.panel_add->edt_text, QKeySequence::SelectAll);
    QTest::keyClicks(w.panel_add->edt_text, "Hi");
    ASSERT_EQ(w.panel_add->edt_text->toPlainText(), "Hi");
    w.panel_add->spin_text_size->setValue(20);
    ASSERT_TRUE(wait_until([&] { return w.wm_editor->has_pixmap("text"); }, 3000));

    // Drag the text to the upper left with the pointer.
    const QPoint a = w.wm_editor->layer_center("text").toPoint(), b = a + QPoint(-300, -150);
    QTest::mousePress(w.wm_editor, Qt::LeftButton, Qt::NoModifier, a);
    QTest::mouseMove(w.wm_editor, (a + b) / 2);
    QTest::mouseMove(w.wm_editor, b);
    QTest::mouseRelease(w.wm_editor, Qt::LeftButton, Qt::NoModifier, b);
    EXPECT_EQ(w.panel_add->pos_state("text").mode, "custom");

    // The logo in its grid cell, turned by 30 degrees.
    w.panel_add->chk_image->setChecked(true);
    w.panel_add->edt_image->setText(QString::fromStdString(logo_path));
    w.panel_add->spin_image_rotation->setValue(30);
    ASSERT_TRUE(wait_until(
        [&] {
            return w.wm_editor->has_pixmap("image") &&
                   std::abs(w.wm_editor->geom("image")->angle - 30) < 1e-9;
        },
        3000));

    const auto text_geom = *w.wm_editor->geom("text");
    const auto image_geom = *w.wm_editor->geom("image");
    EXPECT_NEAR(text_geom.fx, w.panel_add->pos_state("text").fx, 1e-9);

    const std::string out = dir.file("out");
    w.edt_outdir->setText(QString::fromStdString(out));
    w.start_processing();
    ASSERT_TRUE(wait_until([&] { return w.batch_worker() == nullptr; }, 60000));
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
    const core::TextWatermark t = *w.panel_add->collect().text;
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
    w._add_files(qpaths({src}));
    w._switch_feature(1);
    core::AddWatermarkSettings s;
    s.text = core::TextWatermark{};
    s.text->enabled = true;
    s.text->content = "Mark";
    s.text->size_pct = 8;
    w.panel_add->apply(s);
    w._refresh_wm_overlay();
    ASSERT_TRUE(w.wm_editor->has_pixmap("text"));

    // Scaling by the pointer goes through the panel's whole percents.
    w._on_wm_drag_begin("text");
    w._on_wm_resize("text", 1.5);
    EXPECT_EQ(w.panel_add->spin_text_size->value(), 12);
    w._on_wm_resize("text", 10);
    EXPECT_EQ(w.panel_add->spin_text_size->value(), 40);
    w._on_wm_rotate("text", 37.6);
    EXPECT_EQ(w.panel_add->spin_text_rotation->value(), 38);
    EXPECT_DOUBLE_EQ(w.wm_editor->geom("text")->angle, 38);
    const double h40 = w.wm_editor->geom("text")->h_frac;

    // A panel edit reaches the canvas once, after the pause, without echoing back.
    int changes = 0;
    QObject::connect(w.panel_add, &ui::AddWatermarkPanel::changed, [&] { ++changes; });
    w.panel_add->spin_text_size->setValue(20);
    EXPECT_EQ(changes, 1);
    EXPECT_DOUBLE_EQ(w.wm_editor->geom("text")->h_frac, h40);  // not yet
    ASSERT_TRUE(wait_until([&] { return w.wm_editor->geom("text")->h_frac < h40; }, 3000));
    QTest::qWait(400);
    EXPECT_EQ(changes, 1);

    // Blank text shows nothing and is left out of a run.
    w.panel_add->edt_text->setPlainText("   ");
    w._refresh_wm_overlay();
    EXPECT_FALSE(w.wm_editor->has_pixmap("text"));
    EXPECT_EQ(w._collect_add_wm(), nullptr);

    // On the Remove page the overlay is hidden and left alone.
    w.panel_add->edt_text->setPlainText("Back");
    w._switch_feature(0);
    EXPECT_TRUE(w.wm_editor->isHidden());
    w._refresh_wm_overlay();
    EXPECT_FALSE(w.wm_editor->has_pixmap("text"));
}

TEST_F(WindowTest, GridPositionsFollowTheVideoFreePositionsKeepTheirFractions) {
    const cv::Mat layer(108, 384, CV_8UC4, cv::Scalar(255, 255, 255, 255));
    const auto [fx, fy] = ui::MainWindow::_resolve_pos("grid", "br", 0, 0, layer, 1920, 1080);
    EXPECT_NEAR(fx, 0.86, 1e-9);
    EXPECT_NEAR(fy, 0.89, 1e-9);
    const auto [px, py] = ui::MainWindow::_resolve_pos("grid", "br", 0, 0, layer, 1080, 1920);
    EXPECT_NEAR(px, 1 - 0.04 - 384.0 / 1080 / 2, 1e-9);
    EXPECT_NEAR(py, 1 - 0.06 - 108.0 / 1920 / 2, 1e-9);
    const auto [cx, cy] = ui::MainWindow::_resolve_pos("custom", "br", 0.2, 0.3, layer, 1080, 1920);
    EXPECT_DOUBLE_EQ(cx, 0.2);
    EXPECT_DOUBLE_EQ(cy, 0.3);
}

TEST_F(WindowTest, TextSwitchFollowsThePagesUntilTheUserTouchesIt) {
    ui::MainWindow w;
    w._switch_feature(1);
    EXPECT_TRUE(w.panel_add->chk_text->isChecked());
    w._switch_feature(0);
    EXPECT_FALSE(w.panel_add->chk_text->isChecked());
    w._switch_feature(1);
    EXPECT_TRUE(w.panel_add->chk_text->isChecked());
    w.panel_add->chk_text->click();  // the user's own change
    w._switch_feature(0);
    w._switch_feature(1);
    EXPECT_FALSE(w.panel_add->chk_text->isChecked());
}

TEST_F(WindowTest, CharactersNoFontCanDrawAreLogged) {
    const std::string src = clip("a.mp4", 320, 180);
    ui::MainWindow w;
    w._add_files(qpaths({src}));
    w._switch_feature(1);
    core::AddWatermarkSettings s;
    s.text = core::TextWatermark{};
    s.text->enabled = true;
    s.text->content = "A\U0010FFFD";
    w.panel_add->apply(s);
    w._refresh_wm_overlay();
    w._refresh_wm_overlay();  // said once
    const QString log = w.log_box->toPlainText();
    EXPECT_EQ(log.count("No installed font can draw"), 1) << log.toStdString();
}
