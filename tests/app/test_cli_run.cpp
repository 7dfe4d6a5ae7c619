/*
 * Runs the command line program through run_cli and checks its exit status, its printed lines and
 * the files in the output folder. In these tests status 0 goes with runs where no video failed, 1
 * with runs where one did, and 2 with requests refused as a whole. The fixture makes two small
 * clips once, and tests copy them into a temporary folder of their own before using them. The job
 * file and size parsers are also called directly, without a run.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "app/cli_jobs.h"
#include "cli_runner.h"
#include "core/media/video_info.h"
#include "support/test_media.h"

using cli_test::run_cli;
using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

class CliRun : public ::testing::Test {
protected:
    // Runs once, before the first CliRun test, so the variable is in place before any run_cli call
    // and stays set for the rest of the process.
    static void SetUpTestSuite() {
        ::setenv("APPDATA", clips().path().c_str(), 1);  // never the user's settings
        ClipSpec small;
        small.width = 64;
        small.height = 48;
        small.seconds = 0.5;
        testing_support::make_clip(clips().file("small.mp4"), small);
        // Copying keeps the half second length. Only the size changes, to exactly twice the small
        // clip in both directions, which gives region scaling a factor of 2.
        ClipSpec big = small;
        big.width = 128;
        big.height = 96;
        testing_support::make_clip(clips().file("big.mkv"), big);
    }
    static TempDir& clips() {
        // Built on the first call, which comes from SetUpTestSuite, and destroyed at program exit,
        // so the clips outlast every test that copies them.
        static TempDir d;
        return d;
    }
};

}  // namespace

TEST_F(CliRun, FolderInputScaledRegionsAndTally) {
    TempDir dir;
    fs::create_directory(dir.file("in"));
    fs::copy_file(clips().file("small.mp4"), dir.file("in/a.mp4"));
    fs::copy_file(clips().file("big.mkv"), dir.file("in/b.mkv"));
    // Not a video: the count of 2 below shows that a folder's other files are passed over, not
    // reported as failures.
    std::ofstream(dir.file("in/readme.txt")) << "x";
    // The box is given for a 64x48 picture. a.mp4 has that size and keeps 32x24; b.mkv is 128x96,
    // so its box becomes 0,0,64,48.
    auto run = run_cli({"run", dir.file("in"), "--out", dir.file("out"), "--region", "0,0,32,24",
                        "--regions-from", "64x48", "--mode", "mosaic", "--strength", "100",
                        "--format", "mp4", "--lang", "en"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Start processing: 2 videos"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[OK] a.mp4"), std::string::npos);
    EXPECT_NE(run.out.find("[OK] b.mkv"), std::string::npos);
    EXPECT_NE(run.out.find("Finished: total 2, success 2, failed 0"), std::string::npos);
    // The .mkv input comes out as .mp4 because of --format. It is an ASSERT because the file is
    // decoded next.
    ASSERT_TRUE(fs::exists(dir.file("out/b_processed.mp4")));
    // The box was scaled to the bigger video: its whole top-left quarter is pixelated.
    auto frames = testing_support::decode_frames(dir.file("out/b_processed.mp4"));
    ASSERT_FALSE(frames.empty());
    auto src = testing_support::decode_frames(clips().file("big.mkv"));
    cv::Mat d;
    // The sample covers x 40 to 59 and y 30 to 45. That is inside the scaled 64x48 box but outside
    // the unscaled 32x24 one, so forgetting to scale would leave this patch nearly as it was.
    cv::absdiff(frames[0](cv::Rect(40, 30, 20, 16)), src[0](cv::Rect(40, 30, 20, 16)), d);
    // Sums the mean difference of the three colour channels; the threshold leaves room for the
    // small changes that encoding again makes by itself.
    EXPECT_GT(cv::mean(d)[0] + cv::mean(d)[1] + cv::mean(d)[2], 15.0);
}

TEST_F(CliRun, JobFileGivesEachVideoItsOwnBoxesAndFailuresExitOne) {
    TempDir dir;
    fs::copy_file(clips().file("small.mp4"), dir.file("a.mp4"));
    fs::copy_file(clips().file("small.mp4"), dir.file("b.mp4"));
    // The name passes the extension check, so the failure comes only when the content is read.
    std::ofstream(dir.file("bad.mp4")) << "no video";
    // Relative paths are found beside the job file. The empty list of b.mp4 counts as a choice of
    // no boxes: the --region on the command line does not fill it, and the video is skipped.
    std::ofstream(dir.file("jobs.json")) << R"([
        {"path": "a.mp4", "regions": [{"x": 1, "y": 2, "w": 10, "h": 10, "start_sec": null}]},
        {"path": "b.mp4", "regions": []},
        {"path": "bad.mp4"}])";
    auto run = run_cli({"run", "--jobs", dir.file("jobs.json"), "--out", dir.file("out"),
                        "--region", "0,0,8,8", "--mode", "blur", "--lang", "en"});
    // One failed video is enough for status 1, even though a.mp4 was finished; the skipped b.mp4
    // is not among the failures counted below.
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("[OK] a.mp4"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[Skipped] No removal region and no watermark added: b.mp4"),
              std::string::npos);
    EXPECT_NE(run.out.find("[Failed] bad.mp4 :: "), std::string::npos);
    EXPECT_NE(run.out.find("failed 1"), std::string::npos);
}

TEST(JobFile, PathsWithoutAVideoExtensionAreSkippedAsOnTheCommandLine) {
    TempDir dir;
    std::ofstream(dir.file("list.m3u8")) << "#EXTM3U\n";
    // Neither a.mp4 nor notes.txt is created here, so entries are judged by extension alone.
    // Having regions does not save notes.txt, and the job file as a whole still loads.
    std::ofstream(dir.file("jobs.json")) << R"([{"path": "a.mp4"}, {"path": "list.m3u8"},
        {"path": "notes.txt", "regions": [{"x": 1, "y": 1, "w": 4, "h": 4}]}])";
    std::string err;
    std::vector<std::string> warnings;
    const auto jobs = cli::read_job_file(dir.file("jobs.json"), &err, &warnings);
    ASSERT_TRUE(jobs) << err;
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(fs::path(jobs->front().path).filename(), "a.mp4");
    ASSERT_EQ(warnings.size(), 2u);
    // Warnings follow the order of the entries and name the path already joined to the job file's
    // folder.
    EXPECT_EQ(warnings[0], "not a supported video file, skipped: " + dir.file("list.m3u8"));
    EXPECT_NE(warnings[1].find("notes.txt"), std::string::npos);
}

TEST_F(CliRun, WrongOptionsExitTwoBeforeTouchingAnything) {
    TempDir dir;
    fs::copy_file(clips().file("small.mp4"), dir.file("a.mp4"));
    std::ofstream(dir.file("broken.json")) << "[{\"path\": ";
    std::ofstream(dir.file("notlist.json")) << "{\"path\": \"a.mp4\"}";
    std::ofstream(dir.file("badregion.json")) << R"([{"path": "a.mp4", "regions": [{"x": "1"}]}])";
    const std::string out = dir.file("out");
    // Covers unknown option values, a region of three numbers, a strength one above the 100
    // accepted earlier, absent inputs, job files that are cut short, not a list or wrongly typed,
    // and an --out without its value. All rows name the same output folder, so one check after the
    // loop serves them all.
    const std::vector<std::vector<std::string>> cases = {
        {"run", dir.file("a.mp4"), "--out", out, "--naming", "weird"},
        {"run", dir.file("a.mp4"), "--out", out, "--format", "avi"},
        {"run", dir.file("a.mp4"), "--out", out, "--if-exists", "ask"},
        {"run", dir.file("a.mp4"), "--out", out, "--region", "1,2,3"},
        {"run", dir.file("a.mp4"), "--out", out, "--regions-from", "wide"},
        {"run", dir.file("a.mp4"), "--out", out, "--strength", "101"},
        {"run", dir.file("a.mp4"), "--out", out, "--lang", "fr"},
        {"run", dir.file("missing.mp4"), "--out", out},
        {"run", "--jobs", dir.file("broken.json"), "--out", out},
        {"run", "--jobs", dir.file("notlist.json"), "--out", out},
        {"run", "--jobs", dir.file("badregion.json"), "--out", out},
        {"run", "--jobs", dir.file("nofile.json"), "--out", out},
        {"run", "--out", out},
        {"run", dir.file("a.mp4"), "--out"},
    };
    for (const auto& args : cases) {
        auto run = run_cli(args);
        EXPECT_EQ(run.status, 2) << args[1] << " " << args.back();
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(CliRun, UnreadableInputsWithWatermarksFailAndBadOutFoldersAreRefused) {
    TempDir dir;
    std::ofstream(dir.file("a.mp4")) << "not a video";
    std::ofstream(dir.file("b.mp4")) << "nor this";
    // Every input unreadable: each is a failure, not "nothing to do".
    auto run = run_cli(
        {"run", dir.file("a.mp4"), dir.file("b.mp4"), "--text", "hello", "--out", dir.file("out")});
    EXPECT_EQ(run.status, 1) << run.out;
    // An output folder that is a file cannot be made: refused before any work.
    std::ofstream(dir.file("file")) << "x";
    // A readable clip, so status 2 can only come from the output path; an unreadable one would
    // have mixed in a failure of its own.
    fs::copy_file(clips().file("small.mp4"), dir.file("c.mp4"));
    run = run_cli({"run", dir.file("c.mp4"), "--region", "1,1,8,8", "--out", dir.file("file")});
    EXPECT_EQ(run.status, 2) << run.out;
    // A box outside the video is only a warning for a batch; each output is named.
    run = run_cli({"run", dir.file("c.mp4"), "--region", "500,500,8,8", "--out", dir.file("o2"),
                   "--mode", "blur"});
    EXPECT_EQ(run.status, 0) << run.out;
    // No --lang is passed in this test, so only the arrow and the path are compared, not
    // translated text.
    EXPECT_NE(run.out.find("  -> " + (fs::path(dir.file("o2")) / "c_processed.mp4").string()),
              std::string::npos)
        << run.out;
}

TEST_F(CliRun, BoxActiveOnlyPastAVideosEndSkipsThatVideo) {
    TempDir dir;
    ClipSpec clip_opts;
    // The box is active from 2 to 2.5 s: after the end of the 1 s clip, but within the 3 s one.
    clip_opts.seconds = 1;
    testing_support::make_clip(dir.file("short.mp4"), clip_opts);
    clip_opts.seconds = 3;
    testing_support::make_clip(dir.file("long.mp4"), clip_opts);
    struct Case {
        std::string lang;
        std::vector<std::string> lines;
    };
    // Each entry is a piece of the output, not a whole line. The first stops after "1.00", leaving
    // the rest of the message open.
    const std::vector<Case> cases{
        {"en",
         {"[Box skipped] short.mp4: box 0,0,8,8,2,2.5 is active 2-2.5 s, outside the video (1.00",
          "[Skipped] No box is active while the video plays and no watermark added: short.mp4",
          "[OK] long.mp4", "Finished: total 2, success 1, failed 0, skipped 1"}},
        {"zh",
         {"[\xE8\xB7\xB3\xE8\xBF\x87\xE5\x8C\xBA\xE5\x9F\x9F] short.mp4", "0,0,8,8,2,2.5",
          "\xE8\xA7\x86\xE9\xA2\x91\xE9\x95\xBF 1.00", "\xE8\xB7\xB3\xE8\xBF\x87 1"}},
    };
    for (const Case& c : cases) {
        // A folder per language keeps the second run from meeting the first one's output files.
        const std::string out = dir.file("out_" + c.lang);
        const auto run = run_cli({"run", dir.file("short.mp4"), dir.file("long.mp4"), "--out", out,
                                  "--region", "0,0,8,8,2,2.5", "--mode", "blur", "--lang", c.lang});
        // Skipping is not failing: the status stays 0 although only one of the two videos was
        // written.
        EXPECT_EQ(run.status, 0) << run.out;
        for (const std::string& line : c.lines)
            EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
        EXPECT_TRUE(fs::exists(fs::path(out) / "long_processed.mp4"));
        EXPECT_FALSE(fs::exists(fs::path(out) / "short_processed.mp4"));
    }
}

TEST(CliJobs, SizeSyntax) {
    EXPECT_EQ(cli::parse_size("1920x1080"), std::make_pair(1920, 1080));
    // "0x10" is not read as hexadecimal: it splits at the x into width 0 and height 10, and a zero
    // side is refused.
    for (const char* bad : {"1920", "x1080", "0x10", "-5x5", "axb", "10x"})
        EXPECT_FALSE(cli::parse_size(bad)) << bad;
}
