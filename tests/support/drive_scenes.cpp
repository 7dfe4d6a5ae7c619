/*
 * Renders synthetic grey footage as runs of frames, showing either a drive along a road or a zoom
 * into a flat picture. render_drive prepares whatever stays the same, such as road texture, hood,
 * badge and caption ink, then builds each frame from its time index t. Layers go on in a fixed
 * order: scene, gantry, noise, caption, badge. The random generators have fixed seeds and are
 * drawn from in sequence, so adding or moving a draw changes everything drawn later from that
 * generator.
 */
#include "support/drive_scenes.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace testing_support {

namespace {

constexpr int HORIZON = 60;       // row of the horizon; the focus is on it, mid-frame
constexpr double LENS = 200;      // focal length, pixels
constexpr double EYE = 1.2;       // camera height over the road
constexpr double STEP = 0.37;     // distance driven per frame
constexpr double ZOOM = 0.006;    // log zoom per frame
constexpr int FRAMES_APART = 10;  // frames between the starts of two runs

// Sharp-edged shapes over smooth shading, larger than the frame: what the zoom looks into.
cv::Mat zoom_world() {
    cv::RNG rng(77);
    cv::Mat coarse(24, 40, CV_8U), world;
    rng.fill(coarse, cv::RNG::UNIFORM, 40, 200);
    cv::resize(coarse, world, {960, 540}, 0, 0, cv::INTER_CUBIC);
    // Shapes alternate between rectangles and smooth-edged discs, and later ones cover earlier
    // ones.
    for (int i = 0; i < 600; ++i) {
        const cv::Point c(rng.uniform(0, 960), rng.uniform(0, 540));
        const int r = rng.uniform(3, 16);
        const cv::Scalar g(rng.uniform(0, 256));
        if (i % 2)
            cv::circle(world, c, r, g, cv::FILLED, cv::LINE_AA);
        else
            cv::rectangle(world, c, c + cv::Point(2 * r, r), g, cv::FILLED);
    }
    return world;
}

cv::Mat zoom_frame(const cv::Mat& world, int t) {
    // At t = 0 one frame pixel spans 3 world pixels, the widest view; about 116 frames later the
    // scale has doubled. The world must therefore measure at least three frames each way, or the
    // black border would show.
    const double k = std::exp(ZOOM * t) / 3.0;  // world pixels to frame pixels, growing
    const cv::Point2d c(world.cols / 2.0, world.rows / 2.0);
    // Maps frame to world, as WARP_INVERSE_MAP expects. The offsets send the frame centre to the
    // world centre, so the zoom has a fixed focus.
    const cv::Mat warp = (cv::Mat_<double>(2, 3) << 1 / k, 0, c.x - DriveScene::W / 2.0 / k, 0,
                          1 / k, c.y - DriveScene::H / 2.0 / k);
    cv::Mat f;
    cv::warpAffine(world, f, warp, {DriveScene::W, DriveScene::H},
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    return f;
}

// Gray level of the road at ground point (x across, z ahead): asphalt with
// faint patches, lane dashes.
double road_at(double x, double z, const cv::Mat& patches) {
    // The offset keeps the value positive for x down to about -1000. Wrapping at cols - 1 leaves
    // room for the right-hand neighbour: with 64 columns ix is at most 62, so ix + 1 stays inside.
    const double px = std::fmod(x * 4 + 4000.5, patches.cols - 1.0);
    const double pz = std::fmod(z * 2, patches.rows - 1.0);
    const int ix = static_cast<int>(px), iz = static_cast<int>(pz);
    const double fx = px - ix, fz = pz - iz;
    const double p = (1 - fx) * (1 - fz) * patches.at<float>(iz, ix) +
                     fx * (1 - fz) * patches.at<float>(iz, ix + 1) +
                     (1 - fx) * fz * patches.at<float>(iz + 1, ix) +
                     fx * fz * patches.at<float>(iz + 1, ix + 1);
    double v = 95 + p;
    // A dash is 0.2 wide and covers the first 2 of every 5 units ahead: z = 11 is painted, z =
    // 12.3 is not.
    for (const double lane : {-5.4, -1.8, 1.8, 5.4})
        if (std::abs(x - lane) < 0.1 && std::fmod(z, 5.0) < 2.0) v = 225;
    return v;
}

cv::Mat road_frame(const DriveScene& s, const cv::Mat& patches, const cv::Mat& hood, int t) {
    cv::Mat f(DriveScene::H, DriveScene::W, CV_8U);
    const double driven = STEP * t;
    for (int y = 0; y < DriveScene::H; ++y) {
        unsigned char* row = f.ptr<unsigned char>(y);
        for (int x = 0; x < DriveScene::W; ++x) {
            // Also keeps the division below away from zero, as rows on the horizon never reach it.
            if (y <= HORIZON) {
                row[x] = cv::saturate_cast<unsigned char>(s.sky - y / 4);  // a flat, overcast sky
                continue;
            }
            // Projects the pixel onto flat ground: row 84 gives 1.2 x 200 / 24 = 10 ahead, and 100
            // pixels right of centre there is 5 across. Adding the distance driven moves the
            // texture towards the camera.
            const double z = EYE * LENS / (y - HORIZON);
            const double across = (x - DriveScene::W / 2.0) * z / LENS;
            row[x] = cv::saturate_cast<unsigned char>(road_at(across, z + driven, patches));
        }
    }
    if (s.hood_rows > 0) hood.copyTo(f.rowRange(DriveScene::H - s.hood_rows, DriveScene::H));
    return f;
}

}  // namespace

// A dark gantry across the frame, a lighter beam along it, its bottom edge at row `bottom`.
void draw_gantry(cv::Mat& f, int bottom) {
    // May be negative while the gantry enters from above; OpenCV clips the drawing to the frame.
    const int top = bottom - 44;
    cv::rectangle(f, {0, top}, {DriveScene::W - 1, bottom}, cv::Scalar(55), cv::FILLED);
    cv::rectangle(f, {0, top + 8}, {DriveScene::W - 1, top + 14}, cv::Scalar(110), cv::FILLED);
}

std::vector<std::vector<cv::Mat>> render_drive(const DriveScene& s, cv::Rect* caption_ink) {
    cv::RNG rng(31);
    cv::Mat patches(400, 64, CV_32F);
    rng.fill(patches, cv::RNG::UNIFORM, -18, 18);
    // The hood: still, with a few reflections that never move.
    cv::Mat hood(std::max(1, s.hood_rows), DriveScene::W, CV_8U, cv::Scalar(200));
    for (int i = 0; i < 12; ++i)
        cv::ellipse(hood, {rng.uniform(0, DriveScene::W), rng.uniform(0, hood.rows)},
                    {rng.uniform(6, 20), 3}, 0, 0, 360, cv::Scalar(rng.uniform(120, 250)),
                    cv::FILLED);
    const cv::Mat world = s.road ? cv::Mat() : zoom_world();
    cv::Mat badge;
    if (!s.mark.empty()) {
        badge = cv::Mat(s.mark.size(), CV_8U, cv::Scalar(150));
        cv::circle(badge, {s.mark.height / 2, s.mark.height / 2}, s.mark.height / 3,
                   cv::Scalar(250), cv::FILLED);
        cv::rectangle(badge, {s.mark.height, s.mark.height / 3},
                      {s.mark.width - 4, s.mark.height / 2}, cv::Scalar(30), cv::FILLED);
    }
    // The caption's ink, drawn once.
    cv::Mat ink = cv::Mat::zeros(DriveScene::H, DriveScene::W, CV_8U);
    if (s.with_caption)
        cv::putText(ink, "NEWS", s.caption, cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(255), 2,
                    cv::LINE_AA);
    // The threshold leaves the faintest smoothed fringe out of the reported box.
    if (caption_ink) *caption_ink = s.with_caption ? cv::boundingRect(ink > 20) : cv::Rect();
    cv::Mat alpha;
    // Full ink becomes opacity 0.6, so a background of 100 ends at 0.4 x 100 + 0.6 x 255 = 193.
    ink.convertTo(alpha, CV_32F, 0.6 / 255);
    cv::RNG noise(5);
    std::vector<std::vector<cv::Mat>> runs;
    for (int r = 0; r < s.runs; ++r) {
        std::vector<cv::Mat> run;
        for (int k = 0; k < s.run_length; ++k) {
            // Runs overlap in time when they are longer than FRAMES_APART.
            const int t = r * FRAMES_APART + k;
            cv::Mat f = s.road ? road_frame(s, patches, hood, t) : zoom_frame(world, t);
            // Gantry runs start at the middle run. With 8 runs, frame 3 of run 5 puts the bottom
            // edge at 20 + 18 + 24 = 62.
            if (r >= s.runs / 2 && r < s.runs / 2 + s.gantry_runs)
                draw_gantry(f, 20 + 6 * k + 24 * (r - s.runs / 2));
            // Signed 16-bit values keep negative noise and sums above 255; converting back to 8
            // bits clamps them.
            cv::Mat n(f.size(), CV_16S);
            noise.fill(n, cv::RNG::NORMAL, 0, 1.5);
            cv::Mat g;
            f.convertTo(g, CV_16S);
            g += n;
            g.convertTo(f, CV_8U);
            if (s.with_caption) {
                cv::Mat level;
                f.convertTo(level, CV_32F);
                level = level.mul(1.0f - alpha) + 255.0f * alpha;
                level.convertTo(f, CV_8U);
            }
            // Pasted after the noise, so its pixels are identical in every frame. The rectangle
            // must lie inside the frame.
            if (!badge.empty()) badge.copyTo(f(s.mark));
            run.push_back(f);
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace testing_support
