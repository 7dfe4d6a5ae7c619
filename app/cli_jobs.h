// The batch command's inputs: files and folders on the command line, and a
// JSON job file giving each video its own boxes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/region.h"

namespace cli {

struct InputJob {
    std::string path;
    // Absent: the video takes the command line's boxes.
    std::optional<std::vector<core::Region>> regions;
};

// Expands files and folders (a folder contributes its supported videos, sorted
// by name). Unsupported files are reported in `warnings`; a missing path is an error.
std::optional<std::vector<InputJob>> expand_inputs(const std::vector<std::string>& inputs,
                                                   std::vector<std::string>* warnings,
                                                   std::string* error);

// Reads [{"path": ..., "regions": [{"x","y","w","h","start_sec","end_sec"}, ...]}, ...].
// Relative paths are taken from the job file's folder. A path without a
// supported video extension is skipped with a warning, as on the command line
// (the extension decides the output's container).
std::optional<std::vector<InputJob>> read_job_file(const std::string& file, std::string* error,
                                                   std::vector<std::string>* warnings = nullptr);

// "1920x1080" -> (1920, 1080).
std::optional<std::pair<int, int>> parse_size(const std::string& text);

}  // namespace cli
