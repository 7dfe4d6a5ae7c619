/*
 * Runs real /bin/sh and /bin/echo children to check how arguments, pipes, exit status, time limits
 * and cancellation behave. The ChildProcess tests drive each step themselves: start, use the
 * pipes, then wait or kill. The run_process tests make one call and inspect the result it returns.
 * Where a child has to be killed, child_process_count() is read before the start and again at the
 * end, so a child left behind fails the test.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/media/child_process.h"
#include "support/test_media.h"

using core::ChildProcess;
using core::ProcessOptions;
using namespace std::chrono_literals;
using testing_support::child_process_count;

namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed start the
// caller therefore gets a null pointer.
std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, ProcessOptions opts) {
    std::string err;
    auto c = ChildProcess::start("/bin/sh", args, opts, &err);
    EXPECT_TRUE(c) << err;
    return c;
}

}  // namespace

TEST(ChildProcess, ArgumentsAreNotInterpretedByAShell) {
    ProcessOptions opts;
    opts.pipe_stdout = true;
    auto c = ChildProcess::start("/bin/echo", {"$HOME", "a;b", "`x`", "*"}, opts, nullptr);
    ASSERT_TRUE(c);
    char buf[64] = {};
    // Asks for 64 bytes but the output is 16, so this also checks that end of output gives a short
    // count instead of an error.
    std::size_t n = c->read_exact(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "$HOME a;b `x` *\n");
    EXPECT_EQ(c->wait_for(5s), 0);
}

TEST(ChildProcess, ReadExactFillsTheBufferAcrossManyWrites) {
    ProcessOptions opts;
    opts.pipe_stdout = true;
    // Three million bytes are far more than a pipe holds at once, so read_exact has to join many
    // partial reads to fill each block.
    auto c = start({"-c", "head -c 3000000 /dev/zero | tr '\\0' 'a'"}, opts);
    std::string buf(1000000, '\0');
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c->read_exact(buf.data(), buf.size()), buf.size());
    EXPECT_EQ(buf.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(c->read_exact(buf.data(), 10), 0u);  // end of output
    EXPECT_EQ(c->wait_for(5s), 0);
}

TEST(ChildProcess, WriteToAChildThatStoppedReadingFailsInsteadOfKillingUs) {
    ProcessOptions opts;
    opts.pipe_stdin = true;
    auto c = start({"-c", "exit 3"}, opts);
    // Waiting first makes sure the read end of the pipe is gone. The write then meets a broken
    // pipe, whose default signal would end the test program.
    EXPECT_EQ(c->wait_for(5s), 3);
    std::string block(1 << 20, 'x');
    EXPECT_FALSE(c->write_all(block.data(), block.size()));
}

TEST(ChildProcess, StandardErrorGoesToTheFileOrNowhere) {
    testing_support::TempDir dir;
    const std::string log = dir.file("err.log");
    ProcessOptions opts;
    opts.stderr_path = log;
    auto c = start({"-c", "echo oops >&2; exit 1"}, opts);
    // The log is read only after the child has exited, so its text is complete.
    EXPECT_EQ(c->wait_for(5s), 1);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "oops\n");
}

TEST(ChildProcess, WaitTimesOutAndKillReaps) {
    const int before = child_process_count();
    auto c = start({"-c", "sleep 30"}, {});
    EXPECT_FALSE(c->wait_for(50ms));
    EXPECT_TRUE(c->running());
    c->kill();
    EXPECT_FALSE(c->running());
    // Death by a signal is reported as the negated signal number: SIGKILL is 9, hence -9.
    EXPECT_EQ(c->exit_status(), -9);
    EXPECT_EQ(child_process_count(), before);
}

TEST(ChildProcess, DestructionKillsARunningChild) {
    const int before = child_process_count();
    {
        ProcessOptions opts;
        opts.pipe_stdin = true;
        opts.pipe_stdout = true;
        // sleep never reads its input, so closing the pipes would not end it; the count drops in
        // time only if the destructor kills and reaps.
        auto c = start({"-c", "sleep 30"}, opts);
        EXPECT_EQ(child_process_count(), before + 1);
    }
    EXPECT_EQ(child_process_count(), before);
}

TEST(ChildProcess, MissingProgramIsAnErrorValue) {
    std::string err;
    auto c = ChildProcess::start("/nonexistent/program", {}, {}, &err);
    EXPECT_FALSE(c);
    EXPECT_NE(err.find("cannot start"), std::string::npos);
}

TEST(RunProcess, CapturesOutputAndStatus) {
    auto r = core::run_process("/bin/sh", {"-c", "printf hello; exit 4"}, 5s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "hello");
}

TEST(RunProcess, TimeLimitKillsTheChild) {
    const int before = child_process_count();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = core::run_process("/bin/sh", {"-c", "sleep 30"}, 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.status);
    // Well under the 30 second sleep, yet loose enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(child_process_count(), before);
}

TEST(RunProcess, CancelFlagKillsTheChildWellBeforeTheTimeLimit) {
    const int before = child_process_count();
    std::atomic<bool> cancel{false};
    std::thread setter([&] {
        // Cancel only once the child is running, so the kill path is the one taken.
        while (child_process_count() == before) std::this_thread::yield();
        cancel = true;
    });
    // The limit is longer than the sleep, so a timeout cannot be what ends this run.
    auto r = core::run_process("/bin/sh", {"-c", "sleep 30"}, 60s, true, 1024, &cancel);
    setter.join();
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.status);
    EXPECT_EQ(child_process_count(), before);
}

TEST(RunProcess, SetCancelFlagStartsNothing) {
    // Set before the call, so the result must be cancelled without ever being started.
    std::atomic<bool> cancel{true};
    auto r = core::run_process("/bin/sh", {"-c", "exit 0"}, 5s, true, 1024, &cancel);
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.cancelled);
}

TEST(RunProcess, UnsetCancelFlagLeavesTheRunAlone) {
    std::atomic<bool> cancel{false};
    auto r = core::run_process("/bin/sh", {"-c", "printf ok; exit 2"}, 5s, true, 1024, &cancel);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "ok");
}
