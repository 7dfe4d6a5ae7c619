// The Learn Marks button beside Show Result: it learns the marks of the
// current video's boxes in the background, shows its progress, cancels on a
// second click or a new video, and Show Result then repairs with what it
// learned (the picture changes inside the box only).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/i18n/i18n.h"
#include "core/repair/learned_marks.h"
#include "support/mark_scenes.h"
#include "support/test_media.h"
#include "ui/video/marks_learner.h"
#include "ui/video/player.h"
#include "ui/video/result_view.h"

using testing_support::child_process_count;
using testing_support::TempDir;

namespace {

constexpr int FW = 240;
constexpr int FH = 160;
const QRect BOX(120, 90, 72, 40);

class LearnMarks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_learn_marks";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
    }
    void SetUp() override {
        // A textured picture panning under a half-transparent white square.
        const int frames = 60;
        cv::Mat big(FH + 2 * frames + 20, FW + 3 * frames + 20, CV_8UC3);
        cv::RNG rng(7);
        rng.fill(big, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
        cv::GaussianBlur(big, big, cv::Size(), 2.0);
        big.convertTo(big, CV_8UC3, 3.0, -256);
        std::vector<cv::Mat> out;
        for (int k = 0; k < frames; ++k) {
            cv::Mat f = big(cv::Rect(3 * k, 2 * k, FW, FH)).clone();
            cv::Mat roi = f(cv::Rect(BOX.x() + 4, BOX.y() + 4, BOX.width() - 8, BOX.height() - 8));
            cv::addWeighted(roi, 0.5, cv::Mat(roi.size(), roi.type(), cv::Scalar::all(255)), 0.5, 0,
                            roi);
            out.push_back(f);
        }
        path = dir.file("marked.mp4");
        testing_support::write_video(path, out, 10);

        player = std::make_unique<ui::VideoPlayer>();
        player->resize(640, 420);
        player->show();
        player->load(QString::fromStdString(path));
        settle();
        player->result_view()->set_settings_source([] {
            ui::ResultSettings s;
            s.mode = core::MODE_SMART;
            s.boxes = {core::Region(BOX.x(), BOX.y(), BOX.width(), BOX.height())};
            return s;
        });
    }
    void TearDown() override {
        player.reset();
        EXPECT_EQ(child_process_count(), 0);
    }
    void settle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !player->grab_running(); }, 20000));
        QCoreApplication::processEvents();
    }
    bool wait_result() {
        return QTest::qWaitFor([&] { return player->result_shown() && !player->result_pending(); },
                               20000);
    }
    std::vector<core::Region> boxes() const {
        return {core::Region(BOX.x(), BOX.y(), BOX.width(), BOX.height())};
    }

    TempDir dir;
    std::string path;
    std::unique_ptr<ui::VideoPlayer> player;
};

// Pixels that differ between two pictures, inside and outside `box`.
std::pair<int, int> differing(const QImage& a, const QImage& b, const QRect& box) {
    int inside = 0, outside = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) ++(box.contains(x, y) ? inside : outside);
    return {inside, outside};
}

}  // namespace

TEST_F(LearnMarks, ShowResultRepairsWithWhatWasLearnedInsideTheBoxOnly) {
    // The window's wiring: the result view gets the statistics that fit.
    player->result_view()->set_settings_source([&] {
        ui::ResultSettings s;
        s.mode = core::MODE_SMART;
        s.boxes = boxes();
        s.learned = player->learned_cache()->find(path, s.boxes);
        return s;
    });
    player->seek_to(3.0);
    settle();
    player->set_show_result(true);
    ASSERT_TRUE(wait_result());
    const QImage one_frame = player->canvas->picture().toImage();
    EXPECT_EQ(player->btn_learn->text(), core::tr("btn_learn_marks"));

    QSignalSpy learned(player.get(), &ui::VideoPlayer::sig_marks_learned);
    QTest::mouseClick(player->btn_learn, Qt::LeftButton);
    EXPECT_TRUE(player->learning()->running());
    EXPECT_NE(player->btn_learn->text(), core::tr("btn_learn_marks"));  // shows the progress
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->learning()->running(); }, 30000));
    EXPECT_EQ(player->btn_learn->text(), core::tr("btn_marks_learned"));  // it says so
    EXPECT_EQ(learned.count(), 1);  // announced once, for the window's log
    ASSERT_NE(player->learned_cache()->find(path, boxes()), nullptr);
    // The result is computed again with the statistics.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return player->result_shown() && !player->result_pending() &&
                   player->canvas->picture().toImage() != one_frame;
        },
        20000));
    // Smart Fill's hole is the box grown by 2 pixels, with or without the statistics.
    const QRect hole = BOX.adjusted(-2, -2, 2, 2);
    const auto [inside, outside] = differing(player->canvas->picture().toImage(), one_frame, hole);
    EXPECT_GT(inside, BOX.width() * BOX.height() / 10);
    EXPECT_EQ(outside, 0);
}

TEST_F(LearnMarks, SecondClickOrANewVideoCancelsWithNoChildLeft) {
    for (const bool by_load : {false, true}) {
        SCOPED_TRACE(by_load ? "new video" : "second click");
        QTest::mouseClick(player->btn_learn, Qt::LeftButton);
        ASSERT_TRUE(player->learning()->running());
        QElapsedTimer t;
        t.start();
        if (by_load) {
            player->load(QString::fromStdString(path));
            settle();
        } else {
            QTest::mouseClick(player->btn_learn, Qt::LeftButton);
        }
        EXPECT_FALSE(player->learning()->running());
        EXPECT_LT(t.elapsed(), 2000);
        EXPECT_EQ(player->btn_learn->text(), core::tr("btn_learn_marks"));
        EXPECT_EQ(player->learned_cache()->size(), 0u);  // nothing half-learned is kept
        player->shutdown();
        EXPECT_TRUE(QTest::qWaitFor([] { return child_process_count() == 0; }, 3000));
    }
}
