// `clearframe-cli detect`, and the --detect option of `run` and `process`:
// each video's own watermark boxes, found by the detector, or an honest
// "cannot tell".
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/base/region.h"
#include "core/batch/tasks.h"
#include "core/detect/detector.h"

namespace cli {

int run_detect_command(const std::vector<std::string>& args);

// What --detect decided for one video.
struct DetectedBoxes {
    // The boxes to repair: the detected ones when the detector is confident,
    // otherwise `fallback` when it is not empty; absent means skip the video.
    std::optional<std::vector<core::Region>> regions;
    QString log_line;  // one line for the log, naming the video
    QString failure;   // "name :: why" when the video counts as failed
    bool cancelled = false;
};

DetectedBoxes boxes_by_detection(const std::string& path, const std::vector<core::Region>& fallback,
                                 const std::atomic<bool>* cancel);

// --detect for a batch: every job marked in `detect` gets its detected boxes
// (its present boxes are the fallback); jobs to be skipped are removed from
// `jobs` and `names`. Each decision is logged through `log`. Returns the
// failures as "name :: why"; stops early when `cancel` is set.
QStringList apply_detection(std::vector<core::BatchJob>* jobs, std::vector<std::string>* names,
                            const std::vector<bool>& detect,
                            const std::function<void(const QString&)>& log,
                            const std::atomic<bool>* cancel);

// "x,y,w,h; x,y,w,h" in source pixels (the --region syntax), or "none".
std::string boxes_text(const std::vector<core::Region>& boxes);

}  // namespace cli
