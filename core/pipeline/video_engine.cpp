#include "core/pipeline/video_engine.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>

#include <opencv2/core.hpp>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/media/yuv_frame.h"
#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/remover_internal.h"
#include "core/watermark/watermark.h"

namespace core {

namespace fs = std::filesystem;

namespace {

constexpr auto ENCODER_WAIT = std::chrono::seconds(60);
// Large pipes let a whole 1080p row block travel per context switch.
constexpr std::size_t PIPE_BUFFER = 1u << 20;

// Deletes its files when the run ends, however it ends.
struct FileCleanup {
    std::vector<fs::path> files;
    ~FileCleanup() {
        for (const auto& f : files) platform::remove_quietly(f);
    }
};

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    const fs::path pa = platform::fs_path(a);
    const fs::path pb = platform::fs_path(b);
    if (fs::exists(pb, ec) && fs::equivalent(pa, pb, ec)) return true;
    const fs::path ca = fs::weakly_canonical(pa, ec);
    if (ec) return false;
    const fs::path cb = fs::weakly_canonical(pb, ec);
    return !ec && ca == cb;
}

bool flow_enabled(std::string_view mode) {
    if (mode != MODE_SMART) return false;
    const char* flow = std::getenv("ZEPLO_FLOW");
    return !(flow && std::string_view(flow) == "0");
}

Result failure(std::string error, const std::string& dst, int frames = 0, bool cancelled = false) {
    return Result{false, frames, cancelled, std::move(error), dst};
}

}  // namespace

int crf_for_quality(std::string_view quality) {
    auto it = CRF_BY_QUALITY.find(quality);
    return it == CRF_BY_QUALITY.end() ? 18 : it->second;
}

int _total_frames(double fps, double duration) {
    const double n = std::nearbyint(fps * duration);  // default rounding: halves to even
    if (!(n >= 1)) return 1;
    return n > 2e9 ? 2000000000 : static_cast<int>(n);
}

std::vector<std::string> _decoder_args(const std::string& src, double duration, int video_index,
                                       const std::string& rate, bool full_range) {
    std::vector<std::string> a = {
        "-hide_banner", "-loglevel",         "error", "-t", fixed_decimals(duration, 3),
        "-i",           ffmpeg_file_arg(src)};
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
    std::vector<std::string> a = {
        "-hide_banner", "-loglevel",
        "error",        "-y",
        "-f",           "rawvideo",
        "-pix_fmt",     pix_fmt,
        "-s",           std::to_string(e.out_w) + "x" + std::to_string(e.out_h),
        "-r",           e.rate,
        "-i",           "pipe:0"};
    if (e.has_audio) {
        // The audio of a shortened run (the preview) stops where the video stops.
        if (e.audio_limit) {
            a.push_back("-t");
            a.push_back(fixed_decimals(*e.audio_limit, 3));
        }
        a.insert(a.end(), {"-i", ffmpeg_file_arg(src), "-map", "0:v:0", "-map", "1:a:0?"});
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

Result process_video(const std::string& src, const std::string& dst,
                     const std::vector<Region>& regions, std::string_view mode, double strength,
                     std::string_view quality, std::optional<double> max_seconds,
                     const ProgressCallback& on_progress, const std::atomic<bool>* cancel_event,
                     const AddWatermarkSettings* add_wm) {
    const auto ffmpeg = get_ffmpeg_exe();
    if (!ffmpeg) return failure("ffmpeg not found", dst);
    if (same_file(src, dst)) return failure("the output path is the source file itself", dst);

    const VideoInfo info = probe(src);
    if (!info.ok())
        return failure("probe failed: " + (info.error.empty() ? "unknown" : info.error), dst);

    double duration = info.duration;
    const bool limited = max_seconds && *max_seconds != 0 && *max_seconds < duration;
    if (max_seconds && *max_seconds != 0) duration = std::min(duration, *max_seconds);
    if (duration <= 0) return failure("empty duration", dst);

    const int W = info.width;
    const int H = info.height;
    const int out_w = W - W % 2;
    const int out_h = H - H % 2;
    const double fps = info.frame_rate_fps > 0 ? info.frame_rate_fps : info.fps;
    const std::string rate = info.frame_rate.empty() ? fixed_decimals(fps, 6) : info.frame_rate;
    int total = _total_frames(fps, duration);
    const bool crop = out_w != W || out_h != H;
    if (out_w <= 0 || out_h <= 0) return failure("video too small to encode", dst);

    // Rendered once per video; a failure here is the caller's to report.
    const std::vector<Layer> layers = build_layers(add_wm, W, H);

    reset_temporal_state();
    std::unique_ptr<FlowSmoother> smoother;
    if (flow_enabled(mode)) smoother = std::make_unique<FlowSmoother>();
    const bool smart = mode == MODE_SMART;
    const int strength_i = std::clamp(trunc_to_int(strength), 0, 100);

    // Everything below is undone on every path out: logs and the unfinished
    // output are deleted, children are killed by their owners.
    FileCleanup cleanup;
    const fs::path dst_path = platform::fs_path(dst);
    fs::path out_dir = dst_path.parent_path();
    if (out_dir.empty()) out_dir = ".";
    // A short name of its own: a final name near the file system's limit
    // must not fail because of the temporary one.
    const auto partial = platform::create_unique_file(
        out_dir, ".part-", to_lower_ascii(platform::utf8(dst_path.extension())));
    if (!partial)
        return failure("cannot write to the output folder " + platform::utf8(out_dir), dst);
    cleanup.files.push_back(*partial);
    const auto dec_log =
        platform::create_unique_file(platform::temp_dir(), "clearframe-dec-", ".log");
    if (dec_log) cleanup.files.push_back(*dec_log);
    const auto enc_log =
        platform::create_unique_file(platform::temp_dir(), "clearframe-enc-", ".log");
    if (enc_log) cleanup.files.push_back(*enc_log);
    if (!dec_log || !enc_log)
        return failure("cannot create a log file in the temporary folder", dst);

    EncoderSetup setup;
    setup.out_w = out_w;
    setup.out_h = out_h;
    setup.rate = rate;
    setup.crf = crf_for_quality(quality);
    setup.full_range = info.full_range();
    setup.color_primaries = info.color_primaries;
    setup.color_transfer = info.color_transfer;
    setup.color_space = info.color_space;
    setup.color_range = info.color_range;
    setup.has_audio = info.has_audio;
    setup.audio_codec = info.audio_codec;
    if (limited) setup.audio_limit = duration;
    const YuvMatrix matrix = YuvMatrix::from_tags(info.color_space, info.full_range());

    int written = 0;
    bool cancelled = false;
    try {
        // Read once per run: a bad value fails the run before any work.
        const long long pad_override = (smart && !regions.empty()) ? _pad_override() : 0;
        // Smart Fill first learns each box's mark over the box's whole active
        // span, so a preview of the first seconds repairs them as the full run does.
        std::unique_ptr<Deblender> deblender;
        if (smart && !regions.empty() && deblend_enabled())
            deblender = learn_marks(*ffmpeg, src, info, regions, cancel_event);
        std::string err;
        ProcessOptions dec_opts;
        dec_opts.pipe_stdout = true;
        dec_opts.stderr_path = platform::utf8(*dec_log);
        dec_opts.pipe_buffer = PIPE_BUFFER;
        auto decoder = ChildProcess::start(
            *ffmpeg, _decoder_args(src, duration, info.video_index, rate, info.full_range()),
            dec_opts, &err);
        if (!decoder) return failure(err, dst);

        ProcessOptions enc_opts;
        enc_opts.pipe_stdin = true;
        enc_opts.stderr_path = platform::utf8(*enc_log);
        enc_opts.pipe_buffer = PIPE_BUFFER;
        auto encoder = ChildProcess::start(
            *ffmpeg, _encoder_args(src, platform::utf8(*partial), setup), enc_opts, &err);
        if (!encoder) return failure(err, dst);

        // The frame travels as YUV; the pixel work sees BGR copies of only the
        // windows it reads, and only the pixels it changes are written back.
        YuvFrame frame(W, H);
        YuvFrame cropped(out_w, out_h);
        cv::Mat bgr;     // frame-sized; only the current windows hold data
        cv::Mat before;  // the same windows as decoded
        std::vector<cv::Rect> windows;
        const bool pixel_work = !regions.empty() || !layers.empty();
        if (pixel_work) {
            bgr.create(H, W, CV_8UC3);
            before.create(H, W, CV_8UC3);
        }
        // A limited run stops at its frame count; a whole video runs to the
        // decoder's last frame, so nothing at the end is lost.
        while (!limited || written < total) {
            if (cancel_event && cancel_event->load()) {
                cancelled = true;
                break;
            }
            if (decoder->read_exact(frame.data(), frame.size()) < frame.size()) break;
            if (pixel_work) {
                const double at_sec = written / fps;
                windows.clear();
                for (const Region& region : regions) {
                    if (!region.active_at(at_sec)) continue;
                    const Region c = region.clamp(W, H);
                    if (c.w <= 0 || c.h <= 0) continue;
                    int grow = 0;
                    if (smart)
                        grow =
                            _smart_fill_geometry(W, H, c.x, c.y, c.w, c.h, strength_i, pad_override)
                                .pad;
                    if (smoother) grow = std::max(grow, FLOW_WINDOW_MARGIN);
                    if (deblender) grow = std::max(grow, DEBLEND_WINDOW_MARGIN);
                    windows.push_back(even_aligned(
                        cv::Rect(c.x - grow, c.y - grow, c.w + 2 * grow, c.h + 2 * grow), W, H));
                }
                for (const Layer& layer : layers)
                    windows.push_back(even_aligned(layer_bounds(layer, W, H), W, H));
                for (const cv::Rect& win : windows) {
                    frame.to_bgr(matrix, win, before);
                    before(win).copyTo(bgr(win));
                }
                if (deblender) {
                    deblender->repair(bgr, strength, at_sec, smoother.get());
                } else if (!regions.empty()) {
                    process_frame(bgr, regions, mode, strength, at_sec);
                    if (smoother) smoother->apply(bgr, before, regions, mode, at_sec);
                }
                for (const Layer& layer : layers) composite_layer(bgr, layer);
                for (const cv::Rect& win : windows) frame.write_back(matrix, win, before, bgr);
            }
            const YuvFrame* out = &frame;
            if (crop) {
                frame.crop_into(out_w, out_h, cropped);
                out = &cropped;
            }
            if (!encoder->write_all(out->data(), out->size())) break;
            ++written;
            total = std::max(total, written);
            if (on_progress) {
                try {
                    on_progress(written, total);
                } catch (...) {
                    // a failing observer must not stop the run
                }
            }
        }

        encoder->close_stdin();
        std::optional<int> enc_status = encoder->wait_for(ENCODER_WAIT);
        if (!enc_status) encoder->kill();  // a killed encoder has no exit status
        decoder->close_stdout();
        if (decoder->running()) decoder->kill();
        std::optional<int> dec_status = decoder->wait_for(ENCODER_WAIT);
        if (!dec_status) decoder->kill();

        if (cancelled) return failure("", dst, written, true);
        if (enc_status != 0) {
            std::string e = _log_tail(platform::utf8(*enc_log));
            if (e.empty())
                e = "encoder exit " +
                    (enc_status ? std::to_string(*enc_status) : "(killed after timeout)");
            return failure(e, dst, written);
        }
        if (dec_status && *dec_status != 0 && written == 0) {
            std::string e = _log_tail(platform::utf8(*dec_log));
            if (e.empty()) e = "decoder exit " + std::to_string(*dec_status);
            return failure(e, dst);
        }
        if (written == 0) return failure("no frames decoded", dst);

        std::error_code ec;
        // The finished video is an ordinary file: readable by everyone, as
        // any other file the user makes (the unfinished one was private).
        fs::permissions(*partial,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read,
                        ec);
        fs::rename(*partial, dst_path, ec);
        if (ec)
            return failure("cannot move the finished output into place: " + ec.message(), dst,
                           written);
        cleanup.files.erase(cleanup.files.begin());  // it is the output now
        return Result{true, written, false, "", dst};
    } catch (const std::exception& e) {
        return failure(e.what(), dst, written, cancelled);
    } catch (...) {
        return failure("unexpected failure", dst, written, cancelled);
    }
}

Result preview_clip(const std::string& src, const std::string& dst,
                    const std::vector<Region>& regions, std::string_view mode, double strength,
                    double seconds, const ProgressCallback& on_progress,
                    const std::atomic<bool>* cancel_event, const AddWatermarkSettings* add_wm) {
    return process_video(src, dst, regions, mode, strength, QUALITY_MEDIUM, seconds, on_progress,
                         cancel_event, add_wm);
}

}  // namespace core
