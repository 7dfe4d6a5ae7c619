#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include "support/scoped_env.h"
#include "support/test_media.h"
#include "ui/video/frame_source.h"
#include "ui/video/key_frame_cache.h"
#include "ui/video/player.h"
#include "ui/video/result_view.h"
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
    // Loaded, its frame shown and the key-frame cache filled, so the children
    // counted afterwards are the playback decoder's alone.
    void load_settled(const Clip& c) {
        player->load(qpath(c));
        settle();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const ui::KeyFrameCache* cache = player->key_cache();
                return !cache || (cache->done() && !cache->decoding());
            },
            20000));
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

TEST(PlayerText, FmtClockTable) {
    struct Case {
        double sec, fps;
        const char* text;
    };
    const Case cases[] = {
        {0, 30, "00:00.00"},    {1.0 / 30 * 29, 30, "00:00.29"}, {1.0, 30, "00:01.00"},
        {61.5, 10, "01:01.05"}, {2.9, 10, "00:02.09"},           {3661.04, 25, "1:01:01.01"},
        {12.345, 0, "00:12.3"}, {12.999, 240, "00:12.9"},        {-1, 30, "00:00.00"},
        {NAN, 30, "00:00.00"},  {59.999999, 30, "00:59.29"},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::fmt_clock(c.sec, c.fps), c.text) << c.sec;
}

TEST(PlayerQueue, DecoderWaitsWhileTheQueueIsFull) {
    // 4K frames: ten fit. The eleventh push waits for a pop; nothing is dropped.
    const std::size_t bytes = std::size_t(3840) * 2160 * 3;
    ui::PlayQueue q(bytes);
    ASSERT_EQ(q.capacity(), 10u);
    const cv::Mat frame(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < 12; ++i) {
            if (!q.push_wait(frame, i)) return;
            ++pushed;
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return pushed == 10; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(pushed, 10);  // held back, not dropping
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return q.size() > 0; }, 5000));
        EXPECT_EQ(q.pop()->second, double(i));  // every frame, in order
    }
    producer.join();
    EXPECT_EQ(pushed, 12);
    EXPECT_FALSE(q.drained());
    q.finish();
    EXPECT_TRUE(q.drained());
    // A closed queue releases a waiting decoder.
    ui::PlayQueue full(bytes);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(full.push_wait(frame, i));
    std::thread blocked([&] { EXPECT_FALSE(full.push_wait(frame, 10)); });
    QTest::qWait(50);
    full.close();
    blocked.join();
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
    EXPECT_EQ(player->lbl_cur->text(), "00:00.00");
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
        EXPECT_EQ(player->lbl_cur->text(), ui::fmt_clock(sec, 10));
        EXPECT_EQ(player->canvas->toolTip(), QString("Frame %1 of 30").arg(index + 1));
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
    // It ends on the last frame, and stays there.
    EXPECT_NEAR(player->position(), 2.9, 1e-9);
    EXPECT_EQ(shown_index(), 29);
    EXPECT_EQ(player->slider->value(), 2900);
    EXPECT_EQ(player->btn_play->toolTip(), "Play");
    // Play at the end starts over from the first frame.
    player->play();
    EXPECT_EQ(player->position(), 0.0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return player->canvas->frames_shown() > 0 && player->position() > 0.0; }, 20000));
    EXPECT_LT(player->position(), 2.0);
    player->stop_playback();
    // Within one frame interval of the end, Play starts over too.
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
    EXPECT_EQ(player->lbl_cur->text(), "00:01.07");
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
    // The frame reader keeps its child for the next step only while it is
    // used; an idle one is closed.
    EXPECT_LE(child_process_count(), 1);
    EXPECT_TRUE(QTest::qWaitFor([] { return child_process_count() == 0; },
                                ui::FrameReader::IDLE_CLOSE_MS + 5000));
    player->play();
    player->seek_to(0.5);  // a seek while playing ends the decoder, then grabs
    settle();
    EXPECT_LE(child_process_count(), 1);
    EXPECT_TRUE(QTest::qWaitFor([] { return child_process_count() == 0; },
                                ui::FrameReader::IDLE_CLOSE_MS + 5000));
    player->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->canvas->frames_shown() > 3; }, 20000));
    player.reset();  // destroyed while playing; TearDown counts the children
    EXPECT_EQ(child_process_count(), 0);
}

TEST_F(Player, PlaybackKeepsToAFakeClock) {
    // The clock only moves when the test moves it: the frame shown is the
    // one whose time has come, late ones are skipped, none is shown early.
    double now = 100.0;
    player->set_clock([&] { return now; });
    load_settled(clip_a());
    const long long before = player->canvas->frames_shown();
    player->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->canvas->frames_shown() > before; }, 20000));
    EXPECT_EQ(shown_index(), 0);  // the clock starts on the first frame
    struct Step {
        double advance;
        int index;
    };
    const Step steps[] = {{0.05, 0}, {0.05, 1}, {0.249, 3}, {0.051, 4}, {0.6, 10}, {1.25, 22}};
    for (const Step& st : steps) {
        now += st.advance;
        // The decoder is far ahead (the whole clip fits the queue), so the frame
        // shows within a tick or two once it is due.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown_index() == st.index; }, 20000))
            << "after " << now - 100.0 << " s";
        QTest::qWait(30);  // and nothing later follows before its time
        EXPECT_EQ(shown_index(), st.index);
        EXPECT_NEAR(player->position(), st.index / 10.0, 1e-9);
        EXPECT_NEAR(player->clock_position(), now - 100.0, 1e-9);
    }
    EXPECT_EQ(player->frames_skipped(), 22 - 5);  // 5 frames were shown after the first
    now += 5.0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->is_playing(); }, 20000));
    EXPECT_EQ(shown_index(), 29);
}

TEST_F(Player, PlaybackMatchesMeasuredTime) {
    load_settled(clip_a());
    const long long before = player->canvas->frames_shown();
    player->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->canvas->frames_shown() > before; }, 20000));
    QElapsedTimer elapsed;
    elapsed.start();
    QTest::qWait(1200);
    const double wall = elapsed.nsecsElapsed() / 1e9;
    // Within two frames of the wall time since the first frame (0.1 s each).
    EXPECT_NEAR(player->position(), wall, 0.2);
    EXPECT_EQ(shown_index(), std::lround(player->position() * 10));
    player->pause();
}

TEST_F(Player, TimelineClickJumpsToTheClickedTime) {
    load_settled(clip_a());
    QStyleOptionSlider opt;
    opt.initFrom(player->slider);
    opt.orientation = Qt::Horizontal;
    opt.minimum = player->slider->minimum();
    opt.maximum = player->slider->maximum();
    opt.sliderPosition = opt.sliderValue = player->slider->value();
    opt.subControls = QStyle::SC_All;
    const QRect groove = player->slider->style()->subControlRect(
        QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, player->slider);
    for (const double frac : {0.25, 0.8, 0.5}) {
        SCOPED_TRACE(frac);
        const int x = groove.left() + static_cast<int>(frac * groove.width());
        QTest::mouseClick(player->slider, Qt::LeftButton, {},
                          QPoint(x, player->slider->height() / 2));
        settle();
        // The handle's width is the only slack (a page step would move 10 ms).
        EXPECT_NEAR(player->position(), frac * 3.0, 0.15);
        EXPECT_EQ(shown_index(), player->frame_index());
        EXPECT_FALSE(player->is_playing());
    }
}

TEST_F(Player, StepsStayExactAfterReadingForward) {
    load_settled(clip_a());
    player->seek_to(0.5);
    settle();
    ASSERT_EQ(shown_index(), 5);
    const long long starts = player->reader()->starts();
    // Steps and a short jump ahead read on from the open decoder.
    const std::pair<std::function<void()>, int> moves[] = {
        {[&] { QTest::mouseClick(player->btn_fwd, Qt::LeftButton); }, 6},
        {[&] { QTest::mouseClick(player->btn_fwd, Qt::LeftButton); }, 7},
        {[&] { player->seek_to(0.9); }, 9},
        {[&] { QTest::mouseClick(player->btn_fwd, Qt::LeftButton); }, 10},
        {[&] { QTest::mouseClick(player->btn_fwd, Qt::LeftButton); }, 11},
    };
    for (const auto& [move, index] : moves) {
        move();
        settle();
        EXPECT_EQ(shown_index(), index);
        EXPECT_EQ(player->frame_index(), index);
    }
    EXPECT_EQ(player->reader()->starts(), starts);
    // A step back starts again, and is exact too.
    QTest::mouseClick(player->btn_back, Qt::LeftButton);
    settle();
    EXPECT_EQ(shown_index(), 10);
    EXPECT_EQ(player->reader()->starts(), starts + 1);
    QTest::mouseClick(player->btn_fwd, Qt::LeftButton);
    settle();
    EXPECT_EQ(shown_index(), 11);
    EXPECT_EQ(player->reader()->starts(), starts + 1);
}

namespace {

// Pixels of the canvas's picture that differ from the source frame, inside
// and outside `box`.
std::pair<int, int> differing(const QImage& shown, const cv::Mat& source, const QRect& box) {
    int inside = 0, outside = 0;
    for (int y = 0; y < source.rows; ++y)
        for (int x = 0; x < source.cols; ++x) {
            const cv::Vec3b s = source.at<cv::Vec3b>(y, x);
            const QRgb p = shown.pixel(x, y);
            const bool same = qRed(p) == s[2] && qGreen(p) == s[1] && qBlue(p) == s[0];
            if (!same) ++(box.contains(x, y) ? inside : outside);
        }
    return {inside, outside};
}

}  // namespace

TEST_F(Player, ResultViewRepairsTheBoxOnly) {
    load_settled(clip_a());
    player->seek_to(2.1);  // frame 21: bits 0, 2 and 4 set, stripes to repair
    settle();
    ASSERT_EQ(shown_index(), 21);
    const QRect box(4, 12, 40, 24);
    player->roi->set_regions(
        {std::make_shared<core::Region>(box.x(), box.y(), box.width(), box.height())});
    std::string mode;
    player->result_view()->set_settings_source([&] {
        ui::ResultSettings s;
        s.mode = mode;
        s.strength = 100;
        s.boxes = {core::Region(box.x(), box.y(), box.width(), box.height())};
        return s;
    });
    auto wait_result = [&] {
        return QTest::qWaitFor([&] { return player->result_shown() && !player->result_pending(); },
                               20000);
    };
    // Smart Fill's hole is the box grown by 2 pixels, in the runs as here.
    const std::pair<std::string_view, int> modes[] = {
        {core::MODE_BLUR, 0}, {core::MODE_MOSAIC, 0}, {core::MODE_SMART, 2}};
    for (const auto& [m, grow] : modes) {
        SCOPED_TRACE(std::string(m));
        mode = m;
        if (!player->show_result())
            QTest::mouseClick(player->btn_result, Qt::LeftButton);  // the switch
        else
            player->refresh_result();
        ASSERT_TRUE(player->show_result());
        ASSERT_TRUE(wait_result());
        const cv::Mat source = player->source_frame();
        const QRect changed = box.adjusted(-grow, -grow, grow, grow);
        const auto [inside, outside] =
            differing(player->canvas->picture().toImage(), source, changed);
        EXPECT_GT(inside, box.width() * box.height() / 10);
        EXPECT_EQ(outside, 0);
    }
    // It stays on while stepping: the next frame is shown repaired.
    QTest::mouseClick(player->btn_fwd, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_result());
    EXPECT_EQ(player->frame_index(), 22);
    EXPECT_GT(differing(player->canvas->picture().toImage(), player->source_frame(), box).first, 0);
    // Off again: the source, exactly.
    QTest::mouseClick(player->btn_result, Qt::LeftButton);
    EXPECT_FALSE(player->show_result());
    EXPECT_EQ(shown_index(), 22);
    EXPECT_EQ(differing(player->canvas->picture().toImage(), player->source_frame(), box),
              std::make_pair(0, 0));
    // Holding the key turns it on and back off.
    player->hold_result(true, false);
    EXPECT_TRUE(player->show_result());
    player->hold_result(true, true);
    player->hold_result(false, false);
    EXPECT_FALSE(player->show_result());
    // A new video starts without it.
    player->set_show_result(true);
    ASSERT_TRUE(wait_result());
    player->load(qpath(clip_b()));
    settle();
    EXPECT_FALSE(player->show_result());
    EXPECT_FALSE(player->btn_result->isChecked());
    EXPECT_EQ(shown_size(), QSize(96, 48));
}
