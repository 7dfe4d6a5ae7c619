// `clearframe-cli run [options] INPUT...`: the headless twin of a batch run.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "app/cli_args.h"
#include "app/cli_cancel.h"
#include "app/cli_commands.h"
#include "app/cli_detect.h"
#include "app/cli_jobs.h"
#include "app/cli_options.h"
#include "app/cli_progress.h"
#include "app/cli_watermark.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/batch/tasks.h"
#include "core/batch/video_list.h"
#include "core/i18n/i18n.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"

namespace cli {

namespace {

void print_help() {
    std::fputs(
        "usage: clearframe-cli run [options] INPUT...\n"
        "\n"
        "Processes every video like the window's Start button. INPUT is a video file or a folder\n"
        "(a folder adds its supported videos, sorted by name, not its subfolders).\n"
        "\n",
        stdout);
    std::fputs(options_help(RUN).c_str(), stdout);
    std::fputs(
        "\n"
        "Exit status: 0 when every video succeeded or was skipped, 1 when any failed (an\n"
        "unreadable input is a failure), 130 when cancelled (Ctrl-C), 2 for wrong options or\n"
        "an output folder that cannot be made or written (nothing is processed then).\n"
        "Outputs are never half-written: a failed or cancelled video leaves nothing.\n"
        "A box whose time span lies outside a video is left out for that video, with a log\n"
        "line; a video left with nothing to do is skipped and counted so in the summary.\n",
        stdout);
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "clearframe-cli run: %s\n", core::escape_controls(message).c_str());
    return 2;
}

void print_line(ProgressPrinter& progress, const QString& line) {
    progress.finish();
    std::printf("%s\n", core::escape_controls(line.toStdString()).c_str());
    std::fflush(stdout);
}

}  // namespace

int run_batch_command(const std::vector<std::string>& args) {
    Options o;
    if (const std::string err = parse_options(RUN, args, &o); !err.empty()) return usage_error(err);
    if (o.help) {
        print_help();
        return 0;
    }
    const std::vector<std::string>& inputs = o.positional;
    const std::vector<core::Region>& regions = o.regions;
    const std::optional<std::pair<int, int>>& reference = o.regions_from;
    const std::optional<std::string>& jobs_file = o.jobs_file;
    core::BatchParams& params = o.params;
    core::OutputOptions& opts = o.output;
    if (opts.out_dir.empty()) opts.out_dir = core::default_output_dir();
    const std::optional<std::string>& lang = o.lang;
    const WatermarkOptions& watermarks = o.watermarks;
    const bool detect = o.detect;

    std::vector<std::string> warnings;
    std::string err;
    auto expanded = expand_inputs(inputs, &warnings, &err);
    if (!expanded) return usage_error(err);
    std::vector<InputJob> input_jobs = std::move(*expanded);
    if (jobs_file) {
        auto from_file = read_job_file(*jobs_file, &err, &warnings);
        if (!from_file) return usage_error(err);
        input_jobs.insert(input_jobs.end(), from_file->begin(), from_file->end());
    }
    for (const auto& w : warnings)
        std::fprintf(stderr, "clearframe-cli run: %s\n", core::escape_controls(w).c_str());
    if (input_jobs.empty()) return usage_error("no videos to process (see --help)");

    // Same rule as the window: boxes given on the command line go to every video
    // without boxes of its own, scaled to its size when a reference size is given.
    std::vector<core::BatchJob> jobs;
    std::vector<std::string> names;
    std::vector<bool> detect_jobs;  // jobs whose boxes the detector finds
    for (const InputJob& in : input_jobs) {
        detect_jobs.push_back(detect && !in.regions);
        names.push_back(core::platform::utf8(core::platform::fs_path(in.path).filename()));
        std::pair<int, int> size{0, 0};  // probed only when there is something to scale
        if (!in.regions && !regions.empty() && reference) {
            const core::VideoInfo info = core::probe(in.path);
            size = {info.width, info.height};
        }
        jobs.push_back({in.path, core::job_boxes(in.regions ? &*in.regions : nullptr, regions,
                                                 reference.value_or(std::pair{0, 0}), size)});
    }

    if (const std::string w = watermarks.glyph_warning(); !w.empty())
        std::fprintf(stderr, "clearframe-cli run: %s\n", w.c_str());
    if (watermarks.any()) {
        // Like the window: positions are resolved once, for the first video that
        // can be read, and the same fractions serve every video of the run.
        for (const core::BatchJob& job : jobs) {
            const core::VideoInfo info = core::probe(job.path);
            if (!info.ok()) continue;
            std::string werr;
            auto resolved = watermarks.resolve(info.width, info.height, &werr);
            if (!resolved) return usage_error(werr);
            params.add_wm = std::make_shared<const core::AddWatermarkSettings>(*resolved);
            break;
        }
        if (!params.add_wm) {
            // No video can be read: each will fail on its own probe, which is
            // what must be reported (not "nothing to do").
            std::string werr;
            auto resolved = watermarks.resolve(FALLBACK_VIDEO_W, FALLBACK_VIDEO_H, &werr);
            if (!resolved) return usage_error(werr);
            params.add_wm = std::make_shared<const core::AddWatermarkSettings>(*resolved);
        }
    }

    // The output folder is made now, so that a folder that cannot be made or
    // written is refused before any work.
    {
        std::error_code ec;
        std::filesystem::create_directories(core::platform::fs_path(opts.out_dir), ec);
        if (const std::string why = folder_problem(opts.out_dir); !why.empty())
            return usage_error("output folder " + opts.out_dir + ": " + why);
    }

    // Boxes that can do nothing are worth a word before the run.
    for (const core::BatchJob& job : jobs) {
        if (job.regions.empty()) continue;
        const core::VideoInfo info = core::probe(job.path);
        if (!info.ok()) continue;
        for (const core::Region& r : job.regions)
            if (const std::string why = region_problem(r, info.width, info.height); !why.empty())
                std::fprintf(stderr, "clearframe-cli run: warning: %s: box %d,%d,%d,%d: %s\n",
                             core::escape_controls(job.path).c_str(), r.x, r.y, r.w, r.h,
                             why.c_str());
    }

    int argc = 1;
    char name[] = "clearframe-cli";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    if (lang) core::use_language_for_session(*lang);
    install_cancel_handler();

    ProgressPrinter progress(stdout);
    print_line(progress, core::tr("log_start", static_cast<int>(jobs.size()), opts.out_dir));
    // Videos the detector could not tell are left out of the batch and
    // counted as failed in its tally.
    const QStringList undetected = apply_detection(
        &jobs, &names, detect_jobs, [&](const QString& line) { print_line(progress, line); },
        &cancel_flag());
    if (cancel_flag().load()) {
        print_line(progress, core::tr("log_cancel"));
        return 130;
    }
    const int total = static_cast<int>(jobs.size());
    int videos_done = 0;
    QString current;
    int exit_code = 0;

    core::BatchWorker worker(std::move(jobs), params, opts);
    QString written;  // the output of the video that just succeeded
    QObject::connect(&worker, &core::BatchWorker::sig_log, &app, [&](const QString& line) {
        print_line(progress, line);
        if (!written.isEmpty()) print_line(progress, QStringLiteral("  -> ") + written);
        written.clear();
    });
    QObject::connect(&worker, &core::BatchWorker::sig_frames, &app, [&](int done, int frames) {
        // Progress arrives only for the video being processed, which is the
        // one after those already done.
        const std::size_t index = std::min<std::size_t>(videos_done, names.size() - 1);
        std::string label = "[" + std::to_string(videos_done + 1) + "/" + std::to_string(total) +
                            "] " + core::escape_controls(names[index]);
        if (progress.is_terminal())
            label = "batch " + progress_bar(videos_done, total, 10) + " " + label;
        progress.update(label, done, frames);
    });
    QObject::connect(&worker, &core::BatchWorker::sig_output, &app, [&](const QString& path) {
        progress.complete();  // a finished video's bar ends full
        written = path;
    });
    int skipped = 0;
    QObject::connect(&worker, &core::BatchWorker::sig_skipped, &app,
                     [&](const QString&) { ++skipped; });
    QObject::connect(&worker, &core::BatchWorker::sig_progress, &app,
                     [&](int done, int, const QString&) { videos_done = done; });
    QObject::connect(&worker, &core::BatchWorker::sig_finished, &app,
                     [&](int all, int successes, const QStringList& worker_errors) {
                         const QStringList errors = undetected + worker_errors;
                         print_line(
                             progress,
                             core::tr("log_done_skipped", all + static_cast<int>(undetected.size()),
                                      successes, static_cast<int>(errors.size()), skipped));
                         for (const QString& e : errors)
                             print_line(progress, core::tr("log_err_detail") + e);
                         if (!errors.isEmpty()) exit_code = 1;
                         if (cancel_flag().load()) exit_code = 130;
                         app.quit();
                     });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (cancel_flag().load()) {
            static bool told = false;
            if (!told) print_line(progress, core::tr("log_cancel"));
            told = true;
            worker.cancel();
        }
    });
    poll.start(100);
    worker.start();
    app.exec();
    worker.wait();
    return exit_code;
}

}  // namespace cli
