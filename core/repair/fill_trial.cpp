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

}  // namespace

const char* spatial_fill_name(SpatialFill fill) {
    return fill == SpatialFill::membrane ? "membrane" : "texture";
}

FillTrial trial_fill(const std::vector<cv::Mat>& frames, cv::Rect box, int strength) {
    FillTrial trial;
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
        cv::Mat tex = f.clone();
        _smart_fill_region(tex, hidden.x, hidden.y, hidden.width, hidden.height, strength);
        cv::Mat mem = f.clone();
        membrane_fill(mem, hidden);
        trial.texture_error += squared_error(tex, f, scored);
        trial.membrane_error += squared_error(mem, f, scored);
        const double truth = detail(f, scored) + DETAIL_EPS;
        trial.texture_detail += (detail(tex, scored) + DETAIL_EPS) / truth;
        trial.membrane_detail += (detail(mem, scored) + DETAIL_EPS) / truth;
        ++trial.frames;
    }
    const double per = 3.0 * n * trial.frames;
    trial.texture_error /= per;
    trial.membrane_error /= per;
    trial.texture_detail /= trial.frames;
    trial.membrane_detail /= trial.frames;
    // Decided on the error alone: preferring the texture fill where the
    // membrane's band comes out soft cost up to 10 dB in the box (the band,
    // next to known pixels, flatters the texture fill).
    trial.choice =
        trial.membrane_error <= trial.texture_error ? SpatialFill::membrane : SpatialFill::texture;
    return trial;
}

}  // namespace core
