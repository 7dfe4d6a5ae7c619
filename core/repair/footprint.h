// Snug boxes: users draw the box around the visible letters, and the mark's
// outline and soft halo reach a few pixels past it. Repairing the box alone
// leaves that rim, and a spatial fill copies it into the box. From the
// statistics the learning pass gathers, the box is grown side by side to the
// mark's footprint, within a bounded margin; it never shrinks.
#pragma once

#include <opencv2/core.hpp>

namespace core {

class MarkStats;

struct FootprintGrowth {
    cv::Rect box;  // the box to repair (window coordinates): the user's, grown where needed
    int left = 0;  // pixels grown on each side
    int top = 0;
    int right = 0;
    int bottom = 0;
    int margin = 0;  // the most any side could grow
    // Sides (left, top, right, bottom) whose edge and the lines just past it
    // show no mark where the evidence could be judged: the picture beside
    // them is clean, and a fill need not rewrite it. In a box that grew
    // nowhere, also sides whose evidence runs on past the edge (picture
    // structure, not a mark's rim).
    bool clean[4] = {false, false, false, false};
    // Lines past the grown box that a soft halo's faint tail still reaches on
    // each side that grew over a smooth picture (up to twice the margin from
    // the box): a membrane over the box takes its border past them.
    int tail[4] = {0, 0, 0, 0};
    bool grew() const { return left + top + right + bottom > 0; }
};

// The most a box grows on any side, whatever its size.
inline constexpr int MAX_FOOTPRINT_MARGIN = 48;

// How far a box of `size` may grow: max(6 px, 15 % of its smaller side), and
// at most `room`.
int footprint_margin(cv::Size size, int room = MAX_FOOTPRINT_MARGIN);

// Pixels of the window that look like the mark (CV_8U, 255): the temporal
// mean stands off the membrane of its surroundings by more than their detail
// explains. Only the box grown by `margin` is examined.
cv::Mat mark_evidence(const MarkStats& stats, cv::Rect box, int margin);

// Grows `box` (window coordinates) side by side while the lines of pixels just
// outside it are in good part mark, up to `margin` pixels. A side grows only
// where the mark reaches the box's own edge, so a loose box keeps its size.
FootprintGrowth grow_to_footprint(const MarkStats& stats, cv::Rect box, int margin);

// The part of a loose box its mark covers: the bounding rectangle of the
// mark's evidence inside `box` (specks apart), grown by `safety` and kept
// within `box`. `box` itself when nothing of a mark is found or the mark
// reaches every side of it.
cv::Rect mark_extent(const MarkStats& stats, cv::Rect box, int safety);

}  // namespace core
