// Smart Fill's cost per box per frame at 1080p against the libx264 encode of the same frames.
#include "bench/bench_smart_fill_common.h"
#include "core/repair/propagate.h"

namespace sfbench {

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
        core::RunState run(core::Tuning::from_environment().value_or({}));
        double total = 0;
        double cpu = 0;
        for (int i = 0; i < n; ++i) {
            cv::Mat f = decoded[i].clone();
            const double c0 = process_cpu_ms();
            const auto t0 = std::chrono::steady_clock::now();
            core::process_frame(f, {r}, core::MODE_SMART, 60, i / 30.0, &run);
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            cpu += process_cpu_ms() - c0;
        }
        const double ms = 1000.0 * total / n;
        std::printf("%4dx%-5d %12.2f %13.1f%% %12.2f %13.1f%%\n", box.width, box.height, ms,
                    100.0 * ms / encode_ms, cpu / n, 100.0 * cpu / n / encode_cpu_ms);
    }
    // The fill of an opaque 200x80 box from other frames, on one core: the
    // clip as it is (a still camera) and panned 2 px a frame. Per frame: the
    // region's crop pushed (mark hidden, flow both ways, affine fits) and the
    // frame's hidden pixels traced; the lookahead is the default's.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    std::printf("\nFill from other frames, one 200x80 box, one core (lookahead %d)\n",
                core::PropagationSettings{}.lookahead);
    std::printf("%-22s %10s %10s %10s %8s\n", "motion", "push ms", "trace ms", "total ms", "found");
    // A textured world as large as the frame, for a pan whose every hidden
    // pixel is found (the trace's worst case): the clip's middle is sky.
    cv::Mat texture(src.height, src.width, CV_8UC3);
    {
        cv::RNG rng(5);
        cv::Mat noise(texture.size(), CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(noise, texture, cv::Size(), 2.5);
        cv::normalize(texture, texture, 0, 255, cv::NORM_MINMAX);
    }
    for (const int mode : {0, 1, 2}) {
        const int pan = mode == 0 ? 0 : 2;
        const cv::Rect box(src.width / 2 - 100, src.height / 2 - 40, 200, 80);
        const cv::Rect hole(box.x - 2, box.y - 2, box.width + 4, box.height + 4);
        const cv::Size fsize(src.width, src.height);
        core::Propagator prop(core::propagation_roi(hole, fsize), hole);
        const cv::Rect roi = prop.roi();
        const int k = prop.lookahead();
        double push_s = 0;
        double trace_s = 0;
        double found = 0;
        int traced = 0;
        // Frames past the end repeat the clip backwards, so that every frame
        // traced has its full lookahead.
        const auto crop_of = [&](int i) {
            const int m = i % (2 * n);
            const cv::Mat& f = mode == 2 ? texture : decoded[m < n ? m : 2 * n - 1 - m];
            // The camera pans: the region moves over the frame (kept inside it).
            const int dx = std::min(pan * i, fsize.width - roi.x - roi.width);
            cv::Mat moved = f(roi + cv::Point(dx, 0)).clone();
            moved(hole - roi.tl()).setTo(cv::Scalar(200, 200, 200));
            return moved;
        };
        std::vector<cv::Mat> crops;
        for (int i = 0; i < n + k; ++i) crops.push_back(crop_of(i));
        for (int i = 0; i < n + k; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            prop.push(crops[i]);
            push_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (i < k) continue;
            const auto t1 = std::chrono::steady_clock::now();
            const core::Recovery rec = prop.recover(i - k);
            trace_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            found += rec.share();
            ++traced;
        }
        const double push_ms = 1000.0 * push_s / (n + k);
        const double trace_ms = 1000.0 * trace_s / std::max(1, traced);
        std::printf("%-22s %10.2f %10.2f %10.2f %7.0f%%\n",
                    mode == 0   ? "as shot (still)"
                    : mode == 1 ? "panned 2 px/frame"
                                : "texture, 2 px/frame",
                    push_ms, trace_ms,
                    push_ms + trace_ms, 100.0 * found / std::max(1, traced));
    }
    cv::setNumThreads(threads);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

}  // namespace sfbench
