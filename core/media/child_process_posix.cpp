// POSIX children: posix_spawn with close-on-exec pipes.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/media/child_process.h"

// Handed to posix_spawn below, so a child inherits this process's environment as it stands when
// start is called.
extern char** environ;

namespace core {

namespace {

// -1 means no descriptor. Resetting the caller's variable makes a second call do nothing, so
// close_stdin, the error paths and the Impl destructor can overlap without closing a number that
// has since been reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Exit code 3 gives 3 and death by SIGKILL gives -9. A raw status that is neither gives nullopt,
// for which the callers put in a value of their own.
std::optional<int> decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return std::nullopt;
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end the
// program, so SIGPIPE is ignored once for the whole process.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The destroy calls are valid only on objects whose init succeeded, hence one flag for each. The
// destructor covers the early returns of start as well as its normal end.
struct SpawnResources {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnResources() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    int in_fd = -1;   // our end of the child's standard input
    int out_fd = -1;  // our end of the child's standard output
    ~Impl() {
        close_fd(in_fd);
        close_fd(out_fd);
    }
};

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const ProcessOptions& options,
                                                  std::string* error) {
    ignore_sigpipe_once();
    // The error number is an argument because posix_spawn returns its error instead of setting
    // errno, and because closing pipes first could overwrite errno.
    auto fail = [error](const std::string& what, int err) -> std::unique_ptr<ChildProcess> {
        if (error) *error = what + ": " + std::strerror(err);
        return nullptr;
    };

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    auto close_pipes = [&] {
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
    };
    // Close-on-exec keeps these numbers out of other children started meanwhile; an inherited copy
    // of a write end would hide the end of file from the reader. The dup2 actions below make
    // copies without the flag, so the child's own 0 and 1 survive the exec.
    if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe", errno);
    if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        close_pipes();
        return fail("pipe", err);
    }
#ifdef F_SETPIPE_SZ
    // The capacity belongs to the pipe, so setting it through one end is enough. An end that is
    // still -1 was not asked for and is skipped.
    if (options.pipe_buffer > 0) {
        // Best effort: the kernel caps the size (fs.pipe-max-size).
        for (int fd : {in_pipe[1], out_pipe[0]})
            if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(options.pipe_buffer));
    }
#endif

    SpawnResources res;
    res.actions_ok = posix_spawn_file_actions_init(&res.actions) == 0;
    res.attr_ok = posix_spawnattr_init(&res.attr) == 0;
    if (!res.actions_ok || !res.attr_ok) {
        close_pipes();
        return fail("spawn setup", ENOMEM);
    }
    auto& fa = res.actions;
    if (options.pipe_stdin)
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipe_stdout)
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (options.stderr_path.empty())
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 2, options.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // The child gets default signal handling and its own process group, so a
    // Ctrl-C at the terminal reaches only us and we decide how children end.
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal that is ignored stays ignored across exec, and ignore_sigpipe_once has made SIGPIPE
    // so here; without this the child would start with it ignored too.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t empty;
    // The mask of blocked signals is inherited as well. An empty one keeps whatever the calling
    // thread blocks from staying blocked in the child.
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&res.attr, &defaults);
    posix_spawnattr_setsigmask(&res.attr, &empty);
    posix_spawnattr_setpgroup(&res.attr, 0);
    // The three settings above take effect only through the flags named here, so a new attribute
    // needs its flag as well.
    posix_spawnattr_setflags(
        &res.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    // Two places more than args: the program as argument 0 and the closing null. For {"-version"}
    // the array is program, "-version", null. The pointers borrow from program and args, which
    // outlive the spawn call.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &res.attr, argv.data(), environ);
    // Our copies of the child's ends must go. While we held the write end of its output, reads
    // would not report end of file after it exits; while we held the read end of its input, writes
    // would not fail with EPIPE. After a failed spawn, close_pipes skips the ends already set to
    // -1.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    if (rc != 0) {
        close_pipes();
        return fail("cannot start " + program, rc);
    }

    // The constructor is private, so make_unique cannot call it. From here on Impl owns the two
    // remaining ends.
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->_impl = std::make_unique<Impl>();
    child->_impl->pid = pid;
    child->_impl->in_fd = in_pipe[1];
    child->_impl->out_fd = out_pipe[0];
    return child;
}

ChildProcess::~ChildProcess() {
    if (!_impl) return;
    close_stdin();
    close_stdout();
    kill();
}

std::size_t ChildProcess::read_exact(void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    // A pipe read returns what is there at the moment, so a large frame takes many rounds. An
    // interrupted read is retried; end of file or another error ends the loop with the short
    // count.
    while (done < size && _impl->out_fd >= 0) {
        ssize_t n = ::read(_impl->out_fd, p + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return done;
}

std::optional<std::size_t> ChildProcess::read_some(void* buffer, std::size_t size,
                                                   std::chrono::steady_clock::time_point deadline) {
    if (_impl->out_fd < 0) return 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd pfd{_impl->out_fd, POLLIN, 0};
        // The cast above drops fractions: 0.4 ms left becomes 0, and adding 1 makes poll sleep for
        // 1 ms instead of spinning with a zero wait. The cap keeps the value within poll's int.
        int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return 0;
        if (rc == 0) continue;  // loop re-checks the deadline
        ssize_t n = ::read(_impl->out_fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

bool ChildProcess::write_all(const void* buffer, std::size_t size) {
    const auto* p = static_cast<const char*>(buffer);
    std::size_t done = 0;
    // A blocking write may take part of the data, hence the loop. A reader that has gone shows up
    // as EPIPE and gives false, which relies on SIGPIPE being ignored. Size 0 succeeds even with
    // the input closed.
    while (done < size) {
        if (_impl->in_fd < 0) return false;
        ssize_t n = ::write(_impl->in_fd, p + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void ChildProcess::close_stdin() {
    close_fd(_impl->in_fd);
}
void ChildProcess::close_stdout() {
    close_fd(_impl->out_fd);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    // Once reaped, the answer comes from _status, because the pid may by then belong to another
    // process.
    if (_status || _impl->pid < 0) return _status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    // waitpid takes no time limit, so the child is polled. The pause doubles from 200 to 400, 800
    // microseconds and so on up to 20 ms: short runs are noticed quickly and long ones cost
    // little. A zero timeout checks once, which running() uses.
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(_impl->pid, &raw, WNOHANG);
        if (r == _impl->pid) {
            _impl->pid = -1;
            _status = decode_status(raw);
            // Some value must be stored: with the pid cleared and no status, later calls would
            // return nullopt and running() would report a live child.
            if (!_status) _status = -1;
            return _status;
        }
        if (r < 0 && errno != EINTR) {  // not our child any more: nothing to wait for
            _impl->pid = -1;
            _status = -1;
            return _status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

bool ChildProcess::running() {
    return !wait_for(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::kill() {
    if (_status || _impl->pid < 0) return;
    ::kill(_impl->pid, SIGKILL);
    int raw = 0;
    // SIGKILL cannot be caught, so this blocking wait is for the reaping alone. A child that ended
    // by itself just before the signal still yields its own status.
    while (::waitpid(_impl->pid, &raw, 0) < 0 && errno == EINTR) {
    }
    _impl->pid = -1;
    _status = decode_status(raw).value_or(-SIGKILL);
}

}  // namespace core
