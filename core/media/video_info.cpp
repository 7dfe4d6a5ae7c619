/*
 * Runs ffprobe on a file, turns its JSON into a VideoInfo and decides whether the program accepts
 * the video; it also has ffmpeg cut one PNG thumbnail. A probe stamps the file, runs the child,
 * reads the child's log for refusals, parses the output and applies the limits, with the outcome
 * left in the info's error text. The parsing and refusal functions work on text or a filled
 * VideoInfo alone, without starting a child. The stamp lets a caller tell later whether a kept
 * result still matches the file.
 */
#include "core/media/video_info.h"
#include "core/media/video_info_internal.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/stream_choice.h"

namespace core {

namespace {

// The value as ffprobe's text; numbers are kept as numbers.
std::optional<double> real_of(const QJsonValue& v) {
    if (v.isDouble()) return v.toDouble();
    if (v.isString()) return parse_real(v.toString().toStdString());
    return std::nullopt;
}

// Text such as "nan" or "inf" may parse as a number; it is turned into 0 here, which the code
// below treats as unknown.
double finite_or_zero(std::optional<double> v) {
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
    return *num / *den;
}

int int_of(const QJsonValue& v) {
    if (v.isDouble()) return static_cast<int>(v.toDouble());
    if (v.isString())
        return static_cast<int>(parse_integer(v.toString().toStdString()).value_or(0));
    return 0;
}

// Rotation of the stream's display matrix (or the older "rotate" tag), degrees.
double stream_rotation(const QJsonObject& stream) {
    // The first side data entry with a readable rotation wins, even when it is 0; the tag is
    // looked at only when there is none.
    for (const QJsonValue& sd : stream.value(QStringLiteral("side_data_list")).toArray()) {
        const QJsonValue r = sd.toObject().value(QStringLiteral("rotation"));
        if (auto v = real_of(r)) return *v;
    }
    const QJsonValue tag =
        stream.value(QStringLiteral("tags")).toObject().value(QStringLiteral("rotate"));
    return finite_or_zero(real_of(tag));
}

// A colour tag as ffprobe names it; empty for "unknown" or nothing.
std::string color_tag(const QJsonObject& stream, const char* key) {
    const std::string v = stream.value(QLatin1String(key)).toString().toStdString();
    return (v == "unknown" || v == "unspecified" || v == "reserved") ? std::string() : v;
}

// The rate text ffmpeg takes: the fraction as ffprobe gave it.
std::string rate_text(const QJsonObject& stream, const char* key, double value) {
    const QJsonValue v = stream.value(QLatin1String(key));
    // Keeping the fraction matters: 30000/1001 has no exact decimal form, and a rounded rate would
    // drift over a long video.
    return v.isString() ? v.toString().toStdString() : fixed_decimals(value, 6);
}

}  // namespace

double _frac(const QJsonValue& v, double fallback) {
    return frac(v, fallback);
}

VideoStreamDesc _video_stream_desc(const QJsonObject& s) {
    VideoStreamDesc d;
    d.index = int_of(s.value(QStringLiteral("index")));
    d.codec = s.value(QStringLiteral("codec_name")).toString().toStdString();
    d.width = int_of(s.value(QStringLiteral("width")));
    d.height = int_of(s.value(QStringLiteral("height")));
    const QJsonObject disp = s.value(QStringLiteral("disposition")).toObject();
    d.attached_pic = int_of(disp.value(QStringLiteral("attached_pic"))) != 0;
    d.still_image = int_of(disp.value(QStringLiteral("still_image"))) != 0;
    d.is_default = int_of(disp.value(QStringLiteral("default"))) != 0;
    // The average comes first; r_frame_rate steps in when the average is missing or "0/0".
    d.rate = frac(s.value(QStringLiteral("avg_frame_rate")));
    if (!(d.rate > 0)) d.rate = frac(s.value(QStringLiteral("r_frame_rate")));
    const QJsonValue nb = s.value(QStringLiteral("nb_frames"));
    // Without the field, frames stays at -1, which tells is_still_picture to judge by the length
    // instead.
    if (nb.isString() || nb.isDouble()) d.frames = int_of(nb);
    if (auto secs = real_of(s.value(QStringLiteral("duration"))); secs && std::isfinite(*secs)) {
        d.seconds = *secs;
    } else {
        // Matroska keeps the stream's end as a "DURATION" tag, HH:MM:SS.fraction.
        const QString tag =
            s.value(QStringLiteral("tags")).toObject().value(QStringLiteral("DURATION")).toString();
        const QStringList hms = tag.split(QLatin1Char(':'));
        if (hms.size() == 3) {
            bool ok[3];
            // "00:01:30.500" gives 0 * 3600 + 1 * 60 + 30.5 = 90.5 s. The tag holds the end, so a
            // start time of 0.5 s leaves a length of 90 s.
            const double end = hms[0].toDouble(&ok[0]) * 3600 + hms[1].toDouble(&ok[1]) * 60 +
                               hms[2].toDouble(&ok[2]);
            const double start = finite_or_zero(real_of(s.value(QStringLiteral("start_time"))));
            // All three parts must be numbers, or seconds stays at -1. An end before the start is
            // held at 0.
            if (ok[0] && ok[1] && ok[2]) d.seconds = std::max(0.0, end - start);
        }
    }
    return d;
}

// Fills a VideoInfo from ffprobe's JSON. The streams are gone through twice: once to collect the
// video streams and choose one, then to read the details of the chosen stream and of the audio.
// Failures are put into `error`; output that is not a JSON object returns at once with little more
// than the path.
VideoInfo _parse_probe_json(const std::string& path, const std::string& json_text) {
    VideoInfo info;
    info.path = path;
    // Qt's parser refuses a document with invalid UTF-8, and tags copied from a media file may
    // hold such bytes; one bad title would otherwise lose the whole probe.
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
    info.format_name = root.value(QStringLiteral("format"))
                           .toObject()
                           .value(QStringLiteral("format_name"))
                           .toString()
                           .toStdString();
    // A missing or non-finite duration becomes 0, which sends the code after the stream loop to
    // look at the streams' own durations.
    info.duration = finite_or_zero(
        real_of(root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration"))));
    info.start_time = finite_or_zero(real_of(
        root.value(QStringLiteral("format")).toObject().value(QStringLiteral("start_time"))));

    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    // Cover pictures and other stills stored as video streams are never the video.
    std::vector<VideoStreamDesc> videos;
    for (const QJsonValue& sv : streams)
        if (sv.toObject().value(QStringLiteral("codec_type")).toString() == QLatin1String("video"))
            videos.push_back(_video_stream_desc(sv.toObject()));
    const int chosen = choose_video_stream(videos);
    if (chosen >= 0) {
        info.video_index = videos[static_cast<std::size_t>(chosen)].index;
        if (videos.size() > 1) info.stream_note = stream_choice_note(videos, chosen);
    }
    int video_pos = -1;  // position among the video streams
    for (const QJsonValue& sv : streams) {
        const QJsonObject s = sv.toObject();
        const QString type = s.value(QStringLiteral("codec_type")).toString();
        // The short circuit makes video_pos advance on video streams only, so it matches positions
        // in `videos`. With audio, a cover and H.264 in that order, the choice is 1 and the third
        // stream matches. A choice of -1 matches nothing, because the first value compared is 0.
        if (type == QLatin1String("video") && ++video_pos == chosen) {
            info.width = int_of(s.value(QStringLiteral("width")));
            info.height = int_of(s.value(QStringLiteral("height")));
            info.codec = s.value(QStringLiteral("codec_name")).toString().toStdString();
            info.video_index = int_of(s.value(QStringLiteral("index")));
            info.pix_fmt = s.value(QStringLiteral("pix_fmt")).toString().toStdString();
            info.color_primaries = color_tag(s, "color_primaries");
            info.color_transfer = color_tag(s, "color_transfer");
            info.color_space = color_tag(s, "color_space");
            info.color_range = color_tag(s, "color_range");
            // The "yuvj" pixel formats are full range by definition, so a missing range tag can be
            // filled in for them. A tag that is present wins.
            if (info.color_range.empty() && info.pix_fmt.rfind("yuvj", 0) == 0)
                info.color_range = "pc";
            const double avg = frac(s.value(QStringLiteral("avg_frame_rate")));
            const double real = frac(s.value(QStringLiteral("r_frame_rate")));
            // fps falls back from the average to r_frame_rate and then to frames over duration:
            // 250 frames in 10 s give 25. That last step uses the container's duration, since the
            // streams' own are consulted only after this loop.
            info.fps = avg;
            if (info.fps == 0) info.fps = real;
            if (info.fps == 0 && info.duration != 0) {
                const QJsonValue nb = s.value(QStringLiteral("nb_frames"));
                const long long frames =
                    nb.isString() ? parse_integer(nb.toString().toStdString()).value_or(0) : 0;
                if (frames > 0) info.fps = static_cast<double>(frames) / info.duration;
            }
            // A constant-rate stream's average is often a hair off its true rate
            // (timestamp rounding); the true rate keeps every frame. A rate far
            // from the average marks a variable-rate stream: the average then.
            if (real > 0 && avg > 0 && std::abs(real - avg) <= 0.005 * avg) {
                info.frame_rate = rate_text(s, "r_frame_rate", real);
                info.frame_rate_fps = real;
            } else if (avg > 0) {
                info.frame_rate = rate_text(s, "avg_frame_rate", avg);
                info.frame_rate_fps = avg;
            } else if (info.fps > 0) {
                // Reached without a usable average: fps then came from r_frame_rate, whose
                // fraction is kept, or from the frame count, which has only a decimal form.
                info.frame_rate =
                    real > 0 ? rate_text(s, "r_frame_rate", real) : fixed_decimals(info.fps, 6);
                info.frame_rate_fps = info.fps;
            }
            // The decoder turns rotated streams upright, so its frames are
            // H x W when the stream's display matrix says a quarter turn.
            const long turn = std::lround(stream_rotation(s));
            // C++ keeps the sign in a remainder, hence the added 180: -90 gives -90, then 90. 270
            // also gives 90 and swaps, while 180 gives 0 and does not.
            if (((turn % 180) + 180) % 180 == 90) std::swap(info.width, info.height);
        } else if (type == QLatin1String("audio")) {
            // The first audio stream names the codec; has_audio must be set after this test, or
            // the name would never be stored.
            if (!info.has_audio)
                info.audio_codec = s.value(QStringLiteral("codec_name")).toString().toStdString();
            info.has_audio = true;
        }
    }
    if (info.duration == 0) {
        // Takes the first video stream with a non-zero duration of its own, which need not be the
        // chosen one.
        for (const QJsonValue& sv : streams) {
            const QJsonObject s = sv.toObject();
            if (s.value(QStringLiteral("codec_type")).toString() != QLatin1String("video"))
                continue;
            const double d = finite_or_zero(real_of(s.value(QStringLiteral("duration"))));
            if (d != 0) {
                info.duration = d;
                break;
            }
        }
    }
    // Width stays 0 when no stream was chosen. probe_file relies on this to recognise a picture
    // that the decoders refused to open.
    if (info.width == 0 && info.error.empty()) info.error = "no video stream";
    return info;
}

namespace {

std::string file_name(const std::string& path) {
    // Messages show the last part of the path only, with control characters escaped so that a file
    // name cannot disturb a log or terminal.
    return escape_controls(platform::utf8(platform::fs_path(path).filename()));
}

std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cut to the bytes really read: a file that cannot be opened gives empty text, and one beyond
    // 4096 bytes gives its beginning.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

std::string _refused_demuxer(const std::string& log_text) {
    // "[hls @ 0x55d0c0a0] Format not on whitelist 'mov,...'"
    const std::size_t at = log_text.find("Format not on whitelist");
    if (at == std::string::npos) return {};
    // Searches back from the message for the nearest bracket, since other log lines may come
    // before it.
    const std::size_t open = log_text.rfind('[', at);
    if (open == std::string::npos) return {};
    const std::size_t end = log_text.find(" @ ", open);
    // The separator must lie between the bracket and the message, otherwise the bracket belongs to
    // something else. In the sample the bracket is at 0 and the separator at 4, which leaves the
    // three letters "hls".
    if (end == std::string::npos || end > at) return {};
    return escape_controls(log_text.substr(open + 1, end - open - 1));
}

std::optional<std::pair<int, int>> _refused_picture(const std::string& log_text) {
    // "[IMGUTILS @ 0x7ff] Picture size 16000x16000 exceeds specified max pixel count 40000000"
    const std::string lead = "Picture size ";
    const std::size_t end = log_text.find(" exceeds specified max pixel count");
    if (end == std::string::npos) return std::nullopt;
    // Works back from the end phrase to the nearest lead, so the text between them is just the
    // size, "16000x16000" in the sample.
    const std::size_t start = log_text.rfind(lead, end);
    if (start == std::string::npos) return std::nullopt;
    const std::string size = log_text.substr(start + lead.size(), end - start - lead.size());
    const std::size_t x = size.find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto w = parse_integer(size.substr(0, x));
    const auto h = parse_integer(size.substr(x + 1));
    // Both sides must be positive and fit an int before the casts below; a log line that breaks
    // this counts as no refusal.
    if (!w || !h || *w <= 0 || *h <= 0 || *w > INT_MAX || *h > INT_MAX) return std::nullopt;
    return std::make_pair(static_cast<int>(*w), static_cast<int>(*h));
}

// Returns the reason the program will not take the video, or an empty string when it is accepted.
// Container, picture size and frame rate are tested in that order and the first failure is
// reported, so a caller that knows just the format name still gets the right message.
std::string _refusal(const VideoInfo& info) {
    const std::string name = file_name(info.path);
    if (!accepted_format(info.format_name))
        return name + " is a \"" + escape_controls(info.format_name) +
               "\" file, not a video container this program reads (MP4/MOV, Matroska/WebM, "
               "AVI, WMV/ASF, FLV, MPEG-TS, MPEG-PS)";
    // Widened before multiplying to avoid int overflow. The pixel cap itself is allowed: 8000x5000
    // is exactly 40,000,000 and passes that test, 8000x5001 does not.
    const long long pixels = static_cast<long long>(info.width) * info.height;
    if (info.width > MAX_PICTURE_SIDE || info.height > MAX_PICTURE_SIDE ||
        pixels > MAX_PICTURE_PIXELS)
        return name + " declares a " + std::to_string(info.width) + "x" +
               std::to_string(info.height) + " picture, larger than the " +
               std::to_string(MAX_PICTURE_SIDE) + "x" + std::to_string(MAX_PICTURE_SIDE) + " and " +
               std::to_string(MAX_PICTURE_PIXELS / 1'000'000) + " megapixels this program accepts";
    const double rate = info.frame_rate_fps > 0 ? info.frame_rate_fps : info.fps;
    if (rate > MAX_FRAME_RATE)
        return name + " declares " + fixed_decimals(rate, 0) +
               " frames per second, more than the " + fixed_decimals(MAX_FRAME_RATE, 0) +
               " a real video has";
    return {};
}

namespace {

VideoInfo probe_file(const std::string& path);

// Size and modification time of `path` now; absent when it cannot be read.
std::optional<std::pair<std::uintmax_t, std::int64_t>> file_stamp(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = platform::fs_path(path);
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) return std::nullopt;
    const auto time = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    // The time is a raw count of the file clock's ticks, good for comparing with another stamp but
    // not as a calendar date.
    return std::make_pair(size, static_cast<std::int64_t>(time.time_since_epoch().count()));
}

}  // namespace

bool probe_still_fits(const VideoInfo& info, const std::string& path) {
    // Two zeros mean that no stamp was stored, so nothing can be confirmed. An empty file still
    // has its modification time and can match.
    if (info.path != path || (info.file_size == 0 && info.file_modified == 0)) return false;
    const auto now = file_stamp(path);
    // Both values must be equal. A file that has vanished or cannot be read has no stamp and does
    // not fit.
    return now && now->first == info.file_size && now->second == info.file_modified;
}

VideoInfo probe(const std::string& path) {
    // Taken before ffprobe reads: a file rewritten meanwhile no longer fits.
    const auto stamp = file_stamp(path);
    // Errors are stamped as well, so a failed result can also be checked against the file later.
    VideoInfo info = probe_file(path);
    if (stamp) {
        info.file_size = stamp->first;
        info.file_modified = stamp->second;
    }
    return info;
}

namespace {

VideoInfo probe_file(const std::string& path) {
    VideoInfo info;
    info.path = path;
    const auto exe = get_ffprobe_exe();
    if (!exe) {
        info.error = "ffprobe not found";
        return info;
    }
    // ffprobe's complaints tell a refused container apart from a broken file.
    const auto log =
        platform::create_unique_file(platform::temp_dir(), "clearframe-probe-", ".log");
    // "-v error" limits the log to complaints, which the two refusal searches read; the JSON goes
    // to standard output, apart from them.
    std::vector<std::string> args = {"-v",   "error",        "-print_format",
                                     "json", "-show_format", "-show_streams"};
    const auto input = ffmpeg_input_args(path);
    args.insert(args.end(), input.begin(), input.end());
    // Without a log file the empty path discards standard error. The probe still works, but
    // refusals then lose their specific wording.
    const RunOutput r = run_process(*exe, args, std::chrono::seconds(30), true, 256u << 20, nullptr,
                                    log ? platform::utf8(*log) : std::string());
    const std::string log_text = log ? read_small_file(*log) : std::string();
    // Read and removed before the returns below, so that a failed start or a time-out does not
    // leave the file behind.
    if (log) platform::remove_quietly(*log);
    if (!r.started) {
        info.error = "cannot run ffprobe: " + r.error;
        return info;
    }
    if (r.timed_out) {
        info.error = "ffprobe did not finish within 30 seconds";
        return info;
    }
    // Looked at before the JSON, because a refused container leaves no streams to parse. The
    // demuxer's name serves as the format, so _refusal words the message as for any container off
    // the list.
    if (const std::string demuxer = _refused_demuxer(log_text); !demuxer.empty()) {
        info.format_name = demuxer;
        info.error = _refusal(info);
        return info;
    }
    info = _parse_probe_json(path, r.out);
    // The decoders were not let near a picture above the cap, so the stream
    // shows no size; their complaint names the declared one.
    if (const auto picture = _refused_picture(log_text); picture && info.width == 0) {
        info.width = picture->first;
        info.height = picture->second;
        info.error = _refusal(info);
        return info;
    }
    // ffprobe says nothing about why it found no streams; a missing file is
    // the common case and deserves its own words.
    std::error_code ec;
    if (!info.ok() && !std::filesystem::exists(platform::fs_path(path), ec))
        info.error = "no such file";
    // The limits are applied only to a result without an error, so an earlier reason is not
    // overwritten. An accepted video gets an empty text.
    if (info.ok()) info.error = _refusal(info);
    return info;
}

}  // namespace

// Returns one frame as PNG bytes, or nullopt when ffmpeg is missing, the run is cancelled or both
// tries fail. Giving video_index saves the probe that otherwise runs first to find the stream.
std::optional<std::vector<unsigned char>> extract_thumbnail(const std::string& path, double at_sec,
                                                            int max_w,
                                                            const std::atomic<bool>* cancel,
                                                            std::optional<int> video_index) {
    const auto exe = get_ffmpeg_exe();
    if (!exe) return std::nullopt;
    const int target_w = std::max(16, max_w);
    // -2 lets ffmpeg work out the height from the aspect ratio and keep it even: a width of 320
    // turns 1920x1080 into 320x180.
    const std::string filter = "scale=" + std::to_string(target_w) + ":-2";
    std::vector<std::string> tail = ffmpeg_input_args(path);
    // The picture of the video, not of a cover or a still beside it.
    const int index = video_index ? *video_index : probe(path).video_index;
    // A negative index gives no arguments and leaves the pick to ffmpeg.
    const auto map = stream_map_args(index);
    tail.insert(tail.end(), map.begin(), map.end());
    // Output options go after the input and the map, because ffmpeg applies options to the file
    // named next, here the pipe.
    tail.insert(tail.end(),
                {"-frames:v", "1", "-vf", filter, "-f", "image2pipe", "-vcodec", "png", "pipe:1"});
    // Placed before "-i", "-ss" seeks in the input instead of decoding everything up to that time.
    // Negative times become 0.
    std::vector<std::string> seeking = {"-hide_banner", "-loglevel", "error", "-ss",
                                        fixed_decimals(std::max(0.0, at_sec), 3)};
    seeking.insert(seeking.end(), tail.begin(), tail.end());
    std::vector<std::string> first_frame = {"-hide_banner", "-loglevel", "error"};
    first_frame.insert(first_frame.end(), tail.begin(), tail.end());

    // The second try has no seek and serves files where the time lies past the end or seeking
    // fails. Each try may take 30 seconds.
    for (const auto* args : {&seeking, &first_frame}) {
        const RunOutput r =
            run_process(*exe, *args, std::chrono::seconds(30), true, 256u << 20, cancel);
        // Cancelling ends the call here, or the second try would start for a caller that has given
        // up.
        if (r.cancelled) return std::nullopt;
        // ffmpeg can exit with 0 without having written a frame, for instance after a seek past
        // the end, so empty output counts as a failure.
        if (r.started && !r.timed_out && r.status == 0 && !r.out.empty())
            return std::vector<unsigned char>(r.out.begin(), r.out.end());
    }
    return std::nullopt;
}

}  // namespace core
