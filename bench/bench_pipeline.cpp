// Wall time of the pipeline against a plain ffmpeg transcode of the same clip,
// and the process's peak memory for a short and a long clip.
//
//   bench_pipeline [--quick]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_common.h"
#include "core/video_engine.h"

namespace {

struct Clip {
    std::string name;
    std::string path;
};

bench::Timing run_pipeline(const std::string& src, const std::string& dst, std::string_view mode) {
    core::Result r;
    const bench::Timing t = bench::timing_of([&] {
        r = core::process_video(src, dst, {core::Region(860, 500, 200, 80)}, mode, 60, "high");
    });
    if (!r.ok) {
        std::fprintf(stderr, "pipeline failed: %s\n", r.error.c_str());
        std::exit(1);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 1 : 2;
    const std::string dir = bench::work_dir();
    std::vector<Clip> clips = {{"testsrc2+noise 1080p 6 s", dir + "/noise6.mp4"},
                               {"overcast_sky_pine 1080p looped 6 s", dir + "/sky6.mp4"}};
    std::printf("preparing clips in %s\n", dir.c_str());
    bench::make_noise_clip_1080p(clips[0].path, 6);
    bench::loop_clip(bench::media_dir() + "/overcast_sky_pine_1920x1080_hevc.mp4", clips[1].path,
                     6);

    std::printf("\nwall time (best of %d), and CPU time of all processes in brackets\n", rounds);
    std::printf("%-36s %16s %16s %16s %15s %15s\n", "clip", "ffmpeg s", "blur s", "mosaic s",
                "blur x", "mosaic x");
    for (const Clip& c : clips) {
        // Interleaved rounds, best of each, so a busy moment hits all three alike.
        bench::Timing base{1e9, 1e9}, blur{1e9, 1e9}, mosaic{1e9, 1e9};
        auto keep_best = [](bench::Timing& best, const bench::Timing& t) {
            best.wall = std::min(best.wall, t.wall);
            best.cpu = std::min(best.cpu, t.cpu);
        };
        for (int i = 0; i < rounds; ++i) {
            keep_best(base, bench::baseline_transcode(c.path, dir + "/base.mp4"));
            keep_best(blur, run_pipeline(c.path, dir + "/blur.mp4", core::MODE_BLUR));
            keep_best(mosaic, run_pipeline(c.path, dir + "/mosaic.mp4", core::MODE_MOSAIC));
        }
        std::printf("%-36s %7.2f (%6.1f) %7.2f (%6.1f) %7.2f (%6.1f) %6.3f (%6.3f) %6.3f (%6.3f)\n",
                    c.name.c_str(), base.wall, base.cpu, blur.wall, blur.cpu, mosaic.wall,
                    mosaic.cpu, blur.wall / base.wall, blur.cpu / base.cpu,
                    mosaic.wall / base.wall, mosaic.cpu / base.cpu);
    }

    std::printf("\npeak memory of the process (blur, noise clip):\n");
    for (double secs : {3.0, 12.0}) {
        const std::string src = dir + "/mem" + std::to_string(static_cast<int>(secs)) + ".mp4";
        bench::make_noise_clip_1080p(src, secs);
        const long kib = bench::peak_rss_kib_of([&] {
            core::process_video(src, dir + "/mem-out.mp4", {core::Region(860, 500, 200, 80)},
                                core::MODE_BLUR, 60, "low");
        });
        std::printf("  %4.0f s clip: %8.1f MiB\n", secs, kib / 1024.0);
    }
    return 0;
}
