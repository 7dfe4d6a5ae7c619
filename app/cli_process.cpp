// `clearframe-cli process SRC DST ...`: one file through the pipeline.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/cli_args.h"
#include "app/cli_cancel.h"
#include "app/cli_commands.h"
#include "app/cli_detect.h"
#include "app/cli_progress.h"
#include "app/cli_watermark.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"

namespace cli {

namespace {

constexpr const char* PROCESS_USAGE =
    "usage: clearframe-cli process SRC DST [--region X,Y,W,H[,START,END] ...] [watermarks]\n"
    "                      [--mode smart_fill|blur|mosaic] [--strength 0..100]\n"
    "                      [--quality high|medium|low] [--seconds S] [-y]\n"
    "\n"
    "  SRC, DST        source video and output file (the extension picks the container)\n"
    "  --region        a box in source pixels; START/END limit it to a span in seconds\n"
    "                  (either may be left empty: 10,10,80,30,,5)\n"
    "  --mode          removal mode (default smart_fill)\n"
    "  --strength      0 (mildest) to 100 (default 60)\n"
    "  --quality       high, medium or low: x264 CRF 18, 21, 24 (default high)\n"
    "  --seconds       process only the first S seconds\n"
    "  --detect        find the video's boxes by itself (see clearframe-cli detect --help);\n"
    "                  when the detector cannot tell, the --region boxes are used, and\n"
    "                  without them nothing is written and the exit status is 1\n"
    "  -y, --overwrite replace DST when it exists (otherwise an existing DST is refused)\n"
    "\n"
    "DST's extension must be one of .mp4, .mov, .mkv, .avi, .wmv, .flv, .ts, .m4v, .mpg,\n"
    ".mpeg, and its folder must exist. DST is written whole or not at all.\n"
    "\n"
    "Exit status: 0 written, 1 the video failed, 2 wrong options or arguments (nothing is\n"
    "processed then: missing SRC, unusable DST, boxes outside the video), 130 cancelled.\n"
    "\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "clearframe-cli process: %s\n", message.c_str());
    return 2;
}

}  // namespace

int run_process_command(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::vector<core::Region> regions;
    core::RemovalMode mode = core::RemovalMode::smart_fill;
    int strength = 60;
    core::Quality quality = core::Quality::high;
    std::optional<double> seconds;
    bool overwrite = false;
    WatermarkOptions watermarks;
    bool detect = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        std::string wm_error;
        if (watermarks.consume(args, i, &wm_error)) {
            if (!wm_error.empty()) return usage_error(wm_error);
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(PROCESS_USAGE, stdout);
            std::fputs(WATERMARK_USAGE, stdout);
            return 0;
        } else if (a == "-y" || a == "--overwrite") {
            overwrite = true;
        } else if (a == "--region") {
            if (!value(&v)) return usage_error("--region needs a value");
            std::string err;
            auto r = parse_region(v, &err);
            if (!r) return usage_error(err);
            regions.push_back(*r);
        } else if (a == "--mode") {
            if (!value(&v)) return usage_error("--mode needs a value");
            const auto m = core::parse_mode(v);
            if (!m) return usage_error("unknown mode '" + v + "' (smart_fill, blur or mosaic)");
            mode = *m;
        } else if (a == "--strength") {
            if (!value(&v)) return usage_error("--strength needs a value");
            auto n = parse_number(v);
            if (!n || *n < 0 || *n > 100) return usage_error("strength must be 0..100");
            strength = static_cast<int>(*n);  // whole steps, as the engine takes them
        } else if (a == "--quality") {
            if (!value(&v)) return usage_error("--quality needs a value");
            const auto q = core::parse_quality(v);
            if (!q) return usage_error("unknown quality '" + v + "' (high, medium or low)");
            quality = *q;
        } else if (a == "--detect") {
            detect = true;
        } else if (a == "--seconds") {
            if (!value(&v)) return usage_error("--seconds needs a value");
            auto n = parse_number(v);
            if (!n || *n <= 0) return usage_error("--seconds must be a positive number");
            seconds = *n;
        } else if (a == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1,
                              args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option '" + a + "'");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return usage_error("needs exactly SRC and DST (see --help)");
    if (regions.empty() && !watermarks.any() && !detect)
        return usage_error(
            "nothing to do: give a --region, --detect or a watermark (--text, --image)");
    if (const std::string w = watermarks.glyph_warning(); !w.empty())
        std::fprintf(stderr, "clearframe-cli process: %s\n", w.c_str());
    const std::string& src = positional[0];
    const std::string& dst = positional[1];
    std::error_code ec;
    namespace fs = std::filesystem;
    const fs::path src_path = core::platform::fs_path(src);
    const fs::path dst_path = core::platform::fs_path(dst);
    if (!fs::exists(src_path, ec)) return usage_error("no such file: " + src);
    const std::string ext = core::to_lower_ascii(core::platform::utf8(dst_path.extension()));
    if (!is_output_extension(ext))
        return usage_error("cannot write " + dst + ": no supported container has the extension '" +
                           ext + "' (use one of " + OUTPUT_EXTENSIONS + ")");
    const std::string dst_dir = core::platform::utf8(dst_path.parent_path());
    if (const std::string why = folder_problem(dst_dir); !why.empty())
        return usage_error("output folder " + (dst_dir.empty() ? std::string(".") : dst_dir) +
                           ": " + why);
    if (fs::exists(dst_path, ec) && !overwrite)
        return usage_error(dst + " exists (give -y or --overwrite to replace it)");

    // Grid positions are fixed for this video's size; a video that cannot be
    // probed fails in the pipeline with the probe's own message.
    const core::VideoInfo info = core::probe(src);
    std::optional<core::AddWatermarkSettings> add_wm;
    if (info.ok()) {
        for (const core::Region& r : regions)
            if (const std::string why = region_problem(r, info.width, info.height); !why.empty())
                return usage_error("box " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                                   std::to_string(r.w) + "," + std::to_string(r.h) + ": " + why);
        if (watermarks.any()) {
            std::string err;
            add_wm = watermarks.resolve(info.width, info.height, &err);
            if (!add_wm) return usage_error(err);
        }
    } else if (watermarks.any()) {
        // The run fails on the probe; the settings only need to be present.
        std::string err;
        add_wm = watermarks.resolve(1920, 1080, &err);
        if (!add_wm) return usage_error(err);
    }

    install_cancel_handler();
    if (detect) {
        const DetectedBoxes found = boxes_by_detection(positional[0], regions, &cancel_flag());
        if (found.cancelled) {
            std::fprintf(stderr, "cancelled while detecting; no output was written\n");
            return 130;
        }
        std::printf("%s\n", found.log_line.toUtf8().constData());
        std::fflush(stdout);
        if (!found.regions) return 1;
        regions = *found.regions;
        if (regions.empty() && !add_wm) {
            std::printf("nothing to do: no watermark was found; no output was written\n");
            return 0;
        }
    }
    ProgressPrinter progress(stdout);
    core::Job job;
    job.source = src;
    job.destination = dst;
    job.boxes = regions;
    job.mode = mode;
    job.strength = strength;
    job.quality = quality;
    job.max_seconds = seconds;
    if (add_wm) job.watermark = std::make_shared<const core::AddWatermarkSettings>(*add_wm);
    core::RunObserver observer;
    observer.on_progress = [&](int done, int total) { progress.update("processing", done, total); };
    observer.cancel = &cancel_flag();
    const core::Result r = core::process_video(job, observer);
    if (r.ok)
        progress.complete();  // the bar ends full
    else
        progress.finish();
    if (r.cancelled) {
        std::fprintf(stderr, "cancelled after %d frames; no output was kept\n", r.frames);
        return 130;
    }
    if (!r.ok) {
        std::fprintf(stderr, "failed: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("wrote %s (%d frames)\n", r.output.c_str(), r.frames);
    return 0;
}

}  // namespace cli
