// Opaque marks filled from other frames through the whole pipeline: the
// lookahead's crops bring the hidden picture back on a pan, the same whether
// cut from the held frames or read by a second decoder, a still
// shot keeps the fill it had, runs repeat exactly, and no child outlives a
// run, finished or cancelled.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/media/yuv_frame.h"
#include "core/pipeline/crop_feed.h"
#include "core/pipeline/video_engine.h"
#include "core/pipeline/video_engine_internal.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/repair/learned_marks.h"
#include "core/repair/tuning.h"
#include "core/repair/propagate.h"
#include "support/jobs.h"
#include "support/mark_scenes.h"
#include "support/scoped_env.h"
#include "support/test_media.h"

using core::Region;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

constexpr int W = 240;
constexpr int H = 160;
constexpr int FRAMES = 40;
const cv::Rect MARK(96, 64, 48, 22);  // a solid plate

std::vector<cv::Mat> scene(int dx) {
    cv::Mat noise(H + 120, W + 4 * FRAMES + 40, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat world;
    cv::GaussianBlur(noise, world, cv::Size(), 2.5);
    cv::normalize(world, world, 0, 255, cv::NORM_MINMAX);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < FRAMES; ++i)
        frames.push_back(world(cv::Rect(20 + dx * i, 40, W, H)).clone());
    return frames;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double mean_abs(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar m = cv::mean(d);
    return (m[0] + m[1] + m[2]) / 3;
}

class OpaqueFill : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::use_private_temp_dir(); }
    void SetUp() override { _children = testing_support::child_process_count(); }
    void TearDown() override { EXPECT_EQ(testing_support::child_process_count(), _children); }
    int _children = 0;

    // The scene panning `dx` px per frame, with the plate on every frame.
    std::vector<cv::Mat> make_clip(const TempDir& dir, int dx) {
        const std::vector<cv::Mat> clean = scene(dx);
        std::vector<cv::Mat> marked;
        for (const cv::Mat& f : clean) {
            marked.push_back(f.clone());
            marked.back()(MARK).setTo(cv::Scalar(30, 220, 250));
        }
        testing_support::write_video(dir.file("marked.mp4"), marked, 10);
        return clean;
    }

    core::Result run(const TempDir& dir, const std::string& out,
                     const std::atomic<bool>* cancel = nullptr) {
        return core::process_video(
            testing_support::make_job(dir.file("marked.mp4"), dir.file(out),
                                      {Region(MARK.x, MARK.y, MARK.width, MARK.height)},
                                      core::RemovalMode::smart_fill, 60),
            testing_support::observe({}, cancel));
    }
};

TEST_F(OpaqueFill, PanBringsTheHiddenPictureBack) {
    TempDir dir;
    const auto clean = make_clip(dir, 3);
    {
        ScopedEnv off("CLEARFRAME_TEMPORAL", "0");
        ASSERT_TRUE(run(dir, "off.mp4").ok);
    }
    ASSERT_TRUE(run(dir, "on.mp4").ok);
    ASSERT_TRUE(run(dir, "again.mp4").ok);
    EXPECT_EQ(read_bytes(dir.file("on.mp4")), read_bytes(dir.file("again.mp4")));
    const auto on = testing_support::decode_frames(dir.file("on.mp4"));
    const auto off = testing_support::decode_frames(dir.file("off.mp4"));
    ASSERT_EQ(on.size(), clean.size());
    ASSERT_EQ(off.size(), clean.size());
    double err_on = 0;
    double err_off = 0;
    for (int i = 0; i < FRAMES; ++i) {
        err_on += mean_abs(on[i](MARK), clean[i](MARK));
        err_off += mean_abs(off[i](MARK), clean[i](MARK));
    }
    err_on /= FRAMES;
    err_off /= FRAMES;
    EXPECT_LT(err_on, 6.0);
    EXPECT_LT(err_on, 0.4 * err_off) << err_on << " vs " << err_off;
}

// The lookahead cut from the main decoder's held frames and the one read by
// a second decoder are the same crops: the outputs are the same bytes.
TEST_F(OpaqueFill, HeldFramesMatchTheSecondDecoder) {
    TempDir dir;
    make_clip(dir, 3);
    {
        ScopedEnv off("CLEARFRAME_HELD_FRAMES", "0");
        ASSERT_TRUE(run(dir, "decoder.mp4").ok);
    }
    const auto held = run(dir, "held.mp4");
    ASSERT_TRUE(held.ok);
    EXPECT_EQ(held.frames, FRAMES);
    EXPECT_EQ(read_bytes(dir.file("held.mp4")), read_bytes(dir.file("decoder.mp4")));
}

// The first pass runs beside the main decoder's start (its frames held until
// the statistics are complete): the video is the same bytes as a run given
// the statistics learned beforehand, whether the lookahead is cut from the
// held frames or read by a second decoder.
TEST_F(OpaqueFill, FirstPassBesideTheDecoderWritesWhatLearningAheadWrites) {
    TempDir dir;
    make_clip(dir, 3);
    const std::string src = dir.file("marked.mp4");
    const std::vector<Region> boxes = {Region(MARK.x, MARK.y, MARK.width, MARK.height)};
    const auto learned =
        core::learn_video_marks(*core::get_ffmpeg_exe(), src, core::probe(src), boxes);
    ASSERT_NE(learned, nullptr);
    for (const char* held : {"1", "0"}) {
        ScopedEnv env("CLEARFRAME_HELD_FRAMES", held);
        const std::string own = dir.file(std::string("own") + held + ".mp4");
        const std::string given = dir.file(std::string("given") + held + ".mp4");
        const core::Result a = run(dir, std::filesystem::path(own).filename().string());
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.learn_frames, learned->frames()) << held;
        core::Job job = testing_support::make_job(src, given, boxes,
                                                  core::RemovalMode::smart_fill, 60);
        job.learned = learned;
        const core::Result b = core::process_video(job);
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(b.learn_frames, 0);
        EXPECT_EQ(a.frames, FRAMES);
        EXPECT_EQ(read_bytes(own), read_bytes(given)) << "held frames " << held;
    }
}

TEST(HeldFrames, BoundedByMemory) {
    const std::size_t hd = core::YuvFrame::byte_size(1920, 1080);
    const std::size_t uhd = core::YuvFrame::byte_size(3840, 2160);
    EXPECT_TRUE(core::_holds_frames(hd, 90));
    EXPECT_TRUE(core::_holds_frames(uhd, 0));
    EXPECT_FALSE(core::_holds_frames(uhd, 90));
    EXPECT_FALSE(core::_holds_frames(hd, core::MAX_LOOKAHEAD));
    EXPECT_LE(hd * 91, core::MAX_HELD_FRAME_BYTES);
    // A lookahead longer than the bound allows is shortened to what fits,
    // unless too little would be left: then the second decoder reads it all.
    const int hd_fit = core::_held_lookahead(hd, 150);
    EXPECT_GE(hd_fit, core::MIN_HELD_LOOKAHEAD);
    EXPECT_LT(hd_fit, 150);
    EXPECT_TRUE(core::_holds_frames(hd, hd_fit));
    EXPECT_FALSE(core::_holds_frames(hd, hd_fit + 1));
    EXPECT_EQ(core::_held_lookahead(hd, 60), 60);
    EXPECT_EQ(core::_held_lookahead(core::YuvFrame::byte_size(640, 480), 150), 150);
    EXPECT_EQ(core::_held_lookahead(uhd, 150), 150);
    // While the first pass reads, the main decoder runs ahead by what the
    // lookahead holds anyway, never past the bound, and by one frame at least.
    EXPECT_EQ(core::_ahead_while_learning(hd, 150), static_cast<std::size_t>(hd_fit) + 1);
    EXPECT_EQ(core::_ahead_while_learning(core::YuvFrame::byte_size(640, 480), 150), 151u);
    EXPECT_LE(core::_ahead_while_learning(uhd, 150) * uhd, core::MAX_HELD_FRAME_BYTES);
    EXPECT_EQ(core::_ahead_while_learning(std::size_t(1) << 32, 150), 1u);
    EXPECT_EQ(core::_ahead_while_learning(hd, 0), 1u);
}

TEST_F(OpaqueFill, StillShotKeepsItsFill) {
    TempDir dir;
    make_clip(dir, 0);
    {
        ScopedEnv off("CLEARFRAME_TEMPORAL", "0");
        ASSERT_TRUE(run(dir, "off.mp4").ok);
    }
    ASSERT_TRUE(run(dir, "on.mp4").ok);
    EXPECT_EQ(read_bytes(dir.file("on.mp4")), read_bytes(dir.file("off.mp4")));
}

TEST_F(OpaqueFill, CancelledRunLeavesNoChild) {
    TempDir dir;
    make_clip(dir, 3);
    std::atomic<bool> cancel{false};
    const auto r = core::process_video(
        testing_support::make_job(dir.file("marked.mp4"), dir.file("out.mp4"),
                                  {Region(MARK.x, MARK.y, MARK.width, MARK.height)},
                                  core::RemovalMode::smart_fill, 60),
        testing_support::observe(
            [&](int done, int) {
                if (done == 5) cancel = true;
            },
            &cancel));
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.mp4")));
}

TEST(CropFeedArgs, TheMainDecoderCutDown) {
    const auto a =
        core::_crop_feed_args("/v/a.mp4", 2.5, 0, "25", false, cv::Rect(100, 40, 360, 240));
    const auto vf = std::find(a.begin(), a.end(), "-vf");
    ASSERT_NE(vf, a.end());
    // Converted to the main decoder's pixel format first, then cut.
    EXPECT_EQ(*(vf + 1), "format=yuv420p,crop=360:240:100:40");
    EXPECT_EQ(*(vf + 2), "-fps_mode");
    EXPECT_EQ(a.back(), "pipe:1");
    const auto full =
        core::_crop_feed_args("/v/a.mp4", 2.5, 0, "25", true, cv::Rect(100, 40, 360, 240));
    EXPECT_EQ(*(std::find(full.begin(), full.end(), "-vf") + 1),
              "format=yuvj420p,crop=360:240:100:40");
}

}  // namespace
