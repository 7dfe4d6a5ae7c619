// Shared pieces of the Smart Fill quality benchmark: the clips, a frame reader and the scores.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <time.h>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/remover.h"
#include "core/repair/run_state.h"

namespace sfbench {

namespace fs = std::filesystem;

constexpr const char* FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr int METRIC_MARGIN = 4;
constexpr int BOX_MARGIN = 3;  // how loosely the "user" draws the box around the logo

struct Source {
    std::string name;
    std::string texture;
    std::vector<std::string> input;  // ffmpeg input arguments
    int width = 0;
    int height = 0;
};

struct Scores {
    double psnr = 0;
    double ssim = 0;
    double tpsnr = 0;
    double grain = 0;  // fine-detail spread in the box relative to the clean clip's
};

struct ClipResult {
    std::string name;
    std::string texture;
    cv::Rect box;
    int frames = 0;
    double smart_ms = 0;
    Scores smart;
    Scores delogo;
    Scores blur;
};

std::string ffmpeg_exe();
std::string read_file(const fs::path& p);

// A decoding ffmpeg that delivers bgr24 frames of `src` after `filter`.
class FrameReader {
public:
    FrameReader(const Source& src, const std::string& filter, int frames, const fs::path& log)
        : _size(static_cast<std::size_t>(src.width) * src.height * 3) {
        std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
        args.insert(args.end(), src.input.begin(), src.input.end());
        args.insert(args.end(), {"-frames:v", std::to_string(frames), "-an", "-vf", filter, "-f",
                                 "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
        core::ProcessOptions opts;
        opts.pipe_stdout = true;
        opts.stderr_path = log.string();
        opts.pipe_buffer = 1 << 20;
        std::string err;
        _child = core::ChildProcess::start(ffmpeg_exe(), args, opts, &err);
        if (!_child) throw std::runtime_error("cannot start ffmpeg: " + err);
        _log = log;
    }
    bool next(cv::Mat& frame, int w, int h) {
        frame.create(h, w, CV_8UC3);
        return _child->read_exact(frame.data, _size) == _size;
    }
    std::string log() const { return read_file(_log); }

private:
    std::size_t _size;
    std::unique_ptr<core::ChildProcess> _child;
    fs::path _log;
};

// The drawtext filter that stamps the outlined logo of the plain mode on `s`.
std::string stamp_filter(const Source& s);
// A value of ffmpeg's psnr/ssim log: the number after `key` on the last line with `marker`.
double field(const std::string& log, const std::string& marker, const std::string& key);
// PSNR, SSIM and temporal PSNR of box + margin of `test` against `clean`.
Scores score(const fs::path& clean, const fs::path& test, cv::Size size, const fs::path& dir);
// Bounding box of the pixels the stamp changed, grown by BOX_MARGIN.
cv::Rect find_logo_box(const Source& src, const fs::path& dir);
void write_ppm(const fs::path& path, const cv::Mat& bgr);
// The real clips of the media folder and the generated ones.
std::vector<Source> sources(const fs::path& media);
std::string fmt(double v, int decimals);

// The modes other than the plain one (bench_smart_fill_speed.cpp, bench_smart_fill_marks.cpp).
int run_speed(const fs::path& media, int frames);
int run_marks(const fs::path& media, int max_frames, int strength, std::optional<int> crf,
              const std::string& only, const std::string& only_mark,
              const std::optional<fs::path>& keep);
// Three marks through loose and snug boxes on the real clips (bench_smart_fill_marks2.cpp).
int run_marks2(const fs::path& media, int max_frames, int strength, const std::string& only,
               const std::string& only_mark, const std::optional<fs::path>& keep,
               bool errors = false);
// Where Smart Fill's error lies in the box of `d`'s first region: by part of
// the box, static against moving, and against oracle runs with the true
// transmission (1 - `alpha`, frame-sized) and the true static picture
// (bench_smart_fill_errors.cpp). `out`: the output of the frames scored.
void diagnose_errors(const core::Deblender& d, const std::vector<cv::Mat>& clean,
                     const std::vector<cv::Mat>& marked, const std::vector<cv::Mat>& out,
                     const cv::Mat& alpha, cv::Rect metric, const std::string& label,
                     const std::optional<fs::path>& keep);

}  // namespace sfbench
