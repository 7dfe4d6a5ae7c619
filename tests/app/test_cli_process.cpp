/*
 * Tests the process command from its small helpers up to whole runs of the program. The helpers
 * for boxes, colours, progress lines and folders are called directly, while the rest starts the
 * program on short clips made in a temporary folder for each test. Such runs are judged by their
 * exit status and by the files left behind: 0 for done or skipped on request, 1 for a failure
 * during work, 2 for input refused beforehand, and 130 after an interrupt. The watermark tests
 * also decode the result and count bright pixels to see that the mark was drawn.
 */
#include <chrono>
#include <string>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/cli_args.h"
#include "app/cli_options.h"
#include "app/cli_progress.h"
#include "app/cli_watermark.h"
#include "cli_runner.h"
#include "support/test_media.h"

using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;
using cli_test::run_cli;
using cli_test::run_cli_all;

TEST(CliArgs, RegionSyntax) {
    std::string err;
    auto r = cli::parse_region("10,20,30,40", &err);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, core::Region(10, 20, 30, 40));
    // An empty fifth field means no start time, which is not the same as a start of 0.
    r = cli::parse_region("1,2,3,4,,5.5", &err);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->start_sec);
    EXPECT_EQ(r->end_sec, 5.5);
    // Each entry breaks one rule: three fields, five fields, a letter for a number, a width of 0,
    // a start that is no number, and no text at all. A box has four fields or six, as a lone fifth
    // is refused.
    for (const char* bad : {"1,2,3", "1,2,3,4,5", "a,2,3,4", "1,2,0,4", "1,2,3,4,x,1", ""}) {
        // Without this, the message left by the previous entry would satisfy the check that a
        // message was set.
        err.clear();
        EXPECT_FALSE(cli::parse_region(bad, &err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

TEST(CliProgress, BarFillsWithTheFraction) {
    EXPECT_EQ(cli::progress_bar(0, 10, 10), "[..........]");
    EXPECT_EQ(cli::progress_bar(5, 10, 10), "[#####.....]");
    // More done than the total still gives a full bar, not one longer than its width.
    EXPECT_EQ(cli::progress_bar(12, 10, 10), "[##########]");
    // A total of 0 gives an empty bar, so an unknown length must not lead to a division by zero.
    EXPECT_EQ(cli::progress_bar(1, 0, 4), "[....]");
}

TEST(CliProgress, LineFitsTheTerminalAndTimesRead) {
    // The label has 56 characters and "50/100 frames 50%" another 17, so at 60 columns they cannot
    // both fit. The label has to give way, while the count and the rate must stay.
    const std::string label = "[3/12] a_rather_long_video_file_name_from_the_camera.mp4";
    for (int columns : {60, 80, 120, 200}) {
        const std::string line = cli::fit_line(label, 50, 100, "24.0 fps, 2 s left", columns);
        // Strictly less than the width: the last column stays free, as a line that fills it can
        // wrap on some terminals.
        EXPECT_LT(static_cast<int>(line.size()), columns) << line;
        EXPECT_NE(line.find("50/100 frames 50%"), std::string::npos) << line;
        EXPECT_NE(line.find("fps"), std::string::npos) << line;
    }
    // Wide terminals show the whole label and the full 30-column bar.
    const std::string wide = cli::fit_line(label, 100, 100, "", 200);
    EXPECT_EQ(wide.rfind(label, 0), 0u);
    EXPECT_NE(wide.find(cli::progress_bar(100, 100, 30)), std::string::npos);
    EXPECT_EQ(cli::format_duration(42.4), "42 s");
    EXPECT_EQ(cli::format_duration(185), "3 min 05 s");
    // 3725 s is 1 h, 2 min and 5 s. From an hour on the seconds are dropped, and the smaller unit
    // is padded to two digits, as in "3 min 05 s" for 185.
    EXPECT_EQ(cli::format_duration(3725), "1 h 02 min");
}

TEST(CliProcess, ProcessesAFileWithTenProgressLines) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 2;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    auto run = run_cli({"process", dir.file("in.mp4"), dir.file("out.mp4"), "--region", "4,4,20,20",
                        "--mode", "mosaic", "--strength", "100", "--quality", "low"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::exists(dir.file("out.mp4")));
    int percent_lines = 0;
    // Counts the lines by the "% (" that each one holds. The ++p steps past the last match, or
    // find would return the same place for ever.
    for (std::size_t p = 0; (p = run.out.find("% (", p)) != std::string::npos; ++p) ++percent_lines;
    EXPECT_EQ(percent_lines, 10) << run.out;
    // The 2 second clip has 20 frames, so ten lines mean one for every 2 frames, with the last at
    // 20 of 20.
    EXPECT_NE(run.out.find("100% (20/20 frames)"), std::string::npos) << run.out;
}

TEST(CliProcess, BadUsageExitsWithTwo) {
    TempDir dir;
    // A real clip, so the refusals come from the arguments and not from an input that cannot be
    // read.
    testing_support::make_clip(dir.file("in.mp4"), ClipSpec{});
    // In order: nothing to do, a box with three fields, an unknown mode, no output name, an
    // unknown option and an unknown command.
    const std::vector<std::vector<std::string>> cases = {
        {"process", dir.file("in.mp4"), dir.file("o.mp4")},
        {"process", dir.file("in.mp4"), dir.file("o.mp4"), "--region", "1,2,3"},
        {"process", dir.file("in.mp4"), dir.file("o.mp4"), "--region", "1,2,3,4", "--mode", "x"},
        {"process", dir.file("in.mp4"), "--region", "1,2,3,4"},
        {"process", dir.file("in.mp4"), dir.file("o.mp4"), "--region", "1,2,3,4", "--bogus"},
        {"frobnicate"},
    };
    for (const auto& args : cases) EXPECT_EQ(run_cli(args).status, 2) << args.back();
    EXPECT_FALSE(fs::exists(dir.file("o.mp4")));
}

TEST(CliProcess, FailureExitsOne) {
    TempDir dir;
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the program starts.
    std::ofstream(dir.file("text.mp4")) << "not a video";
    auto run = run_cli({"process", dir.file("text.mp4"), dir.file("o.mp4"), "--region", "1,2,3,4",
                        "--mode", "blur"});
    // The input exists and the arguments are good, so the fault shows only on opening the file.
    // That gives 1, while a missing input gives 2 in a later test.
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(dir.file("o.mp4")));
}

TEST(CliProcess, NamesArePrintedWithTheirControlCharactersEscaped) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 0.5;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    // Printed raw, the escape sequence in this name would set a terminal's window title. The name
    // is legal for a file, so the run must succeed and create it exactly as given.
    const std::string dst = dir.file("out\x1b]0;owned\x07.mp4");
    auto run =
        run_cli({"process", dir.file("in.mp4"), dst, "--region", "1,2,3,4", "--mode", "blur"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::exists(dst));
    // The backslashes are doubled in the literal: the output holds the visible characters \x1b,
    // while the file on disk keeps the real control character.
    EXPECT_NE(run.out.find("out\\x1b]0;owned\\x07.mp4"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\x07'), std::string::npos);
}

TEST(CliProcess, RefusesWhatCannotWorkBeforeAnyWork) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 0.3;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);  // 64x48
    std::ofstream(dir.file("taken.mp4")) << "keep me";
    fs::create_directory(dir.file("locked"));
    // The folder can be listed and entered but not written to, so the output path looks right and
    // only a check for write access can refuse it.
    fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string in = dir.file("in.mp4");
    const std::vector<std::vector<std::string>> cases = {
        {"process", dir.file("missing.mp4"), dir.file("o.mp4"), "--region", "1,2,3,4"},
        {"process", in, dir.file("o.webm"), "--region", "1,2,3,4"},
        {"process", in, dir.file("o.xyz"), "--region", "1,2,3,4"},
        {"process", in, dir.file("no/such/o.mp4"), "--region", "1,2,3,4"},
        {"process", in, dir.file("taken.mp4"), "--region", "1,2,3,4"},
        {"process", in, dir.file("o.mp4"), "--region", "100,2,3,4"},    // right of the video
        {"process", in, dir.file("o.mp4"), "--region", "1,2,3,4,5,5"},  // never active
    };
    // The cases share o.mp4 where they can, so one look after the loop shows that none of them
    // wrote it.
    for (const auto& args : cases)
        EXPECT_EQ(run_cli(args).status, 2) << args[2] << " " << args.back();
    if (::geteuid() != 0) {  // root writes anywhere
        EXPECT_EQ(run_cli({"process", in, dir.file("locked/o.mp4"), "--region", "1,2,3,4"}).status,
                  2);
    }
    EXPECT_FALSE(fs::exists(dir.file("o.mp4")));
    std::ifstream taken(dir.file("taken.mp4"));
    // The refused run must not even have opened the file for writing, as that would have emptied
    // it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "keep me");
    // With -y the existing output is replaced, and the path is printed.
    auto run = run_cli(
        {"process", in, dir.file("taken.mp4"), "--region", "1,2,3,4", "-y", "--mode", "blur"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(dir.file("taken.mp4")), std::string::npos);
    EXPECT_EQ(run_cli({"--version"}).status, 0);
    EXPECT_NE(run_cli({"--version"}).out.find("clearframe-cli "), std::string::npos);
    // Gives the write permission back, so that anything inside the folder can be deleted during
    // clean-up.
    fs::permissions(dir.file("locked"), fs::perms::owner_all);
}

TEST(CliProcess, BoxSpansOutsideTheVideoAreRefusedAndPartialOnesWarned) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.seconds = 1;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    struct Case {
        std::string region;
        int status;
        std::string message;  // a piece of the output; empty: no warning at all
    };
    // The clip lasts 1 s. A span of 0.2 to 0.6 lies inside it and passes silently; 0.5 to 5 and -2
    // to 0.5 overlap it in part, so they run with a warning; 9 to 12, and an open start ending at
    // 0, share no time with it and are refused. An open start is printed as the word "start".
    const std::vector<Case> cases{
        {"10,10,20,20,0.2,0.6", 0, ""},
        {"10,10,20,20,0.5,5", 0, "warning: box 10,10,20,20,0.5,5: its span 0.5-5 s reaches"},
        {"10,10,20,20,-2,0.5", 0, "the part before 0 s is never reached"},
        {"10,10,20,20,9,12", 2, "box 10,10,20,20,9,12: its span 9-12 s lies outside the video"},
        {"10,10,20,20,,0", 2, "box 10,10,20,20,,0: its span start-0 s lies outside the video"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("out.mp4");
        // Reads both output streams, so a warning is found on either one, and the row that expects
        // none is tested against everything printed.
        const auto run = run_cli_all(
            {"process", dir.file("in.mp4"), out, "--region", c.region, "--mode", "blur", "-y"});
        EXPECT_EQ(run.status, c.status) << c.region << "\n" << run.out;
        EXPECT_EQ(fs::exists(out), c.status == 0) << c.region;
        if (c.message.empty()) {
            EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        }
        if (c.status == 2) {
            // The bracket is left open because the duration may be printed with decimals.
            EXPECT_NE(run.out.find("(duration 1"), std::string::npos) << run.out;
        }
        // Clears the way for the next case, whose check for the output would otherwise find this
        // one's file. Removing a file that is not there is no error.
        fs::remove(out);
    }
}

TEST(CliProcess, SkipExistingLeavesTheOutputAloneAndExitsZero) {
    TempDir dir;
    testing_support::make_clip(dir.file("in.mp4"), ClipSpec{});
    const std::string in = dir.file("in.mp4"), out = dir.file("done.mp4");
    std::ofstream(out) << "finished earlier";
    // Three hours back, so a rewrite would show in the time even if the bytes came out the same.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(3);
    fs::last_write_time(out, old_time);
    auto run = run_cli({"process", in, out, "--region", "1,2,3,4", "--skip-existing"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("left as it is"), std::string::npos) << run.out;
    std::ifstream kept(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "finished earlier");
    EXPECT_EQ(fs::last_write_time(out), old_time);
    // A missing output is written as usual; both flags at once are refused.
    run = run_cli({"process", in, dir.file("new.mp4"), "--region", "1,2,3,4", "--skip-existing",
                   "--mode", "blur"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_GT(fs::file_size(dir.file("new.mp4")), 0u);
    // The flags contradict each other, so the run is refused even though the output exists and
    // could have been skipped.
    EXPECT_EQ(run_cli({"process", in, out, "--region", "1,2,3,4", "--skip-existing", "-y"}).status,
              2);
    EXPECT_EQ(fs::last_write_time(out), old_time);
    // An unfinished output would show up as a file with ".part-" in its name; none may remain
    // after any of the runs.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos);
}

TEST(CliArgs, ProblemsAreNamed) {
    EXPECT_EQ(cli::region_problem(core::Region(0, 0, 10, 10), 64, 48), "");
    EXPECT_EQ(cli::region_problem(core::Region(-5, -5, 10, 10), 64, 48), "");  // partly inside
    // In a picture 64 wide the columns are 0 to 63, so a box that starts at 64 has no pixel
    // inside. The next one ends at -20 + 10 = -10, above the picture.
    EXPECT_NE(cli::region_problem(core::Region(64, 0, 10, 10), 64, 48), "");
    EXPECT_NE(cli::region_problem(core::Region(0, -20, 10, 10), 64, 48), "");
    EXPECT_NE(cli::region_problem(core::Region(0, 0, 10, 10, 3.0, 2.0), 64, 48).find("start"),
              std::string::npos);
    // Sizes saturate at the int range; x + w is computed without wrapping.
    std::string err;
    // The width is cut to the largest int, and adding x = 10 to that in an int would overflow to a
    // negative right edge. The box would then seem to lie outside.
    const auto wide = cli::parse_region("10,0,1e18,10", &err);
    ASSERT_TRUE(wide) << err;
    EXPECT_EQ(cli::region_problem(*wide, 64, 48), "");  // inside from x = 10 on
    const auto left = cli::parse_region("-1e18,0,100,10", &err);
    ASSERT_TRUE(left) << err;
    // The x is cut to the smallest int, and 100 more still leaves the right edge far to the left
    // of 0.
    EXPECT_NE(cli::region_problem(*left, 64, 48).find("wholly outside"), std::string::npos);
    EXPECT_TRUE(cli::is_output_extension(".mkv"));
    EXPECT_FALSE(cli::is_output_extension(".webm"));
    EXPECT_FALSE(cli::is_output_extension(".wav"));
    TempDir dir;
    EXPECT_EQ(cli::folder_problem(dir.path().string()), "");
    EXPECT_EQ(cli::folder_problem(dir.file("nope")), "no such folder");
    std::ofstream(dir.file("f")) << "x";
    EXPECT_EQ(cli::folder_problem(dir.file("f")), "not a folder");
}

TEST(CliProcess, InterruptCancelsAndLeavesNoOutput) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 320;
    clip_opts.height = 240;
    // 20 s at 25 frames a second is 500 frames, so at 10% some 450 are still to come and the
    // signal arrives while there is work to stop.
    clip_opts.seconds = 20;
    clip_opts.rate = 25;
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    // Makes sure of a single signal, since further lines may be read before the program has ended.
    // run_cli calls the lambda in this process, so plain capture by reference is enough.
    bool sent = false;
    auto run = run_cli({"process", dir.file("in.mp4"), dir.file("out.mp4"), "--region", "4,4,20,20",
                        "--mode", "blur"},
                       [&](pid_t pid, const std::string& line) {
                           if (!sent && line.find("10%") != std::string::npos) {
                               ::kill(pid, SIGINT);
                               sent = true;
                           }
                       });
    // If the line was never seen, the run ended by itself and the checks below would say nothing
    // about an interrupt.
    ASSERT_TRUE(sent);
    // SIGINT is signal 2, and 128 + 2 is 130. run_cli gives the same number for a child killed by
    // the signal, so it is the checks on the files that show the clean-up took place.
    EXPECT_EQ(run.status, 130);
    EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos);
}

TEST(CliWatermark, ColorSyntax) {
    EXPECT_EQ(cli::parse_color("255,128,0"), (std::array<int, 3>{255, 128, 0}));
    EXPECT_EQ(cli::parse_color("#FF8000"), (std::array<int, 3>{255, 128, 0}));
    // These cover a part above 255, too few and too many numbers, letters that are not hex digits,
    // the short form with three digits, and a colour name.
    for (const char* bad : {"256,0,0", "1,2", "1,2,3,4", "#GG0000", "#FFF", "red"})
        EXPECT_FALSE(cli::parse_color(bad)) << bad;
}

TEST(CliWatermark, WarnsOnceAboutCharactersNoFontCanDraw) {
    struct Case {
        std::vector<std::string> args;
        std::string expect;  // a piece of the warning; empty: no warning
    };
    // The rows with Chinese text count on the machine having a font that can draw it; without one
    // they would get a warning. The bytes are written as UTF-8 escapes.
    const std::vector<Case> cases{
        // Chinese with no font named: an installed font draws it.
        {{"--text", "\xE6\xB0\xB4\xE5\x8D\xB0 2024"}, ""},
        // A Latin-only font named: the Chinese comes from an installed font.
        {{"--font", "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", "--text", "\xE6\xB0\xB4 A"},
         ""},
        // A private-use character no font has, twice: named once.
        {{"--text", "A\xF4\x8F\xBF\xBD\xF4\x8F\xBF\xBD"}, "\xF4\x8F\xBF\xBD (U+10FFFD)"},
        {{"--image-width", "30"}, ""},
    };
    for (const Case& c : cases) {
        cli::Options options;
        ASSERT_EQ(cli::parse_options(cli::PROCESS, c.args, &options), "");
        // Each argument must have been taken by an option, so none was mistaken for a file name.
        ASSERT_TRUE(options.positional.empty());
        const std::string warning = options.watermarks.glyph_warning();
        if (c.expect.empty()) {
            EXPECT_EQ(warning, "") << c.args.back();
        } else {
            EXPECT_NE(warning.find(c.expect), std::string::npos) << warning;
            // The first and the last "U+" are at the same place only if there is just one, so a
            // character used twice is named once. The line above has already ruled out that there
            // is none.
            EXPECT_EQ(warning.find("U+"), warning.rfind("U+")) << warning;
        }
    }
}

TEST(CliWatermark, StampsAClipWithoutBoxes) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 160;
    clip_opts.height = 120;
    clip_opts.seconds = 0.5;
    // On a plain black source any bright pixel in the result must come from the watermark.
    clip_opts.source = "color=c=black";
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    auto run =
        run_cli({"process", dir.file("in.mp4"), dir.file("out.mp4"), "--text", "MARK",
                 "--text-size", "30", "--text-pos", "0.5,0.5", "--text-color", "255,255,255"});
    ASSERT_EQ(run.status, 0) << run.out;
    auto frames = testing_support::decode_frames(dir.file("out.mp4"));
    ASSERT_FALSE(frames.empty());
    // In a 160x120 frame the position 0.5,0.5 is the point 80,60. The window searched for bright
    // pixels, 100x40 from 30,40, is centred on it.
    cv::Mat gray;
    cv::cvtColor(frames[0], gray, cv::COLOR_BGR2GRAY);
    // White text in the middle of a black frame, nothing near the corners.
    EXPECT_GT(cv::countNonZero(gray(cv::Rect(30, 40, 100, 40)) > 200), 100);
    // The limit is 60 and not 0, to leave room for small errors from encoding.
    EXPECT_EQ(cv::countNonZero(gray(cv::Rect(0, 0, 20, 20)) > 60), 0);
}

// The program loads OpenCV's image codecs only when a logo is decoded: every
// logo format must still arrive on the frames.
TEST(CliWatermark, StampsALogoOfEveryFormat) {
    TempDir dir;
    ClipSpec clip_opts;
    clip_opts.width = 160;
    clip_opts.height = 120;
    clip_opts.seconds = 0.3;
    clip_opts.source = "color=c=black";
    testing_support::make_clip(dir.file("in.mp4"), clip_opts);
    // Plain white, so the lossy format gives nearly the same picture as the others and one set of
    // limits serves all three.
    const cv::Mat logo(40, 40, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const char* ext : {".png", ".jpg", ".bmp"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file(std::string("logo") + ext);
        ASSERT_TRUE(cv::imwrite(path, logo));
        // A name for each format, such as "out.png.mp4": an existing output is refused without -y,
        // and each check must read the result of its own run.
        const std::string out = dir.file(std::string("out") + ext + ".mp4");
        auto run = run_cli({"process", dir.file("in.mp4"), out, "--image", path, "--image-width",
                            "25", "--image-pos", "0.5,0.5"});
        ASSERT_EQ(run.status, 0) << run.out;
        auto frames = testing_support::decode_frames(out);
        ASSERT_FALSE(frames.empty());
        // The window is 20x20 around the centre 80,60, which makes 400 pixels. More than 380 must
        // be bright, so a logo drawn much smaller or off its place fails.
        cv::Mat gray;
        cv::cvtColor(frames[0], gray, cv::COLOR_BGR2GRAY);
        // A white square in the middle of a black frame.
        EXPECT_GT(cv::countNonZero(gray(cv::Rect(70, 50, 20, 20)) > 200), 380);
        EXPECT_EQ(cv::countNonZero(gray(cv::Rect(0, 0, 20, 20)) > 60), 0);
    }
}

TEST(CliWatermark, BadWatermarkOptionsExitTwo) {
    TempDir dir;
    testing_support::make_clip(dir.file("in.mp4"), ClipSpec{});
    // The file exists and has the right extension, so only an attempt to decode it can refuse it,
    // and that must happen before the work starts.
    std::ofstream(dir.file("broken.png")) << "not a png";
    const std::string in = dir.file("in.mp4"), out = dir.file("o.mp4");
    // Covers values out of range or badly formed, blank text, text of 101 characters and files
    // that are missing or unreadable. The last two rows give settings for an image or a text that
    // was never named. parse_options accepts --image-width alone, as an earlier test shows, so
    // that refusal comes after parsing.
    const std::vector<std::vector<std::string>> cases = {
        {"process", in, out, "--text", "A", "--text-size", "41"},
        {"process", in, out, "--text", "A", "--text-color", "300,0,0"},
        {"process", in, out, "--text", "A", "--text-pos", "middle"},
        {"process", in, out, "--text", "A", "--text-pos", "1.5,0.5"},
        {"process", in, out, "--text", "   "},
        {"process", in, out, "--text", std::string(101, 'x')},
        {"process", in, out, "--text", "A", "--font", dir.file("nofont.ttf")},
        {"process", in, out, "--image", dir.file("missing.png")},
        {"process", in, out, "--image", dir.file("broken.png")},
        {"process", in, out, "--image-width", "50"},
        {"process", in, out, "--text-opacity", "50"},
    };
    for (const auto& args : cases)
        EXPECT_EQ(run_cli(args).status, 2) << args[3] << " " << args.back();
    // All the rows name the same output, so one check after the loop covers them.
    EXPECT_FALSE(fs::exists(out));
}
