// Finding the boxes of stationary watermarks by themselves: short runs of
// consecutive frames sampled across the whole video. Two cues: edges that stay
// put while the picture moves around them, and, where the camera is still, a
// compact shape (a caption's strokes in the temporal mean, a badge's area) under
// which the frame-to-frame change (grain, water, people, codec noise) is dimmed
// as a semi-transparent mark dims it.
//
// The evidence is honest about its limits, area by area: a box is reported only
// on its own confident evidence, and the parts of the frame where a mark could
// hide unseen (a still or flat picture) are named instead of guessed at.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/base/expected.h"
#include "core/base/region.h"

namespace core {

// Runs of consecutive frames sampled across a video, their length, and the
// longer side they are analysed at.
inline constexpr int DETECT_SAMPLES = 40;
inline constexpr int DETECT_RUN = 4;
inline constexpr int DETECT_MAX_SIDE = 640;
// Fewer frames than this cannot separate a mark from a still shot.
inline constexpr int DETECT_MIN_FRAMES = 12;
// A result at or above this confidence is acted on without asking.
inline constexpr double DETECT_CONFIDENT = 0.5;
// Areas the frame is judged in: the cells of a 3 x 3 grid.
inline constexpr int DETECT_AREAS = 9;

// What a box was found by.
enum class DetectCue {
    persistent_edges,  // its edges stay while the picture around it moves
    dimmed_changes,    // the picture's frame-to-frame change is dimmed under it
};

struct DetectedMark {
    Region box;        // source pixels; no time span
    double score = 0;  // 0..1, strength of the evidence for this box
    DetectCue cue = DetectCue::persistent_edges;
};

// One cell of the 3 x 3 grid over the frame, named as the watermark position
// grid names its cells ("tl", "tc", ... "br"; the catalog says "pos_" + key).
struct DetectArea {
    std::string key;
    Region box;  // source pixels
};

struct DetectionResult {
    // Most certain first. Each box stands on its own evidence (score at least
    // DETECT_CONFIDENT), so boxes come back even when the result as a whole is
    // not confident: they are the marks found where the picture allowed it.
    std::vector<DetectedMark> marks;
    // 0..1 for the result as a whole: how sure it is that these boxes, and
    // no others, are the stationary marks of the video.
    double confidence = 0;
    // confidence >= DETECT_CONFIDENT: every area of the frame was judged.
    bool confident = false;
    // Why the confidence is low (English, for logs and --json; tr_engine gives it in the
    // current language); empty when confident.
    std::string reason;
    // Areas a mark could hide in unseen (the picture there is still or flat);
    // empty when confident. Boxes found inside them are in `marks` all the same.
    std::vector<DetectArea> unjudged;
    int frames = 0;  // frames analysed
    int width = 0;   // source size the boxes refer to
    int height = 0;
    bool cancelled = false;
    std::string error;  // the video could not be read; empty otherwise

    bool ok() const { return error.empty() && !cancelled; }
    // An earned "no watermark": the picture moved everywhere a mark could be.
    bool no_mark() const { return ok() && confident && marks.empty(); }
    std::vector<Region> boxes() const;
};

// Every catalog key a DetectionResult may name: reasons (through tr_engine) and area names.
const std::vector<std::string>& detection_text_keys();

// Frames sampled from a video: a run of up to DETECT_RUN consecutive frames.
using FrameRun = std::vector<cv::Mat>;

// Samples the video and analyses it. `cancel` may be set from another thread;
// the call then returns soon with `cancelled`. Never throws; failures come back
// in `error`. Child processes never outlive the call.
DetectionResult detect_watermarks(const std::string& path,
                                  const std::atomic<bool>* cancel = nullptr);

// The analysis alone: 8-bit gray frames of one size (the video scaled down),
// boxes reported in the pixels of a src_w x src_h source.
DetectionResult analyse_frames(const std::vector<cv::Mat>& gray, int src_w, int src_h);

// The same for runs of consecutive frames: the first frame of each run stands
// for its instant, and runs of three frames or more also measure how much the
// picture changes from frame to frame (the still-camera cue).
DetectionResult analyse_runs(const std::vector<FrameRun>& runs, int src_w, int src_h);

// Size frames are analysed at for a source of w x h: the longer side at most
// DETECT_MAX_SIDE, never enlarged, both sides even.
cv::Size analysis_size(int w, int h);

// Gray frames at analysis size, spread evenly over the video: `sample_runs`
// with runs of one frame. A failure with the
// reason; empty without one when cancelled. At most 2 x `count` frames are
// held at any time, whatever the file says about its duration. Only stream
// `video_index` is read (ffmpeg's pick when negative).
Expected<std::vector<cv::Mat>> sample_frames(const std::string& path, double duration, double fps,
                                             int w, int h, int count,
                                             const std::atomic<bool>* cancel, int video_index = -1);

// `count` runs of `run` consecutive gray frames at analysis size, spread evenly
// over the video: one decoding pass for short videos, one seek per run for long
// ones (detector_runs.cpp). A failure with the reason; empty without one when
// cancelled. At most 2 x `count` runs are held at any time, whatever the file
// says about its duration. Only stream `video_index` is read (ffmpeg's pick when negative).
Expected<std::vector<FrameRun>> sample_runs(const std::string& path, double duration, double fps,
                                            int w, int h, int count, int run,
                                            const std::atomic<bool>* cancel, int video_index = -1);

}  // namespace core
