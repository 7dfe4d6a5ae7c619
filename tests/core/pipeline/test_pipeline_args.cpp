// The exact command lines the pipeline gives its decoder and encoder.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "core/pipeline/video_engine_internal.h"
#include "support/test_media.h"

using testing_support::TempDir;

// These tests pin down the argument lists handed to ffmpeg and ffprobe, and the small calculations
// behind them: frame counts, frame caps, quality values and the tail of a log. Most build a whole
// expected list and compare it element by element, so a change in the order of options fails as
// surely as a change in a value. The source's own options come from ffmpeg_input_args and are
// spliced into the expected lists, so these tests check where that block stands rather than what
// it holds.
TEST(PipelineArgs, DecoderCommandLine) {
    const auto a = core::_decoder_args("/v/in.mp4", 12.5, 2, "30000/1001", false);
    // The source is opened as every input is (plain file, accepted containers only).
    std::vector<std::string> expected = {"-hide_banner", "-loglevel", "error", "-t", "12.500"};
    const auto input = core::ffmpeg_input_args("/v/in.mp4");
    expected.insert(expected.end(), input.begin(), input.end());
    expected.insert(expected.end(),
                    {"-map", "0:2", "-fps_mode", "cfr", "-r", "30000/1001", "-f", "rawvideo",
                     "-pix_fmt", "yuv420p", "-an", "-sn", "-dn", "pipe:1"});
    EXPECT_EQ(a, expected);
    // The path is the block's last element, and its file: prefix makes ffmpeg read it as a local
    // file even if the name looks like a protocol.
    EXPECT_EQ(input.back(), "file:/v/in.mp4");
    // Full-range sources stay full range.
    const auto full = core::_decoder_args("/v/in.mp4", 1, -1, "25/1", true);
    // A stream index of -1 leaves out -map altogether, so ffmpeg picks the stream itself; index 2
    // above became 0:2.
    EXPECT_EQ(std::count(full.begin(), full.end(), "-map"), 0);
    EXPECT_NE(std::find(full.begin(), full.end(), "yuvj420p"), full.end());
}

TEST(PipelineArgs, PacketCountAndFrameCap) {
    const auto input = core::ffmpeg_input_args("/v/in.mkv");
    const auto whole = core::_count_packets_args("/v/in.mkv", 3, std::nullopt);
    std::vector<std::string> expected = {"-v",
                                         "error",
                                         "-select_streams",
                                         "3",
                                         "-count_packets",
                                         "-show_entries",
                                         "stream=nb_read_packets",
                                         "-of",
                                         "csv=p=0"};
    expected.insert(expected.end(), input.begin(), input.end());
    EXPECT_EQ(whole, expected);
    // A shortened run counts only what it reads, and a second more.
    const auto cut = core::_count_packets_args("/v/in.mkv", -1, 5.0);
    // Index 3 is the value of -select_streams. With -1 it falls back to the first video stream,
    // while a known index is passed as it is, like the 3 above.
    EXPECT_EQ(cut[3], "v:0");
    EXPECT_NE(std::search(cut.begin(), cut.end(), input.begin(), input.end()), cut.end());
    const auto ri = std::find(cut.begin(), cut.end(), "-read_intervals");
    ASSERT_NE(ri, cut.end());
    // The limit of 5.0 plus one second gives 6.000; the leading %+ tells ffprobe to read that long
    // from the start.
    EXPECT_EQ(*(ri + 1), "%+6.000");
    // Four frames a packet and half a minute of slack at the rate.
    EXPECT_EQ(core::_frame_cap(2, 30), 2 * 4 + 900);
    EXPECT_EQ(core::_frame_cap(1000, 25), 4000 + 750);
    // An unknown count (-1) with no rate gives 0, not the -4 that four frames a packet would make
    // of it.
    EXPECT_EQ(core::_frame_cap(-1, 0), 0);
}

TEST(PipelineArgs, ShortLimitedRunsSkipThePacketCount) {
    // Whole runs and long limited ones count; a run of at most the slack does
    // not, because the cap without a single packet already holds every frame
    // it may write.
    const struct {
        std::optional<double> limited;
        bool counts;
    } table[] = {{std::nullopt, true}, {5.0, false}, {1.0, false},
                 {30.0, false},        {30.5, true}, {3600.0, true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.limited ? *row.limited : -1.0);
        // The limit is inclusive: 30.0 seconds skips the count, 30.5 needs it. At 30 fps the cap
        // without packets is 900 frames, exactly 30 seconds, while 30.5 seconds would need 915.
        EXPECT_EQ(core::_packet_count_needed(row.limited), row.counts);
        // Rows that do count have no bound to check here, and the row without a limit has no value
        // to dereference below.
        if (row.counts || !row.limited) continue;
        for (double fps : {1.0, 23.976, 30.0, 59.94, core::MAX_FRAME_RATE})
            EXPECT_LE(core::_total_frames(fps, *row.limited), core::_frame_cap(0, fps)) << fps;
    }
}

TEST(PipelineArgs, EncoderCommandLineWithAndWithoutAudio) {
    core::EncoderSetup e;
    e.out_w = 1918;
    e.out_h = 1078;
    e.rate = "30000/1001";
    e.crf = 21;
    e.has_audio = true;
    e.audio_codec = "aac";
    const std::vector<std::string> head = {"-hide_banner", "-loglevel", "error", "-y"};
    const std::vector<std::string> raw = {"-f",         "rawvideo", "-pix_fmt",   "yuv420p",
                                          "-s",         "1918x1078", "-r",        "30000/1001",
                                          "-i",         "pipe:0"};
    const std::vector<std::string> tail = {"-c:v",     "libx264", "-crf",
                                           "21",       "-preset", "medium",
                                           "-pix_fmt", "yuv420p", "file:/o/out.mkv"};
    // The source comes first, so that it is opened before the first frame is
    // waited for; the frames are still the output's first stream.
    auto with_audio = head;
    const auto input = core::ffmpeg_input_args("/v/in.mp4");
    with_audio.insert(with_audio.end(), input.begin(), input.end());
    with_audio.insert(with_audio.end(), raw.begin(), raw.end());
    // With the source as input 0, the raw frames are input 1, hence 1:v:0 for the picture and
    // 0:a:0? for the sound. The question mark lets ffmpeg carry on if the source has no audio
    // stream.
    with_audio.insert(with_audio.end(), {"-map", "1:v:0", "-map", "0:a:0?", "-c:a", "copy"});
    with_audio.insert(with_audio.end(), tail.begin(), tail.end());
    EXPECT_EQ(core::_encoder_args("/v/in.mp4", "/o/out.mkv", e), with_audio);
    auto silent = head;
    silent.insert(silent.end(), raw.begin(), raw.end());
    // Without audio the source is not opened at all, so the pipe becomes input 0 and the map
    // changes with it.
    silent.insert(silent.end(), {"-map", "0:v:0"});
    silent.insert(silent.end(), tail.begin(), tail.end());
    // The audio codec stays set to aac; has_audio alone decides that the source and its audio
    // options are left out.
    e.has_audio = false;
    EXPECT_EQ(core::_encoder_args("/v/in.mp4", "/o/out.mkv", e), silent);
    // A shortened run stops the copied audio where the video stops.
    e.has_audio = true;
    e.audio_limit = 5.0;
    auto cut = core::_encoder_args("/v/in.mp4", "/o/out.mkv", e);
    // The four head options fill indexes 0 to 3, so -t comes right before the source's block,
    // which starts at index 6. Standing before that input, it limits what is read from the source
    // and not the raw frames.
    EXPECT_EQ(cut[4], "-t");
    EXPECT_EQ(cut[5], "5.000");
    EXPECT_EQ(std::vector<std::string>(cut.begin() + 6, cut.begin() + 6 + input.size()), input);
}

TEST(PipelineArgs, ColourTagsAndRangeFollowTheSource) {
    core::EncoderSetup e;
    e.out_w = 64;
    e.out_h = 48;
    e.rate = "30/1";
    e.full_range = true;
    e.color_primaries = "bt709";
    e.color_transfer = "bt709";
    e.color_space = "bt709";
    e.color_range = "pc";
    const auto a = core::_encoder_args("/v/in.mp4", "/o/out.mp4", e);
    const std::vector<std::string> tail = {"-pix_fmt",     "yuvj420p", "-color_primaries", "bt709",
                                           "-color_trc",   "bt709",    "-colorspace",      "bt709",
                                           "-color_range", "pc",       "file:/o/out.mp4"};
    // Stops the test before the iterator arithmetic below could step in front of the list's
    // beginning.
    ASSERT_GE(a.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(a.end() - tail.size(), a.end()), tail);
    // Index 7 holds only for a run without audio: four head options, then -f, rawvideo, -pix_fmt
    // and its value.
    EXPECT_EQ(a[7], "yuvj420p");  // the raw input is full range too
    // Untagged sources get no tags.
    const auto plain = core::_encoder_args("/v/in.mp4", "/o/out.mp4", core::EncoderSetup{});
    for (const char* opt : {"-color_primaries", "-color_trc", "-colorspace", "-color_range"})
        EXPECT_EQ(std::find(plain.begin(), plain.end(), opt), plain.end()) << opt;
}

TEST(PipelineArgs, AudioIsCopiedUnlessTheContainerCannotHoldIt) {
    const std::vector<std::string> copy = {"-c:a", "copy"};
    const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "256k"};
    struct Case {
        const char* ext;
        const char* codec;
        bool copied;
    };
    // The container decides as much as the codec: pcm_s16le is copied into .mov and .mkv but
    // encoded again for .mp4 and .flv.
    for (const Case& c :
         {Case{".mp4", "aac", true}, Case{".mp4", "pcm_s16le", false}, Case{".mp4", "wmav2", false},
          Case{".mov", "pcm_s16le", true}, Case{".mkv", "pcm_s16le", true},
          Case{".mkv", "wmav2", true}, Case{".m4v", "mp3", false}, Case{".flv", "pcm_s16le", false},
          Case{".ts", "vorbis", false}, Case{".avi", "wmav2", true}, Case{".wmv", "wmav2", true},
          Case{".mpg", "mp2", true}}) {
        EXPECT_EQ(core::_audio_args(c.ext, c.codec) == copy, c.copied) << c.ext << " " << c.codec;
        if (!c.copied && std::string(c.ext) != ".mpg") {
            EXPECT_EQ(core::_audio_args(c.ext, c.codec), aac) << c.ext << " " << c.codec;
        }
    }
    // MPEG program streams take no AAC: AC-3 instead.
    EXPECT_EQ(core::_audio_args(".mpeg", "aac")[1], "ac3");
}

TEST(PipelineArgs, QualityAndFrameCount) {
    using core::Quality;
    EXPECT_EQ(core::crf_for(Quality::high), 18);
    EXPECT_EQ(core::crf_for(Quality::medium), 21);
    EXPECT_EQ(core::crf_for(Quality::low), 24);
    for (Quality q : {Quality::high, Quality::medium, Quality::low})
        EXPECT_EQ(core::parse_quality(core::quality_name(q)), q);
    EXPECT_EQ(core::parse_quality("ultra"), std::nullopt);
    // An unknown name yields no value, so the caller chooses the fallback; here that is high, CRF
    // 18, where a lower number means better quality.
    EXPECT_EQ(core::crf_for(core::parse_quality("ultra").value_or(Quality::high)), 18);
    EXPECT_EQ(core::_total_frames(25, 0.1), 2);   // 2.5 rounds to even
    EXPECT_EQ(core::_total_frames(25, 0.14), 4);  // 3.5 rounds to even
    // 25 fps for 0.01 s is 0.25 frames, which would round to 0; the result is kept at one frame at
    // least.
    EXPECT_EQ(core::_total_frames(25, 0.01), 1);
    EXPECT_EQ(core::_total_frames(30, 5), 150);
}

TEST(PipelineArgs, LogTailKeepsLast800BytesAsUtf8) {
    TempDir dir;
    const std::string path = dir.file("x.log");
    // "é" is two bytes; cutting through its first byte drops it.
    std::string text = std::string(1000, 'a') + "\xc3\xa9" + std::string(799, 'b');
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // _log_tail reads them.
    std::ofstream(path, std::ios::binary) << text;
    // The file has 1000 + 2 + 799 = 1801 bytes, so the last 800 begin with the second byte of the
    // split character. That stray byte is dropped, leaving 799.
    EXPECT_EQ(core::_log_tail(path), std::string(799, 'b'));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "short \xff error";
    // The byte 0xff never occurs in valid UTF-8 and is removed without a replacement mark, so the
    // spaces on both sides of it remain.
    EXPECT_EQ(core::_log_tail(path), "short  error");
    // A log that does not exist gives an empty text instead of an error.
    EXPECT_EQ(core::_log_tail(dir.file("missing.log")), "");
}
