/*
 * Turns a job into what the frame loop needs: a checked plan, a private place for the output, and
 * the two ffmpeg children. make_plan comes first, since the packet count and the children read its
 * rate, duration and size. PacketCount then checks the declared frame total against the packets
 * really in the source, on its own thread. create_partial_output supplies the paths that
 * start_children hands to the encoder and to both logs. Failures come back as messages in
 * Expected.
 */
#include "core/pipeline/engine_setup.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>

#include "core/base/text.h"
#include "core/media/ffpaths.h"
#include "core/pipeline/video_engine_internal.h"

namespace core::engine_detail {

namespace fs = std::filesystem;

namespace {
// Large pipes let a whole 1080p row block travel per context switch.
constexpr std::size_t PIPE_BUFFER = 1u << 20;

// Comparing the text of the paths would miss links and relative spellings. An existing destination
// is compared by file identity; one that does not exist yet is compared by its resolved path. If a
// path cannot be resolved, the two count as different.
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

// The frames a run may write: counted from the source's real video packets
// and refused up front when the declared rate and duration promise more.
// Without a count (ffprobe too slow on a huge file) the probe's caps stand alone.
Expected<long long> frame_cap_of(const std::string& src, const Plan& p,
                                 const std::atomic<bool>* cancel) {
    const auto ffprobe = get_ffprobe_exe();
    if (!ffprobe) return Failure{"ffprobe not found"};
    // The limit is also passed to ffprobe, so a limited run counts packets only up to one second
    // past its end.
    const std::optional<double> limit =
        p.limited ? std::optional<double>(p.duration) : std::nullopt;
    // A short limited run (the preview) saves opening a long file once more.
    if (!_packet_count_needed(limit)) return _frame_cap(0, p.fps);
    // The count gives up after 120 seconds, or sooner when `cancel` is set.
    const RunOutput r = run_process(*ffprobe, _count_packets_args(src, p.info.video_index, limit),
                                    std::chrono::seconds(120), true, 1u << 16, cancel);
    const auto packets = parse_integer(r.out);
    // A failed or cancelled count does not fail the run: the largest value means the decoded-frame
    // check in pump_frames is never met.
    if (!r.started || r.timed_out || r.cancelled || r.status != 0 || !packets)
        return std::numeric_limits<long long>::max();
    const long long cap = _frame_cap(*packets, p.fps);
    // The cap already allows several frames per packet and some seconds of repeats, so a source
    // with a few gaps passes and only a total beyond both is refused.
    if (p.total > cap)
        return Failure{file_name(src) + " declares " + std::to_string(p.total) + " frames (" +
                       fixed_decimals(p.fps, 3) + " per second for " +
                       fixed_decimals(p.duration, 3) + " s) but holds " + std::to_string(*packets) +
                       " video packets: its timing is not believable"};
    return cap;
}

}  // namespace

std::string file_name(const std::string& path) {
    return escape_controls(platform::utf8(platform::fs_path(path).filename()));
}

PacketCount::PacketCount(const std::string& src, const Plan& plan) {
    // The thread works on its own copies of the path and the plan, but `_stop` is passed by
    // address and must outlive it.
    _result = std::async(std::launch::async,
                         [this, src, plan] { return frame_cap_of(src, plan, &_stop); });
}

Expected<Plan> make_plan(const Job& job) {
    Plan p;
    const auto ffmpeg = get_ffmpeg_exe();
    if (!ffmpeg) return Failure{"ffmpeg not found"};
    p.ffmpeg = *ffmpeg;
    // Checked before the probe, as encoding onto the source would destroy it while it is being
    // read.
    if (same_file(job.source, job.destination))
        return Failure{"the output path is the source file itself"};

    p.info = job.probed ? *job.probed : probe(job.source);
    if (!p.info.ok())
        return Failure{"probe failed: " + (p.info.error.empty() ? "unknown" : p.info.error)};
    const auto& max_seconds = job.max_seconds;
    p.duration = p.info.duration;
    // Zero or no value means no limit. For a 60 s source, a maximum of 10 gives a limited run of
    // 10 s, while 90 leaves the full 60 s and `limited` false. A negative maximum ends in the
    // "empty duration" failure below.
    p.limited = max_seconds && *max_seconds != 0 && *max_seconds < p.duration;
    if (max_seconds && *max_seconds != 0) p.duration = std::min(p.duration, *max_seconds);
    if (p.duration <= 0) return Failure{"empty duration"};

    p.width = p.info.width;
    p.height = p.info.height;
    // 4:2:0 output needs even sides, so an odd last column or row is dropped: 1921x1081 becomes
    // 1920x1080. A side of 1 becomes 0 and is refused below. The decoder still delivers the full
    // width and height; pump_frames crops.
    p.out_w = p.width - p.width % 2;
    p.out_h = p.height - p.height % 2;
    p.fps = p.info.frame_rate_fps > 0 ? p.info.frame_rate_fps : p.info.fps;
    // The probe's own rate text is preferred to a rounded decimal. Decoder and encoder both get
    // this string, so they agree on each frame's time; `fps` serves the arithmetic.
    p.rate = p.info.frame_rate.empty() ? fixed_decimals(p.fps, 6) : p.info.frame_rate;
    // Rounded to the nearest frame and at least 1: 29.97 fps for 10 s is 299.7, so 300.
    p.total = _total_frames(p.fps, p.duration);
    if (p.out_w <= 0 || p.out_h <= 0) return Failure{"video too small to encode"};

    // Read once per run. Only Smart Fill reads a switch, so only a Smart Fill
    // run with boxes fails on a malformed one, and before any work.
    if (job.mode == RemovalMode::smart_fill && !job.boxes.empty()) {
        auto tuning = Tuning::from_environment();
        if (!tuning) return Failure{tuning.error()};
        p.tuning = *tuning;
    }
    p.matrix = YuvMatrix::from_tags(p.info.color_space, p.info.full_range());
    return p;
}

Expected<PartialOutput> create_partial_output(const std::string& dst) {
    PartialOutput p;
    const fs::path dst_path = platform::fs_path(dst);
    fs::path out_dir = dst_path.parent_path();
    if (out_dir.empty()) out_dir = ".";
    // Short names of their own: a final name near the file system's limit
    // must not fail because of the temporary one.
    auto dir = platform::PrivateDir::create(out_dir, ".part-");
    if (!dir) return Failure{"cannot write to the output folder " + platform::utf8(out_dir)};
    p.dir = std::move(*dir);
    // The extension is kept because ffmpeg picks the container by it and _encoder_args the audio
    // codec: Clip.MP4 is written as output.mp4.
    p.name = "output" + to_lower_ascii(platform::utf8(dst_path.extension()));
    p.output = p.dir->child_path(p.name);
    const auto dec_log =
        platform::create_unique_file(platform::temp_dir(), "clearframe-dec-", ".log");
    // Each log is listed for cleanup as soon as it exists, so when only one can be created it is
    // still on the list at the failure below.
    if (dec_log) p.cleanup.files.push_back(*dec_log);
    const auto enc_log =
        platform::create_unique_file(platform::temp_dir(), "clearframe-enc-", ".log");
    if (enc_log) p.cleanup.files.push_back(*enc_log);
    if (!dec_log || !enc_log) return Failure{"cannot create a log file in the temporary folder"};
    p.dec_log = *dec_log;
    p.enc_log = *enc_log;
    return p;
}

Expected<Children> start_children(const Plan& plan, const Job& job, const PartialOutput& out) {
    EncoderSetup setup;
    setup.out_w = plan.out_w;
    setup.out_h = plan.out_h;
    setup.rate = plan.rate;
    setup.crf = crf_for(job.quality);
    setup.full_range = plan.info.full_range();
    setup.color_primaries = plan.info.color_primaries;
    setup.color_transfer = plan.info.color_transfer;
    setup.color_space = plan.info.color_space;
    setup.color_range = plan.info.color_range;
    setup.has_audio = plan.info.has_audio;
    setup.audio_codec = plan.info.audio_codec;
    // Left unset on a full run, so the audio is not cut at the probed duration.
    if (plan.limited) setup.audio_limit = plan.duration;

    Children c;
    std::string err;
    ProcessOptions dec_opts;
    dec_opts.pipe_stdout = true;
    dec_opts.stderr_path = platform::utf8(out.dec_log);
    dec_opts.pipe_buffer = PIPE_BUFFER;
    c.decoder = ChildProcess::start(plan.ffmpeg,
                                    _decoder_args(job.source, plan.duration, plan.info.video_index,
                                                  plan.rate, plan.info.full_range()),
                                    dec_opts, &err);
    if (!c.decoder) return Failure{err};

    ProcessOptions enc_opts;
    enc_opts.pipe_stdin = true;
    enc_opts.stderr_path = platform::utf8(out.enc_log);
    enc_opts.pipe_buffer = PIPE_BUFFER;
    // The encoder writes to the partial file, not to the job's destination.
    c.encoder = ChildProcess::start(plan.ffmpeg, _encoder_args(job.source, out.output, setup),
                                    enc_opts, &err);
    if (!c.encoder) return Failure{err};
    return c;
}

}  // namespace core::engine_detail
