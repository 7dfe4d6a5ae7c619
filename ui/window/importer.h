// Probes a list of files on a few threads of its own, so adding many videos
// never holds up the window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/media/video_info.h"

namespace ui {

class ProbeBatch {
public:
    static constexpr int MAX_PARALLEL = 4;

    explicit ProbeBatch(std::vector<std::string> paths, int max_parallel = MAX_PARALLEL);
    // Cancels and waits for the probes still running (each has its own time limit).
    ~ProbeBatch();
    ProbeBatch(const ProbeBatch&) = delete;
    ProbeBatch& operator=(const ProbeBatch&) = delete;

    // No probe starts after this; the ones running finish.
    void cancel();
    // True once every probe that was started has finished and none is left to start.
    bool finished() const;
    // Waits at most `ms` milliseconds for the batch to finish; true when it has.
    bool wait_for(int ms);
    int done_count() const { return _done.load(); }
    int total() const { return static_cast<int>(_paths.size()); }
    // One entry per path in the given order; absent for a file never probed
    // because the batch was cancelled. Complete only once finished().
    std::vector<std::optional<core::VideoInfo>> take_results();

private:
    void _run();

    const std::vector<std::string> _paths;
    std::vector<std::optional<core::VideoInfo>> _results;
    std::atomic<std::size_t> _next{0};
    std::atomic<int> _done{0};
    std::atomic<bool> _cancel{false};
    int _running = 0;  // guarded by _mutex
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::thread> _threads;
};

}  // namespace ui
