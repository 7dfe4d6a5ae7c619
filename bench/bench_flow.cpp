// Benchmark of the flow smoother.
//
// Quality: clean clips (real footage and generated pans/zooms) are stamped with
// a semi-transparent logo in a fixed box, repaired with Smart Fill with the
// smoother off (ZEPLO_FLOW=0) and on, and the box (plus a 4-pixel margin) is
// compared with the clean clip: PSNR, temporal PSNR (PSNR between the
// frame-to-frame differences of output and clean) and the flicker excess (mean
// absolute change of the box between consecutive frames, minus the same in the
// clean clip).
//
// Speed: at 1920x1080 the smoother's cost per frame for one 200x80 box against
// the per-frame cost of a plain libx264 medium CRF 18 transcode, and the whole
// pipeline's wall time with that box against the plain transcode.
//
// Usage: bench_flow [--quality] [--speed]   (both when neither is given)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/child_process.h"
#include "core/ffpaths.h"
#include "core/flow_fill.h"
#include "core/remover.h"
#include "core/video_engine.h"
#include "core/video_info.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int STRENGTH = 60;  // the removal panel's default
constexpr int MARGIN = 4;
const char* FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::string g_ffmpeg;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
    const auto r = core::run_process(g_ffmpeg, args, std::chrono::minutes(20), false);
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

// Streams the frames of a video as 8-bit BGR, one at a time.
class FrameReader {
public:
    explicit FrameReader(const std::string& path) {
        const core::VideoInfo info = core::probe(path);
        if (!info.ok()) return;
        _frame.create(info.height, info.width, CV_8UC3);
        core::ProcessOptions opts;
        opts.pipe_stdout = true;
        opts.pipe_buffer = 1 << 20;
        _child = core::ChildProcess::start(
            g_ffmpeg,
            {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-f",
             "rawvideo", "-pix_fmt", "bgr24", "pipe:1"},
            opts, nullptr);
    }
    // The next frame, or an empty Mat at the end. The buffer is reused.
    const cv::Mat* next() {
        if (!_child || _frame.empty()) return nullptr;
        const std::size_t bytes = _frame.total() * 3;
        if (_child->read_exact(_frame.data, bytes) < bytes) return nullptr;
        return &_frame;
    }

private:
    std::unique_ptr<core::ChildProcess> _child;
    cv::Mat _frame;
};

std::vector<cv::Mat> crops_of(const std::string& path, const cv::Rect& r) {
    std::vector<cv::Mat> out;
    FrameReader reader(path);
    while (const cv::Mat* f = reader.next()) out.push_back((*f)(r).clone());
    return out;
}

double psnr_of_mse(double mse) {
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Quality {
    double psnr = 0;
    double tpsnr = 0;
    double flicker = 0;  // mean absolute change of the box between frames
};

// `out` and `clean` are crops of the box plus its margin; `box` is the box within them.
Quality measure(const std::vector<cv::Mat>& out, const std::vector<cv::Mat>& clean,
                const cv::Rect& box) {
    Quality q;
    const std::size_t n = std::min(out.size(), clean.size());
    double se = 0, count = 0, tse = 0, tcount = 0, change = 0, ccount = 0;
    for (std::size_t i = 0; i < n; ++i) {
        cv::Mat o, c;
        out[i].convertTo(o, CV_32F);
        clean[i].convertTo(c, CV_32F);
        se += cv::norm(o, c, cv::NORM_L2SQR);
        count += static_cast<double>(o.total()) * 3;
        if (i == 0) continue;
        cv::Mat po, pc;
        out[i - 1].convertTo(po, CV_32F);
        clean[i - 1].convertTo(pc, CV_32F);
        const cv::Mat dout = o - po;
        const cv::Mat dclean = c - pc;
        tse += cv::norm(dout, dclean, cv::NORM_L2SQR);
        tcount += static_cast<double>(o.total()) * 3;
        change += cv::norm(out[i](box), out[i - 1](box), cv::NORM_L1);
        ccount += static_cast<double>(box.area()) * 3;
    }
    q.psnr = psnr_of_mse(count > 0 ? se / count : 0);
    q.tpsnr = psnr_of_mse(tcount > 0 ? tse / tcount : 0);
    q.flicker = ccount > 0 ? change / ccount : 0;
    return q;
}

double clean_flicker(const std::vector<cv::Mat>& clean, const cv::Rect& box) {
    double change = 0, count = 0;
    for (std::size_t i = 1; i < clean.size(); ++i) {
        change += cv::norm(clean[i](box), clean[i - 1](box), cv::NORM_L1);
        count += static_cast<double>(box.area()) * 3;
    }
    return count > 0 ? change / count : 0;
}

struct QClip {
    std::string name;
    std::vector<std::string> input;  // ffmpeg input arguments
    bool static_camera;
};

int even(double v) {
    return static_cast<int>(v) & ~1;
}

bool run_quality(const fs::path& dir) {
    const fs::path media = media_dir();
    auto real = [&](const char* file) {
        return std::vector<std::string>{"-i", (media / file).string()};
    };
    const std::vector<QClip> clips = {
        {"marathon (static)", real("marathon_city_street_960x540.mkv"), true},
        {"flower (static)", real("flower_macro_960x540.webm"), true},
        {"sky+pine 1080p (static)", real("overcast_sky_pine_1920x1080_hevc.mp4"), true},
        {"water (static)", real("stream_of_water_480x360.mov"), true},
        {"film grain (static)", real("bw_film_dialogue_640x480.mp4"), true},
        {"hikers (handheld)", real("hikers_forest_trail_640x480.mp4"), false},
        {"dashcam (moving)", real("highway_dashcam_1280x720.mp4"), false},
        {"testsrc2 pan",
         {"-f", "lavfi", "-i", "testsrc2=s=960x480:r=30,crop=640:360:x='40*t':y='10*t'"},
         false},
        {"mandelbrot zoom", {"-f", "lavfi", "-i", "mandelbrot=s=640x360:r=30"}, false},
    };
    std::printf("\nQuality: box + %d px margin against the clean clip, 2 s per clip, strength %d\n",
                MARGIN, STRENGTH);
    std::printf("%-24s %-10s | %7s %7s | %7s %7s | %8s %8s %6s | %s\n", "clip", "box", "PSNR0",
                "PSNR1", "tPSNR0", "tPSNR1", "flick0+", "flick1+", "ratio", "checks");
    bool all_ok = true;
    int index = 0;
    for (const QClip& clip : clips) {
        const fs::path clean = dir / ("clean" + std::to_string(index) + ".mkv");
        const fs::path stamped = dir / ("stamped" + std::to_string(index) + ".mkv");
        const fs::path off = dir / ("off" + std::to_string(index) + ".mp4");
        const fs::path on = dir / ("on" + std::to_string(index) + ".mp4");
        ++index;
        std::vector<std::string> args = clip.input;
        args.insert(args.end(), {"-t", "2", "-an", "-sn", "-vf", "format=yuv420p", "-c:v", "ffv1",
                                 clean.string()});
        if (!ffmpeg(args)) return false;
        const core::VideoInfo info = core::probe(clean.string());
        if (!info.ok()) return false;
        const int W = info.width, H = info.height;
        const cv::Rect box(even(W * 0.70), even(H * 0.12), even(W * 0.16), even(H * 0.09));
        char vf[512];
        std::snprintf(vf, sizeof vf,
                      "drawbox=x=%d:y=%d:w=%d:h=%d:color=white@0.35:t=fill,"
                      "drawtext=fontfile=%s:text=LOGO:fontsize=%d:fontcolor=white@0.75:"
                      "borderw=2:bordercolor=black@0.6:x=%d+(%d-text_w)/2:y=%d+(%d-text_h)/2",
                      box.x, box.y, box.width, box.height, FONT, box.height * 6 / 10, box.x,
                      box.width, box.y, box.height);
        if (!ffmpeg({"-i", clean.string(), "-vf", vf, "-c:v", "ffv1", stamped.string()}))
            return false;

        const std::vector<core::Region> regions = {
            core::Region(box.x, box.y, box.width, box.height)};
        setenv("ZEPLO_FLOW", "0", 1);
        const core::Result r0 = core::process_video(stamped.string(), off.string(), regions,
                                                    core::MODE_SMART, STRENGTH);
        setenv("ZEPLO_FLOW", "1", 1);
        const core::Result r1 =
            core::process_video(stamped.string(), on.string(), regions, core::MODE_SMART, STRENGTH);
        if (!r0.ok || !r1.ok) {
            std::fprintf(stderr, "%s: %s %s\n", clip.name.c_str(), r0.error.c_str(),
                         r1.error.c_str());
            return false;
        }
        const cv::Rect area = (box + cv::Size(2 * MARGIN, 2 * MARGIN) - cv::Point(MARGIN, MARGIN)) &
                              cv::Rect(0, 0, W, H);
        const cv::Rect inner(box.x - area.x, box.y - area.y, box.width, box.height);
        const auto c = crops_of(clean.string(), area);
        const Quality q0 = measure(crops_of(off.string(), area), c, inner);
        const Quality q1 = measure(crops_of(on.string(), area), c, inner);
        const double cf = clean_flicker(c, inner);
        const double ex0 = q0.flicker - cf;
        const double ex1 = q1.flicker - cf;
        const double ratio = ex0 > 0 ? ex1 / ex0 : 0;
        std::string checks;
        bool ok = q1.tpsnr > q0.tpsnr;
        checks += ok ? "tPSNR up" : "tPSNR NOT up";
        if (clip.static_camera) {
            const bool halved = ex1 <= 0.5 * ex0;
            const bool psnr_kept = q1.psnr >= q0.psnr - 0.3;
            checks += halved ? ", flicker halved" : ", flicker NOT halved";
            checks += psnr_kept ? ", PSNR kept" : ", PSNR dropped >0.3";
            ok = ok && halved && psnr_kept;
        }
        all_ok = all_ok && ok;
        char boxtext[32];
        std::snprintf(boxtext, sizeof boxtext, "%dx%d", box.width, box.height);
        std::printf("%-24s %-10s | %7.2f %7.2f | %7.2f %7.2f | %8.3f %8.3f %6.2f | %s\n",
                    clip.name.c_str(), boxtext, q0.psnr, q1.psnr, q0.tpsnr, q1.tpsnr, ex0, ex1,
                    ratio, checks.c_str());
        std::fflush(stdout);
    }
    std::printf(
        "(0 = ZEPLO_FLOW=0, 1 = smoothing on; flick+ = flicker excess over the clean clip,"
        " ratio = flick1+/flick0+)\n");
    std::printf("quality goals: %s\n", all_ok ? "all met" : "NOT all met");
    return true;
}

// ---- speed ------------------------------------------------------------------

const core::Region SPEED_BOX(1620, 900, 200, 80);

struct SpeedClip {
    std::string name;
    fs::path path;
};

bool make_speed_clips(const fs::path& dir, std::vector<SpeedClip>& clips) {
    const fs::path noise = dir / "noise1080.mp4";
    const fs::path loop = dir / "sky1080_loop.mp4";
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=6", "-vf",
                 "noise=alls=20:allf=t+u", "-c:v", "libx264", "-crf", "18", "-preset", "veryfast",
                 "-pix_fmt", "yuv420p", noise.string()}))
        return false;
    if (!ffmpeg({"-stream_loop", "3", "-i",
                 (media_dir() / "overcast_sky_pine_1920x1080_hevc.mp4").string(), "-t", "6", "-c",
                 "copy", loop.string()}))
        return false;
    clips = {{"testsrc2+noise 1080p 6s", noise}, {"sky+pine 1080p looped 6s", loop}};
    return true;
}

// Wall time of the plain transcode and the frame count of the clip.
double plain_transcode(const fs::path& src, const fs::path& dst) {
    const auto t0 = Clock::now();
    if (!ffmpeg({"-i", src.string(), "-c:v", "libx264", "-crf", "18", "-preset", "medium", "-c:a",
                 "copy", dst.string()}))
        return -1;
    return seconds_since(t0);
}

struct BoxCost {
    double smooth_ms = 0;
    double fill_ms = 0;
    int frames = 0;
};

// Smart Fill and the smoother on every frame of the clip, each timed alone.
BoxCost box_cost(const fs::path& src) {
    BoxCost cost;
    FrameReader reader(src.string());
    core::FlowSmoother smoother;
    core::reset_temporal_state();
    const std::vector<core::Region> regions = {SPEED_BOX};
    cv::Mat frame, untouched;
    double fill = 0, smooth = 0;
    while (const cv::Mat* f = reader.next()) {
        f->copyTo(frame);
        f->copyTo(untouched);
        const double at = cost.frames / 30.0;
        auto t0 = Clock::now();
        core::process_frame(frame, regions, core::MODE_SMART, STRENGTH, at);
        fill += seconds_since(t0);
        t0 = Clock::now();
        smoother.apply(frame, untouched, regions, core::MODE_SMART, at);
        if (cost.frames > 0) smooth += seconds_since(t0);  // the first frame only records
        ++cost.frames;
    }
    if (cost.frames > 1) cost.smooth_ms = 1000 * smooth / (cost.frames - 1);
    if (cost.frames > 0) cost.fill_ms = 1000 * fill / cost.frames;
    return cost;
}

bool run_speed(const fs::path& dir) {
    std::vector<SpeedClip> clips;
    if (!make_speed_clips(dir, clips)) return false;
    std::printf("\nSpeed at 1920x1080, one %dx%d Smart Fill box\n", SPEED_BOX.w, SPEED_BOX.h);
    bool all_ok = true;
    for (const SpeedClip& clip : clips) {
        const double plain = plain_transcode(clip.path, dir / "plain.mp4");
        const core::VideoInfo info = core::probe((dir / "plain.mp4").string());
        const int frames = info.ok() ? static_cast<int>(std::lround(info.duration * info.fps)) : 0;
        if (plain <= 0 || frames <= 0) return false;
        const BoxCost cost = box_cost(clip.path);
        const double encode_ms = 1000 * plain / frames;

        const std::vector<core::Region> regions = {SPEED_BOX};
        setenv("ZEPLO_FLOW", "0", 1);
        auto t0 = Clock::now();
        const core::Result r0 = core::process_video(clip.path.string(), (dir / "off.mp4").string(),
                                                    regions, core::MODE_SMART, STRENGTH);
        const double off = seconds_since(t0);
        setenv("ZEPLO_FLOW", "1", 1);
        t0 = Clock::now();
        const core::Result r1 = core::process_video(clip.path.string(), (dir / "on.mp4").string(),
                                                    regions, core::MODE_SMART, STRENGTH);
        const double on = seconds_since(t0);
        if (!r0.ok || !r1.ok) {
            std::fprintf(stderr, "pipeline failed: %s %s\n", r0.error.c_str(), r1.error.c_str());
            return false;
        }
        const double per_box = cost.smooth_ms / encode_ms;
        const double pipe_ratio = on / plain;
        const bool ok = per_box <= 0.03 && pipe_ratio <= 1.15;
        all_ok = all_ok && ok;
        std::printf("%s (%d frames)\n", clip.name.c_str(), frames);
        std::printf("  plain transcode %.2f s = %.1f ms per frame encode\n", plain, encode_ms);
        std::printf(
            "  smoother %.2f ms per frame per box = %.4f of a frame's encode (goal <= 0.03)"
            "   [Smart Fill %.2f ms = %.4f]\n",
            cost.smooth_ms, per_box, cost.fill_ms, cost.fill_ms / encode_ms);
        std::printf("  pipeline smoothing on  %.2f s = %.3f x plain (goal <= 1.15)\n", on,
                    pipe_ratio);
        std::printf("  pipeline smoothing off %.2f s = %.3f x plain\n", off, off / plain);
        std::fflush(stdout);
    }
    std::printf("speed goals: %s\n", all_ok ? "all met" : "NOT all met");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool quality = false, speed = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quality")
            quality = true;
        else if (a == "--speed")
            speed = true;
        else {
            std::fprintf(stderr, "usage: bench_flow [--quality] [--speed]\n");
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
    // The smoother's own switch is latched at first use: latch it on.
    unsetenv("ZEPLO_FLOW");
    if (!core::flow_switches().enabled) return 1;

    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("cf-bench-flow-" + std::to_string(rd()));
    fs::create_directories(dir);
    bool ok = true;
    if (quality) ok = run_quality(dir) && ok;
    if (speed) ok = run_speed(dir) && ok;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
