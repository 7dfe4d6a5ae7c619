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
#include "app/cli_progress.h"
#include "app/cli_watermark.h"
#include "core/base/platform.h"
#include "core/batch/tasks.h"
#include "core/i18n/i18n.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"

namespace cli {

namespace {

constexpr const char* RUN_USAGE =
    "usage: clearframe-cli run [options] INPUT...\n"
    "\n"
    "Processes every video like the window's Start button. INPUT is a video file or a folder\n"
    "(a folder adds its supported videos, sorted by name, not its subfolders).\n"
    "\n"
    "removal:\n"
    "  --region X,Y,W,H[,START,END]  a box to repair (repeatable); START/END limit it to a\n"
    "                                span in seconds, either may be empty: 10,10,80,30,,5\n"
    "  --regions-from WxH            the boxes are in the pixels of a WxH video: scale them to\n"
    "                                each video's own size (as \"Apply regions to all videos\")\n"
    "  --jobs FILE                   JSON list of {\"path\", \"regions\": "
    "[{\"x\",\"y\",\"w\",\"h\",\n"
    "                                \"start_sec\",\"end_sec\"}]} giving videos their own boxes; "
    "a\n"
    "                                job without \"regions\" takes the --region boxes\n"
    "  --detect                      find each video's own boxes (see clearframe-cli detect\n"
    "                                --help); a video the detector cannot tell is skipped and\n"
    "                                counts as failed, unless --region boxes are given: they\n"
    "                                are then its fallback. Videos with boxes in --jobs keep them\n"
    "  --mode smart_fill|blur|mosaic removal mode (default smart_fill)\n"
    "  --strength 0..100             strength (default 60)\n"
    "\n"
    "output:\n"
    "  --out DIR                     output folder (default ~/Videos/Cleaned), created if needed\n"
    "  --naming suffix|prefix|sequence  name_processed, new_name or Video_0001 (default suffix)\n"
    "  --format original|mp4         keep the source's container or always write .mp4\n"
    "                                (default original)\n"
    "  --quality high|medium|low     x264 CRF 18, 21 or 24 (default high)\n"
    "  --if-exists rename|overwrite|skip  when the output name is taken (default rename)\n"
    "\n"
    "  --lang en|zh                  language of the log lines for this run\n"
    "\n"
    "Exit status: 0 when every video succeeded or was skipped, 1 when any failed (an\n"
    "unreadable input is a failure), 130 when cancelled (Ctrl-C), 2 for wrong options or\n"
    "an output folder that cannot be made or written (nothing is processed then).\n"
    "Outputs are never half-written: a failed or cancelled video leaves nothing.\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "clearframe-cli run: %s\n", message.c_str());
    return 2;
}

bool one_of(const std::string& v, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (v == a) return true;
    return false;
}

void print_line(ProgressPrinter& progress, const QString& line) {
    progress.finish();
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int run_batch_command(const std::vector<std::string>& args) {
    std::vector<std::string> inputs;
    std::vector<core::Region> regions;
    std::optional<std::pair<int, int>> reference;
    std::optional<std::string> jobs_file;
    core::BatchParams params;
    core::OutputOptions opts;
    opts.out_dir = core::default_output_dir();
    std::optional<std::string> lang;
    WatermarkOptions watermarks;
    bool detect = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        auto value = [&]() {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        auto choice = [&](std::string* out, std::initializer_list<std::string_view> allowed) {
            if (!value()) return usage_error(a + " needs a value");
            if (!one_of(v, allowed)) return usage_error("'" + v + "' is not a value of " + a);
            *out = v;
            return 0;
        };
        int rc = 0;
        std::string wm_error;
        if (watermarks.consume(args, i, &wm_error)) {
            if (!wm_error.empty()) return usage_error(wm_error);
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(RUN_USAGE, stdout);
            std::fputs(WATERMARK_USAGE, stdout);
            return 0;
        } else if (a == "--region") {
            if (!value()) return usage_error("--region needs a value");
            std::string err;
            auto r = parse_region(v, &err);
            if (!r) return usage_error(err);
            regions.push_back(*r);
        } else if (a == "--regions-from") {
            if (!value()) return usage_error("--regions-from needs a value");
            reference = parse_size(v);
            if (!reference) return usage_error("--regions-from needs a size like 1920x1080");
        } else if (a == "--jobs") {
            if (!value()) return usage_error("--jobs needs a file");
            jobs_file = v;
        } else if (a == "--detect") {
            detect = true;
        } else if (a == "--mode") {
            std::string m;
            rc = choice(&m, {"smart_fill", "blur", "mosaic"});
            if (rc == 0) params.mode = core::parse_mode(m).value_or(core::RemovalMode::smart_fill);
        } else if (a == "--strength") {
            if (!value()) return usage_error("--strength needs a value");
            auto n = parse_number(v);
            if (!n || *n < 0 || *n > 100) return usage_error("strength must be 0..100");
            params.strength = static_cast<int>(*n);  // whole steps, as the engine takes them
        } else if (a == "--out") {
            if (!value() || v.empty()) return usage_error("--out needs a folder");
            opts.out_dir = v;
        } else if (a == "--naming") {
            rc = choice(&opts.naming, {"suffix", "prefix", "sequence"});
        } else if (a == "--format") {
            rc = choice(&opts.format, {"original", "mp4"});
        } else if (a == "--quality") {
            rc = choice(&opts.quality, {"high", "medium", "low"});
        } else if (a == "--if-exists") {
            rc = choice(&opts.dup_policy, {"rename", "overwrite", "skip"});
        } else if (a == "--lang") {
            std::string l;
            rc = choice(&l, {"en", "zh"});
            lang = l;
        } else if (a == "--") {
            inputs.insert(inputs.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option '" + a + "'");
        } else {
            inputs.push_back(a);
        }
        if (rc != 0) return rc;
    }

    std::vector<std::string> warnings;
    std::string err;
    auto expanded = expand_inputs(inputs, &warnings, &err);
    if (!expanded) return usage_error(err);
    std::vector<InputJob> input_jobs = std::move(*expanded);
    if (jobs_file) {
        auto from_file = read_job_file(*jobs_file, &err);
        if (!from_file) return usage_error(err);
        input_jobs.insert(input_jobs.end(), from_file->begin(), from_file->end());
    }
    for (const auto& w : warnings) std::fprintf(stderr, "clearframe-cli run: %s\n", w.c_str());
    if (input_jobs.empty()) return usage_error("no videos to process (see --help)");

    // Same rule as the window: boxes given on the command line go to every video
    // without boxes of its own, scaled to its size when a reference size is given.
    std::vector<core::BatchJob> jobs;
    std::vector<std::string> names;
    std::vector<bool> detect_jobs;  // jobs whose boxes the detector finds
    for (const InputJob& in : input_jobs) {
        detect_jobs.push_back(detect && !in.regions);
        names.push_back(core::platform::utf8(core::platform::fs_path(in.path).filename()));
        core::BatchJob job{in.path, {}};
        if (in.regions) {
            job.regions = *in.regions;
        } else if (!regions.empty()) {
            const core::VideoInfo info = reference ? core::probe(in.path) : core::VideoInfo{};
            for (const core::Region& r : regions)
                job.regions.push_back(
                    reference && info.width > 0
                        ? r.scaled_to(reference->first, reference->second, info.width, info.height)
                        : r);
        }
        jobs.push_back(std::move(job));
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
            auto resolved = watermarks.resolve(1920, 1080, &werr);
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
                             job.path.c_str(), r.x, r.y, r.w, r.h, why.c_str());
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
                            "] " + names[index];
        if (progress.is_terminal())
            label = "batch " + progress_bar(videos_done, total, 10) + " " + label;
        progress.update(label, done, frames);
    });
    QObject::connect(&worker, &core::BatchWorker::sig_output, &app, [&](const QString& path) {
        progress.complete();  // a finished video's bar ends full
        written = path;
    });
    QObject::connect(&worker, &core::BatchWorker::sig_progress, &app,
                     [&](int done, int, const QString&) { videos_done = done; });
    QObject::connect(&worker, &core::BatchWorker::sig_finished, &app,
                     [&](int all, int successes, const QStringList& worker_errors) {
                         const QStringList errors = undetected + worker_errors;
                         print_line(progress,
                                    core::tr("log_done", all + static_cast<int>(undetected.size()),
                                             successes, static_cast<int>(errors.size())));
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
