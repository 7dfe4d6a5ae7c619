// Short forms of a run's job and observer for tests.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pipeline/video_engine.h"

namespace testing_support {

// The strings, boxes and watermark arrive by value and are moved into the job, so a caller can
// pass temporaries. Fields of core::Job that are not assigned here keep the defaults of that type.
inline core::Job make_job(std::string source, std::string destination,
                          std::vector<core::Region> boxes, core::RemovalMode mode, int strength,
                          core::Quality quality = core::Quality::high,
                          std::optional<double> max_seconds = std::nullopt,
                          std::shared_ptr<const core::AddWatermarkSettings> watermark = nullptr) {
    core::Job job;
    job.source = std::move(source);
    job.destination = std::move(destination);
    job.boxes = std::move(boxes);
    job.mode = mode;
    job.strength = strength;
    job.quality = quality;
    job.max_seconds = max_seconds;
    job.watermark = std::move(watermark);
    return job;
}

// `cancel` is handed on as the caller's own pointer, so the flag must stay alive for as long as
// the observer is in use.
inline core::RunObserver observe(core::ProgressCallback on_progress,
                                 const std::atomic<bool>* cancel = nullptr) {
    core::RunObserver observer;
    observer.on_progress = std::move(on_progress);
    observer.cancel = cancel;
    return observer;
}

}  // namespace testing_support
