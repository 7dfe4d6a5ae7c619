// Probing a media file with ffprobe, and single-frame thumbnails.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <QJsonValue>

namespace core {

struct VideoInfo {
    std::string path;
    double duration = 0.0;
    int width = 0;   // size of the frames the decoder delivers (rotation applied)
    int height = 0;
    double fps = 0.0;
    bool has_audio = false;
    std::string codec;
    std::string error;

    bool ok() const { return error.empty() && width > 0 && fps > 0; }
};

// Never fails with an error of its own: failures arrive in `error`.
VideoInfo probe(const std::string& path);

// Reads ffprobe's JSON document (the output of -show_format -show_streams).
VideoInfo _parse_probe_json(const std::string& path, const std::string& json_text);

// A fraction such as "30000/1001" or a plain number; `fallback` for 0/0,
// a zero denominator or anything that is not a number.
double _frac(const QJsonValue& v, double fallback = 0.0);

// Bytes of one PNG picture of the frame at `at_sec`, `max_w` wide (at least
// 16); falls back to the first frame. Absent on failure. A `cancel` flag that
// becomes true ends the ffmpeg child at once (absent result).
std::optional<std::vector<unsigned char>> extract_thumbnail(
    const std::string& path, double at_sec = 1.0, int max_w = 320,
    const std::atomic<bool>* cancel = nullptr);


}  // namespace core
