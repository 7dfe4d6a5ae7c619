// The probe's parsing, exposed so that tests can feed it documents directly.
#pragma once

#include <string>

#include <QJsonObject>
#include <QJsonValue>

#include "core/media/stream_choice.h"
#include "core/media/video_info.h"

namespace core {

// Reads ffprobe's JSON document (the output of -show_format -show_streams).
VideoInfo _parse_probe_json(const std::string& path, const std::string& json_text);

// A fraction such as "30000/1001" or a plain number; `fallback` for 0/0,
// a zero denominator or anything that is not a number.
double _frac(const QJsonValue& v, double fallback = 0.0);

// One video stream of ffprobe's "streams" array, as the stream choice sees it.
VideoStreamDesc _video_stream_desc(const QJsonObject& stream);

}  // namespace core
