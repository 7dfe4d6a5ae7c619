// Wall time of the pipeline against a plain ffmpeg transcode of the same clip,
// and the process's peak memory for a short and a long clip.
//
//   bench_pipeline [--quick]
//     Blur, Mosaic, Smart Fill without and with the flow smoothing, each with
//     one 200x80 box, as wall and processor time ratios to the plain transcode,
//     on two 1080p clips; then peak memory for a 3 s and a 12 s clip.
//   bench_pipeline --smart-fill [--quick]
//     Smart Fill of one 200x80 box with the flow smoothing off (CLEARFRAME_FLOW=0)
//     against the plain transcode and against Blur of the same box, round by
//     round.
//   bench_pipeline --deblend [--quick]
//     Smart Fill of the same box with the recovery under semi-transparent
//     marks: the first pass alone and the whole pipeline, with the recovery off
//     and on, against the plain transcode (flow smoothing on), on the two clips
//     and on the noise clip with a half-opaque bar stamped in the box.
//   bench_pipeline --opaque [--quick] [--rounds N]
//     Smart Fill of an opaque plate in the same box, with the fill from other
//     frames off (CLEARFRAME_TEMPORAL=0) and on, against the plain transcode,
//     on the noise clip and on the hikers clip scaled to 1080p; every round,
//     the best and the median of the rounds' ratios.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/base/allocator.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "core/repair/deblend.h"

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

struct Clip {
    std::string name;
    std::string path;
};

bench::Timing run_pipeline(const std::string& src, const std::string& dst, std::string_view mode) {
    core::Result r;
    const bench::Timing t = bench::timing_of([&] {
        r = core::process_video(
            bench_job(src, dst, {core::Region(860, 500, 200, 80)}, *core::parse_mode(mode), 60));
    });
    if (!r.ok) {
        std::fprintf(stderr, "pipeline failed: %s\n", r.error.c_str());
        std::exit(1);
    }
    return t;
}

// Smart Fill's share of the pipeline. Each round times the transcode, the
// pipeline with Blur on the same box (the pipeline's own floor: raw frames
// through two pipes) and with Smart Fill, back to back; every round is printed,
// since the machine may be busy.
int run_smart_fill(const std::vector<Clip>& clips, int rounds, const std::string& dir) {
    setenv("CLEARFRAME_FLOW", "0", 1);
    std::printf("\nSmart Fill, one 200x80 box, flow smoothing off (CLEARFRAME_FLOW=0)\n");
    std::printf("%-38s %6s %10s %10s %10s %8s %8s\n", "clip", "round", "ffmpeg s", "blur s",
                "smart s", "blur x", "smart x");
    for (const Clip& c : clips) {
        double best_base = 1e9, best_blur = 1e9, best_smart = 1e9;
        for (int i = 0; i < rounds; ++i) {
            const double base = bench::baseline_transcode(c.path, dir + "/base.mp4").wall;
            const double blur = run_pipeline(c.path, dir + "/blur.mp4", core::MODE_BLUR).wall;
            const double smart = run_pipeline(c.path, dir + "/smart.mp4", core::MODE_SMART).wall;
            best_base = std::min(best_base, base);
            best_blur = std::min(best_blur, blur);
            best_smart = std::min(best_smart, smart);
            std::printf("%-38s %6d %10.2f %10.2f %10.2f %8.3f %8.3f\n", c.name.c_str(), i + 1, base,
                        blur, smart, blur / base, smart / base);
            std::fflush(stdout);
        }
        std::printf("%-38s %6s %10.2f %10.2f %10.2f %8.3f %8.3f\n", c.name.c_str(), "best",
                    best_base, best_blur, best_smart, best_blur / best_base,
                    best_smart / best_base);
    }
    return 0;
}

// Smart Fill with the recovery under semi-transparent marks against the plain
// transcode: the first pass alone, and the whole pipeline with the recovery
// off (CLEARFRAME_DEBLEND=0) and on, flow smoothing on as by default. Every round
// is printed, since the machine may be busy.
int run_deblend(const std::vector<Clip>& clips, int rounds, const std::string& dir) {
    unsetenv("CLEARFRAME_FLOW");
    std::printf("\nSmart Fill with the recovery, one 200x80 box, flow smoothing on\n");
    std::printf("wall seconds and ratios; processor-time ratios (all processes) in brackets\n");
    std::printf("%-40s %5s %9s %9s %9s %9s %15s %15s %15s\n", "clip", "round", "ffmpeg s",
                "learn s", "off s", "on s", "learn x (cpu)", "off x (cpu)", "on x (cpu)");
    const std::vector<core::Region> regions = {core::Region(860, 500, 200, 80)};
    for (const Clip& c : clips) {
        const core::VideoInfo info = core::probe(c.path);
        bench::Timing best[4];
        for (bench::Timing& b : best) b = bench::Timing{1e9, 1e9};
        for (int i = 0; i < rounds; ++i) {
            const bench::Timing base = bench::baseline_transcode(c.path, dir + "/base.mp4");
            std::string path = "none";
            const bench::Timing learn = bench::timing_of([&] {
                auto d = core::learn_marks(*core::get_ffmpeg_exe(), c.path, info, regions);
                if (d && d->model(0)) path = core::deblend_path_name(d->model(0)->path);
            });
            setenv("CLEARFRAME_DEBLEND", "0", 1);
            const bench::Timing off = run_pipeline(c.path, dir + "/off.mp4", core::MODE_SMART);
            unsetenv("CLEARFRAME_DEBLEND");
            const bench::Timing on = run_pipeline(c.path, dir + "/on.mp4", core::MODE_SMART);
            const bench::Timing t[4] = {base, learn, off, on};
            for (int k = 0; k < 4; ++k) {
                best[k].wall = std::min(best[k].wall, t[k].wall);
                best[k].cpu = std::min(best[k].cpu, t[k].cpu);
            }
            std::printf("%-40s %5d %9.2f %9.2f %9.2f %9.2f %6.3f (%6.3f) %6.3f (%6.3f) %6.3f "
                        "(%6.3f)  (%s)\n",
                        c.name.c_str(), i + 1, base.wall, learn.wall, off.wall, on.wall,
                        learn.wall / base.wall, learn.cpu / base.cpu, off.wall / base.wall,
                        off.cpu / base.cpu, on.wall / base.wall, on.cpu / base.cpu, path.c_str());
            std::fflush(stdout);
        }
        const bench::Timing* b = best;
        std::printf("%-40s %5s %9.2f %9.2f %9.2f %9.2f %6.3f (%6.3f) %6.3f (%6.3f) %6.3f (%6.3f)\n",
                    c.name.c_str(), "best", b[0].wall, b[1].wall, b[2].wall, b[3].wall,
                    b[1].wall / b[0].wall, b[1].cpu / b[0].cpu, b[2].wall / b[0].wall,
                    b[2].cpu / b[0].cpu, b[3].wall / b[0].wall, b[3].cpu / b[0].cpu);
    }
    return 0;
}

// Smart Fill of an opaque 200x80 plate with the fill from other frames off
// (CLEARFRAME_TEMPORAL=0) and on, against the plain transcode. Every round is
// printed, since the machine may be busy.
int run_opaque(const std::vector<Clip>& clips, int rounds, const std::string& dir) {
    unsetenv("CLEARFRAME_FLOW");
    std::printf("\nSmart Fill of an opaque plate, one 200x80 box, fill from other frames off/on\n");
    std::printf("wall seconds and ratios; processor-time ratios (all processes) in brackets\n");
    std::printf("%-44s %5s %9s %9s %9s %15s %15s\n", "clip", "round", "ffmpeg s", "off s", "on s",
                "off x (cpu)", "on x (cpu)");
    for (const Clip& c : clips) {
        bench::Timing best[3];
        for (bench::Timing& b : best) b = bench::Timing{1e9, 1e9};
        std::vector<double> ratios[2];  // off, on: wall over the round's transcode
        for (int i = 0; i < rounds; ++i) {
            const bench::Timing base = bench::baseline_transcode(c.path, dir + "/base.mp4");
            setenv("CLEARFRAME_TEMPORAL", "0", 1);
            const bench::Timing off = run_pipeline(c.path, dir + "/off.mp4", core::MODE_SMART);
            unsetenv("CLEARFRAME_TEMPORAL");
            const bench::Timing on = run_pipeline(c.path, dir + "/on.mp4", core::MODE_SMART);
            const bench::Timing t[3] = {base, off, on};
            ratios[0].push_back(off.wall / base.wall);
            ratios[1].push_back(on.wall / base.wall);
            for (int k = 0; k < 3; ++k) {
                best[k].wall = std::min(best[k].wall, t[k].wall);
                best[k].cpu = std::min(best[k].cpu, t[k].cpu);
            }
            std::printf("%-44s %5d %9.2f %9.2f %9.2f %6.3f (%6.3f) %6.3f (%6.3f)\n",
                        c.name.c_str(), i + 1, base.wall, off.wall, on.wall, off.wall / base.wall,
                        off.cpu / base.cpu, on.wall / base.wall, on.cpu / base.cpu);
            std::fflush(stdout);
        }
        const bench::Timing* b = best;
        std::printf("%-44s %5s %9.2f %9.2f %9.2f %6.3f (%6.3f) %6.3f (%6.3f)\n", c.name.c_str(),
                    "best", b[0].wall, b[1].wall, b[2].wall, b[1].wall / b[0].wall,
                    b[1].cpu / b[0].cpu, b[2].wall / b[0].wall, b[2].cpu / b[0].cpu);
        // The median of the rounds' own ratios: one busy round moves it least.
        for (auto& r : ratios) std::sort(r.begin(), r.end());
        const auto median = [](const std::vector<double>& r) {
            const std::size_t n = r.size();
            return n % 2 ? r[n / 2] : 0.5 * (r[n / 2 - 1] + r[n / 2]);
        };
        std::printf("%-44s %5s %9s %9s %9s %6.3f          %6.3f\n", c.name.c_str(), "median", "",
                    "", "", median(ratios[0]), median(ratios[1]));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    core::platform::retain_freed_memory();  // as the programs do
    bool quick = false;
    bool smart_fill = false;
    bool deblend = false;
    bool opaque = false;
    int rounds_given = 0;  // --rounds N: the opaque rounds
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds_given = std::atoi(argv[++i]);
        deblend = deblend || std::strcmp(argv[i], "--deblend") == 0;
        opaque = opaque || std::strcmp(argv[i], "--opaque") == 0;
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        smart_fill = smart_fill || std::strcmp(argv[i], "--smart-fill") == 0;
    }
    const int rounds = quick ? 1 : 2;
    const std::string dir = bench::work_dir();
    std::vector<Clip> clips = {{"testsrc2+noise 1080p 6 s", dir + "/noise6.mp4"},
                               {"overcast_sky_pine 1080p looped 6 s", dir + "/sky6.mp4"}};
    std::printf("preparing clips in %s\n", dir.c_str());
    bench::make_noise_clip_1080p(clips[0].path, 6);
    bench::loop_clip(bench::media_dir() + "/overcast_sky_pine_1920x1080_hevc.mp4", clips[1].path,
                     6);
    if (smart_fill) return run_smart_fill(clips, quick ? 1 : 3, dir);
    if (opaque) {
        // An opaque plate in the box over the noise clip, and over the
        // handheld hikers clip scaled to 1080p (a moving camera).
        std::vector<Clip> plated = {{"testsrc2+noise 1080p 6 s, opaque plate", dir + "/op1.mp4"},
                                    {"hikers scaled to 1080p, opaque plate", dir + "/op2.mp4"}};
        const std::string plate = "drawbox=x=860:y=500:w=200:h=80:color=0xd0d0d0@1:t=fill";
        bench::ffmpeg_or_die({"-i", clips[0].path, "-vf", plate, "-c:v", "libx264", "-crf", "16",
                              "-preset", "veryfast", "-c:a", "copy", plated[0].path});
        bench::ffmpeg_or_die({"-i", bench::media_dir() + "/hikers_forest_trail_640x480.mp4", "-t",
                              "6", "-vf", "scale=1920:1080," + plate, "-c:v", "libx264", "-crf",
                              "16", "-preset", "veryfast", "-an", plated[1].path});
        return run_opaque(plated, rounds_given > 0 ? rounds_given : quick ? 1 : 2, dir);
    }
    if (deblend) {
        // The noise clip with a half-opaque white bar in the box: the recovery's path.
        clips.push_back({"testsrc2+noise 1080p 6 s, marked", dir + "/marked6.mp4"});
        bench::ffmpeg_or_die({"-i", clips[0].path, "-vf",
                              "drawbox=x=870:y=510:w=180:h=60:color=white@0.5:t=fill", "-c:v",
                              "libx264", "-crf", "16", "-preset", "veryfast", "-c:a", "copy",
                              clips.back().path});
        return run_deblend(clips, quick ? 1 : 2, dir);
    }

    // The smoother's switches are read once per process: the first run with
    // smoothing must see CLEARFRAME_FLOW unset; the runs without it set it to 0.
    unsetenv("CLEARFRAME_FLOW");
    struct Variant {
        const char* name;
        std::string_view mode;
        bool flow;
    };
    const Variant variants[] = {{"blur", core::MODE_BLUR, false},
                                {"mosaic", core::MODE_MOSAIC, false},
                                {"smart", core::MODE_SMART, false},
                                {"smart+flow", core::MODE_SMART, true}};
    std::printf(
        "\none 200x80 box; best of %d interleaved rounds; ratio to the plain ffmpeg "
        "transcode as wall (processor) time, processor time summed over all processes\n",
        rounds);
    std::printf("%-36s %17s", "clip", "ffmpeg s (cpu)");
    for (const Variant& v : variants) std::printf(" %17s", v.name);
    std::printf("\n");
    for (const Clip& c : clips) {
        // Interleaved rounds, best of each, so a busy moment hits all alike.
        auto keep_best = [](bench::Timing& best, const bench::Timing& t) {
            best.wall = std::min(best.wall, t.wall);
            best.cpu = std::min(best.cpu, t.cpu);
        };
        bench::Timing base{1e9, 1e9};
        std::vector<bench::Timing> best(std::size(variants), bench::Timing{1e9, 1e9});
        for (int i = 0; i < rounds; ++i) {
            keep_best(base, bench::baseline_transcode(c.path, dir + "/base.mp4"));
            for (std::size_t k = 0; k < std::size(variants); ++k) {
                if (variants[k].flow)
                    unsetenv("CLEARFRAME_FLOW");
                else
                    setenv("CLEARFRAME_FLOW", "0", 1);
                keep_best(best[k], run_pipeline(c.path, dir + "/out.mp4", variants[k].mode));
            }
        }
        std::printf("%-36s %8.2f (%6.1f)", c.name.c_str(), base.wall, base.cpu);
        for (const bench::Timing& t : best)
            std::printf("   %6.3f (%6.3f)", t.wall / base.wall, t.cpu / base.cpu);
        std::printf("\n");
        std::fflush(stdout);
    }
    unsetenv("CLEARFRAME_FLOW");

    std::printf("\npeak memory of the process (noise clip):\n");
    for (double secs : {3.0, 12.0}) {
        const std::string src = dir + "/mem" + std::to_string(static_cast<int>(secs)) + ".mp4";
        bench::make_noise_clip_1080p(src, secs);
        for (std::string_view mode : {core::MODE_BLUR, core::MODE_SMART}) {
            const long kib = bench::peak_rss_kib_of([&] {
                core::process_video(bench_job(src, dir + "/mem-out.mp4",
                                              {core::Region(860, 500, 200, 80)},
                                              *core::parse_mode(mode), 60, core::Quality::low));
            });
            std::printf("  %4.0f s clip, %-10s %8.1f MiB\n", secs, std::string(mode).c_str(),
                        kib / 1024.0);
        }
    }
    return 0;
}
