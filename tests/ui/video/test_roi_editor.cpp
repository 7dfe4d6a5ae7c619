#include <cmath>

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "ui/video/roi_editor.h"

using ui::ROIOverlay;

namespace {

void ensure_app() {
    static int argc = 1;
    static char name[] = "test_roi_editor";
    static char* argv[] = {name, nullptr};
    if (!qApp) new QApplication(argc, argv);
}

struct Geometry {
    int widget_w, widget_h, video_w, video_h;
};

// Two widget sizes and two video shapes: bars above and below, bars at the
// sides, and an exact fit.
const Geometry GEOMETRIES[] = {
    {640, 360, 1920, 1080},  // exact fit
    {500, 500, 1920, 1080},  // bars top and bottom
    {640, 360, 480, 640},    // bars left and right
    {500, 500, 480, 640},    // bars left and right
};

class Overlay : public ::testing::TestWithParam<Geometry> {
protected:
    static void SetUpTestSuite() { ensure_app(); }
    void SetUp() override {
        const Geometry g = GetParam();
        ov.resize(g.widget_w, g.widget_h);
        ov.set_video_size(g.video_w, g.video_h);
        ov.show();
    }
    // Widget point of a video point (rounded to whole widget pixels).
    QPoint at(double vx, double vy) const {
        const Geometry g = GetParam();
        return ui::video_to_widget(vx, vy, g.video_w, g.video_h, ov.width(), ov.height()).toPoint();
    }
    QPointF vid(QPoint p) const {
        const Geometry g = GetParam();
        return ui::widget_to_video(p.x(), p.y(), g.video_w, g.video_h, ov.width(), ov.height());
    }
    // A point at fractions of the video's width and height.
    QPoint frac(double fx, double fy) const {
        return at(fx * GetParam().video_w, fy * GetParam().video_h);
    }
    double scale() const {
        const Geometry g = GetParam();
        return ui::fit_letterbox(g.video_w, g.video_h, ov.width(), ov.height()).scale;
    }
    void drag(QPoint a, QPoint b, Qt::KeyboardModifiers press_mods = {},
              Qt::KeyboardModifiers release_mods = {}) {
        QTest::mousePress(&ov, Qt::LeftButton, press_mods, a);
        QTest::mouseMove(&ov, (a + b) / 2);
        QTest::mouseMove(&ov, b);
        QTest::mouseRelease(&ov, Qt::LeftButton, release_mods, b);
    }
    // One selected box in video pixels, set as the owner would.
    std::shared_ptr<core::Region> give_box(int x, int y, int w, int h) {
        auto box = std::make_shared<core::Region>(x, y, w, h);
        ov.set_regions({box});
        ov.set_selected(0);
        return box;
    }
    void expect_inside_video(const core::Region& r) const {
        const Geometry g = GetParam();
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        EXPECT_GE(r.w, 1);
        EXPECT_GE(r.h, 1);
        EXPECT_LE(r.x + r.w, g.video_w);
        EXPECT_LE(r.y + r.h, g.video_h);
    }

    ROIOverlay ov;
};

}  // namespace

TEST(Letterbox, MappingTable) {
    struct Case {
        double sw, sh, dw, dh, ox, oy, s;
    };
    const Case cases[] = {
        {1920, 1080, 640, 360, 0, 0, 1.0 / 3},
        {1920, 1080, 500, 500, 0, 109.375, 500.0 / 1920},
        {480, 640, 640, 360, 185, 0, 360.0 / 640},
        {0, 1080, 640, 360, 0, 0, 1},
        {1920, 1080, 640, -1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        const ui::Letterbox lb = ui::fit_letterbox(c.sw, c.sh, c.dw, c.dh);
        EXPECT_NEAR(lb.offset_x, c.ox, 1e-9);
        EXPECT_NEAR(lb.offset_y, c.oy, 1e-9);
        EXPECT_DOUBLE_EQ(lb.scale, c.s);
        // The two mappings are each other's inverse.
        const QPointF w = ui::video_to_widget(37.5, 12.25, c.sw, c.sh, c.dw, c.dh);
        const QPointF v = ui::widget_to_video(w.x(), w.y(), c.sw, c.sh, c.dw, c.dh);
        EXPECT_NEAR(v.x(), 37.5, 1e-9);
        EXPECT_NEAR(v.y(), 12.25, 1e-9);
    }
}

TEST_P(Overlay, DrawingStoresSourcePixelsAndSelectsTheBox) {
    QSignalSpy changed(&ov, &ROIOverlay::sig_regions_changed);
    QSignalSpy selected(&ov, &ROIOverlay::sig_selected);
    const QPoint a = frac(0.6, 0.7), b = frac(0.2, 0.1);  // drawn up and to the left
    drag(a, b);
    ASSERT_EQ(ov.regions().size(), 1u);
    const core::Region r = *ov.regions()[0];
    const QPointF va = vid(a), vb = vid(b);
    EXPECT_NEAR(r.x, vb.x(), 1.0);
    EXPECT_NEAR(r.y, vb.y(), 1.0);
    EXPECT_NEAR(r.x + r.w, va.x(), 2.0);
    EXPECT_NEAR(r.y + r.h, va.y(), 2.0);
    EXPECT_FALSE(r.start_sec || r.end_sec);
    expect_inside_video(r);
    EXPECT_EQ(ov.selected(), 0);
    ASSERT_EQ(selected.size(), 2);  // cleared at the press, the new box at the release
    EXPECT_EQ(selected[0][0].toInt(), -1);
    EXPECT_EQ(selected[1][0].toInt(), 0);
    ASSERT_EQ(changed.size(), 1);
    const auto reported = changed[0][0].value<ui::RegionList>();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], ov.regions()[0]);  // the same shared box
    EXPECT_FALSE(ov.last_draw_added());

    // Resizing the window keeps the box on the same video pixels.
    ov.resize(ov.width() + 200, ov.height() + 50);
    EXPECT_EQ(*ov.regions()[0], r);
}

TEST_P(Overlay, DraggingPastTheEdgeStopsAtTheEdge) {
    const Geometry g = GetParam();
    drag(frac(0.5, 0.5), QPoint(ov.width() + 40, ov.height() + 40));
    ASSERT_EQ(ov.regions().size(), 1u);
    const core::Region r = *ov.regions()[0];
    // Each value is truncated on its own, so the far edge may end a pixel short.
    EXPECT_NEAR(r.x + r.w, g.video_w, 1);
    EXPECT_NEAR(r.y + r.h, g.video_h, 1);
    expect_inside_video(r);
}

TEST_P(Overlay, BoxStartedInTheLetterboxIsMovedInside) {
    // Start at the widget's corner, which lies in a bar unless the video fits exactly.
    drag(QPoint(1, 1), frac(0.3, 0.3));
    ASSERT_EQ(ov.regions().size(), 1u);
    const core::Region r = *ov.regions()[0];
    expect_inside_video(r);
    const QPointF start = vid(QPoint(1, 1));
    const QPointF end = vid(frac(0.3, 0.3));
    // Width and height are those of the drag; clamp only moves the box.
    EXPECT_NEAR(r.w, end.x() - start.x(), 1.0);
    EXPECT_NEAR(r.h, end.y() - start.y(), 1.0);
}

TEST_P(Overlay, MinimumSizeIsMeasuredOnScreen) {
    give_box(10, 10, 40, 40);
    QSignalSpy changed(&ov, &ROIOverlay::sig_regions_changed);
    QSignalSpy selected(&ov, &ROIOverlay::sig_selected);
    const QPoint a = frac(0.5, 0.5);
    // A click without movement draws nothing but clears the selection.
    drag(a, a);
    EXPECT_EQ(ov.regions().size(), 1u);
    EXPECT_EQ(ov.selected(), -1);
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0][0].toInt(), -1);
    EXPECT_EQ(changed.size(), 0);
    // MIN_BOX - 1 widget pixels one way: discarded; MIN_BOX + 1 both ways: kept.
    drag(a, a + QPoint(ui::MIN_BOX - 1, 40));
    EXPECT_EQ(ov.regions().size(), 1u);
    drag(a, a + QPoint(ui::MIN_BOX + 1, ui::MIN_BOX + 1));
    EXPECT_EQ(ov.regions().size(), 2u);
    EXPECT_EQ(changed.size(), 1);
}

TEST(OverlayScreen, SameVideoBoxPassesAtOneSizeAndFailsAtAnother) {
    ensure_app();
    // 12 video pixels: 4 on screen at a third of the size, 12 at full size.
    for (const auto& [w, h, kept] : {std::tuple{640, 360, false}, std::tuple{1920, 1080, true}}) {
        ROIOverlay ov;
        ov.resize(w, h);
        ov.set_video_size(1920, 1080);
        const QPoint a = ui::video_to_widget(600, 300, 1920, 1080, w, h).toPoint();
        const QPoint b = ui::video_to_widget(612, 312, 1920, 1080, w, h).toPoint();
        QTest::mousePress(&ov, Qt::LeftButton, {}, a);
        QTest::mouseMove(&ov, b);
        QTest::mouseRelease(&ov, Qt::LeftButton, {}, b);
        EXPECT_EQ(ov.regions().size(), kept ? 1u : 0u) << w << "x" << h;
    }
}

TEST_P(Overlay, ResizeByEachCornerKeepsTheOppositeCorner) {
    const Geometry g = GetParam();
    const int x = g.video_w / 4, y = g.video_h / 4, w = g.video_w / 3, h = g.video_h / 3;
    struct Case {
        const char* corner;
        double hx, hy;  // the handle, in video pixels
        double fx, fy;  // fixed opposite corner
    };
    const Case cases[] = {
        {"tl", double(x), double(y), double(x + w), double(y + h)},
        {"tr", double(x + w), double(y), double(x), double(y + h)},
        {"bl", double(x), double(y + h), double(x + w), double(y)},
        {"br", double(x + w), double(y + h), double(x), double(y)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.corner);
        auto box = give_box(x, y, w, h);
        QSignalSpy changed(&ov, &ROIOverlay::sig_regions_changed);
        QSignalSpy selected(&ov, &ROIOverlay::sig_selected);
        const QPoint handle = at(c.hx, c.hy);
        const QPoint target = handle + QPoint(23, -17);
        QTest::mousePress(&ov, Qt::LeftButton, {}, handle + QPoint(2, 2));  // within 10 px
        QTest::mouseMove(&ov, target);
        const core::Region accepted = *box;  // changed in place during the drag
        EXPECT_NE(accepted, core::Region(x, y, w, h));
        // A move that would collapse the box (the dragged corner past the opposite one) is
        // ignored.
        QTest::mouseMove(&ov, at(2 * c.fx - c.hx, 2 * c.fy - c.hy));
        EXPECT_EQ(*box, accepted);
        QTest::mouseRelease(&ov, Qt::LeftButton, {}, at(2 * c.fx - c.hx, 2 * c.fy - c.hy));
        EXPECT_EQ(*box, accepted);
        EXPECT_EQ(changed.size(), 1);
        EXPECT_EQ(selected.size(), 0);
        EXPECT_EQ(ov.selected(), 0);

        // The corner goes where the pointer is, not by the pointer's offset from it.
        const QPointF moved = vid(target);
        const double left = std::min(moved.x(), c.fx), right = std::max(moved.x(), c.fx);
        const double top = std::min(moved.y(), c.fy), bottom = std::max(moved.y(), c.fy);
        EXPECT_NEAR(accepted.x, left, 1.0);
        EXPECT_NEAR(accepted.y, top, 1.0);
        EXPECT_NEAR(accepted.x + accepted.w, right, 1.0);
        EXPECT_NEAR(accepted.y + accepted.h, bottom, 1.0);
        expect_inside_video(accepted);
    }
}

TEST_P(Overlay, MovingTheSelectedBoxKeepsItsSizeInsideTheVideo) {
    const Geometry g = GetParam();
    auto box = give_box(g.video_w / 4, g.video_h / 4, g.video_w / 5, g.video_h / 5);
    const core::Region before = *box;
    QSignalSpy changed(&ov, &ROIOverlay::sig_regions_changed);
    QSignalSpy selected(&ov, &ROIOverlay::sig_selected);
    const QPoint inside = at(before.x + before.w / 2.0, before.y + before.h / 2.0);
    const QPoint by(31, 19);
    drag(inside, inside + by);
    EXPECT_EQ(box->w, before.w);
    EXPECT_EQ(box->h, before.h);
    EXPECT_NEAR(box->x - before.x, by.x() / scale(), 1.0);
    EXPECT_NEAR(box->y - before.y, by.y() / scale(), 1.0);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(selected.size(), 0);
    EXPECT_EQ(ov.regions().size(), 1u);

    // Far past the bottom-right and then the top-left edge: stops at the edge.
    const QPoint now = at(box->x + box->w / 2.0, box->y + box->h / 2.0);
    drag(now, now + QPoint(5000, 5000));
    EXPECT_EQ(box->x, g.video_w - before.w);
    EXPECT_EQ(box->y, g.video_h - before.h);
    const QPoint again = at(box->x + box->w / 2.0, box->y + box->h / 2.0);
    drag(again, again - QPoint(5000, 5000));
    EXPECT_EQ(box->x, 0);
    EXPECT_EQ(box->y, 0);
    EXPECT_EQ(box->w, before.w);
    EXPECT_EQ(box->h, before.h);
}

TEST_P(Overlay, PressInsideAnUnselectedBoxDrawsANewOne) {
    const Geometry g = GetParam();
    auto box = give_box(g.video_w / 4, g.video_h / 4, g.video_w / 2, g.video_h / 2);
    ov.set_selected(-1);
    const core::Region before = *box;
    drag(frac(0.4, 0.4), frac(0.6, 0.6));
    EXPECT_EQ(*box, before);
    ASSERT_EQ(ov.regions().size(), 2u);
    EXPECT_EQ(ov.selected(), 1);
}

TEST_P(Overlay, CursorShowsWhatAPressWouldDo) {
    const Geometry g = GetParam();
    give_box(g.video_w / 4, g.video_h / 4, g.video_w / 2, g.video_h / 2);
    QTest::mouseMove(&ov, at(g.video_w / 4.0, g.video_h / 4.0) + QPoint(3, -3));
    EXPECT_EQ(ov.cursor().shape(), Qt::SizeFDiagCursor);
    QTest::mouseMove(&ov, frac(0.5, 0.5));
    EXPECT_EQ(ov.cursor().shape(), Qt::SizeAllCursor);
    QTest::mouseMove(&ov, frac(0.1, 0.1));
    EXPECT_EQ(ov.cursor().shape(), Qt::CrossCursor);
    ov.set_editing(false);
    QTest::mouseMove(&ov, frac(0.5, 0.5));
    EXPECT_EQ(ov.cursor().shape(), Qt::CrossCursor);
}

TEST_P(Overlay, DeleteKeyAndDeleteSelected) {
    for (const auto key : {Qt::Key_Delete, Qt::Key_Backspace}) {
        give_box(10, 10, 50, 50);
        QSignalSpy changed(&ov, &ROIOverlay::sig_regions_changed);
        QSignalSpy selected(&ov, &ROIOverlay::sig_selected);
        QTest::keyClick(&ov, key);
        EXPECT_TRUE(ov.regions().empty());
        EXPECT_EQ(ov.selected(), -1);
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected[0][0].toInt(), -1);
        ASSERT_EQ(changed.size(), 1);
        EXPECT_TRUE(changed[0][0].value<ui::RegionList>().empty());
        // Nothing selected: nothing happens.
        QTest::keyClick(&ov, key);
        EXPECT_EQ(changed.size(), 1);
    }
    // The operation works with editing off too, and removes only the selected box.
    auto first = std::make_shared<core::Region>(1, 1, 10, 10);
    auto second = std::make_shared<core::Region>(20, 20, 10, 10);
    ov.set_regions({first, second});
    ov.set_selected(0);
    ov.set_editing(false);
    QSignalSpy changed(&ov, &ROIOverlay::sig_regions_changed);
    EXPECT_TRUE(ov.delete_selected());
    ASSERT_EQ(ov.regions().size(), 1u);
    EXPECT_EQ(ov.regions()[0], second);
    EXPECT_FALSE(ov.delete_selected());
    EXPECT_EQ(changed.size(), 1);
}

TEST_P(Overlay, ShiftDrawingIsReportedAsAdded) {
    struct Case {
        Qt::KeyboardModifiers press, release;
        bool added;
    };
    const Case cases[] = {{Qt::ShiftModifier, Qt::ShiftModifier, true},
                          {Qt::NoModifier, Qt::NoModifier, false},
                          {Qt::NoModifier, Qt::ShiftModifier, true},
                          {Qt::ShiftModifier, Qt::NoModifier, true}};
    std::size_t count = 0;
    for (const Case& c : cases) {
        ov.set_selected(-1);  // so that the press does not land on a handle
        drag(frac(0.1, 0.1), frac(0.3, 0.4), c.press, c.release);
        EXPECT_EQ(ov.last_draw_added(), c.added);
        // The overlay itself always appends; the owner applies its one-box rule.
        EXPECT_EQ(ov.regions().size(), ++count);
        EXPECT_EQ(ov.selected(), int(count) - 1);
    }
}

TEST_P(Overlay, EditingOffIgnoresThePointer) {
    const Geometry g = GetParam();
    auto box = give_box(g.video_w / 4, g.video_h / 4, g.video_w / 2, g.video_h / 2);
    const core::Region before = *box;
    ov.set_editing(false);
    EXPECT_FALSE(ov.editing());
    QSignalSpy changed(&ov, &ROIOverlay::sig_regions_changed);
    QSignalSpy selected(&ov, &ROIOverlay::sig_selected);
    drag(frac(0.05, 0.05), frac(0.2, 0.2));                              // draw
    drag(at(before.x + before.w, before.y + before.h), frac(0.9, 0.9));  // resize
    drag(frac(0.5, 0.5), frac(0.6, 0.6));                                // move
    EXPECT_EQ(ov.regions().size(), 1u);
    EXPECT_EQ(*box, before);
    EXPECT_EQ(ov.selected(), 0);
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(selected.size(), 0);

    // Turning editing off during a draw drops it without a report.
    ov.set_editing(true);
    QTest::mousePress(&ov, Qt::LeftButton, {}, frac(0.1, 0.1));
    QTest::mouseMove(&ov, frac(0.3, 0.3));
    ov.set_editing(false);
    QTest::mouseRelease(&ov, Qt::LeftButton, {}, frac(0.3, 0.3));
    EXPECT_EQ(ov.regions().size(), 1u);
    EXPECT_EQ(changed.size(), 0);
}

TEST_P(Overlay, NoVideoNoBoxes) {
    ov.set_video_size(0, 0);
    drag(QPoint(10, 10), QPoint(200, 150));
    EXPECT_TRUE(ov.regions().empty());
    EXPECT_EQ(ov.video_size(), QSize(0, 0));
}

TEST_P(Overlay, SelectionFollowsTheList) {
    auto a = std::make_shared<core::Region>(1, 1, 10, 10);
    auto b = std::make_shared<core::Region>(20, 20, 10, 10);
    QSignalSpy selected(&ov, &ROIOverlay::sig_selected);
    ov.set_regions({a, b});
    ov.set_selected(1);
    EXPECT_EQ(ov.selected(), 1);
    ov.set_selected(2);
    EXPECT_EQ(ov.selected(), -1);
    ov.set_selected(1);
    ov.set_regions({a});
    EXPECT_EQ(ov.selected(), -1);
    EXPECT_EQ(selected.size(), 0);  // the owner's changes are not reported back
}

INSTANTIATE_TEST_SUITE_P(Geometries, Overlay, ::testing::ValuesIn(GEOMETRIES));
