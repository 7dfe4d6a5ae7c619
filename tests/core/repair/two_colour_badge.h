// A semi-transparent badge of two flat colours on a 200x120 frame, for the
// tests of the static layer and of marks over still pictures.
#pragma once

#include <vector>

#include <opencv2/imgproc.hpp>

namespace {

constexpr int FW = 200;
constexpr int FH = 120;

// An orange disc and a blue bar over it, at half opacity, with soft
// (anti-aliased and blurred) edges. Colour and opacity in frame coordinates.
inline void badge(cv::Mat& colour, cv::Mat& opacity) {
    cv::Mat disc = cv::Mat::zeros(FH, FW, CV_8U);
    cv::Mat bar = cv::Mat::zeros(FH, FW, CV_8U);
    cv::circle(disc, cv::Point(80, 58), 22, 255, cv::FILLED, cv::LINE_AA);
    cv::rectangle(bar, cv::Point(82, 46), cv::Point(146, 70), 255, cv::FILLED, cv::LINE_AA);
    cv::Mat d;
    cv::Mat b;
    disc.convertTo(d, CV_32F, 1.0 / 255);
    bar.convertTo(b, CV_32F, 1.0 / 255);
    cv::GaussianBlur(d, d, cv::Size(), 1.0);
    cv::GaussianBlur(b, b, cv::Size(), 1.0);
    opacity = cv::max(d, b) * 0.5;
    std::vector<cv::Mat> ch(3);
    const float disc_bgr[3] = {30, 140, 240};
    const float bar_bgr[3] = {200, 110, 30};
    for (int k = 0; k < 3; ++k) ch[k] = disc_bgr[k] * (1 - b) + bar_bgr[k] * b;
    cv::merge(ch, colour);
}

// `picture` under the mark: picture x (1 - opacity) + colour x opacity.
inline cv::Mat blend(const cv::Mat& picture, const cv::Mat& colour, const cv::Mat& opacity) {
    cv::Mat out(picture.size(), CV_32FC3);
    for (int r = 0; r < picture.rows; ++r)
        for (int c = 0; c < picture.cols; ++c) {
            const float a = opacity.at<float>(r, c);
            out.at<cv::Vec3f>(r, c) =
                picture.at<cv::Vec3f>(r, c) * (1 - a) + colour.at<cv::Vec3f>(r, c) * a;
        }
    return out;
}

}  // namespace
