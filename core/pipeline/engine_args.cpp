// The command lines of a run's children and the frame counts and memory bounds
// it is planned with (declared in video_engine_internal.h for the tests).
#include "core/pipeline/video_engine_internal.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/media/ffpaths.h"

namespace core {
bool _holds_frames(std::size_t frame_bytes, int lookahead) {
    return lookahead >= 0 &&
           frame_bytes * (static_cast<std::size_t>(lookahead) + 1) <= MAX_HELD_FRAME_BYTES;
}

int _held_lookahead(std::size_t frame_bytes, int lookahead) {
    if (frame_bytes == 0 || _holds_frames(frame_bytes, lookahead)) return lookahead;
    const long long fit = static_cast<long long>(MAX_HELD_FRAME_BYTES / frame_bytes) - 1;
    return fit >= MIN_HELD_LOOKAHEAD ? static_cast<int>(fit) : lookahead;
}

std::size_t _ahead_while_learning(std::size_t frame_bytes, int lookahead) {
    const std::size_t fit =
        std::max<std::size_t>(1, MAX_HELD_FRAME_BYTES / std::max<std::size_t>(1, frame_bytes));
    return std::min(fit, static_cast<std::size_t>(std::max(0, lookahead)) + 1);
}

long long _frame_cap(long long packets, double fps) {
    return std::max(0LL, packets) * FRAMES_PER_PACKET +
           static_cast<long long>(std::ceil(std::max(0.0, fps) * REPEAT_SLACK_SECONDS));
}

bool _packet_count_needed(std::optional<double> limited) {
    return !limited || !(*limited <= REPEAT_SLACK_SECONDS);
}

std::vector<std::string> _count_packets_args(const std::string& src, int video_index,
                                             std::optional<double> limit) {
    std::vector<std::string> a = {"-v",
                                  "error",
                                  "-select_streams",
                                  video_index >= 0 ? std::to_string(video_index) : "v:0",
                                  "-count_packets",
                                  "-show_entries",
                                  "stream=nb_read_packets",
                                  "-of",
                                  "csv=p=0"};
    if (limit) a.insert(a.end(), {"-read_intervals", "%+" + fixed_decimals(*limit + 1, 3)});
    const std::vector<std::string> input = ffmpeg_input_args(src);
    a.insert(a.end(), input.begin(), input.end());
    return a;
}

int _total_frames(double fps, double duration) {
    const double n = std::nearbyint(fps * duration);  // default rounding: halves to even
    if (!(n >= 1)) return 1;
    return n > 2e9 ? 2000000000 : static_cast<int>(n);
}

std::vector<std::string> _decoder_args(const std::string& src, double duration, int video_index,
                                       const std::string& rate, bool full_range) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-t",
                                  fixed_decimals(duration, 3)};
    const std::vector<std::string> input = ffmpeg_input_args(src);
    a.insert(a.end(), input.begin(), input.end());
    if (video_index >= 0) a.insert(a.end(), {"-map", "0:" + std::to_string(video_index)});
    // Constant rate from time zero: a late first frame is repeated back to the
    // start and a variable-rate source is sampled on the output's grid.
    a.insert(a.end(), {"-fps_mode", "cfr", "-r", rate, "-f", "rawvideo", "-pix_fmt",
                       full_range ? "yuvj420p" : "yuv420p", "-an", "-sn", "-dn", "pipe:1"});
    return a;
}

std::vector<std::string> _audio_args(std::string_view ext, std::string_view codec) {
    struct Container {
        std::string_view ext;
        std::vector<std::string_view> codecs;  // audio codecs it takes as they are
        bool any_pcm;                          // and every pcm_* codec
    };
    static const std::vector<Container> containers = {
        {".mp4", {"aac", "mp3", "mp2", "ac3", "eac3", "alac", "opus"}, false},
        {".m4v", {"aac", "alac"}, false},
        {".mov", {"aac", "mp3", "mp2", "ac3", "eac3", "alac"}, true},
        {".avi", {"aac", "mp3", "mp2", "ac3", "eac3", "flac", "vorbis", "wmav1", "wmav2"}, true},
        {".wmv", {"aac", "mp3", "mp2", "ac3", "eac3", "flac", "wmav1", "wmav2", "wmapro"}, true},
        {".flv", {"aac", "mp3"}, false},
        {".ts", {"aac", "mp3", "mp2", "ac3", "eac3", "opus"}, false},
        {".mpg", {"mp2", "mp3", "ac3"}, false},
        {".mpeg", {"mp2", "mp3", "ac3"}, false},
    };
    const std::vector<std::string> copy = {"-c:a", "copy"};
    for (const Container& c : containers) {
        if (c.ext != ext) continue;
        if (codec.empty()) return copy;
        if (c.any_pcm && codec.substr(0, 4) == "pcm_") return copy;
        for (std::string_view k : c.codecs)
            if (k == codec) return copy;
        // MPEG program streams take no AAC; AC-3 is their high-quality codec.
        if (ext == ".mpg" || ext == ".mpeg") return {"-c:a", "ac3", "-b:a", "448k"};
        return {"-c:a", "aac", "-b:a", "256k"};
    }
    return copy;  // Matroska and the rest take what they are given
}

std::vector<std::string> _encoder_args(const std::string& src, const std::string& dst,
                                       const EncoderSetup& e) {
    const std::string pix_fmt = e.full_range ? "yuvj420p" : "yuv420p";
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-y"};
    // The source, for its audio, is the first input: ffmpeg opens its inputs
    // in turn, and the raw input waits for the first frame, so the source (an
    // index of seconds on a long file) is opened while the first pass reads
    // rather than after it, with the first frames held up meanwhile.
    if (e.has_audio) {
        // The audio of a shortened run (the preview) stops where the video stops.
        if (e.audio_limit) {
            a.push_back("-t");
            a.push_back(fixed_decimals(*e.audio_limit, 3));
        }
        const std::vector<std::string> input = ffmpeg_input_args(src);
        a.insert(a.end(), input.begin(), input.end());
    }
    a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", pix_fmt, "-s",
                       std::to_string(e.out_w) + "x" + std::to_string(e.out_h), "-r", e.rate,
                       "-i", "pipe:0"});
    if (e.has_audio) {
        a.insert(a.end(), {"-map", "1:v:0", "-map", "0:a:0?"});
        const std::string ext = to_lower_ascii(platform::utf8(platform::fs_path(dst).extension()));
        const auto audio = _audio_args(ext, e.audio_codec);
        a.insert(a.end(), audio.begin(), audio.end());
    } else {
        a.insert(a.end(), {"-map", "0:v:0"});
    }
    a.insert(a.end(), {"-c:v", "libx264", "-crf", std::to_string(e.crf), "-preset", "medium",
                       "-pix_fmt", pix_fmt});
    // The source's colour description travels with the pixels; untagged stays untagged.
    const std::pair<const char*, const std::string*> tags[] = {
        {"-color_primaries", &e.color_primaries},
        {"-color_trc", &e.color_transfer},
        {"-colorspace", &e.color_space},
        {"-color_range", &e.color_range}};
    for (const auto& [opt, value] : tags)
        if (!value->empty()) a.insert(a.end(), {opt, *value});
    a.push_back(ffmpeg_file_arg(dst));
    return a;
}

std::string _log_tail(const std::string& path) {
    std::ifstream in(platform::fs_path(path), std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    const std::streamoff start = size > 800 ? size - 800 : 0;
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return utf8_drop_invalid(bytes);
}

}  // namespace core
