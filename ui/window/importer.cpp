/*
 * Worker threads claim paths one at a time from an atomic counter, so no path is probed twice, and
 * store each answer in the slot with the path's own index. The mutex guards the slots and the
 * count of running workers, whose fall to zero ends the batch.
 */
#include "ui/window/importer.h"

#include <algorithm>
#include <chrono>

namespace ui {

ProbeBatch::ProbeBatch(std::vector<std::string> paths, int max_parallel)
    : _paths(std::move(paths)), _results(_paths.size()) {
    // Ten paths with a limit of 4 give 4 threads; no paths give none, and the batch is finished at
    // once. _running is set before any thread can lower it.
    const int n = std::clamp(static_cast<int>(_paths.size()), 0, std::max(1, max_parallel));
    _running = n;
    _threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) _threads.emplace_back([this] { _run(); });
}

ProbeBatch::~ProbeBatch() {
    cancel();
    for (std::thread& t : _threads) t.join();
}

void ProbeBatch::cancel() {
    _cancel = true;
}

void ProbeBatch::_run() {
    while (!_cancel) {
        const std::size_t i = _next.fetch_add(1);
        if (i >= _paths.size()) break;
        core::VideoInfo info;
        try {
            info = core::probe(_paths[i]);
        } catch (const std::exception& e) {
            info.path = _paths[i];
            info.error = e.what();
        }
        {
            std::lock_guard lock(_mutex);
            _results[i] = std::move(info);
        }
        ++_done;
    }
    std::lock_guard lock(_mutex);
    --_running;
    _cv.notify_all();
}

bool ProbeBatch::finished() const {
    std::lock_guard lock(_mutex);
    return _running == 0;
}

bool ProbeBatch::wait_for(int ms) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _running == 0; });
}

std::vector<std::optional<core::VideoInfo>> ProbeBatch::take_results() {
    std::lock_guard lock(_mutex);
    return std::move(_results);
}

}  // namespace ui
