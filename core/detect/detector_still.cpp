// The still-camera cue. A semi-transparent mark of opacity a passes only 1 - a
// of whatever changes beneath it from frame to frame (film grain, water,
// people, sensor and codec noise), so the temporal high-pass energy under it
// drops to (1 - a)^2 of what its surroundings show. Pixel by pixel the change
// of a natural picture is too uneven for that to show; summed over the shape of
// a candidate (persistent edges, found by the caller) it does, and the same sum
// over the same shape moved elsewhere in the frame says how far the ratio
// strays by chance.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/detect/detector_internal.h"

namespace core::detect_detail {

namespace {

// A pixel passing less than this share of the change around it is dimmed.
constexpr double DIM_PASS = 0.8;
// Keeps the logarithm of the energy finite on perfectly flat content.
constexpr float ENERGY_EPS = 0.05f;
// Fewest frame triples before the energy means anything.
constexpr int MIN_TRIPLES = 8;
// Energy (gray levels squared) around a candidate below which the change is
// too weak to show a dimming.
constexpr double MEASURABLE = 0.8;
// Depth of the ring around a candidate, and its gap from the box (the mark's edge blurs).
constexpr int RING = 4;
constexpr int GAP = 2;
// The ratio must fall at least this far below what the frame shows by chance.
constexpr double Z_NEEDED = 5.0;
constexpr double RATIO_MAX = 0.75;
constexpr double SIDE_RATIO_MAX = 0.85;
// Edges of the temporal mean (gray levels per pixel), and how well the two
// halves of the runs agree on an edge's direction for it to count as stable.
constexpr float EDGE_LO = 3.0f;
constexpr float STABLE_AGREE = 0.8f;
// Places the shape is moved to, on a grid over the frame.
constexpr int NULL_GRID = 9;

double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

struct Sums {
    double in = 0, ring = 0;
    int n_in = 0, n_ring = 0;
    double side[4] = {0, 0, 0, 0};  // the ring's top, bottom, left and right
    int n_side[4] = {0, 0, 0, 0};
};

// Mean energy of `inside` at `box`, and of the ring around it, over usable pixels.
Sums sums_at(const cv::Mat& energy, const cv::Mat& inside, const cv::Rect& box,
             const cv::Mat& usable) {
    Sums s;
    const cv::Rect frame(0, 0, energy.cols, energy.rows);
    const cv::Rect inner(box.x - GAP, box.y - GAP, box.width + 2 * GAP, box.height + 2 * GAP);
    const cv::Rect outer(inner.x - RING, inner.y - RING, inner.width + 2 * RING,
                         inner.height + 2 * RING);
    const cv::Rect o = outer & frame;
    for (int y = o.y; y < o.y + o.height; ++y) {
        const float* e = energy.ptr<float>(y);
        const unsigned char* u = usable.ptr<unsigned char>(y);
        for (int x = o.x; x < o.x + o.width; ++x) {
            if (!u[x]) continue;
            if (box.contains({x, y})) {
                if (inside.at<unsigned char>(y - box.y, x - box.x)) {
                    s.in += e[x];
                    ++s.n_in;
                }
            } else if (!inner.contains({x, y})) {
                s.ring += e[x];
                ++s.n_ring;
                const int k = y < inner.y                   ? 0
                              : y >= inner.y + inner.height ? 1
                              : x < inner.x                 ? 2
                                                            : 3;
                s.side[k] += e[x];
                ++s.n_side[k];
            }
        }
    }
    return s;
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
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const FrameRun& run = runs[r];
        for (const cv::Mat& f : run) cv::accumulate(f, sums[r % 2]);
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
    return c;
}

std::vector<StillCandidate> propose_still(const ChangeEnergy& c, const cv::Mat& usable,
                                          const cv::Mat& exclude) {
    std::vector<StillCandidate> out;
    if (c.mean.empty()) return out;
    const cv::Size size = c.mean.size();
    // Stable edges of the temporal mean: both halves of the runs show them,
    // with the same direction.
    auto gradients = [](const cv::Mat& m, cv::Mat* gx, cv::Mat* gy) {
        cv::Mat b;
        cv::GaussianBlur(m, b, cv::Size(3, 3), 0);
        cv::Sobel(b, *gx, CV_32F, 1, 0, 3, 0.25);
        cv::Sobel(b, *gy, CV_32F, 0, 1, 3, 0.25);
    };
    cv::Mat ax, ay, bx, by, na, nb;
    gradients(c.mean_even, &ax, &ay);
    gradients(c.mean_odd, &bx, &by);
    cv::magnitude(ax, ay, na);
    cv::magnitude(bx, by, nb);
    const cv::Mat agree = (ax.mul(bx) + ay.mul(by)) / (na.mul(nb) + 1e-3f);
    cv::Mat near_edges = (agree > STABLE_AGREE) & (cv::min(na, nb) > EDGE_LO);
    cv::dilate(near_edges, near_edges, cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
    // The even runs' change against an interpolation from its surroundings,
    // with the dimmed patches left out of the interpolation once found.
    cv::Mat log_e;
    cv::log(c.energy_even + ENERGY_EPS, log_e);
    cv::GaussianBlur(log_e, log_e, cv::Size(0, 0), 1.0);
    const double sigma = std::max(4, std::min(size.width, size.height) / 40);
    cv::Mat weight = cv::Mat::ones(size, CV_32F);
    weight.setTo(0, ~usable);
    cv::Mat dimmed;
    for (int pass = 0; pass < 2; ++pass) {
        cv::Mat num, den;
        cv::GaussianBlur(log_e.mul(weight), num, cv::Size(0, 0), sigma);
        cv::GaussianBlur(weight, den, cv::Size(0, 0), sigma);
        const cv::Mat reference = num / cv::max(den, 0.05);
        dimmed = (log_e - reference < 2 * std::log(DIM_PASS)) & usable & near_edges &
                 (reference > std::log(MEASURABLE));
        cv::Mat grown_dim;
        cv::dilate(dimmed, grown_dim, cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
        weight.setTo(1);
        weight.setTo(0, grown_dim | ~usable);
    }
    dimmed.setTo(0, exclude);
    // Letters of a caption join into one patch.
    const int kc = std::max(3, std::min(size.width, size.height) / 60);
    cv::morphologyEx(dimmed, dimmed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, {kc + 2, kc}));
    cv::morphologyEx(dimmed, dimmed, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, {2, 2}));
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(dimmed, labels, stats, centroids, 8, CV_32S);
    for (int i = 1; i < count; ++i) {
        const cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                           stats.at<int>(i, cv::CC_STAT_WIDTH),
                           stats.at<int>(i, cv::CC_STAT_HEIGHT));
        // Smaller patches are left alone: grain clipped in a small dark or
        // bright spot, or coded more coarsely, dims as much as a faint mark does.
        if (box.width < 12 || box.height < 6 || box.area() < size.area() / 800) continue;
        if (box.area() > size.area() / 16 || box.height > size.height / 4) continue;
        out.push_back({box, labels(box) == i});
    }
    return out;
}

Attenuation judge_attenuation(const ChangeEnergy& e, const cv::Mat& inside, const cv::Rect& box,
                              const cv::Mat& usable) {
    Attenuation out;
    if (e.energy.empty()) return out;
    const cv::Mat& energy = e.energy_odd;
    if (energy.empty()) return out;
    const Sums own = sums_at(energy, inside, box, usable);
    if (own.n_in < 12 || own.n_ring < 24) return out;
    const double ring = own.ring / own.n_ring;
    if (ring < MEASURABLE) return out;
    const double eps = 0.05;
    out.ratio = (own.in / own.n_in + eps) / (ring + eps);
    // A mark dims against every side of it; still scenery beside moving things
    // (a wall under swaying trees) is calm against some sides only.
    double worst = 0;
    for (int k = 0; k < 4; ++k) {
        if (own.n_side[k] < 8) continue;
        worst = std::max(worst, (own.in / own.n_in + eps) / (own.side[k] / own.n_side[k] + eps));
    }
    if (worst > SIDE_RATIO_MAX) return out;
    // The same shape elsewhere: how far the ratio strays where there is no mark.
    const cv::Size size = energy.size();
    const int span_x = size.width - box.width - 2 * (GAP + RING);
    const int span_y = size.height - box.height - 2 * (GAP + RING);
    std::vector<double> logs;
    for (int gy = 0; gy < NULL_GRID && span_y > 0; ++gy)
        for (int gx = 0; gx < NULL_GRID && span_x > 0; ++gx) {
            const cv::Rect at(GAP + RING + span_x * gx / (NULL_GRID - 1),
                              GAP + RING + span_y * gy / (NULL_GRID - 1), box.width, box.height);
            if (!(at & box).empty()) continue;
            const Sums s = sums_at(energy, inside, at, usable);
            if (s.n_in < 12 || s.n_ring < 24 || s.ring / s.n_ring < MEASURABLE) continue;
            logs.push_back(std::log((s.in / s.n_in + eps) / (s.ring / s.n_ring + eps)));
        }
    if (logs.size() < 12) return out;
    const double centre = median_of(logs);
    std::vector<double> dev;
    for (double v : logs) dev.push_back(std::abs(v - centre));
    const double spread = std::max(0.05, 1.4826 * median_of(dev));
    out.z = (std::log(out.ratio) - centre) / spread;
    out.score = std::min(clamp01((RATIO_MAX + 0.15 - out.ratio) / 0.3),
                         clamp01((-out.z - (Z_NEEDED - 1)) / 2));
    return out;
}

}  // namespace core::detect_detail
