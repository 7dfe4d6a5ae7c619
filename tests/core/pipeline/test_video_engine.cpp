#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>
#include <opencv2/imgproc.hpp>

#include "core/base/platform.h"
#include "core/batch/tasks.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/media/yuv_frame.h"
#include "core/pipeline/video_engine.h"
#include "core/pipeline/video_engine_internal.h"
#include "core/repair/remover.h"
#include "core/watermark/watermark.h"
#include "support/jobs.h"
#include "support/test_media.h"

using core::Region;
using core::Result;
using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

class Pipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::use_private_temp_dir(); }
    void SetUp() override { _children = testing_support::child_process_count(); }
    // Every run must leave no log files and no children behind.
    void TearDown() override {
        EXPECT_TRUE(
            testing_support::files_with_prefix(fs::temp_directory_path(), "clearframe-").empty());
        EXPECT_EQ(testing_support::child_process_count(), _children);
    }
    // No partial output either.
    static void expect_no_partials(const fs::path& dir) {
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
    int _children = 0;
};

std::string audio_md5(const std::string& path) {
    auto exe = core::get_ffmpeg_exe();
    auto r =
        core::run_process(*exe,
                          {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path),
                           "-map", "0:a:0", "-c", "copy", "-f", "md5", "pipe:1"},
                          std::chrono::seconds(30));
    return r.out;
}

// Every frame of a video as raw planar bytes in `pix_fmt`, with no range or
// matrix conversion when it is the file's own format.
std::vector<std::string> decode_raw(const std::string& path, int w, int h,
                                    const std::string& pix_fmt = "yuv420p", int max_frames = 200) {
    auto exe = core::get_ffmpeg_exe();
    auto r = core::run_process(
        *exe,
        {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-map", "0:v:0",
         "-frames:v", std::to_string(max_frames), "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"},
        std::chrono::seconds(60));
    const std::size_t size =
        pix_fmt == "bgr24" ? static_cast<std::size_t>(w) * h * 3 : core::YuvFrame::byte_size(w, h);
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + size <= r.out.size(); at += size)
        frames.push_back(r.out.substr(at, size));
    return frames;
}

std::string probe_field(const std::string& path, const std::string& entries) {
    auto exe = core::get_ffprobe_exe();
    auto r = core::run_process(*exe,
                               {"-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                                "-of", "csv=p=0", core::ffmpeg_file_arg(path)},
                               std::chrono::seconds(30));
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
}

double mean_abs_diff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask = cv::Mat()) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    cv::Scalar m = cv::mean(d, mask);
    return (m[0] + m[1] + m[2]) / 3;
}

}  // namespace

TEST_F(Pipeline, BlurRepairsOnlyTheBoxAndCopiesAudioUnchanged) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 160;
    clip_opts.height = 120;
    clip_opts.seconds = 2;
    clip_opts.rate = 10;
    clip_opts.audio = true;
    clip_opts.extra_output_args = {"-c:v", "libx264", "-crf", "10", "-c:a", "aac"};
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    std::vector<std::pair<int, int>> calls;
    const Result r = core::process_video(
        testing_support::make_job(dir.file("in.mp4"), dir.file("out.mp4"), {Region(40, 30, 60, 40)},
                                  core::RemovalMode::blur, 100),
        testing_support::observe([&](int d, int t) { calls.emplace_back(d, t); }));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 20);
    EXPECT_EQ(r.output, dir.file("out.mp4"));
    ASSERT_EQ(calls.size(), 20u);
    EXPECT_EQ(calls.front(), std::make_pair(1, 20));
    EXPECT_EQ(calls.back(), std::make_pair(20, 20));

    auto info = core::probe(dir.file("out.mp4"));
    EXPECT_EQ(info.codec, "h264");
    EXPECT_TRUE(info.has_audio);
    EXPECT_EQ(audio_md5(dir.file("in.mp4")), audio_md5(dir.file("out.mp4")));

    auto src = testing_support::decode_frames(dir.file("in.mp4"));
    auto out = testing_support::decode_frames(dir.file("out.mp4"));
    ASSERT_EQ(out.size(), 20u);
    ASSERT_EQ(src.size(), 20u);
    cv::Mat outside(120, 160, CV_8U, cv::Scalar(255));
    outside(cv::Rect(38, 28, 64, 44)).setTo(0);
    for (int i : {0, 10, 19}) {
        cv::Mat expected = src[i].clone();
        core::process_frame(expected, {Region(40, 30, 60, 40)}, core::MODE_BLUR, 100, 0);
        const cv::Rect box(40, 30, 60, 40);
        EXPECT_LT(mean_abs_diff(out[i](box), expected(box)), 3.0) << i;
        EXPECT_GT(mean_abs_diff(src[i](box), expected(box)), 10.0) << i;
        EXPECT_LT(mean_abs_diff(out[i], src[i], outside), 3.0) << i;
    }
    expect_no_partials(dir.path());
}

TEST_F(Pipeline, OddSizeIsCroppedToEvenAndSilentSourceGetsNoAudio) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 65;
    clip_opts.height = 49;
    clip_opts.extra_output_args = {"-c:v", "libx264", "-pix_fmt", "yuv444p"};
    testing_support::make_clip(dir.file("odd.mp4"), clip_opts);
    const Result r = core::process_video(
        testing_support::make_job(dir.file("odd.mp4"), dir.file("out.mkv"),
                                  {Region(60, 40, 20, 20)}, core::RemovalMode::mosaic, 50));
    ASSERT_TRUE(r.ok) << r.error;
    auto info = core::probe(dir.file("out.mkv"));
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    EXPECT_FALSE(info.has_audio);
}

TEST_F(Pipeline, MaxSecondsLimitsFramesAndAudio) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 3;
    clip_opts.rate = 10;
    clip_opts.audio = true;
    testing_support::make_clip(dir.file("in.mkv"), clip_opts);
    const Result r = core::preview_clip(
        testing_support::make_job(dir.file("in.mkv"), dir.file("pv.mp4"), {Region(0, 0, 10, 10)},
                                  core::RemovalMode::blur, 10),
        1.0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 10);
    auto info = core::probe(dir.file("pv.mp4"));
    EXPECT_LT(info.duration, 1.5);
    EXPECT_TRUE(info.has_audio);
    // A limit longer than the video processes the whole video.
    const Result whole = core::process_video(
        testing_support::make_job(dir.file("in.mkv"), dir.file("all.mp4"), {},
                                  core::RemovalMode::blur, 10, core::Quality::low, 60.0));
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.frames, 30);
}

TEST_F(Pipeline, AProbeGivenWithTheJobIsTakenAsIs) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 3;
    clip_opts.rate = 10;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    auto job = testing_support::make_job(dir.file("in.mp4"), dir.file("out.mp4"),
                                         {Region(0, 0, 10, 10)}, core::RemovalMode::blur, 10);
    // The caller's probe, not a second one, sets the run's length...
    core::VideoInfo info = core::probe(dir.file("in.mp4"));
    ASSERT_TRUE(info.ok()) << info.error;
    info.duration = 2.0;
    job.probed = std::make_shared<const core::VideoInfo>(info);
    const Result r = core::process_video(job);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 20);
    // ... and its failure fails the run.
    info.error = "made up";
    job.probed = std::make_shared<const core::VideoInfo>(info);
    job.destination = dir.file("failed.mp4");
    const Result failed = core::process_video(job);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("made up"), std::string::npos) << failed.error;
    EXPECT_FALSE(fs::exists(dir.file("failed.mp4")));
}

TEST_F(Pipeline, RotatedVideoComesOutTurned) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 64;
    clip_opts.height = 32;
    clip_opts.extra_output_args = {"-c:v", "libx264", "-crf", "5"};
    testing_support::make_clip(dir.file("plain.mp4"), clip_opts);
    ASSERT_EQ(testing_support::run_ffmpeg({"-i", dir.file("plain.mp4"), "-c", "copy",
                                           "-metadata:s:v:0", "rotate=90", dir.file("rot.mp4")}),
              0);
    auto info = core::probe(dir.file("rot.mp4"));
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.height, 64);
    const Result r = core::process_video(
        testing_support::make_job(dir.file("rot.mp4"), dir.file("out.mp4"), {Region(0, 0, 8, 8)},
                                  core::RemovalMode::mosaic, 0));
    ASSERT_TRUE(r.ok) << r.error;
    auto out = testing_support::decode_frames(dir.file("out.mp4"));
    auto plain = testing_support::decode_frames(dir.file("plain.mp4"));
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out[0].cols, 32);
    ASSERT_EQ(out[0].rows, 64);
    // The output is the source turned a quarter: compare away from the mosaic box.
    cv::Mat turned;
    cv::rotate(plain[0], turned, cv::ROTATE_90_CLOCKWISE);
    cv::Mat turned_ccw;
    cv::rotate(plain[0], turned_ccw, cv::ROTATE_90_COUNTERCLOCKWISE);
    const cv::Rect away(0, 16, 32, 48);
    const double d = std::min(mean_abs_diff(out[0](away), turned(away)),
                              mean_abs_diff(out[0](away), turned_ccw(away)));
    EXPECT_LT(d, 4.0);
}

TEST_F(Pipeline, OneFrameVideo) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 0.1;
    clip_opts.rate = 10;
    testing_support::make_clip(dir.file("one.mp4"), clip_opts);
    const Result r = core::process_video(
        testing_support::make_job(dir.file("one.mp4"), dir.file("out.mp4"), {Region(1, 1, 5, 5)},
                                  core::RemovalMode::blur, 50));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 1);
}

namespace {

void write_first_half(const fs::path& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(to, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
}

}  // namespace

TEST_F(Pipeline, BadInputsFailReadablyAndLeaveNothing) {
    TempDir dir;
    std::ofstream(dir.file("empty.mp4"));
    std::ofstream(dir.file("text.mp4")) << "hello, this is text\n";
    SKIP_WITHOUT_MEDIA("highway_dashcam_1280x720.mp4");
    // Half of a real file whose index sits at its end: nothing can be read.
    write_first_half(testing_support::media_dir() / "highway_dashcam_1280x720.mp4",
                     dir.file("half.mp4"));
    for (const char* name : {"missing.mp4", "empty.mp4", "text.mp4", "half.mp4"}) {
        const std::string out = dir.file(std::string("out-") + name);
        const Result r = core::process_video(testing_support::make_job(
            dir.file(name), out, {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 1));
        EXPECT_FALSE(r.ok) << name;
        EXPECT_FALSE(r.cancelled) << name;
        EXPECT_EQ(r.frames, 0) << name;
        EXPECT_FALSE(r.error.empty()) << name;
        EXPECT_EQ(r.output, out);
        EXPECT_FALSE(fs::exists(out)) << name;
    }
    expect_no_partials(dir.path());
}

TEST_F(Pipeline, CutFileKeepsTheFramesThatDecoded) {
    SKIP_WITHOUT_MEDIA("bw_film_dialogue_640x480.mp4");
    TempDir dir;
    // Index at the front: the first half still decodes, the rest is missing.
    write_first_half(testing_support::media_dir() / "bw_film_dialogue_640x480.mp4",
                     dir.file("half.mp4"));
    const Result r = core::process_video(
        testing_support::make_job(dir.file("half.mp4"), dir.file("out.mp4"), {Region(0, 0, 8, 8)},
                                  core::RemovalMode::blur, 1, core::Quality::low));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GT(r.frames, 50);
    EXPECT_LT(r.frames, 185);
    EXPECT_EQ(static_cast<int>(testing_support::decode_frames(dir.file("out.mp4")).size()),
              r.frames);
}

TEST_F(Pipeline, EncoderFailureAndUnwritableFolder) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.audio = true;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    Result r = core::process_video(testing_support::make_job(
        dir.file("in.mp4"), dir.file("out.wav"), {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 1));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(fs::exists(dir.file("out.wav")));

    r = core::process_video(
        testing_support::make_job(dir.file("in.mp4"), dir.file("no/such/folder/out.mp4"),
                                  {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 1));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot write"), std::string::npos) << r.error;

    if (::geteuid() != 0) {  // permissions do not bind the superuser
        fs::create_directory(dir.path() / "locked");
        fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        r = core::process_video(
            testing_support::make_job(dir.file("in.mp4"), dir.file("locked/out.mp4"),
                                      {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 1));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
    }
    expect_no_partials(dir.path());
}

TEST_F(Pipeline, CancelDeletesOutputAndReportsFramesDone) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 3;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    std::ofstream(dir.file("out.mp4")) << "previous result";
    std::atomic<bool> cancel{false};
    const Result r = core::process_video(
        testing_support::make_job(dir.file("in.mp4"), dir.file("out.mp4"), {Region(0, 0, 8, 8)},
                                  core::RemovalMode::mosaic, 1),
        testing_support::observe(
            [&](int done, int) {
                if (done == 3) cancel = true;
            },
            &cancel));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(r.error, "");
    // The unfinished output never replaced what was there.
    std::ifstream in(dir.file("out.mp4"));
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "previous result");
    expect_no_partials(dir.path());
}

TEST_F(Pipeline, ThrowingProgressCallbackDoesNotStopTheRun) {
    TempDir dir;
    testing_support::make_clip(dir.file("in.mp4"), ClipSpec{});
    const Result r = core::process_video(
        testing_support::make_job(dir.file("in.mp4"), dir.file("out.mp4"), {Region(0, 0, 8, 8)},
                                  core::RemovalMode::blur, 1),
        testing_support::observe([](int, int) { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 10);
}

TEST_F(Pipeline, SourceIsNeverTheOutput) {
    TempDir dir;
    testing_support::make_clip(dir.file("in.mp4"), ClipSpec{});
    const auto size = fs::file_size(dir.file("in.mp4"));
    fs::create_symlink(dir.file("in.mp4"), dir.file("link.mp4"));
    fs::create_hard_link(dir.file("in.mp4"), dir.file("hard.mp4"));
    for (const std::string& dst : {dir.file("in.mp4"), dir.path().string() + "/./in.mp4",
                                   dir.file("link.mp4"), dir.file("hard.mp4")}) {
        const Result r = core::process_video(testing_support::make_job(
            dir.file("in.mp4"), dst, {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 1));
        EXPECT_FALSE(r.ok) << dst;
        EXPECT_NE(r.error.find("source"), std::string::npos) << r.error;
    }
    EXPECT_EQ(fs::file_size(dir.file("in.mp4")), size);
    EXPECT_TRUE(core::probe(dir.file("in.mp4")).ok());
}

TEST_F(Pipeline, NamesThatLookLikeOptionsOrProtocols) {
    TempDir dir;
    testing_support::make_clip(dir.file("-src.mp4"), ClipSpec{});
    fs::copy_file(dir.file("-src.mp4"), dir.file("concat:x.mp4"));
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    const Result a = core::process_video(testing_support::make_job(
        "-src.mp4", "-out.mp4", {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 1));
    const Result b = core::process_video(testing_support::make_job(
        "concat:x.mp4", "pipe:1.mp4", {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 1));
    fs::current_path(old);
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_TRUE(fs::exists(dir.path() / "-out.mp4"));
    EXPECT_TRUE(fs::exists(dir.path() / "pipe:1.mp4"));
}

// ---- fidelity: colours, timing, streams ------------------------------------

TEST_F(Pipeline, PixelsOutsideTheWorkLeaveAsDecodedAndTagsAreKept) {
    // A flat BT.709 limited-range picture of RGB (50, 50, 201): a player must
    // show the same colour after processing.
    TempDir dir;
    const std::string src = dir.file("hd.mp4");
    ASSERT_EQ(testing_support::run_ffmpeg(
                  {"-f", "lavfi", "-i", "color=c=0x3232C9:size=320x180:rate=10:duration=1", "-vf",
                   "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v", "libx264",
                   "-crf", "10", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
                   "bt709", "-color_range", "tv", src}),
              0);
    core::AddWatermarkSettings wm;  // a text layer over the top right
    wm.text = core::TextWatermark{};
    wm.text->enabled = true;
    wm.text->content = "Clearframe";
    wm.text->fx = 0.75;
    wm.text->fy = 0.15;
    const Result r = core::process_video(testing_support::make_job(
        src, dir.file("out.mp4"), {Region(20, 20, 40, 30)}, core::RemovalMode::blur, 80,
        core::Quality::high, std::nullopt, std::make_shared<const core::AddWatermarkSettings>(wm)));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(probe_field(dir.file("out.mp4"),
                          "stream=color_space,color_primaries,color_transfer,color_range"),
              probe_field(src, "stream=color_space,color_primaries,color_transfer,color_range"));
    const auto a = decode_raw(src, 320, 180);
    const auto b = decode_raw(dir.file("out.mp4"), 320, 180);
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(b.size(), 10u);
    // Far from the box every plane byte is the decoder's own.
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int row = 120; row < 180; ++row)
            EXPECT_EQ(a[i].substr(row * 320 + 100, 200), b[i].substr(row * 320 + 100, 200)) << i;
        const std::size_t u0 = 320 * 180;
        EXPECT_EQ(a[i].substr(u0 + 60 * 160 + 50, 100), b[i].substr(u0 + 60 * 160 + 50, 100));
    }
    // And shown as RGB, the flat patch keeps its colour.
    const auto shown_src = testing_support::decode_frames(src);
    const auto shown = testing_support::decode_frames(dir.file("out.mp4"));
    ASSERT_EQ(shown.size(), shown_src.size());
    const cv::Rect patch(150, 100, 100, 60);
    EXPECT_EQ(cv::norm(shown[5](patch), shown_src[5](patch), cv::NORM_INF), 0);
}

TEST_F(Pipeline, FullRangeBt709SkyKeepsItsColours) {
    SKIP_WITHOUT_MEDIA("overcast_sky_pine_1920x1080_hevc.mp4");
    TempDir dir;
    const std::string src =
        (testing_support::media_dir() / "overcast_sky_pine_1920x1080_hevc.mp4").string();
    const Result r = core::process_video(
        testing_support::make_job(src, dir.file("sky.mp4"), {Region(100, 100, 200, 80)},
                                  core::RemovalMode::mosaic, 50, core::Quality::high, 0.5));
    ASSERT_TRUE(r.ok) << r.error;
    const std::string tags = "stream=color_space,color_primaries,color_transfer,color_range";
    EXPECT_EQ(probe_field(dir.file("sky.mp4"), tags), probe_field(src, tags));
    EXPECT_EQ(probe_field(dir.file("sky.mp4"), "stream=color_range"), "pc");
    // The sixth frame of each, as a player shows it (ffmpeg's own conversion).
    auto sixth = [](const std::string& path) {
        const auto raw = decode_raw(path, 1920, 1080, "bgr24", 6);
        cv::Mat f(1080, 1920, CV_8UC3);
        if (raw.size() > 5) std::memcpy(f.data, raw[5].data(), f.total() * 3);
        return f;
    };
    // A flat patch of sky, away from the box.
    const cv::Rect patch(1200, 60, 200, 100);
    EXPECT_LT(mean_abs_diff(sixth(src)(patch), sixth(dir.file("sky.mp4"))(patch)), 1.0);
}

TEST(YuvFrame, UntouchedPixelsRoundTripExactlyAndChangesReachTheirBlocks) {
    const int W = 37, H = 23;  // odd, so the last chroma column and row cover one pixel
    core::YuvFrame f(W, H);
    cv::RNG rng(7);
    for (std::size_t i = 0; i < f.size(); ++i)
        f.data()[i] = static_cast<std::uint8_t>(rng.uniform(16, 236));
    const std::vector<std::uint8_t> original(f.data(), f.data() + f.size());
    for (bool full : {false, true}) {
        const auto m = core::YuvMatrix::from_tags("bt709", full);
        cv::Mat before(H, W, CV_8UC3, cv::Scalar::all(0));
        const cv::Rect win = core::even_aligned(cv::Rect(5, 3, 32, 20), W, H);
        EXPECT_EQ(win, cv::Rect(4, 2, 33, 21));
        f.to_bgr(m, win, before);
        cv::Mat after = before.clone();
        f.write_back(m, win, before, after);  // nothing changed: nothing written
        EXPECT_TRUE(std::equal(original.begin(), original.end(), f.data()));
        after.at<cv::Vec3b>(9, 11) = cv::Vec3b(255, 255, 255);
        after.at<cv::Vec3b>(22, 36) = cv::Vec3b(0, 0, 0);
        f.write_back(m, win, before, after);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < f.size(); ++i) differing += f.data()[i] != original[i];
        EXPECT_LE(differing, 2u + 4u);  // two luma bytes, two chroma blocks
        EXPECT_EQ(f.y_row(9)[11], full ? 255 : 235);
        EXPECT_EQ(f.y_row(22)[36], full ? 0 : 16);
        EXPECT_EQ(f.y_row(9)[10], original[9 * W + 10]);
        std::copy(original.begin(), original.end(), f.data());
    }
    // BGR of a known colour in both ranges.
    core::YuvFrame grey(2, 2);
    std::fill(grey.data(), grey.data() + grey.size(), 128);
    cv::Mat bgr(2, 2, CV_8UC3);
    grey.to_bgr(core::YuvMatrix::from_tags("", true), cv::Rect(0, 0, 2, 2), bgr);
    EXPECT_EQ(bgr.at<cv::Vec3b>(1, 1), cv::Vec3b(128, 128, 128));
    grey.to_bgr(core::YuvMatrix::from_tags("", false), cv::Rect(0, 0, 2, 2), bgr);
    EXPECT_EQ(bgr.at<cv::Vec3b>(1, 1), cv::Vec3b(130, 130, 130));
}

// A clip whose luma counts its source frames: frame n is 20 + n.
std::string counting_filter(int rate, double seconds, int w = 64, int h = 48) {
    return "color=black:size=" + std::to_string(w) + "x" + std::to_string(h) +
           ":rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
           ",geq=lum='20+N':cb=128:cr=128";
}

TEST_F(Pipeline, VariableRateSourceStaysInSyncToTheEnd) {
    TempDir dir;
    const std::string src = dir.file("vfr.mkv");
    // 30 fps for the first second, then every third frame: 10 fps.
    ASSERT_EQ(
        testing_support::run_ffmpeg(
            {"-f", "lavfi", "-i", counting_filter(30, 4) + ",select='lt(n\\,30)+not(mod(n\\,3))'",
             "-fps_mode", "vfr", "-c:v", "libx264", "-crf", "0", "-pix_fmt", "yuv420p", src}),
        0);
    const core::VideoInfo info = core::probe(src);
    ASSERT_TRUE(info.ok());
    const Result r = core::process_video(testing_support::make_job(
        src, dir.file("out.mp4"), {Region(0, 0, 4, 4)}, core::RemovalMode::blur, 10));
    ASSERT_TRUE(r.ok) << r.error;
    const auto frames = decode_raw(dir.file("out.mp4"), 64, 48);
    ASSERT_EQ(static_cast<int>(frames.size()), r.frames);
    const double rate = info.frame_rate_fps;
    // Source frame shown at time t: n = 30 t in the first second, then the
    // last multiple of 3 not after it.
    auto shown_at = [](double t) {
        const int n = static_cast<int>(std::floor(t * 30 + 1e-6));
        return n < 30 ? n : std::min(117, n - n % 3);
    };
    for (double t : {0.5, 1.5, 2.5, 3.5, 3.8}) {
        const int k = static_cast<int>(std::lround(t * rate));
        ASSERT_LT(k, static_cast<int>(frames.size())) << t;
        const int n = static_cast<unsigned char>(frames[k][32 * 64 + 32]) - 20;
        // Within one output frame of the picture a player shows at that time.
        EXPECT_LE(std::abs(n - shown_at(t)), static_cast<int>(std::ceil(30 / rate))) << t;
    }
    // The last source frame is in, and the video lasts as long as the source.
    EXPECT_NEAR(static_cast<unsigned char>(frames.back()[32 * 64 + 32]) - 20, 117, 1);
    EXPECT_NEAR(frames.size() / rate, info.duration, 1.0 / rate + 1e-3);
}

TEST_F(Pipeline, LateStartingVideoKeepsItsPlaceAgainstTheAudio) {
    TempDir dir;
    const std::string src = dir.file("late.mkv");
    ASSERT_EQ(testing_support::run_ffmpeg({"-f",         "lavfi",
                                           "-i",         "sine=duration=5",
                                           "-itsoffset", "0.046",
                                           "-f",         "lavfi",
                                           "-i",         counting_filter(30, 5),
                                           "-map",       "1:v",
                                           "-map",       "0:a",
                                           "-fps_mode",  "passthrough",
                                           "-c:v",       "libx264",
                                           "-crf",       "0",
                                           "-pix_fmt",   "yuv420p",
                                           "-c:a",       "aac",
                                           src}),
              0);
    const Result r = core::process_video(testing_support::make_job(
        src, dir.file("out.mkv"), {Region(0, 0, 4, 4)}, core::RemovalMode::blur, 10));
    ASSERT_TRUE(r.ok) << r.error;
    const auto frames = decode_raw(dir.file("out.mkv"), 64, 48);
    ASSERT_EQ(static_cast<int>(frames.size()), r.frames);
    // Output frame k plays at k / 30 s, where the source shows frame
    // round(30 (k / 30 - 0.046)), the first one before the video starts.
    for (int k : {0, 1, 2, 30, 75, 140}) {
        const int n = static_cast<unsigned char>(frames[k][32 * 64 + 32]) - 20;
        const int expected = std::max(0, static_cast<int>(std::floor(k - 0.046 * 30 + 0.5)));
        EXPECT_LE(std::abs(n - expected), 1) << k;
    }
    EXPECT_EQ(static_cast<unsigned char>(frames.back()[32 * 64 + 32]) - 20, 149);
}

TEST_F(Pipeline, CoverArtTenBitAndFirstOfSeveralAudioTracks) {
    TempDir dir;
    const std::string cover = dir.file("cover.png");
    ASSERT_EQ(testing_support::run_ffmpeg(
                  {"-f", "lavfi", "-i", "color=red:size=320x320", "-frames:v", "1", cover}),
              0);
    // 10-bit 4:2:2 video, two audio tracks (440 Hz first), and a larger cover picture.
    const std::string src = dir.file("rich.mkv");
    ASSERT_EQ(testing_support::run_ffmpeg({"-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc2=size=96x64:rate=10:duration=1",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "sine=frequency=440:duration=1",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "sine=frequency=1000:duration=1",
                                           "-map",
                                           "0:v",
                                           "-map",
                                           "1:a",
                                           "-map",
                                           "2:a",
                                           "-c:v",
                                           "libx264",
                                           "-pix_fmt",
                                           "yuv422p10le",
                                           "-crf",
                                           "10",
                                           "-c:a",
                                           "flac",
                                           "-attach",
                                           cover,
                                           "-metadata:s:t",
                                           "mimetype=image/png",
                                           src}),
              0);
    const std::string with_cover = dir.file("rich.mp4");
    ASSERT_EQ(testing_support::run_ffmpeg({"-i", src, "-i", cover, "-map", "1:v", "-map", "0:v",
                                           "-map", "0:a", "-c", "copy", "-c:a", "aac",
                                           "-disposition:v:0", "attached_pic", with_cover}),
              0);
    const core::VideoInfo info = core::probe(with_cover);
    ASSERT_TRUE(info.ok()) << info.error;
    EXPECT_EQ(info.width, 96);
    EXPECT_EQ(info.pix_fmt, "yuv422p10le");
    const Result r = core::process_video(testing_support::make_job(
        with_cover, dir.file("out.mp4"), {Region(10, 10, 20, 20)}, core::RemovalMode::blur, 50));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 10);
    EXPECT_EQ(probe_field(dir.file("out.mp4"), "stream=width,height,pix_fmt"), "96,64,yuv420p");
    // The picture matches the source's away from the box.
    const auto a = testing_support::decode_frames(with_cover);
    const auto b = testing_support::decode_frames(dir.file("out.mp4"));
    ASSERT_EQ(b.size(), 10u);
    ASSERT_FALSE(a.empty());
    EXPECT_LT(mean_abs_diff(a[0](cv::Rect(40, 0, 56, 64)), b[0](cv::Rect(40, 0, 56, 64))), 6.0);
    // The first audio track is the one copied.
    auto exe = core::get_ffmpeg_exe();
    auto md5 = [&](const std::string& path, const char* map) {
        return core::run_process(
                   *exe,
                   {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-map",
                    map, "-c", "copy", "-f", "md5", "pipe:1"},
                   std::chrono::seconds(30))
            .out;
    };
    EXPECT_EQ(md5(dir.file("out.mp4"), "0:a:0"), md5(with_cover, "0:a:0"));
    EXPECT_NE(md5(dir.file("out.mp4"), "0:a:0"), md5(with_cover, "0:a:1"));
}

TEST_F(Pipeline, EveryInputContainerWorksWithKeepOriginalAndMp4) {
    // Each extension with the codecs such files usually carry.
    struct Source {
        const char* ext;
        std::vector<std::string> codecs;
    };
    const std::vector<Source> sources = {
        {".mp4", {"-c:v", "libx264", "-c:a", "aac"}},
        {".mov", {"-c:v", "libx264", "-c:a", "pcm_s16le"}},
        {".avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}},
        {".mkv", {"-c:v", "libx264", "-c:a", "pcm_s16le"}},
        {".wmv", {"-c:v", "wmv2", "-c:a", "wmav2"}},
        {".flv", {"-c:v", "flv", "-c:a", "libmp3lame", "-ar", "44100"}},
        {".webm", {"-c:v", "libvpx", "-c:a", "libvorbis"}},
        {".ts", {"-c:v", "libx264", "-c:a", "mp2"}},
        {".m4v", {"-c:v", "libx264", "-c:a", "aac"}},
        {".mpg", {"-c:v", "mpeg2video", "-c:a", "mp2"}},
        {".mpeg", {"-c:v", "mpeg1video", "-c:a", "mp2"}},
    };
    ASSERT_EQ(sources.size(), core::SUPPORTED_INPUT_EXT.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        ASSERT_EQ(sources[i].ext, core::SUPPORTED_INPUT_EXT[i]);
    TempDir dir;
    for (const Source& src : sources) {
        ClipSpec clip_opts;
        clip_opts.seconds = 0.4;
        clip_opts.rate = 25;  // MPEG-1 takes only the standard rates
        clip_opts.audio = true;
        clip_opts.extra_output_args = src.codecs;
        const std::string path = dir.file(std::string("in") + src.ext);
        testing_support::make_clip(path, clip_opts);
        for (auto fmt : {core::FORMAT_ORIGINAL, core::FORMAT_MP4}) {
            const auto out = core::build_output_path(path, dir.path().string(), core::NAMING_SUFFIX,
                                                     fmt, 1, core::DUP_OVERWRITE);
            ASSERT_TRUE(out);
            if (fmt == core::FORMAT_ORIGINAL && std::string(src.ext) == ".webm") {
                EXPECT_EQ(fs::path(*out).extension(), ".mkv");
            }
            const Result r = core::process_video(testing_support::make_job(
                path, *out, {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 10));
            EXPECT_TRUE(r.ok) << src.ext << " -> " << *out << ": " << r.error;
            if (!r.ok) continue;
            const core::VideoInfo info = core::probe(*out);
            EXPECT_EQ(info.codec, "h264") << *out;
            EXPECT_TRUE(info.has_audio) << *out;
            fs::remove(*out);
        }
    }
}

TEST_F(Pipeline, MkvWithPcmAudioPreviewsAsMp4) {
    SKIP_WITHOUT_MEDIA("marathon_city_street_960x540.mkv");
    TempDir dir;
    const Result r = core::preview_clip(
        testing_support::make_job(
            (testing_support::media_dir() / "marathon_city_street_960x540.mkv").string(),
            dir.file("pv.mp4"), {Region(10, 10, 40, 20)}, core::RemovalMode::blur, 50),
        1.0);
    ASSERT_TRUE(r.ok) << r.error;
    const core::VideoInfo info = core::probe(dir.file("pv.mp4"));
    EXPECT_EQ(info.audio_codec, "aac");
    EXPECT_EQ(probe_field(dir.file("pv.mp4"), "stream=color_range"), "pc");
}

TEST_F(Pipeline, TemporaryFilesArePrivateAndNamesNearTheLimitWork) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 0.5;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    // 255 bytes is the usual limit for one name: the temporary name must not
    // be longer than the final one.
    const std::string name = std::string(251, 'n') + ".mp4";
    std::vector<fs::perms> seen;
    std::vector<fs::perms> folders;
    const Result r = core::process_video(
        testing_support::make_job(dir.file("in.mp4"), dir.file(name), {Region(0, 0, 8, 8)},
                                  core::RemovalMode::blur, 10),
        testing_support::observe([&](int done, int) {
            if (done != 1) return;
            for (const auto& f :
                 testing_support::files_with_prefix(fs::temp_directory_path(), "clearframe-"))
                seen.push_back(fs::status(f).permissions());
            for (const auto& f : testing_support::files_with_prefix(dir.path(), ".part-")) {
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(f)));
                folders.push_back(fs::status(f).permissions());
            }
        }));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(seen.size(), 2u);  // two logs
    for (fs::perms p : seen)
        EXPECT_EQ(p & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The unfinished output lives in a folder only its owner can enter.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0] & fs::perms::all, fs::perms::owner_all);
    // The finished video is an ordinary readable file.
    EXPECT_NE(fs::status(dir.file(name)).permissions() & fs::perms::others_read, fs::perms::none);
}

namespace {

// Mono 16-bit samples of a file's first audio track at `rate`.
std::vector<int16_t> decode_audio(const std::string& path, int rate) {
    const auto r = core::run_process(
        *core::get_ffmpeg_exe(),
        {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-map", "0:a:0",
         "-ac", "1", "-ar", std::to_string(rate), "-f", "s16le", "pipe:1"},
        std::chrono::seconds(30));
    std::vector<int16_t> samples(r.out.size() / 2);
    std::memcpy(samples.data(), r.out.data(), samples.size() * 2);
    return samples;
}

}  // namespace

// A job writing only its first seconds (the preview, `--seconds`) takes the
// audio from its own input to the encoder: it must still start with the
// picture and run to the end of the video.
TEST_F(Pipeline, ShortJobKeepsItsAudioCompleteAndInStep) {
    TempDir dir;
    // Black and silent until 1 s, then white and a tone.
    ASSERT_EQ(testing_support::run_ffmpeg(
                  {"-y", "-f", "lavfi", "-i",
                   "color=c=black:s=96x64:r=30:d=3,drawbox=enable='gte(t,1)':c=white:t=fill",
                   "-f", "lavfi", "-i", "aevalsrc='if(gte(t,1),0.5*sin(2*PI*440*t),0)':s=48000:d=3",
                   "-c:v", "libx264", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac",
                   dir.file("in.mp4")}),
              0);
    const double seconds = 1.5;
    for (const core::RemovalMode mode : {core::RemovalMode::smart_fill, core::RemovalMode::blur}) {
        SCOPED_TRACE(core::mode_name(mode));
        core::Job job = testing_support::make_job(dir.file("in.mp4"), dir.file("out.mp4"),
                                                  {Region(4, 4, 20, 12)}, mode, 60);
        job.max_seconds = seconds;
        job.replace_existing = true;
        const Result r = core::process_video(job, {});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.frames, 45);
        // The audio is copied, not re-encoded, and lasts as long as the video.
        const auto out = core::probe(dir.file("out.mp4"));
        ASSERT_TRUE(out.has_audio);
        EXPECT_EQ(out.audio_codec, "aac");
        const std::vector<int16_t> audio = decode_audio(dir.file("out.mp4"), 48000);
        EXPECT_NEAR(audio.size() / 48000.0, seconds, 0.03);
        // The tone starts with the white picture (within a frame).
        const auto loud = std::find_if(audio.begin(), audio.end(),
                                       [](int16_t s) { return std::abs(s) > 3000; });
        ASSERT_NE(loud, audio.end());
        const double tone_at = (loud - audio.begin()) / 48000.0;
        const std::vector<cv::Mat> frames = testing_support::decode_frames(dir.file("out.mp4"));
        ASSERT_EQ(frames.size(), 45u);
        int white = -1;
        for (std::size_t i = 0; i < frames.size() && white < 0; ++i)
            if (cv::mean(frames[i](cv::Rect(40, 30, 40, 30)))[0] > 128) white = static_cast<int>(i);
        ASSERT_EQ(white, 30);
        EXPECT_NEAR(tone_at, white / 30.0, 1.0 / 30);
    }
}
