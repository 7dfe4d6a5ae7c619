// The scored trial between the membrane and the texture fill: see fill_trial.h.
#include "core/repair/fill_trial.h"

#include <algorithm>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/rect_grow.h"
#include "core/repair/remover.h"
#include "core/repair/remover_internal.h"

namespace core {

namespace {

// Hidden band: a quarter of the box's smaller side, within these bounds. Wide
// enough to show a fill's trend, narrow enough to stay in the box's setting.
constexpr int MIN_BAND = 3;
constexpr int MAX_BAND = 8;
// Both fills rewrite their box grown by this (Smart Fill's hole).
constexpr int HOLE_GROW = 2;
// The texture fill takes the box only when it misses the hidden band this
// many times less than the membrane: its texture is made anew every frame and
// flickers where the membrane holds still, which the band cannot show (the
// dashcam's road under a snug opaque box: 300 against 325 took the texture
// fill, +8.0 dB PSNR but -6.1 dB temporal PSNR against delogo; the membrane
// gives +4.6 and -1.7).
constexpr double TEXTURE_MARGIN = 1.2;
// Keeps the detail ratio finite on flat pictures (grey levels squared).
constexpr double DETAIL_EPS = 0.5;
// The membrane follows the rows (or the columns) when the box's left and
// right rings match this many times better than its top and bottom ones,
// these differ by more than noise and grain, and the sides bend (a level
// horizon or roof line crosses both): grey levels squared. It then weighs the
// other direction by DIRECTED_WEIGHT: the vertical source terms scale with the
// weight too, so deep in a wide box only a weight far below
// (height / width)^2 lets the sides, not the top and bottom, decide; the rows
// then run almost straight from side to side. The band cannot decide this:
// next to the known pixels every fill is close, and the choice only tells
// deep inside the box.
constexpr double DIRECTION_RATIO = 4.0;
constexpr double DIRECTION_MIN = 50.0;
constexpr float DIRECTED_WEIGHT = 1.0f / 1024;
// Lines of the ring averaged on each side, against noise and grain.
constexpr int DIRECTION_LINES = 3;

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

// Mean squared residual per channel of `v` (samples along a line) after the
// least-squares straight line through it: the structure a membrane between
// the line's ends cannot draw.
double bend(const std::vector<cv::Vec3f>& v) {
    const int n = static_cast<int>(v.size());
    if (n < 3) return 0;
    const double mid = (n - 1) / 2.0;
    double sxx = 0;
    for (int i = 0; i < n; ++i) sxx += (i - mid) * (i - mid);
    double out = 0;
    for (int k = 0; k < 3; ++k) {
        double mean = 0;
        double sxy = 0;
        for (int i = 0; i < n; ++i) {
            mean += v[i][k];
            sxy += (i - mid) * v[i][k];
        }
        mean /= n;
        const double slope = sxy / sxx;
        for (int i = 0; i < n; ++i) {
            const double r = v[i][k] - mean - slope * (i - mid);
            out += r * r;
        }
    }
    return out / (3.0 * n);
}

// The profile along a strip of a frame, averaged across its thickness
// (`dim` as in cv::reduce: 0 for a horizontal strip, 1 for a vertical one).
std::vector<cv::Vec3f> profile(const cv::Mat& f, cv::Rect strip, int dim) {
    cv::Mat p;
    cv::reduce(f(strip), p, dim, cv::REDUCE_AVG, CV_32F);
    p = p.reshape(3, static_cast<int>(p.total()));
    return std::vector<cv::Vec3f>(p.begin<cv::Vec3f>(), p.end<cv::Vec3f>());
}

// Two opposite sides of a box: how far their profiles differ, and how much
// they bend (a straight ramp along both says nothing of a direction: every
// membrane draws it).
struct SidePair {
    double difference = 0;  // mean squared difference of the two profiles
    double structure = 0;   // mean bend of the two
};

SidePair side_pair(const cv::Mat& f, cv::Rect a, cv::Rect b, int dim) {
    SidePair p;
    const auto pa = profile(f, a, dim);
    const auto pb = profile(f, b, dim);
    double d2 = 0;
    for (std::size_t i = 0; i < pa.size(); ++i) {
        const cv::Vec3f d = pa[i] - pb[i];
        d2 += d.dot(d);
    }
    p.difference = d2 / (3.0 * static_cast<double>(pa.size()));
    p.structure = (bend(pa) + bend(pb)) / 2;
    return p;
}

// The fill follows the direction of `along` (the pair of sides it runs
// between) when those sides bend, match each other far better than the other
// pair does, and that pair differs by more than noise.
bool runs_along(const SidePair& along, const SidePair& other) {
    return along.structure >= DIRECTION_MIN && other.difference >= DIRECTION_MIN &&
           along.difference * DIRECTION_RATIO < other.difference;
}

// One frame shows the structure and the difference to judge the direction by,
// and its sides do not match the way `runs_along` asks. The other pair must
// differ by the ratio times the noise bar: below that even sides that match
// down to the noise could not show the ratio.
bool contradicts(const SidePair& along, const SidePair& other) {
    return along.structure >= DIRECTION_MIN &&
           other.difference >= DIRECTION_RATIO * DIRECTION_MIN &&
           along.difference * DIRECTION_RATIO >= other.difference;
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
    // On average over the frames, and in no frame against it: a picture that
    // moves (water, people passing) can look level across the box on average
    // while several frames are not, and a directed membrane then smears their
    // own structure along the box and flickers. A frame without the structure
    // or the difference to judge by (a flat moment) says nothing either way.
    SidePair sides;
    SidePair ends;
    bool rows = true;
    bool columns = true;
    for (const cv::Mat& f : frames) {
        const SidePair s = side_pair(f, left, right, 1);
        const SidePair e = side_pair(f, top, bottom, 0);
        rows = rows && !contradicts(s, e);
        columns = columns && !contradicts(e, s);
        sides.difference += s.difference;
        sides.structure += s.structure;
        ends.difference += e.difference;
        ends.structure += e.structure;
    }
    const double n = static_cast<double>(frames.size());
    for (SidePair* p : {&sides, &ends}) {
        p->difference /= n;
        p->structure /= n;
    }
    if (rows && runs_along(sides, ends)) return DIRECTED_WEIGHT;
    if (columns && runs_along(ends, sides)) return 1.0f / DIRECTED_WEIGHT;
    return 1.0f;
}

const char* spatial_fill_name(SpatialFill fill) {
    return fill == SpatialFill::membrane ? "membrane" : "texture";
}

FillTrial trial_fill(const std::vector<cv::Mat>& frames, cv::Rect box, int strength, bool texture) {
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
    // Each frame's fills side by side (they are the wait before a run's
    // first frame); the scores are summed afterwards in the frames' order, so
    // the sums are the same bits.
    struct Score {
        double texture_error = 0;
        double texture_detail = 0;
        double membrane_error = 0;
        double membrane_detail = 0;
    };
    std::vector<Score> scores(frames.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(frames.size())), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const cv::Mat& f = frames[std::size_t(i)];
            Score& sc = scores[std::size_t(i)];
            const double truth = detail(f, scored) + DETAIL_EPS;
            if (texture) {
                cv::Mat tex = f.clone();
                _smart_fill_region(tex, hidden.x, hidden.y, hidden.width, hidden.height, strength);
                sc.texture_error = squared_error(tex, f, scored);
                sc.texture_detail = (detail(tex, scored) + DETAIL_EPS) / truth;
            }
            cv::Mat mem = f.clone();
            membrane_fill(mem, hidden);
            sc.membrane_error = squared_error(mem, f, scored);
            sc.membrane_detail = (detail(mem, scored) + DETAIL_EPS) / truth;
        }
    });
    for (const Score& sc : scores) {
        if (texture) {
            trial.texture_error += sc.texture_error;
            trial.texture_detail += sc.texture_detail;
        }
        trial.membrane_error += sc.membrane_error;
        trial.membrane_detail += sc.membrane_detail;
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
        trial.choice = trial.membrane_error <= TEXTURE_MARGIN * trial.texture_error
                           ? SpatialFill::membrane
                           : SpatialFill::texture;
    return trial;
}

void fill_one_frame(cv::Mat& frame, const std::vector<Region>& regions, double strength,
                    double at_sec) {
    if (frame.empty() || frame.type() != CV_8UC3) return;
    const cv::Rect whole(cv::Point(), frame.size());
    for (const Region& region : regions) {
        if (!region.active_at(at_sec) || region.w <= 0 || region.h <= 0) continue;
        const Region r = region.clamp(frame.cols, frame.rows);
        const cv::Rect box(r.x, r.y, r.w, r.h);
        // The window a run learns a box in: its ring and the trial's band.
        const cv::Rect window = grow(box, DEBLEND_WINDOW_MARGIN) & whole;
        const cv::Rect inner = box - window.tl();
        const FillTrial trial = trial_fill({frame(window).clone()}, inner);
        if (trial.choice == SpatialFill::membrane) {
            cv::Mat win = frame(window);
            membrane_fill(win, inner, trial.vertical);
        } else {
            process_frame(frame, {region}, MODE_SMART, strength, at_sec, nullptr);
        }
    }
}

}  // namespace core
