// One source video in, one repaired H.264 video out: a decoding ffmpeg, the
// per-frame repair in this process, and an encoding ffmpeg, joined by pipes.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/region.h"

namespace core {

inline constexpr std::string_view QUALITY_HIGH = "high";
inline constexpr std::string_view QUALITY_MEDIUM = "medium";
inline constexpr std::string_view QUALITY_LOW = "low";

// Output quality: the x264 CRF the encoder is given.
enum class Quality { high, medium, low };

struct QualityLevel {
    Quality quality;
    std::string_view name;
    int crf;
};
inline constexpr std::array<QualityLevel, 3> QUALITY_LEVELS = {{
    {Quality::high, QUALITY_HIGH, 18},
    {Quality::medium, QUALITY_MEDIUM, 21},
    {Quality::low, QUALITY_LOW, 24},
}};

inline constexpr const QualityLevel& quality_level(Quality q) {
    for (const QualityLevel& level : QUALITY_LEVELS)
        if (level.quality == q) return level;
    return QUALITY_LEVELS[0];
}
inline constexpr std::string_view quality_name(Quality q) {
    return quality_level(q).name;
}
inline constexpr int crf_for(Quality q) {
    return quality_level(q).crf;
}
// Absent for a name that is not "high", "medium" or "low".
inline constexpr std::optional<Quality> parse_quality(std::string_view name) {
    for (const QualityLevel& level : QUALITY_LEVELS)
        if (level.name == name) return level.quality;
    return std::nullopt;
}

struct Result {
    bool ok = false;
    int frames = 0;
    bool cancelled = false;
    std::string error;
    std::string output;  // the name the video was written to (see Job::next_name)
    // Frames Smart Fill's first pass read (0 when learned statistics were used).
    int learn_frames = 0;
};

struct AddWatermarkSettings;  // watermark.h
struct VideoInfo;             // video_info.h
class LearnedMarks;           // learned_marks.h

// What one run makes of one video.
struct Job {
    std::string source;
    std::string destination;  // its extension picks the container
    std::vector<Region> boxes;
    RemovalMode mode = RemovalMode::smart_fill;
    int strength = 60;  // 0..100; values outside are clamped
    Quality quality = Quality::high;
    // Only the first seconds of the source (absent or 0: all of it).
    std::optional<double> max_seconds;
    // Absent when no watermark is added.
    std::shared_ptr<const AddWatermarkSettings> watermark;
    // Smart Fill's statistics learned earlier; used instead of a first pass
    // when they were learned for this source as it is and exactly these boxes.
    std::shared_ptr<const LearnedMarks> learned;
    // A file at `destination` when the run ends (made meanwhile by someone
    // else, another job among them) is replaced only when this is true.
    // Otherwise `next_name`, when given, is asked for another name (it gets
    // the taken one; absent: give up) and the run fails when there is none.
    bool replace_existing = false;
    std::function<std::optional<std::string>(const std::string& taken)> next_name;
    // The source's probe when the caller has just made it (absent: the run
    // probes the source itself); one ffprobe less on a long file.
    std::shared_ptr<const VideoInfo> probed;
};

using ProgressCallback = std::function<void(int frames_done, int total_frames)>;

// Who watches a run: progress after every frame (from the running thread; an
// exception thrown by it is ignored), and a flag checked before every frame
// that stops the run when set.
struct RunObserver {
    ProgressCallback on_progress;
    const std::atomic<bool>* cancel = nullptr;
};

// Processes `job.source` into `job.destination`. The output is encoded into a
// private folder made beside the destination and moved onto it only when
// complete, with the mode a new file gets (0666 less the umask); on failure
// or cancellation nothing is left at its name. A source whose frame count
// does not fit its packets (see `_frame_cap`) is refused, and a run stops
// with a failure when the decoder delivers more frames than that. Never
// throws: every failure is in the result, a cancellation in `cancelled`. Each
// call keeps its own memory between frames, so calls may run at the same time.
Result process_video(const Job& job, const RunObserver& observer = {});

// How long the quick look lasts.
inline constexpr double PREVIEW_SECONDS = 5;

// The first `seconds` of `job.source` at medium quality, for a quick look.
Result preview_clip(Job job, double seconds = PREVIEW_SECONDS, const RunObserver& observer = {});

}  // namespace core
