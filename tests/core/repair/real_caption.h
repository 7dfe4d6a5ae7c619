// The marks bench's caption stamped on real frames, for the tests of loose
// and snug boxes over real footage.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace {

// The marks bench's caption (white letters, a dark outline and a soft halo,
// at 60 %) stamped at its place on `clean` frames, with the boxes a user
// draws around it: snug around the letters, loose around all it reaches.
struct RealCaption {
    std::vector<cv::Mat> frames;
    cv::Mat alpha;  // frame-sized
    cv::Rect snug;
    cv::Rect loose;
    cv::Rect area;  // the loose box + 4 px, where the bench scores
};

RealCaption real_caption(const std::vector<cv::Mat>& clean) {
    RealCaption rc;
    const cv::Size size = clean.front().size();
    const double scale = std::max(0.5, size.height * 0.055 / 22.0);
    const int thick = std::max(1, static_cast<int>(std::lround(scale * 1.6)));
    const int border = std::max(2, thick);
    const int halo = 2 * border;
    int base = 0;
    const cv::Size ts =
        cv::getTextSize("ClearMark", cv::FONT_HERSHEY_DUPLEX, scale, thick + 2 * border, &base);
    const cv::Point at(
        size.width - static_cast<int>(std::lround(size.width * 0.04)) - (ts.width + 2 * halo + 4),
        static_cast<int>(std::lround(size.height * 0.05)));
    const cv::Point org = at + cv::Point(halo + 2, halo + 2 + ts.height);
    cv::Mat outline8 = cv::Mat::zeros(size, CV_8U);
    cv::Mat fill8 = cv::Mat::zeros(size, CV_8U);
    cv::putText(outline8, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick + 2 * border,
                cv::LINE_AA);
    cv::putText(fill8, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick, cv::LINE_AA);
    cv::Mat f;
    cv::Mat o;
    fill8.convertTo(f, CV_32F, 1.0 / 255);
    outline8.convertTo(o, CV_32F, 1.0 / 255);
    cv::Mat h;
    cv::GaussianBlur(o, h, cv::Size(), halo / 2.0);
    const cv::Mat o85 = 0.85 * o;
    const cv::Mat h60 = 0.6 * h;
    rc.alpha = cv::max(cv::max(f, o85), h60) * 0.6;
    cv::Mat on;
    cv::compare(rc.alpha, 0.004, on, cv::CMP_GT);
    const cv::Rect extent = cv::boundingRect(on);
    for (const cv::Mat& c : clean) {
        cv::Mat s;
        c.convertTo(s, CV_32FC3);
        for (int r = 0; r < size.height; ++r)
            for (int x = 0; x < size.width; ++x) {
                const float a = rc.alpha.at<float>(r, x);
                if (a <= 0) continue;
                s.at<cv::Vec3f>(r, x) = s.at<cv::Vec3f>(r, x) * (1 - a) +
                                        cv::Vec3f::all(255.0f * f.at<float>(r, x) * a);
            }
        s.convertTo(s, CV_8UC3);
        rc.frames.push_back(s);
    }
    cv::Mat ink;
    cv::compare(fill8, 128, ink, cv::CMP_GE);
    rc.loose = cv::Rect(extent.x - 3, extent.y - 3, extent.width + 6, extent.height + 6);
    rc.snug = cv::boundingRect(ink);
    rc.area = cv::Rect(rc.loose.x - 4, rc.loose.y - 4, rc.loose.width + 8, rc.loose.height + 8) &
              cv::Rect(cv::Point(), size);
    return rc;
}

}  // namespace
