// Shared helpers for tests: temporary folders, generated clips, decoded frames.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return _path; }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    fs::path _path;
};

struct ClipSpec {
    int width = 64;
    int height = 48;
    double seconds = 1.0;
    int rate = 10;
    bool audio = false;
    // lavfi video source, e.g. "testsrc2" or "color=c=gray".
    std::string source = "testsrc2";
    std::vector<std::string> extra_output_args;  // e.g. codec or metadata options
};

// Generates a clip with ffmpeg's lavfi sources; fails the test on error.
void make_clip(const std::string& path, const ClipSpec& clip_opts);

// A Matroska file whose first video stream is a one-frame red PNG of
// still_w x still_h (no attached-picture flag, not default) and whose second
// is the video of `video` (copied), marked default; fails the test on error.
void make_clip_behind_still(const std::string& path, const std::string& video, int still_w,
                            int still_h);

// Runs ffmpeg with the given arguments; returns its exit status.
int run_ffmpeg(const std::vector<std::string>& args);

// Decodes every frame of a video as 8-bit BGR.
std::vector<cv::Mat> decode_frames(const std::string& path);

// Folder of the real sample clips.
fs::path media_dir();

// Skips the calling test when a sample clip is not beside this checkout.
#define SKIP_WITHOUT_MEDIA(name)                                         \
    if (!std::filesystem::exists(testing_support::media_dir() / (name))) \
    GTEST_SKIP() << "sample clip missing: " << (testing_support::media_dir() / (name))

// Processes whose parent is this process.
int child_process_count();
std::vector<int> child_pids();

// Files in `dir` whose names start with `prefix`.
std::vector<fs::path> files_with_prefix(const fs::path& dir, const std::string& prefix);

// Makes the system temporary folder a private one for this test program, so
// leftovers can be counted without interference.
void use_private_temp_dir();

}  // namespace testing_support
