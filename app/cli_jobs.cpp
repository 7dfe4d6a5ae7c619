/*
 * Turns the batch inputs, whether paths on the command line or a JSON job file, into one list of
 * InputJob in input order. Both routes skip files of unsupported type with a warning and give up
 * on a real error with an empty optional, never a partial list. A job's optional regions carry a
 * distinction callers depend on: absent means that the command line's boxes apply, while an empty
 * list is the job's own choice of none.
 */
#include "app/cli_jobs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/batch/tasks.h"

namespace cli {

namespace fs = std::filesystem;

// Duplicates are kept: a file named both directly and through its folder gives two jobs.
std::optional<std::vector<InputJob>> expand_inputs(const std::vector<std::string>& inputs,
                                                   std::vector<std::string>* warnings,
                                                   std::string* error) {
    std::vector<InputJob> jobs;
    for (const std::string& input : inputs) {
        std::error_code ec;
        const fs::path p = core::platform::fs_path(input);
        if (fs::is_directory(p, ec)) {
            // An empty folder gives a warning only, so the other inputs still run.
            const auto videos = core::list_folder_videos(input);
            if (videos.empty()) warnings->push_back("no videos found in folder " + input);
            for (const auto& v : videos) jobs.push_back({v, std::nullopt});
        } else if (fs::is_regular_file(p, ec)) {
            if (!core::is_supported_video(input)) {
                warnings->push_back("not a supported video file, skipped: " + input);
                continue;
            }
            jobs.push_back({input, std::nullopt});
        } else {
            *error = "no such file or folder: " + input;
            // Jobs collected so far are discarded, so a mistyped path stops the command before any
            // work starts.
            return std::nullopt;
        }
    }
    return jobs;
}

namespace {

// Reads an optional number. A missing or null field is simply absent; any other type, even "10" in
// quotes, sets bad. The flag is never cleared here, so one flag can gather the result of several
// calls.
std::optional<double> number_field(const QJsonObject& o, const char* key, bool* bad) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isDouble()) {
        *bad = true;
        return std::nullopt;
    }
    return v.toDouble();
}

}  // namespace

std::optional<std::vector<InputJob>> read_job_file(const std::string& file, std::string* error,
                                                   std::vector<std::string>* warnings) {
    std::ifstream in(core::platform::fs_path(file), std::ios::binary);
    if (!in) {
        *error = "cannot read job file " + file;
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(ss.str()), &perr);
    if (perr.error != QJsonParseError::NoError) {
        *error = "job file " + file + " is not valid JSON: " + perr.errorString().toStdString();
        return std::nullopt;
    }
    if (!doc.isArray()) {
        *error = "job file " + file + " must hold a list of jobs";
        return std::nullopt;
    }
    // Relative paths are resolved against this folder, not the current one: "a.mp4" in
    // jobs/list.json means jobs/a.mp4.
    const fs::path base = core::platform::fs_path(file).parent_path();
    std::vector<InputJob> jobs;
    int index = 0;
    for (const QJsonValue& jv : doc.array()) {
        // Counted before the checks, so messages number the jobs from 1.
        ++index;
        const std::string where = "job file " + file + ", job " + std::to_string(index);
        const QJsonObject o = jv.toObject();
        const QString path = o.value(QStringLiteral("path")).toString();
        // toObject gives an empty object for other JSON types, so reading the path above is
        // harmless before this test.
        if (!jv.isObject() || path.isEmpty()) {
            *error = where + ": needs a \"path\"";
            return std::nullopt;
        }
        InputJob job;
        fs::path p = core::platform::fs_path(path.toStdString());
        if (p.is_relative()) p = base / p;
        job.path = core::platform::utf8(p);
        // Only noted for now. The regions are still checked, so a malformed job is an error even
        // when its video would be skipped.
        const bool skip = !core::is_supported_video(job.path);
        if (skip && warnings)
            warnings->push_back("not a supported video file, skipped: " + job.path);
        const QJsonValue rv = o.value(QStringLiteral("regions"));
        if (!rv.isUndefined() && !rv.isNull()) {
            if (!rv.isArray()) {
                *error = where + ": \"regions\" must be a list";
                return std::nullopt;
            }
            std::vector<core::Region> regions;
            for (const QJsonValue& r : rv.toArray()) {
                // Starts as true for an entry that is not an object; its fields would otherwise
                // all read as absent and pass.
                bool bad = !r.isObject();
                const QJsonObject ro = r.toObject();
                core::RegionDict d;
                for (const char* key : {"x", "y", "w", "h", "start_sec", "end_sec"})
                    d.emplace_back(key, number_field(ro, key, &bad));
                if (bad) {
                    *error = where + ": a region's fields must be numbers";
                    return std::nullopt;
                }
                regions.push_back(core::Region::from_dict(d));
            }
            // Also reached for an empty list, which keeps it distinct from a missing key.
            job.regions = std::move(regions);
        }
        if (!skip) jobs.push_back(std::move(job));
    }
    return jobs;
}

std::optional<std::pair<int, int>> parse_size(const std::string& text) {
    const auto x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto w = core::parse_integer(text.substr(0, x));
    auto h = core::parse_integer(text.substr(x + 1));
    // The limits are tested before the casts below, so both values fit an int.
    if (!w || !h || *w <= 0 || *h <= 0 || *w > 100000 || *h > 100000) return std::nullopt;
    return std::make_pair(static_cast<int>(*w), static_cast<int>(*h));
}

}  // namespace cli
