/*
 * Reads a video's properties through ffprobe and takes a still picture of it through ffmpeg.
 * probe() passes ffprobe's JSON to _parse_probe_json, which fills a VideoInfo from the streams and
 * the container. Problems are reported in the error field, and durations or rates that cannot be
 * read end up as 0, so callers have to check both. extract_thumbnail works independently of this
 * and returns PNG bytes or nothing.
 */
#include "core/video_info.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "core/child_process.h"
#include "core/ffpaths.h"
#include "core/text.h"

namespace core {

namespace {

// The value as ffprobe's text; numbers are kept as numbers.
std::optional<double> real_of(const QJsonValue& v) {
    if (v.isDouble()) return v.toDouble();
    if (v.isString()) return parse_real(v.toString().toStdString());
    return std::nullopt;
}

double finite_or_zero(std::optional<double> v) {
    // Absent, infinite and NaN all become 0, which the parser below treats as unknown and tries to
    // replace from another field.
    return (v && std::isfinite(*v)) ? *v : 0.0;
}

// A fraction such as "30000/1001"; `fallback` for 0/0, a zero denominator or
// anything that is not a number.
double frac(const QJsonValue& v, double fallback = 0.0) {
    if (!v.isString()) return v.isDouble() ? v.toDouble() : fallback;
    const std::string text = v.toString().toStdString();
    const auto slash = text.find('/');
    if (slash == std::string::npos) return parse_real(text).value_or(fallback);
    auto num = parse_real(std::string_view(text).substr(0, slash));
    auto den = parse_real(std::string_view(text).substr(slash + 1));
    if (!num || !den || *den == 0) return fallback;
    // "30000/1001" arrives here as 30000 and 1001 and gives about 29.97.
    return *num / *den;
}

int int_of(const QJsonValue& v) {
    // JSON numbers and numbers in quotes are both accepted; anything else counts as 0.
    if (v.isDouble()) return static_cast<int>(v.toDouble());
    if (v.isString()) return static_cast<int>(parse_integer(v.toString().toStdString()).value_or(0));
    return 0;
}

// Rotation of the stream's display matrix (or the older "rotate" tag), degrees.
double stream_rotation(const QJsonObject& stream) {
    for (const QJsonValue& sd : stream.value(QStringLiteral("side_data_list")).toArray()) {
        const QJsonValue r = sd.toObject().value(QStringLiteral("rotation"));
        // The first side data entry with a readable rotation wins; the tag is consulted only when
        // there is none, and without either the rotation is 0.
        if (auto v = real_of(r)) return *v;
    }
    const QJsonValue tag = stream.value(QStringLiteral("tags")).toObject().value(QStringLiteral("rotate"));
    return finite_or_zero(real_of(tag));
}

}  // namespace

double _frac(const QJsonValue& v, double fallback) { return frac(v, fallback); }

VideoInfo _parse_probe_json(const std::string& path, const std::string& json_text) {
    VideoInfo info;
    info.path = path;
    // File names and tags can carry bytes that are not UTF-8. Qt's parser rejects the whole
    // document for them, so they are removed first.
    const std::string clean = utf8_drop_invalid(json_text);
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(clean), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        info.error = perr.error != QJsonParseError::NoError
                         ? "ffprobe output is not JSON: " + perr.errorString().toStdString()
                         : std::string("ffprobe output is not a JSON object");
        return info;
    }
    const QJsonObject root = doc.object();
    info.duration = finite_or_zero(
        real_of(root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration"))));

    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    for (const QJsonValue& sv : streams) {
        const QJsonObject s = sv.toObject();
        const QString type = s.value(QStringLiteral("codec_type")).toString();
        // The width doubles as the "already found" mark: later video streams, such as cover art,
        // are ignored once one has given a width, and a stream without a width leaves the place
        // open for the next.
        if (type == QLatin1String("video") && info.width == 0) {
            info.width = int_of(s.value(QStringLiteral("width")));
            info.height = int_of(s.value(QStringLiteral("height")));
            info.codec = s.value(QStringLiteral("codec_name")).toString().toStdString();
            info.fps = frac(s.value(QStringLiteral("avg_frame_rate")));
            // The rate is tried in three steps: the average rate, the nominal rate, then frame
            // count over the container's duration. 300 frames in 10 s give 30; if all three fail,
            // it stays 0.
            if (info.fps == 0) info.fps = frac(s.value(QStringLiteral("r_frame_rate")));
            if (info.fps == 0 && info.duration != 0) {
                const QJsonValue nb = s.value(QStringLiteral("nb_frames"));
                const long long frames =
                    nb.isString() ? parse_integer(nb.toString().toStdString()).value_or(0) : 0;
                if (frames > 0) info.fps = static_cast<double>(frames) / info.duration;
            }
            // The decoder turns rotated streams upright, so its frames are
            // H x W when the stream's display matrix says a quarter turn.
            const long turn = std::lround(stream_rotation(s));
            // The remainder of a negative number is negative in C++, so 180 is added and the
            // remainder taken again: -90 gives 90 and swaps, 270 gives 90 and swaps, 180 gives 0
            // and does not.
            if (((turn % 180) + 180) % 180 == 90) std::swap(info.width, info.height);
        } else if (type == QLatin1String("audio")) {
            info.has_audio = true;
        }
    }
    // When the container states no usable duration, the first video stream with one supplies it.
    if (info.duration == 0) {
        for (const QJsonValue& sv : streams) {
            const QJsonObject s = sv.toObject();
            if (s.value(QStringLiteral("codec_type")).toString() != QLatin1String("video")) continue;
            const double d = finite_or_zero(real_of(s.value(QStringLiteral("duration"))));
            if (d != 0) {
                info.duration = d;
                break;
            }
        }
    }
    if (info.width == 0 && info.error.empty()) info.error = "no video stream";
    return info;
}

VideoInfo probe(const std::string& path) {
    VideoInfo info;
    info.path = path;
    const auto exe = get_ffprobe_exe();
    if (!exe) {
        info.error = "ffprobe not found";
        return info;
    }
    const RunOutput r = run_process(*exe,
                                    {"-v", "quiet", "-print_format", "json", "-show_format",
                                     "-show_streams", ffmpeg_file_arg(path)},
                                    std::chrono::seconds(30));
    if (!r.started) {
        info.error = "cannot run ffprobe: " + r.error;
        return info;
    }
    // The exit status is not looked at: output that is not JSON, or that lists no video stream,
    // becomes an error in the parser.
    if (r.timed_out) {
        info.error = "ffprobe did not finish within 30 seconds";
        return info;
    }
    return _parse_probe_json(path, r.out);
}

std::optional<std::vector<unsigned char>> extract_thumbnail(const std::string& path,
                                                            double at_sec, int max_w,
                                                            const std::atomic<bool>* cancel) {
    const auto exe = get_ffmpeg_exe();
    if (!exe) return std::nullopt;
    const int target_w = std::max(16, max_w);
    // The width is fixed, with a minimum of 16, and -2 makes ffmpeg derive an even height that
    // keeps the proportions: 1920 x 1080 at 320 gives 320 x 180. A narrower video is enlarged to
    // this width.
    const std::string filter = "scale=" + std::to_string(target_w) + ":-2";
    const std::vector<std::string> tail = {"-i",  ffmpeg_file_arg(path), "-frames:v", "1",
                                           "-vf", filter,                "-f",        "image2pipe",
                                           "-vcodec", "png",            "pipe:1"};
    // "-ss" has to come before the "-i" that opens `tail`, so that ffmpeg seeks in the input
    // instead of decoding everything up to that time.
    std::vector<std::string> seeking = {"-hide_banner", "-loglevel", "error", "-ss",
                                        fixed_decimals(std::max(0.0, at_sec), 3)};
    seeking.insert(seeking.end(), tail.begin(), tail.end());
    std::vector<std::string> first_frame = {"-hide_banner", "-loglevel", "error"};
    first_frame.insert(first_frame.end(), tail.begin(), tail.end());

    // A time beyond the end, such as 20 s into a 10 s video, yields no picture, so the first frame
    // is tried next. Empty output counts as a failure even with status 0, and a cancelled run
    // skips the second attempt.
    for (const auto* args : {&seeking, &first_frame}) {
        const RunOutput r =
            run_process(*exe, *args, std::chrono::seconds(30), true, 256u << 20, cancel);
        if (r.cancelled) return std::nullopt;
        if (r.started && !r.timed_out && r.status == 0 && !r.out.empty())
            return std::vector<unsigned char>(r.out.begin(), r.out.end());
    }
    return std::nullopt;
}

}  // namespace core
