// The result view in the window: the settings it takes from the panels and
// the boxes, the held key, and no child process left behind.
#include <QPushButton>
#include <QRadioButton>

#include "ui/panels/panels.h"
#include "ui/video/frame_source.h"
#include "ui/video/result_view.h"
#include "ui/window/result_inputs.h"
#include "window_fixture.h"

using namespace window_test;
using testing_support::child_process_count;

namespace {

// Pixels of the canvas's picture that differ from the source frame inside
// and outside `box`.
std::pair<int, int> differing(const ui::VideoPlayer& p, const QRect& box) {
    const QImage shown = p.canvas->picture().toImage();
    const cv::Mat& source = p.source_frame();
    int inside = 0, outside = 0;
    for (int y = 0; y < source.rows; ++y)
        for (int x = 0; x < source.cols; ++x) {
            const cv::Vec3b s = source.at<cv::Vec3b>(y, x);
            const QRgb px = shown.pixel(x, y);
            if (qRed(px) != s[2] || qGreen(px) != s[1] || qBlue(px) != s[0])
                ++(box.contains(x, y) ? inside : outside);
        }
    return {inside, outside};
}

bool result_ready(const ui::VideoPlayer& p) {
    return p.result_shown() && !p.result_pending();
}

}  // namespace

class ResultViewWindow : public WindowTest {};

TEST_F(ResultViewWindow, HoldingRShowsTheRepairWithThePanelsSettings) {
    ui::MainWindow w;
    show(w);
    const std::string a = clip("a.mp4", 160, 120, 2.0);
    const std::string b = clip("b.mp4", 96, 64, 1.0);
    w.add_files(qpaths({a, b}));
    select(w, a);
    ui::VideoPlayer* player = w.player();
    ASSERT_TRUE(wait_until([&] { return !player->source_frame().empty(); }));
    const QRect box(40, 30, 60, 40);
    set_current_boxes(
        w, {std::make_shared<core::Region>(box.x(), box.y(), box.width(), box.height())});

    // The settings are the panels' and the current video's boxes.
    w.remove_panel()->rb_mosaic->click();
    const ui::ResultSettings s = ui::current_result_settings(w);
    EXPECT_EQ(s.mode, "mosaic");
    ASSERT_EQ(s.boxes.size(), 1u);
    EXPECT_EQ(s.boxes[0], core::Region(box.x(), box.y(), box.width(), box.height()));

    // Holding R: the repaired frame while the key is down, the source after.
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    player->setFocus();
    QTest::keyPress(player, Qt::Key_R);
    EXPECT_TRUE(player->show_result());
    ASSERT_TRUE(wait_until([&] { return result_ready(*player); }));
    const auto [inside, outside] = differing(*player, box);
    EXPECT_GT(inside, box.width() * box.height() / 4);
    EXPECT_EQ(outside, 0);
    QTest::keyRelease(player, Qt::Key_R);
    EXPECT_FALSE(player->show_result());
    EXPECT_EQ(differing(*player, box), std::make_pair(0, 0));

    // The switch stays on; a change of mode computes the result again.
    part<QPushButton>(w, "ShowResult")->click();
    ASSERT_TRUE(wait_until([&] { return result_ready(*player); }));
    const QImage mosaic = player->canvas->picture().toImage();
    w.remove_panel()->rb_blur->click();
    ASSERT_TRUE(wait_until(
        [&] { return result_ready(*player) && player->canvas->picture().toImage() != mosaic; }));
    EXPECT_EQ(differing(*player, box).second, 0);

    // Another video starts on its source frames.
    select(w, b);
    ASSERT_TRUE(wait_until([&] { return player->source_frame().cols == 96; }));
    EXPECT_FALSE(player->show_result());
    EXPECT_FALSE(part<QPushButton>(w, "ShowResult")->isChecked());
    w.close();
    EXPECT_TRUE(wait_until([] { return child_process_count() == 0; },
                           ui::FrameReader::IDLE_CLOSE_MS + 5000));
}
