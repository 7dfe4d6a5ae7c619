/*
 * Runs a child program to its end and gathers its output, exit status and reason for stopping in
 * one result. Output is read first, until the child closes it, and only then is the exit awaited;
 * both stages share one deadline and one cancel flag. Cancelling and running out of time leave by
 * the same path, which kills the child and keeps whatever was read so far.
 */
#include "core/media/child_process.h"

#include <algorithm>
#include <array>

namespace core {

RunOutput run_process(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, bool capture_stdout,
                      std::size_t max_output, const std::atomic<bool>* cancel,
                      const std::string& stderr_path) {
    using namespace std::chrono;
    RunOutput result;
    // A null cancel pointer means the run cannot be cancelled.
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    if (cancelled()) {
        result.cancelled = true;
        return result;
    }
    ProcessOptions options;
    options.pipe_stdout = capture_stdout;
    options.stderr_path = stderr_path;
    auto child = ChildProcess::start(program, args, options, &result.error);
    // The result goes back with started still false and the error filled in by start, which tells
    // this case from a child that ran and failed.
    if (!child) return result;
    result.started = true;
    const auto deadline = steady_clock::now() + timeout;
    // Without a cancel flag one wait covers the whole time limit; with one the
    // waits are cut into slices so the flag is seen soon after it is set.
    constexpr auto slice = milliseconds(50);
    const auto next_wake = [&] {
        return cancel ? std::min(deadline, steady_clock::now() + slice) : deadline;
    };
    const auto give_up = [&](bool by_cancel) {
        (by_cancel ? result.cancelled : result.timed_out) = true;
        child->kill();
        return result;
    };
    if (capture_stdout) {
        std::array<char, 65536> chunk;
        for (;;) {
            if (cancelled()) return give_up(true);
            auto n = child->read_some(chunk.data(), chunk.size(), next_wake());
            if (!n) {
                // No data by the wake-up time is a timeout only once the deadline has passed;
                // otherwise it was just the end of a 50 ms slice.
                if (steady_clock::now() >= deadline) return give_up(false);
                continue;
            }
            // Zero bytes mark the end of the output, not of the process, which may still be
            // running; hence the second loop.
            if (*n == 0) break;
            // The limit is checked before appending, so the last chunk may overshoot it: with a
            // limit of 100000 and full chunks, 131072 bytes are kept. Later chunks are read and
            // dropped, because a child facing a full pipe would block.
            if (result.out.size() < max_output) result.out.append(chunk.data(), *n);
        }
    }
    for (;;) {
        if (cancelled()) return give_up(true);
        const auto left = duration_cast<milliseconds>(next_wake() - steady_clock::now());
        // The time left is negative if reading used up the deadline. Raising it to zero still
        // allows one check, so a child that has already exited reports its status instead of a
        // timeout.
        result.status = child->wait_for(std::max(left, milliseconds(0)));
        if (result.status) return result;
        if (steady_clock::now() >= deadline) return give_up(false);
    }
}

}  // namespace core
