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

// The containers a source may be, as FFmpeg's demuxers name them. A file is
// read only through one of these demuxers: playlists (HLS), scripts (ffconcat)
// and the like, which would pull in other files, are refused whatever the name.
inline constexpr const char* ACCEPTED_DEMUXERS =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf,flv,mpegts,mpeg";
// Largest picture a decoder may allocate (pixels), also refused by the probe.
inline constexpr long long MAX_PICTURE_PIXELS = 40'000'000;

// The arguments that open `path` as an input of ffmpeg or ffprobe: the demuxer
// allow-list, the file protocol only, the decoders' picture cap, then
// "-i" and the path as `ffmpeg_file_arg` gives it. Every input of every child
// is opened through this.
std::vector<std::string> ffmpeg_input_args(const std::string& path);
// True when a probed `format_name` ("mov,mp4,m4a,3gp,3g2,mj2") is an accepted container.
bool accepted_format(const std::string& format_name);

}  // namespace core
