#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/cli_args.h"
#include "app/cli_progress.h"
#include "support/test_media.h"

extern char** environ;

using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs clearframe-cli with stdout on a pipe; `on_line` may send signals.
struct CliRun {
    int status = -1;
    std::string out;
};

template <typename OnLine>
CliRun run_cli(const std::vector<std::string>& args, OnLine on_line) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    std::string exe = CLEARFRAME_CLI_PATH;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    CliRun run;
    char buf[4096];
    std::string line;
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            run.out += buf[i];
            if (buf[i] == '\n') {
                on_line(pid, line);
                line.clear();
            } else {
                line += buf[i];
            }
        }
    }
    ::close(fds[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return run;
}

CliRun run_cli(const std::vector<std::string>& args) {
    return run_cli(args, [](pid_t, const std::string&) {});
}

}  // namespace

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
