#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include "support/scoped_env.h"
#include "support/test_media.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"

using testing_support::child_process_count;
using testing_support::TempDir;
using ui::VideoPlayer;

namespace {

// Each frame shows its own index in binary: eight 8-pixel columns, white for
// a set bit (lowest bit on the left), on every row. Blocks this coarse survive
// H.264 compression exactly.
const char* const INDEX_FILTER = "geq=lum='if(bitand(N,pow(2,floor(X/8))),235,16)':cb=128:cr=128";

struct Clip {
    std::string path;
    int width, height;
};

class Player : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_player";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
        if (clip_a().path.empty()) {
            clip_a() = make_indexed("a.mp4", 64, 48, 3.0);
            clip_b() = make_indexed("b.mp4", 96, 48, 2.0);
        }
    }
    static TempDir& dir() {
        static TempDir d;
        return d;
    }
    static Clip& clip_a() {
        static Clip c;
        return c;
    }
    static Clip& clip_b() {
        static Clip c;
        return c;
    }
    static Clip make_indexed(const std::string& name, int w, int h, double seconds) {
        testing_support::ClipSpec clip_opts;
        clip_opts.width = w;
        clip_opts.height = h;
        clip_opts.seconds = seconds;
        clip_opts.rate = 10;
        clip_opts.source = "color=c=black";
        clip_opts.extra_output_args = {"-vf",     INDEX_FILTER, "-c:v",
                                       "libx264", "-pix_fmt",   "yuv420p"};
        testing_support::make_clip(dir().file(name), clip_opts);
        return {dir().file(name), w, h};
    }
    static QString qpath(const Clip& c) { return QString::fromStdString(c.path); }

    void SetUp() override {
        player = std::make_unique<VideoPlayer>();
        player->resize(640, 420);
        player->show();
    }
    void TearDown() override {
        player.reset();
        EXPECT_EQ(child_process_count(), 0);
    }

    // Index encoded in the frame on the canvas, or -1 without a picture.
    int shown_index() const {
        const QImage img = player->canvas->picture().toImage();
        if (img.isNull()) return -1;
        int index = 0;
        for (int bit = 0; bit < 8 && bit * 8 + 4 < img.width(); ++bit)
            if (qGray(img.pixel(bit * 8 + 4, img.height() / 2)) > 128) index |= 1 << bit;
        return index;
    }
    QSize shown_size() const { return player->canvas->picture().size(); }
    // Waits until no frame grab runs and its result has been delivered.
    void settle() {
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !player->grab_running(); }, 20000));
            QCoreApplication::processEvents();
            if (!player->grab_running()) return;
        }
    }
    void load_settled(const Clip& c) {
        player->load(qpath(c));
        settle();
    }

    std::unique_ptr<VideoPlayer> player;
};

}  // namespace

TEST(PlayerText, FmtTimeTable) {
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"},        {-5, "00:00"},       {59.9, "00:59"},
        {61, "01:01"},       {3599, "59:59"},     {3600, "1:00:00"},
        {3661.5, "1:01:01"}, {36000, "10:00:00"}, {NAN, "00:00"},
    };
    for (const auto& [sec, text] : cases) EXPECT_EQ(ui::fmt_time(sec), text) << sec;
}

TEST(PlayerQueue, BoundedByFramesAndBytes) {
    struct Case {
        int w, h, frames;
    };
    const Case cases[] = {
        {64, 48, ui::FRAME_QUEUE_MAX_FRAMES},                              // count bound
        {1920, 1080, int(ui::FRAME_QUEUE_MAX_BYTES / (1920 * 1080 * 3))},  // 43 frames
        {3840, 2160, int(ui::FRAME_QUEUE_MAX_BYTES / (3840 * 2160 * 3))},  // 10 frames
        {7680, 4320, ui::FRAME_QUEUE_MIN_FRAMES},                          // floor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        const std::size_t bytes = std::size_t(c.w) * c.h * 3;
        EXPECT_EQ(ui::frame_queue_capacity(bytes), c.frames);
        // Frames share one buffer here; the queue counts each as a whole frame.
        const cv::Mat frame(c.h, c.w, CV_8UC3, cv::Scalar(0, 0, 0));
        ui::FrameQueue q;
        for (int i = 0; i < c.frames + 5; ++i) q.push(frame, i);
        EXPECT_EQ(q.size(), std::size_t(c.frames));
        EXPECT_EQ(q.bytes(), bytes * c.frames);
        EXPECT_LE(q.bytes(),
                  std::max(ui::FRAME_QUEUE_MAX_BYTES, bytes * ui::FRAME_QUEUE_MIN_FRAMES));
        // The oldest were discarded.
        EXPECT_EQ(q.pop()->second, 5.0);
    }
    EXPECT_EQ(ui::frame_queue_capacity(3840 * 2160 * 3), 10);
}

TEST_F(Player, LoadShowsTheFirstFrame) {
    QSignalSpy loaded(player.get(), &VideoPlayer::sig_loaded);
    player->load(qpath(clip_a()));
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0][0].toString(), qpath(clip_a()));
    EXPECT_EQ(loaded[0][1].value<core::VideoInfo>().width, 64);
    EXPECT_EQ(player->path(), qpath(clip_a()));
    ASSERT_TRUE(player->video_info());
    EXPECT_DOUBLE_EQ(player->video_info()->fps, 10.0);
    EXPECT_EQ(player->slider->minimum(), 0);
    EXPECT_EQ(player->slider->maximum(), 3000);
    EXPECT_EQ(player->lbl_total->text(), "00:03");
    EXPECT_EQ(player->lbl_cur->text(), "00:00");
    EXPECT_EQ(player->roi->video_size(), QSize(64, 48));
    EXPECT_EQ(player->roi->geometry(), player->canvas->rect());
    settle();
    EXPECT_EQ(shown_size(), QSize(64, 48));
    EXPECT_EQ(shown_index(), 0);
    EXPECT_EQ(player->position(), 0.0);
    EXPECT_FALSE(player->is_playing());
}

TEST_F(Player, StepsMoveExactlyOneFrame) {
    load_settled(clip_a());
    QSignalSpy position(player.get(), &VideoPlayer::sig_position);
    const std::pair<QPushButton*, int> steps[] = {
        {player->btn_fwd, 1},  {player->btn_fwd, 2},  {player->btn_fwd, 3},  {player->btn_back, 2},
        {player->btn_back, 1}, {player->btn_back, 0}, {player->btn_back, 0},  // stays at the start
    };
    for (const auto& [button, index] : steps) {
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        EXPECT_EQ(shown_index(), index);
        EXPECT_NEAR(player->position(), index / 10.0, 1e-9);
        EXPECT_EQ(player->slider->value(), index * 100);
    }
    EXPECT_EQ(position.size(), 7);
}

TEST_F(Player, SeekShowsTheFrameOfThatTime) {
    load_settled(clip_a());
    const std::pair<double, int> cases[] = {{1.0, 10}, {2.5, 25}, {0.3, 3}, {2.9, 29}, {0.0, 0}};
    for (const auto& [sec, index] : cases) {
        player->seek_to(sec);
        settle();
        EXPECT_EQ(shown_index(), index) << sec;
        EXPECT_EQ(player->lbl_cur->text(), ui::fmt_time(sec));
    }
    // Past the end: clamped to the duration.
    player->seek_to(99);
    settle();
    EXPECT_DOUBLE_EQ(player->position(), 3.0);
    // Without a grab only the position moves.
    const long long shown = player->canvas->frames_shown();
    player->seek_to(1.0, false);
    settle();
    EXPECT_EQ(player->canvas->frames_shown(), shown);
    EXPECT_DOUBLE_EQ(player->position(), 1.0);
}

TEST_F(Player, ShowsTheRealVideoBehindALeadingStillPicture) {
    // The indexed clip behind a larger red PNG stored as a plain video stream.
    const std::string path = dir().file("still_first.mkv");
    testing_support::make_clip_behind_still(path, clip_a().path, 200, 200);
    load_settled({path, 64, 48});
    ASSERT_TRUE(player->video_info());
    EXPECT_EQ(player->video_info()->video_index, 1);
    EXPECT_EQ(shown_size(), QSize(64, 48));
    for (const auto& [sec, index] : {std::pair{0.0, 0}, std::pair{1.2, 12}}) {
        player->seek_to(sec);
        settle();
        EXPECT_EQ(shown_index(), index) << sec;
        const QImage img = player->canvas->picture().toImage();
        ASSERT_FALSE(img.isNull());
        // No red from the still anywhere.
        EXPECT_LT(qRed(img.pixel(60, 5)) - qBlue(img.pixel(60, 5)), 40);
    }
}

TEST_F(Player, PlayAdvancesAndPauseKeepsThePosition) {
    load_settled(clip_a());
    QSignalSpy position(player.get(), &VideoPlayer::sig_position);
    QTest::mouseClick(player->btn_play, Qt::LeftButton);
    EXPECT_TRUE(player->is_playing());
    EXPECT_EQ(player->btn_play->toolTip(), "Pause");
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->position() >= 0.8; }, 20000));
    QTest::mouseClick(player->btn_play, Qt::LeftButton);
    EXPECT_FALSE(player->is_playing());
    EXPECT_EQ(player->btn_play->toolTip(), "Play");
    EXPECT_EQ(child_process_count(), 0);  // the decoder is gone
    const double paused_at = player->position();
    EXPECT_EQ(shown_index(), std::lround(paused_at * 10));
    EXPECT_GE(position.size(), 8);
    QTest::qWait(100);
    EXPECT_EQ(player->position(), paused_at);

    // Playing again resumes where it stood.
    player->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->position() > paused_at; }, 20000));
    EXPECT_LT(player->position(), paused_at + 1.0);
    player->pause();
}

TEST_F(Player, EndOfTheVideoReturnsToPaused) {
    load_settled(clip_a());
    player->seek_to(2.2);
    settle();
    player->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->is_playing(); }, 20000));
    EXPECT_GE(player->position(), 2.2);
    EXPECT_LE(player->position(), 3.0);
    EXPECT_EQ(shown_index(), std::lround(player->position() * 10));
    EXPECT_EQ(player->btn_play->toolTip(), "Play");
    // Within one frame interval of the end, Play starts over.
    player->seek_to(2.95);
    settle();
    player->play();
    EXPECT_EQ(player->position(), 0.0);
    player->stop_playback();
}

TEST_F(Player, SliderDragStopsPlaybackAndShowsTheReleasePoint) {
    load_settled(clip_a());
    player->play();
    QSignalSpy position(player.get(), &VideoPlayer::sig_position);
    player->slider->setSliderDown(true);  // the user holds the handle
    EXPECT_FALSE(player->is_playing());
    const int emitted = position.size();
    player->slider->setValue(1700);
    EXPECT_DOUBLE_EQ(player->position(), 1.7);
    EXPECT_EQ(player->lbl_cur->text(), "00:01");
    EXPECT_EQ(position.size(), emitted);
    player->slider->setSliderDown(false);
    settle();
    EXPECT_EQ(shown_index(), 17);
    EXPECT_FALSE(player->is_playing());
    // Value changes while the handle is not held leave the position alone.
    player->slider->setValue(500);
    EXPECT_DOUBLE_EQ(player->position(), 1.7);
}

TEST_F(Player, LateGrabOfThePreviousVideoIsNeverShown) {
    // Switch videos while the previous video's first-frame grab may still run:
    // exactly one frame is shown per load, and it is the new video's first.
    const Clip* order[] = {&clip_a(), &clip_b(), &clip_a(), &clip_b()};
    bool dropped_once = false;
    for (int i = 0; i + 1 < 4; ++i) {
        player->load(qpath(*order[i]));
        const bool running = player->grab_running();
        const long long before = player->canvas->frames_shown();
        player->load(qpath(*order[i + 1]));
        dropped_once = dropped_once || (running && player->grab_running());
        settle();
        EXPECT_EQ(player->canvas->frames_shown(), before + 1);
        EXPECT_EQ(shown_size(), QSize(order[i + 1]->width, order[i + 1]->height));
        EXPECT_EQ(shown_index(), 0);
    }
    if (!dropped_once) std::cout << "note: no grab overlapped a video switch in this run\n";
}

TEST_F(Player, StaleGrabNearTheNewPositionIsIgnored) {
    // The old grab's time (1.0 s) lies within 1.5 s of the new video's 0 s.
    load_settled(clip_a());
    player->seek_to(1.0);
    ASSERT_TRUE(player->grab_running());
    const long long before = player->canvas->frames_shown();
    player->load(qpath(clip_b()));
    settle();
    EXPECT_EQ(player->canvas->frames_shown(), before + 1);
    EXPECT_EQ(shown_size(), QSize(96, 48));
    EXPECT_EQ(shown_index(), 0);
}

TEST_F(Player, FailedLoadLeavesThePlayerEmpty) {
    load_settled(clip_a());
    const std::string junk = dir().file("junk.mp4");
    std::ofstream(junk) << "not a video";
    struct Case {
        std::string path;
        bool fake_probe;  // a probe that reports nothing usable and no error text
    };
    const Case cases[] = {{junk, false}, {clip_a().path, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string expected = core::probe(c.path).error;
        std::optional<testing_support::ScopedEnv> path_env;
        TempDir fake;
        if (c.fake_probe) {
            const std::string exe = fake.file("ffprobe");
            std::ofstream(exe) << "#!/bin/sh\necho '{\"streams\":[{\"codec_type\":\"video\","
                                  "\"width\":64,\"height\":48,\"avg_frame_rate\":\"0/0\","
                                  "\"r_frame_rate\":\"0/0\"}],\"format\":{}}'\n";
            std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
            path_env.emplace("PATH", fake.path().string());
            expected = "unknown";
        }
        ASSERT_FALSE(expected.empty());
        QSignalSpy failed(player.get(), &VideoPlayer::sig_load_failed);
        player->load(QString::fromStdString(c.path));
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed[0][0].toString().toStdString(), c.path);
        EXPECT_EQ(failed[0][1].toString().toStdString(), expected);
        EXPECT_TRUE(player->path().isEmpty());
        EXPECT_FALSE(player->video_info());
        EXPECT_TRUE(player->canvas->picture().isNull());
        EXPECT_EQ(player->slider->maximum(), 0);
        EXPECT_EQ(player->roi->video_size(), QSize(0, 0));
        EXPECT_EQ(player->lbl_total->text(), "00:03");  // the labels keep their text
        // Nothing to play or step.
        player->toggle_play();
        player->step_forward();
        EXPECT_FALSE(player->is_playing());
        settle();
        EXPECT_TRUE(player->canvas->picture().isNull());
    }
}

TEST_F(Player, NoChildOutlivesItsUse) {
    load_settled(clip_a());
    player->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->position() > 0.3; }, 20000));
    player->load(qpath(clip_b()));  // switching while playing ends the decoder
    EXPECT_FALSE(player->is_playing());
    settle();
    EXPECT_EQ(child_process_count(), 0);
    player->play();
    player->seek_to(0.5);  // a seek while playing ends the decoder, then grabs
    settle();
    EXPECT_EQ(child_process_count(), 0);
    player->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->canvas->frames_shown() > 3; }, 20000));
    player.reset();  // destroyed while playing; TearDown counts the children
    EXPECT_EQ(child_process_count(), 0);
}
