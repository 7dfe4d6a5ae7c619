// Pieces of the detector's analysis shared between its files.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "core/detect/detector.h"

namespace core::detect_detail {

// How much each pixel changes from one frame to the next beyond a steady
// drift: the mean square of f[t] - (f[t-1] + f[t+1]) / 2 over the runs' frame
// triples, scaled to the variance of white noise. Empty with too few triples.
// With it, the temporal mean of every frame of the runs (grain averages out of
// it), and of the even and the odd runs apart, whose edges agree where they are stable.
// The energy is kept for the even and the odd runs apart too: shapes are
// proposed from one half and judged on the other, so that chance dips that
// shaped a proposal do not also judge it.
struct ChangeEnergy {
    cv::Mat energy, energy_even, energy_odd;  // CV_32F, gray levels squared
    int triples = 0;
    cv::Mat mean, mean_even, mean_odd;  // CV_32F
    // Share of the frames in which the pixel sits at the end of the range
    // (CV_32F): there the picture's own change is cut short.
    cv::Mat clipped;
    // log(energy_odd + a little), the judging half in the form it is averaged in.
    cv::Mat log_odd;
    // The runs measured (their pixels shared, not copied): where the picture
    // is busy, how the change inside a candidate follows the change around
    // it is read from them frame by frame.
    std::vector<FrameRun> runs;
};

ChangeEnergy measure_change(const std::vector<FrameRun>& runs);

// A compact patch of dimmed change along stable edges of the temporal mean.
struct StillCandidate {
    cv::Rect box;   // analysis pixels
    cv::Mat shape;  // 8U, box size: its dimmed pixels
};

// Patches of a mark's size in which the even runs' change is dimmed against
// its surroundings, near stable edges of the temporal mean; `usable` (8U)
// holds the pixels whose change can show, `exclude` (8U) places already
// accounted for.
std::vector<StillCandidate> propose_still(const ChangeEnergy& c, const cv::Mat& usable,
                                          const cv::Mat& exclude);

// A candidate judged by the change that passes through it.
struct Attenuation {
    double ratio = 1;  // geometric mean energy inside / in the shell around it
    double z = 0;      // log ratio against its spread over the frame, in robust deviations
    // Frame by frame (measured for a dimmed shape whose z passes the busy
    // picture's bar): the spread of the shell's log energy, the correlation
    // and slope of the inside's on it, and how alike the shell's signed change
    // is to that of the pixels beyond it (a moving picture, not noise).
    double swing = 0, follow_corr = 0, follow_slope = 0, coherence = 0;
    // The same on the pixels' own log energies averaged (a few moving pixels
    // at a shape's edge weigh no more than the others).
    double px_swing = 0, px_corr = 0, px_slope = 0;
    bool busy = false;  // accepted on the busy picture's lower bar
    double score = 0;   // 0..1
};

// `inside` (8U, the candidate's box size) marks the candidate's own pixels
// within `box`; `usable` (8U, frame size) the pixels whose change can show
// (not clipped near black or white). The same shape moved over the rest of
// the frame gives the spread the ratio is judged against.
// The odd runs' energy judges.
Attenuation judge_attenuation(const ChangeEnergy& e, const cv::Mat& inside, const cv::Rect& box,
                              const cv::Mat& usable);

// The directions the picture flows in, as the runs show them (detector_flow.cpp):
// in runs whose moving corners all flow out of (or into) one point near the
// frame (a car driving ahead, a zoom), the picture flows along the rays from
// it. Per pixel, the sum over those runs of the outer product of the ray's unit
// direction; none (runs 0) on a still picture, a pan, or corners that disagree.
struct SceneFlow {
    cv::Mat xx, xy, yy;  // CV_32F
    int runs = 0;        // runs with a focus
    cv::Point2d focus;   // the median focus
    double rate = 0;     // median speed away from it, in pixels per frame per pixel of distance
};

SceneFlow measure_flow(const std::vector<FrameRun>& runs);

// The share of the flow's directions across an edge below which it slides along itself.
inline constexpr double SLIDE_ACROSS = 0.05;

// Pixels (8U) whose edge, of normal (gx, gy), the picture's flow runs along.
cv::Mat sliding_edges(const SceneFlow& f, const cv::Mat& gx, const cv::Mat& gy);

// A faint group of steady edges over a still part of a moving picture, in the
// frames in which something passes over its surroundings (a gantry over the
// sky): how many there were, and in each how alike the box's gradient is to
// its median one over its own pixels (`own`, 8U, the box's size); a mark's
// stay, scenery's are covered or move.
struct Passing {
    int events = 0;
    std::vector<double> agree;  // cosine, one per event
    // 8U, frame size: over `line`, the edges the events show strongly and alike.
    cv::Mat shown;
};

Passing edges_through_passing(const std::vector<FrameRun>& runs, const std::vector<cv::Mat>& gray,
                              const cv::Rect& box, const cv::Mat& own, const cv::Mat& med_gx,
                              const cv::Mat& med_gy, const cv::Rect& line);

}  // namespace core::detect_detail
