/*
 * Builds test videos in memory from one oversized textured picture: each frame is a window cut
 * from it, with noise added and fixed marks blended on top. The marks are first gathered into one
 * colour layer and one coverage layer that all frames share. The expected boxes are measured from
 * that coverage, so they follow the ink as drawn. Random generators start from fixed seeds, which
 * makes a scene repeatable. Finished frames can be turned to gray or piped raw through ffmpeg into
 * a file, and a box overlap score serves for comparing results.
 */
#include "support/mark_scenes.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"

namespace testing_support {

namespace {

constexpr int PAN_X = 6;  // pixels per frame
constexpr int PAN_Y = 2;

// Smooth shading with many sharp-edged shapes: edges everywhere, as in a real picture.
cv::Mat texture(int w, int h) {
    cv::RNG rng(1234);
    // One coarse cell spans about 24 pixels; the floor of 2 keeps the grid usable for very small
    // pictures.
    cv::Mat coarse(std::max(2, h / 24), std::max(2, w / 24), CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 40, 200);
    cv::Mat t;
    cv::resize(coarse, t, {w, h}, 0, 0, cv::INTER_CUBIC);
    // One shape per 900 pixels keeps the density equal at any size: the default scene's 568 x 268
    // picture gets 169.
    const int shapes = w * h / 900;
    for (int i = 0; i < shapes; ++i) {
        const cv::Point c(rng.uniform(0, w), rng.uniform(0, h));
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        const int r = rng.uniform(3, 18);
        if (i % 2)
            cv::circle(t, c, r, colour, cv::FILLED, cv::LINE_AA);
        else
            cv::rectangle(t, c, c + cv::Point(r * 2, r), colour, cv::FILLED);
    }
    return t;
}

// The mark's colour layer and coverage (0..1) on a frame-sized canvas.
void draw_mark(const SceneMark& m, cv::Mat* colour, cv::Mat* cover) {
    if (m.kind == SceneMark::Kind::Text) {
        int base = 0;
        const cv::Size ts = cv::getTextSize(m.text, cv::FONT_HERSHEY_SIMPLEX, m.scale, 2, &base);
        cv::Mat ink = cv::Mat::zeros(cover->size(), CV_8U);
        // putText takes the left end of the baseline, not the top, so the text height is added to
        // y. The result is only near `at`, hence the measured shift below.
        cv::putText(ink, m.text, {m.at.x, m.at.y + ts.height}, cv::FONT_HERSHEY_SIMPLEX, m.scale,
                    cv::Scalar(255), 2, cv::LINE_AA);
        // Move the drawn ink so its box starts exactly at `at`.
        const cv::Rect drawn = cv::boundingRect(ink);
        cv::Mat shifted = cv::Mat::zeros(ink.size(), CV_8U);
        // A pure translation by whole pixels: ink found at x 12 for an `at.x` of 10 moves by -2.
        const cv::Mat warp =
            (cv::Mat_<double>(2, 3) << 1, 0, m.at.x - drawn.x, 0, 1, m.at.y - drawn.y);
        cv::warpAffine(ink, shifted, warp, ink.size());
        cv::Mat a;
        // Full ink (255) becomes exactly alpha, and antialiased edge pixels get proportionally
        // less.
        shifted.convertTo(a, CV_32F, m.alpha / 255.0);
        *cover = cv::max(*cover, a);
        colour->setTo(cv::Scalar(255, 255, 255), shifted > 0);
    } else {
        // A scale of 1 gives a badge 60 wide and 30 high. It must lie wholly inside the frame,
        // because OpenCV rejects a region that sticks out.
        const int h = static_cast<int>(30 * m.scale), w = 2 * h;
        const cv::Rect r(m.at, cv::Size(w, h));
        cv::Mat logo(cover->size(), CV_8UC3, cv::Scalar(0, 0, 0));
        cv::rectangle(logo, r, cv::Scalar(0, 140, 255), cv::FILLED);
        cv::circle(logo, r.tl() + cv::Point(h / 2, h / 2), h / 3, cv::Scalar(255, 255, 255),
                   cv::FILLED, cv::LINE_AA);
        cv::rectangle(logo, r.tl() + cv::Point(h, h / 3), r.tl() + cv::Point(w - 4, h / 2),
                      cv::Scalar(90, 30, 20), cv::FILLED);
        logo(r).copyTo((*colour)(r));
        (*cover)(r).setTo(m.alpha);
    }
}

}  // namespace

SceneFrames render_scene(const Scene& scene) {
    // The picture must contain the last window of the pan: with 40 frames of width 320 that window
    // spans x 234 to 554, within 568. The extra 8 also leaves room for the fixed offset of 4 in a
    // still scene.
    const int big_w = scene.width + PAN_X * scene.frames + 8;
    const int big_h = scene.height + PAN_Y * scene.frames + 8;
    const cv::Mat world = texture(big_w, big_h);
    SceneFrames out;
    cv::Mat colour(scene.height, scene.width, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat cover = cv::Mat::zeros(scene.height, scene.width, CV_32F);
    for (const SceneMark& m : scene.marks) {
        // Each mark gets a coverage of its own, so that its box is not merged with those of
        // earlier marks.
        cv::Mat one = cv::Mat::zeros(cover.size(), CV_32F);
        draw_mark(m, &colour, &one);
        out.boxes.push_back(cv::boundingRect(one > 0.02));
        // The maximum, unlike a sum, keeps overlapping marks at a coverage of 1 or less.
        cover = cv::max(cover, one);
    }
    cv::Mat cover3;
    cv::merge(std::vector<cv::Mat>{cover, cover, cover}, cover3);
    cv::RNG noise(99);
    for (int t = 0; t < scene.frames; ++t) {
        const int dx = scene.moving ? PAN_X * t : 4, dy = scene.moving ? PAN_Y * t : 4;
        cv::Mat f;
        world(cv::Rect(dx, dy, scene.width, scene.height)).convertTo(f, CV_32FC3);
        // A little sensor noise, different in every frame.
        cv::Mat n(f.size(), CV_32FC3);
        // Noise goes in before the blend, so a mark weakens it along with the picture: at alpha
        // 0.6 only 40% of it remains.
        noise.fill(n, cv::RNG::NORMAL, 0, scene.noise);
        f += n;
        cv::Mat c;
        colour.convertTo(c, CV_32FC3);
        // For a picture value of 100 under white at 0.6, this gives 100 * 0.4 + 255 * 0.6 = 193.
        f = f.mul(cv::Scalar(1, 1, 1) - cover3) + c.mul(cover3);
        cv::Mat b;
        f.convertTo(b, CV_8UC3);
        out.bgr.push_back(b);
    }
    return out;
}

std::vector<cv::Mat> to_gray(const std::vector<cv::Mat>& bgr) {
    std::vector<cv::Mat> out;
    for (const auto& f : bgr) {
        // Declared inside the loop because copies of a cv::Mat share pixels; one reused matrix
        // would make the stored frames overwrite each other.
        cv::Mat g;
        cv::cvtColor(f, g, cv::COLOR_BGR2GRAY);
        out.push_back(g);
    }
    return out;
}

void write_video(const std::string& path, const std::vector<cv::Mat>& bgr, int rate) {
    // A failed ASSERT leaves only this function, so the caller runs on unless it checks for the
    // failure.
    ASSERT_FALSE(bgr.empty());
    const auto exe = core::get_ffmpeg_exe();
    ASSERT_TRUE(exe.has_value());
    core::ProcessOptions opts;
    opts.pipe_stdin = true;
    std::string error;
    // Raw video has no header, so size, pixel format and rate must be stated before the input.
    // yuv444p keeps colour at full resolution and also accepts odd frame sizes.
    auto child =
        core::ChildProcess::start(*exe,
                                  {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   "bgr24",
                                   "-s",
                                   std::to_string(bgr[0].cols) + "x" + std::to_string(bgr[0].rows),
                                   "-r",
                                   std::to_string(rate),
                                   "-i",
                                   "pipe:0",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-crf",
                                   "12",
                                   "-pix_fmt",
                                   "yuv444p",
                                   path},
                                  opts, &error);
    ASSERT_TRUE(child) << error;
    // Each frame must be continuous 8-bit BGR of the first frame's size, since ffmpeg splits the
    // stream by byte count alone.
    for (const auto& f : bgr) ASSERT_TRUE(child->write_all(f.data, f.total() * 3));
    // The end of input tells ffmpeg to finish the file; without it the wait below would run out.
    child->close_stdin();
    ASSERT_EQ(child->wait_for(std::chrono::seconds(60)), 0) << "could not encode " << path;
}

// Two 10 x 10 boxes shifted by 5 pixels share 50 of 150, giving 1/3. Two empty boxes give 0
// instead of a division by zero.
double iou(const cv::Rect& a, const cv::Rect& b) {
    const double i = (a & b).area();
    const double u = a.area() + b.area() - i;
    return u > 0 ? i / u : 0;
}

}  // namespace testing_support
