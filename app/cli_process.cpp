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
#include "app/cli_options.h"
#include "app/cli_progress.h"
#include "app/cli_watermark.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"

namespace cli {

namespace {

// Only the fixed wording lives here: the option lines come from the table through options_help,
// and the extension list is filled in at run time.
void print_help() {
    std::fputs(
        "usage: clearframe-cli process SRC DST [options]\n"
        "\n"
        "Repairs the boxes of one video, stamps watermarks on it, or both.\n"
        "\n"
        "  SRC, DST                      source video and output file (the extension picks\n"
        "                                the container)\n"
        "\n",
        stdout);
    // Printed with fputs because a percent sign in an option's help text must not be read as a
    // format.
    std::fputs(options_help(PROCESS).c_str(), stdout);
    std::printf(
        "\n"
        "DST's extension must be one of %s,\n"
        "and its folder must exist. DST is written whole or not at all.\n"
        "\n"
        "Exit status: 0 written (or an existing DST left alone with --skip-existing), 1 the\n"
        "video failed, 2 wrong options or arguments (nothing is processed then: missing SRC,\n"
        "unusable DST, boxes outside the video or its duration), 130 cancelled.\n",
        output_extensions_text().c_str());
}

// Returns 2 so that a check can end the command with `return usage_error(...)`. It is called only
// before detection and the pipeline start, which keeps the help's promise that nothing is
// processed on status 2. Messages can carry paths as typed, hence the escaping.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "clearframe-cli process: %s\n", core::escape_controls(message).c_str());
    return 2;
}

}  // namespace

// Returns the exit status. Checks that need only the arguments and the file system come first,
// then those that need the probed size and duration, then detection, and the pipeline last.
int run_process_command(const std::vector<std::string>& args) {
    Options o;
    if (const std::string err = parse_options(PROCESS, args, &o); !err.empty())
        return usage_error(err);
    // Must precede the count of positionals: parsing stops at -h, so SRC and DST may not have been
    // collected.
    if (o.help) {
        print_help();
        return 0;
    }
    const std::vector<std::string>& positional = o.positional;
    // A mutable reference into the options, because detection replaces this list further down.
    std::vector<core::Region>& regions = o.regions;
    const WatermarkOptions& watermarks = o.watermarks;
    const bool detect = o.detect;
    if (positional.size() != 2) return usage_error("needs exactly SRC and DST (see --help)");
    // --detect counts as work here although it may find nothing; that case is settled after
    // detection.
    if (regions.empty() && !watermarks.any() && !detect)
        return usage_error(
            "nothing to do: give a --region, --detect or a watermark (--text, --image)");
    if (const std::string w = watermarks.glyph_warning(); !w.empty())
        std::fprintf(stderr, "clearframe-cli process: %s\n", core::escape_controls(w).c_str());
    const std::string& src = positional[0];
    const std::string& dst = positional[1];
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // examined is also reported as "no such file".
    std::error_code ec;
    namespace fs = std::filesystem;
    const fs::path src_path = core::platform::fs_path(src);
    const fs::path dst_path = core::platform::fs_path(dst);
    if (!fs::exists(src_path, ec)) return usage_error("no such file: " + src);
    // Lowered before the lookup, so "clip.MP4" is tested as ".mp4".
    const std::string ext = core::to_lower_ascii(core::platform::utf8(dst_path.extension()));
    if (!is_output_extension(ext))
        return usage_error("cannot write " + dst + ": no supported container has the extension '" +
                           ext + "' (use one of " + output_extensions_text() + ")");
    // Empty for a bare file name such as "out.mp4"; the message then shows the folder as ".".
    const std::string dst_dir = core::platform::utf8(dst_path.parent_path());
    if (const std::string why = folder_problem(dst_dir); !why.empty())
        return usage_error("output folder " + (dst_dir.empty() ? std::string(".") : dst_dir) +
                           ": " + why);
    // Refused whether or not DST exists. Tested after the skip below, the pair would quietly
    // behave as --skip-existing.
    if (o.overwrite && o.skip_existing)
        return usage_error("--overwrite and --skip-existing exclude each other");
    // Leaves before the probe, so boxes and watermark settings are not checked against the video
    // when DST is kept.
    if (fs::exists(dst_path, ec) && o.skip_existing) {
        std::printf("%s exists; left as it is (--skip-existing)\n", dst.c_str());
        return 0;
    }
    if (fs::exists(dst_path, ec) && !o.overwrite)
        return usage_error(dst +
                           " exists (give -y or --overwrite to replace it, or\n"
                           "--skip-existing to leave it)");

    // Grid positions are fixed for this video's size; a video that cannot be
    // probed fails in the pipeline with the probe's own message.
    const core::VideoInfo info = core::probe(src);
    // Stays empty when no watermark was asked for. After detection, this is what tells whether
    // work remains without boxes.
    std::optional<core::AddWatermarkSettings> add_wm;
    if (info.ok() && !info.stream_note.empty())
        std::printf("%s: %s\n", src.c_str(), info.stream_note.c_str());
    if (info.ok()) {
        for (const core::Region& r : regions)
            if (const std::string why = region_problem(r, info.width, info.height); !why.empty())
                return usage_error("box " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                                   std::to_string(r.w) + "," + std::to_string(r.h) + ": " + why);
        // A refused span ends the command; any other note is only a warning and the run goes on.
        for (const core::Region& r : regions) {
            const SpanNote note = span_note(r, info.duration);
            if (note.refused) return usage_error(note.text);
            if (!note.text.empty())
                std::fprintf(stderr, "clearframe-cli process: warning: %s\n", note.text.c_str());
        }
        if (watermarks.any()) {
            std::string err;
            add_wm = watermarks.resolve(info.width, info.height, &err);
            if (!add_wm) return usage_error(err);
        }
    } else if (watermarks.any()) {
        // The run fails on the probe; the settings only need to be present.
        std::string err;
        // Settings that cannot be resolved still end with status 2 here, ahead of the pipeline's
        // probe failure.
        add_wm = watermarks.resolve(FALLBACK_VIDEO_W, FALLBACK_VIDEO_H, &err);
        if (!add_wm) return usage_error(err);
    }

    // Installed before the first long step. Detection and the pipeline both receive a pointer to
    // the same flag.
    install_cancel_handler();
    if (detect) {
        // The boxes given by --region go in with the call, and the result later replaces the whole
        // list, so they remain only if detection returns them.
        const DetectedBoxes found = boxes_by_detection(positional[0], regions, &cancel_flag());
        if (found.cancelled) {
            std::fprintf(stderr, "cancelled while detecting; no output was written\n");
            return 130;
        }
        std::printf("%s\n", core::escape_controls(found.log_line.toStdString()).c_str());
        std::fflush(stdout);
        // No list at all means detection failed, status 1. An empty list means it ran and found
        // nothing: status 0 without a watermark, otherwise the run continues just to stamp.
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
    job.mode = o.params.mode;
    job.strength = o.params.strength;
    // A quality text that parse_quality does not recognise falls back to high.
    job.quality = core::parse_quality(o.output.quality).value_or(core::Quality::high);
    job.max_seconds = o.seconds;
    // Checked above, and again when the output is moved into place: a file
    // that appeared meanwhile is replaced only with -y.
    job.replace_existing = o.overwrite;
    // The job gets its own constant copy; the pointer stays null when there is no watermark, as
    // `probed` does when the probe failed.
    if (add_wm) job.watermark = std::make_shared<const core::AddWatermarkSettings>(*add_wm);
    if (info.ok()) job.probed = std::make_shared<const core::VideoInfo>(info);
    core::RunObserver observer;
    observer.on_progress = [&](int done, int total) { progress.update("processing", done, total); };
    observer.cancel = &cancel_flag();
    const core::Result r = core::process_video(job, observer);
    // Both calls end an open progress line, so the messages below start on a line of their own.
    if (r.ok)
        progress.complete();  // the bar ends full
    else
        progress.finish();
    // Tested before r.ok, so that a cancelled run exits with 130 and not as a failure with 1.
    if (r.cancelled) {
        std::fprintf(stderr, "cancelled after %d frames; no output was kept\n", r.frames);
        return 130;
    }
    if (!r.ok) {
        std::fprintf(stderr, "failed: %s\n", core::escape_controls(r.error).c_str());
        return 1;
    }
    std::printf("wrote %s (%d frames)\n", core::escape_controls(r.output).c_str(), r.frames);
    return 0;
}

}  // namespace cli
