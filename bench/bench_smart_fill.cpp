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
//   recovery (CLEARFRAME_DEBLEND=0) and Smart Fill with it, both Smart Fills with
//   the pipeline's flow smoothing. The recovery learns from the whole clip (up
//   to 450 frames, as the pipeline's first pass would); the first N are scored.
//        bench_smart_fill --marks 2 [--frames N] [--only NAME] [--mark NAME] [--keep DIR]
//                         [--errors 1]
//   Three marks through loose and snug boxes on the real clips; --errors 1
//   adds, per case, where the recovery's error lies (bench_smart_fill_errors.cpp;
//   with --keep, a heat map of it).
//        bench_smart_fill --speed 1 [--frames N] [--media DIR]
//   The speed mode times Smart Fill per box per frame on the 1080p clip for
//   boxes of 40x40, 200x80 and 400x120, and the libx264 medium CRF 18 encode
//   of the same frames, and prints the ratios, both of wall time and of
//   processor time (the latter holds up better on a busy machine).
//
// Smart Fill runs through process_frame (the pipeline's flow smoothing is not
// part of this figure); nothing is re-encoded, so the comparison measures the
// repair alone.
#include "bench/bench_smart_fill_common.h"

using namespace sfbench;

namespace {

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
    core::RunState run(core::Tuning::from_environment().value_or({}));
    double smart_s = 0;
    cv::Mat c;
    cv::Mat s;
    cv::Mat d;
    while (res.frames < max_frames && clean.next(c, src.width, src.height) &&
           stamped.next(s, src.width, src.height) && delogoed.next(d, src.width, src.height)) {
        cv::Mat smart = s.clone();
        cv::Mat blur = s.clone();
        const auto t0 = std::chrono::steady_clock::now();
        core::process_frame(smart, regions, core::MODE_SMART, strength, res.frames / 30.0, &run);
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
    res.smart_ms = 1000.0 * smart_s / res.frames;
    res.smart = score(work / "clean.raw", work / "smart.raw", metric.size(), work);
    res.delogo = score(work / "clean.raw", work / "delogo.raw", metric.size(), work);
    res.blur = score(work / "clean.raw", work / "blur.raw", metric.size(), work);
    res.smart.grain = std::sqrt(detail[1] / detail[0]);
    res.delogo.grain = std::sqrt(detail[2] / detail[0]);
    res.blur.grain = std::sqrt(detail[3] / detail[0]);
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 60;
    int strength = 60;
    std::string only;
    std::optional<fs::path> keep;
    bool speed = false;
    int marks = 0;
    std::optional<int> crf;
    std::string only_mark;
    bool errors = false;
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
            marks = std::atoi(argv[i + 1]);
        else if (a == "--crf")
            crf = std::atoi(argv[i + 1]);
        else if (a == "--mark")
            only_mark = argv[i + 1];
        else if (a == "--errors")
            errors = std::atoi(argv[i + 1]) != 0;
    }
    if (speed) return run_speed(media, frames);
    if (marks) {
        if (keep) fs::create_directories(*keep);
        if (marks == 2) return run_marks2(media, frames, strength, only, only_mark, keep, errors);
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
