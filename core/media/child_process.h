// Child processes run from an argument list (never through a shell), with
// optional pipes on standard input and output and standard error sent to a
// file or discarded. The object owns the child: destroying it kills and reaps
// a child that is still running and closes every pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace core {

struct ProcessOptions {
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    // Empty: standard error is discarded; otherwise it is written to this file.
    std::string stderr_path;
    // Ask for pipes this large (bytes) where the platform allows: raw video
    // frames are megabytes and small pipes cost one context switch per 64 KiB.
    std::size_t pipe_buffer = 0;
};

class ChildProcess {
public:
    // Starts `program` (a full path) with `args`. On failure returns null and
    // puts the reason into `error`.
    static std::unique_ptr<ChildProcess> start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const ProcessOptions& options, std::string* error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads exactly `size` bytes into `buffer`. Returns the number of bytes
    // read, which is less than `size` only when the child closed its output.
    std::size_t read_exact(void* buffer, std::size_t size);
    // Reads whatever is available up to `size` bytes, waiting at most until
    // `deadline`. Returns 0 at end of output; nullopt on time-out.
    std::optional<std::size_t> read_some(void* buffer, std::size_t size,
                                         std::chrono::steady_clock::time_point deadline);
    // Writes all of `size` bytes; false when the child has closed its input.
    bool write_all(const void* buffer, std::size_t size);
    void close_stdin();
    void close_stdout();

    // Waits for the child to exit. Returns its exit status (a negative signal
    // number when a signal ended it), or nullopt when the time ran out.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running();
    // Kills the child (if still running) and reaps it.
    void kill();
    // Exit status once the child has been reaped.
    std::optional<int> exit_status() const { return _status; }

private:
    ChildProcess() = default;
    struct Impl;
    std::unique_ptr<Impl> _impl;
    std::optional<int> _status;
};

// Result of running a child to completion with its output captured.
struct RunOutput {
    bool started = false;
    bool timed_out = false;
    bool cancelled = false;     // the cancel flag was seen set; the child was killed
    std::optional<int> status;  // exit status when it exited in time
    std::string out;            // standard output (when captured)
    std::string error;          // why it could not start
};

// Runs a child to completion within `timeout`; standard error is discarded
// unless `stderr_path` names a file for it.
// Output beyond `max_output` bytes is read and dropped. When `cancel` is given
// and becomes true, the child is killed within about 50 ms (a worker that is
// being stopped must not wait out the whole time limit).
RunOutput run_process(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, bool capture_stdout = true,
                      std::size_t max_output = 256u << 20,
                      const std::atomic<bool>* cancel = nullptr,
                      const std::string& stderr_path = {});

}  // namespace core
