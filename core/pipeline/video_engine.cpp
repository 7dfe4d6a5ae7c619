#include "core/pipeline/video_engine.h"

#include "core/pipeline/video_engine_internal.h"

#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "core/base/expected.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/media/yuv_frame.h"
#include "core/pipeline/crop_feed.h"
#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/learned_marks.h"
#include "core/repair/remover_internal.h"
#include "core/repair/run_state.h"
#include "core/repair/temporal_fill.h"
#include "core/repair/tuning.h"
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
    FileCleanup() = default;
    FileCleanup(const FileCleanup&) = delete;
    FileCleanup& operator=(const FileCleanup&) = delete;
    FileCleanup(FileCleanup&& other) noexcept : files(std::move(other.files)) {
        other.files.clear();
    }
    FileCleanup& operator=(FileCleanup&&) = delete;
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

Result failure(std::string error, const std::string& dst, int frames = 0, bool cancelled = false) {
    return Result{false, frames, cancelled, std::move(error), dst};
}

}  // namespace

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

namespace {

// What the probe says about the source and what the run derives from it.
struct Plan {
    std::string ffmpeg;
    VideoInfo info;
    double duration = 0;   // seconds to process
    bool limited = false;  // only the first `duration` seconds
    int width = 0;         // the decoded frames
    int height = 0;
    int out_w = 0;  // the encoded frames (even sizes)
    int out_h = 0;
    double fps = 0;
    std::string rate;
    int total = 0;            // frames expected
    long long frame_cap = 0;  // frames the source can honestly give
    Tuning tuning;
    YuvMatrix matrix;
};

std::string file_name(const std::string& path) {
    return escape_controls(platform::utf8(platform::fs_path(path).filename()));
}

// The frames a run may write: counted from the source's real video packets
// and refused up front when the declared rate and duration promise more.
// Without a count (ffprobe too slow on a huge file) the probe's caps stand alone.
Expected<long long> frame_cap_of(const std::string& src, const Plan& p,
                                 const std::atomic<bool>* cancel) {
    const auto ffprobe = get_ffprobe_exe();
    if (!ffprobe) return Failure{"ffprobe not found"};
    const std::optional<double> limit =
        p.limited ? std::optional<double>(p.duration) : std::nullopt;
    // A short limited run (the preview) saves opening a long file once more.
    if (!_packet_count_needed(limit)) return _frame_cap(0, p.fps);
    const RunOutput r = run_process(*ffprobe, _count_packets_args(src, p.info.video_index, limit),
                                    std::chrono::seconds(120), true, 1u << 16, cancel);
    const auto packets = parse_integer(r.out);
    if (!r.started || r.timed_out || r.cancelled || r.status != 0 || !packets)
        return std::numeric_limits<long long>::max();
    const long long cap = _frame_cap(*packets, p.fps);
    if (p.total > cap)
        return Failure{file_name(src) + " declares " + std::to_string(p.total) + " frames (" +
                       fixed_decimals(p.fps, 3) + " per second for " +
                       fixed_decimals(p.duration, 3) + " s) but holds " + std::to_string(*packets) +
                       " video packets: its timing is not believable"};
    return cap;
}

// The packet count on a thread of its own: ffprobe reads the whole file
// (0.2-0.4 s for 6 s of 1080p, a process start included), which need not
// hold up the decoder, the encoder and the first pass. The run takes its cap
// (or its refusal) before the first frame is repaired, so what is written
// is the same; a refused source has its children stopped instead of never
// started. Leaving early stops the count and waits for it.
class PacketCount {
public:
    PacketCount(const std::string& src, const Plan& plan) {
        _result = std::async(std::launch::async, [this, src, plan] {
            return frame_cap_of(src, plan, &_stop);
        });
    }
    PacketCount(const PacketCount&) = delete;
    PacketCount& operator=(const PacketCount&) = delete;
    ~PacketCount() {
        _stop = true;
        if (_result.valid()) _result.wait();
    }
    // The cap, once counted; `cancel` (polled meanwhile) stops the count.
    Expected<long long> take(const std::atomic<bool>* cancel) {
        while (_result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            if (cancel && cancel->load()) _stop = true;
        return _result.get();
    }

private:
    std::atomic<bool> _stop{false};
    std::future<Expected<long long>> _result;
};

Expected<Plan> make_plan(const Job& job) {
    Plan p;
    const auto ffmpeg = get_ffmpeg_exe();
    if (!ffmpeg) return Failure{"ffmpeg not found"};
    p.ffmpeg = *ffmpeg;
    if (same_file(job.source, job.destination))
        return Failure{"the output path is the source file itself"};

    p.info = job.probed ? *job.probed : probe(job.source);
    if (!p.info.ok())
        return Failure{"probe failed: " + (p.info.error.empty() ? "unknown" : p.info.error)};
    const auto& max_seconds = job.max_seconds;
    p.duration = p.info.duration;
    p.limited = max_seconds && *max_seconds != 0 && *max_seconds < p.duration;
    if (max_seconds && *max_seconds != 0) p.duration = std::min(p.duration, *max_seconds);
    if (p.duration <= 0) return Failure{"empty duration"};

    p.width = p.info.width;
    p.height = p.info.height;
    p.out_w = p.width - p.width % 2;
    p.out_h = p.height - p.height % 2;
    p.fps = p.info.frame_rate_fps > 0 ? p.info.frame_rate_fps : p.info.fps;
    p.rate = p.info.frame_rate.empty() ? fixed_decimals(p.fps, 6) : p.info.frame_rate;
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

// The temporary output beside the destination and the two children's logs,
// all deleted on every path out unless the output is moved into place. The
// output is made inside a private folder of its own, so nobody who may
// rename entries of the destination's folder can slip a link under it.
struct PartialOutput {
    FileCleanup cleanup;
    std::unique_ptr<platform::PrivateDir> dir;
    std::string name;    // the output's name inside `dir`
    std::string output;  // the path the encoder writes to
    fs::path dec_log;
    fs::path enc_log;
};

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
    p.name = "output" + to_lower_ascii(platform::utf8(dst_path.extension()));
    p.output = p.dir->child_path(p.name);
    const auto dec_log =
        platform::create_unique_file(platform::temp_dir(), "clearframe-dec-", ".log");
    if (dec_log) p.cleanup.files.push_back(*dec_log);
    const auto enc_log =
        platform::create_unique_file(platform::temp_dir(), "clearframe-enc-", ".log");
    if (enc_log) p.cleanup.files.push_back(*enc_log);
    if (!dec_log || !enc_log) return Failure{"cannot create a log file in the temporary folder"};
    p.dec_log = *dec_log;
    p.enc_log = *enc_log;
    return p;
}

// The first pass on a thread of its own, so that the main decoder's first
// frames are read (and the encoder starts) while it reads; nothing is
// repaired before its statistics are complete. Leaving early stops it and
// waits for it: no thread outlives the run.
class BackgroundLearning {
public:
    BackgroundLearning(const Plan& plan, const Job& job) {
        const LearnBudget budget = plan.limited ? short_job_budget(plan.total) : full_job_budget();
        // Copies: the thread may outlive the caller's frame only until ~BackgroundLearning.
        _result = std::async(std::launch::async, [this, ffmpeg = plan.ffmpeg, src = job.source,
                                                  info = plan.info, boxes = job.boxes, budget] {
            return learn_marks(ffmpeg, src, info, boxes, &_stop, budget);
        });
    }
    BackgroundLearning(const BackgroundLearning&) = delete;
    BackgroundLearning& operator=(const BackgroundLearning&) = delete;
    ~BackgroundLearning() {
        _stop = true;
        if (_result.valid()) _result.wait();
    }
    bool ready() const {
        return _result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // The statistics, once complete; `cancel` (polled meanwhile) stops the pass.
    std::unique_ptr<Deblender> take(const std::atomic<bool>* cancel) {
        while (_result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (cancel && cancel->load()) _stop = true;
        return _result.get();
    }
    void stop() { _stop = true; }

private:
    std::atomic<bool> _stop{false};
    std::future<std::unique_ptr<Deblender>> _result;
};

// The run's memory: Smart Fill's, the flow smoother and what the learning
// pass found out. Smart Fill first learns each box's mark over the box's whole
// active span, so a preview of the first seconds repairs them as the full run
// does. The pass itself is started here and finished by `finish_run`.
std::unique_ptr<RunState> start_run(const Plan& plan, const Job& job,
                                    std::unique_ptr<BackgroundLearning>& learning) {
    auto run = std::make_unique<RunState>(plan.tuning);
    if (job.mode != RemovalMode::smart_fill) return run;
    if (plan.tuning.flow.enabled) run->smoother = std::make_unique<FlowSmoother>(plan.tuning.flow);
    if (job.boxes.empty() || !plan.tuning.deblend) return run;
    if (job.learned && job.learned->fits(job.source, job.boxes))
        run->deblender = job.learned->make_deblender();
    else
        learning = std::make_unique<BackgroundLearning>(plan, job);
    return run;
}

// The learned statistics into the run, and the fill of opaque marks they call for.
void finish_run(const Plan& plan, const Job& job, RunState& run,
                std::unique_ptr<Deblender> learned) {
    if (learned) {
        run.learn_frames = learned->frames_added();
        run.deblender = std::move(learned);
    }
    if (run.deblender && plan.tuning.temporal) {
        const int lookahead =
            plan.tuning.held_frames
                ? _held_lookahead(YuvFrame::byte_size(plan.width, plan.height),
                                  plan.tuning.lookahead)
                : plan.tuning.lookahead;
        run.temporal = TemporalFill::create(*run.deblender, job.boxes,
                                            cv::Size(plan.width, plan.height), plan.fps, lookahead);
    }
}

struct Children {
    std::unique_ptr<ChildProcess> decoder;
    std::unique_ptr<ChildProcess> encoder;
};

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
    c.encoder = ChildProcess::start(plan.ffmpeg, _encoder_args(job.source, out.output, setup),
                                    enc_opts, &err);
    if (!c.encoder) return Failure{err};
    return c;
}

struct Pumped {
    int written = 0;
    bool cancelled = false;
    bool over_cap = false;  // the decoder gave more frames than the source holds
};

// The main decoder's frames read and not yet written, oldest first; written
// ones are reused.
struct Intake {
    std::deque<YuvFrame> held;
    std::vector<YuvFrame> spare;
    long long decoded = 0;
    bool ended = false;
    bool over_cap = false;  // one frame more than the source can honestly give
    // Reads the next frame onto `held`; false at the end of the input.
    bool read(ChildProcess& decoder, const Plan& plan) {
        if (ended) return false;
        if (spare.empty()) spare.emplace_back(plan.width, plan.height);
        YuvFrame& next = spare.back();
        if (decoder.read_exact(next.data(), next.size()) < next.size()) {
            ended = true;
            return false;
        }
        if (decoded >= plan.frame_cap) {
            ended = over_cap = true;
            return false;
        }
        held.push_back(std::move(next));
        spare.pop_back();
        ++decoded;
        return true;
    }
};

// While the first pass reads, the main decoder's first frames are read into
// `in` (no pixel work: nothing is repaired before the statistics are
// complete); then its statistics join the run.
bool read_while_learning(const Plan& plan, const Job& job, const RunObserver& observer,
                         RunState& run, BackgroundLearning& learning, ChildProcess& decoder,
                         Intake& in) {
    // Without held frames (CLEARFRAME_HELD_FRAMES=0) only crops are held. A
    // job limited to its first seconds (the preview) waits on its first pass
    // alone: the main decoder running beside its few readers slowed them
    // more than its frames saved (2-h 1080p, `--seconds 1`: 2.0 -> 2.7 s,
    // one run each on a loaded machine).
    std::size_t bound = run.tuning.held_frames
                            ? _ahead_while_learning(YuvFrame::byte_size(plan.width, plan.height),
                                                    run.tuning.lookahead)
                            : 1;
    if (plan.limited) bound = 0;
    while (!learning.ready() && in.held.size() < bound) {
        if (observer.cancel && observer.cancel->load()) {
            learning.stop();
            return false;
        }
        if (!in.read(decoder, plan)) break;
    }
    std::unique_ptr<Deblender> learned = learning.take(observer.cancel);
    if (observer.cancel && observer.cancel->load()) return false;
    finish_run(plan, job, run, std::move(learned));
    return true;
}

// Decoder to encoder, frame by frame. The frame travels as YUV; the pixel
// work sees BGR copies of only the windows it reads, and only the pixels it
// changes are written back. Stops at the frame count of a limited run, at the
// decoder's last frame otherwise (so nothing at the end is lost), at a
// failed write or on cancellation.
//
// The fill of opaque marks needs its lookahead's crops before a frame is
// repaired. They are cut from the main decoder's frames, which wait in memory
// (see _holds_frames) until repaired; only frames too large to hold that long
// have their crops read by a second decoder, at the cost of a second decode.
Pumped pump_frames(const Plan& plan, const Job& job, const RunObserver& observer, RunState& run,
                   BackgroundLearning* learning, const std::vector<Layer>& layers,
                   Children& children, int& written) {
    const int W = plan.width;
    const int H = plan.height;
    const bool crop = plan.out_w != W || plan.out_h != H;
    const std::string_view mode = mode_name(job.mode);
    const bool smart = job.mode == RemovalMode::smart_fill;
    const int strength = std::clamp(job.strength, 0, 100);
    const std::vector<Region>& regions = job.boxes;
    int total = plan.total;
    Pumped p;
    Intake in;
    if (learning &&
        !read_while_learning(plan, job, observer, run, *learning, *children.decoder, in)) {
        p.cancelled = true;
        return p;
    }

    YuvFrame cropped(plan.out_w, plan.out_h);
    cv::Mat bgr;     // frame-sized; only the current windows hold data
    cv::Mat before;  // the same windows as decoded
    std::vector<cv::Rect> windows;
    const bool pixel_work = !regions.empty() || !layers.empty();
    if (pixel_work) {
        bgr.create(H, W, CV_8UC3);
        before.create(H, W, CV_8UC3);
    }
    // The frames ahead for the fill of opaque marks; without them the boxes
    // keep the spatial fill.
    TemporalFill* temporal = pixel_work ? run.temporal.get() : nullptr;
    std::unique_ptr<CropFeed> feed;
    int ahead = 0;    // frames read beyond the one repaired
    cv::Mat feed_bgr;  // frame-sized; only the crops' region holds data
    if (temporal && run.tuning.held_frames &&
        _holds_frames(YuvFrame::byte_size(W, H), temporal->lookahead())) {
        ahead = temporal->lookahead();
        feed_bgr.create(H, W, CV_8UC3);
    } else if (temporal) {
        CropFeed::Source src{plan.ffmpeg,           job.source, plan.duration,
                             plan.info.video_index, plan.rate,  plan.info.full_range(),
                             plan.matrix,           {}};
        feed = CropFeed::start(src, *temporal);
        if (!feed) temporal = nullptr;
    }
    // The crops of the frames read while the first pass read, in order.
    const auto push_crop = [&](const YuvFrame& f) {
        const cv::Rect r = temporal->feed_rect();
        f.to_bgr(plan.matrix, r, feed_bgr);
        temporal->push(feed_bgr(r));
    };
    if (ahead > 0) {
        // Converted side by side: up to a lookahead of them wait here.
        std::vector<cv::Mat> crops(in.held.size());
        const cv::Rect r = temporal->feed_rect();
        cv::parallel_for_(cv::Range(0, static_cast<int>(crops.size())), [&](const cv::Range& rg) {
            for (int i = rg.start; i < rg.end; ++i)
                crops[std::size_t(i)] = in.held[std::size_t(i)].crop_bgr(plan.matrix, r);
        });
        for (const cv::Mat& c : crops) temporal->push(c);
    }
    while (!plan.limited || written < total) {
        if (observer.cancel && observer.cancel->load()) {
            p.cancelled = true;
            break;
        }
        while (in.held.size() <= static_cast<std::size_t>(ahead) &&
               in.read(*children.decoder, plan))
            if (ahead > 0) push_crop(in.held.back());
        if (in.held.empty()) {
            p.over_cap = in.over_cap;
            break;
        }
        YuvFrame& frame = in.held.front();
        if (pixel_work) {
            const double at_sec = written / plan.fps;
            windows.clear();
            for (const Region& region : regions) {
                if (!region.active_at(at_sec)) continue;
                const Region c = region.clamp(W, H);
                if (c.w <= 0 || c.h <= 0) continue;
                int grow = 0;
                if (smart)
                    grow = _smart_fill_geometry(W, H, c.x, c.y, c.w, c.h, strength, run.tuning.pad)
                               .pad;
                if (run.smoother) grow = std::max(grow, FLOW_WINDOW_MARGIN);
                if (run.deblender)
                    grow = std::max(grow, run.deblender->reach(strength, run.tuning.pad));
                windows.push_back(even_aligned(
                    cv::Rect(c.x - grow, c.y - grow, c.w + 2 * grow, c.h + 2 * grow), W, H));
            }
            for (const Layer& layer : layers)
                windows.push_back(even_aligned(layer_bounds(layer, W, H), W, H));
            for (const cv::Rect& win : windows) {
                frame.to_bgr(plan.matrix, win, before);
                before(win).copyTo(bgr(win));
            }
            if (run.deblender) {
                if (feed)
                    feed->advance_to(written);
                else if (temporal)
                    temporal->prepare(written);
                run.deblender->repair(bgr, strength, at_sec, run);
            } else if (!regions.empty()) {
                process_frame(bgr, regions, mode, strength, at_sec, &run);
                if (run.smoother) run.smoother->apply(bgr, before, regions, mode, at_sec);
            }
            for (const Layer& layer : layers) composite_layer(bgr, layer);
            for (const cv::Rect& win : windows) frame.write_back(plan.matrix, win, before, bgr);
        }
        const YuvFrame* out = &frame;
        if (crop) {
            frame.crop_into(plan.out_w, plan.out_h, cropped);
            out = &cropped;
        }
        if (!children.encoder->write_all(out->data(), out->size())) break;
        in.spare.push_back(std::move(in.held.front()));
        in.held.pop_front();
        ++written;
        total = std::max(total, written);
        if (observer.on_progress) {
            try {
                observer.on_progress(written, total);
            } catch (...) {
                // a failing observer must not stop the run
            }
        }
    }
    p.written = written;
    return p;
}

// Ends both children, checks how they ended and moves the output into place.
Result finish(const Job& job, PartialOutput& out, Children& children, const Pumped& pumped) {
    const std::string& dst = job.destination;
    const int written = pumped.written;
    ChildProcess& encoder = *children.encoder;
    ChildProcess& decoder = *children.decoder;
    encoder.close_stdin();
    std::optional<int> enc_status = encoder.wait_for(ENCODER_WAIT);
    if (!enc_status) encoder.kill();  // a killed encoder has no exit status
    decoder.close_stdout();
    if (decoder.running()) decoder.kill();
    std::optional<int> dec_status = decoder.wait_for(ENCODER_WAIT);
    if (!dec_status) decoder.kill();

    if (pumped.cancelled) return failure("", dst, written, true);
    if (pumped.over_cap)
        return failure(file_name(job.source) + " gives more frames than its packets hold (" +
                           std::to_string(written) + "): its timing is not believable",
                       dst, written);
    if (enc_status != 0) {
        std::string e = _log_tail(platform::utf8(out.enc_log));
        if (e.empty())
            e = "encoder exit " +
                (enc_status ? std::to_string(*enc_status) : "(killed after timeout)");
        return failure(e, dst, written);
    }
    if (dec_status && *dec_status != 0 && written == 0) {
        std::string e = _log_tail(platform::utf8(out.dec_log));
        if (e.empty()) e = "decoder exit " + std::to_string(*dec_status);
        return failure(e, dst);
    }
    if (written == 0) return failure("no frames decoded", dst);

    // The finished video is an ordinary file with the mode any new file of
    // the user's gets (the folder kept it private until now).
    std::string err;
    if (!out.dir->set_mode(out.name, platform::new_file_mode(), &err))
        return failure("cannot finish the output: " + err, dst, written);
    std::string target = dst;
    for (int attempt = 0;; ++attempt) {
        const platform::MoveResult moved =
            out.dir->move_out(out.name, platform::fs_path(target), job.replace_existing, &err);
        if (moved == platform::MoveResult::moved) return Result{true, written, false, "", target};
        if (moved == platform::MoveResult::failed)
            return failure("cannot move the finished output into place: " + err, dst, written);
        // Someone else's file took the name during the run: it stays.
        std::optional<std::string> next;
        if (job.next_name && attempt < 1000) next = job.next_name(target);
        if (!next)
            return failure(file_name(target) + " appeared while the video was processed and was " +
                               "left as it is; the result was not saved",
                           dst, written);
        target = *next;
    }
}

Result run_job(const Job& job, const RunObserver& observer, int& written) {
    const std::string& dst = job.destination;
    auto plan = make_plan(job);
    if (!plan) return failure(plan.error(), dst);
    PacketCount count(job.source, *plan);
    // Rendered once per video.
    const std::vector<Layer> layers = build_layers(job.watermark.get(), plan->width, plan->height);
    auto out = create_partial_output(dst);
    if (!out) return failure(out.error(), dst);
    // Children are killed by their owners on every path out. They start
    // before the first pass so that opening the source (long on a long file)
    // happens while the pass reads.
    auto children = start_children(*plan, job, *out);
    if (!children) return failure(children.error(), dst);
    std::unique_ptr<BackgroundLearning> learning;
    const auto run = start_run(*plan, job, learning);
    const auto cap = count.take(observer.cancel);
    if (observer.cancel && observer.cancel->load()) return failure("", dst, 0, true);
    if (!cap) return failure(cap.error(), dst);
    plan->frame_cap = *cap;
    if (!learning) finish_run(*plan, job, *run, nullptr);
    const Pumped pumped =
        pump_frames(*plan, job, observer, *run, learning.get(), layers, *children, written);
    Result r = finish(job, *out, *children, pumped);
    r.learn_frames = run->learn_frames;
    return r;
}

}  // namespace

Result process_video(const Job& job, const RunObserver& observer) {
    int written = 0;  // frames delivered so far, for a failure's report
    try {
        return run_job(job, observer, written);
    } catch (const std::exception& e) {
        return failure(e.what(), job.destination, written);
    } catch (...) {
        return failure("unexpected failure", job.destination, written);
    }
}

Result preview_clip(Job job, double seconds, const RunObserver& observer) {
    job.quality = Quality::medium;
    job.max_seconds = seconds;
    return process_video(job, observer);
}

}  // namespace core
