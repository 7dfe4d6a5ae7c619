/*
 * Drives the watermark overlay with synthetic mouse and key events and checks its signals, stored
 * geometry, cursor and painted result. Layers are placed in fractions of the video while events
 * come in widget pixels, so the fixture works out scale and margins itself to relate the two. A
 * drag runs from a press that picks a mode, through live signals, to a release that ends it.
 * Moving and rotating change the overlay's geometry at once, whereas resizing reports a factor and
 * leaves the new size to the owner.
 */
#include <cmath>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include "ui/video/wm_editor.h"

using ui::WatermarkOverlay;

namespace {

constexpr int VW = 1920, VH = 1080;

// The overlay at one widget size over a 1920 x 1080 video.
class Overlay : public ::testing::TestWithParam<QSize> {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_wm_editor";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
    }
    void SetUp() override {
        w.resize(GetParam());
        w.set_video_size(VW, VH);
        w.show();
        // The video is fitted whole and centred, so the smaller ratio wins. At 800 x 800 the
        // ratios are 0.4167 and 0.7407; the video becomes 800 x 450, giving ox = 0 and oy = (800 -
        // 450) / 2 = 175.
        scale = std::min(double(GetParam().width()) / VW, double(GetParam().height()) / VH);
        ox = (GetParam().width() - VW * scale) / 2;
        oy = (GetParam().height() - VH * scale) / 2;
    }
    // A layer of w_frac x h_frac of the video, centred at (fx, fy).
    void add(const QString& kind, double fx, double fy, double wf, double hf, double angle = 0) {
        QPixmap pm(int(wf * VW), int(hf * VH));
        pm.fill(Qt::white);
        w.set_pixmap(kind, pm);
        w.set_geom(kind, fx, fy, wf, hf, angle);
    }
    // Rounds to whole pixels, as mouse events need; (0.5, 0.5) at 800 x 800 becomes (400, 400).
    QPoint screen(double fx, double fy) const {
        return QPointF(ox + fx * VW * scale, oy + fy * VH * scale).toPoint();
    }
    void press(QPoint p, Qt::MouseButton b = Qt::LeftButton) { QTest::mousePress(&w, b, {}, p); }
    void move(QPoint p) { QTest::mouseMove(&w, p); }
    void release(QPoint p, Qt::MouseButton b = Qt::LeftButton) {
        QTest::mouseRelease(&w, b, {}, p);
    }
    void click(QPoint p) {
        press(p);
        release(p);
    }

    WatermarkOverlay w;
    double scale = 1, ox = 0, oy = 0;
};

double dist(QPointF a, QPointF b) {
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

}  // namespace

TEST_P(Overlay, PressSelectsAndDragReportsClampedFractions) {
    add("text", 0.5, 0.5, 0.2, 0.1);
    QSignalSpy selected(&w, &WatermarkOverlay::sig_selected);
    QSignalSpy begin(&w, &WatermarkOverlay::sig_drag_begin);
    QSignalSpy moved(&w, &WatermarkOverlay::sig_move_live);
    QSignalSpy ended(&w, &WatermarkOverlay::sig_edit_end);

    const QPoint start = screen(0.52, 0.51);  // off-centre grab
    press(start);
    EXPECT_EQ(w.selected(), "text");
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toString(), "text");
    ASSERT_EQ(begin.count(), 1);
    EXPECT_EQ(begin.at(0).at(0).toString(), "text");

    move(start + QPoint(30, -12));
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.at(0).at(0).toString(), "text");
    // The centre moves by the pointer's travel and does not jump to the off-centre grab point. At
    // 640 x 360 the scale is 1/3, so 30 pixels are 90 video pixels, or 90 / 1920 = 0.046875 of the
    // width.
    EXPECT_NEAR(moved.at(0).at(1).toDouble(), 0.5 + 30 / scale / VW, 1e-9);
    EXPECT_NEAR(moved.at(0).at(2).toDouble(), 0.5 - 12 / scale / VH, 1e-9);
    EXPECT_NEAR(w.geom("text")->fx, 0.5 + 30 / scale / VW, 1e-9);

    // Past the right and top edges the centre stops at the edge.
    move(start + QPoint(GetParam().width(), -GetParam().height()));
    EXPECT_DOUBLE_EQ(moved.last().at(1).toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(moved.last().at(2).toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(w.geom("text")->fx, 1.0);
    release(start);
    EXPECT_EQ(ended.count(), 1);
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::None);
    EXPECT_EQ(w.selected(), "text");  // the selection outlives the drag
}

TEST_P(Overlay, TheImageLayerIsHitFirstWhereLayersOverlap) {
    add("text", 0.5, 0.5, 0.3, 0.1);
    add("image", 0.55, 0.5, 0.1, 0.1);
    QSignalSpy selected(&w, &WatermarkOverlay::sig_selected);
    // The image spans 0.5 to 0.6 of the width and the text 0.35 to 0.65, so this point lies in
    // both.
    click(screen(0.55, 0.5));
    EXPECT_EQ(w.selected(), "image");
    click(screen(0.4, 0.5));  // text only
    EXPECT_EQ(w.selected(), "text");
    ASSERT_EQ(selected.count(), 2);
    // Empty space keeps the selection.
    click(screen(0.1, 0.9));
    EXPECT_EQ(w.selected(), "text");
    EXPECT_EQ(selected.count(), 2);
    // Escape clears it and says so.
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_EQ(w.selected(), "");
    ASSERT_EQ(selected.count(), 3);
    EXPECT_EQ(selected.at(2).at(0).toString(), "");
}

TEST_P(Overlay, CornerDragScalesByDistanceWithAFloor) {
    add("text", 0.5, 0.5, 0.2, 0.1);
    click(screen(0.5, 0.5));
    const auto corners = w.layer_corners("text");
    const QPointF c = w.layer_center("text");
    QSignalSpy begin(&w, &WatermarkOverlay::sig_drag_begin);
    QSignalSpy resized(&w, &WatermarkOverlay::sig_resize_live);
    QSignalSpy moved(&w, &WatermarkOverlay::sig_move_live);
    // 9 px right and below the bottom-right corner still hits it (a square, not a circle).
    const QPoint grab = (corners[2] + QPointF(9, 9)).toPoint();
    // In a straight line the grab point is over 12 pixels from the corner, farther than the 11
    // that miss at the end of the test, so a circular hit area could not pass both.
    press(grab);
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::Resize);
    ASSERT_EQ(begin.count(), 1);
    const double start = dist(grab, c);
    const QPoint farther = (c + (QPointF(grab) - c) * 2).toPoint();
    move(farther);
    ASSERT_EQ(resized.count(), 1);
    EXPECT_EQ(resized.at(0).at(0).toString(), "text");
    // The factor is the pointer's distance from the centre now, divided by that at the press. It
    // is checked tightly against the rounded pixel positions, then loosely against the intended
    // 2.0.
    EXPECT_NEAR(resized.at(0).at(1).toDouble(), dist(farther, c) / start, 1e-9);
    EXPECT_NEAR(resized.at(0).at(1).toDouble(), 2.0, 0.05);
    move(c.toPoint());
    // At the centre the ratio falls to about zero, so the lower limit takes over.
    EXPECT_DOUBLE_EQ(resized.last().at(1).toDouble(), WatermarkOverlay::MIN_FACTOR);
    EXPECT_EQ(moved.count(), 0);
    EXPECT_DOUBLE_EQ(w.geom("text")->w_frac, 0.2);  // the owner sends new geometry
    release(c.toPoint());

    // 11 px beside the corner misses it: outside the body nothing starts.
    press((corners[2] + QPointF(11, 0)).toPoint());
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::None);
}

TEST_P(Overlay, ScaleDragFromTheVeryCentreStartsAtEightPixels) {
    // So small on screen that its corners lie within the hit square of its centre.
    add("text", 0.5, 0.5, 8.0 / (VW * scale), 8.0 / (VH * scale));
    const QPoint c = w.layer_center("text").toPoint();
    ASSERT_EQ(QPointF(c), w.layer_center("text"));
    click(c);  // selects it
    ASSERT_EQ(w.selected(), "text");
    QSignalSpy resized(&w, &WatermarkOverlay::sig_resize_live);
    // The corners lie 4 pixels from the centre on both axes, so this press starts a resize at
    // distance 0. Counting the start as 8 pixels avoids a division by zero: 16 / 8 gives 2.0 and 2
    // / 8 gives 0.25.
    press(c);
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::Resize);
    move(c + QPoint(16, 0));
    ASSERT_EQ(resized.count(), 1);
    EXPECT_DOUBLE_EQ(resized.at(0).at(1).toDouble(), 2.0);
    move(c + QPoint(0, 2));
    EXPECT_DOUBLE_EQ(resized.last().at(1).toDouble(), 0.25);
    release(c);
}

TEST_P(Overlay, RotationHandleTurnsTheLayerToThePointer) {
    add("text", 0.5, 0.5, 0.2, 0.1);
    const QPoint c = w.layer_center("text").toPoint();
    ASSERT_EQ(QPointF(c), w.layer_center("text"));
    click(c);
    QSignalSpy begin(&w, &WatermarkOverlay::sig_drag_begin);
    QSignalSpy rotated(&w, &WatermarkOverlay::sig_rotate_live);
    QSignalSpy ended(&w, &WatermarkOverlay::sig_edit_end);
    const QPoint handle = w.rotation_handle("text").toPoint();
    EXPECT_EQ(handle, c - QPoint(0, 26));
    // Five pixels off the handle's middle still grabs it. That offset is not carried along: the
    // angle follows from the pointer's direction alone.
    press(handle + QPoint(3, -4));
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::Rotate);
    ASSERT_EQ(begin.count(), 1);
    struct Step {
        QPoint offset;
        double angle;
    };
    // Angles run clockwise from straight up. Straight down is expected as -180, not 180, and left
    // as -90.
    for (const Step& s : {Step{{40, 0}, 90}, Step{{0, 40}, -180}, Step{{-40, 0}, -90},
                          Step{{0, -40}, 0}, Step{{30, -30}, 45}}) {
        move(c + s.offset);
        EXPECT_NEAR(rotated.last().at(1).toDouble(), s.angle, 1e-9) << s.offset.x();
        EXPECT_NEAR(w.geom("text")->angle, s.angle, 1e-9);
    }
    const int before = rotated.count();
    move(c);  // exactly on the centre: skipped
    EXPECT_EQ(rotated.count(), before);
    EXPECT_NEAR(w.geom("text")->angle, 45, 1e-9);
    // The handle follows the angle: now up and to the right of the centre.
    const QPointF h = w.rotation_handle("text");
    // At 45 degrees the 26 pixel arm splits evenly, about 18.4 to the right and as much upwards.
    EXPECT_NEAR(h.x() - c.x(), 26 / std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(h.y() - c.y(), -26 / std::sqrt(2.0), 1e-9);
    release(c, Qt::RightButton);  // ends nothing
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::Rotate);
    EXPECT_EQ(ended.count(), 0);
    release(c);
    EXPECT_EQ(ended.count(), 1);
}

TEST_P(Overlay, HandleInsideATallLayerRotatesRatherThanMoves) {
    // On screen at least 52 px high at both sizes: the handle lies inside the layer.
    add("text", 0.5, 0.5, 0.3, 60.0 / (VH * scale));
    const QPoint c = w.layer_center("text").toPoint();
    click(c);
    QSignalSpy moved(&w, &WatermarkOverlay::sig_move_live);
    // The layer reaches 30 pixels above its centre and the handle sits at 26, so this press, 18
    // above the centre, could count for either. The handle has to win over the body.
    press(w.rotation_handle("text").toPoint() + QPoint(0, 8));
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::Rotate);
    move(c + QPoint(50, 0));
    EXPECT_EQ(moved.count(), 0);
    release(c);
    // Turned a quarter, its handle now lies to the right; a press on the left part
    // of the body moves it.
    EXPECT_EQ(w.rotation_handle("text").toPoint(), c + QPoint(26, 0));
    // After the quarter turn the layer is 60 pixels wide on screen, so 20 to the left is still
    // inside it and well away from the handle.
    press(c + QPoint(-20, 10));
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::Move);
    release(c);
}

TEST_P(Overlay, WithEditingOffLayersStayButPressesDoNothing) {
    add("text", 0.5, 0.5, 0.2, 0.1);
    click(screen(0.5, 0.5));
    QSignalSpy begin(&w, &WatermarkOverlay::sig_drag_begin);
    QSignalSpy ended(&w, &WatermarkOverlay::sig_edit_end);
    press(screen(0.5, 0.5));
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::Move);
    w.set_editing(false);  // ends the drag without a word
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::None);
    // The button is still down from the first press. Its release must not report the end of a drag
    // that was already dropped.
    release(screen(0.5, 0.5));
    EXPECT_EQ(ended.count(), 0);
    press(screen(0.5, 0.5));
    EXPECT_EQ(w.mode(), WatermarkOverlay::Mode::None);
    release(screen(0.5, 0.5));
    EXPECT_EQ(begin.count(), 1);
    // The cursor still tells what lies under the pointer.
    move(screen(0.5, 0.5));
    EXPECT_EQ(w.cursor().shape(), Qt::SizeAllCursor);
    move(screen(0.05, 0.05));
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    w.set_editing(true);
    // The layer reaches at most 22.5 pixels above its centre at these sizes, so the handle at 26
    // lies outside the body and its cursor cannot be mistaken for the body's.
    move(w.rotation_handle("text").toPoint());
    EXPECT_EQ(w.cursor().shape(), Qt::CrossCursor);
    move(w.layer_corners("text")[0].toPoint());
    EXPECT_EQ(w.cursor().shape(), Qt::SizeFDiagCursor);
}

TEST_P(Overlay, RemovingPicturesDropsGeometryAndSelection) {
    add("text", 0.5, 0.5, 0.2, 0.1);
    add("image", 0.2, 0.2, 0.1, 0.1);
    click(screen(0.2, 0.2));
    ASSERT_EQ(w.selected(), "image");
    // Removing a layer that is not selected must leave the selection alone; the next removal takes
    // the selected one.
    w.set_pixmap("text", std::nullopt);
    EXPECT_EQ(w.selected(), "image");
    EXPECT_FALSE(w.geom("text"));
    w.set_pixmap("image", std::nullopt);
    EXPECT_EQ(w.selected(), "");
    EXPECT_FALSE(w.geom("image"));
    add("text", 0.5, 0.5, 0.2, 0.1);
    w.set_selected("image");  // no picture: clears
    EXPECT_EQ(w.selected(), "");
    w.set_selected("text");
    EXPECT_EQ(w.selected(), "text");
    w.clear_all();
    EXPECT_EQ(w.selected(), "");
    EXPECT_FALSE(w.has_pixmap("text"));
    // Without a video nothing reacts.
    add("text", 0.5, 0.5, 0.2, 0.1);
    // A size of 0 x 0 leaves no scale for mapping pixels to fractions, so even a press in the
    // middle of the widget must start nothing.
    w.set_video_size(0, 0);
    QSignalSpy begin(&w, &WatermarkOverlay::sig_drag_begin);
    press(QPoint(GetParam().width() / 2, GetParam().height() / 2));
    EXPECT_EQ(begin.count(), 0);
}

TEST_P(Overlay, PaintsEachPictureTurnedAboutItsCentre) {
    add("text", 0.5, 0.5, 0.2, 0.02, 90);  // a long thin bar, turned upright
    w.set_editing(false);                  // pictures only, no frames
    const QImage shot = w.grab().toImage();
    const QPointF c = w.layer_center("text");
    // Half the bar is 0.1 of the video width, so 0.08 stays inside. At 640 x 360 that is 51
    // pixels, while the bar is about 7 thick: left unturned, it would reverse the four checks
    // around the centre.
    const double half = 0.08 * VW * scale;  // well inside the bar's half length
    const auto white = [&](QPointF p) { return shot.pixelColor(p.toPoint()) == QColor(Qt::white); };
    EXPECT_TRUE(white(c));
    EXPECT_TRUE(white(c + QPointF(0, half)));
    EXPECT_TRUE(white(c - QPointF(0, half)));
    EXPECT_FALSE(white(c + QPointF(half, 0)));
    EXPECT_FALSE(white(c - QPointF(half, 0)));
}

// 640 x 360 has the video's own shape and no margins; 800 x 800 adds bands above and below, which
// would expose a missing offset.
INSTANTIATE_TEST_SUITE_P(Sizes, Overlay, ::testing::Values(QSize(640, 360), QSize(800, 800)),
                         [](const auto& info) {
                             // gtest accepts letters, digits and underscores in these names, hence
                             // the x between the numbers.
                             return std::to_string(info.param.width()) + "x" +
                                    std::to_string(info.param.height());
                         });
