/*
 * Runs whole removal jobs on short clips, generated by ffmpeg or taken from the media folder, and
 * judges them from outside: by the returned Result, by a fresh probe and by decoding the written
 * file. A job goes from make_job into process_video or preview_clip, sometimes with an observer
 * that records progress or raises the cancel flag. Expected pixels come from the decoded source,
 * so the limits on differences only have to cover encoding loss. Failing and cancelled jobs are
 * checked for what they leave on disk as well as for their message. The YuvFrame test at the end
 * skips the engine and checks the pixel conversion byte by byte.
 */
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
#include "pipeline_fixture.h"

using core::Region;
using core::Result;
using pipeline_test::audio_md5;
using pipeline_test::decode_raw;
using pipeline_test::mean_abs_diff;
using pipeline_test::Pipeline;
using pipeline_test::probe_field;
using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The box is checked against process_frame run on the same decoded source frame, and the rest of
// the picture against the source itself. That way one test shows both that the repair happened and
// that it stayed inside its box.
TEST_F(Pipeline, BlurRepairsOnlyTheBoxAndCopiesAudioUnchanged) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 160;
    clip_opts.height = 120;
    clip_opts.seconds = 2;
    clip_opts.rate = 10;
    clip_opts.audio = true;
    // A CRF of 10 keeps the source close to lossless, so a second encode adds little and the limit
    // of 3 grey levels can be this tight. AAC is a codec MP4 can carry, so the track can be
    // copied.
    clip_opts.extra_output_args = {"-c:v", "libx264", "-crf", "10", "-c:a", "aac"};
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    // Collects each (done, total) pair. 2 s at 10 fps is 20 frames, so the calls must run from (1,
    // 20) to (20, 20), one for each frame, with the count starting at 1 and not 0.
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
    // The AAC track must come through as the same data. A re-encode would sound alike but give
    // another digest.
    EXPECT_EQ(audio_md5(dir.file("in.mp4")), audio_md5(dir.file("out.mp4")));

    auto src = testing_support::decode_frames(dir.file("in.mp4"));
    auto out = testing_support::decode_frames(dir.file("out.mp4"));
    ASSERT_EQ(out.size(), 20u);
    ASSERT_EQ(src.size(), 20u);
    // Mask for the pixels that must stay as they were: 255 counts, 0 is left out. The hole is the
    // box grown by 2 pixels on each side, from (40, 30, 60, 40) to (38, 28, 64, 44), because
    // chroma subsampling and the encoder smear the edge of the blur a little.
    cv::Mat outside(120, 160, CV_8U, cv::Scalar(255));
    outside(cv::Rect(38, 28, 64, 44)).setTo(0);
    for (int i : {0, 10, 19}) {
        cv::Mat expected = src[i].clone();
        // Works in place, hence the clone above: src[i] is still needed untouched for the two
        // comparisons that follow.
        core::process_frame(expected, {Region(40, 30, 60, 40)}, core::MODE_BLUR, 100, 0);
        const cv::Rect box(40, 30, 60, 40);
        EXPECT_LT(mean_abs_diff(out[i](box), expected(box)), 3.0) << i;
        // Shows that the blur makes a visible difference here. Without this line an engine that
        // did nothing could pass the check above on a picture that blurs to nearly itself.
        EXPECT_GT(mean_abs_diff(src[i](box), expected(box)), 10.0) << i;
        EXPECT_LT(mean_abs_diff(out[i], src[i], outside), 3.0) << i;
    }
    expect_no_partials(dir.path());
}

// 4:2:0 output needs even sides, so 65 x 49 has to lose one column and one row and become 64 x 48.
// The box reaches to (80, 60), past the picture's edge, and must be tolerated too.
TEST_F(Pipeline, OddSizeIsCroppedToEvenAndSilentSourceGetsNoAudio) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 65;
    clip_opts.height = 49;
    // 4:4:4 has no subsampled chroma, which is what lets libx264 write a source with odd sides at
    // all.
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

// The clip holds 3 s x 10 fps = 30 frames. A limit of 1 s must give 10 of them, and a limit of 60
// s must give all 30 without waiting for more or failing.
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
    // The bound is loose because the audio ends on a packet boundary, not exactly at 1 s, but it
    // is well below the 3 s an uncut track would give.
    EXPECT_LT(info.duration, 1.5);
    EXPECT_TRUE(info.has_audio);
    // A limit longer than the video processes the whole video.
    const Result whole = core::process_video(
        testing_support::make_job(dir.file("in.mkv"), dir.file("all.mp4"), {},
                                  core::RemovalMode::blur, 10, core::Quality::low, 60.0));
    ASSERT_TRUE(whole.ok) << whole.error;
    // This job has no boxes at all and still has to write every frame.
    EXPECT_EQ(whole.frames, 30);
}

// The clip really lasts 3 s, but the probe handed over says 2 s. 2 s x 10 fps = 20 frames shows
// that the given probe was used; a second probe would lead to 30.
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
    // make_shared copies info, so the edits to the local variable further down do not reach the
    // job that has already run. Each changed probe has to be put into the job again.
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
    // A probe that already failed must stop the run before an output appears under the final name.
    EXPECT_FALSE(fs::exists(dir.file("failed.mp4")));
}

// Stream copy leaves the stored pixels at 64 x 32 and adds only a rotation tag. The probe must
// report the turned size, 32 x 64, since that is the space in which boxes are given and the output
// is written.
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
    // Leaves out the top 16 rows: the mosaic box covers the first 8, and another 8 keep its
    // encoding traces out of the comparison.
    const cv::Rect away(0, 16, 32, 48);
    // Takes the better of the two directions, because which way a tag of 90 turns the picture
    // depends on ffmpeg's convention. The test asks only for a true quarter turn; an unturned or
    // mirrored picture would match neither.
    const double d = std::min(mean_abs_diff(out[0](away), turned(away)),
                              mean_abs_diff(out[0](away), turned_ccw(away)));
    EXPECT_LT(d, 4.0);
}

// 0.1 s x 10 fps is a single frame, the shortest video there is: the first frame is also the last,
// and the run must still finish with one frame written.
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

// Cuts a file in the middle by bytes, rounding down for odd sizes. Whether the half can still be
// decoded depends on where the container keeps its index, and the two tests below use one file of
// each kind.
void write_first_half(const fs::path& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(to, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
}

}  // namespace

// Four kinds of bad input: a path that does not exist, an empty file, plain text, and a video
// without its index. Each must give a message, no frames and no file, and must not be reported as
// a cancel.
TEST_F(Pipeline, BadInputsFailReadablyAndLeaveNothing) {
    TempDir dir;
    // The temporary stream creates the file and closes it at the end of the statement, so the file
    // is there, with 0 bytes, before the engine looks at it.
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
        // Even a failed Result names the destination that was asked for, so a caller can tell
        // which job the error belongs to.
        EXPECT_EQ(r.output, out);
        EXPECT_FALSE(fs::exists(out)) << name;
    }
    expect_no_partials(dir.path());
}

// A source that breaks off halfway counts as a success with fewer frames, not as an error.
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
    // The count reported must be the count in the file: frames that were expected but never
    // decoded may not be included.
    EXPECT_EQ(static_cast<int>(testing_support::decode_frames(dir.file("out.mp4")).size()),
              r.frames);
}

// Three ways for the output side to fail while the source is fine: a container that cannot take
// the video, a folder that does not exist, and a folder without write permission. The source has
// audio so that the WAV case fails because of the picture and not for want of a track.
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
        // Read and enter but not write: the folder can be found and listed, but creating a file in
        // it fails. The call replaces the whole permission set, so group and others lose their
        // rights too.
        fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        r = core::process_video(
            testing_support::make_job(dir.file("in.mp4"), dir.file("locked/out.mp4"),
                                      {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 1));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
    }
    expect_no_partials(dir.path());
}

// The flag goes up inside the progress call for frame 3, and the result must say exactly 3 frames.
// So the engine has to look at the flag before it counts another frame.
TEST_F(Pipeline, CancelDeletesOutputAndReportsFramesDone) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 3;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    std::ofstream(dir.file("out.mp4")) << "previous result";
    // Must outlive the run, because the observer is given its address and not a copy.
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
    // A cancel is not a failure: `cancelled` tells what happened and the message stays empty, so
    // callers need no special text to recognise it.
    EXPECT_EQ(r.error, "");
    // The unfinished output never replaced what was there.
    std::ifstream in(dir.file("out.mp4"));
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "previous result");
    expect_no_partials(dir.path());
}

// The callback throws at every call, so the exception has to be swallowed each time and not just
// once for all 10 frames to be written.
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

// The same file under four names: its own path, a path with a `/./` in it, a symbolic link and a
// hard link. Comparing strings catches the first, normalising the second and following links the
// third, but the hard link is caught only by comparing the identity of the file itself.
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
    // An output opened before the check would have cut the source to nothing, so its size and a
    // new probe show that it was never touched.
    EXPECT_EQ(fs::file_size(dir.file("in.mp4")), size);
    EXPECT_TRUE(core::probe(dir.file("in.mp4")).ok());
}

// ffmpeg reads a leading dash as an option and `concat:` or `pipe:` as a protocol. These names
// must reach it as plain files, both as input and as output.
TEST_F(Pipeline, NamesThatLookLikeOptionsOrProtocols) {
    TempDir dir;
    testing_support::make_clip(dir.file("-src.mp4"), ClipSpec{});
    fs::copy_file(dir.file("-src.mp4"), dir.file("concat:x.mp4"));
    const fs::path old = fs::current_path();
    // The names must be passed bare: with a folder in front they would no longer begin with the
    // dash or the protocol. The working folder belongs to the whole process, so it is put back
    // right after the two runs, before anything is checked.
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
    // The flat colour is what makes exact equality possible after a lossy encode: there is no
    // detail to lose. Any difference would then come from a conversion to RGB and back, or from a
    // wrong tag.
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
        // In planar 4:2:0 the luma comes first, one byte for each pixel. This compares columns 100
        // to 299 of rows 120 to 179, below both the box, which ends at row 50, and the text near
        // the top.
        for (int row = 120; row < 180; ++row)
            EXPECT_EQ(a[i].substr(row * 320 + 100, 200), b[i].substr(row * 320 + 100, 200)) << i;
        // The first chroma plane starts after 320 x 180 = 57600 luma bytes and is 160 wide. Its
        // row 60 and columns 50 to 149 cover luma row 120 and columns 100 to 299, the same area as
        // above.
        const std::size_t u0 = 320 * 180;
        EXPECT_EQ(a[i].substr(u0 + 60 * 160 + 50, 100), b[i].substr(u0 + 60 * 160 + 50, 100));
    }
    // And shown as RGB, the flat patch keeps its colour.
    const auto shown_src = testing_support::decode_frames(src);
    const auto shown = testing_support::decode_frames(dir.file("out.mp4"));
    ASSERT_EQ(shown.size(), shown_src.size());
    const cv::Rect patch(150, 100, 100, 60);
    // NORM_INF is the largest single difference, so 0 means that no channel of any pixel in the
    // patch has moved.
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
    // `pc` is ffmpeg's name for full range. Comparing with the source alone would also pass if
    // both tags were missing.
    EXPECT_EQ(probe_field(dir.file("sky.mp4"), "stream=color_range"), "pc");
    // The sixth frame of each, as a player shows it (ffmpeg's own conversion).
    auto sixth = [](const std::string& path) {
        const auto raw = decode_raw(path, 1920, 1080, "bgr24", 6);
        cv::Mat f(1080, 1920, CV_8UC3);
        // A newly allocated Mat has no gaps between its rows, so one copy of 1920 x 1080 x 3 bytes
        // fills it.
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
    // A fixed seed gives the same picture on every run. The upper bound is exclusive, so the bytes
    // lie between 16 and 235, the luma limits of limited range.
    cv::RNG rng(7);
    for (std::size_t i = 0; i < f.size(); ++i)
        f.data()[i] = static_cast<std::uint8_t>(rng.uniform(16, 236));
    const std::vector<std::uint8_t> original(f.data(), f.data() + f.size());
    for (bool full : {false, true}) {
        const auto m = core::YuvMatrix::from_tags("bt709", full);
        cv::Mat before(H, W, CV_8UC3, cv::Scalar::all(0));
        // The left and top edges move down to even numbers, 5 to 4 and 3 to 2, so that the window
        // starts on a chroma block. The right and bottom edges are already the frame's own, 37 and
        // 23, and stay odd: 37 - 4 = 33 and 23 - 2 = 21.
        const cv::Rect win = core::even_aligned(cv::Rect(5, 3, 32, 20), W, H);
        EXPECT_EQ(win, cv::Rect(4, 2, 33, 21));
        f.to_bgr(m, win, before);
        cv::Mat after = before.clone();
        f.write_back(m, win, before, after);  // nothing changed: nothing written
        EXPECT_TRUE(std::equal(original.begin(), original.end(), f.data()));
        after.at<cv::Vec3b>(9, 11) = cv::Vec3b(255, 255, 255);
        // The last pixel of the frame, row 22 and column 36, is alone in its chroma block because
        // both sides are odd.
        after.at<cv::Vec3b>(22, 36) = cv::Vec3b(0, 0, 0);
        f.write_back(m, win, before, after);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < f.size(); ++i) differing += f.data()[i] != original[i];
        // Two blocks with one byte in each of two chroma planes make the 4. It is an upper bound
        // because a new byte can happen to equal the old one.
        EXPECT_LE(differing, 2u + 4u);  // two luma bytes, two chroma blocks
        EXPECT_EQ(f.y_row(9)[11], full ? 255 : 235);
        EXPECT_EQ(f.y_row(22)[36], full ? 0 : 16);
        // The left neighbour shares the changed pixel's chroma block, but its own luma must stay.
        EXPECT_EQ(f.y_row(9)[10], original[9 * W + 10]);
        // Puts the first picture back, so that the crops below and the second pass, in full range,
        // start from the same bytes.
        std::copy(original.begin(), original.end(), f.data());
        // A crop alone is the same pixels as the frame-sized conversion,
        // odd corners and the last chroma column included.
        cv::Mat whole(H, W, CV_8UC3);
        f.to_bgr(m, cv::Rect(0, 0, W, H), whole);
        for (const cv::Rect r : {cv::Rect(4, 2, 33, 21), cv::Rect(3, 5, 11, 7), cv::Rect(0, 0, W, H)})
            EXPECT_EQ(cv::norm(f.crop_bgr(m, r), whole(r), cv::NORM_INF), 0.0) << r;
    }
    // BGR of a known colour in both ranges.
    core::YuvFrame grey(2, 2);
    // Chroma 128 is neutral, so the colour matrix drops out and only the luma range matters. Full
    // range keeps 128; limited range stretches it to (128 - 16) x 255 / 219 = 130.4, which becomes
    // 130.
    std::fill(grey.data(), grey.data() + grey.size(), 128);
    cv::Mat bgr(2, 2, CV_8UC3);
    grey.to_bgr(core::YuvMatrix::from_tags("", true), cv::Rect(0, 0, 2, 2), bgr);
    EXPECT_EQ(bgr.at<cv::Vec3b>(1, 1), cv::Vec3b(128, 128, 128));
    grey.to_bgr(core::YuvMatrix::from_tags("", false), cv::Rect(0, 0, 2, 2), bgr);
    EXPECT_EQ(bgr.at<cv::Vec3b>(1, 1), cv::Vec3b(130, 130, 130));
}
