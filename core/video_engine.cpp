/*
 * Repairs a video by running two ffmpeg children at once: one decodes raw BGR frames into a pipe,
 * this thread repairs each frame and draws the layers on it, and the other child encodes the
 * result. In smart mode the marks may first be learnt in a pass of their own. The encoder writes
 * to a partial file beside the destination, which is renamed into place only after the encoder
 * exits with 0, so a failed or cancelled run leaves an existing destination as it was.
 */
#include "core/video_engine.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>

#include <opencv2/core.hpp>

#include "core/child_process.h"
#include "core/deblend.h"
#include "core/ffpaths.h"
#include "core/flow_fill.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/video_info.h"
#include "core/watermark.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// Upper limit for each child's exit once the frame loop is over; the encoder may still have
// buffered frames to finish in that time.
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
    // equivalent() compares the files themselves, so a link to the source is caught as well. It
    // needs an existing destination; for one not yet created, the resolved paths are compared
    // below instead.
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
    // An unknown quality name falls back to 18 instead of failing the run.
    return it == CRF_BY_QUALITY.end() ? 18 : it->second;
}

int _total_frames(double fps, double duration) {
    const double n = std::nearbyint(fps * duration);  // default rounding: halves to even
    // Written as a negated test so that NaN also gives 1. The cap below comes before the cast,
    // since a larger double would not fit an int. For example, 29.97 fps over 10 s is 299.7, so
    // 300 frames.
    if (!(n >= 1)) return 1;
    return n > 2e9 ? 2000000000 : static_cast<int>(n);
}

std::vector<std::string> _decoder_args(const std::string& src, double duration) {
    // "-t" stands before "-i" and so limits how much of the input is read. bgr24 rawvideo has no
    // headers or row padding, which is why process_video can cut the stream into frames of W x H x
    // 3 bytes.
    return {"-hide_banner", "-loglevel", "error", "-t", fixed_decimals(duration, 3),
            "-i", ffmpeg_file_arg(src), "-f", "rawvideo", "-pix_fmt", "bgr24", "-an", "pipe:1"};
}

std::vector<std::string> _encoder_args(const std::string& src, const std::string& dst, int out_w,
                                       int out_h, double fps, int crf, bool has_audio,
                                       std::optional<double> audio_limit) {
    // Raw input carries no size or rate, so both must be stated before "-i pipe:0" and match the
    // frames written. "-y" lets ffmpeg write over the partial file that process_video has already
    // set up.
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                  "-pix_fmt", "bgr24",
                                  "-s", std::to_string(out_w) + "x" + std::to_string(out_h),
                                  "-r", fixed_decimals(fps, 6), "-i", "pipe:0"};
    if (has_audio) {
        // The audio of a shortened run (the preview) stops where the video stops.
        if (audio_limit) {
            // ffmpeg applies an option to the next input named, so this must be added before the
            // source's "-i" to limit the audio and not the piped video.
            a.push_back("-t");
            a.push_back(fixed_decimals(*audio_limit, 3));
        }
        // The pipe is input 0 and the source input 1, used for its audio only. The "?" makes a
        // missing audio stream acceptable instead of an error.
        a.insert(a.end(), {"-i", ffmpeg_file_arg(src), "-map", "0:v:0", "-map", "1:a:0?", "-c:a",
                           "copy"});
    } else {
        a.insert(a.end(), {"-map", "0:v:0"});
    }
    a.insert(a.end(), {"-c:v", "libx264", "-crf", std::to_string(crf), "-preset", "medium",
                       "-pix_fmt", "yuv420p", ffmpeg_file_arg(dst)});
    return a;
}

std::string _log_tail(const std::string& path) {
    // Opened at the end so that tellg() gives the size. A log of 1000 bytes is read from byte 200,
    // keeping the last 800; the cut may fall inside a UTF-8 character, whose leftover bytes are
    // dropped on return.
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
    // Absent and 0 both mean no limit. For a 10 s video, a limit of 5 sets `limited` and a
    // duration of 5, while a limit of 20 leaves it unset and the duration at 10. `limited` later
    // decides whether the audio is cut too.
    const bool limited = max_seconds && *max_seconds != 0 && *max_seconds < duration;
    if (max_seconds && *max_seconds != 0) duration = std::min(duration, *max_seconds);
    if (duration <= 0) return failure("empty duration", dst);

    const int W = info.width;
    const int H = info.height;
    // yuv420p stores colour at half size both ways, so the encoded size must be even: 1921 x 1081
    // becomes 1920 x 1080, losing the last column and row. Frames are still decoded and repaired
    // at full W x H.
    const int out_w = W - W % 2;
    const int out_h = H - H % 2;
    const double fps = info.fps;
    const int total = _total_frames(fps, duration);
    const bool crop = out_w != W || out_h != H;
    if (out_w <= 0 || out_h <= 0) return failure("video too small to encode", dst);

    // Rendered once per video; a failure here is the caller's to report.
    const std::vector<Layer> layers = build_layers(add_wm, W, H);

    reset_temporal_state();
    std::unique_ptr<FlowSmoother> smoother;
    if (flow_enabled(mode)) smoother = std::make_unique<FlowSmoother>();

    // Everything below is undone on every path out: logs and the unfinished
    // output are deleted, children are killed by their owners.
    FileCleanup cleanup;
    const fs::path dst_path = platform::fs_path(dst);
    fs::path out_dir = dst_path.parent_path();
    if (out_dir.empty()) out_dir = ".";
    // The partial file sits in the destination's own folder because a rename cannot cross file
    // systems. It keeps the destination's extension, from which ffmpeg chooses the container
    // format.
    const auto partial = platform::create_unique_file(
        out_dir, "." + platform::utf8(dst_path.stem()) + ".part-", platform::utf8(dst_path.extension()));
    if (!partial)
        return failure("cannot write to the output folder " + platform::utf8(out_dir), dst);
    cleanup.files.push_back(*partial);
    const auto dec_log = platform::create_unique_file(platform::temp_dir(), "clearframe-dec-", ".log");
    // Each log is registered as soon as it exists, so one is still deleted when creating the other
    // fails.
    if (dec_log) cleanup.files.push_back(*dec_log);
    const auto enc_log = platform::create_unique_file(platform::temp_dir(), "clearframe-enc-", ".log");
    if (enc_log) cleanup.files.push_back(*enc_log);
    if (!dec_log || !enc_log) return failure("cannot create a log file in the temporary folder", dst);

    int written = 0;
    bool cancelled = false;
    // The children are owned inside this block and `cleanup` outside it, so on every exit the
    // children's owners are destroyed before the files they write to are deleted.
    try {
        // Smart Fill first learns each box's mark over the box's whole active
        // span, so a preview of the first seconds repairs them as the full run does.
        std::unique_ptr<Deblender> deblender;
        if (mode == MODE_SMART && !regions.empty() && deblend_enabled())
            deblender = learn_marks(*ffmpeg, src, info, regions, cancel_event);

        std::string err;
        ProcessOptions dec_opts;
        dec_opts.pipe_stdout = true;
        // stderr goes to a file because nothing reads it during the run; a pipe left unread could
        // fill up and stall the child. _log_tail reads the file afterwards for the error message.
        dec_opts.stderr_path = platform::utf8(*dec_log);
        dec_opts.pipe_buffer = PIPE_BUFFER;
        auto decoder = ChildProcess::start(*ffmpeg, _decoder_args(src, duration), dec_opts, &err);
        if (!decoder) return failure(err, dst);

        ProcessOptions enc_opts;
        enc_opts.pipe_stdin = true;
        enc_opts.stderr_path = platform::utf8(*enc_log);
        enc_opts.pipe_buffer = PIPE_BUFFER;
        auto encoder = ChildProcess::start(
            *ffmpeg,
            _encoder_args(src, platform::utf8(*partial), out_w, out_h, fps, crf_for_quality(quality),
                          info.has_audio, limited ? std::optional<double>(duration) : std::nullopt),
            enc_opts, &err);
        if (!encoder) return failure(err, dst);

        // The cast comes first so that the product is computed in size_t and not in int.
        const std::size_t frame_bytes = static_cast<std::size_t>(W) * H * 3;
        cv::Mat frame(H, W, CV_8UC3);
        cv::Mat untouched;
        cv::Mat cropped(out_h, out_w, CV_8UC3);
        // `total` is an estimate from rate and duration. It caps the frames written, but the
        // stream may end sooner, and a run with fewer frames can still succeed.
        while (written < total) {
            if (cancel_event && cancel_event->load()) {
                cancelled = true;
                break;
            }
            // A short read means the stream ended or the decoder stopped; the incomplete frame is
            // dropped and the frames already written are kept.
            if (decoder->read_exact(frame.data, frame_bytes) < frame_bytes) break;
            if (!regions.empty()) {
                // Time follows from the frame's index at a constant rate: frame 60 at 30 fps is at
                // 2.0 s.
                const double at_sec = written / fps;
                if (deblender) {
                    deblender->repair(frame, strength, at_sec, smoother.get());
                } else {
                    // process_frame changes the frame in place, and the smoother also needs the
                    // pixels from before the repair, so the copy has to be taken first.
                    if (smoother) frame.copyTo(untouched);
                    process_frame(frame, regions, mode, strength, at_sec);
                    if (smoother) smoother->apply(frame, untouched, regions, mode, at_sec);
                }
            }
            for (const Layer& layer : layers) composite_layer(frame, layer);
            const cv::Mat* out = &frame;
            if (crop) {
                // Rows of a view into the larger frame are not adjacent in memory. Copying packs
                // them, so write_all can send the picture as one run of bytes.
                frame(cv::Rect(0, 0, out_w, out_h)).copyTo(cropped);
                out = &cropped;
            }
            // A failed write leads to the exit checks below, where the encoder's status and log
            // can supply the reason.
            if (!encoder->write_all(out->data, out->total() * out->elemSize())) break;
            ++written;
            if (on_progress) {
                try {
                    on_progress(written, total);
                } catch (...) {
                    // a failing observer must not stop the run
                }
            }
        }

        // Closing stdin tells the encoder that no more frames follow. Without this it would keep
        // waiting for input, and the wait below would run into its time limit.
        encoder->close_stdin();
        std::optional<int> enc_status = encoder->wait_for(ENCODER_WAIT);
        if (!enc_status) encoder->kill();  // a killed encoder has no exit status
        // After an early stop the decoder may still be blocked writing frames nobody will read, so
        // its pipe is closed and it is killed if still running.
        decoder->close_stdout();
        if (decoder->running()) decoder->kill();
        std::optional<int> dec_status = decoder->wait_for(ENCODER_WAIT);
        if (!dec_status) decoder->kill();

        // Tested before the exit statuses, so that a cancelled run is reported as cancelled, with
        // an empty error, whatever the children returned.
        if (cancelled) return failure("", dst, written, true);
        // An absent status also compares unequal to 0, so an encoder killed after the timeout
        // counts as failed.
        if (enc_status != 0) {
            std::string e = _log_tail(platform::utf8(*enc_log));
            if (e.empty())
                e = "encoder exit " + (enc_status ? std::to_string(*enc_status) : "(killed after timeout)");
            return failure(e, dst, written);
        }
        // The decoder may have been stopped on purpose above, so a bad status counts only when no
        // frame came through.
        if (dec_status && *dec_status != 0 && written == 0) {
            std::string e = _log_tail(platform::utf8(*dec_log));
            if (e.empty()) e = "decoder exit " + std::to_string(*dec_status);
            return failure(e, dst);
        }
        if (written == 0) return failure("no frames decoded", dst);

        std::error_code ec;
        fs::rename(*partial, dst_path, ec);
        if (ec) return failure("cannot move the finished output into place: " + ec.message(), dst, written);
        // The partial file was registered first, so begin() is its entry; the logs behind it are
        // still deleted.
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
    // Follows the same path as a full run, with medium quality and a time limit. A `seconds` of 0
    // means no limit there, so it would process the whole video.
    return process_video(src, dst, regions, mode, strength, QUALITY_MEDIUM, seconds, on_progress,
                         cancel_event, add_wm);
}

}  // namespace core
