// Generated scenes for the watermark detector's tests: a textured picture that
// pans (or stands still) under stationary marks whose ink boxes are known.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace testing_support {

struct SceneMark {
    enum class Kind { Text, Logo };
    Kind kind = Kind::Text;
    cv::Point at;        // top-left of the ink
    double alpha = 0.6;  // opacity over the picture
    std::string text = "NEWS 24";
    double scale = 0.8;  // text size (Hershey scale) or logo height / 30
};

struct Scene {
    int width = 320;
    int height = 180;
    int frames = 40;
    bool moving = true;  // the picture pans under the marks
    double noise = 2;    // sensor noise in every frame, standard deviation in gray levels
    std::vector<SceneMark> marks;
};

struct SceneFrames {
    std::vector<cv::Mat> bgr;     // frames, 8-bit BGR
    std::vector<cv::Rect> boxes;  // ink box of each mark, in frame pixels
};

// Deterministic: the same scene gives the same frames.
SceneFrames render_scene(const Scene& scene);

std::vector<cv::Mat> to_gray(const std::vector<cv::Mat>& bgr);

// Encodes frames (BGR) at `rate` into a lossless-enough H.264 file; fails the test on error.
void write_video(const std::string& path, const std::vector<cv::Mat>& bgr, int rate = 10);

double iou(const cv::Rect& a, const cv::Rect& b);

}  // namespace testing_support
