#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>

#include "app/cli_args.h"
#include "app/cli_progress.h"
#include "cli_runner.h"
#include "support/test_media.h"

using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;
using cli_test::run_cli;


TEST(CliArgs, RegionSyntax) {
    std::string err;
    auto r = cli::parse_region("10,20,30,40", &err);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, core::Region(10, 20, 30, 40));
    r = cli::parse_region("1,2,3,4,,5.5", &err);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->start_sec);
    EXPECT_EQ(r->end_sec, 5.5);
    for (const char* bad : {"1,2,3", "1,2,3,4,5", "a,2,3,4", "1,2,0,4", "1,2,3,4,x,1", ""}) {
        err.clear();
        EXPECT_FALSE(cli::parse_region(bad, &err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

TEST(CliProgress, BarFillsWithTheFraction) {
    EXPECT_EQ(cli::progress_bar(0, 10, 10), "[..........]");
    EXPECT_EQ(cli::progress_bar(5, 10, 10), "[#####.....]");
    EXPECT_EQ(cli::progress_bar(12, 10, 10), "[##########]");
    EXPECT_EQ(cli::progress_bar(1, 0, 4), "[....]");
}

TEST(CliProcess, ProcessesAFileWithTenProgressLines) {
    TempDir dir;
    ClipSpec spec;
    spec.seconds = 2;
    testing_support::make_clip(dir.file("in.mp4"), spec);
    auto run = run_cli({"process", dir.file("in.mp4"), dir.file("out.mp4"), "--region",
                        "4,4,20,20", "--mode", "mosaic", "--strength", "100", "--quality", "low"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::exists(dir.file("out.mp4")));
    int percent_lines = 0;
    for (std::size_t p = 0; (p = run.out.find("% (", p)) != std::string::npos; ++p) ++percent_lines;
    EXPECT_EQ(percent_lines, 10) << run.out;
    EXPECT_NE(run.out.find("100% (20/20 frames)"), std::string::npos) << run.out;
}

TEST(CliProcess, BadUsageExitsWithTwo) {
    TempDir dir;
    testing_support::make_clip(dir.file("in.mp4"), ClipSpec{});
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

TEST(CliProcess, FailureExitsNonZero) {
    TempDir dir;
    auto run = run_cli({"process", dir.file("missing.mp4"), dir.file("o.mp4"), "--region",
                        "1,2,3,4", "--mode", "blur"});
    EXPECT_EQ(run.status, 1);
}

TEST(CliProcess, InterruptCancelsAndLeavesNoOutput) {
    TempDir dir;
    ClipSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.seconds = 20;
    spec.rate = 25;
    testing_support::make_clip(dir.file("in.mp4"), spec);
    bool sent = false;
    auto run = run_cli({"process", dir.file("in.mp4"), dir.file("out.mp4"), "--region",
                        "4,4,20,20", "--mode", "blur"},
                       [&](pid_t pid, const std::string& line) {
                           if (!sent && line.find("10%") != std::string::npos) {
                               ::kill(pid, SIGINT);
                               sent = true;
                           }
                       });
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.status, 130);
    EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos);
}
