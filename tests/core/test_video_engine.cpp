/*
 * Runs the video pipeline from file to file and checks what comes out. Most tests generate a short
 * clip, pass it to process_video or preview_clip, and then probe or decode the output and compare
 * it with the source. The PipelineArgs tests need no video: they check the ffmpeg command lines,
 * the frame count and the log tail directly. The Pipeline fixture surrounds each run with leak
 * checks, counting child processes before the test and looking for leftover processes and log
 * files after it.
 */
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "core/child_process.h"
#include "core/ffpaths.h"
#include "core/platform.h"
#include "core/video_engine.h"
#include "core/video_info.h"
#include "support/test_media.h"

using core::Region;
using core::Result;
using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

class Pipeline : public ::testing::Test {
protected:
    // Done once before the first test, because TearDown expects no "clearframe-" files in the
    // temporary folder and those of another running process would make it fail.
    static void SetUpTestSuite() { testing_support::use_private_temp_dir(); }
    // The count before the test is the yardstick, not zero, so children that already existed do
    // not matter.
    void SetUp() override { _children = testing_support::child_process_count(); }
    // Every run must leave no log files and no children behind.
    void TearDown() override {
        EXPECT_TRUE(testing_support::files_with_prefix(fs::temp_directory_path(), "clearframe-")
                        .empty());
        EXPECT_EQ(testing_support::child_process_count(), _children);
    }
    // No partial output either.
    static void expect_no_partials(const fs::path& dir) {
        // Looks only at the folder itself, not into its subfolders.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
    int _children = 0;
};

// Hashes the compressed audio packets, since "-c copy" passes them on undecoded. Equal hashes
// therefore mean the audio was copied, whereas encoding it again would change them even if it
// sounded the same. The file must have an audio stream: the map has no "?", so ffmpeg fails
// without one.
std::string audio_md5(const std::string& path) {
    auto exe = core::get_ffmpeg_exe();
    auto r = core::run_process(*exe,
                               {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path),
                                "-map", "0:a:0", "-c", "copy", "-f", "md5", "pipe:1"},
                               std::chrono::seconds(30));
    return r.out;
}

// The average difference per channel, in levels from 0 to 255: channel means of 3, 0 and 6 give 3.
// Both pictures need the same size and type, and an empty mask means the whole picture.
double mean_abs_diff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask = cv::Mat()) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    cv::Scalar m = cv::mean(d, mask);
    return (m[0] + m[1] + m[2]) / 3;
}

}  // namespace

TEST(PipelineArgs, DecoderCommandLine) {
    // "-t" stands before "-i", so it limits how much of the input is read. The "file:" prefix
    // keeps ffmpeg from taking a path for a protocol or an option.
    const auto a = core::_decoder_args("/v/in.mp4", 12.5);
    const std::vector<std::string> expected = {
        "-hide_banner", "-loglevel", "error", "-t", "12.500", "-i", "file:/v/in.mp4",
        "-f", "rawvideo", "-pix_fmt", "bgr24", "-an", "pipe:1"};
    EXPECT_EQ(a, expected);
}

TEST(PipelineArgs, EncoderCommandLineWithAndWithoutAudio) {
    // The rate is written with six decimals: 30000 / 1001 becomes 29.970030.
    const std::vector<std::string> head = {"-hide_banner", "-loglevel", "error", "-y", "-f",
                                           "rawvideo", "-pix_fmt", "bgr24", "-s", "1918x1078",
                                           "-r", "29.970030", "-i", "pipe:0"};
    const std::vector<std::string> tail = {"-c:v", "libx264", "-crf", "21", "-preset", "medium",
                                           "-pix_fmt", "yuv420p", "file:/o/out.mkv"};
    auto with_audio = head;
    // Input 0 is the pipe with the repaired frames and input 1 the source file, used for its audio
    // alone. The "?" lets the run go on if that stream turns out to be absent.
    with_audio.insert(with_audio.end(), {"-i", "file:/v/in.mp4", "-map", "0:v:0", "-map",
                                         "1:a:0?", "-c:a", "copy"});
    with_audio.insert(with_audio.end(), tail.begin(), tail.end());
    EXPECT_EQ(core::_encoder_args("/v/in.mp4", "/o/out.mkv", 1918, 1078, 30000.0 / 1001, 21, true,
                                  std::nullopt),
              with_audio);
    auto silent = head;
    silent.insert(silent.end(), {"-map", "0:v:0"});
    silent.insert(silent.end(), tail.begin(), tail.end());
    EXPECT_EQ(core::_encoder_args("/v/in.mp4", "/o/out.mkv", 1918, 1078, 30000.0 / 1001, 21,
                                  false, std::nullopt),
              silent);
    // A shortened run stops the copied audio where the video stops.
    auto cut = core::_encoder_args("/v/in.mp4", "/o/out.mkv", 1918, 1078, 30000.0 / 1001, 21, true,
                                   5.0);
    // The 14 arguments of head take indexes 0 to 13, so this is the first one after them. Standing
    // before the second "-i", the limit applies to the source file and not to the piped frames.
    EXPECT_EQ(cut[14], "-t");
    EXPECT_EQ(cut[15], "5.000");
    EXPECT_EQ(cut[16], "-i");
}

TEST(PipelineArgs, QualityAndFrameCount) {
    EXPECT_EQ(core::crf_for_quality("high"), 18);
    EXPECT_EQ(core::crf_for_quality("medium"), 21);
    EXPECT_EQ(core::crf_for_quality("low"), 24);
    // An unknown quality name gets the same value as "high".
    EXPECT_EQ(core::crf_for_quality("ultra"), 18);
    EXPECT_EQ(core::_total_frames(25, 0.1), 2);   // 2.5 rounds to even
    EXPECT_EQ(core::_total_frames(25, 0.14), 4);  // 3.5 rounds to even
    // 0.25 would round to 0, but a run has at least one frame.
    EXPECT_EQ(core::_total_frames(25, 0.01), 1);
    EXPECT_EQ(core::_total_frames(30, 5), 150);
}

TEST(PipelineArgs, LogTailKeepsLast800BytesAsUtf8) {
    TempDir dir;
    const std::string path = dir.file("x.log");
    // "é" is two bytes; cutting through its first byte drops it.
    std::string text = std::string(1000, 'a') + "\xc3\xa9" + std::string(799, 'b');
    std::ofstream(path, std::ios::binary) << text;
    // The text is 1000 + 2 + 799 = 1801 bytes long, so the last 800 begin at the second byte of
    // "é". That byte is not valid UTF-8 on its own and is dropped, which leaves the 799 letters.
    EXPECT_EQ(core::_log_tail(path), std::string(799, 'b'));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "short \xff error";
    // The invalid byte disappears without a replacement character, so the spaces on both sides of
    // it remain.
    EXPECT_EQ(core::_log_tail(path), "short  error");
    EXPECT_EQ(core::_log_tail(dir.file("missing.log")), "");
}

TEST_F(Pipeline, BlurRepairsOnlyTheBoxAndCopiesAudioUnchanged) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 160;
    clip_opts.height = 120;
    clip_opts.seconds = 2;
    clip_opts.rate = 10;
    clip_opts.audio = true;
    // A low crf keeps the source close to the drawn picture, so that the differences measured
    // below come mainly from the repair and the new encoding.
    clip_opts.extra_output_args = {"-c:v", "libx264", "-crf", "10", "-c:a", "aac"};
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    std::vector<std::pair<int, int>> calls;
    const Result r = core::process_video(dir.file("in.mp4"), dir.file("out.mp4"),
                                         {Region(40, 30, 60, 40)}, core::MODE_BLUR, 100, "high",
                                         std::nullopt,
                                         [&](int d, int t) { calls.emplace_back(d, t); });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 20);
    EXPECT_EQ(r.output, dir.file("out.mp4"));
    // One call per frame, 2 seconds at 10 frames each. The number done counts from 1, so the last
    // call reports 20 of 20.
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
    // Leaves out the box with 2 more pixels on each side: 40 - 2 = 38 and 60 + 4 = 64. Compression
    // and the halved colour resolution let the blur spill slightly over its edge.
    outside(cv::Rect(38, 28, 64, 44)).setTo(0);
    for (int i : {0, 10, 19}) {
        // The expected picture is made by repairing the decoded source frame directly, without the
        // encoder. The limit of 3 allows for the loss from encoding.
        cv::Mat expected = src[i].clone();
        core::process_frame(expected, {Region(40, 30, 60, 40)}, core::MODE_BLUR, 100, 0);
        const cv::Rect box(40, 30, 60, 40);
        EXPECT_LT(mean_abs_diff(out[i](box), expected(box)), 3.0) << i;
        // Shows that the blur changes this box clearly; otherwise an untouched output could pass
        // the check above.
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
    // yuv444p allows odd sizes, which the encoder refuses for yuv420p, the format the pipeline
    // writes.
    clip_opts.extra_output_args = {"-c:v", "libx264", "-pix_fmt", "yuv444p"};
    testing_support::make_clip(dir.file("odd.mp4"), clip_opts);
    // The box reaches past the frame on the right and at the bottom, 60 + 20 = 80 against a width
    // of 65, and the run must still succeed.
    const Result r = core::process_video(dir.file("odd.mp4"), dir.file("out.mkv"),
                                         {Region(60, 40, 20, 20)}, core::MODE_MOSAIC, 50);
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
    const Result r = core::preview_clip(dir.file("in.mkv"), dir.file("pv.mp4"),
                                        {Region(0, 0, 10, 10)}, core::MODE_BLUR, 10, 1.0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 10);
    auto info = core::probe(dir.file("pv.mp4"));
    // The source lasts 3 seconds, so copying its audio in full would make the file far longer than
    // the 10 frames.
    EXPECT_LT(info.duration, 1.5);
    EXPECT_TRUE(info.has_audio);
    // A limit longer than the video processes the whole video.
    const Result whole = core::process_video(dir.file("in.mkv"), dir.file("all.mp4"), {},
                                             core::MODE_BLUR, 10, "low", 60.0);
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.frames, 30);
}

TEST_F(Pipeline, RotatedVideoComesOutTurned) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 64;
    clip_opts.height = 32;
    clip_opts.extra_output_args = {"-c:v", "libx264", "-crf", "5"};
    testing_support::make_clip(dir.file("plain.mp4"), clip_opts);
    // Only the rotation tag is added. The stored pictures stay 64x32, while the probed size is the
    // one shown to a viewer, 32x64.
    ASSERT_EQ(testing_support::run_ffmpeg({"-i", dir.file("plain.mp4"), "-c", "copy",
                                           "-metadata:s:v:0", "rotate=90", dir.file("rot.mp4")}),
              0);
    auto info = core::probe(dir.file("rot.mp4"));
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.height, 64);
    const Result r = core::process_video(dir.file("rot.mp4"), dir.file("out.mp4"),
                                         {Region(0, 0, 8, 8)}, core::MODE_MOSAIC, 0);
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
    // Starts at row 16 although the mosaic ends at row 8, which keeps its compression traces out
    // of the comparison.
    const cv::Rect away(0, 16, 32, 48);
    // Either direction is accepted, so the check is for a quarter turn and not for which way the
    // tag is read.
    const double d = std::min(mean_abs_diff(out[0](away), turned(away)),
                              mean_abs_diff(out[0](away), turned_ccw(away)));
    EXPECT_LT(d, 4.0);
}

TEST_F(Pipeline, OneFrameVideo) {
    TempDir dir;
    ClipSpec clip_opts;
    // 0.1 seconds at 10 frames per second is exactly one frame, so the first frame is also the
    // last.
    clip_opts.seconds = 0.1;
    clip_opts.rate = 10;
    testing_support::make_clip(dir.file("one.mp4"), clip_opts);
    const Result r = core::process_video(dir.file("one.mp4"), dir.file("out.mp4"),
                                         {Region(1, 1, 5, 5)}, core::MODE_BLUR, 50);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 1);
}

namespace {

void write_first_half(const fs::path& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    // The extra parentheses are needed, as without them the line would declare a function instead
    // of a string.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(to, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
}

}  // namespace

TEST_F(Pipeline, BadInputsFailReadablyAndLeaveNothing) {
    TempDir dir;
    // The temporary stream creates the file and closes it at the end of the statement, leaving it
    // empty.
    std::ofstream(dir.file("empty.mp4"));
    std::ofstream(dir.file("text.mp4")) << "hello, this is text\n";
    SKIP_WITHOUT_MEDIA("highway_dashcam_1280x720.mp4");
    // Half of a real file whose index sits at its end: nothing can be read.
    write_first_half(testing_support::media_dir() / "highway_dashcam_1280x720.mp4",
                     dir.file("half.mp4"));
    for (const char* name : {"missing.mp4", "empty.mp4", "text.mp4", "half.mp4"}) {
        const std::string out = dir.file(std::string("out-") + name);
        const Result r =
            core::process_video(dir.file(name), out, {Region(0, 0, 8, 8)}, core::MODE_BLUR, 1);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_FALSE(r.cancelled) << name;
        EXPECT_EQ(r.frames, 0) << name;
        EXPECT_FALSE(r.error.empty()) << name;
        // The result names the requested output even when the run failed and no such file exists.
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
    const Result r = core::process_video(dir.file("half.mp4"), dir.file("out.mp4"),
                                         {Region(0, 0, 8, 8)}, core::MODE_BLUR, 1, "low");
    ASSERT_TRUE(r.ok) << r.error;
    // The bounds ask for a partial result: a good number of frames, but not the whole film.
    EXPECT_GT(r.frames, 50);
    EXPECT_LT(r.frames, 185);
    // The reported count must match the frames that can really be read back, not the number the
    // file's index promises.
    EXPECT_EQ(static_cast<int>(testing_support::decode_frames(dir.file("out.mp4")).size()),
              r.frames);
}

TEST_F(Pipeline, EncoderFailureAndUnwritableFolder) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.audio = true;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    // ffmpeg picks the container from the file name, and WAV cannot hold H.264 video, so the
    // failure comes from the encoder and not from the input.
    Result r = core::process_video(dir.file("in.mp4"), dir.file("out.wav"), {Region(0, 0, 8, 8)},
                                   core::MODE_BLUR, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(fs::exists(dir.file("out.wav")));

    // Missing folders are not created; the message must say that the output cannot be written.
    r = core::process_video(dir.file("in.mp4"), dir.file("no/such/folder/out.mp4"),
                            {Region(0, 0, 8, 8)}, core::MODE_BLUR, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot write"), std::string::npos) << r.error;

    if (::geteuid() != 0) {  // permissions do not bind the superuser
        fs::create_directory(dir.path() / "locked");
        // The folder can be listed and entered, but no file can be created in it.
        fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        r = core::process_video(dir.file("in.mp4"), dir.file("locked/out.mp4"),
                                {Region(0, 0, 8, 8)}, core::MODE_BLUR, 1);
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
    // Puts an earlier result in place, to show that a cancelled run leaves it alone.
    std::ofstream(dir.file("out.mp4")) << "previous result";
    std::atomic<bool> cancel{false};
    // The callback sets the flag while frame 3 is being reported. The result must then say 3, so
    // the flag has to be noticed before a fourth frame is counted. The clip lasts 3 seconds, so
    // there are frames left to cancel.
    const Result r = core::process_video(
        dir.file("in.mp4"), dir.file("out.mp4"), {Region(0, 0, 8, 8)}, core::MODE_MOSAIC, 1,
        "high", std::nullopt, [&](int done, int) { if (done == 3) cancel = true; }, &cancel);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.frames, 3);
    // Cancelling is not a failure: ok is false, but the error text stays empty and only cancelled
    // tells the two apart.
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
    // The exception must stay inside the run: all 10 frames are written as if the callback had
    // returned normally.
    const Result r = core::process_video(dir.file("in.mp4"), dir.file("out.mp4"),
                                         {Region(0, 0, 8, 8)}, core::MODE_BLUR, 1, "high",
                                         std::nullopt,
                                         [](int, int) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frames, 10);
}

TEST_F(Pipeline, SourceIsNeverTheOutput) {
    TempDir dir;
    testing_support::make_clip(dir.file("in.mp4"), ClipSpec{});
    const auto size = fs::file_size(dir.file("in.mp4"));
    fs::create_symlink(dir.file("in.mp4"), dir.file("link.mp4"));
    // A hard link has its own name and nothing to resolve, so comparing paths is not enough; the
    // check has to recognise the same file on disk.
    fs::create_hard_link(dir.file("in.mp4"), dir.file("hard.mp4"));
    for (const std::string& dst :
         {dir.file("in.mp4"), dir.path().string() + "/./in.mp4", dir.file("link.mp4"),
          dir.file("hard.mp4")}) {
        const Result r =
            core::process_video(dir.file("in.mp4"), dst, {Region(0, 0, 8, 8)}, core::MODE_BLUR, 1);
        EXPECT_FALSE(r.ok) << dst;
        // A refusal for another reason would also make ok false, so the message has to mention the
        // source.
        EXPECT_NE(r.error.find("source"), std::string::npos) << r.error;
    }
    // The source must come through every attempt whole: same size as before and still readable as
    // a video.
    EXPECT_EQ(fs::file_size(dir.file("in.mp4")), size);
    EXPECT_TRUE(core::probe(dir.file("in.mp4")).ok());
}

TEST_F(Pipeline, NamesThatLookLikeOptionsOrProtocols) {
    TempDir dir;
    testing_support::make_clip(dir.file("-src.mp4"), ClipSpec{});
    // "concat:" is an ffmpeg protocol, and "pipe:1" below would mean standard output, so both must
    // be treated as plain file names.
    fs::copy_file(dir.file("-src.mp4"), dir.file("concat:x.mp4"));
    const fs::path old = fs::current_path();
    // The names have to be relative, as a full path would begin with "/" and hide the dash or the
    // prefix. The working folder belongs to the whole process, so it is set back before the checks
    // and before the temporary folder goes away.
    fs::current_path(dir.path());
    const Result a = core::process_video("-src.mp4", "-out.mp4", {Region(0, 0, 8, 8)},
                                         core::MODE_BLUR, 1);
    const Result b = core::process_video("concat:x.mp4", "pipe:1.mp4", {Region(0, 0, 8, 8)},
                                         core::MODE_BLUR, 1);
    fs::current_path(old);
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_TRUE(fs::exists(dir.path() / "-out.mp4"));
    // The file must exist under this exact name, which shows that the video did not go to standard
    // output.
    EXPECT_TRUE(fs::exists(dir.path() / "pipe:1.mp4"));
}
