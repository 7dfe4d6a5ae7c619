/*
 * Runs a program to its end under a single deadline that covers both reading its output and
 * waiting for its exit. A failed start returns with started unset and the error filled in by
 * start().
 */
#include "core/child_process.h"

#include <array>

namespace core {

RunOutput run_process(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, bool capture_stdout,
                      std::size_t max_output) {
    RunOutput result;
    ProcessOptions options;
    options.pipe_stdout = capture_stdout;
    auto child = ChildProcess::start(program, args, options, &result.error);
    if (!child) return result;
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (capture_stdout) {
        std::array<char, 65536> chunk;
        for (;;) {
            auto n = child->read_some(chunk.data(), chunk.size(), deadline);
            // No value means the time ran out, whereas zero bytes means the output has ended.
            if (!n) {
                result.timed_out = true;
                child->kill();
                return result;
            }
            if (*n == 0) break;
            // Past the limit the output is still read but dropped, since a child writing to a full
            // pipe would block.
            if (result.out.size() < max_output) result.out.append(chunk.data(), *n);
        }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Reading may have used up the time, so a negative remainder becomes a zero wait.
    result.status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!result.status) {
        result.timed_out = true;
        child->kill();
    }
    return result;
}

}  // namespace core
