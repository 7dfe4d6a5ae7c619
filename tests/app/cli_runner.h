// Runs the clearframe-cli executable with its output on a pipe.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cli_test {

// Runs clearframe-cli with stdout (and stderr too, with `with_stderr`) on a
// pipe; `on_line` may send signals.
struct CliRun {
    int status = -1;
    std::string out;
};

template <typename OnLine>
CliRun run_cli(const std::vector<std::string>& args, OnLine on_line, bool with_stderr = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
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

inline CliRun run_cli(const std::vector<std::string>& args) {
    return run_cli(args, [](pid_t, const std::string&) {});
}

// Both output streams in one text, in the order they were written.
inline CliRun run_cli_all(const std::vector<std::string>& args) {
    return run_cli(
        args, [](pid_t, const std::string&) {}, true);
}

}  // namespace cli_test
