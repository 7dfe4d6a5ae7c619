/*
 * Processes a list of videos in order on a worker thread and chooses the name of each output.
 * run() creates the output folder, then takes each job through probing, box filtering, naming and
 * process_video. Progress and log lines leave as signals, while _report collects outcomes by job
 * index. The cancel flag is atomic because other threads set it during a run; _report has no lock,
 * so it is to be read after the thread has finished. The naming functions need no worker, but
 * build_output_path looks at the disk, so its answer can change between calls.
 */
#include "core/batch/tasks.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/base/platform.h"
#include "core/base/region_span.h"
#include "core/base/text.h"
#include "core/i18n/i18n.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "core/repair/learned_marks.h"

namespace core {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F can be as plain char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool something_exists(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a taken name.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

QString qs(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace

std::string default_output_dir() {
    return platform::utf8(platform::home_dir() / "Videos" / "Cleaned");
}

bool is_supported_video(const std::string& path) {
    const std::string ext = lower(platform::utf8(platform::fs_path(path).extension()));
    return std::find(SUPPORTED_INPUT_EXT.begin(), SUPPORTED_INPUT_EXT.end(), ext) !=
           SUPPORTED_INPUT_EXT.end();
}

std::vector<std::string> list_folder_videos(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path dir = platform::fs_path(folder);
    // The error_code overloads report failures without throwing: a folder that cannot be opened
    // gives an empty list, and an error midway ends the scan with the names found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::utf8(it->path().filename());
        if (is_supported_video(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return qs(a) < qs(b);  // by UTF-16 character codes, upper case before lower case
    });
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(platform::utf8(dir / platform::fs_path(n)));
    return paths;
}

// Mirrors the ".webm" case of output_extension so that the notice logged by run() matches the
// extension really chosen; change the two together.
bool _keeps_webm_as_matroska(const std::string& src_path, std::string_view fmt) {
    return fmt != FORMAT_MP4 &&
           lower(platform::utf8(platform::fs_path(src_path).extension())) == ".webm";
}

std::string output_extension(const std::string& src_path, std::string_view fmt) {
    const std::string src_ext = lower(platform::utf8(platform::fs_path(src_path).extension()));
    // The MP4 format is tested before the source's extension, so a ".webm" source gives ".mp4"
    // here and ".mkv" under any other format.
    if (fmt == FORMAT_MP4 || src_ext.empty()) return ".mp4";
    // WebM takes no H.264; Matroska is the same container without that limit.
    if (src_ext == ".webm") return ".mkv";
    return src_ext;
}

// Builds the stem from the naming rule, adds the extension, and consults dup_policy only if that
// name is taken. With "suffix" and the original format, clip.MOV becomes clip_processed.mov; an
// unknown naming value keeps the source's stem. No file is created, so a name found free is not
// reserved.
std::optional<std::string> build_output_path(const std::string& src_path,
                                             const std::string& out_dir, std::string_view naming,
                                             std::string_view fmt, int seq,
                                             std::string_view dup_policy) {
    const fs::path src = platform::fs_path(src_path);
    std::string stem = platform::utf8(src.stem());
    if (naming == NAMING_SUFFIX) {
        stem += "_processed";
    } else if (naming == NAMING_PREFIX) {
        stem = "new_" + stem;
    } else if (naming == NAMING_SEQUENCE) {
        std::string n = std::to_string(seq);
        // Pads to four digits without ever cutting: 7 gives Video_0007 and 12345 gives
        // Video_12345. The size test also keeps the unsigned 4 - n.size() from wrapping.
        if (n.size() < 4 && seq >= 0) n.insert(0, 4 - n.size(), '0');
        stem = "Video_" + n;
    }
    const std::string ext = output_extension(src_path, fmt);
    const fs::path dir = platform::fs_path(out_dir);
    const fs::path path = dir / platform::fs_path(stem + ext);
    if (!something_exists(path)) return platform::utf8(path);
    if (dup_policy == DUP_SKIP) return std::nullopt;
    if (dup_policy == DUP_RENAME) {
        // Counts up to the first free name: with clip_processed.mov and clip_processed_1.mov
        // present, the result is clip_processed_2.mov.
        for (long i = 1;; ++i) {
            const fs::path candidate =
                dir / platform::fs_path(stem + "_" + std::to_string(i) + ext);
            if (!something_exists(candidate)) return platform::utf8(candidate);
        }
    }
    // Reached for "overwrite" and for any policy value that matches none of the names.
    return platform::utf8(path);
}

bool output_falls_short(double probed_sec, double written_sec) {
    const double missing = probed_sec - written_sec;
    // Both limits must be passed. Of 60 s, 55 written leaves 5 missing, under the tenth of 6, so
    // it passes as complete; 50 written leaves 10 and falls short. The one-second floor spares
    // short clips, such as 4.2 written of 5.
    return missing > 1.0 && missing > 0.1 * probed_sec;
}

BatchWorker::BatchWorker(std::vector<BatchJob> jobs, BatchParams params, OutputOptions opts,
                         QObject* parent)
    : QThread(parent), _jobs(std::move(jobs)), _params(std::move(params)), _opts(std::move(opts)) {}

void BatchWorker::cancel() {
    // Only raises the flag and returns at once; run() tests it before each video, and
    // process_video is given its address.
    _cancel.store(true);
}

std::vector<Region> BatchWorker::_active_boxes(const std::vector<Region>& regions,
                                               double duration_sec, const QString& name) {
    std::vector<Region> kept;
    for (const Region& r : regions) {
        // Partly outside boxes stay. With an unknown length of 0 or less, span_fit calls every box
        // inside, so none is dropped.
        if (span_fit(r, duration_sec) != SpanFit::outside) {
            kept.push_back(r);
            continue;
        }
        Q_EMIT sig_log(core::tr("log_skip_box_span", name, box_text(r), span_text(r),
                                fixed_decimals(duration_sec, 2)));
    }
    return kept;
}

void BatchWorker::run() {
    const int total = static_cast<int>(_jobs.size());
    int successes = 0;
    int done = 0;
    QStringList errors;
    _report = BatchReport{};
    _report.total = total;
    // Sized to the job count up front: the loop writes by index, and videos it never reaches keep
    // not_run.
    _report.outcomes.assign(_jobs.size(), VideoOutcome::not_run);
    _report.learn_frames.assign(_jobs.size(), 0);

    std::error_code ec;
    fs::create_directories(platform::fs_path(_opts.out_dir), ec);
    // Without a folder no video can be written, so all jobs are marked failed and sig_finished is
    // still sent for listeners waiting on it.
    if (ec || _opts.out_dir.empty()) {
        const std::string reason = ec ? ec.message() : std::string("no folder given");
        _report.failed = total;
        _report.outcomes.assign(_jobs.size(), VideoOutcome::failed);
        Q_EMIT sig_finished(total, 0, {core::tr("msg_outdir_fail", reason)});
        return;
    }

    for (int n = 1; n <= total; ++n) {
        if (_cancel.load()) break;
        const BatchJob& job = _jobs[static_cast<std::size_t>(n - 1)];
        const QString name = qs(platform::utf8(platform::fs_path(job.path).filename()));
        // This reference points into the vector, which must not be resized while the loop runs.
        VideoOutcome& outcome = _report.outcomes[static_cast<std::size_t>(n - 1)];
        outcome = VideoOutcome::failed;  // until it is known to be otherwise
        Q_EMIT sig_started(n, total, name);
        bool leave = false;
        try {
            std::vector<Region> boxes;  // those active while the video plays
            // A job with no boxes and no watermark is not opened at all. Its info is then a mere
            // default, which is why the branches below test for that case before they look at
            // info.ok().
            const VideoInfo info =
                job.regions.empty() && !_params.add_wm ? VideoInfo{} : probe(job.path);
            if (info.ok() && !info.stream_note.empty())
                Q_EMIT sig_log(core::tr("log_stream_choice", name, info.stream_note));
            if (info.ok()) boxes = _active_boxes(job.regions, info.duration, name);
            if (job.regions.empty() && !_params.add_wm) {
                outcome = VideoOutcome::skipped;
                Q_EMIT sig_log(core::tr("log_skip_noop", name));
                Q_EMIT sig_skipped(name);
            } else if (!info.ok()) {
                const QString why = qs(info.error);
                errors << name + QStringLiteral(" :: ") +
                              (why.isEmpty() ? core::tr("log_probe_fail") : why);
                Q_EMIT sig_log(core::tr(
                    "log_fail",
                    name + QStringLiteral(" :: ") + (why.isEmpty() ? QStringLiteral("?") : why)));
            } else if (const auto out = build_output_path(job.path, _opts.out_dir, _opts.naming,
                                                          _opts.format, n, _opts.dup_policy);
                       !out) {
                outcome = VideoOutcome::skipped;
                Q_EMIT sig_log(core::tr("log_skip", name));
                Q_EMIT sig_skipped(name);
            } else if (boxes.empty() && !_params.add_wm) {
                Q_EMIT sig_log(core::tr("log_skip_no_active", name));
                Q_EMIT sig_skipped(name);
            } else {
                Job run;
                run.source = job.path;
                run.destination = *out;
                run.boxes = boxes;
                run.mode = _params.mode;
                run.strength = _params.strength;
                run.quality = parse_quality(_opts.quality).value_or(Quality::high);
                run.watermark = _params.add_wm;
                // The lookup uses the filtered boxes, the same ones the run will repair, and not
                // the job's full list.
                if (_params.learned && run.mode == RemovalMode::smart_fill)
                    run.learned = _params.learned->find(job.path, boxes);
                // The name was free (or to be replaced) when it was chosen; a file
                // that takes it during the run is replaced only under "overwrite",
                // and otherwise the naming rule is applied again.
                run.replace_existing = _opts.dup_policy == DUP_OVERWRITE;
                // The callback ignores its argument and searches the disk again, so it finds the
                // next free number. It holds job by reference and so must not be called after this
                // iteration. Under "skip" no callback is set and replacing stays off.
                if (_opts.dup_policy == DUP_RENAME)
                    run.next_name = [this, &job, n](const std::string&) {
                        return build_output_path(job.path, _opts.out_dir, _opts.naming,
                                                 _opts.format, n, _opts.dup_policy);
                    };
                RunObserver observer;
                observer.on_progress = [this](int d, int t) { Q_EMIT sig_frames(d, t); };
                observer.cancel = &_cancel;
                const Result r = process_video(run, observer);
                // Stored before the result is examined, so cancelled and failed runs record their
                // count too.
                _report.learn_frames[static_cast<std::size_t>(n - 1)] = r.learn_frames;
                if (r.cancelled) {
                    outcome = VideoOutcome::cancelled;
                    Q_EMIT sig_log(core::tr("log_cancelled", name));
                    // Leaves the loop after the try block, before the video is counted as done or
                    // reported through sig_progress.
                    leave = true;
                } else if (r.ok) {
                    ++successes;
                    outcome = VideoOutcome::done;
                    Q_EMIT sig_output(qs(r.output));
                    Q_EMIT sig_log(core::tr("log_ok", name));
                    // Falls back to fps when frame_rate_fps is not positive. The written length is
                    // frames over rate, so 1500 frames at 25 make 60 s; with no usable rate the
                    // length check is left out.
                    const double rate = info.frame_rate_fps > 0 ? info.frame_rate_fps : info.fps;
                    const double written = rate > 0 ? r.frames / rate : 0.0;
                    if (rate > 0 && output_falls_short(info.duration, written))
                        Q_EMIT sig_log(core::tr("log_short_output", name,
                                                QString::number(info.duration, 'f', 1),
                                                QString::number(written, 'f', 1)));
                    if (_keeps_webm_as_matroska(job.path, _opts.format))
                        Q_EMIT sig_log(core::tr("log_webm_as_mkv", name));
                } else {
                    const QString text = name + QStringLiteral(" :: ") + qs(r.error);
                    errors << text;
                    Q_EMIT sig_log(core::tr("log_fail", text));
                }
            }
        } catch (const std::exception& e) {
            const QString text = name + QStringLiteral(" :: ") + qs(e.what());
            errors << text;
            Q_EMIT sig_log(core::tr("log_fail", text));
        } catch (...) {
            // An exception escaping QThread::run would end the program, so even unknown types stop
            // here and the batch goes on to the next video. The outcome is still the failed set at
            // the start.
            const QString text = name + QStringLiteral(" :: unexpected failure");
            errors << text;
            Q_EMIT sig_log(core::tr("log_fail", text));
        }
        if (leave) break;
        // Counts videos dealt with, whatever their outcome, so progress reaches the total unless
        // the batch is cancelled.
        ++done;
        Q_EMIT sig_progress(done, total, name);
    }
    _report.succeeded = successes;
    // Taken from the flag and not from the outcomes, so a cancel between two videos is recorded
    // although no video is marked cancelled.
    _report.cancelled = _cancel.load();
    // The totals are recounted from the outcomes; not_run and cancelled videos enter neither
    // count.
    for (const VideoOutcome o : _report.outcomes) {
        if (o == VideoOutcome::failed) ++_report.failed;
        if (o == VideoOutcome::skipped) ++_report.skipped;
    }
    // The closing cancel line is logged only if no errors were gathered; otherwise sig_finished
    // carries them.
    if (_cancel.load() && errors.isEmpty()) Q_EMIT sig_log(core::tr("log_cancel_done"));
    Q_EMIT sig_finished(total, successes, errors);
}

}  // namespace core
