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
    int sky = 175;          // gray level of the flat sky at the horizon
    // A semi-transparent white caption in the sky ("NEWS"); empty: none. Its ink box
    // comes back from render_drive.
    cv::Point caption;
    bool with_caption = false;
    // Runs, from the middle one on, in which a dark gantry with signs passes
    // down through the sky.
    int gantry_runs = 0;
};

// Runs of consecutive 8-bit gray frames; deterministic.
std::vector<std::vector<cv::Mat>> render_drive(const DriveScene& scene,
                                               cv::Rect* caption_ink = nullptr);

}  // namespace testing_support
