/*
 * Checks how a video file is described, at two levels. The parsing and refusal helpers get literal
 * values, JSON text and ffmpeg messages, so those tests need no media; the probe and thumbnail
 * tests run on clips generated into a temporary directory, and one test reads sample clips.
 * Failures come back as values, not exceptions: a bad probe has ok() false, usually with a text in
 * error, and a missing thumbnail is an empty optional. A finished probe also carries the file's
 * size and modification time, which later decide whether it still describes that file.
 */
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <QJsonValue>

#include "core/media/video_info.h"
#include "core/media/video_info_internal.h"
#include "support/test_media.h"

using core::_parse_probe_json;
using testing_support::ClipSpec;
using testing_support::TempDir;

// A rate may come as a "num/den" text, a plain number in text or a JSON number. A zero
// denominator, text that is not a number and a missing value all give the fallback, which is 0
// unless the caller passes one; "30000/1001" gives about 29.97.
TEST(Frac, ParsesRatesAndFallsBack) {
    struct Case {
        QJsonValue v;
        double expected;
    } cases[] = {
        {QStringLiteral("30000/1001"), 30000.0 / 1001.0},
        {QStringLiteral("25/1"), 25.0},
        {QStringLiteral("30"), 30.0},
        {QStringLiteral("0/0"), 0.0},
        {QStringLiteral("5/0"), 0.0},
        {QStringLiteral("abc"), 0.0},
        {QStringLiteral("1/x"), 0.0},
        {QJsonValue(), 0.0},
        {QJsonValue(24), 24.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(core::_frac(c.v), c.expected);
    // The second argument replaces the default fallback of 0, so a caller can tell an unusable
    // rate from a real zero.
    EXPECT_DOUBLE_EQ(core::_frac(QStringLiteral("0/0"), -1.0), -1.0);
}

// The rate has three sources, tried in order: the average rate, then r_frame_rate, then the frame
// count divided by the duration. Each step here disables one more of them.
TEST(ProbeJson, FrameRateFallbacks) {
    auto r = _parse_probe_json("a", R"({"format":{"duration":"4.0"},"streams":[
        {"codec_type":"video","width":640,"height":360,"codec_name":"h264",
         "avg_frame_rate":"0/0","r_frame_rate":"30/1"}]})");
    EXPECT_DOUBLE_EQ(r.fps, 30.0);
    EXPECT_TRUE(r.ok());

    // Both rates are 0/0, so the count decides: 250 frames over 10 seconds give 25.
    r = _parse_probe_json("a", R"({"format":{"duration":"10.000000"},"streams":[
        {"codec_type":"video","width":640,"height":360,"avg_frame_rate":"0/0",
         "r_frame_rate":"0/0","nb_frames":"250"}]})");
    EXPECT_DOUBLE_EQ(r.fps, 25.0);

    // With no duration there is nothing to divide the 250 frames by, so the rate stays 0.
    r = _parse_probe_json("a", R"({"format":{},"streams":[
        {"codec_type":"video","width":640,"height":360,"avg_frame_rate":"0/0",
         "r_frame_rate":"0/0","nb_frames":"250"}]})");
    EXPECT_DOUBLE_EQ(r.fps, 0.0);
    EXPECT_TRUE(r.error.empty());
    // ok() is stricter than an empty error: a video without a usable rate carries no message and
    // still is not ok. Callers must test ok(), not just the text.
    EXPECT_FALSE(r.ok());
}

// The format's "N/A" does not count as a duration, and neither the audio track's 9.0 nor the small
// video's 0 may stand in for it. The 4x4 picture beats the 2x2 one, and its own 12.5 seconds are
// taken.
TEST(ProbeJson, DurationFromVideoStreamWhenFormatHasNone) {
    auto r = _parse_probe_json("a", R"({"format":{"duration":"N/A"},"streams":[
        {"codec_type":"audio","duration":"9.0"},
        {"codec_type":"video","width":2,"height":2,"avg_frame_rate":"25/1","duration":"0"},
        {"codec_type":"video","width":4,"height":4,"avg_frame_rate":"25/1","duration":"12.5"}]})");
    EXPECT_DOUBLE_EQ(r.duration, 12.5);
    EXPECT_EQ(r.width, 4);  // no stream is marked default: the largest picture is the video
}

TEST(ProbeJson, StreamWalk) {
    // Audio listed first, then a video stream without a width, then the real one.
    auto r = _parse_probe_json("p", R"({"format":{"duration":"3.5"},"streams":[
        {"codec_type":"audio","codec_name":"aac"},
        {"codec_type":"video","codec_name":"mjpeg","avg_frame_rate":"90000/1"},
        {"codec_type":"video","codec_name":"h264","width":1280,"height":720,
         "avg_frame_rate":"30000/1001"},
        {"codec_type":"video","codec_name":"png","width":300,"height":300,
         "avg_frame_rate":"1/1"},
        {"codec_type":"subtitle"}]})");
    EXPECT_EQ(r.path, "p");
    EXPECT_TRUE(r.has_audio);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 720);
    EXPECT_EQ(r.codec, "h264");
    // 30000/1001 is 29.97003, so the comparison needs a small tolerance. The rates of the streams
    // passed over, 90000/1 and 1/1, must not leak in.
    EXPECT_NEAR(r.fps, 29.97, 0.001);
    EXPECT_DOUBLE_EQ(r.duration, 3.5);
    EXPECT_TRUE(r.ok());

    // A cover picture is never the video, wherever it is listed.
    r = _parse_probe_json("p", R"({"streams":[
        {"index":0,"codec_type":"video","codec_name":"mjpeg","width":500,"height":500,
         "avg_frame_rate":"0/0","r_frame_rate":"90000/1","disposition":{"attached_pic":1}},
        {"index":1,"codec_type":"video","codec_name":"h264","width":640,"height":480,
         "avg_frame_rate":"25/1"},
        {"index":2,"codec_type":"audio","codec_name":"pcm_s16le"},
        {"index":3,"codec_type":"audio","codec_name":"aac"}]})");
    EXPECT_EQ(r.codec, "h264");
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.video_index, 1);
    EXPECT_EQ(r.audio_codec, "pcm_s16le");  // the first audio track's
}

// Two rates are kept: fps is the reported average, while frame_rate is the exact fraction the work
// is done at, with frame_rate_fps as its numeric value.
TEST(ProbeJson, ColourDescriptionAndWorkingRate) {
    auto r = _parse_probe_json("p", R"({"streams":[{"index":0,"codec_type":"video","width":8,
        "height":8,"pix_fmt":"yuvj420p","color_range":"pc","color_space":"bt709",
        "color_transfer":"bt709","color_primaries":"bt709",
        "r_frame_rate":"30/1","avg_frame_rate":"1080000/36007"}]})");
    EXPECT_EQ(r.color_space, "bt709");
    EXPECT_EQ(r.color_primaries, "bt709");
    EXPECT_EQ(r.color_transfer, "bt709");
    EXPECT_TRUE(r.full_range());
    EXPECT_NEAR(r.fps, 29.994, 0.001);  // the average, as reported
    // 1080000/36007 is about 29.994, within 0.02 percent of 30, so the stream counts as constant
    // and the nominal 30/1 is used.
    EXPECT_EQ(r.frame_rate, "30/1");    // a constant-rate stream works at its true rate
    // Untagged stays untagged; a variable-rate stream works at its average.
    r = _parse_probe_json("p", R"({"streams":[{"codec_type":"video","width":8,"height":8,
        "pix_fmt":"yuv420p","color_range":"unknown","color_space":"unknown",
        "r_frame_rate":"30/1","avg_frame_rate":"900/59"}]})");
    // The word "unknown" is stored as an empty string, so later code has a single way to see that
    // a tag is absent.
    EXPECT_EQ(r.color_space, "");
    EXPECT_EQ(r.color_range, "");
    EXPECT_FALSE(r.full_range());
    // 900/59 is about 15.25, roughly half the nominal 30. Working at 30/1 would misjudge the
    // timing, so the average is kept, still as a fraction.
    EXPECT_EQ(r.frame_rate, "900/59");
    EXPECT_NEAR(r.frame_rate_fps, 15.254, 0.001);
    // A yuvj format without a range tag is full range.
    r = _parse_probe_json("p", R"({"streams":[{"codec_type":"video","width":8,"height":8,
        "pix_fmt":"yuvj422p","avg_frame_rate":"25/1","r_frame_rate":"25/1"}]})");
    // Here the pixel format alone decides, since the JSON has no color_range at all. The first
    // case had both signs of full range.
    EXPECT_TRUE(r.full_range());
}

// ffmpeg turns the picture upright while decoding, so the probed size must be the size after the
// turn. 1920x1080 becomes 1080x1920 for 90, -90 and 270 degrees and stays as it is for 0 and 180.
// The angle may come from the display matrix or from a rotate tag.
TEST(ProbeJson, QuarterTurnsSwapTheDecodedSize) {
    struct Case {
        const char* side;
        int w, h;
    } cases[] = {
        {R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}])", 1080, 1920},
        {R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":90}])", 1080, 1920},
        {R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":180}])", 1920, 1080},
        {R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":270}])", 1080, 1920},
        {R"("tags":{"rotate":"90"})", 1080, 1920},
        {R"("tags":{"rotate":"0"})", 1920, 1080},
    };
    for (const auto& c : cases) {
        // The case's text goes in as the last member of the stream object, so it must be a
        // complete "key":value pair without a trailing comma.
        const std::string json = std::string(R"({"streams":[{"codec_type":"video","width":1920,)") +
                                 R"("height":1080,"avg_frame_rate":"30/1",)" + c.side + "}]}";
        auto r = _parse_probe_json("p", json);
        EXPECT_EQ(r.width, c.w) << c.side;
        EXPECT_EQ(r.height, c.h) << c.side;
    }
}

// Whatever text the parser is given, it returns a result with an error set and does not throw. An
// object without streams and one with audio alone give the same message.
TEST(ProbeJson, FailuresAreValues) {
    EXPECT_EQ(_parse_probe_json("p", "{}").error, "no video stream");
    EXPECT_EQ(_parse_probe_json("p", R"({"streams":[{"codec_type":"audio"}]})").error,
              "no video stream");
    auto r = _parse_probe_json("p", "garbage");
    EXPECT_NE(r.error.find("not JSON"), std::string::npos) << r.error;
    EXPECT_FALSE(r.ok());
    // Empty input must fail too, but its wording is left open.
    r = _parse_probe_json("p", "");
    EXPECT_FALSE(r.error.empty());
    // Invalid UTF-8 inside a string is dropped rather than failing the parse.
    r = _parse_probe_json("p",
                          "{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h\xff"
                          "264\",\"width\":8,\"height\":8,\"avg_frame_rate\":\"5/1\"}]}");
    // The byte 0xff sits between "h" and "264", and dropping it leaves the plain codec name. The
    // literal is split right after \xff because a hex escape would otherwise swallow the digits
    // 264 as well.
    EXPECT_EQ(r.codec, "h264");
}

TEST(Probe, GeneratedClipWithAndWithoutAudio) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 96;
    clip_opts.height = 64;
    clip_opts.seconds = 2;
    clip_opts.rate = 15;
    clip_opts.audio = true;
    testing_support::make_clip(dir.file("a.mkv"), clip_opts);
    auto r = core::probe(dir.file("a.mkv"));
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.width, 96);
    EXPECT_EQ(r.height, 64);
    EXPECT_DOUBLE_EQ(r.fps, 15.0);
    // A container's duration need not be exactly the two seconds asked for, hence the tolerance.
    EXPECT_NEAR(r.duration, 2.0, 0.1);
    EXPECT_TRUE(r.has_audio);
    // Only the audio switch and the container change; the other options carry over from the first
    // clip.
    clip_opts.audio = false;
    testing_support::make_clip(dir.file("b.mp4"), clip_opts);
    r = core::probe(dir.file("b.mp4"));
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.has_audio);
}

// A probe kept for later stands for the file only while the file keeps its
// size and modification time.
TEST(Probe, AKeptProbeFitsTheFileUntilItChanges) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 1;
    testing_support::make_clip(dir.file("a.mp4"), clip_opts);
    const core::VideoInfo info = core::probe(dir.file("a.mp4"));
    ASSERT_TRUE(info.ok()) << info.error;
    EXPECT_TRUE(core::probe_still_fits(info, dir.file("a.mp4")));
    EXPECT_FALSE(core::probe_still_fits(info, dir.file("b.mp4")));  // another file
    // Zero size and time mean that no file was measured, so such a description must not match even
    // a file with the right path.
    core::VideoInfo made_up = info;                                // not from probe
    made_up.file_size = 0;
    made_up.file_modified = 0;
    EXPECT_FALSE(core::probe_still_fits(made_up, dir.file("a.mp4")));
    const auto when = std::filesystem::last_write_time(dir.file("a.mp4"));
    // The time is moved by a full second explicitly, so the change shows whatever the file
    // system's time resolution is. The content and size stay the same.
    std::filesystem::last_write_time(dir.file("a.mp4"), when + std::chrono::seconds(1));
    EXPECT_FALSE(core::probe_still_fits(info, dir.file("a.mp4")));  // touched
    const core::VideoInfo again = core::probe(dir.file("a.mp4"));
    EXPECT_TRUE(core::probe_still_fits(again, dir.file("a.mp4")));
    // One byte more under the same time.
    std::ofstream(dir.file("a.mp4"), std::ios::app) << "x";
    using Time = std::filesystem::file_time_type;
    // Appending also changed the modification time, so the recorded one is put back and the size
    // is left as the only difference. The temporary stream above has closed by the end of its
    // statement, so its write cannot alter the time afterwards.
    std::filesystem::last_write_time(dir.file("a.mp4"),
                                     Time(Time::duration(again.file_modified)));
    EXPECT_FALSE(core::probe_still_fits(again, dir.file("a.mp4")));  // grown
}

// The HEVC clip is the one without sound, so has_audio is checked both ways on real files.
// Durations get a lower bound only.
TEST(Probe, RealClipsOfEveryContainer) {
    struct Case {
        const char* name;
        int w, h;
        bool audio;
        const char* codec;
    } cases[] = {
        {"marathon_city_street_960x540.mkv", 960, 540, true, "h264"},
        {"flower_macro_960x540.webm", 960, 540, true, "vp8"},
        {"stream_of_water_480x360.mov", 480, 360, true, "h264"},
        {"overcast_sky_pine_1920x1080_hevc.mp4", 1920, 1080, false, "hevc"},
    };
    for (const auto& c : cases) {
        SKIP_WITHOUT_MEDIA(c.name);
        auto r = core::probe((testing_support::media_dir() / c.name).string());
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error;
        EXPECT_EQ(r.width, c.w) << c.name;
        EXPECT_EQ(r.height, c.h) << c.name;
        EXPECT_EQ(r.has_audio, c.audio) << c.name;
        EXPECT_EQ(r.codec, c.codec) << c.name;
        EXPECT_GT(r.duration, 1.5) << c.name;
    }
}

TEST(Probe, BadFilesGiveReadableErrors) {
    TempDir dir;
    // A temporary stream that is opened and dropped at once leaves a file of zero bytes.
    std::ofstream(dir.file("empty.mp4"));
    std::ofstream(dir.file("text.mp4")) << "this is not a video\n";
    for (const char* name : {"missing.mp4", "empty.mp4", "text.mp4"}) {
        auto r = core::probe(dir.file(name));
        EXPECT_FALSE(r.ok()) << name;
        EXPECT_FALSE(r.error.empty()) << name;
    }
    // A missing file has its own message, while a file that is no video ends like a probe that
    // found no video stream.
    EXPECT_EQ(core::probe(dir.file("missing.mp4")).error, "no such file");
    EXPECT_EQ(core::probe(dir.file("text.mp4")).error, "no video stream");
}

// ffmpeg would take "-i.mp4" for an option, "concat:" for a list of inputs and "pipe:0" for
// standard input. Files really bearing these names must be opened as files.
TEST(Probe, NamesThatLookLikeOptionsOrProtocolsAreFiles) {
    TempDir dir;
    ClipSpec clip_opts;
    testing_support::make_clip(dir.file("real.mp4"), clip_opts);
    for (const char* name : {"-i.mp4", "concat:real.mp4|real.mp4", "pipe:0"}) {
        std::filesystem::copy_file(dir.file("real.mp4"), dir.file(name));
        auto r = core::probe(dir.file(name));
        EXPECT_TRUE(r.ok()) << name << ": " << r.error;
        // The options are left at their defaults, and 64 is the width such a clip has.
        EXPECT_EQ(r.width, 64) << name;
    }
    // A name that would be a protocol, for a file that does not exist, fails plainly.
    EXPECT_FALSE(core::probe("concat:" + dir.file("real.mp4") + "|" + dir.file("real.mp4")).ok());
}

TEST(Thumbnail, ScaledToWidthWithEvenHeight) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 2560;
    clip_opts.height = 1440;
    clip_opts.seconds = 1.5;
    // Two frames per second keep this large clip down to about three frames.
    clip_opts.rate = 2;
    testing_support::make_clip(dir.file("big.mp4"), clip_opts);
    auto png = core::extract_thumbnail(dir.file("big.mp4"), 1.0, 176);
    ASSERT_TRUE(png);
    cv::Mat img = cv::imdecode(*png, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(img.cols, 176);
    // 176 * 1440 / 2560 is 99, which is odd, so the height becomes 100.
    EXPECT_EQ(img.rows, 100);
}

// The clip lasts half a second, so the frame asked for at 1.0 lies past its end and the first
// frame has to serve.
TEST(Thumbnail, ShortVideoFallsBackToFirstFrameAndBadFileGivesNothing) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 0.5;
    testing_support::make_clip(dir.file("short.mp4"), clip_opts);
    auto png = core::extract_thumbnail(dir.file("short.mp4"), 1.0, 8);
    ASSERT_TRUE(png);
    cv::Mat img = cv::imdecode(*png, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(img.cols, 16);  // never narrower than 16
    std::ofstream(dir.file("text.mp4")) << "nope";
    EXPECT_FALSE(core::extract_thumbnail(dir.file("text.mp4")));
}

TEST(Refusal, NamesTheFileAndWhyItIsRefused) {
    struct Case {
        const char* label;
        std::string format;
        int width;
        int height;
        double rate;
        std::string expected;  // empty: accepted
    };
    // The two size limits are tested apart. 8192x4880 is 39,976,960 pixels and passes; 8000x6000
    // has both sides under 8192 but 48,000,000 pixels; 8200x100 has few pixels and fails on its
    // width alone.
    const std::vector<Case> table = {
        {"an ordinary MP4", "mov,mp4,m4a,3gp,3g2,mj2", 1920, 1080, 30, ""},
        {"8192 x 4880 is within both caps", "matroska,webm", 8192, 4880, 60, ""},
        {"240 fps is the most", "mpegts", 640, 480, 240, ""},
        {"a playlist", "hls", 640, 480, 30, "is a \"hls\" file, not a video container"},
        {"too wide", "avi", 8200, 100, 30, "declares a 8200x100 picture"},
        {"too many pixels", "avi", 8000, 6000, 30, "declares a 8000x6000 picture"},
        {"too fast", "matroska,webm", 64, 48, 30000, "declares 30000 frames per second"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        core::VideoInfo info;
        // The name holds a real escape character, and ESC [2J clears a terminal. A message must
        // show it as readable text instead of sending it on.
        info.path = "/videos/clip\x1b[2J.mkv";
        info.format_name = c.format;
        info.width = c.width;
        info.height = c.height;
        info.fps = c.rate;
        // Both rates are set alike, so the result does not depend on which of them is compared
        // with the limit.
        info.frame_rate_fps = c.rate;
        const std::string why = core::_refusal(info);
        if (c.expected.empty()) {
            EXPECT_EQ(why, "");
        } else {
            // rfind with position 0 matches only at the start, so this also proves that the
            // message begins with the bare file name, without its folder.
            EXPECT_EQ(why.rfind("clip\\x1b[2J.mkv ", 0), 0u) << why;  // the name, escaped
            EXPECT_NE(why.find(c.expected), std::string::npos) << why;
        }
    }
}

// The name is the word before the @ on the line that complains about the whitelist. Other ffmpeg
// errors and empty text give an empty string, meaning that no demuxer was refused.
TEST(Refusal, FindsTheRefusedDemuxerInFfprobesComplaint) {
    EXPECT_EQ(core::_refused_demuxer(
                  "[concat @ 0x5603] Format not on whitelist 'mov,mp4,m4a,3gp,3g2,mj2'\n"),
              "concat");
    EXPECT_EQ(core::_refused_demuxer("[hls @ 0x1] Opening 'x' for reading\n"
                                     "[hls @ 0x1] Format not on whitelist 'mov'\n"),
              "hls");
    EXPECT_EQ(core::_refused_demuxer("file:/x.mp4: Invalid data found when processing input\n"),
              "");
    EXPECT_EQ(core::_refused_demuxer(""), "");
}

// The size is read out of ffmpeg's own message, so it is known even though no picture was decoded.
// Another complaint, or a size that is not made of numbers, gives no value rather than a zero
// size.
TEST(Refusal, FindsThePictureSizeTheDecoderWouldNotAllocate) {
    const auto size = core::_refused_picture(
        "[rawvideo @ 0x5643] [IMGUTILS @ 0x7fff] Picture size 16000x16000 exceeds specified max "
        "pixel count 40000000, see the documentation if you wish to increase it\n");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(16000, 16000));
    EXPECT_FALSE(core::_refused_picture("[rawvideo @ 0x5643] width is not set\n"));
    EXPECT_FALSE(core::_refused_picture("Picture size axb exceeds specified max pixel count 4"));
}
