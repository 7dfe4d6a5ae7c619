// Far seeks: the key frame before the frame wanted is shown first (from the
// key frames cached in the background, or the reader's own child), the exact
// frame replaces it, steps stay exact, and a newer seek cancels an older one
// with its children.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "support/test_media.h"
#include "ui/video/frame_source.h"
#include "ui/video/key_frame_cache.h"
#include "ui/video/player.h"
#include "ui/video/result_view.h"

using testing_support::child_pids;
using testing_support::child_process_count;
using testing_support::TempDir;

namespace {

// Each frame shows its own index in binary: eight 8-pixel columns, white for
// a set bit (lowest bit on the left).
const char* const INDEX_FILTER = "geq=lum='if(bitand(N,pow(2,floor(X/8))),235,16)':cb=128:cr=128";
constexpr int GOP = 10;

int index_in(const cv::Mat& bgr) {
    if (bgr.empty()) return -1;
    int index = 0;
    for (int bit = 0; bit < 8 && bit * 8 + 4 < bgr.cols; ++bit) {
        const cv::Vec3b px = bgr.at<cv::Vec3b>(bgr.rows / 2, bit * 8 + 4);
        if ((px[0] + px[1] + px[2]) / 3 > 128) index |= 1 << bit;
    }
    return index;
}

// The index drawn in the picture on the player's canvas.
int shown_index(const ui::VideoPlayer& player) {
    const QImage img = player.canvas->picture().toImage();
    int index = 0;
    for (int bit = 0; bit < 8 && bit * 8 + 4 < img.width(); ++bit)
        if (qGray(img.pixel(bit * 8 + 4, img.height() / 2)) > 128) index |= 1 << bit;
    return index;
}

class FarSeek : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_far_seek";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
        if (clip().empty()) {
            // A key frame every GOP frames, none elsewhere (no scene-cut keys).
            testing_support::ClipSpec c;
            c.width = 64;
            c.height = 48;
            c.seconds = 4.0;
            c.rate = 10;
            c.source = "color=c=black";
            c.extra_output_args = {"-vf",
                                   INDEX_FILTER,
                                   "-c:v",
                                   "libx264",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-g",
                                   std::to_string(GOP),
                                   "-keyint_min",
                                   std::to_string(GOP),
                                   "-sc_threshold",
                                   "0"};
            testing_support::make_clip(dir().file("gop.mp4"), c);
            clip() = dir().file("gop.mp4");
        }
    }
    static TempDir& dir() {
        static TempDir d;
        return d;
    }
    static std::string& clip() {
        static std::string c;
        return c;
    }
    void TearDown() override { EXPECT_EQ(child_process_count(), 0); }
};

TEST_F(FarSeek, KeyFrameFirstThenTheExactFrame) {
    const core::VideoInfo info = core::probe(clip());
    ASSERT_TRUE(info.ok()) << info.error;
    auto reader = std::make_unique<ui::FrameReader>(QString::fromStdString(clip()), info);
    // Every signal in the order it came: (key?, request, index drawn in the frame).
    std::vector<std::tuple<bool, long long, int>> got;
    QObject::connect(
        reader.get(), &ui::FrameReader::sig_key_frame, reader.get(),
        [&](long long i, const cv::Mat& f) { got.emplace_back(true, i, index_in(f)); });
    QObject::connect(
        reader.get(), &ui::FrameReader::sig_frame, reader.get(),
        [&](long long i, const cv::Mat& f) { got.emplace_back(false, i, index_in(f)); });
    reader->start();
    struct Row {
        long long index;
        int key;  // the key frame at or before it
    };
    // Backwards each time, so every request starts a new decoder.
    const Row rows[] = {{35, 30}, {25, 20}, {20, 20}, {9, 0}};
    for (const Row& row : rows) {
        got.clear();
        reader->request(row.index, false, true);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !got.empty() && !std::get<0>(got.back()); }, 20000));
        ASSERT_EQ(got.size(), 2u) << "frame " << row.index;
        EXPECT_EQ(got[0], std::make_tuple(true, row.index, row.key));
        EXPECT_EQ(got[1], std::make_tuple(false, row.index, int(row.index)));
    }
    // A step (no key frame asked for) shows the exact frame only.
    got.clear();
    reader->request(8, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got.empty(); }, 20000));
    QTest::qWait(50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_tuple(false, 8LL, 8));
    EXPECT_EQ(reader->key_frames(), 4);
    reader->stop();
    reader->wait();
}

TEST_F(FarSeek, PlayerStepsStayExactAfterAKeyFrameWasShown) {
    ui::VideoPlayer player;
    player.resize(640, 420);
    player.show();
    player.load(QString::fromStdString(clip()));
    const auto settle = [&] {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !player.grab_running(); }, 20000));
        QCoreApplication::processEvents();
    };
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.key_cache()->done(); }, 20000));
    player.seek_to(2.55);  // frame 25, key frame 20
    settle();
    EXPECT_EQ(shown_index(player), 25);
    EXPECT_TRUE(player.exact_frame_shown());
    EXPECT_EQ(player.stand_ins_shown(), 1);
    const std::pair<QPushButton*, int> moves[] = {
        {player.btn_fwd, 26}, {player.btn_fwd, 27}, {player.btn_back, 26}, {player.btn_back, 25}};
    for (const auto& [button, index] : moves) {
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        EXPECT_EQ(shown_index(player), index);
        EXPECT_EQ(player.frame_index(), index);
        EXPECT_TRUE(player.exact_frame_shown());
    }
    EXPECT_EQ(player.stand_ins_shown(), 1);  // steps never show a key frame
    player.shutdown();
}

TEST_F(FarSeek, NewerSeekCancelsTheDecodeUnderWay) {
    // Decoding a GOP of 1080p HEVC takes long enough to be interrupted.
    const char* const name = "overcast_sky_pine_1920x1080_hevc.mp4";
    SKIP_WITHOUT_MEDIA(name);
    const std::string path = (testing_support::media_dir() / name).string();
    const core::VideoInfo info = core::probe(path);
    ASSERT_TRUE(info.ok()) << info.error;
    ui::FrameReader reader(QString::fromStdString(path), info);
    std::vector<long long> frames;
    QObject::connect(&reader, &ui::FrameReader::sig_frame, &reader,
                     [&](long long i, const cv::Mat& f) {
                         if (!f.empty()) frames.push_back(i);
                     });
    reader.start();
    const long long last = ui::frame_count_of(info) - 1;
    reader.request(last, true, true);
    // The exact decoder has started: it is somewhere in its GOP.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader.starts() >= 1; }, 20000));
    reader.request(3, false, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reader.busy(); }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(frames, std::vector<long long>{3});
    EXPECT_EQ(reader.cancelled(), 1);
    // The newer request did not keep its decoder; the older one's is gone too.
    EXPECT_EQ(child_process_count(), 0);
    reader.stop();
    reader.wait();
}

TEST(KeyCachePlan, FitsTheCanvasAndTheMemory) {
    struct Row {
        double seconds;
        QSize video, area;
        std::size_t cap;
        bool smaller;  // frames smaller than the canvas's fit, for more of them
    };
    const std::size_t mb = std::size_t(1) << 20;
    const Row rows[] = {
        {14.0, {1920, 1080}, {1244, 700}, 64 * mb, false},
        {4.0, {64, 48}, {640, 480}, 64 * mb, false},
        {7200.0, {1920, 1080}, {1244, 700}, 64 * mb, true},
        {600.0, {3840, 2160}, {1920, 1080}, 64 * mb, true},
        {8.0, {1920, 1080}, {0, 0}, 16 * mb, false},
        {30.0, {1920, 1080}, {0, 0}, 16 * mb, true},
    };
    for (const Row& row : rows) {
        core::VideoInfo info;
        info.width = row.video.width();
        info.height = row.video.height();
        info.duration = row.seconds;
        info.fps = 30;
        const ui::KeyCachePlan plan = ui::key_cache_plan(info, row.area, row.cap);
        SCOPED_TRACE(row.seconds);
        ASSERT_GE(plan.slots, 1);
        EXPECT_LE(std::size_t(plan.slots) * plan.frame_bytes, row.cap);
        EXPECT_EQ(plan.frame_bytes, std::size_t(plan.size.width()) * plan.size.height() * 3);
        const QSize area = row.area.isEmpty() ? QSize(1280, 720) : row.area;
        EXPECT_LE(plan.size.width(), std::min(area.width(), row.video.width()));
        EXPECT_LE(plan.size.height(), std::min(area.height(), row.video.height()));
        const QSize fit = row.video.scaled(area, Qt::KeepAspectRatio).boundedTo(row.video);
        EXPECT_EQ(plan.size.width() < fit.width() - 1, row.smaller);
        EXPECT_GE(plan.size.width() * 2 + 2, fit.width());  // never below half the fit
        EXPECT_GE(plan.interval_ms, 250);
        // The slots reach the end of the video.
        EXPECT_GE((plan.slots - 1) * double(plan.interval_ms) + plan.interval_ms,
                  row.seconds * 1000);
    }
}

TEST_F(FarSeek, CacheHoldsTheKeyFrameAtOrBeforeEachTime) {
    const core::VideoInfo info = core::probe(clip());
    ASSERT_TRUE(info.ok()) << info.error;
    ui::KeyFrameCache cache(QString::fromStdString(clip()), info, QSize(640, 480));
    EXPECT_EQ(cache.plan().size, QSize(64, 48));
    cache.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cache.done(); }, 20000));
    const std::pair<double, int> rows[] = {{0.0, 0},   {0.95, 0}, {1.0, 10},  {1.2, 10},
                                           {2.55, 20}, {3.0, 30}, {3.95, 30}, {60.0, 30}};
    for (const auto& [sec, key] : rows) {
        const ui::KeyFrameCache::Hit hit = cache.at(sec);
        EXPECT_EQ(index_in(hit.frame), key) << sec;
        EXPECT_TRUE(hit.covers) << sec;
    }
    // Four key frames, each held once whatever the number of slots showing it.
    EXPECT_EQ(cache.distinct_frames(), 4);
    EXPECT_GT(cache.slots_filled(), 4);
    EXPECT_EQ(cache.bytes_held(), std::size_t(4) * 64 * 48 * 3);
    EXPECT_FALSE(cache.decoding());
    cache.wait();
}

TEST_F(FarSeek, StandInShowsAtOnceThenTheExactFrameReplacesIt) {
    ui::VideoPlayer player;
    player.resize(640, 420);
    player.show();
    player.load(QString::fromStdString(clip()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player.grab_running(); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.key_cache()->done(); }, 20000));
    QCoreApplication::processEvents();
    player.set_show_result(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.result_shown(); }, 20000));
    struct Row {
        double sec;
        int key, exact;
    };
    // Back, back again, far ahead: each slower than a stand-in's threshold.
    const Row rows[] = {{2.55, 20, 25}, {1.15, 10, 11}, {3.75, 30, 37}};
    for (const Row& row : rows) {
        const long long stand_ins = player.stand_ins_shown();
        player.seek_to(row.sec);
        // At once, before any event is handled: the key frame, as a stand-in.
        EXPECT_EQ(player.stand_ins_shown(), stand_ins + 1);
        EXPECT_EQ(shown_index(player), row.key);
        EXPECT_FALSE(player.exact_frame_shown());
        // The result waits for the exact frame: nothing is computed on the stand-in.
        EXPECT_FALSE(player.result_shown());
        EXPECT_FALSE(player.result_view()->busy());
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.result_shown(); }, 20000));
        EXPECT_EQ(shown_index(player), row.exact);
        EXPECT_TRUE(player.exact_frame_shown());
    }
    player.shutdown();
}

TEST_F(FarSeek, SeeksWhileTheCacheIsStillFilling) {
    ui::VideoPlayer player;
    player.resize(640, 420);
    player.show();
    player.load(QString::fromStdString(clip()));
    ui::KeyFrameCache* cache = player.key_cache();
    // Slots 0-2 (0.0 to 0.5 s, all key frame 0), then the fill waits.
    cache->hold_from(3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cache->slots_filled() == 3; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player.grab_running(); }, 20000));
    struct Row {
        double sec;
        int stand_in, exact;
    };
    // The slots are not there yet: the nearest one held stands in.
    for (const Row& row : {Row{2.55, 0, 25}, Row{1.05, 0, 10}}) {
        player.seek_to(row.sec);
        EXPECT_EQ(shown_index(player), row.stand_in);
        EXPECT_FALSE(cache->at(row.sec).covers);
        ASSERT_TRUE(QTest::qWaitFor([&] { return player.exact_frame_shown(); }, 20000));
        EXPECT_EQ(shown_index(player), row.exact);
    }
    EXPECT_EQ(cache->slots_filled(), 3);
    EXPECT_FALSE(cache->done());
    // Released, the fill goes on from where it stopped; seeks meanwhile.
    cache->hold_from(-1);
    for (const double sec : {3.55, 0.45, 2.05}) player.seek_to(sec);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.exact_frame_shown(); }, 20000));
    EXPECT_EQ(shown_index(player), 20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cache->done(); }, 20000));
    EXPECT_EQ(cache->distinct_frames(), 4);
    player.seek_to(3.55);
    EXPECT_EQ(shown_index(player), 30);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player.exact_frame_shown(); }, 20000));
    EXPECT_EQ(shown_index(player), 35);
    player.shutdown();
}

TEST_F(FarSeek, NoChildOutlivesSwitchingOrClosingTheVideo) {
    ui::VideoPlayer player;
    player.resize(640, 420);
    player.show();
    const auto load_held = [&] {
        player.load(QString::fromStdString(clip()));
        // The cache's child stays up, waiting on its full pipe.
        player.key_cache()->hold_from(1);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return player.key_cache()->slots_filled() == 1; }, 20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !player.grab_running(); }, 20000));
        ASSERT_TRUE(player.key_cache()->decoding());
    };
    load_held();
    const std::vector<int> before = child_pids();
    ASSERT_FALSE(before.empty());
    // Another video: the first one's children are gone at once.
    load_held();
    for (const int pid : child_pids())
        EXPECT_EQ(std::find(before.begin(), before.end(), pid), before.end()) << pid;
    // A video that cannot be opened leaves none.
    player.load(QString::fromStdString(dir().file("missing.mp4")));
    EXPECT_EQ(player.key_cache(), nullptr);
    EXPECT_EQ(child_process_count(), 0);
    // Closing (the window's shutdown) while the fill is held.
    load_held();
    player.shutdown();
    EXPECT_EQ(child_process_count(), 0);
}

}  // namespace
