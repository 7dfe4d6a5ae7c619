// The persistent-edge cue's pieces shared between detector.cpp and the files
// its analysis is split over: the thresholds, the temporal statistics
// (detector_stats.cpp), the groups of edges and how their boxes grow
// (detector_groups.cpp), and the grid's cells (detector_cells.cpp).
#pragma once

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

#include "core/detect/detector_internal.h"

namespace core::detect_detail {

// Gradients are in gray levels per pixel (Sobel scaled by 1/4): a step of d
// levels gives about d at its edge.
inline constexpr float EDGE_HI = 14.0f;      // hysteresis seeds, on median edge x persistence
inline constexpr float EDGE_LO = 6.0f;       // hysteresis growth
inline constexpr float TEXTURE = 4.0f;       // mean gradient magnitude of a textured pixel
inline constexpr float CHANGE = 5.0f;        // a pixel this far from its usual value has changed
inline constexpr float MOVING = 0.5f;        // share of frames in which a moving pixel has changed
inline constexpr float STILL_INSIDE = 0.1f;  // ... the inside of an opaque mark
inline constexpr double PERSIST_STRICT = 0.94;
// Speed (pixels per frame) below which the picture around a focus hardly moves.
inline constexpr double SLOW_SPEED = 0.25;
inline constexpr int FOCUS_MARGIN = 3;
// A solid group over a picture flowing past it at this speed (pixels per frame)
// or more, persisting this much, whose every side changed in this share of pixels.
inline constexpr double FLOWING_SPEED = 1.0;
inline constexpr double PERSIST_FLOWING = 0.97;
inline constexpr double SOLID = 0.9;
inline constexpr double SPREAD_SIDES = 0.5;
// When the ring around a group clearly moves, a faint mark (whose edges share
// the frames with the moving picture) is let through at a lower persistence;
// at the lowest only when its edges are dense, as a mark's are and still
// scenery glimpsed between moving things is not.
inline constexpr double PERSIST_LOOSE = 0.82;
inline constexpr double PERSIST_LOOSEST = 0.75;
inline constexpr double DENSE = 0.55;
inline constexpr double RING_MOVING = 0.6;
// A pixel whose spread over time (gray levels) is above this has changed at all.
inline constexpr float SPREAD_SEEN = 4.0f;
// An edge is shown in a frame at this gradient or more; shown in at least this
// many frames (and at most half of them) in directions this alike (the length
// of their sum against the sum of their lengths), it is revealed now and then.
inline constexpr float REVEAL_ACTIVE = 4.0f;
inline constexpr int REVEAL_FRAMES = 4;
inline constexpr double REVEAL_ALIKE = 0.85;
// A faint edge (gray levels per pixel) that reaches half its median gradient
// in this share of the frames is steady; confirmed by this many frames in
// which something passes it, its gradient alike to its median one (cosine).
inline constexpr float FAINT_EDGE = 3.0f;
inline constexpr float STEADY = 0.8f;
inline constexpr int PASS_FRAMES = 4;
inline constexpr double PASS_AGREE = 0.55;
// The widest gap (box heights) between letters the passing shows and the box.
inline constexpr double PASS_GAP = 0.5;
inline constexpr float REVEAL_CLIP_BRIGHT = 250.0f;
inline constexpr float REVEAL_CLIP_DARK = 5.0f;
// Fewest pixels of a revealed part of a caption, in box heights (a letter's
// edges, not specks of the picture shown now and then), and the widest gap
// (box heights) it joins the caption's box over: letters between may stay
// hidden in every frame.
inline constexpr int REVEAL_LEAST = 1;
inline constexpr double REVEAL_GAP = 1.8;
inline constexpr double MIN_DENSITY = 0.25;
// A cell of the grid is judged when less than this share of it is still edges
// and at least this share is texture (at the ramps' midpoints).
inline constexpr double CELL_STILL = 0.06;
inline constexpr double CELL_TEXTURE = 0.25;
// A row beside a mark whose spread over time is below this share of the
// picture's further out is dimmed by the mark; below this spread (gray levels)
// the picture changes too little for that to show.
inline constexpr float DIMMED_PASS = 0.75f;
inline constexpr float DIMMED_MIN_SPREAD = 6.0f;
// Less than this share passes through an opaque mark's fill.
inline constexpr float DIMMED_LEAST = 0.25f;
// A larger patch over a dimmed one that passes at most this many times its
// share of the change is the same mark, more of it.
inline constexpr double WIDER_RATIO = 1.25;
// Rows at a box's top or bottom holding less than this share (per cent) of its
// fullest row's persistent edge pixels are not part of the mark.
inline constexpr int STALK_ROW_PERCENT = 20;
// Mean gray level below which the change is crushed with the picture's shadows,
// and the share of frames at the ends of the range above which it is clipped.
inline constexpr float CLIP_LOW = 40.0f;
inline constexpr float CLIPPED_MOST = 0.1f;

// ---- The temporal statistics (detector_stats.cpp).

struct Stats {
    cv::Mat med_mag;         // magnitude of the median signed gradient
    cv::Mat med_gx, med_gy;  // the median signed gradient
    cv::Mat persist;         // med_mag / mean magnitude
    cv::Mat motion;          // share of frames in which the pixel differs from its median
    cv::Mat textured;        // 8U: mean gradient magnitude above TEXTURE
    cv::Mat spread;          // standard deviation of the pixel over the frames
    // 8U: an edge shown in a few frames only (a caption over a sky clipped
    // white most of the time), with the same direction and sign in each of them.
    cv::Mat revealed;
    // CV_32F: share of the frames whose gradient reaches half the median
    // gradient along it (a faint edge that stays, whatever passes now and then).
    cv::Mat steady;
};

// Median of v[0..n), reordering them.
float median_of(float* v, int n);

// Per pixel over the frames: the median signed gradient, its persistence,
// motion, spread, and the edges revealed now and then or steady.
Stats temporal_stats(const std::vector<cv::Mat>& gray);

// Pixels of `weak` connected to a pixel of `strong`.
cv::Mat hysteresis(const cv::Mat& weak, const cv::Mat& strong);

// Horizontal and vertical runs much longer than a mark: horizons, letterbox
// edges, lines along which the camera moves.
cv::Mat long_lines(const cv::Mat& mask);

// `r` grown by `by` pixels on every side, within the frame.
cv::Rect grown(const cv::Rect& r, int by, const cv::Size& frame);

// Share of the pixels of `mask` (8U) whose value is above `threshold`.
double fraction_above(const cv::Mat& values, const cv::Mat& mask, float threshold);

inline double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// ---- Groups of persistent edges and their boxes (detector_groups.cpp).

struct Group {
    cv::Rect box;           // analysis pixels
    double persist = 0;     // median persistence of its edge pixels
    double ring = 0;        // fraction of moving pixels in the ring around it
    double ring_min = 0;    // the same on its least moving side
    double density = 0;     // edge or still-inside pixels per pixel of its hull
    double spread_min = 0;  // on its least changing side, the share of pixels that changed at all
    bool accepted = false;
    double score = 0;
    bool over_flow = false;  // stood by `over_flowing`
};

// What the group labelled `label` in `labels` holds within `box`; its hull
// is filled when `fill_hull`.
Group measure_group(const cv::Mat& labels, int label, const cv::Rect& box, const cv::Mat& edges,
                    const Stats& s, bool fill_hull);

// Where the camera drives ahead, much of what passes is flat (a road, a sky) and
// changes a pixel only now and then: the ring around a mark hardly counts as
// moving. There a group stands when the picture flows fast past it (far from
// the focus), every side of it changes at times, and it is solid, with edges
// that persist as no scenery's do; thin things fixed to the camera (an
// aerial, a wiper) are not solid.
bool over_flowing(const Group& g, const SceneFlow& flow, const cv::Size& frame);

// Boxes of one mark split by wide letter gaps are joined; so are overlapping
// boxes. `gap` is the widest gap on one line, in box heights.
std::vector<Group> merge_near(std::vector<Group> groups, double gap = 0.8);

// The border of an opaque mark can be as bright as the picture is on average
// and leave weak edges, but the inside of the mark never changes: the box grows
// over rows and columns next to it that stay still, by a quarter of its height at most.
cv::Rect grow_over_still(cv::Rect box, const cv::Mat& motion);

// A semi-transparent mark over a changing picture passes only part of the
// change beneath it, all over its area, while the sign of its outer edge
// follows the picture and averages away: the box grows over rows and columns
// next to it whose spread over time stays well below that of the picture
// further out, by a quarter of its height at most.
cv::Rect grow_over_dimmed(cv::Rect box, const cv::Mat& spread);

// Where the picture behind a caption is clipped white most of the time, its
// letters show in a few frames only: revealed edges on the box's line, within
// a letter gap of it, join it, letter by letter.
cv::Rect take_in_revealed(cv::Rect box, const cv::Mat& revealed, double gap_heights = REVEAL_GAP);

// Pixels of `shown` (8U, frame size) beside `box` that lie on a still edge of
// `score` (weaker edges included) running on well above or below the box's
// line, not touching the box's own pixels (`own`, 8U, the box's size): a thin
// thing fixed to the camera, not a letter of the mark, and left out.
cv::Mat without_tall_still(const cv::Mat& shown, const cv::Mat& score, const cv::Mat& own,
                           const cv::Rect& box);

// A faint mark's outer edges can fall below the thresholds that found it:
// near the box, weaker edges that persist as well and touch the box join it.
cv::Rect take_in_faint_edges(const cv::Rect& box, const cv::Mat& score, const cv::Mat& persist,
                             const cv::Mat& sliding, const cv::Mat& revealed);

// ---- The grid's cells (detector_cells.cpp).

// One cell of the grid over the frame and what was seen in it.
struct Cell {
    const char* key;
    cv::Rect rect;  // analysis pixels
    double confidence = 0;
    bool flat = false;  // too little texture for a mark to show against
};

// The 3 x 3 grid, each cell judged alone: a mark could hide in it unseen when
// it holds still edges, when its texture does not move, or when it is too flat
// for a mark's change to show.
std::vector<Cell> judge_cells(const cv::Mat& still, const cv::Mat& textured, const Stats& s,
                              const cv::Mat& outside);

}  // namespace core::detect_detail
