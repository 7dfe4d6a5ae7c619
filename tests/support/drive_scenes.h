// Generated forward-moving scenes for the detector's tests: a camera zooming
// into a textured picture, and a car driving ahead down a flat road whose
// lane dashes and faint patches stream out of the horizon's focus, with a
// still hood along the bottom. Marks are opaque badges.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace testing_support {

struct DriveScene {
    static constexpr int W = 320;
    static constexpr int H = 180;
    bool road = true;    // false: a zoom into a textured picture
    cv::Rect mark;       // an opaque badge; empty: none
    int hood_rows = 20;  // rows of still hood at the bottom (road only)
    int runs = 40;       // runs of consecutive frames, spread over the video
    int run_length = 4;
};

// Runs of consecutive 8-bit gray frames; deterministic.
std::vector<std::vector<cv::Mat>> render_drive(const DriveScene& scene);

}  // namespace testing_support
