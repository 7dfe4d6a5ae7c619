// `clearframe-cli detect [--json] INPUT...`: the watermark boxes of each video,
// found by the detector, with the confidence of each result.
#include "app/cli_detect.h"

#include <cstdio>
#include <filesystem>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/cli_cancel.h"
#include "app/cli_commands.h"
#include "app/cli_jobs.h"
#include "app/cli_options.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/i18n/i18n.h"

namespace cli {

namespace {

void print_help() {
    std::fputs(
        "usage: clearframe-cli detect [--json] INPUT...\n"
        "\n"
        "Finds the boxes of stationary watermarks (logos, captions, channel marks) in each video\n"
        "by itself, from frames sampled across the whole video. INPUT is a video file or a folder\n"
        "(a folder adds its supported videos, sorted by name, not its subfolders).\n"
        "\n"
        "A mark is told from the picture where the picture moves around it, or where a\n"
        "semi-transparent mark dims the grain, water or people moving under it. Each box stands\n"
        "on its own evidence; areas of the frame where a mark could hide unseen (a still or flat\n"
        "picture) are named as not judged instead of guessed at, and \"no watermark\" is said\n"
        "only when the picture moved everywhere.\n"
        "\n",
        stdout);
    // The option lines come from the same table that parse_options reads, so this text need not
    // repeat them.
    std::fputs(options_help(DETECT).c_str(), stdout);
    std::fputs(
        "\n"
        "Text output, per video: \"PATH: N boxes, confidence C\" and one \"--region X,Y,W,H\"\n"
        "line per box (source pixels); when some areas could not be judged, \"PATH: N boxes,\n"
        "not judged: AREAS (why)\" with the boxes found elsewhere, or \"PATH: cannot tell,\n"
        "confidence C (why)\" and a \"not judged: AREAS\" line; or \"PATH: error: ...\".\n"
        "AREAS are cells of a 3 x 3 grid: tl tc tr cl cc cr bl bc br.\n"
        "In --json: \"regions\" when confident or when boxes were found, \"unjudged\" the areas\n"
        "(\"area\" and its box in source pixels).\n"
        "\n"
        "Exit status: 0 when every video was read and its result is confident, 1 when any\n"
        "could not be read or was not confident, 130 when cancelled (Ctrl-C), 2 for wrong\n"
        "options.\n",
        stdout);
}

// Returns the exit status for wrong usage, so callers can return the call itself. The message may
// quote an argument, hence the escaping of control characters.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "clearframe-cli detect: %s\n", core::escape_controls(message).c_str());
    return 2;
}

// Only the box is written. A time span is left out, so a fallback box limited to some seconds
// looks unlimited in the log line.
std::string region_text(const core::Region& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
           std::to_string(r.h);
}

// The length is passed on, so the text is not cut at an embedded NUL byte.
QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

QString file_name(const std::string& path) {
    return qs(core::platform::utf8(core::platform::fs_path(path).filename()));
}

// Builds one entry of the JSON list. The keys "path" and "regions" match what read_job_file looks
// for, so the output can be fed back as a job file; renaming either would break that.
QJsonObject json_of(const std::string& path, const core::DetectionResult& r) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(core::platform::fs_path(path), ec);
    QJsonObject o;
    // When no absolute path can be formed, the path is written as it was given.
    o.insert(QStringLiteral("path"), qs(ec ? path : core::platform::utf8(abs)));
    o.insert(QStringLiteral("width"), r.width);
    o.insert(QStringLiteral("height"), r.height);
    o.insert(QStringLiteral("frames"), r.frames);
    // Rounds to three decimals: 0.87654 becomes 877 / 1000 = 0.877.
    o.insert(QStringLiteral("confidence"), std::round(r.confidence * 1000) / 1000);
    o.insert(QStringLiteral("confident"), r.ok() && r.confident);
    o.insert(QStringLiteral("reason"), qs(r.reason));
    o.insert(QStringLiteral("error"), qs(r.error));
    QJsonArray boxes;
    for (const core::DetectedMark& m : r.marks) {
        QJsonObject b;
        b.insert(QStringLiteral("x"), m.box.x);
        b.insert(QStringLiteral("y"), m.box.y);
        b.insert(QStringLiteral("w"), m.box.w);
        b.insert(QStringLiteral("h"), m.box.h);
        b.insert(QStringLiteral("score"), std::round(m.score * 1000) / 1000);
        boxes.append(b);
    }
    // Leaving the key out differs from writing an empty list. An empty list says that no box is
    // needed, while a missing key makes read_job_file leave the job's boxes absent, so the command
    // line's boxes apply.
    if (r.ok() && (r.confident || !r.marks.empty())) o.insert(QStringLiteral("regions"), boxes);
    QJsonArray areas;
    for (const core::DetectArea& a : r.unjudged) {
        QJsonObject b;
        b.insert(QStringLiteral("area"), qs(a.key));
        b.insert(QStringLiteral("x"), a.box.x);
        b.insert(QStringLiteral("y"), a.box.y);
        b.insert(QStringLiteral("w"), a.box.w);
        b.insert(QStringLiteral("h"), a.box.h);
        areas.append(b);
    }
    // On an error the key is left out; otherwise it is present even when the list is empty.
    if (r.ok()) o.insert(QStringLiteral("unjudged"), areas);
    return o;
}

// The reason in the current language, for log lines.
QString reason_text(const core::DetectionResult& r) {
    return core::tr_engine(r.reason);
}

std::string area_keys(const core::DetectionResult& r) {
    std::string out;
    for (const core::DetectArea& a : r.unjudged) out += (out.empty() ? "" : " ") + a.key;
    return out;
}

// Prints one of four forms, and the order of the tests matters: an error hides all else, a
// confident result comes next even with no boxes ("0 boxes"), then boxes found without overall
// confidence, and last the case with nothing to offer.
void print_text(const std::string& path, const core::DetectionResult& r) {
    const std::string conf = core::fixed_decimals(r.confidence, 2);
    if (!r.error.empty()) {
        std::printf("%s: error: %s\n", core::escape_controls(path).c_str(),
                    core::escape_controls(r.error).c_str());
    } else if (r.confident) {
        const std::size_t n = r.marks.size();
        std::printf("%s: %zu box%s, confidence %s\n", core::escape_controls(path).c_str(), n,
                    n == 1 ? "" : "es", conf.c_str());
        for (const auto& m : r.marks) std::printf("  --region %s\n", region_text(m.box).c_str());
    } else if (!r.marks.empty()) {
        const std::size_t n = r.marks.size();
        std::printf("%s: %zu box%s, not judged: %s (%s)\n", core::escape_controls(path).c_str(), n,
                    n == 1 ? "" : "es", area_keys(r).c_str(), r.reason.c_str());
        for (const auto& m : r.marks) std::printf("  --region %s\n", region_text(m.box).c_str());
    } else {
        std::printf("%s: cannot tell, confidence %s (%s)\n", core::escape_controls(path).c_str(),
                    conf.c_str(), r.reason.c_str());
        std::printf("  not judged: %s\n", area_keys(r).c_str());
    }
    // Pushes each result out at once, so a reader at the end of a pipe sees it before the next
    // video is examined.
    std::fflush(stdout);
}

}  // namespace

std::string boxes_text(const std::vector<core::Region>& boxes) {
    if (boxes.empty()) return "none";
    std::string out;
    for (const auto& b : boxes) out += (out.empty() ? "" : "; ") + region_text(b);
    return out;
}

// Picks the boxes for one video in a fixed order: a confident result wins, even when it has no
// boxes; then the caller's fallback; then boxes found without overall confidence. When none of
// these exists, regions stays absent and failure says why. A detector error sets a failure too,
// and the fallback is not used for it.
DetectedBoxes boxes_by_detection(const std::string& path, const std::vector<core::Region>& fallback,
                                 const std::atomic<bool>* cancel) {
    DetectedBoxes d;
    const QString name = file_name(path);
    const core::DetectionResult r = core::detect_watermarks(path, cancel);
    // Tested first, so a cancelled run is not logged or counted as a failure; both texts stay
    // empty.
    if (r.cancelled) {
        d.cancelled = true;
        return d;
    }
    if (!r.error.empty()) {
        d.failure = name + QStringLiteral(" :: ") + qs(r.error);
        d.log_line = core::tr("log_fail", d.failure);
        return d;
    }
    const QString conf = qs(core::fixed_decimals(r.confidence, 2));
    if (r.confident) {
        d.regions = r.boxes();
        // Needs an empty fallback: boxes given by the user take precedence over a partial
        // detection.
        d.log_line = core::tr("log_detect_ok", name, qs(boxes_text(*d.regions)), conf);
    } else if (!r.marks.empty() && fallback.empty()) {
        // Boxes that stand on their own evidence are used; the areas that could
        // not be judged are named in the log.
        d.regions = r.boxes();
        QStringList areas;
        // The area key becomes part of a message key, so "tl" is looked up as "pos_tl".
        for (const core::DetectArea& a : r.unjudged) areas << core::tr("pos_" + qs(a.key));
        d.log_line = core::tr("log_detect_partial", name, static_cast<int>(r.marks.size()),
                              reason_text(r), areas.join(core::tr("detect_area_sep")));
    } else if (!fallback.empty()) {
        d.regions = fallback;
        d.log_line = core::tr("log_detect_fallback", name, conf, qs(boxes_text(fallback)));
    } else {
        d.failure = name + QStringLiteral(" :: ") + reason_text(r);
        d.log_line = core::tr("log_detect_skip", name, conf, reason_text(r));
    }
    return d;
}

// Rebuilds both lists side by side, so that jobs[i] and names[i] still belong together after some
// videos are dropped. The names list must be at least as long as jobs. Jobs that are not marked
// pass through unchanged.
QStringList apply_detection(std::vector<core::BatchJob>* jobs, std::vector<std::string>* names,
                            const std::vector<bool>& detect,
                            const std::function<void(const QString&)>& log,
                            const std::atomic<bool>* cancel) {
    QStringList failures;
    std::vector<core::BatchJob> kept;
    std::vector<std::string> kept_names;
    for (std::size_t i = 0; i < jobs->size(); ++i) {
        core::BatchJob& job = (*jobs)[i];
        // A detect list shorter than jobs leaves the remaining jobs unmarked.
        if (i < detect.size() && detect[i]) {
            // Breaking out drops this job and all later ones from the lists, marked or not, so a
            // caller must look at the cancel flag before it treats the shortened lists as the
            // whole batch.
            if (cancel && cancel->load()) break;
            DetectedBoxes d = boxes_by_detection(job.path, job.regions, cancel);
            if (d.cancelled) break;
            log(d.log_line);
            if (!d.failure.isEmpty()) failures << d.failure;
            // No boxes were decided, so the job is left out of both lists; its failure has been
            // recorded already.
            if (!d.regions) continue;
            job.regions = std::move(*d.regions);
        }
        // The job is moved out of the old list, which must not be read again before it is replaced
        // below.
        kept.push_back(std::move(job));
        kept_names.push_back((*names)[i]);
    }
    *jobs = std::move(kept);
    *names = std::move(kept_names);
    return failures;
}

// Examines the videos one after another and maps the outcome to an exit status: 2 for wrong usage,
// 130 for cancelled, 1 if any video failed or was not confident, else 0.
int run_detect_command(const std::vector<std::string>& args) {
    Options o;
    if (const std::string err = parse_options(DETECT, args, &o); !err.empty())
        return usage_error(err);
    if (o.help) {
        print_help();
        return 0;
    }
    const std::vector<std::string>& inputs = o.positional;
    const bool json = o.json;
    std::vector<std::string> warnings;
    std::string err;
    // An absent result means that an input does not exist. Unsupported files only give warnings,
    // so the list can also come back empty.
    const auto jobs = expand_inputs(inputs, &warnings, &err);
    if (!jobs) return usage_error(err);
    for (const auto& w : warnings)
        std::fprintf(stderr, "clearframe-cli detect: %s\n", core::escape_controls(w).c_str());
    if (jobs->empty()) return usage_error("no videos to examine (see --help)");

    // Installed only after the arguments are checked; until then Ctrl-C ends the process in the
    // default way.
    install_cancel_handler();
    int exit_code = 0;
    QJsonArray all;
    for (const InputJob& job : *jobs) {
        const core::DetectionResult r = core::detect_watermarks(job.path, &cancel_flag());
        // The flag is read again because a signal can arrive after the detector last polled it.
        // The result at hand is then dropped. Text lines of earlier videos are already out, but in
        // JSON mode nothing is printed.
        if (r.cancelled || cancel_flag().load()) {
            std::fprintf(stderr, "clearframe-cli detect: cancelled\n");
            return 130;
        }
        // Set once and not reset, so one doubtful video decides the status while the others are
        // still examined.
        if (!r.ok() || !r.confident) exit_code = 1;
        if (json)
            all.append(json_of(job.path, r));
        else
            print_text(job.path, r);
    }
    // Written in one piece after the loop, since a list is valid JSON only once it is closed.
    if (json) std::fputs(QJsonDocument(all).toJson(QJsonDocument::Indented).constData(), stdout);
    return exit_code;
}

}  // namespace cli
