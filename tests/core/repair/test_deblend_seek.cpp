// The first pass over long spans: a bounded number of frames, read with
// key-frame seeks, and a repair as good as the one learned from every frame.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/repair/deblend.h"
#include "core/repair/run_state.h"
#include "support/mark_scenes.h"
#include "support/test_media.h"

using core::Deblender;
using core::LearnBudget;
using core::Region;
using testing_support::TempDir;

namespace {

constexpr int FW = 192;
constexpr int FH = 112;
constexpr int RATE = 10;

// A blurred noise texture panning under the camera, and the same frames with
// a half-transparent white bar stamped at `box`.
struct MarkedClip {
    std::vector<cv::Mat> clean;
    std::vector<cv::Mat> marked;
};

MarkedClip marked_clip(int frames, cv::Rect box) {
    cv::Mat big(FH + 2 * frames + 20, FW + 3 * frames + 20, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(big, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(big, big, cv::Size(), 2.0);
    big.convertTo(big, CV_8UC3, 3.0, -256);
    MarkedClip c;
    for (int k = 0; k < frames; ++k) {
        cv::Mat f = big(cv::Rect(3 * k, 2 * k, FW, FH)).clone();
        c.clean.push_back(f.clone());
        cv::Mat roi = f(cv::Rect(box.x + 4, box.y + 4, box.width - 8, box.height - 8));
        cv::addWeighted(roi, 0.5, cv::Mat(roi.size(), roi.type(), cv::Scalar::all(255)), 0.5, 0,
                        roi);
        c.marked.push_back(f);
    }
    return c;
}

double psnr_in(const cv::Mat& a, const cv::Mat& b, cv::Rect r) {
    return cv::PSNR(a(r), b(r));
}

}  // namespace

TEST(DeblendSeek, LongSpansReadABoundedNumberOfFramesWithKeyFrameSeeks) {
    TempDir dir;
    testing_support::ClipSpec clip;
    clip.seconds = 8;
    clip.rate = 25;
    clip.extra_output_args = {"-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p"};
    testing_support::make_clip(dir.file("short.mp4"), clip);
    // Twenty minutes (30000 frames) made by looping the short clip.
    ASSERT_EQ(testing_support::run_ffmpeg({"-stream_loop", "149", "-i", dir.file("short.mp4"), "-c",
                                           "copy", dir.file("long.mp4")}),
              0);
    const core::VideoInfo info = core::probe(dir.file("long.mp4"));
    ASSERT_TRUE(info.ok()) << info.error;
    ASSERT_GT(info.duration, 1190);
    struct Case {
        Region box;
        int most;   // frames the pass may read
        int least;  // and must read
        LearnBudget budget = {};
    };
    const std::vector<Case> cases{
        {Region(8, 8, 30, 20), 300, 280},                  // the whole video
        {Region(8, 8, 30, 20, 300.0, 900.0), 300, 280},    // ten minutes of it
        {Region(8, 8, 30, 20, 1000.0, 1010.0), 250, 250},  // ten seconds: every frame
        // The 5-second preview: as many frames as it writes, in four runs.
        {Region(8, 8, 30, 20), 125, 120, core::short_job_budget(125)},
        {Region(8, 8, 30, 20, 300.0, 900.0), 125, 120, core::short_job_budget(125)},
    };
    for (const Case& c : cases) {
        const auto d = core::learn_marks(*core::get_ffmpeg_exe(), dir.file("long.mp4"), info,
                                         {c.box}, nullptr, c.budget);
        ASSERT_NE(d, nullptr);
        EXPECT_LE(d->frames_added(), c.most);
        EXPECT_GE(d->frames_added(), c.least);
        EXPECT_NE(d->model(0), nullptr);
    }
    const Deblender whole({cases[0].box}, cv::Size(info.width, info.height), info.fps,
                          info.duration);
    EXPECT_TRUE(whole.plan().seek);
    EXPECT_EQ(whole.plan().run, LearnBudget{}.run);
    // A budget with longer runs where it seeks uses them there, and only there.
    LearnBudget longer;
    longer.seek_run = 30;
    const Deblender seeking({cases[0].box}, cv::Size(info.width, info.height), info.fps,
                            info.duration, longer);
    EXPECT_TRUE(seeking.plan().seek);
    EXPECT_EQ(seeking.plan().run, longer.seek_run);
    EXPECT_LE(seeking.plan().count(), longer.max_frames);
    const Deblender reading({cases[0].box}, cv::Size(info.width, info.height), info.fps, 40.0,
                            longer);
    EXPECT_FALSE(reading.plan().seek);
    EXPECT_EQ(reading.plan().run, longer.run);
}

TEST(DeblendSeek, SampledLearningRepairsAsWellAsTheFullPass) {
    TempDir dir;
    const cv::Rect box(64, 40, 72, 30);
    const MarkedClip clip = marked_clip(120, box);
    testing_support::write_video(dir.file("raw.mp4"), clip.marked, RATE);
    // Key frames every 12 frames, nearly lossless: the runs start on them.
    ASSERT_EQ(
        testing_support::run_ffmpeg({"-i", dir.file("raw.mp4"), "-c:v", "libx264", "-qp", "4", "-g",
                                     "12", "-pix_fmt", "yuv420p", dir.file("marked.mp4")}),
        0);
    const std::string path = dir.file("marked.mp4");
    const core::VideoInfo info = core::probe(path);
    ASSERT_TRUE(info.ok()) << info.error;
    const std::string ffmpeg = *core::get_ffmpeg_exe();
    const Region region(box.x, box.y, box.width, box.height);
    const auto full =
        core::learn_marks(ffmpeg, path, info, {region}, nullptr,
                          LearnBudget{.max_frames = 1000, .run = 1, .seek_from = 1 << 30});
    const auto sampled = core::learn_marks(ffmpeg, path, info, {region}, nullptr,
                                           LearnBudget{.max_frames = 40, .run = 5, .seek_from = 0});
    // Runs starting at whatever key frame the seeks find, as short jobs read them.
    const auto inexact = core::learn_marks(
        ffmpeg, path, info, {region}, nullptr,
        LearnBudget{.max_frames = 40, .run = 5, .seek_from = 0, .exact_starts = false});
    // The same sample read in one sequential pass: what seeking must match.
    const auto sequential =
        core::learn_marks(ffmpeg, path, info, {region}, nullptr,
                          LearnBudget{.max_frames = 40, .run = 5, .seek_from = 1 << 30});
    ASSERT_NE(full, nullptr);
    ASSERT_NE(sampled, nullptr);
    ASSERT_NE(sequential, nullptr);
    ASSERT_NE(inexact, nullptr);
    EXPECT_LE(inexact->frames_added(), 40);
    EXPECT_GE(inexact->frames_added(), 30);
    EXPECT_FALSE(sequential->plan().seek);
    EXPECT_FALSE(full->plan().seek);
    EXPECT_TRUE(sampled->plan().seek);
    EXPECT_EQ(full->frames_added(), 120);
    EXPECT_LE(sampled->frames_added(), 40);
    EXPECT_GE(sampled->frames_added(), 30);
    ASSERT_NE(sampled->model(0), nullptr);
    EXPECT_EQ(sampled->model(0)->path, full->model(0)->path);

    double full_db = 0, sampled_db = 0, sequential_db = 0, marked_db = 0, inexact_db = 0;
    const std::vector<int> probes{5, 37, 64, 101};
    for (int n : probes) {
        cv::Mat a = clip.marked[n].clone(), b = clip.marked[n].clone(), c = clip.marked[n].clone();
        cv::Mat e = clip.marked[n].clone();
        core::RunState run_a, run_b, run_c, run_e;
        inexact->repair(e, 60, n / double(RATE), run_e);
        inexact_db += psnr_in(e, clip.clean[n], box) / probes.size();
        full->repair(a, 60, n / double(RATE), run_a);
        sampled->repair(b, 60, n / double(RATE), run_b);
        sequential->repair(c, 60, n / double(RATE), run_c);
        sequential_db += psnr_in(c, clip.clean[n], box) / probes.size();
        full_db += psnr_in(a, clip.clean[n], box) / probes.size();
        sampled_db += psnr_in(b, clip.clean[n], box) / probes.size();
        marked_db += psnr_in(clip.marked[n], clip.clean[n], box) / probes.size();
    }
    // The recovery works from a third of the frames, and reading the sample
    // by seeks learns as well as reading it in one pass. (A sample this small
    // gives up a few dB against every frame: 40 of 120 here, against 300 of
    // thousands in a real run.)
    EXPECT_GT(full_db, marked_db + 6) << full_db << " vs marked " << marked_db;
    EXPECT_GT(sampled_db, marked_db + 6) << sampled_db << " vs marked " << marked_db;
    EXPECT_NEAR(sampled_db, sequential_db, 1.0)
        << "full " << full_db << ", by seeks " << sampled_db << ", in one pass " << sequential_db;
    EXPECT_NEAR(inexact_db, sequential_db, 1.0)
        << "from key frames found by the seeks " << inexact_db << ", in one pass " << sequential_db;
}
