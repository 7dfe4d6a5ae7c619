// The still-camera cue. A semi-transparent mark of opacity a passes only 1 - a
// of whatever changes beneath it from frame to frame (film grain, water,
// people, sensor and codec noise), so the temporal high-pass energy under it
// drops to (1 - a)^2 of what its surroundings show. Pixel by pixel the change
// of a natural picture is too uneven for that to show; averaged (in logs) over
// the shape of a candidate against the pixels just around it, it does, and the
// same shape moved elsewhere in the frame says how far that contrast strays by
// chance. Candidates are a caption's strokes (the ink of the temporal mean,
// dimmed on average over the ink nearby) and a badge's area (dimmed all over),
// proposed from the even runs and judged on the odd ones.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/detect/detector_internal.h"

namespace core::detect_detail {

namespace {

// Log of the share of the change around it that a pixel of a caption's
// stroke passes at most, and a badge's area, averaged over 5 x 5 pixels.
constexpr double LOG_STROKE_DIM = -0.3;
constexpr double LOG_AREA_DIM = -0.7;
constexpr double LOG_FAINT_DIM = -0.4;
constexpr double LOG_RIM_DIM = -0.25;
// Rows of a caption's patch holding less than this share (per cent) of its
// fullest row's dimmed pixels are not part of its line.
constexpr int SPARSE_ROW_PERCENT = 20;
// The change a pixel is compared with is interpolated from its surroundings
// over this share of the frame's height: wider than a badge.
constexpr int REFERENCE_SCALE = 36;
// Keeps the logarithm of the energy finite on perfectly flat content.
constexpr float ENERGY_EPS = 0.05f;
// Gray levels at the ends of the range, where the change is cut short.
constexpr int CLIP_DARK = 3;
constexpr int CLIP_BRIGHT = 252;
// Fewest frame triples before the energy means anything.
constexpr int MIN_TRIPLES = 8;
// Energy (gray levels squared) around a candidate below which the change is
// too weak to show a dimming.
constexpr double MEASURABLE = 0.8;
// Pixels this close to a shape share its blurred edge and are not measured.
constexpr int GAP = 1;
// The contrast must fall at least this far below what the frame shows by
// chance (robust deviations): real scenery standing still among moving things
// reaches 5 to 8, marks over grain 10 and more.
constexpr double Z_NEEDED = 8.0;
// Where things pass (people, traffic), the change around a shape swings from
// frame to frame far more than grain or codec noise does, and that spread of
// the comparison keeps a mark's z low (a caption over runners reaches 2 to
// 3.5). There a lower bar holds when, frame by frame, the change inside rises
// and falls with the change around it at a constant ratio: still scenery
// among moving things does not follow at all, a mark does. Measured on the
// labelled set: marks 0.97 to 0.99 correlated with a slope of 0.89 to 0.94
// over swings of 2.8 (log energy, standard deviation over the frames);
// scenery that follows as closely swings by 2.4 at most, or around a shell
// whose change is hardly alike to the picture's beyond it (below 0.4).
constexpr double Z_BUSY = 2.2;
constexpr double SWING_BUSY = 2.5;
constexpr double FOLLOW_CORR = 0.95;
constexpr double FOLLOW_SLOPE_MIN = 0.85;
constexpr double FOLLOW_SLOPE_MAX = 1.2;
constexpr double COHERENT = 0.5;
// The same frame by frame on the pixels' own log energies: where the change
// around a shape swings at least this much, a shape whose change follows it
// less than this (correlation, slope) does not follow it at all, and is
// scenery whatever its z. Grain swings by 0.2 at most; marks kept on the
// still bar follow with a slope of 0.37 and more (opaque logos over runners,
// whose edge pixels pass some of the change), still scenery in front of
// moving things with 0.15 at most.
constexpr double SWING_SHOWS = 0.5;
constexpr double FOLLOW_NONE_CORR = 0.5;
constexpr double FOLLOW_NONE_SLOPE = 0.3;
// Scale (pixels) the change of the pixels around is interpolated over.
constexpr double FOLLOW_SIGMA = 2.5;
constexpr double RATIO_MAX = 0.75;
constexpr double SIDE_RATIO_MAX = 0.85;
// Ink of the temporal mean: pixels this far (gray levels) from their
// surroundings at this scale (pixels); the scale a stroke's dimming is averaged
// over, and the least share of ink there.
constexpr double INK_SIGMA = 2.5;
constexpr double INK_LEVEL = 8.0;
constexpr double STROKE_SIGMA = 3.0;
constexpr double INK_SHARE = 0.15;
// Places the shape is moved to, on a grid over the frame.
constexpr int NULL_GRID = 13;
// Depth of the shell of pixels around a shape that it is measured against.
constexpr int SHELL = 4;

double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

ChangeEnergy measure_change(const std::vector<FrameRun>& runs) {
    ChangeEnergy c;
    if (runs.empty() || runs[0].empty()) return c;
    const cv::Size size = runs[0][0].size();
    cv::Mat energies[2] = {cv::Mat::zeros(size, CV_32F), cv::Mat::zeros(size, CV_32F)};
    int triples[2] = {0, 0};
    cv::Mat sums[2] = {cv::Mat::zeros(size, CV_32F), cv::Mat::zeros(size, CV_32F)};
    int counts[2] = {0, 0};
    cv::Mat hp;
    cv::Mat clipped = cv::Mat::zeros(size, CV_32F);
    int frames = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const FrameRun& run = runs[r];
        for (const cv::Mat& f : run) {
            cv::accumulate(f, sums[r % 2]);
            cv::accumulate((f <= CLIP_DARK) | (f >= CLIP_BRIGHT), clipped);
            ++frames;
        }
        counts[r % 2] += static_cast<int>(run.size());
        if (run.size() < 3) continue;
        std::vector<cv::Mat> f(run.size());
        for (std::size_t t = 0; t < run.size(); ++t) run[t].convertTo(f[t], CV_32F);
        for (std::size_t t = 1; t + 1 < run.size(); ++t) {
            cv::addWeighted(f[t - 1], -0.5, f[t + 1], -0.5, 0, hp);
            hp += f[t];
            cv::accumulateSquare(hp, energies[r % 2]);
            ++triples[r % 2];
        }
    }
    c.triples = triples[0] + triples[1];
    if (std::min(triples[0], triples[1]) < MIN_TRIPLES / 2 || c.triples < MIN_TRIPLES)
        return ChangeEnergy{};
    // The high-pass of white noise has 1.5 times its variance.
    c.energy = (energies[0] + energies[1]) / (1.5 * c.triples);
    c.energy_even = energies[0] / (1.5 * triples[0]);
    c.energy_odd = energies[1] / (1.5 * triples[1]);
    c.mean = (sums[0] + sums[1]) / (counts[0] + counts[1]);
    c.mean_even = sums[0] / counts[0];
    c.mean_odd = sums[1] / counts[1];
    c.clipped = clipped / (255.0 * frames);
    cv::log(c.energy_odd + ENERGY_EPS, c.log_odd);
    c.runs = runs;
    return c;
}

namespace {

// Connected patches of `mask` of a mark's size, after joining what lies
// within a letter gap on one line; each with the mask's own pixels as its shape.
// A patch of a faint badge dimmed less at its rim than the bar grows over
// rows and columns beside it still dimmed on average, by half its height at most.
cv::Rect grow_dimmed(cv::Rect box, const cv::Mat& dim_area) {
    const cv::Rect frame(0, 0, dim_area.cols, dim_area.rows);
    const int limit = std::max(2, box.height / 2);
    auto dimmed = [&](cv::Rect strip) {
        strip &= frame;
        return !strip.empty() && cv::mean(dim_area(strip))[0] < LOG_RIM_DIM;
    };
    for (int k = 0; k < limit && dimmed({box.x, box.y - 1, box.width, 1}); ++k) {
        --box.y;
        ++box.height;
    }
    for (int k = 0; k < limit && dimmed({box.x, box.y + box.height, box.width, 1}); ++k)
        ++box.height;
    for (int k = 0; k < limit && dimmed({box.x - 1, box.y, 1, box.height}); ++k) {
        --box.x;
        ++box.width;
    }
    for (int k = 0; k < limit && dimmed({box.x + box.width, box.y, 1, box.height}); ++k)
        ++box.width;
    return box & frame;
}

// The rows of a caption's line hold many of its dimmed pixels; rows above and
// below holding few are scenery the joining took in.
cv::Rect trim_sparse_rows(const cv::Mat& shape) {
    std::vector<int> rows(static_cast<std::size_t>(shape.rows));
    int most = 0;
    for (int y = 0; y < shape.rows; ++y) {
        rows[y] = cv::countNonZero(shape.row(y));
        most = std::max(most, rows[y]);
    }
    int top = 0, bottom = shape.rows;
    while (top < bottom && rows[top] * 100 < most * SPARSE_ROW_PERCENT) ++top;
    while (bottom > top && rows[bottom - 1] * 100 < most * SPARSE_ROW_PERCENT) --bottom;
    return cv::Rect(0, top, shape.cols, bottom - top);
}

void add_patches(const cv::Mat& mask, std::vector<StillCandidate>* out,
                 const cv::Mat& dim_area = cv::Mat()) {
    const cv::Size size = mask.size();
    const int kc = std::max(3, std::min(size.width, size.height) / 60);
    cv::Mat joined;
    cv::morphologyEx(mask, joined, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, {kc + 2, 3}));
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(joined, labels, stats, centroids, 8, CV_32S);
    for (int i = 1; i < count; ++i) {
        cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
        if (box.area() > size.area() / 16 || box.height > size.height / 4) continue;
        // The shape is the dimmed pixels themselves, not the gaps the joining filled.
        cv::Mat shape = (labels(box) == i) & mask(box);
        const cv::Rect tight = cv::boundingRect(shape);
        // Smaller patches are left alone: grain clipped in a small dark or
        // bright spot, or coded more coarsely, dims as much as a faint mark does.
        if (tight.width < 12 || tight.height < 6 || tight.area() < size.area() / 800) continue;
        if (dim_area.empty()) {
            const cv::Rect kept = trim_sparse_rows(shape(tight));
            if (kept.width < 12 || kept.height < 6) continue;
            out->push_back({kept + tight.tl() + box.tl(), shape(tight)(kept).clone()});
            continue;
        }
        // A badge's area: its shape is the whole grown box. Grain that happens
        // to run calm for a while dims small filled patches by chance.
        const cv::Rect whole = grow_dimmed(tight + box.tl(), dim_area);
        if (whole.area() < size.area() / 400) continue;
        out->push_back({whole, cv::Mat(whole.size(), CV_8U, cv::Scalar(255))});
    }
}

}  // namespace

std::vector<StillCandidate> propose_still(const ChangeEnergy& c, const cv::Mat& usable,
                                          const cv::Mat& exclude) {
    std::vector<StillCandidate> out;
    if (c.mean.empty()) return out;
    const cv::Size size = c.mean.size();
    // The even runs' change against an interpolation from its surroundings,
    // with the dimmed patches left out of the interpolation once found.
    cv::Mat log_e;
    cv::log(c.energy_even + ENERGY_EPS, log_e);
    cv::GaussianBlur(log_e, log_e, cv::Size(0, 0), 0.7);
    const double sigma = std::max(8, std::min(size.width, size.height) / REFERENCE_SCALE);
    cv::Mat weight = cv::Mat::ones(size, CV_32F);
    weight.setTo(0, ~usable);
    cv::Mat reference;
    for (int pass = 0; pass < 3; ++pass) {
        cv::Mat num, den;
        cv::GaussianBlur(log_e.mul(weight), num, cv::Size(0, 0), sigma);
        cv::GaussianBlur(weight, den, cv::Size(0, 0), sigma);
        reference = num / cv::max(den, 0.05);
        cv::Mat grown_dim;
        cv::dilate((log_e - reference < LOG_AREA_DIM) & usable, grown_dim,
                   cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
        weight.setTo(1);
        weight.setTo(0, grown_dim | ~usable);
    }
    const cv::Mat dim = log_e - reference;
    const cv::Mat open = (reference > std::log(MEASURABLE)) & usable & ~exclude;
    // A caption's strokes: the ink of the temporal mean (pixels apart from
    // their surroundings), dimmed on average over the ink nearby. One stroke
    // pixel's dimming is lost in the noise of the change; a letter's is not.
    cv::Mat local;
    cv::GaussianBlur(c.mean, local, cv::Size(0, 0), INK_SIGMA);
    const cv::Mat ink = (cv::abs(c.mean - local) > INK_LEVEL) & open;
    cv::Mat ink_f, num, den;
    ink.convertTo(ink_f, CV_32F, 1.0 / 255);
    cv::GaussianBlur(dim.mul(ink_f), num, cv::Size(0, 0), STROKE_SIGMA);
    cv::GaussianBlur(ink_f, den, cv::Size(0, 0), STROKE_SIGMA);
    const cv::Mat strokes = (num < LOG_STROKE_DIM * den) & (den > INK_SHARE) & ink;
    add_patches(strokes, &out);
    // A badge's area, dimmed all over, shows averaged over a few pixels.
    // Deeply dimmed, it stands apart from calmer scenery nearby; a faint one
    // needs a lower bar, and may join scenery beside it.
    cv::Mat dim_area;
    cv::blur(dim, dim_area, cv::Size(5, 5));
    add_patches((dim_area < LOG_AREA_DIM) & open, &out);
    add_patches((dim_area < LOG_FAINT_DIM) & open, &out, dim_area);
    return out;
}

namespace {

// A shape placed at some spot, and the pixels around it it is measured against.
struct Placed {
    cv::Mat inside;  // 8U, the box's size
    cv::Mat shell;   // 8U, the box grown by SHELL on every side: pixels near the shape, not in it
};

Placed place_shape(const cv::Mat& inside) {
    Placed p;
    p.inside = inside;
    cv::Mat padded = cv::Mat::zeros(inside.rows + 2 * SHELL, inside.cols + 2 * SHELL, CV_8U);
    inside.copyTo(padded(cv::Rect(SHELL, SHELL, inside.cols, inside.rows)));
    cv::Mat near, touching;
    cv::dilate(padded, near, cv::getStructuringElement(cv::MORPH_RECT, {2 * SHELL + 1, 2 * SHELL + 1}));
    // The pixels right beside the shape share its blurred edge.
    cv::dilate(padded, touching, cv::getStructuringElement(cv::MORPH_RECT, {2 * GAP + 1, 2 * GAP + 1}));
    p.shell = near & ~touching;
    return p;
}

struct LogSums {
    double in = 0, shell = 0;
    int n_in = 0, n_shell = 0;
    double side[4] = {0, 0, 0, 0};  // the shell's parts above, below, left and right of the box
    int n_side[4] = {0, 0, 0, 0};
};

// Mean log energy over the shape put at `box` and over its shell, usable pixels only.
LogSums log_sums_at(const cv::Mat& log_e, const Placed& p, const cv::Rect& box,
                    const cv::Mat& usable) {
    LogSums s;
    const cv::Rect frame(0, 0, log_e.cols, log_e.rows);
    const cv::Rect outer(box.x - SHELL, box.y - SHELL, box.width + 2 * SHELL,
                         box.height + 2 * SHELL);
    const cv::Rect o = outer & frame;
    for (int y = o.y; y < o.y + o.height; ++y) {
        const float* e = log_e.ptr<float>(y);
        const unsigned char* u = usable.ptr<unsigned char>(y);
        const unsigned char* sh = p.shell.ptr<unsigned char>(y - outer.y);
        const int by = y - box.y;
        const unsigned char* in =
            by >= 0 && by < box.height ? p.inside.ptr<unsigned char>(by) : nullptr;
        for (int x = o.x; x < o.x + o.width; ++x) {
            if (!u[x]) continue;
            const int bx = x - box.x;
            if (in && bx >= 0 && bx < box.width && in[bx]) {
                s.in += e[x];
                ++s.n_in;
            } else if (sh[x - outer.x]) {
                s.shell += e[x];
                ++s.n_shell;
                const int k = y < box.y                ? 0
                              : y >= box.y + box.height ? 1
                              : x < box.x               ? 2
                              : x >= box.x + box.width  ? 3
                                                        : -1;
                if (k >= 0) {
                    s.side[k] += e[x];
                    ++s.n_side[k];
                }
            }
        }
    }
    return s;
}

cv::Mat dilated(const cv::Mat& m, int r) {
    cv::Mat out;
    cv::dilate(m, out, cv::getStructuringElement(cv::MORPH_RECT, {2 * r + 1, 2 * r + 1}));
    return out;
}

// The correlation and slope of ys on xs.
void regress(const std::vector<double>& xs, const std::vector<double>& ys, double* corr,
             double* slope, double* spread) {
    const std::size_t n = xs.size();
    if (n < 2) return;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += xs[i];
        my += ys[i];
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxx = 0, syy = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sxx += (xs[i] - mx) * (xs[i] - mx);
        syy += (ys[i] - my) * (ys[i] - my);
        sxy += (xs[i] - mx) * (ys[i] - my);
    }
    *corr = sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0;
    *slope = sxx > 0 ? sxy / sxx : 0;
    *spread = std::sqrt(sxx / static_cast<double>(n));
}

// Frame by frame, the change inside the shape put at `box` against the change
// in its shell: the high-pass energy of every frame triple over each (in logs),
// and, on the shell, how alike its pixels' signed change (from their temporal
// mean) is to that of the pixels beyond it, interpolated.
void follow(const ChangeEnergy& e, const Placed& p, const cv::Rect& box, const cv::Mat& usable,
            Attenuation* out) {
    // Room for the pixels beyond the shell and for their interpolation's reach.
    const int pad = 2 * SHELL + 2 * GAP + 6;
    const cv::Rect frame(0, 0, e.mean.cols, e.mean.rows);
    const cv::Rect outer(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad);
    const cv::Rect o = outer & frame;
    cv::Mat shape = cv::Mat::zeros(outer.size(), CV_8U);
    p.inside.copyTo(shape(cv::Rect(pad, pad, box.width, box.height)));
    shape = shape(o - outer.tl()).clone();
    const cv::Mat use = usable(o);
    const cv::Mat in = shape & use;
    const cv::Mat shell = dilated(shape, SHELL) & ~dilated(shape, GAP) & use;
    const cv::Mat beyond = dilated(shape, 2 * SHELL + GAP) & ~dilated(shape, SHELL + GAP) & use;
    if (cv::countNonZero(in) < 12 || cv::countNonZero(shell) < 24 || cv::countNonZero(beyond) < 24)
        return;
    cv::Mat beyond_f, den;
    beyond.convertTo(beyond_f, CV_32F, 1.0 / 255);
    cv::GaussianBlur(beyond_f, den, cv::Size(0, 0), FOLLOW_SIGMA);
    const cv::Mat judged = shell & (den > 0.02);
    const cv::Mat mean = e.mean(o);
    std::vector<double> log_in, log_shell, px_in, px_shell;
    double xy = 0, xx = 0, yy = 0;
    cv::Mat num, hp;
    for (const FrameRun& run : e.runs) {
        std::vector<cv::Mat> f(run.size());
        for (std::size_t t = 0; t < run.size(); ++t) run[t](o).convertTo(f[t], CV_32F);
        for (std::size_t t = 0; t < run.size(); ++t) {
            const cv::Mat d = f[t] - mean;
            cv::GaussianBlur(d.mul(beyond_f), num, cv::Size(0, 0), FOLLOW_SIGMA);
            const cv::Mat from_beyond = num / cv::max(den, 1e-3);
            for (int y = 0; y < d.rows; ++y) {
                const float* pd = d.ptr<float>(y);
                const float* pb = from_beyond.ptr<float>(y);
                const unsigned char* pj = judged.ptr<unsigned char>(y);
                for (int x = 0; x < d.cols; ++x)
                    if (pj[x]) {
                        xy += static_cast<double>(pd[x]) * pb[x];
                        xx += static_cast<double>(pb[x]) * pb[x];
                        yy += static_cast<double>(pd[x]) * pd[x];
                    }
            }
            if (t == 0 || t + 1 >= run.size()) continue;
            cv::addWeighted(f[t - 1], -0.5, f[t + 1], -0.5, 0, hp);
            hp += f[t];
            cv::Mat energy = hp.mul(hp), per_pixel;
            log_in.push_back(std::log(cv::mean(energy, in)[0] + ENERGY_EPS));
            log_shell.push_back(std::log(cv::mean(energy, shell)[0] + ENERGY_EPS));
            // Per pixel in logs, so that a few pixels of the moving picture
            // at the edge of a shape do not make its inside follow.
            cv::log(energy + ENERGY_EPS, per_pixel);
            px_in.push_back(cv::mean(per_pixel, in)[0]);
            px_shell.push_back(cv::mean(per_pixel, shell)[0]);
        }
    }
    out->coherence = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    regress(log_shell, log_in, &out->follow_corr, &out->follow_slope, &out->swing);
    regress(px_shell, px_in, &out->px_corr, &out->px_slope, &out->px_swing);
}

}  // namespace

Attenuation judge_attenuation(const ChangeEnergy& e, const cv::Mat& inside, const cv::Rect& box,
                              const cv::Mat& usable) {
    Attenuation out;
    if (e.log_odd.empty()) return out;
    const cv::Mat& log_e = e.log_odd;
    const Placed shape = place_shape(inside);
    const LogSums own = log_sums_at(log_e, shape, box, usable);
    if (own.n_in < 12 || own.n_shell < 24) return out;
    const double shell = own.shell / own.n_shell;
    if (shell < std::log(MEASURABLE)) return out;
    const double contrast = own.in / own.n_in - shell;
    out.ratio = std::exp(contrast);
    // A mark dims against every side of it; still scenery beside moving things
    // (a wall under swaying trees) is calm against some sides only.
    for (int k = 0; k < 4; ++k) {
        if (own.n_side[k] < 8) continue;
        if (own.in / own.n_in - own.side[k] / own.n_side[k] > std::log(SIDE_RATIO_MAX)) return out;
    }
    // The same shape elsewhere: how far the contrast strays where there is no mark.
    const cv::Size size = log_e.size();
    const int span_x = size.width - box.width - 2 * SHELL;
    const int span_y = size.height - box.height - 2 * SHELL;
    std::vector<double> others;
    for (int gy = 0; gy < NULL_GRID && span_y > 0; ++gy)
        for (int gx = 0; gx < NULL_GRID && span_x > 0; ++gx) {
            const cv::Rect at(SHELL + span_x * gx / (NULL_GRID - 1),
                              SHELL + span_y * gy / (NULL_GRID - 1), box.width, box.height);
            if (!(at & box).empty()) continue;
            const LogSums s = log_sums_at(log_e, shape, at, usable);
            if (s.n_in < 12 || s.n_shell < 24 || s.shell / s.n_shell < std::log(MEASURABLE))
                continue;
            others.push_back(s.in / s.n_in - s.shell / s.n_shell);
        }
    if (others.size() < 12) return out;
    const double centre = median_of(others);
    std::vector<double> dev;
    for (double v : others) dev.push_back(std::abs(v - centre));
    const double spread = std::max(0.05, 1.4826 * median_of(dev));
    out.z = (contrast - centre) / spread;
    const double by_ratio = clamp01((RATIO_MAX + 0.15 - out.ratio) / 0.3);
    out.score = std::min(by_ratio, clamp01((-out.z - (Z_NEEDED - 1)) / 2));
    if (out.ratio > RATIO_MAX || out.z > -Z_BUSY || e.runs.empty()) return out;
    follow(e, shape, box, usable, &out);
    // Amid passing things, a shape whose change does not follow theirs at
    // all is scenery they pass in front of or behind, however calm it is.
    const bool moving = out.px_swing >= SWING_SHOWS && out.coherence >= COHERENT;
    if (moving && (out.px_corr < FOLLOW_NONE_CORR || out.px_slope < FOLLOW_NONE_SLOPE)) {
        out.score = 0;
        return out;
    }
    const bool busy = out.coherence >= COHERENT && out.swing >= SWING_BUSY;
    const bool follows = out.follow_corr >= FOLLOW_CORR && out.follow_slope >= FOLLOW_SLOPE_MIN &&
                         out.follow_slope <= FOLLOW_SLOPE_MAX;
    out.busy = busy && follows && out.score < DETECT_CONFIDENT;
    if (out.busy) out.score = std::min(by_ratio, clamp01((-out.z - (Z_BUSY - 1)) / 2));
    return out;
}

}  // namespace core::detect_detail
