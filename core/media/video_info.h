// Probing a media file with ffprobe, and single-frame thumbnails.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

struct VideoInfo {
    std::string path;
    double duration = 0.0;
    double start_time = 0.0;  // the file's clock at its start (ffmpeg's -ss counts from it)
    int width = 0;            // size of the frames the decoder delivers (rotation applied)
    int height = 0;
    double fps = 0.0;
    bool has_audio = false;
    std::string codec;
    std::string error;

    // Facts the pipeline needs beyond the basic ones.
    int video_index = -1;  // absolute index of the chosen video stream
    // The constant rate the pipeline works at: the stream's own rate
    // (r_frame_rate) when it agrees with the average, the average otherwise
    // (variable-rate sources). Text as ffmpeg takes it ("30000/1001"), and value.
    std::string frame_rate;
    double frame_rate_fps = 0.0;
    std::string pix_fmt;          // the decoder's native pixel format
    std::string color_primaries;  // ffprobe's names; empty when unknown
    std::string color_transfer;
    std::string color_space;
    std::string color_range;  // "tv", "pc" or empty
    std::string audio_codec;  // codec of the first audio stream
    std::string format_name;  // the demuxer ffprobe used ("mov,mp4,m4a,3gp,3g2,mj2")
    // Which video stream was taken and which were passed over, when the file
    // has several (for the log); empty otherwise.
    std::string stream_note;
    // The file as it was when probed (size in bytes, modification time in
    // the file system's ticks), so a probe kept for later can be checked.
    std::uintmax_t file_size = 0;
    std::int64_t file_modified = 0;

    bool full_range() const { return color_range == "pc"; }

    bool ok() const { return error.empty() && width > 0 && fps > 0; }
};

// What a source may declare before it is refused: larger pictures cost
// memory before a single frame is decoded, faster rates are frames that were
// never recorded (repeated to fill the declared duration).
inline constexpr int MAX_PICTURE_SIDE = 8192;
inline constexpr double MAX_FRAME_RATE = 240;

// Never fails with an error of its own: failures arrive in `error`. A file
// that is no accepted container (`accepted_format`), whose picture is larger
// than MAX_PICTURE_SIDE or MAX_PICTURE_PIXELS or whose rate is above
// MAX_FRAME_RATE is refused with an error naming the file and the reason.
VideoInfo probe(const std::string& path);

// True when `info` is a probe of `path` and the file still has the size and
// modification time it had then: the probe may be used instead of a new one.
bool probe_still_fits(const VideoInfo& info, const std::string& path);

// Bytes of one PNG picture of the frame at `at_sec`, `max_w` wide (at least
// 16); falls back to the first frame. Absent on failure. A `cancel` flag that
// becomes true ends the ffmpeg child at once (absent result). The picture comes
// from stream `video_index`; without one the file is probed for it.
std::optional<std::vector<unsigned char>> extract_thumbnail(
    const std::string& path, double at_sec = 1.0, int max_w = 320,
    const std::atomic<bool>* cancel = nullptr, std::optional<int> video_index = std::nullopt);

}  // namespace core
