// The one rule choosing a file's video stream, and every reader following it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/detect/detector.h"
#include "core/media/stream_choice.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "support/test_media.h"

using core::VideoStreamDesc;
using testing_support::TempDir;

namespace {

VideoStreamDesc stream(int index, std::string codec, int w, int h, double rate = 25,
                       long long frames = -1, double seconds = -1) {
    VideoStreamDesc s;
    s.index = index;
    s.codec = std::move(codec);
    s.width = w;
    s.height = h;
    s.rate = rate;
    s.frames = frames;
    s.seconds = seconds;
    return s;
}

VideoStreamDesc with_default(VideoStreamDesc s) {
    s.is_default = true;
    return s;
}

VideoStreamDesc attached(VideoStreamDesc s) {
    s.attached_pic = true;
    return s;
}

}  // namespace

TEST(StreamChoice, StillsArePassedOverThenDefaultThenLargest) {
    struct Case {
        const char* what;
        std::vector<VideoStreamDesc> streams;
        int chosen;  // position in `streams`
    };
    const std::vector<Case> cases{
        {"one-frame PNG before H.264",
         {stream(0, "png", 64, 64, 25, 1), stream(1, "h264", 160, 120)},
         1},
        {"Matroska PNG lasting one frame, larger than the video",
         {stream(0, "png", 400, 400, 25, -1, 0.04), with_default(stream(1, "h264", 160, 120))},
         1},
        {"MJPEG picture without a rate",
         {stream(0, "mjpeg", 800, 600, 0), stream(1, "hevc", 64, 48)},
         1},
        {"cover picture", {attached(stream(0, "mjpeg", 500, 500)), stream(1, "h264", 64, 48)}, 1},
        {"an MJPEG video is a video",
         {stream(0, "mjpeg", 640, 480, 30, 900), stream(1, "h264", 320, 240)},
         0},
        {"default before size",
         {stream(0, "h264", 1920, 1080), with_default(stream(1, "h264", 640, 360))},
         1},
        {"largest without a default",
         {stream(0, "h264", 640, 360), stream(1, "vp9", 1280, 720), stream(2, "h264", 1280, 720)},
         1},
        {"only stills: the largest that is not a cover",
         {attached(stream(0, "png", 900, 900)), stream(1, "png", 32, 32, 25, 1),
          stream(2, "png", 64, 64, 25, 1)},
         2},
        {"only a cover", {attached(stream(0, "mjpeg", 300, 300))}, -1},
        {"nothing", {}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(core::choose_video_stream(c.streams), c.chosen) << c.what;
    EXPECT_EQ(core::stream_map_args(3), (std::vector<std::string>{"-map", "0:3"}));
    EXPECT_TRUE(core::stream_map_args(-1).empty());
}

// A 200x200 red PNG stored as a plain one-frame video stream before the real,
// default-marked H.264 video: ffmpeg's own pick would be the larger PNG.
class StillFirst : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing_support::ClipSpec clip;
        clip.width = 160;
        clip.height = 120;
        clip.seconds = 2;
        clip.extra_output_args = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
        testing_support::make_clip(dir().file("real.mp4"), clip);
        testing_support::make_clip_behind_still(dir().file("still_first.mkv"),
                                                dir().file("real.mp4"), 200, 200);
    }
    static TempDir& dir() {
        static TempDir d;
        return d;
    }
    // Mean of the red channel minus the others: high only for the red still.
    static double redness(const cv::Mat& bgr) {
        const cv::Scalar m = cv::mean(bgr);
        return m[2] - (m[0] + m[1]) / 2;
    }
};

TEST_F(StillFirst, ProbeTakesTheRealVideoAndSaysSo) {
    const core::VideoInfo info = core::probe(dir().file("still_first.mkv"));
    ASSERT_TRUE(info.ok()) << info.error;
    EXPECT_EQ(info.video_index, 1);
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 120);
    EXPECT_EQ(info.codec, "h264");
    EXPECT_NE(info.stream_note.find("took video stream 1 (h264 160x120, default)"),
              std::string::npos)
        << info.stream_note;
    EXPECT_NE(info.stream_note.find("passed over 0 (png 200x200, still picture)"),
              std::string::npos)
        << info.stream_note;
    // A file of one stream says nothing about it.
    EXPECT_EQ(core::probe(dir().file("real.mp4")).stream_note, "");
}

TEST_F(StillFirst, PipelineAndThumbnailAndDetectorReadTheRealVideo) {
    core::Job job;
    job.source = dir().file("still_first.mkv");
    job.destination = dir().file("out.mkv");
    job.boxes = {core::Region(10, 10, 30, 20)};
    job.mode = core::RemovalMode::blur;
    const core::Result r = core::process_video(job, {});
    ASSERT_TRUE(r.ok) << r.error;
    const auto out = testing_support::decode_frames(dir().file("out.mkv"));
    const auto real = testing_support::decode_frames(dir().file("real.mp4"));
    ASSERT_EQ(out.size(), real.size());
    ASSERT_EQ(out[0].size(), cv::Size(160, 120));
    // Away from the box the output is the real video.
    const cv::Rect far(80, 60, 70, 50);
    EXPECT_GT(cv::PSNR(out[7](far), real[7](far)), 30);

    const auto png = core::extract_thumbnail(dir().file("still_first.mkv"), 1.0, 80);
    ASSERT_TRUE(png);
    const cv::Mat thumb = cv::imdecode(*png, cv::IMREAD_COLOR);
    EXPECT_EQ(thumb.size(), cv::Size(80, 60));
    EXPECT_LT(redness(thumb), 60);
    // The thumbnail is a picture of the real video (which one depends on the
    // seek landing, so the best match over its frames is taken).
    double best = 0;
    for (const cv::Mat& f : real) {
        cv::Mat small;
        cv::resize(f, small, cv::Size(80, 60), 0, 0, cv::INTER_AREA);
        best = std::max(best, cv::PSNR(thumb, small));
    }
    EXPECT_GT(best, 20);

    const auto frames =
        core::sample_frames(dir().file("still_first.mkv"), 2.0, 10, 160, 120, 4, nullptr, 1);
    ASSERT_TRUE(frames);
    ASSERT_FALSE(frames->empty());
    for (const cv::Mat& f : *frames) {  // a picture with content, not the flat red still
        cv::Scalar mean, dev;
        cv::meanStdDev(f, mean, dev);
        EXPECT_GT(dev[0], 20);
    }
}
