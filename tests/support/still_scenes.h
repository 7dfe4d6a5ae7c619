// Generated still-camera scenes for the detector's tests: a still textured
// picture with fresh grain in every frame, a band of it that may pan instead
// (the busy half of a still shot), discs passing over it, and a badge of one
// opacity or a caption.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace testing_support {

struct StillScene {
    static constexpr int W = 320;
    static constexpr int H = 180;
    double grain = 8;      // standard deviation of the grain, gray levels
    cv::Rect moving_rows;  // empty: all still
    cv::Rect mark;         // empty: no mark
    double alpha = 0.5;    // the badge's opacity
    // A caption instead of the badge: white letters from mark's top-left, of
    // `alpha`; `mark` then is only where they start, and `caption_box` gives the ink.
    std::string caption;
    int blobs = 0;         // discs passing over the picture in every run (people, traffic)
    int runs = 40;         // runs of consecutive frames, spread over the video
    int run_length = 4;
};

// Runs of consecutive 8-bit gray frames; deterministic.
std::vector<std::vector<cv::Mat>> render_still(const StillScene& scene);

// The ink box of the scene's caption.
cv::Rect caption_box(const StillScene& scene);

// The first frame of each run.
std::vector<cv::Mat> first_frames(const std::vector<std::vector<cv::Mat>>& runs);

}  // namespace testing_support
