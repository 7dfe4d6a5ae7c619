// The scored trial between the membrane and the texture fill: see fill_trial.h.
#include "core/repair/fill_trial.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/remover_internal.h"

namespace core {

namespace {

// Hidden band: a quarter of the box's smaller side, within these bounds. Wide
// enough to show a fill's trend, narrow enough to stay in the box's setting.
constexpr int MIN_BAND = 3;
constexpr int MAX_BAND = 8;
// Both fills rewrite their box grown by this (Smart Fill's hole).
constexpr int HOLE_GROW = 2;
// Keeps the detail ratio finite on flat pictures (grey levels squared).
constexpr double DETAIL_EPS = 0.5;
// The membrane follows the rows (or the columns) when the box's left ring
// predicts its right ring this many times better than its top ring predicts
// its bottom one (or the other way round); it then weighs the other direction
// by DIRECTED_WEIGHT. The band cannot decide this: next to the known pixels
// every fill is close, and the choice only tells deep inside the box.
constexpr double DIRECTION_RATIO = 4.0;
constexpr float DIRECTED_WEIGHT = 1.0f / 16;
// Below this (grey levels squared) neither pair of sides differs by more than
// noise and grain.
constexpr double DIRECTION_MIN = 50.0;
// Lines of the ring averaged on each side, against noise and grain.
constexpr int DIRECTION_LINES = 3;

cv::Rect grow(cv::Rect r, int by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

double squared_error(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    d.convertTo(d, CV_32FC3);
    cv::Mat d2 = d.mul(d);
    const cv::Scalar s = cv::sum(d2.setTo(cv::Scalar::all(0), mask == 0));
    return s[0] + s[1] + s[2];
}

// Mean squared gradient of the grey picture over `mask`.
double detail(const cv::Mat& bgr, const cv::Mat& mask) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    cv::Mat gx;
    cv::Mat gy;
    cv::Sobel(g, gx, CV_32F, 1, 0, 3, 0.25, 0, cv::BORDER_REFLECT);
    cv::Sobel(g, gy, CV_32F, 0, 1, 3, 0.25, 0, cv::BORDER_REFLECT);
    const cv::Mat e = gx.mul(gx) + gy.mul(gy);
    return cv::mean(e, mask)[0];
}

// Mean squared difference per channel, over every frame, between the profiles
// of two equal strips, each averaged across its thickness (`dim` as in
// cv::reduce: 0 averages the rows of a horizontal strip, 1 the columns).
double strip_difference(const std::vector<cv::Mat>& frames, cv::Rect a, cv::Rect b, int dim) {
    double sum = 0;
    std::size_t count = 0;
    for (const cv::Mat& f : frames) {
        cv::Mat fa;
        cv::Mat fb;
        cv::reduce(f(a), fa, dim, cv::REDUCE_AVG, CV_32F);
        cv::reduce(f(b), fb, dim, cv::REDUCE_AVG, CV_32F);
        const cv::Mat d = fa - fb;
        const cv::Scalar s = cv::sum(d.mul(d));
        sum += s[0] + s[1] + s[2];
        count += d.total() * 3;
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

}  // namespace

float fill_direction(const std::vector<cv::Mat>& frames, cv::Rect box) {
    if (frames.empty() || box.empty()) return 1.0f;
    const cv::Rect win(cv::Point(), frames.front().size());
    const cv::Rect hole = grow(box, HOLE_GROW);
    const int k = DIRECTION_LINES;
    const cv::Rect left(hole.x - k, hole.y, k, hole.height);
    const cv::Rect right(hole.x + hole.width, hole.y, k, hole.height);
    const cv::Rect top(hole.x, hole.y - k, hole.width, k);
    const cv::Rect bottom(hole.x, hole.y + hole.height, hole.width, k);
    for (const cv::Rect& r : {left, right, top, bottom})
        if ((r & win) != r) return 1.0f;  // a side at the frame's edge: no comparison
    const double rows = strip_difference(frames, left, right, 1);
    const double cols = strip_difference(frames, top, bottom, 0);
    if (std::max(rows, cols) < DIRECTION_MIN) return 1.0f;  // both sides alike: noise decides
    if (rows * DIRECTION_RATIO < cols) return DIRECTED_WEIGHT;
    if (cols * DIRECTION_RATIO < rows) return 1.0f / DIRECTED_WEIGHT;
    return 1.0f;
}

const char* spatial_fill_name(SpatialFill fill) {
    return fill == SpatialFill::membrane ? "membrane" : "texture";
}

FillTrial trial_fill(const std::vector<cv::Mat>& frames, cv::Rect box, int strength,
                     bool texture) {
    FillTrial trial;
    if (!texture) trial.choice = SpatialFill::membrane;
    if (frames.empty() || box.empty()) return trial;
    const cv::Rect win(cv::Point(), frames.front().size());
    trial.band = std::clamp(std::min(box.width, box.height) / 4, MIN_BAND, MAX_BAND);
    const cv::Rect hidden = grow(box, trial.band) & win;
    // Scored: what the fills of the grown box write, less the box's own hole,
    // whose truth is under the mark.
    cv::Mat scored = cv::Mat::zeros(win.size(), CV_8U);
    scored(grow(hidden, HOLE_GROW) & win).setTo(255);
    scored(grow(box, HOLE_GROW) & win).setTo(0);
    const int n = cv::countNonZero(scored);
    if (n == 0 || hidden == win) return trial;
    for (const cv::Mat& f : frames) {
        const double truth = detail(f, scored) + DETAIL_EPS;
        if (texture) {
            cv::Mat tex = f.clone();
            _smart_fill_region(tex, hidden.x, hidden.y, hidden.width, hidden.height, strength);
            trial.texture_error += squared_error(tex, f, scored);
            trial.texture_detail += (detail(tex, scored) + DETAIL_EPS) / truth;
        }
        cv::Mat mem = f.clone();
        membrane_fill(mem, hidden);
        trial.membrane_error += squared_error(mem, f, scored);
        trial.membrane_detail += (detail(mem, scored) + DETAIL_EPS) / truth;
        ++trial.frames;
    }
    const double per = 3.0 * n * trial.frames;
    trial.texture_error /= per;
    trial.membrane_error /= per;
    trial.texture_detail /= trial.frames;
    trial.membrane_detail /= trial.frames;
    trial.vertical = fill_direction(frames, box);
    // Decided on the error alone: preferring the texture fill where the
    // membrane's band comes out soft cost up to 10 dB in the box (the band,
    // next to known pixels, flatters the texture fill).
    if (texture)
        trial.choice = trial.membrane_error <= trial.texture_error ? SpatialFill::membrane
                                                                   : SpatialFill::texture;
    return trial;
}

}  // namespace core
