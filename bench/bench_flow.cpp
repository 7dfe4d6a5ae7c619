// Benchmark of the flow smoother.
//
// Quality (the ground-truth clips of bench_smart_fill, stamped and boxed the
// same way): every frame of the stamped clip is repaired by Smart Fill, as the
// pipeline does it, and the repair is scored once as it is (CLEARFRAME_FLOW=0) and
// once after the smoother. Scores on the box plus a 4-pixel margin against the
// clean clip: PSNR, temporal PSNR (PSNR between the frame-to-frame differences,
// as ffmpeg's tblend=all_mode=difference128 forms them) and the flicker excess
// (mean absolute change of the box between consecutive frames, minus the same
// in the clean clip). Nothing is encoded, so the figures measure the repair.
//
// Speed at 1920x1080 with one 200x80 box: the smoother's cost per frame
// against the per-frame cost of the libx264 medium CRF 18 encode of the same
// frames (as in bench_smart_fill), and the whole pipeline's wall time against
// a plain ffmpeg transcode.
//
// Usage: bench_flow [--quality] [--speed] [--frames N] [--only NAME]
//   (both parts when neither is named; N frames per clip, default 60)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "core/repair/flow_fill.h"
#include "core/repair/remover.h"
#include "core/repair/run_state.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

core::Job bench_job(std::string src, std::string dst, std::vector<core::Region> boxes,
                    core::RemovalMode mode, int strength,
                    core::Quality quality = core::Quality::high) {
    core::Job job;
    job.source = std::move(src);
    job.destination = std::move(dst);
    job.boxes = std::move(boxes);
    job.mode = mode;
    job.strength = strength;
    job.quality = quality;
    job.replace_existing = true;  // runs of a bench write one name again and again
    return job;
}

constexpr int STRENGTH = 60;  // the removal panel's default
// Takes a rim outside the box into the PSNR figures, so a seam at the box's edge counts too.
constexpr int METRIC_MARGIN = 4;
constexpr int BOX_MARGIN = 3;  // how loosely the "user" draws the box around the logo
constexpr const char* FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Set once by main before any part runs; each ffmpeg process started directly here uses this path.
std::string g_ffmpeg;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds of this process (all its threads) or of its reaped children.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

bool ffmpeg(std::vector<std::string> args) {
    // Put in front so that they stand before the caller's inputs and outputs; -nostdin keeps
    // ffmpeg from reading the terminal.
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
    const auto r = core::run_process(g_ffmpeg, args, std::chrono::minutes(20), false);
    // An empty status means there was no exit code, and it must be tested before it is read.
    if (!r.status || *r.status != 0) {
        std::fprintf(stderr, "ffmpeg failed:");
        for (const auto& a : args) std::fprintf(stderr, " %s", a.c_str());
        std::fprintf(stderr, "\n");
        return false;
    }
    return true;
}

fs::path media_dir() {
    if (const char* env = std::getenv("CLEARFRAME_MEDIA_DIR"); env && *env) return env;
    return CLEARFRAME_MEDIA_DIR_DEFAULT;
}

// A decoding ffmpeg that streams bgr24 frames of an input after `filter`.
class FrameReader {
public:
    // Frames must come out of the filter at exactly the given size. The raw stream has no frame
    // marks, so a wrong size would cut it at the wrong bytes and shift the later frames.
    FrameReader(const std::vector<std::string>& input, const std::string& filter, int frames,
                cv::Size size)
        : _size(size) {
        std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
        args.insert(args.end(), input.begin(), input.end());
        args.insert(args.end(), {"-frames:v", std::to_string(frames), "-an", "-vf", filter, "-f",
                                 "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
        core::ProcessOptions opts;
        opts.pipe_stdout = true;
        // 1 MiB, while a 1080p frame takes 6,220,800 bytes, so one frame comes in several pieces
        // that read_exact puts together.
        opts.pipe_buffer = 1 << 20;
        _child = core::ChildProcess::start(g_ffmpeg, args, opts, nullptr);
    }
    bool next(cv::Mat& frame) {
        // Keeps the buffer when size and type already fit, so each call overwrites the last frame.
        // A caller that stores frames must clone them.
        frame.create(_size, CV_8UC3);
        const std::size_t bytes = frame.total() * 3;
        // False at the end, on a frame cut short and when ffmpeg did not start; the picture's
        // content is not valid then.
        return _child && _child->read_exact(frame.data, bytes) == bytes;
    }

private:
    cv::Size _size;
    std::unique_ptr<core::ChildProcess> _child;
};

// ---- quality ----------------------------------------------------------------

struct Source {
    std::string name;
    std::vector<std::string> input;  // ffmpeg input arguments
    cv::Size size;
    // Decides whether run_quality also asks for less flicker and a kept PSNR.
    bool static_camera;
};

// The real clips come first, then three generated ones of 640x360. A real clip that cannot be
// probed is skipped with a message, so the benchmark also works with part of the media set.
std::vector<Source> sources() {
    struct RealClip {
        const char* file;
        bool static_camera;
    } real[] = {
        {"hikers_forest_trail_640x480.mp4", false}, {"marathon_city_street_960x540.mkv", true},
        {"highway_dashcam_1280x720.mp4", false},    {"flower_macro_960x540.webm", true},
        {"bw_film_dialogue_640x480.mp4", true},     {"overcast_sky_pine_1920x1080_hevc.mp4", true},
        {"stream_of_water_480x360.mov", true},
    };
    std::vector<Source> out;
    for (const auto& r : real) {
        const fs::path p = media_dir() / r.file;
        const core::VideoInfo info = core::probe(p.string());
        if (!info.ok()) {
            std::fprintf(stderr, "skipping %s: %s\n", r.file, info.error.c_str());
            continue;
        }
        out.push_back({fs::path(r.file).stem().string(),
                       {"-i", core::ffmpeg_file_arg(p.string())},
                       {info.width, info.height},
                       r.static_camera});
    }
    const cv::Size gen(640, 360);
    out.push_back({"gen_testsrc2_pan",
                   {"-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=30:duration=4,crop=w=640:h=360:x=t*40:y=120"},
                   gen,
                   false});
    out.push_back({"gen_mandelbrot_zoom",
                   {"-f", "lavfi", "-i", "mandelbrot=size=640x360:rate=30:end_pts=200"},
                   gen,
                   false});
    out.push_back({"gen_grain",
                   {"-f", "lavfi", "-i",
                    "color=c=0x708090:size=640x360:rate=30:duration=4,noise=alls=24:allf=t+u"},
                   gen,
                   true});
    return out;
}

// The semi-transparent outlined logo of bench_smart_fill, top right.
std::string stamp_filter(cv::Size size) {
    // Sizes follow the frame. At 1920x1080 the font is 65, the outline 5, the right margin 77 and
    // the top margin 54; the minimum of 14 acts on low frames.
    const int fontsize = std::max(14, static_cast<int>(std::lround(size.height * 0.06)));
    const int border = std::max(2, fontsize / 12);
    const int right = std::lround(size.width * 0.04);
    const int top = std::lround(size.height * 0.05);
    std::ostringstream f;
    // Converting to bgr24 first makes drawtext blend in the format that the clean reader delivers,
    // so pixels off the stamp are equal in both streams.
    f << "format=bgr24,drawtext=fontfile=" << FONT << ":text=ClearMark:fontsize=" << fontsize
      << ":fontcolor=white@0.55:borderw=" << border << ":bordercolor=black@0.6"
      << ":x=w-text_w-" << right << ":y=" << top;
    return f.str();
}

// Bounding box of the pixels the stamp changed, grown by BOX_MARGIN.
std::optional<cv::Rect> find_logo_box(const Source& src) {
    // One frame is decoded twice, with and without the stamp. The logo does not move, so the first
    // frame gives the box for the whole clip.
    FrameReader clean(src.input, "format=bgr24", 1, src.size);
    FrameReader stamped(src.input, stamp_filter(src.size), 1, src.size);
    cv::Mat a, b;
    if (!clean.next(a) || !stamped.next(b)) return std::nullopt;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat grey = cv::Mat::zeros(diff.size(), CV_8U);
    for (int r = 0; r < diff.rows; ++r)
        for (int c = 0; c < diff.cols; ++c) {
            const auto v = diff.at<cv::Vec3b>(r, c);
            // The largest channel change, not a weighted grey, so a change of 1 in blue alone
            // still counts; weighted at 0.114 it would round to 0.
            grey.at<uchar>(r, c) = std::max({v[0], v[1], v[2]});
        }
    std::vector<cv::Point> pts;
    cv::findNonZero(grey, pts);
    if (pts.empty()) return std::nullopt;
    const cv::Rect box = cv::boundingRect(pts);
    // The intersection keeps the grown box inside the frame with at least one pixel of picture on
    // each side.
    return cv::Rect(box.x - BOX_MARGIN, box.y - BOX_MARGIN, box.width + 2 * BOX_MARGIN,
                    box.height + 2 * BOX_MARGIN) &
           cv::Rect(1, 1, src.size.width - 2, src.size.height - 2);
}

// In decibels for byte values: a mean squared error of 65.025 gives 30 dB. Equal pictures have an
// error of 0 and give infinity without dividing by it.
double psnr_of_mse(double mse) {
    return mse <= 0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Running scores of one result against the clean clip, frame by frame.
class Scorer {
public:
    // The box is given in the coordinates of the cropped pictures that add receives, not of the
    // whole frame.
    explicit Scorer(cv::Rect box) : _box(box) {}
    // Frames must come in display order, as each is compared with the one before. The two PSNR
    // sums run over the whole crop, the change sum over the box alone.
    void add(const cv::Mat& test, const cv::Mat& clean) {
        _se += cv::norm(test, clean, cv::NORM_L2SQR);
        _n += static_cast<double>(test.total()) * 3;
        // The first frame has no predecessor and enters only the plain PSNR.
        if (!_prev_test.empty()) {
            const cv::Mat dt = diff128(test, _prev_test);
            const cv::Mat dc = diff128(clean, _prev_clean);
            _tse += cv::norm(dt, dc, cv::NORM_L2SQR);
            _tn += static_cast<double>(test.total()) * 3;
            _change += cv::norm(test(_box), _prev_test(_box), cv::NORM_L1);
            _change_n += static_cast<double>(_box.area()) * 3;
        }
        test.copyTo(_prev_test);
        clean.copyTo(_prev_clean);
    }
    double psnr() const { return psnr_of_mse(_se / _n); }
    // Needs two frames, else this is 0 divided by 0; run_clip drops shorter clips before it asks.
    double tpsnr() const { return psnr_of_mse(_tse / _tn); }
    double flicker() const { return _change_n > 0 ? _change / _change_n : 0; }

private:
    // 128 + current - previous, clipped to bytes.
    static cv::Mat diff128(const cv::Mat& cur, const cv::Mat& prev) {
        // Bytes would clip negative differences to 0, so the subtraction is done in 16 bits. A
        // pixel going from 50 to 10 gives 88; from 40 to 200 it gives 288, which is clipped to
        // 255.
        cv::Mat a, b, d;
        cur.convertTo(a, CV_16S);
        prev.convertTo(b, CV_16S);
        cv::Mat(a - b + cv::Scalar::all(128)).convertTo(d, CV_8U);
        return d;
    }
    cv::Rect _box;
    cv::Mat _prev_test, _prev_clean;
    // Pairs of a sum and the number of channel values in it, for the plain, the temporal and the
    // flicker score.
    double _se = 0, _n = 0, _tse = 0, _tn = 0, _change = 0, _change_n = 0;
};

struct ClipScores {
    std::string name;
    bool static_camera = false;
    cv::Rect box;
    int frames = 0;
    double smooth_ms = 0;
    // Index 0 is the repair as it is, index 1 the repair after the smoother.
    double psnr[2] = {}, tpsnr[2] = {}, excess[2] = {};
};

// Scores one clip with and without the smoother from one and the same repair. Gives nothing when
// the logo box cannot be found or fewer than two frames decode.
std::optional<ClipScores> run_clip(const Source& src, int max_frames) {
    const auto found = find_logo_box(src);
    if (!found) return std::nullopt;
    ClipScores res;
    res.name = src.name;
    res.static_camera = src.static_camera;
    res.box = *found;
    const cv::Rect& box = res.box;
    const cv::Rect metric =
        cv::Rect(box.x - METRIC_MARGIN, box.y - METRIC_MARGIN, box.width + 2 * METRIC_MARGIN,
                 box.height + 2 * METRIC_MARGIN) &
        cv::Rect(0, 0, src.size.width, src.size.height);
    // The box as seen inside the crop. A box at 100,50 has its crop at 96,46 and so starts at 4,4;
    // at the frame's left edge the margin is cut, and a box at x 1 starts at 1.
    const cv::Rect inner = box - metric.tl();

    FrameReader clean_reader(src.input, "format=bgr24", max_frames, src.size);
    FrameReader stamped_reader(src.input, stamp_filter(src.size), max_frames, src.size);
    const std::vector<core::Region> regions = {core::Region(box.x, box.y, box.width, box.height)};
    core::RunState run(
        core::Tuning::from_environment().value_or({}));  // fresh, as every pipeline run
    core::FlowSmoother smoother(run.tuning.flow);
    // The third scorer compares the clean clip with itself; only its flicker value is used.
    Scorer off(inner), on(inner), clean(inner);
    double smooth_s = 0;
    cv::Mat c, s;
    // Both streams advance together, and the shorter one ends the clip, so each pair shows the
    // same moment.
    while (res.frames < max_frames && clean_reader.next(c) && stamped_reader.next(s)) {
        // Time at a nominal 30 frames per second, whatever the clip's own rate: frame 45 is at 1.5
        // s.
        const double at = res.frames / 30.0;
        // Repaired in a copy, because the smoother also takes the stamped frame as it was.
        cv::Mat frame = s.clone();
        core::process_frame(frame, regions, core::MODE_SMART, STRENGTH, at, &run);
        const cv::Mat clean_crop = c(metric).clone();
        // Scored before the smoother changes the same frame in place; in the other order both
        // scores would show the smoothed picture.
        off.add(frame(metric).clone(), clean_crop);
        const auto t0 = Clock::now();
        smoother.apply(frame, s, regions, core::MODE_SMART, at);
        smooth_s += seconds_since(t0);
        on.add(frame(metric).clone(), clean_crop);
        clean.add(clean_crop, clean_crop);
        ++res.frames;
    }
    if (res.frames < 2) return std::nullopt;
    res.smooth_ms = 1000 * smooth_s / res.frames;
    res.psnr[0] = off.psnr();
    res.psnr[1] = on.psnr();
    res.tpsnr[0] = off.tpsnr();
    res.tpsnr[1] = on.tpsnr();
    // What the clip itself changes between frames is taken off: 3.5 after the repair against 2.0
    // in the clean clip leaves 1.5.
    res.excess[0] = off.flicker() - clean.flicker();
    res.excess[1] = on.flicker() - clean.flicker();
    return res;
}

bool run_quality(int frames, const std::string& only) {
    std::printf(
        "\nQuality of Smart Fill (strength %d) without (0) and with (1) the flow smoother;"
        " box + %d px margin against the clean clip, up to %d frames\n",
        STRENGTH, METRIC_MARGIN, frames);
    std::printf("%-33s %-6s %-15s %5s | %6s %6s | %6s %6s | %7s %7s %5s | %s\n", "clip", "camera",
                "box", "ms/f", "PSNR0", "PSNR1", "tPSNR0", "tPSNR1", "flick0+", "flick1+", "ratio",
                "goals");
    int met = 0, total = 0;
    for (const Source& src : sources()) {
        if (!only.empty() && src.name.find(only) == std::string::npos) continue;
        const auto r = run_clip(src, frames);
        if (!r) {
            std::fprintf(stderr, "%s: could not be decoded or stamped\n", src.name.c_str());
            continue;
        }
        bool ok = r->tpsnr[1] > r->tpsnr[0];
        std::string goals = ok ? "tPSNR up" : "tPSNR NOT up";
        if (r->static_camera) {
            // A repair that flickers no more than the clean clip has no excess to halve.
            const bool excess = r->excess[0] > 0;
            // An excess of 0.8 must fall to 0.4 or less.
            const bool halved = !excess || r->excess[1] <= 0.5 * r->excess[0];
            const bool kept = r->psnr[1] >= r->psnr[0] - 0.3;
            goals += !excess  ? ", no flicker excess"
                     : halved ? ", flicker halved"
                              : ", flicker NOT halved";
            goals += kept ? ", PSNR kept" : ", PSNR down > 0.3 dB";
            ok = ok && halved && kept;
        }
        ++total;
        met += ok;
        const std::string box = std::to_string(r->box.width) + "x" + std::to_string(r->box.height) +
                                "@" + std::to_string(r->box.x) + "," + std::to_string(r->box.y);
        std::printf("%-33s %-6s %-15s %5.1f | %6.2f %6.2f | %6.2f %6.2f | %7.3f %7.3f %5.2f | %s\n",
                    r->name.c_str(), r->static_camera ? "static" : "moving", box.c_str(),
                    r->smooth_ms, r->psnr[0], r->psnr[1], r->tpsnr[0], r->tpsnr[1], r->excess[0],
                    r->excess[1], r->excess[0] > 0 ? r->excess[1] / r->excess[0] : NAN,
                    goals.c_str());
        std::fflush(stdout);
    }
    std::printf(
        "flick+: flicker excess over the clean clip (grey levels); ratio = flick1+ / "
        "flick0+; ms/f: smoother per frame\n");
    std::printf("quality goals met on %d of %d clips\n", met, total);
    // True when at least one clip was scored, whether or not its goals were met.
    return total > 0;
}

// ---- speed ------------------------------------------------------------------

constexpr int SPEED_W = 200;
constexpr int SPEED_H = 80;

// Near the top right corner: 1660,60 in a 1920-wide frame. The frame must be at least 260 wide and
// 140 high to hold it.
core::Region speed_box(cv::Size frame) {
    return core::Region(frame.width - SPEED_W - 60, 60, SPEED_W, SPEED_H);
}

// Cost of the smoother per frame for one box against the libx264 encode of
// the same frames fed through a pipe, as the pipeline feeds them.
bool run_box_cost(const fs::path& clip, int frames, const fs::path& dir) {
    const core::VideoInfo info = core::probe(clip.string());
    if (!info.ok()) return false;
    const cv::Size size(info.width, info.height);
    // All frames are decoded up front, so neither the encode nor the smoother is timed with
    // decoding. At 1080p 60 frames take about 373 MB.
    std::vector<cv::Mat> decoded;
    {
        FrameReader reader({"-i", core::ffmpeg_file_arg(clip.string())}, "format=bgr24", frames,
                           size);
        cv::Mat f;
        // The count is tested first, so no read is tried once enough frames are there. The clone
        // is needed because next writes into the same buffer each time.
        while (static_cast<int>(decoded.size()) < frames && reader.next(f))
            decoded.push_back(f.clone());
    }
    const int n = static_cast<int>(decoded.size());
    // The first frame is left out of the smoother's mean, so a second is needed to divide by n -
    // 1.
    if (n < 2) return false;

    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    core::ProcessOptions opts;
    opts.pipe_stdin = true;
    opts.pipe_buffer = 1 << 20;
    // Children's CPU time appears only once they are waited for, so the second reading stands
    // behind wait_for.
    const double enc_cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    auto enc = core::ChildProcess::start(g_ffmpeg, {"-hide_banner", "-loglevel",
                                                    "error",        "-nostdin",
                                                    "-y",           "-f",
                                                    "rawvideo",     "-pix_fmt",
                                                    "bgr24",        "-s",
                                                    dims,           "-framerate",
                                                    "30",           "-i",
                                                    "pipe:0",       "-c:v",
                                                    "libx264",      "-preset",
                                                    "medium",       "-crf",
                                                    "18",           "-pix_fmt",
                                                    "yuv420p",      "-f",
                                                    "mp4",          (dir / "enc.mp4").string()},
                                         opts, nullptr);
    if (!enc) return false;
    for (const auto& f : decoded) enc->write_all(f.data, f.total() * 3);
    // End of input tells ffmpeg to finish the file; without it the encoder would wait for more
    // frames and wait_for would run into its limit.
    enc->close_stdin();
    enc->wait_for(std::chrono::minutes(10));
    const double encode_ms = 1000 * seconds_since(t0) / n;
    const double encode_cpu_ms = 1000 * (cpu_seconds(RUSAGE_CHILDREN) - enc_cpu0) / n;

    const std::vector<core::Region> regions = {speed_box(size)};
    core::RunState run(core::Tuning::from_environment().value_or({}));
    core::FlowSmoother smoother(run.tuning.flow);
    double wall = 0, cpu = 0;
    for (int i = 0; i < n; ++i) {
        cv::Mat frame = decoded[i].clone();
        core::process_frame(frame, regions, core::MODE_SMART, STRENGTH, i / 30.0, &run);
        // The clocks start after process_frame, so the repair itself is not charged to the
        // smoother.
        const double c0 = cpu_seconds(RUSAGE_SELF);
        const auto w0 = Clock::now();
        smoother.apply(frame, decoded[i], regions, core::MODE_SMART, i / 30.0);
        if (i > 0) {  // the first frame only records
            wall += seconds_since(w0);
            cpu += cpu_seconds(RUSAGE_SELF) - c0;
        }
    }
    const double smooth_ms = 1000 * wall / (n - 1);
    const double smooth_cpu_ms = 1000 * cpu / (n - 1);
    std::printf("%s, %d frames, box %dx%d@%d,%d\n", clip.filename().string().c_str(), n, SPEED_W,
                SPEED_H, regions[0].x, regions[0].y);
    std::printf("  encode (libx264 medium CRF 18): %.1f ms per frame wall, %.1f ms CPU\n",
                encode_ms, encode_cpu_ms);
    std::printf(
        "  smoother: %.2f ms per frame wall = %.2f%% of the encode (goal <= 3%%);"
        " CPU %.2f ms = %.2f%% of the encode's CPU\n",
        smooth_ms, 100 * smooth_ms / encode_ms, smooth_cpu_ms, 100 * smooth_cpu_ms / encode_cpu_ms);
    return true;
}

// Whole pipeline with one Smart Fill box, smoothing on and off, against a
// plain transcode of the same clip.
bool run_pipeline(const std::string& name, const fs::path& clip, const fs::path& dir) {
    const core::VideoInfo info = core::probe(clip.string());
    if (!info.ok()) return false;
    const std::vector<core::Region> regions = {speed_box({info.width, info.height})};
    // The plain transcode runs in a child while the pipeline also works in this process, so both
    // are added.
    auto total_cpu = [] { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); };
    double cpu0 = total_cpu();
    auto t0 = Clock::now();
    if (!ffmpeg({"-i", clip.string(), "-c:v", "libx264", "-crf", "18", "-preset", "medium", "-c:a",
                 "copy", (dir / "plain.mp4").string()}))
        return false;
    const double plain = seconds_since(t0);
    const double plain_cpu = total_cpu() - cpu0;
    double wall[2] = {}, cpu[2] = {};
    // The value is also the index into wall and cpu: 1 with smoothing, 0 without. The second run
    // writes over the first output.
    for (int flow : {1, 0}) {
        setenv("CLEARFRAME_FLOW", flow ? "1" : "0", 1);
        cpu0 = total_cpu();
        t0 = Clock::now();
        const core::Result r =
            core::process_video(bench_job(clip.string(), (dir / "out.mp4").string(), regions,
                                          core::RemovalMode::smart_fill, STRENGTH));
        wall[flow] = seconds_since(t0);
        cpu[flow] = total_cpu() - cpu0;
        if (!r.ok) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error.c_str());
            return false;
        }
    }
    unsetenv("CLEARFRAME_FLOW");
    std::printf("%s: plain transcode %.1f s wall, %.1f s CPU\n", name.c_str(), plain, plain_cpu);
    std::printf("  pipeline, smoothing on:  %.1f s = %.3f x plain (goal <= 1.15); CPU %.3f x\n",
                wall[1], wall[1] / plain, cpu[1] / plain_cpu);
    std::printf("  pipeline, smoothing off: %.1f s = %.3f x plain; CPU %.3f x\n", wall[0],
                wall[0] / plain, cpu[0] / plain_cpu);
    std::fflush(stdout);
    return true;
}

bool run_speed(int frames, const fs::path& dir) {
    const fs::path sky = media_dir() / "overcast_sky_pine_1920x1080_hevc.mp4";
    const fs::path noise = dir / "testsrc2_noise_1080p.mp4";
    const fs::path loop = dir / "sky_1080p_loop.mp4";
    // Three extra loops play the sky clip four times, so it must be at least 1.5 s long to fill
    // the 6 seconds. Stream copy keeps its encoding.
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=6", "-vf",
                 "noise=alls=20:allf=t+u", "-c:v", "libx264", "-crf", "18", "-preset", "veryfast",
                 "-pix_fmt", "yuv420p", noise.string()}) ||
        !ffmpeg({"-stream_loop", "3", "-i", sky.string(), "-t", "6", "-c", "copy", loop.string()}))
        return false;
    std::printf("\nSpeed at 1920x1080 with one %dx%d Smart Fill box\n", SPEED_W, SPEED_H);
    // The second cost run is skipped if the first fails, but both pipeline runs below take place
    // either way, as ok is tested after the call.
    bool ok = run_box_cost(sky, frames, dir) && run_box_cost(noise, frames, dir);
    ok = run_pipeline("testsrc2+noise 6 s", noise, dir) && ok;
    ok = run_pipeline("sky+pine looped to 6 s", loop, dir) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool quality = false, speed = false;
    int frames = 60;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quality") {
            quality = true;
        } else if (a == "--speed") {
            speed = true;
        } else if (a == "--frames" && i + 1 < argc) {
            // At least 2, because the temporal scores need a pair of frames; text that is no
            // number reads as 0 and also becomes 2.
            frames = std::max(2, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_flow [--quality] [--speed] [--frames N] "
                         "[--only NAME]\n");
            return 2;
        }
    }
    if (!quality && !speed) quality = speed = true;
    const auto exe = core::get_ffmpeg_exe();
    if (!exe) {
        std::fprintf(stderr, "ffmpeg not found\n");
        return 1;
    }
    g_ffmpeg = *exe;
    // The in-process smoothing must not be switched off from outside.
    unsetenv("CLEARFRAME_FLOW");
    unsetenv("ZEPLO_FLOW");

    std::random_device rd;
    // A random name keeps runs at the same time apart, and removing the directory at the end
    // touches only this run's files.
    const fs::path dir = fs::temp_directory_path() / ("cf-bench-flow-" + std::to_string(rd()));
    fs::create_directories(dir);
    bool ok = true;
    if (quality) ok = run_quality(frames, only) && ok;
    // The part is called before ok is tested, so speed is measured even if the quality part
    // failed.
    if (speed) ok = run_speed(frames, dir) && ok;
    std::error_code ec;
    // With an error code this does not throw, and a failed cleanup leaves the exit status alone.
    fs::remove_all(dir, ec);
    // Tells whether the parts could run, not whether the goals were met.
    return ok ? 0 : 1;
}
