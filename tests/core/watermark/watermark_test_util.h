// Helpers shared by the watermark tests: layer comparisons and small files.
#pragma once

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace watermark_test {

inline const std::string DEJAVU_DIR = "/usr/share/fonts/truetype/dejavu/";
constexpr std::array<int, 3> WHITE{255, 255, 255};

inline bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           (a.empty() || cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0);
}

inline cv::Mat alpha_of(const cv::Mat& rgba) {
    cv::Mat a;
    cv::extractChannel(rgba, a, 3);
    return a;
}

// Bounding box of the pixels with alpha above 0.
inline cv::Rect ink_box(const cv::Mat& rgba) {
    std::vector<cv::Point> nz;
    cv::findNonZero(alpha_of(rgba), nz);
    return nz.empty() ? cv::Rect() : cv::boundingRect(nz);
}

inline cv::Mat solid_rgba(int w, int h, cv::Vec4b rgba) {
    return cv::Mat(h, w, CV_8UC4, rgba);
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes an RGBA picture as a PNG (OpenCV wants BGRA).
inline void write_png(const std::string& path, const cv::Mat& rgba) {
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    ASSERT_TRUE(cv::imwrite(path, bgra));
}

}  // namespace watermark_test
