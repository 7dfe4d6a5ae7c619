// A batch of videos processed one after another on a worker thread, and the
// rules that name each output file.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QStringList>
#include <QThread>

#include "core/base/region.h"
#include "core/pipeline/video_engine.h"

namespace core {

inline const std::vector<std::string> SUPPORTED_INPUT_EXT = {
    ".mp4", ".mov", ".avi", ".mkv", ".wmv", ".flv", ".webm", ".ts", ".m4v", ".mpg", ".mpeg"};

// The extensions of the containers the encoder writes: the inputs' but WebM,
// which cannot hold H.264.
inline constexpr std::string_view OUTPUT_EXTENSIONS[] = {".mp4", ".mov", ".mkv", ".avi", ".wmv",
                                                         ".flv", ".ts",  ".m4v", ".mpg", ".mpeg"};

inline constexpr std::string_view NAMING_SUFFIX = "suffix";
inline constexpr std::string_view NAMING_PREFIX = "prefix";
inline constexpr std::string_view NAMING_SEQUENCE = "sequence";
inline constexpr std::string_view ALL_NAMINGS[] = {NAMING_SUFFIX, NAMING_PREFIX, NAMING_SEQUENCE};
inline constexpr std::string_view DUP_RENAME = "rename";
inline constexpr std::string_view DUP_OVERWRITE = "overwrite";
inline constexpr std::string_view DUP_SKIP = "skip";
inline constexpr std::string_view ALL_DUP_POLICIES[] = {DUP_RENAME, DUP_OVERWRITE, DUP_SKIP};
inline constexpr std::string_view FORMAT_ORIGINAL = "original";
inline constexpr std::string_view FORMAT_MP4 = "mp4";
inline constexpr std::string_view ALL_FORMATS[] = {FORMAT_ORIGINAL, FORMAT_MP4};
// Best first, as offered to the user.
inline constexpr std::string_view ALL_QUALITIES[] = {QUALITY_HIGH, QUALITY_MEDIUM, QUALITY_LOW};

inline constexpr int DEFAULT_STRENGTH = 60;

struct AddWatermarkSettings;
class LearnedMarksCache;  // learned_marks.h

// One video of a batch, with its boxes in its own pixels (empty: no removal).
struct BatchJob {
    std::string path;
    std::vector<Region> regions;
};

// Member defaults are the defaults of a run.
struct BatchParams {
    RemovalMode mode = RemovalMode::smart_fill;
    int strength = DEFAULT_STRENGTH;  // 0..100
    // Absent when no watermark is added.
    std::shared_ptr<const AddWatermarkSettings> add_wm;
    // Smart Fill statistics learned before the run, per video; a video whose
    // boxes still fit its entry skips the first pass. Null: none.
    std::shared_ptr<LearnedMarksCache> learned;
};

struct OutputOptions {
    std::string out_dir;
    std::string naming{NAMING_SUFFIX};
    std::string format{FORMAT_ORIGINAL};
    std::string quality{QUALITY_HIGH};  // a QUALITY_LEVELS name; others give high
    std::string dup_policy{DUP_RENAME};
};

// The output folder offered before the user picks one: <home>/Videos/Cleaned.
std::string default_output_dir();

// True when the file's extension (any case) is a supported video extension.
bool is_supported_video(const std::string& path);

// The supported videos directly inside `folder` (not in subfolders), sorted by
// the character codes of their names.
std::vector<std::string> list_folder_videos(const std::string& folder);

// The output path for `src_path`, or absent when the video is to be skipped
// because its name exists and the policy says skip. `seq` counts from 1.
// Extension of the output for a source and a format value: ".mp4" for the MP4
// format or a source without one; the source's own, lower-cased, otherwise,
// except that WebM sources are written as Matroska (".mkv"), since WebM cannot
// hold H.264.
std::string output_extension(const std::string& src_path, std::string_view fmt);
bool _keeps_webm_as_matroska(const std::string& src_path, std::string_view fmt);

std::optional<std::string> build_output_path(const std::string& src_path,
                                             const std::string& out_dir, std::string_view naming,
                                             std::string_view fmt, int seq,
                                             std::string_view dup_policy);

// What became of one video of a batch.
enum class VideoOutcome { not_run, done, failed, skipped, cancelled };

// A batch's counts, complete or as far as it got (`cancelled`).
struct BatchReport {
    int total = 0;
    int succeeded = 0;
    int failed = 0;
    int skipped = 0;  // nothing to do, or the name exists and the rule says skip
    bool cancelled = false;
    std::vector<VideoOutcome> outcomes;  // one per job, in the jobs' order
    // Frames each job's Smart Fill learning pass read (0: statistics learned
    // earlier were reused, or no pass ran), in the jobs' order.
    std::vector<int> learn_frames;
};

// True when `written_sec` of output falls short of the `probed_sec` the file
// claims by more than a second and more than a tenth (a truncated source).
bool output_falls_short(double probed_sec, double written_sec);

class BatchWorker : public QThread {
    Q_OBJECT

public:
    BatchWorker(std::vector<BatchJob> jobs, BatchParams params, OutputOptions opts,
                QObject* parent = nullptr);
    // Safe from any thread, any number of times; never cleared.
    void cancel();
    // The counts of the run; complete once the thread has finished.
    const BatchReport& report() const { return _report; }

Q_SIGNALS:
    // Video `index` (from 1) of `videos_total` is about to be processed.
    void sig_started(int index, int videos_total, const QString& file_name);
    void sig_frames(int frames_done, int total_frames);
    void sig_progress(int videos_done, int videos_total, const QString& file_name);
    void sig_log(const QString& line);
    void sig_finished(int videos_total, int successes, const QStringList& errors);
    // The path of each video written, right before its log line.
    void sig_output(const QString& path);
    // A video left alone (nothing to do, or its output name is taken), right
    // after its log line.
    void sig_skipped(const QString& file_name);

protected:
    void run() override;

private:
    // The boxes of `regions` active while a video of `duration_sec` plays; each
    // one left out gets a log line.
    std::vector<Region> _active_boxes(const std::vector<Region>& regions, double duration_sec,
                                      const QString& name);
    const std::vector<BatchJob> _jobs;  // own copies: GUI edits never reach the worker
    const BatchParams _params;
    const OutputOptions _opts;
    std::atomic<bool> _cancel{false};
    BatchReport _report;
};

}  // namespace core
