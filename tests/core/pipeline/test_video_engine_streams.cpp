// The pipeline against its sources' timing and streams: variable and late
// starting video, cover art and several audio tracks, every input container,
// temporary files, and the audio of a job limited to its first seconds.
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

// A clip whose luma counts its source frames: frame n is 20 + n.
std::string counting_filter(int rate, double seconds, int w = 64, int h = 48) {
    // One luma byte thus tells which source frame is being shown. The longest clip here has 150
    // frames, so luma ends at 20 + 149 = 169; a count above 235 would no longer fit in the byte.
    // Neutral chroma keeps the picture grey.
    return "color=black:size=" + std::to_string(w) + "x" + std::to_string(h) +
           ":rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
           ",geq=lum='20+N':cb=128:cr=128";
}

// The source has 60 frames in 4 s: 0 to 29, then 30, 33 and so on up to 117. The output has a
// constant rate, so the engine must repeat or drop frames by their timestamps. Treating the frames
// as evenly spaced would drift further from the source with every second.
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
    // The run is expected to write at the probed rate, so output frame k stands for the time k /
    // rate.
    const double rate = info.frame_rate_fps;
    // Source frame shown at time t: n = 30 t in the first second, then the
    // last multiple of 3 not after it.
    auto shown_at = [](double t) {
        // The small addition keeps a product such as 3.8 x 30 from falling to 113 when floating
        // point puts it just under 114.
        const int n = static_cast<int>(std::floor(t * 30 + 1e-6));
        // For example, t = 0.5 gives 15, and t = 3.5 gives 105, which is itself a multiple of 3.
        // Frames 118 and 119 were never in the source, so nothing later than 117 can be shown.
        return n < 30 ? n : std::min(117, n - n % 3);
    };
    for (double t : {0.5, 1.5, 2.5, 3.5, 3.8}) {
        // The output frame nearest to t. The times reach from the dense first second almost to the
        // end, where a drift would have grown largest.
        const int k = static_cast<int>(std::lround(t * rate));
        ASSERT_LT(k, static_cast<int>(frames.size())) << t;
        // Row 32, column 32 of the luma plane, well away from the 4 x 4 box in the corner. The
        // cast matters because char may be signed, and a luma of 128 or more would then come out
        // negative.
        const int n = static_cast<unsigned char>(frames[k][32 * 64 + 32]) - 20;
        // Within one output frame of the picture a player shows at that time.
        EXPECT_LE(std::abs(n - shown_at(t)), static_cast<int>(std::ceil(30 / rate))) << t;
    }
    // The last source frame is in, and the video lasts as long as the source.
    EXPECT_NEAR(static_cast<unsigned char>(frames.back()[32 * 64 + 32]) - 20, 117, 1);
    // Allows one output frame of rounding, plus a millisecond because the container stores times
    // coarsely.
    EXPECT_NEAR(frames.size() / rate, info.duration, 1.0 / rate + 1e-3);
}

// The video starts 46 ms after the audio, which is 0.046 x 30 = 1.38 frames. The engine must keep
// that gap; starting both streams at zero would play the picture early against the sound.
TEST_F(Pipeline, LateStartingVideoKeepsItsPlaceAgainstTheAudio) {
    TempDir dir;
    const std::string src = dir.file("late.mkv");
    // -itsoffset applies to the input that follows it, so only the video is moved. Passthrough
    // keeps those timestamps instead of fitting them to a regular grid.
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
        // Adding 0.5 before the floor rounds to the nearest frame. k = 0 gives floor(-0.88) = -1,
        // which is raised to 0, the first picture; k = 2 gives floor(1.12) = 1; k = 140 gives 139.
        const int expected = std::max(0, static_cast<int>(std::floor(k - 0.046 * 30 + 0.5)));
        EXPECT_LE(std::abs(n - expected), 1) << k;
    }
    // The source's 5 s x 30 fps are frames 0 to 149. Keeping the late start must not cost the last
    // of them.
    EXPECT_EQ(static_cast<unsigned char>(frames.back()[32 * 64 + 32]) - 20, 149);
}

// Three things that could mislead the choice of streams in one file: a still picture listed as the
// first video stream, a 10-bit 4:2:2 format that has to be reduced, and a second audio track.
TEST_F(Pipeline, CoverArtTenBitAndFirstOfSeveralAudioTracks) {
    TempDir dir;
    const std::string cover = dir.file("cover.png");
    // At 320 x 320 the cover is larger than the 96 x 64 video, so choosing the stream by size
    // would pick the wrong one just as surely as choosing the first.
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
    // Input 1 is the cover, and mapping it first makes it video stream 0 of the new file, where
    // the attached_pic mark tells it apart. The audio option is more specific than the general
    // copy, so the FLAC tracks become AAC while the video is copied.
    ASSERT_EQ(testing_support::run_ffmpeg({"-i", src, "-i", cover, "-map", "1:v", "-map", "0:v",
                                           "-map", "0:a", "-c", "copy", "-c:a", "aac",
                                           "-disposition:v:0", "attached_pic", with_cover}),
              0);
    const core::VideoInfo info = core::probe(with_cover);
    ASSERT_TRUE(info.ok()) << info.error;
    // A width of 96 means that the real video was probed; the cover would give 320.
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
    // Compares from column 40 to the right edge. The box ends at column 30, and the limit leaves
    // room for the step down to 8 bits with less chroma.
    EXPECT_LT(mean_abs_diff(a[0](cv::Rect(40, 0, 56, 64)), b[0](cv::Rect(40, 0, 56, 64))), 6.0);
    // The first audio track is the one copied.
    auto exe = core::get_ffmpeg_exe();
    // Digests the packets of one stream as they are stored, without decoding them. Equal values
    // therefore mean that the track was copied, while a re-encode would change them.
    auto md5 = [&](const std::string& path, const char* map) {
        return core::run_process(
                   *exe,
                   {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-map",
                    map, "-c", "copy", "-f", "md5", "pipe:1"},
                   std::chrono::seconds(30))
            .out;
    };
    EXPECT_EQ(md5(dir.file("out.mp4"), "0:a:0"), md5(with_cover, "0:a:0"));
    // Shows that the digests tell the two tracks apart, without which the line above would prove
    // little.
    EXPECT_NE(md5(dir.file("out.mp4"), "0:a:0"), md5(with_cover, "0:a:1"));
}

// Runs each kind of source twice, once keeping its format and once to MP4. Whatever the source's
// codecs are, the result must be H.264 and still have its audio.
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
    // Ties the table to the engine's own list, in size and in order. An extension added there
    // fails here until it gets a row with its codecs.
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
            // The path is built by the same function that batch jobs use, so its choice of
            // extension is tested together with the encode.
            const auto out = core::build_output_path(path, dir.path().string(), core::NAMING_SUFFIX,
                                                     fmt, 1, core::DUP_OVERWRITE);
            ASSERT_TRUE(out);
            if (fmt == core::FORMAT_ORIGINAL && std::string(src.ext) == ".webm") {
                // WebM does not allow H.264, which is what the engine writes, so keeping the
                // original format has to fall back to Matroska here.
                EXPECT_EQ(fs::path(*out).extension(), ".mkv");
            }
            const Result r = core::process_video(testing_support::make_job(
                path, *out, {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 10));
            EXPECT_TRUE(r.ok) << src.ext << " -> " << *out << ": " << r.error;
            // There is no output to probe after a failure. Going on to the next format still
            // reports on the other containers in the same run.
            if (!r.ok) continue;
            const core::VideoInfo info = core::probe(*out);
            EXPECT_EQ(info.codec, "h264") << *out;
            EXPECT_TRUE(info.has_audio) << *out;
            // The sources are all called `in`, so outputs of different sources can have the same
            // name. Removing each one makes sure the next probe does not read an older result.
            fs::remove(*out);
        }
    }
}

// The source's PCM track is not copied into the MP4 preview but encoded to AAC, while the full
// colour range must still be carried over.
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

// The temporary files exist only while the job runs, so they are looked at from inside the
// progress callback. Their permissions are stored there and judged after the run.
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
            // One look is enough. At the first frame the logs and the unfinished output are
            // already in place.
            if (done != 1) return;
            for (const auto& f :
                 testing_support::files_with_prefix(fs::temp_directory_path(), "clearframe-"))
                seen.push_back(fs::status(f).permissions());
            for (const auto& f : testing_support::files_with_prefix(dir.path(), ".part-")) {
                // symlink_status does not follow links, so a link that points to a folder would
                // not pass as one.
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(f)));
                folders.push_back(fs::status(f).permissions());
            }
        }));
    ASSERT_TRUE(r.ok) << r.error;
    // The count also depends on the temp folder holding no `clearframe-` files of another run at
    // that moment.
    ASSERT_EQ(seen.size(), 2u);  // two logs
    // The mask drops the set-user, set-group and sticky bits, leaving the nine ordinary ones.
    // Those must be exactly 0600: no rights for the group or for others.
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
    // Has ffmpeg decode, mix down and resample the track to raw samples on its standard output, so
    // an index divided by `rate` is a time in seconds.
    const auto r = core::run_process(
        *core::get_ffmpeg_exe(),
        {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-map", "0:a:0",
         "-ac", "1", "-ar", std::to_string(rate), "-f", "s16le", "pipe:1"},
        std::chrono::seconds(30));
    // Two bytes make a sample, and an odd last byte is dropped. No output from ffmpeg gives an
    // empty vector. The copy takes the bytes as they come, which relies on a little-endian
    // machine.
    std::vector<int16_t> samples(r.out.size() / 2);
    std::memcpy(samples.data(), r.out.data(), samples.size() * 2);
    return samples;
}

}  // namespace

// A job writing only its first seconds (the preview, `--seconds`) takes the
// audio from its own input to the encoder: it must still start with the
// picture and run to the end of the video.
TEST_F(Pipeline, ShortJobKeepsItsAudioCompleteAndInStep) {
    // The picture and the sound change at the same moment, 1 s, so one file shows both whether the
    // audio is complete and whether it is in step.
    TempDir dir;
    // Black and silent until 1 s, then white and a tone.
    ASSERT_EQ(testing_support::run_ffmpeg(
                  {"-y", "-f", "lavfi", "-i",
                   "color=c=black:s=96x64:r=30:d=3,drawbox=enable='gte(t,1)':c=white:t=fill",
                   "-f", "lavfi", "-i", "aevalsrc='if(gte(t,1),0.5*sin(2*PI*440*t),0)':s=48000:d=3",
                   "-c:v", "libx264", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac",
                   dir.file("in.mp4")}),
              0);
    // The cut must come after the change at 1 s for the switch to be in the output. 1.5 s x 30 fps
    // gives the 45 frames expected below, and the change falls on frame 30.
    const double seconds = 1.5;
    for (const core::RemovalMode mode : {core::RemovalMode::smart_fill, core::RemovalMode::blur}) {
        SCOPED_TRACE(core::mode_name(mode));
        core::Job job = testing_support::make_job(dir.file("in.mp4"), dir.file("out.mp4"),
                                                  {Region(4, 4, 20, 12)}, mode, 60);
        job.max_seconds = seconds;
        // Both modes write to the same out.mp4, so the second run finds the first one's file
        // there.
        job.replace_existing = true;
        const Result r = core::process_video(job, {});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.frames, 45);
        // The audio is copied, not re-encoded, and lasts as long as the video.
        const auto out = core::probe(dir.file("out.mp4"));
        ASSERT_TRUE(out.has_audio);
        EXPECT_EQ(out.audio_codec, "aac");
        const std::vector<int16_t> audio = decode_audio(dir.file("out.mp4"), 48000);
        // Copied AAC can be cut only between packets. One packet is 1024 samples, about 21 ms at
        // 48 kHz, so 30 ms allows for one packet but not for two.
        EXPECT_NEAR(audio.size() / 48000.0, seconds, 0.03);
        // The tone starts with the white picture (within a frame).
        const auto loud = std::find_if(audio.begin(), audio.end(),
                                       [](int16_t s) { return std::abs(s) > 3000; });
        ASSERT_NE(loud, audio.end());
        // The tone peaks at about half of 32767, so it passes 3000 in well under a millisecond,
        // while coding noise in the silent part stays below. The first loud sample is therefore a
        // good measure of where the tone starts.
        const double tone_at = (loud - audio.begin()) / 48000.0;
        const std::vector<cv::Mat> frames = testing_support::decode_frames(dir.file("out.mp4"));
        ASSERT_EQ(frames.size(), 45u);
        int white = -1;
        // Stops at the first bright frame. The patch lies to the right of and below the repaired
        // box, so neither mode can affect it, and one channel is enough to tell black from white.
        for (std::size_t i = 0; i < frames.size() && white < 0; ++i)
            if (cv::mean(frames[i](cv::Rect(40, 30, 40, 30)))[0] > 128) white = static_cast<int>(i);
        // Frame 30 at 30 fps is exactly 1 s. A -1 here would mean that no white frame was found.
        ASSERT_EQ(white, 30);
        EXPECT_NEAR(tone_at, white / 30.0, 1.0 / 30);
    }
}
