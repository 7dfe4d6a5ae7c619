/*
 * Builds the clips, stamps a known logo on them and turns pairs of raw crops into quality figures
 * by running ffmpeg and reading its log. A clip from sources goes through stamp_filter and
 * find_logo_box, which measures where the text landed; the caller then writes raw BGR crops of one
 * size, and score compares two of them. Figures come back as log text, so a run without a summary
 * line ends as NaN and prints as n/a. The logs have fixed names, so concurrent calls need separate
 * directories.
 */
#include "bench/bench_smart_fill_common.h"

namespace sfbench {

std::string ffmpeg_exe() {
    // The lookup runs once, on the first call; without ffmpeg the whole process ends with status
    // 2.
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

std::string stamp_filter(const Source& s) {
    // At height 360 the font is 21.6 rounded to 22, and the border 22 / 12 = 1 is raised to 2.
    const int fontsize = std::max(14, static_cast<int>(std::lround(s.height * 0.06)));
    const int border = std::max(2, fontsize / 12);
    const int right = std::lround(s.width * 0.04);
    const int top = std::lround(s.height * 0.05);
    std::ostringstream f;
    // Drawing in bgr24, the format of the clean reader, keeps the two decodes equal wherever no
    // text is drawn. ffmpeg works out text_w itself, so the box has to be measured afterwards.
    f << "format=bgr24,drawtext=fontfile=" << FONT << ":text=ClearMark:fontsize=" << fontsize
      << ":fontcolor=white@0.55:borderw=" << border << ":bordercolor=black@0.6"
      << ":x=w-text_w-" << right << ":y=" << top;
    return f.str();
}

// Runs ffmpeg over two raw crop files with `graph` and returns its log.
std::string compare_raw(const fs::path& a, const fs::path& b, cv::Size size,
                        const std::string& graph, const fs::path& log) {
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    // The psnr and ssim filters print their summaries at info level; a quieter level would leave
    // nothing to parse.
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
    // For "average:38.512345 min:" this cuts "38.512345 mi", and strtod stops at the space.
    const std::string v = log.substr(at + key.size(), 12);
    if (v.rfind("inf", 0) == 0) return INFINITY;
    return std::strtod(v.c_str(), nullptr);
}

Scores score(const fs::path& clean, const fs::path& test, cv::Size size, const fs::path& dir) {
    Scores s;
    // Each input is split because two filters read it, and hstack joins their outputs into the
    // single one the null muxer takes. The grain score is left at 0 for the caller to fill.
    const std::string both =
        "[0:v]format=gbrp,split[a0][a1];[1:v]format=gbrp,split[b0][b1];"
        "[a0][b0]psnr[p];[a1][b1]ssim[q];[p][q]hstack";
    const std::string log1 = compare_raw(clean, test, size, both, dir / "cmp1.log");
    s.psnr = field(log1, "PSNR", "average:");
    s.ssim = field(log1, "SSIM", "All:");
    // Frame-to-frame changes are centred on 128, so a rise and a fall of 10 land on opposite sides
    // of it. A constant offset from the clean clip cancels out, which leaves flicker to be scored.
    const std::string temporal =
        "[0:v]format=gbrp,tblend=all_mode=difference128[a];"
        "[1:v]format=gbrp,tblend=all_mode=difference128[b];[a][b]psnr";
    const std::string log2 = compare_raw(clean, test, size, temporal, dir / "cmp2.log");
    s.tpsnr = field(log2, "PSNR", "average:");
    return s;
}

// Bounding box of the pixels the stamp changed, grown by BOX_MARGIN.
cv::Rect find_logo_box(const Source& src, const fs::path& dir) {
    // One frame is enough, as the text and its place do not change over time.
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
            // The largest channel keeps faint changes: a difference of 1 in blue alone would round
            // to 0 in a weighted grey.
            gray.at<uchar>(r, c) = std::max({v[0], v[1], v[2]});
        }
    std::vector<cv::Point> pts;
    cv::findNonZero(gray, pts);
    if (pts.empty()) throw std::runtime_error("the stamp changed nothing in " + src.name);
    cv::Rect box = cv::boundingRect(pts);
    // Changed columns 100 to 149 give x = 97 and width 56. The clamp keeps a one-pixel frame
    // border outside the box, since delogo interpolates from the pixels around it.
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
            // PPM stores red first, while OpenCV keeps blue first.
            const char rgb[3] = {static_cast<char>(v[2]), static_cast<char>(v[1]),
                                 static_cast<char>(v[0])};
            out.write(rgb, 3);
        }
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
        // The probed size must match the decoded frames, because FrameReader cuts the stream into
        // blocks of width * height * 3 bytes.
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
    // The sizes given for generated clips must equal what their graphs deliver. Each reader also
    // runs the graph afresh, so it has to produce the same pictures every time, or the differences
    // would no longer come from the stamp alone.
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
    // Identical crops have no error and so an infinite PSNR.
    if (std::isinf(v)) return "inf";
    if (std::isnan(v)) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace sfbench
