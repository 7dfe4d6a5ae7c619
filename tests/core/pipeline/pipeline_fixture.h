// The pipeline tests' fixture (no log file, child or partial output left
// behind) and the probes they read their outputs with.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/yuv_frame.h"
#include "support/test_media.h"

namespace pipeline_test {

namespace fs = std::filesystem;


class Pipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::use_private_temp_dir(); }
    void SetUp() override { _children = testing_support::child_process_count(); }
    // Every run must leave no log files and no children behind.
    void TearDown() override {
        EXPECT_TRUE(
            testing_support::files_with_prefix(fs::temp_directory_path(), "clearframe-").empty());
        EXPECT_EQ(testing_support::child_process_count(), _children);
    }
    // No partial output either.
    static void expect_no_partials(const fs::path& dir) {
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
    int _children = 0;
};

inline std::string audio_md5(const std::string& path) {
    auto exe = core::get_ffmpeg_exe();
    auto r =
        core::run_process(*exe,
                          {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path),
                           "-map", "0:a:0", "-c", "copy", "-f", "md5", "pipe:1"},
                          std::chrono::seconds(30));
    return r.out;
}

// Every frame of a video as raw planar bytes in `pix_fmt`, with no range or
// matrix conversion when it is the file's own format.
inline std::vector<std::string> decode_raw(const std::string& path, int w, int h,
                                    const std::string& pix_fmt = "yuv420p", int max_frames = 200) {
    auto exe = core::get_ffmpeg_exe();
    auto r = core::run_process(
        *exe,
        {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-map", "0:v:0",
         "-frames:v", std::to_string(max_frames), "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"},
        std::chrono::seconds(60));
    const std::size_t size =
        pix_fmt == "bgr24" ? static_cast<std::size_t>(w) * h * 3 : core::YuvFrame::byte_size(w, h);
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + size <= r.out.size(); at += size)
        frames.push_back(r.out.substr(at, size));
    return frames;
}

inline std::string probe_field(const std::string& path, const std::string& entries) {
    auto exe = core::get_ffprobe_exe();
    auto r = core::run_process(*exe,
                               {"-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                                "-of", "csv=p=0", core::ffmpeg_file_arg(path)},
                               std::chrono::seconds(30));
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
}

inline double mean_abs_diff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask = cv::Mat()) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    cv::Scalar m = cv::mean(d, mask);
    return (m[0] + m[1] + m[2]) / 3;
}


}  // namespace pipeline_test
