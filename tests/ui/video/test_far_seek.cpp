// Far seeks: the key frame before the frame wanted is shown first, the exact
// frame replaces it, steps stay exact, and a newer seek cancels an older one
// with its children.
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
#include "ui/video/player.h"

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
    const auto shown = [&] {
        const QImage img = player.canvas->picture().toImage();
        int index = 0;
        for (int bit = 0; bit < 8 && bit * 8 + 4 < img.width(); ++bit)
            if (qGray(img.pixel(bit * 8 + 4, img.height() / 2)) > 128) index |= 1 << bit;
        return index;
    };
    player.seek_to(2.55);  // frame 25, key frame 20
    settle();
    EXPECT_EQ(shown(), 25);
    EXPECT_TRUE(player.exact_frame_shown());
    EXPECT_EQ(player.reader()->key_frames(), 1);
    const std::pair<QPushButton*, int> moves[] = {
        {player.btn_fwd, 26}, {player.btn_fwd, 27}, {player.btn_back, 26}, {player.btn_back, 25}};
    for (const auto& [button, index] : moves) {
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        EXPECT_EQ(shown(), index);
        EXPECT_EQ(player.frame_index(), index);
        EXPECT_TRUE(player.exact_frame_shown());
    }
    EXPECT_EQ(player.reader()->key_frames(), 1);  // steps never show a key frame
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

}  // namespace
