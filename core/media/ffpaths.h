// Locating the FFmpeg executables and checking at start-up that they run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace core {

std::optional<std::string> get_ffmpeg_exe();
std::optional<std::string> get_ffprobe_exe();
// True only when both executables are found and `-version` exits with 0.
bool check_ffmpeg();

// Folders searched before PATH: the installed form's resource folder, then
// the "ffmpeg" folder of the program's root folder.
std::vector<std::filesystem::path> _candidate_dirs();
// Finds `name` (without suffix) in the candidate folders, then on the search
// path `path_env` (entries split by the platform separator). Uncached.
std::optional<std::string> _locate_executable(const std::string& name,
                                              const std::vector<std::filesystem::path>& dirs,
                                              const std::string& path_env);

// Turns a path into an input or output argument that FFmpeg always reads as a
// plain local file: an absolute path behind the "file:" protocol, so names that
// begin with "-" or look like "concat:..." change nothing.
std::string ffmpeg_file_arg(const std::string& path);

}  // namespace core
