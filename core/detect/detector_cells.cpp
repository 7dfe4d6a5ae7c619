// The 3 x 3 grid over the frame, each cell judged alone for whether a mark
// could hide in it unseen.

#include <algorithm>

#include "core/detect/detector_edges.h"

namespace core::detect_detail {

// Splits the frame into nine cells and rates each by the weakest of three ramps (few still edges,
// textured pixels that move, enough texture), so one poor cue is enough to leave a cell in doubt.
std::vector<Cell> judge_cells(const cv::Mat& still, const cv::Mat& textured, const Stats& s,
                              const cv::Mat& outside) {
    static const char* const KEYS[3][3] = {
        {"tl", "tc", "tr"}, {"cl", "cc", "cr"}, {"bl", "bc", "br"}};
    const cv::Size size = still.size();
    std::vector<Cell> cells;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Each cell ends where the next begins, so rounding leaves no gap: a width of 640 is
            // cut at 0, 213, 426 and 640.
            const int x0 = size.width * c / 3, x1 = size.width * (c + 1) / 3;
            const int y0 = size.height * r / 3, y1 = size.height * (r + 1) / 3;
            Cell cell{KEYS[r][c], cv::Rect(x0, y0, x1 - x0, y1 - y0)};
            const cv::Rect& k = cell.rect;
            // Shares are taken of the pixels set in `outside`, not of the cell's area; at least 1
            // keeps the divisions defined where none is set.
            const double open_px = std::max(1, cv::countNonZero(outside(k)));
            const double still_share = cv::countNonZero(still(k)) / open_px;
            const cv::Mat tex = textured(k);
            const int tex_px = cv::countNonZero(tex);
            const double tex_share = tex_px / open_px;
            const double moving = tex_px ? fraction_above(s.motion(k), tex, MOVING) : 0.0;
            const double c_still = clamp01(1.0 - still_share / CELL_STILL);
            const double c_motion = clamp01((moving - 0.25) / 0.4);
            // With CELL_TEXTURE at 0.25 the ramp runs from 0.05 to 0.45, so a share of 0.25 gives
            // 0.5, just DETECT_CONFIDENT.
            const double c_texture = clamp01((tex_share - 0.05) / (2 * (CELL_TEXTURE - 0.05)));
            cell.confidence = std::min({c_still, c_motion, c_texture});
            // Ties count as flat: without textured pixels `moving` is 0, so motion and texture
            // both score 0 and the lack of texture is the cause given.
            cell.flat = c_texture < DETECT_CONFIDENT && std::min(c_still, c_motion) >= c_texture;
            cells.push_back(cell);
        }
    return cells;
}

}  // namespace core::detect_detail
