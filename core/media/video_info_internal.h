// The probe's parsing, exposed so that tests can feed it documents directly.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <QJsonObject>
#include <QJsonValue>

#include "core/media/stream_choice.h"
#include "core/media/video_info.h"

namespace core {

// Reads ffprobe's JSON document (the output of -show_format -show_streams).
VideoInfo _parse_probe_json(const std::string& path, const std::string& json_text);

// Why a probed source is refused (empty when it is not): a container off the
// list, a picture beyond the caps, an implausible rate. The message names
// `info.path`'s file.
std::string _refusal(const VideoInfo& info);
// The demuxer named by ffprobe's "Format not on whitelist" complaint in its
// log text; empty when there is none.
std::string _refused_demuxer(const std::string& log_text);
// The picture size named by a decoder's "Picture size WxH exceeds specified
// max pixel count" complaint (the probe's -max_pixels); absent when there is none.
std::optional<std::pair<int, int>> _refused_picture(const std::string& log_text);

// A fraction such as "30000/1001" or a plain number; `fallback` for 0/0,
// a zero denominator or anything that is not a number.
double _frac(const QJsonValue& v, double fallback = 0.0);

// One video stream of ffprobe's "streams" array, as the stream choice sees it.
VideoStreamDesc _video_stream_desc(const QJsonObject& stream);

}  // namespace core
