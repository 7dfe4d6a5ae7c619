// Ground-truth quality of Smart Fill. Each clean clip (the real footage of the
// shared media folder and a few generated ones) gets a semi-transparent outlined
// logo stamped by ffmpeg's drawtext at a fixed box; the box is then repaired by
// Smart Fill, by ffmpeg's delogo and by Blur, and each result is compared with
// the clean clip on the box plus a 4-pixel margin: PSNR, SSIM and the temporal
// PSNR (PSNR between the frame-to-frame differences), all by ffmpeg's filters.
// A "grain" column adds how much fine detail each result carries in the box
// relative to the clean clip, which the full-reference scores do not show.
//
// Usage: bench_smart_fill [--frames N] [--only NAME] [--media DIR] [--strength S]
//                         [--keep DIR]   (DIR receives side-by-side PPM samples)
//        bench_smart_fill --marks 1 [--frames N] [--only NAME] [--mark NAME] [--crf Q]
//                         [--keep DIR]
//   The marks mode stamps its own marks on every clean clip (white outlined
//   text and a round logo with soft alpha edges, at opacities 0.3, 0.5, 0.7
//   and 1, in the four corners), optionally re-encodes the stamped clip at
//   CRF Q, and scores the marked clip, delogo, Blur, Smart Fill without the
//   recovery (ZEPLO_DEBLEND=0) and Smart Fill with it, both Smart Fills with
//   the pipeline's flow smoothing. The recovery learns from the whole clip (up
//   to 450 frames, as the pipeline's first pass would); the first N are scored.
//        bench_smart_fill --speed 1 [--frames N] [--media DIR]
//   The speed mode times Smart Fill per box per frame on the 1080p clip for
//   boxes of 40x40, 200x80 and 400x120, and the libx264 medium CRF 18 encode
//   of the same frames, and prints the ratios, both of wall time and of
//   processor time (the latter holds up better on a busy machine).
//
// Smart Fill runs through process_frame (the pipeline's flow smoothing is not
// part of this figure); nothing is re-encoded, so the comparison measures the
// repair alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <time.h>

#include "core/media/child_process.h"
#include "core/repair/deblend.h"
#include "core/media/ffpaths.h"
#include "core/repair/flow_fill.h"
#include "core/repair/remover.h"
#include "core/media/video_info.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr int METRIC_MARGIN = 4;
constexpr int BOX_MARGIN = 3;  // how loosely the "user" draws the box around the logo

struct Source {
    std::string name;
    std::string texture;
    std::vector<std::string> input;  // ffmpeg input arguments
    int width = 0;
    int height = 0;
};

struct Scores {
    double psnr = 0;
    double ssim = 0;
    double tpsnr = 0;
    double grain = 0;  // fine-detail spread in the box relative to the clean clip's
};

struct ClipResult {
    std::string name;
    std::string texture;
    cv::Rect box;
    int frames = 0;
    double smart_ms = 0;
    Scores smart;
    Scores delogo;
    Scores blur;
};

std::string ffmpeg_exe() {
    static const std::string exe = [] {
        auto e = core::get_ffmpeg_exe();
        if (!e) {
            std::fprintf(stderr, "ffmpeg not found\n");
            std::exit(2);
        }
        return *e;
    }();
    return exe;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A decoding ffmpeg that delivers bgr24 frames of `src` after `filter`.
class FrameReader {
public:
    FrameReader(const Source& src, const std::string& filter, int frames, const fs::path& log)
        : _size(static_cast<std::size_t>(src.width) * src.height * 3) {
        std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
        args.insert(args.end(), src.input.begin(), src.input.end());
        args.insert(args.end(), {"-frames:v", std::to_string(frames), "-an", "-vf", filter, "-f",
                                 "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
        core::ProcessOptions opts;
        opts.pipe_stdout = true;
        opts.stderr_path = log.string();
        opts.pipe_buffer = 1 << 20;
        std::string err;
        _child = core::ChildProcess::start(ffmpeg_exe(), args, opts, &err);
        if (!_child) throw std::runtime_error("cannot start ffmpeg: " + err);
        _log = log;
    }
    bool next(cv::Mat& frame, int w, int h) {
        frame.create(h, w, CV_8UC3);
        return _child->read_exact(frame.data, _size) == _size;
    }
    std::string log() const { return read_file(_log); }

private:
    std::size_t _size;
    std::unique_ptr<core::ChildProcess> _child;
    fs::path _log;
};

std::string stamp_filter(const Source& s) {
    const int fontsize = std::max(14, static_cast<int>(std::lround(s.height * 0.06)));
    const int border = std::max(2, fontsize / 12);
    const int right = std::lround(s.width * 0.04);
    const int top = std::lround(s.height * 0.05);
    std::ostringstream f;
    f << "format=bgr24,drawtext=fontfile=" << FONT << ":text=ClearMark:fontsize=" << fontsize
      << ":fontcolor=white@0.55:borderw=" << border << ":bordercolor=black@0.6"
      << ":x=w-text_w-" << right << ":y=" << top;
    return f.str();
}

// Runs ffmpeg over two raw crop files with `graph` and returns its log.
std::string compare_raw(const fs::path& a, const fs::path& b, cv::Size size,
                        const std::string& graph, const fs::path& log) {
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "info"};
    for (const auto* p : {&a, &b})
        args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "bgr24", "-s", dims, "-framerate",
                                 "30", "-i", p->string()});
    args.insert(args.end(), {"-lavfi", graph, "-f", "null", "-"});
    core::ProcessOptions opts;
    opts.stderr_path = log.string();
    std::string err;
    auto child = core::ChildProcess::start(ffmpeg_exe(), args, opts, &err);
    if (!child) throw std::runtime_error("cannot start ffmpeg: " + err);
    child->wait_for(std::chrono::minutes(5));
    return read_file(log);
}

double field(const std::string& log, const std::string& marker, const std::string& key) {
    const auto line = log.rfind(marker);
    if (line == std::string::npos) return std::nan("");
    const auto at = log.find(key, line);
    if (at == std::string::npos) return std::nan("");
    const std::string v = log.substr(at + key.size(), 12);
    if (v.rfind("inf", 0) == 0) return INFINITY;
    return std::strtod(v.c_str(), nullptr);
}

Scores score(const fs::path& clean, const fs::path& test, cv::Size size, const fs::path& dir) {
    Scores s;
    const std::string both =
        "[0:v]format=gbrp,split[a0][a1];[1:v]format=gbrp,split[b0][b1];"
        "[a0][b0]psnr[p];[a1][b1]ssim[q];[p][q]hstack";
    const std::string log1 = compare_raw(clean, test, size, both, dir / "cmp1.log");
    s.psnr = field(log1, "PSNR", "average:");
    s.ssim = field(log1, "SSIM", "All:");
    const std::string temporal =
        "[0:v]format=gbrp,tblend=all_mode=difference128[a];"
        "[1:v]format=gbrp,tblend=all_mode=difference128[b];[a][b]psnr";
    const std::string log2 = compare_raw(clean, test, size, temporal, dir / "cmp2.log");
    s.tpsnr = field(log2, "PSNR", "average:");
    return s;
}

// Bounding box of the pixels the stamp changed, grown by BOX_MARGIN.
cv::Rect find_logo_box(const Source& src, const fs::path& dir) {
    FrameReader clean(src, "format=bgr24", 1, dir / "probe_clean.log");
    FrameReader stamped(src, stamp_filter(src), 1, dir / "probe_stamped.log");
    cv::Mat a;
    cv::Mat b;
    if (!clean.next(a, src.width, src.height) || !stamped.next(b, src.width, src.height))
        throw std::runtime_error("cannot decode " + src.name + ": " + stamped.log());
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat gray(diff.size(), CV_8U);
    for (int r = 0; r < diff.rows; ++r)
        for (int c = 0; c < diff.cols; ++c) {
            const auto v = diff.at<cv::Vec3b>(r, c);
            gray.at<uchar>(r, c) = std::max({v[0], v[1], v[2]});
        }
    std::vector<cv::Point> pts;
    cv::findNonZero(gray, pts);
    if (pts.empty()) throw std::runtime_error("the stamp changed nothing in " + src.name);
    cv::Rect box = cv::boundingRect(pts);
    box = cv::Rect(box.x - BOX_MARGIN, box.y - BOX_MARGIN, box.width + 2 * BOX_MARGIN,
                   box.height + 2 * BOX_MARGIN) &
          cv::Rect(1, 1, src.width - 2, src.height - 2);
    return box;
}

void write_ppm(const fs::path& path, const cv::Mat& bgr) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << bgr.cols << " " << bgr.rows << "\n255\n";
    for (int r = 0; r < bgr.rows; ++r)
        for (int c = 0; c < bgr.cols; ++c) {
            const auto v = bgr.at<cv::Vec3b>(r, c);
            const char rgb[3] = {static_cast<char>(v[2]), static_cast<char>(v[1]),
                                 static_cast<char>(v[0])};
            out.write(rgb, 3);
        }
}

ClipResult run_clip(const Source& src, int max_frames, int strength, const fs::path& work,
                    const std::optional<fs::path>& keep) {
    ClipResult res;
    res.name = src.name;
    res.texture = src.texture;
    res.box = find_logo_box(src, work);
    const cv::Rect& box = res.box;
    const cv::Rect metric =
        cv::Rect(box.x - METRIC_MARGIN, box.y - METRIC_MARGIN, box.width + 2 * METRIC_MARGIN,
                 box.height + 2 * METRIC_MARGIN) &
        cv::Rect(0, 0, src.width, src.height);

    std::ostringstream delogo;
    delogo << stamp_filter(src) << ",format=yuv444p,delogo=x=" << box.x << ":y=" << box.y
           << ":w=" << box.width << ":h=" << box.height << ",format=bgr24";
    FrameReader clean(src, "format=bgr24", max_frames, work / "clean.log");
    FrameReader stamped(src, stamp_filter(src), max_frames, work / "stamped.log");
    FrameReader delogoed(src, delogo.str(), max_frames, work / "delogo.log");

    const char* names[] = {"clean", "smart", "delogo", "blur"};
    std::ofstream files[4];
    for (int i = 0; i < 4; ++i)
        files[i].open(work / (std::string(names[i]) + ".raw"), std::ios::binary);
    // Sum of squares of the fine detail (the frame minus its sigma-2 blur) in the box.
    double detail[4] = {};
    const auto put = [&](int i, const cv::Mat& frame) {
        const cv::Mat crop = frame(metric).clone();
        cv::Mat f;
        cv::Mat blurred;
        crop.convertTo(f, CV_32F);
        cv::GaussianBlur(f, blurred, cv::Size(), 2.0);
        const cv::Rect inner = box - metric.tl();
        detail[i] += std::pow(cv::norm(f(inner), blurred(inner), cv::NORM_L2), 2);
        files[i].write(reinterpret_cast<const char*>(crop.data),
                       static_cast<std::streamsize>(crop.total() * 3));
    };

    const std::vector<core::Region> regions = {core::Region(box.x, box.y, box.width, box.height)};
    core::reset_temporal_state();
    double smart_s = 0;
    cv::Mat c;
    cv::Mat s;
    cv::Mat d;
    while (res.frames < max_frames && clean.next(c, src.width, src.height) &&
           stamped.next(s, src.width, src.height) && delogoed.next(d, src.width, src.height)) {
        cv::Mat smart = s.clone();
        cv::Mat blur = s.clone();
        const auto t0 = std::chrono::steady_clock::now();
        core::process_frame(smart, regions, core::MODE_SMART, strength, res.frames / 30.0);
        smart_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        core::process_frame(blur, regions, core::MODE_BLUR, strength, res.frames / 30.0);
        put(0, c);
        put(1, smart);
        put(2, d);
        put(3, blur);
        if (keep && res.frames == max_frames / 2) {
            // Context around the box: clean, stamped, Smart Fill, delogo, Blur.
            const cv::Rect ctx = cv::Rect(box.x - box.height, box.y - box.height,
                                          box.width + 2 * box.height, 3 * box.height) &
                                 cv::Rect(0, 0, src.width, src.height);
            cv::Mat strip;
            cv::vconcat(std::vector<cv::Mat>{c(ctx), s(ctx), smart(ctx), d(ctx), blur(ctx)}, strip);
            write_ppm(*keep / (src.name + ".ppm"), strip);
        }
        ++res.frames;
    }
    for (auto& f : files) f.close();
    if (res.frames < 2)
        throw std::runtime_error("too few frames from " + src.name + ": " + clean.log() +
                                 delogoed.log());
    core::reset_temporal_state();
    res.smart_ms = 1000.0 * smart_s / res.frames;
    res.smart = score(work / "clean.raw", work / "smart.raw", metric.size(), work);
    res.delogo = score(work / "clean.raw", work / "delogo.raw", metric.size(), work);
    res.blur = score(work / "clean.raw", work / "blur.raw", metric.size(), work);
    res.smart.grain = std::sqrt(detail[1] / detail[0]);
    res.delogo.grain = std::sqrt(detail[2] / detail[0]);
    res.blur.grain = std::sqrt(detail[3] / detail[0]);
    return res;
}

std::vector<Source> sources(const fs::path& media) {
    struct RealClip {
        const char* file;
        const char* texture;
    } real[] = {
        {"hikers_forest_trail_640x480.mp4", "foliage, moving camera"},
        {"marathon_city_street_960x540.mkv", "crowd, city"},
        {"highway_dashcam_1280x720.mp4", "sky, moving camera"},
        {"flower_macro_960x540.webm", "foliage, bokeh"},
        {"bw_film_dialogue_640x480.mp4", "film grain"},
        {"overcast_sky_pine_1920x1080_hevc.mp4", "smooth sky"},
        {"stream_of_water_480x360.mov", "water, stones"},
    };
    std::vector<Source> out;
    for (const auto& r : real) {
        const fs::path p = media / r.file;
        const core::VideoInfo info = core::probe(p.string());
        if (!info.ok()) {
            std::fprintf(stderr, "skipping %s: %s\n", r.file, info.error.c_str());
            continue;
        }
        out.push_back({fs::path(r.file).stem().string(),
                       r.texture,
                       {"-i", core::ffmpeg_file_arg(p.string())},
                       info.width,
                       info.height});
    }
    out.push_back({"gen_testsrc2_pan",
                   "generated pattern, panning",
                   {"-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=30:duration=4,crop=w=640:h=360:x=t*40:y=120"},
                   640,
                   360});
    out.push_back({"gen_mandelbrot_zoom",
                   "generated fractal, zooming",
                   {"-f", "lavfi", "-i", "mandelbrot=size=640x360:rate=30:end_pts=200"},
                   640,
                   360});
    out.push_back({"gen_grain",
                   "generated grey with moving grain",
                   {"-f", "lavfi", "-i",
                    "color=c=0x708090:size=640x360:rate=30:duration=4,noise=alls=24:allf=t+u"},
                   640,
                   360});
    return out;
}

std::string fmt(double v, int decimals) {
    if (std::isinf(v)) return "inf";
    if (std::isnan(v)) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// ---- speed ------------------------------------------------------------------

// Processor time (user + system) of this process, all threads, in ms.
double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Processor time of the child processes waited for so far, in ms.
double children_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    const auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

int run_speed(const fs::path& media, int frames) {
    const fs::path clip = media / "overcast_sky_pine_1920x1080_hevc.mp4";
    const core::VideoInfo info = core::probe(clip.string());
    if (!info.ok()) {
        std::fprintf(stderr, "cannot probe %s: %s\n", clip.string().c_str(), info.error.c_str());
        return 1;
    }
    const Source src{
        "overcast", "", {"-i", core::ffmpeg_file_arg(clip.string())}, info.width, info.height};
    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("cf-bench-sfs-" + std::to_string(rd()));
    fs::create_directories(work);
    std::vector<cv::Mat> decoded;
    {
        FrameReader reader(src, "format=bgr24", frames, work / "dec.log");
        cv::Mat f;
        while (static_cast<int>(decoded.size()) < frames && reader.next(f, src.width, src.height))
            decoded.push_back(f.clone());
    }
    if (decoded.empty()) return 1;
    const int n = static_cast<int>(decoded.size());

    // The encode of the same frames, as the pipeline runs it: wall time, and the
    // encoder's processor time (which a busy machine disturbs less).
    double encode_ms = 0;
    double encode_cpu_ms = 0;
    {
        const double children0 = children_cpu_ms();
        const std::string dims = std::to_string(src.width) + "x" + std::to_string(src.height);
        core::ProcessOptions opts;
        opts.pipe_stdin = true;
        opts.pipe_buffer = 1 << 20;
        std::string err;
        const auto t0 = std::chrono::steady_clock::now();
        auto enc = core::ChildProcess::start(
            ffmpeg_exe(), {"-hide_banner", "-loglevel",  "error",   "-f",
                           "rawvideo",     "-pix_fmt",   "bgr24",   "-s",
                           dims,           "-framerate", "30",      "-i",
                           "pipe:0",       "-c:v",       "libx264", "-preset",
                           "medium",       "-crf",       "18",      "-pix_fmt",
                           "yuv420p",      "-f",         "mp4",     (work / "enc.mp4").string()},
            opts, &err);
        if (!enc) throw std::runtime_error("cannot start ffmpeg: " + err);
        for (const auto& f : decoded) enc->write_all(f.data, f.total() * 3);
        enc->close_stdin();
        enc->wait_for(std::chrono::minutes(10));
        encode_ms = 1000.0 *
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                    n;
        encode_cpu_ms = (children_cpu_ms() - children0) / n;
    }

    std::printf(
        "\nSmart Fill speed on %dx%d (%d frames); libx264 medium CRF 18 encode: %.1f ms "
        "per frame, %.1f ms of processor time\n",
        src.width, src.height, n, encode_ms, encode_cpu_ms);
    std::printf("%-10s %12s %14s %12s %14s\n", "box", "ms per frame", "of the encode", "cpu ms",
                "of encode cpu");
    for (const cv::Size box : {cv::Size(40, 40), cv::Size(200, 80), cv::Size(400, 120)}) {
        const core::Region r(src.width - box.width - 60, 60, box.width, box.height);
        core::reset_temporal_state();
        double total = 0;
        double cpu = 0;
        for (int i = 0; i < n; ++i) {
            cv::Mat f = decoded[i].clone();
            const double c0 = process_cpu_ms();
            const auto t0 = std::chrono::steady_clock::now();
            core::process_frame(f, {r}, core::MODE_SMART, 60, i / 30.0);
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            cpu += process_cpu_ms() - c0;
        }
        const double ms = 1000.0 * total / n;
        std::printf("%4dx%-5d %12.2f %13.1f%% %12.2f %13.1f%%\n", box.width, box.height, ms,
                    100.0 * ms / encode_ms, cpu / n, 100.0 * cpu / n / encode_cpu_ms);
    }
    core::reset_temporal_state();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

// ---- marks: recovery under semi-transparent marks ----------------------------

// A mark at full opacity: its colour and its alpha (both float, 0..255 / 0..1).
struct MarkImage {
    cv::Mat colour;  // CV_32FC3
    cv::Mat alpha;   // CV_32F
};

struct MarkStyle {
    std::string name;
    bool logo = false;
    double opacity = 0.5;
    int corner = 0;  // 0 top left, 1 top right, 2 bottom left, 3 bottom right
};

// White outlined text, as channel marks and captions are drawn.
MarkImage text_mark(int frame_h) {
    const double scale = std::max(0.45, frame_h * 0.06 / 22.0);
    const int thick = std::max(1, static_cast<int>(std::lround(scale * 1.6)));
    const int border = std::max(2, thick);
    int base = 0;
    const cv::Size ts =
        cv::getTextSize("ClearMark", cv::FONT_HERSHEY_DUPLEX, scale, thick + 2 * border, &base);
    const cv::Size size(ts.width + 4 * border, ts.height + base + 4 * border);
    const cv::Point org(2 * border, 2 * border + ts.height);
    cv::Mat outline = cv::Mat::zeros(size, CV_8U);
    cv::Mat fill = cv::Mat::zeros(size, CV_8U);
    cv::putText(outline, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick + 2 * border,
                cv::LINE_AA);
    cv::putText(fill, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick, cv::LINE_AA);
    MarkImage m;
    fill.convertTo(m.colour, CV_32F);  // white over black, anti-aliased
    cv::merge(std::vector<cv::Mat>(3, m.colour), m.colour);
    cv::Mat a_out;
    cv::Mat a_fill;
    outline.convertTo(a_out, CV_32F, 1.0 / 255);
    fill.convertTo(a_fill, CV_32F, 1.0 / 255);
    m.alpha = cv::max(a_out, a_fill);
    return m;
}

// A round orange logo with a white cut-out and soft alpha edges, as a PNG
// channel logo would be.
MarkImage logo_mark(int frame_h) {
    const int s = std::max(24, static_cast<int>(std::lround(frame_h * 0.13)));
    const int pad = std::max(3, s / 12);
    const cv::Size size(s + 2 * pad + s / 2, s + 2 * pad);
    cv::Mat a = cv::Mat::zeros(size, CV_8U);
    const cv::Point c(pad + s / 2, pad + s / 2);
    cv::circle(a, c, s / 2, 255, cv::FILLED, cv::LINE_AA);
    cv::rectangle(a, cv::Point(c.x, c.y - s / 6), cv::Point(size.width - pad, c.y + s / 6), 255,
                  cv::FILLED, cv::LINE_AA);
    cv::Mat white = cv::Mat::zeros(size, CV_8U);
    cv::circle(white, c, s / 5, 255, cv::FILLED, cv::LINE_AA);
    cv::Mat af;
    cv::Mat wf;
    a.convertTo(af, CV_32F, 1.0 / 255);
    white.convertTo(wf, CV_32F, 1.0 / 255);
    const double soft = std::max(1.0, s / 40.0);
    cv::GaussianBlur(af, af, cv::Size(), soft);
    cv::GaussianBlur(wf, wf, cv::Size(), soft);
    MarkImage m;
    m.alpha = af;
    std::vector<cv::Mat> ch = {40.0f + 215.0f * wf, 140.0f + 115.0f * wf, 240.0f + 15.0f * wf};
    cv::merge(ch, m.colour);
    return m;
}

cv::Point mark_origin(const MarkImage& m, cv::Size frame, int corner) {
    const int ix = static_cast<int>(std::lround(frame.width * 0.04));
    const int iy = static_cast<int>(std::lround(frame.height * 0.05));
    const int x = corner % 2 == 0 ? ix : frame.width - ix - m.alpha.cols;
    const int y = corner < 2 ? iy : frame.height - iy - m.alpha.rows;
    return {x, y};
}

void stamp(cv::Mat& frame, const MarkImage& m, cv::Point at, double opacity) {
    const cv::Rect r = cv::Rect(at, m.alpha.size()) & cv::Rect(cv::Point(), frame.size());
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) {
            const float a =
                m.alpha.at<float>(y + r.y - at.y, x + r.x - at.x) * static_cast<float>(opacity);
            if (a <= 0) continue;
            auto& p = frame.at<cv::Vec3b>(r.y + y, r.x + x);
            const auto& col = m.colour.at<cv::Vec3f>(y + r.y - at.y, x + r.x - at.x);
            for (int k = 0; k < 3; ++k)
                p[k] = cv::saturate_cast<uchar>(p[k] * (1.0f - a) + col[k] * a);
        }
}

cv::Rect mark_box(const MarkImage& m, cv::Point at, cv::Size frame) {
    cv::Mat on;
    cv::compare(m.alpha, 0.004, on, cv::CMP_GT);
    cv::Rect b = cv::boundingRect(on) + at;
    b = cv::Rect(b.x - BOX_MARGIN, b.y - BOX_MARGIN, b.width + 2 * BOX_MARGIN,
                 b.height + 2 * BOX_MARGIN);
    return b & cv::Rect(1, 1, frame.width - 2, frame.height - 2);
}

// Runs `frames` through a libx264 encode at `crf` and back, as a watermarked
// video would have been distributed.
std::vector<cv::Mat> through_codec(const std::vector<cv::Mat>& frames, int crf,
                                   const fs::path& dir) {
    const cv::Size size = frames.front().size();
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    const fs::path file = dir / "stamped.mp4";
    {
        core::ProcessOptions opts;
        opts.pipe_stdin = true;
        opts.pipe_buffer = 1 << 20;
        std::string err;
        auto enc = core::ChildProcess::start(
            ffmpeg_exe(), {"-hide_banner", "-loglevel", "error",      "-y",     "-f",
                           "rawvideo",     "-pix_fmt",  "bgr24",      "-s",     dims,
                           "-framerate",   "30",        "-i",         "pipe:0", "-c:v",
                           "libx264",      "-preset",   "medium",     "-crf",   std::to_string(crf),
                           "-pix_fmt",     "yuv420p",   file.string()},
            opts, &err);
        if (!enc) throw std::runtime_error("cannot start ffmpeg: " + err);
        for (const auto& f : frames) enc->write_all(f.data, f.total() * 3);
        enc->close_stdin();
        enc->wait_for(std::chrono::minutes(10));
    }
    const Source s{"stamped", "", {"-i", file.string()}, size.width, size.height};
    FrameReader reader(s, "format=bgr24", static_cast<int>(frames.size()), dir / "restamp.log");
    std::vector<cv::Mat> out;
    cv::Mat f;
    while (out.size() < frames.size() && reader.next(f, size.width, size.height))
        out.push_back(f.clone());
    if (out.size() != frames.size()) throw std::runtime_error("codec round trip lost frames");
    return out;
}

// ffmpeg's delogo of `box` on every frame, run on a crop around the box.
std::vector<cv::Mat> delogo_frames(const std::vector<cv::Mat>& frames, cv::Rect box, cv::Rect area,
                                   const fs::path& dir) {
    const fs::path in = dir / "delogo_in.raw";
    const fs::path out = dir / "delogo_out.raw";
    {
        std::ofstream f(in, std::ios::binary);
        for (const auto& fr : frames) {
            const cv::Mat c = fr(area).clone();
            f.write(reinterpret_cast<const char*>(c.data),
                    static_cast<std::streamsize>(c.total() * 3));
        }
    }
    const std::string dims = std::to_string(area.width) + "x" + std::to_string(area.height);
    const cv::Rect b = box - area.tl();
    std::ostringstream vf;
    vf << "format=yuv444p,delogo=x=" << b.x << ":y=" << b.y << ":w=" << b.width << ":h=" << b.height
       << ",format=bgr24";
    core::ProcessOptions opts;
    opts.stderr_path = (dir / "delogo.log").string();
    std::string err;
    auto child = core::ChildProcess::start(
        ffmpeg_exe(),
        {"-hide_banner", "-loglevel", "error",     "-nostdin",  "-y",     "-f",
         "rawvideo",     "-pix_fmt",  "bgr24",     "-s",        dims,     "-framerate",
         "30",           "-i",        in.string(), "-vf",       vf.str(), "-f",
         "rawvideo",     "-pix_fmt",  "bgr24",     out.string()},
        opts, &err);
    if (!child) throw std::runtime_error("cannot start ffmpeg: " + err);
    child->wait_for(std::chrono::minutes(5));
    const std::string bytes = read_file(out);
    const std::size_t one = static_cast<std::size_t>(area.area()) * 3;
    if (bytes.size() < one * frames.size())
        throw std::runtime_error("delogo failed: " + read_file(dir / "delogo.log"));
    std::vector<cv::Mat> res;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        cv::Mat f = frames[i].clone();
        cv::Mat c(area.height, area.width, CV_8UC3, const_cast<char*>(bytes.data() + i * one));
        c.copyTo(f(area));
        res.push_back(f);
    }
    return res;
}

struct MarkRow {
    std::string clip;
    std::string mark;
    cv::Rect box;
    std::string path;
    double old_ms = 0;
    double new_ms = 0;
    double learn_ms = 0;  // learning, per frame learned from
    double ring = 0;      // high-pass energy around the box
    Scores s[5];          // watermarked, delogo, blur, Smart Fill old, Smart Fill new
};

// Frames the pipeline's first pass reads at most from a clip (it samples longer ones).
constexpr int LEARN_FRAMES = 450;

constexpr const char* METHOD_NAMES[5] = {"marked", "delogo", "blur", "SF old", "SF new"};

int run_marks(const fs::path& media, int max_frames, int strength, std::optional<int> crf,
              const std::string& only, const std::string& only_mark,
              const std::optional<fs::path>& keep) {
    const std::vector<MarkStyle> marks = {
        {"text 0.3 TR", false, 0.3, 1}, {"text 0.5 BL", false, 0.5, 2},
        {"text 0.7 TR", false, 0.7, 1}, {"text 1.0 BL", false, 1.0, 2},
        {"logo 0.3 TL", true, 0.3, 0},  {"logo 0.5 BR", true, 0.5, 3},
        {"logo 0.7 TL", true, 0.7, 0},  {"logo 1.0 BR", true, 1.0, 3},
    };
    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("cf-bench-mk-" + std::to_string(rd()));
    fs::create_directories(work);
    std::vector<MarkRow> rows;
    for (const Source& src : sources(media)) {
        if (!only.empty() && src.name.find(only) == std::string::npos) continue;
        std::fprintf(stderr, "%s ...\n", src.name.c_str());
        std::vector<cv::Mat> clean;
        {
            // The whole clip (up to what the pipeline's first pass would read)
            // is learned from; the first max_frames are scored.
            FrameReader reader(src, "format=bgr24", LEARN_FRAMES, work / "clean.log");
            cv::Mat f;
            while (static_cast<int>(clean.size()) < LEARN_FRAMES &&
                   reader.next(f, src.width, src.height))
                clean.push_back(f.clone());
        }
        if (clean.size() < 4) continue;
        const cv::Size fsize(src.width, src.height);
        const int all = static_cast<int>(clean.size());
        const int n = std::min(all, max_frames);
        for (const MarkStyle& style : marks) {
            if (!only_mark.empty() && style.name.find(only_mark) == std::string::npos) continue;
            try {
                const MarkImage m = style.logo ? logo_mark(src.height) : text_mark(src.height);
                const cv::Point at = mark_origin(m, fsize, style.corner);
                MarkRow row;
                row.clip = src.name;
                row.mark = style.name;
                row.box = mark_box(m, at, fsize);
                const cv::Rect& box = row.box;
                const cv::Rect metric =
                    cv::Rect(box.x - METRIC_MARGIN, box.y - METRIC_MARGIN,
                             box.width + 2 * METRIC_MARGIN, box.height + 2 * METRIC_MARGIN) &
                    cv::Rect(cv::Point(), fsize);
                std::vector<cv::Mat> stamped;
                for (const auto& c : clean) {
                    cv::Mat s = c.clone();
                    stamp(s, m, at, style.opacity);
                    stamped.push_back(s);
                }
                if (crf) stamped = through_codec(stamped, *crf, work);
                const cv::Rect area =
                    cv::Rect(box.x - 16, box.y - 16, box.width + 32, box.height + 32) &
                    cv::Rect(cv::Point(), fsize);
                const std::vector<cv::Mat> delogo = delogo_frames(
                    std::vector<cv::Mat>(stamped.begin(), stamped.begin() + n), box, area, work);

                std::ofstream files[6];
                const char* fnames[6] = {"clean", "m0", "m1", "m2", "m3", "m4"};
                for (int i = 0; i < 6; ++i)
                    files[i].open(work / (std::string(fnames[i]) + ".raw"), std::ios::binary);
                const auto put = [&](int i, const cv::Mat& frame) {
                    const cv::Mat crop = frame(metric).clone();
                    files[i].write(reinterpret_cast<const char*>(crop.data),
                                   static_cast<std::streamsize>(crop.total() * 3));
                };
                const std::vector<core::Region> regions = {
                    core::Region(box.x, box.y, box.width, box.height)};
                // The new Smart Fill learns from the same frames it repairs, as
                // the pipeline's first pass does for a clip this short.
                core::Deblender deblender(regions, fsize, 30.0, all / 30.0);
                const auto t_learn = std::chrono::steady_clock::now();
                for (int i = 0; i < all; ++i)
                    if (deblender.plan().takes(i))
                        deblender.add(stamped[i](deblender.learn_rect()), i);
                deblender.finish();
                const double learn_s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t_learn)
                        .count();
                row.path =
                    deblender.model(0) ? core::deblend_path_name(deblender.model(0)->path) : "none";
                if (deblender.model(0)) row.ring = deblender.model(0)->ring_energy;
                // One pass per Smart Fill: the two share the per-box texture
                // memory, which must not see the other's frames.
                core::reset_temporal_state();
                core::FlowSmoother old_smoother;
                double old_s = 0;
                std::vector<cv::Mat> old_keep;
                for (int i = 0; i < n; ++i) {
                    const double at = i / 30.0;
                    put(0, clean[i]);
                    put(1, stamped[i]);
                    put(2, delogo[i]);
                    cv::Mat blur = stamped[i].clone();
                    core::process_frame(blur, regions, core::MODE_BLUR, strength, at);
                    put(3, blur);
                    cv::Mat old_sf = stamped[i].clone();
                    const auto t0 = std::chrono::steady_clock::now();
                    const cv::Mat untouched = old_sf.clone();
                    core::process_frame(old_sf, regions, core::MODE_SMART, strength, at);
                    old_smoother.apply(old_sf, untouched, regions, core::MODE_SMART, at);
                    old_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                 .count();
                    put(4, old_sf);
                    if (keep && i == n / 2) old_keep.push_back(old_sf);
                }
                core::reset_temporal_state();
                core::FlowSmoother new_smoother;
                double new_s = 0;
                for (int i = 0; i < n; ++i) {
                    const double at = i / 30.0;
                    cv::Mat new_sf = stamped[i].clone();
                    const auto t0 = std::chrono::steady_clock::now();
                    deblender.repair(new_sf, strength, at, &new_smoother);
                    new_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                 .count();
                    put(5, new_sf);
                    if (keep && i == n / 2) {
                        // Clean, marked, delogo, old and new Smart Fill, and the
                        // learned transmission (red: below 0.99 but not rebuilt).
                        const cv::Rect ctx =
                            cv::Rect(box.x - 24, box.y - 24, box.width + 48, box.height + 48) &
                            cv::Rect(cv::Point(), fsize);
                        cv::Mat tmap(fsize, CV_8UC3, cv::Scalar::all(255));
                        if (const core::MarkModel* mm = deblender.model(0)) {
                            cv::Mat t8;
                            mm->transmission.convertTo(t8, CV_8U, 255);
                            cv::cvtColor(t8, t8, cv::COLOR_GRAY2BGR);
                            t8.copyTo(tmap(mm->window));
                            tmap(mm->window)
                                .setTo(cv::Scalar(0, 0, 255),
                                       (mm->footprint == 0) & (mm->transmission < 0.99));
                        }
                        cv::Mat strip;
                        cv::vconcat(
                            std::vector<cv::Mat>{clean[i](ctx), stamped[i](ctx), delogo[i](ctx),
                                                 old_keep[0](ctx), new_sf(ctx), tmap(ctx)},
                            strip);
                        std::string nm = src.name + "_" + style.name + ".png";
                        std::replace(nm.begin(), nm.end(), ' ', '_');
                        cv::imwrite((*keep / nm).string(), strip);
                    }
                }
                for (auto& f : files) f.close();
                core::reset_temporal_state();
                row.old_ms = 1000.0 * old_s / n;
                row.new_ms = 1000.0 * new_s / n;
                row.learn_ms = 1000.0 * learn_s / all;
                for (int k = 0; k < 5; ++k)
                    row.s[k] =
                        score(work / "clean.raw", work / (std::string(fnames[k + 1]) + ".raw"),
                              metric.size(), work);
                std::fprintf(stderr, "  %-12s %-11s ring %7.1f PSNR | %s %s %s %s %s\n",
                             style.name.c_str(), row.path.c_str(), row.ring,
                             fmt(row.s[0].psnr, 2).c_str(), fmt(row.s[1].psnr, 2).c_str(),
                             fmt(row.s[2].psnr, 2).c_str(), fmt(row.s[3].psnr, 2).c_str(),
                             fmt(row.s[4].psnr, 2).c_str());
                rows.push_back(row);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "  %s failed: %s\n", style.name.c_str(), e.what());
            }
        }
    }
    std::error_code ec;
    fs::remove_all(work, ec);

    std::printf(
        "\nRecovery under marks (strength %d, %d frames%s), box + %d px; methods: "
        "marked / delogo / blur / SF old (ZEPLO_DEBLEND=0) / SF new; flow smoothing on "
        "for both Smart Fills\n",
        strength, max_frames,
        crf ? (", stamped clips re-encoded at CRF " + std::to_string(*crf)).c_str() : "",
        METRIC_MARGIN);
    std::printf("%-28s %-12s %-12s | %-34s | %-39s | %-34s | %6s %6s %7s | %6s %6s %6s\n", "clip",
                "mark", "path", "PSNR dB", "SSIM", "tPSNR dB", "dP", "dtP", "dSSIM", "old ms",
                "new ms", "learn");
    for (const auto& r : rows) {
        std::printf("%-28s %-12s %-12s |", r.clip.c_str(), r.mark.c_str(), r.path.c_str());
        for (const auto& s : r.s) std::printf(" %6s", fmt(s.psnr, 2).c_str());
        std::printf(" |");
        for (const auto& s : r.s) std::printf(" %7s", fmt(s.ssim, 4).c_str());
        std::printf(" |");
        for (const auto& s : r.s) std::printf(" %6s", fmt(s.tpsnr, 2).c_str());
        std::printf(" | %+6.2f %+6.2f %+7.4f | %6.1f %6.1f %6.2f\n", r.s[4].psnr - r.s[1].psnr,
                    r.s[4].tpsnr - r.s[1].tpsnr, r.s[4].ssim - r.s[1].ssim, r.old_ms, r.new_ms,
                    r.learn_ms);
    }
    std::printf(
        "dP, dtP, dSSIM: the new Smart Fill against delogo. ms: per frame, Smart Fill "
        "with the flow smoothing; learn: the estimate's own work per frame learned from "
        "(the whole clip, at most %d frames; the decode is timed by bench_pipeline).\n",
        LEARN_FRAMES);
    return rows.empty() ? 1 : 0;
}
}  // namespace

int main(int argc, char** argv) {
    int frames = 60;
    int strength = 60;
    std::string only;
    std::optional<fs::path> keep;
    bool speed = false;
    bool marks = false;
    std::optional<int> crf;
    std::string only_mark;
    fs::path media = fs::path(CLEARFRAME_MEDIA_DIR_DEFAULT);
    if (const char* env = std::getenv("CLEARFRAME_MEDIA_DIR")) media = env;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--frames")
            frames = std::max(2, std::atoi(argv[i + 1]));
        else if (a == "--only")
            only = argv[i + 1];
        else if (a == "--media")
            media = argv[i + 1];
        else if (a == "--strength")
            strength = std::atoi(argv[i + 1]);
        else if (a == "--keep")
            keep = fs::path(argv[i + 1]);
        else if (a == "--speed")
            speed = std::atoi(argv[i + 1]) != 0;
        else if (a == "--marks")
            marks = std::atoi(argv[i + 1]) != 0;
        else if (a == "--crf")
            crf = std::atoi(argv[i + 1]);
        else if (a == "--mark")
            only_mark = argv[i + 1];
    }
    if (speed) return run_speed(media, frames);
    if (marks) {
        if (keep) fs::create_directories(*keep);
        return run_marks(media, frames, strength, crf, only, only_mark, keep);
    }
    if (keep) fs::create_directories(*keep);

    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("cf-bench-sf-" + std::to_string(rd()));
    fs::create_directories(work);

    std::vector<ClipResult> results;
    for (const Source& src : sources(media)) {
        if (!only.empty() && src.name.find(only) == std::string::npos) continue;
        std::fprintf(stderr, "%s ...\n", src.name.c_str());
        try {
            results.push_back(run_clip(src, frames, strength, work, keep));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "  failed: %s\n", e.what());
        }
    }
    std::error_code ec;
    fs::remove_all(work, ec);

    std::printf(
        "\nSmart Fill vs delogo vs Blur (strength %d), box + %d px margin, up to %d "
        "frames\n",
        strength, METRIC_MARGIN, frames);
    std::printf("%-33s %-15s %5s | %-20s | %-23s | %-20s | %-17s | %6s %7s\n", "clip", "box",
                "ms/f", "PSNR dB  SF/dl/blur", "SSIM  SF/dl/blur", "tPSNR dB  SF/dl/blur",
                "grain SF/dl/blur", "dPSNR", "dSSIM");
    int beaten = 0;
    for (const auto& r : results) {
        const std::string box = std::to_string(r.box.width) + "x" + std::to_string(r.box.height) +
                                "@" + std::to_string(r.box.x) + "," + std::to_string(r.box.y);
        const double dp = r.smart.psnr - r.delogo.psnr;
        const double ds = r.smart.ssim - r.delogo.ssim;
        if (dp > 0 && ds > 0) ++beaten;
        std::printf(
            "%-33s %-15s %5s | %6s %6s %6s | %7s %7s %7s | %6s %6s %6s | %5s %5s %5s | %+6.2f "
            "%+7.4f\n",
            r.name.c_str(), box.c_str(), fmt(r.smart_ms, 1).c_str(), fmt(r.smart.psnr, 2).c_str(),
            fmt(r.delogo.psnr, 2).c_str(), fmt(r.blur.psnr, 2).c_str(),
            fmt(r.smart.ssim, 4).c_str(), fmt(r.delogo.ssim, 4).c_str(),
            fmt(r.blur.ssim, 4).c_str(), fmt(r.smart.tpsnr, 2).c_str(),
            fmt(r.delogo.tpsnr, 2).c_str(), fmt(r.blur.tpsnr, 2).c_str(),
            fmt(r.smart.grain, 2).c_str(), fmt(r.delogo.grain, 2).c_str(),
            fmt(r.blur.grain, 2).c_str(), dp, ds);
    }
    std::printf("\nSmart Fill beats delogo on both PSNR and SSIM on %d of %zu clips.\n", beaten,
                results.size());
    for (const auto& r : results) std::printf("  %-33s %s\n", r.name.c_str(), r.texture.c_str());
    std::printf(
        "grain: spread of the fine detail (frame minus its sigma-2 blur) in the box, "
        "relative to the clean clip (1 = as much detail as the original).\n");
    return results.empty() ? 1 : 0;
}
