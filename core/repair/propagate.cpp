// The propagation of the picture into opaque marks from other frames: see propagate.h.
#include "core/repair/propagate.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/repair/deblend.h"
#include "core/repair/rect_grow.h"

namespace core {

namespace {

// Flow samples kept for the affine fit, and ring pixels for the checks: more
// add cost, not accuracy.
constexpr std::size_t MAX_FIT_POINTS = 600;
constexpr std::size_t MAX_VERIFY_POINTS = 800;
constexpr int RANSAC_ITERATIONS = 300;
// The ring a source frame is checked on: visible pixels from 2 to 10 px
// outside the hole.
constexpr int VERIFY_IN = 2;
constexpr int VERIFY_OUT = 10;
// Fewest ring pixels that must land visible in the source frame for a check.
constexpr int MIN_VERIFY = 24;
// Consecutive frames are linked when the ring warped from one to the other
// is within this mean absolute luma error, or correlates at least this well
// with a mean shift of at most that (flat rings have no correlation to speak
// of): a cut breaks the link. The pine in the wind links at 0.92 to 0.97, a
// handheld trail at 0.98 and more; another shot correlates near 0.
constexpr double AGREE_ERROR = 3.0;
constexpr double AGREE_NCC = 0.85;
constexpr double AGREE_SHIFT = 6.0;
// A source frame further away is checked against the current frame the same
// way, with looser bounds: over dozens of frames a handheld ring drifts by a
// fraction of a pixel, changes its exposure and its perspective, and its
// correlation falls slowly (hikers: 0.93 after 70 frames, the pine in the
// wind: 0.8 after 30), while what it brings still beats any guess by far.
// The exposure's drift is taken out of what the source gives (see recover).
constexpr double SOURCE_NCC = 0.7;
constexpr double SOURCE_SHIFT = 16.0;
// Every third ring pixel serves the source checks: one per frame traced and
// frame repaired, where a third of the ring judges as well.
constexpr int SOURCE_STRIDE = 3;
// Gauss-Newton steps refining a fit, and the residual (grey levels) beyond
// which a point's weight falls.
constexpr int REFINE_ITERATIONS = 6;
constexpr double REFINE_HUBER = 12.0;
// Least mean squared luma gradient (grey levels per pixel, squared) of a ring
// whose motion can be measured: in the weakest direction for the motion both
// ways, in the strongest for the motion across a one-way texture.
constexpr double MIN_TEXTURE = 4.0;
// The Marquardt damping of a ring textured one way only: the share of its
// own curvature added to each parameter's (a wire crossing the highway's sky:
// the links across its passage hold; the snug opaque box's temporal PSNR
// 36.95 dB undamped-and-refused, 36.95 at 2.0, 38.83 at 0.5, 40.10 at 0.1;
// PSNR 32.79, 32.79, 33.98, 34.95).
constexpr double EDGE_DAMPING = 0.1;
// Links of that kind a trace crosses at most: a wire passes the box in a few
// frames, while over dozens the guessed motion along a time-lapse's petal
// edges drifts, and what it brings pops (flower, loose opaque box: temporal
// PSNR 46.39 -> 40.85 dB with no bound, at a damping of 0.5).
constexpr int MAX_WEAK_LINKS = 3;

// Pixels of `area` whose distance outside `hole` lies in [in, out)
// (Chebyshev), every `step`-th kept so that at most `most` remain.
std::vector<cv::Point> band(cv::Rect hole, cv::Rect area, int in, int out, std::size_t most) {
    const cv::Rect inner = grow(hole, in);
    const cv::Rect outer = grow(hole, out) & area;
    std::vector<cv::Point> all;
    for (int y = outer.y; y < outer.y + outer.height; ++y)
        for (int x = outer.x; x < outer.x + outer.width; ++x)
            if (!inner.contains({x, y})) all.emplace_back(x, y);
    if (all.size() <= most) return all;
    std::vector<cv::Point> kept;
    kept.reserve(most);
    const double step = double(all.size()) / double(most);
    for (std::size_t i = 0; i < most; ++i) kept.push_back(all[std::size_t(i * step)]);
    return kept;
}

float bilinear(const cv::Mat& m, double x, double y) {
    const int x0 = std::min(static_cast<int>(x), m.cols - 2);
    const int y0 = std::min(static_cast<int>(y), m.rows - 2);
    const float fx = static_cast<float>(x - x0);
    const float fy = static_cast<float>(y - y0);
    const uchar* r0 = m.ptr<uchar>(y0) + x0;
    const uchar* r1 = m.ptr<uchar>(y0 + 1) + x0;
    const float top = r0[0] + fx * (r0[1] - r0[0]);
    const float bottom = r1[0] + fx * (r1[1] - r1[0]);
    return top + fy * (bottom - top);
}

cv::Vec3f bilinear3(const cv::Mat& m, double x, double y) {
    const int x0 = std::min(static_cast<int>(x), m.cols - 2);
    const int y0 = std::min(static_cast<int>(y), m.rows - 2);
    const float fx = static_cast<float>(x - x0);
    const float fy = static_cast<float>(y - y0);
    const cv::Vec3b* r0 = m.ptr<cv::Vec3b>(y0) + x0;
    const cv::Vec3b* r1 = m.ptr<cv::Vec3b>(y0 + 1) + x0;
    cv::Vec3f out;
    for (int k = 0; k < 3; ++k) {
        const float top = r0[0][k] + fx * (r0[1][k] - r0[0][k]);
        const float bottom = r1[0][k] + fx * (r1[1][k] - r1[0][k]);
        out[k] = top + fy * (bottom - top);
    }
    return out;
}

bool inside(const cv::Mat& m, cv::Point2d q) {
    return q.x >= 0 && q.y >= 0 && q.x <= m.cols - 1 && q.y <= m.rows - 1;
}

// Solves the 3 x 3 system `a` x = `b` by Cramer's rule; false when singular.
bool solve3(const double a[9], const double b[3], double x[3]) {
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    if (std::abs(det) < 1e-9) return false;
    for (int c = 0; c < 3; ++c) {
        double m[9];
        std::copy(a, a + 9, m);
        for (int r = 0; r < 3; ++r) m[3 * r + c] = b[r];
        x[c] = (m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                m[2] * (m[3] * m[7] - m[4] * m[6])) /
               det;
    }
    return true;
}

// Least-squares affine map through the points `idx` of from -> to.
bool least_squares(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                   const std::vector<int>& idx, Affine& out) {
    // Centred for conditioning.
    double cx = 0;
    double cy = 0;
    for (int i : idx) {
        cx += from[i].x;
        cy += from[i].y;
    }
    cx /= double(idx.size());
    cy /= double(idx.size());
    double a[9] = {0};
    double bx[3] = {0};
    double by[3] = {0};
    for (int i : idx) {
        const double v[3] = {from[i].x - cx, from[i].y - cy, 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) a[3 * r + c] += v[r] * v[c];
            bx[r] += v[r] * to[i].x;
            by[r] += v[r] * to[i].y;
        }
    }
    double px[3];
    double py[3];
    if (!solve3(a, bx, px) || !solve3(a, by, py)) return false;
    out.m[0] = px[0];
    out.m[1] = px[1];
    out.m[2] = px[2] - px[0] * cx - px[1] * cy;
    out.m[3] = py[0];
    out.m[4] = py[1];
    out.m[5] = py[2] - py[0] * cx - py[1] * cy;
    return true;
}

void inliers_of(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                const Affine& map, double threshold, std::vector<int>& out) {
    out.clear();
    const double t2 = threshold * threshold;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const cv::Point2d q = map(cv::Point2d(from[i]));
        const double dx = q.x - to[i].x;
        const double dy = q.y - to[i].y;
        if (dx * dx + dy * dy <= t2) out.push_back(static_cast<int>(i));
    }
}

// The luma at half size with the hole replaced by the membrane of its
// one-pixel ring, so that the mark's edges do not pull the motion estimate.
// The flow runs at half size; the refinement at full size restores its precision.
cv::Mat hidden_half(const cv::Mat& luma, cv::Rect hole) {
    cv::Mat half;
    cv::pyrDown(luma, half);
    const cv::Rect h(hole.x / 2, hole.y / 2, (hole.x + hole.width + 1) / 2 - hole.x / 2,
                     (hole.y + hole.height + 1) / 2 - hole.y / 2);
    const cv::Rect area = grow(h, 1) & cv::Rect(cv::Point(), half.size());
    cv::Mat f;
    half(area).convertTo(f, CV_32F);
    cv::Mat unknown = cv::Mat::zeros(area.size(), CV_8U);
    unknown((h & area) - area.tl()).setTo(255);
    const cv::Mat filled = laplace_fill(f, unknown);
    filled((h & area) - area.tl()).convertTo(half(h & area), CV_8U);
    return half;
}

// Refines `map` (points of `a` to points of `b`) by Gauss-Newton on the
// luma of the ring points `pts`: the flow's fit is good to a tenth of a
// pixel, and traces compose dozens of them. Points landing on the hole of
// `b` (hidden by its membrane) are left out; large residuals (things moving
// on their own) weigh less. False when the ring has too little texture to
// pin the motion down.
bool refine(const cv::Mat& a, const cv::Mat& b, const std::vector<cv::Point>& pts, cv::Rect hole,
            Affine& map, bool& one_way) {
    one_way = false;
    const cv::Rect covered = grow(hole, 2);
    double cx = 0;
    double cy = 0;
    for (const cv::Point& p : pts) {
        cx += p.x;
        cy += p.y;
    }
    if (pts.empty()) return false;
    cx /= double(pts.size());
    cy /= double(pts.size());
    for (int it = 0; it < REFINE_ITERATIONS; ++it) {
        cv::Matx66d h = cv::Matx66d::zeros();
        cv::Vec6d g = cv::Vec6d::all(0);
        int n = 0;
        double xx = 0;  // mean squared centred coordinates of the points used
        double yy = 0;
        for (const cv::Point& p : pts) {
            const cv::Point2d q = map(cv::Point2d(p));
            if (q.x < 1 || q.y < 1 || q.x > b.cols - 2 || q.y > b.rows - 2) continue;
            if (q.x > covered.x - 1 && q.x < covered.x + covered.width && q.y > covered.y - 1 &&
                q.y < covered.y + covered.height)
                continue;
            const double r = bilinear(b, q.x, q.y) - a.at<uchar>(p);
            const double gx = 0.5 * (bilinear(b, q.x + 1, q.y) - bilinear(b, q.x - 1, q.y));
            const double gy = 0.5 * (bilinear(b, q.x, q.y + 1) - bilinear(b, q.x, q.y - 1));
            const double w = std::abs(r) <= REFINE_HUBER ? 1.0 : REFINE_HUBER / std::abs(r);
            const double x = p.x - cx;
            const double y = p.y - cy;
            xx += x * x;
            yy += y * y;
            const cv::Vec6d j(gx * x, gx * y, gx, gy * x, gy * y, gy);
            for (int u = 0; u < 6; ++u) {
                g[u] += w * j[u] * r;
                for (int v = u; v < 6; ++v) h(u, v) += w * j[u] * j[v];
            }
            ++n;
        }
        if (n < MIN_VERIFY) return false;
        xx /= n;
        yy /= n;
        // A ring without texture (a flat sky) pins no motion down. One with
        // texture in one direction only (a wire across a flat sky) pins the
        // motion across it: along it the picture looks the same wherever the
        // map puts it, so the steps are damped there (Marquardt) and that
        // part of the map stays the flow's.
        const double sxx = h(2, 2) / n;
        const double syy = h(5, 5) / n;
        const double sxy = h(2, 5) / n;
        const double least =
            0.5 * (sxx + syy - std::sqrt((sxx - syy) * (sxx - syy) + 4 * sxy * sxy));
        const double most = sxx + syy - least;
        if (most < MIN_TEXTURE) return false;
        for (int u = 0; u < 6; ++u)
            for (int v = 0; v < u; ++v) h(u, v) = h(v, u);
        if (least < MIN_TEXTURE) {
            // A texture with no gradient at all one way leaves those
            // parameters without curvature: a floor keeps the step defined.
            one_way = true;
            const double floor[6] = {xx, yy, 1, xx, yy, 1};
            for (int u = 0; u < 6; ++u)
                h(u, u) = h(u, u) * (1.0 + EDGE_DAMPING) + 1e-3 * n * floor[u];
        }
        cv::Vec6d d;
        if (!cv::solve(h, -g, d, cv::DECOMP_CHOLESKY)) return false;
        // The step is in centred coordinates: x' = (m0 + d0)(x) ... with x = p - c.
        map.m[0] += d[0];
        map.m[1] += d[1];
        map.m[2] += d[2] - d[0] * cx - d[1] * cy;
        map.m[3] += d[3];
        map.m[4] += d[4];
        map.m[5] += d[5] - d[3] * cx - d[4] * cy;
        if (std::abs(d[2]) + std::abs(d[5]) < 1e-3) break;
    }
    return true;
}

}  // namespace

cv::Rect propagation_roi(cv::Rect hole, cv::Size frame) {
    return grow(hole, std::max(48, hole.height)) & cv::Rect(cv::Point(), frame);
}

Affine Affine::after(const Affine& f) const {
    Affine r;
    r.m[0] = m[0] * f.m[0] + m[1] * f.m[3];
    r.m[1] = m[0] * f.m[1] + m[1] * f.m[4];
    r.m[2] = m[0] * f.m[2] + m[1] * f.m[5] + m[2];
    r.m[3] = m[3] * f.m[0] + m[4] * f.m[3];
    r.m[4] = m[3] * f.m[1] + m[4] * f.m[4];
    r.m[5] = m[3] * f.m[2] + m[4] * f.m[5] + m[5];
    return r;
}

AffineFit fit_affine(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                     double threshold) {
    AffineFit fit;
    const int n = static_cast<int>(std::min(from.size(), to.size()));
    if (n < 12) return fit;
    cv::RNG rng(0x5eed);  // fixed: the same flow gives the same fit
    std::vector<int> best;
    std::vector<int> current;
    int iterations = RANSAC_ITERATIONS;
    for (int it = 0; it < iterations; ++it) {
        const int i0 = rng.uniform(0, n);
        const int i1 = rng.uniform(0, n);
        const int i2 = rng.uniform(0, n);
        if (i0 == i1 || i1 == i2 || i0 == i2) continue;
        const cv::Point2f a = from[i0];
        const cv::Point2f b = from[i1];
        const cv::Point2f c = from[i2];
        if (std::abs((b - a).cross(c - a)) < 4.0f) continue;  // nearly collinear
        Affine map;
        if (!least_squares(from, to, {i0, i1, i2}, map)) continue;
        inliers_of(from, to, map, threshold, current);
        if (current.size() > best.size()) {
            best.swap(current);
            // Enough tries for a 99.5 % chance of an all-inlier sample.
            const double w = double(best.size()) / n;
            const double need = std::log(0.005) / std::log(std::max(1e-9, 1.0 - w * w * w));
            iterations = std::min(iterations, static_cast<int>(std::ceil(need)) + it + 1);
        }
    }
    if (best.size() < 12 || best.size() * 4 < static_cast<std::size_t>(n)) return fit;
    Affine refit;
    if (!least_squares(from, to, best, refit)) return fit;
    inliers_of(from, to, refit, threshold, current);
    if (current.size() >= best.size() && least_squares(from, to, current, fit.map)) {
        fit.inliers = static_cast<int>(current.size());
    } else {
        fit.map = refit;
        fit.inliers = static_cast<int>(best.size());
    }
    fit.ok = true;
    return fit;
}

Propagator::Propagator(cv::Rect roi, cv::Rect hole, PropagationSettings settings)
    : _roi(roi), _hole((hole & roi) - roi.tl()), _s(settings) {
    const std::size_t per_frame = std::size_t(roi.area()) * 17 / 4;
    const long long fit = per_frame > 0 ? (long long)(_s.max_bytes / per_frame) : 1;
    _k = static_cast<int>(std::clamp<long long>((fit - 1) / 2, 0, std::max(0, _s.lookahead)));
    const cv::Rect area(cv::Point(), roi.size());
    _fit_ring = band(_hole, area, _s.ring_in, _s.ring_out, MAX_FIT_POINTS);
    _verify_ring = band(_hole, area, VERIFY_IN, VERIFY_OUT, MAX_VERIFY_POINTS);
    _dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
}

Propagator::~Propagator() = default;

std::size_t Propagator::memory() const {
    std::size_t bytes = 0;
    for (const Frame& f : _frames)
        bytes += f.bgr.total() * f.bgr.elemSize() + f.luma.total() * f.luma.elemSize() +
                 f.half.total() * f.half.elemSize();
    return bytes;
}

const Propagator::Frame* Propagator::frame(long long i) const {
    const long long first = _pushed - static_cast<long long>(_frames.size());
    if (i < first || i >= _pushed) return nullptr;
    return &_frames[static_cast<std::size_t>(i - first)];
}

Propagator::RingMatch Propagator::match(const Frame& a, const Frame& b, const Affine& map,
                                        int stride) const {
    // The ring of `a` against where the motion puts it in `b`, over the
    // pixels that land visible (outside the hole) inside the region.
    const cv::Rect covered = grow(_hole, 1);
    double sa = 0;
    double sb = 0;
    double saa = 0;
    double sbb = 0;
    double sab = 0;
    double err = 0;
    int n = 0;
    for (std::size_t i = 0; i < _verify_ring.size(); i += std::size_t(stride)) {
        const cv::Point p = _verify_ring[i];
        const cv::Point2d q = map(cv::Point2d(p));
        if (!inside(b.luma, q)) continue;
        if (q.x > covered.x - 1 && q.x < covered.x + covered.width && q.y > covered.y - 1 &&
            q.y < covered.y + covered.height)
            continue;
        const double va = a.luma.at<uchar>(p);
        const double vb = bilinear(b.luma, q.x, q.y);
        sa += va;
        sb += vb;
        saa += va * va;
        sbb += vb * vb;
        sab += va * vb;
        err += std::abs(va - vb);
        ++n;
    }
    RingMatch m;
    m.n = n;
    if (n == 0) return m;
    m.err = err / n;
    const double ma = sa / n;
    const double mb = sb / n;
    const double va = saa / n - ma * ma;
    const double vb = sbb / n - mb * mb;
    m.shift = ma - mb;
    m.ncc = va < 1 || vb < 1 ? 0.0 : (sab / n - ma * mb) / std::sqrt(va * vb);
    return m;
}

bool Propagator::agrees(const RingMatch& m, double ncc, double shift) {
    // Too little of the ring visible to judge: the pairwise checks stand.
    if (m.n < MIN_VERIFY) return true;
    if (m.err <= AGREE_ERROR) return true;
    return m.ncc >= ncc && std::abs(m.shift) <= shift;
}

void Propagator::link(Frame& a, Frame& b, cv::DISOpticalFlow& dis) const {
    // Flow both ways between consecutive frames, completed inside the hole by
    // the affine motion of the ring around it.
    bool one_way[2] = {false, false};
    const auto motion = [&](const Frame& from, const Frame& to, Affine& out, bool& weak) {
        cv::Mat flow;
        dis.calc(from.half, to.half, flow);
        std::vector<cv::Point2f> p;
        std::vector<cv::Point2f> q;
        p.reserve(_fit_ring.size());
        q.reserve(_fit_ring.size());
        for (const cv::Point& s : _fit_ring) {
            const cv::Point h(std::min(s.x / 2, flow.cols - 1), std::min(s.y / 2, flow.rows - 1));
            const cv::Point2f d = flow.at<cv::Point2f>(h) * 2.0f;
            p.emplace_back(float(s.x), float(s.y));
            q.emplace_back(float(s.x) + d.x, float(s.y) + d.y);
        }
        // At half size the flow is good to a pixel; the refinement does the rest.
        const AffineFit fit = fit_affine(p, q, std::max(_s.ransac_px, 1.0));
        out = fit.map;
        return fit.ok && refine(from.luma, to.luma, _fit_ring, _hole, out, weak);
    };
    a.next_ok = motion(a, b, a.to_next, one_way[0]) &&
                agrees(match(a, b, a.to_next, 1), AGREE_NCC, AGREE_SHIFT);
    b.prev_ok = motion(b, a, b.to_prev, one_way[1]) &&
                agrees(match(b, a, b.to_prev, 1), AGREE_NCC, AGREE_SHIFT);
    a.next_weak = b.prev_weak = one_way[0] || one_way[1];
    // A cut or a failed fit either way breaks the link both ways.
    const bool ok = a.next_ok && b.prev_ok;
    a.next_ok = ok;
    b.prev_ok = ok;
}

Propagator::Frame Propagator::planes(const cv::Mat& crop) const {
    CV_Assert(crop.type() == CV_8UC3 && crop.size() == _roi.size());
    Frame f;
    f.bgr = crop.clone();
    cv::cvtColor(f.bgr, f.luma, cv::COLOR_BGR2GRAY);
    f.half = hidden_half(f.luma, _hole);
    return f;
}

void Propagator::keep(Frame f) {
    _frames.push_back(std::move(f));
    ++_pushed;
    while (_frames.size() > static_cast<std::size_t>(2 * _k + 1)) _frames.pop_front();
}

void Propagator::push(const cv::Mat& crop) {
    Frame f = planes(crop);
    if (!_frames.empty()) link(_frames.back(), f, *_dis);
    keep(std::move(f));
}

void Propagator::push(const std::vector<cv::Mat>& crops) {
    if (crops.size() < 2) {
        for (const cv::Mat& c : crops) push(c);
        return;
    }
    // Link i joins frame i - 1 (the last one held for the first) to frame i.
    // A link writes the next-side fields of its first frame and the
    // previous-side fields of its second, so the links touch disjoint fields.
    const int n = static_cast<int>(crops.size());
    std::vector<Frame> fresh(crops.size());
    const bool linked = !_frames.empty();
    // A flow object per stripe: DIS keeps buffers between calls, not results.
    const int stripes = std::min(n, std::max(1, cv::getNumThreads()));
    std::vector<cv::Ptr<cv::DISOpticalFlow>> dis(static_cast<std::size_t>(stripes));
    for (auto& d : dis) d = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) fresh[std::size_t(i)] = planes(crops[std::size_t(i)]);
    });
    cv::parallel_for_(
        cv::Range(0, stripes),
        [&](const cv::Range& r) {
            for (int s = r.start; s < r.end; ++s)
                for (int i = s; i < n; i += stripes) {
                    if (i == 0 && !linked) continue;
                    Frame& a = i == 0 ? _frames.back() : fresh[std::size_t(i - 1)];
                    link(a, fresh[std::size_t(i)], *dis[std::size_t(s)]);
                }
        },
        stripes);
    for (Frame& f : fresh) keep(std::move(f));
}

Recovery Propagator::recover(long long t) const {
    Recovery rec;
    rec.roi = _roi;
    rec.hole = _hole;
    rec.values = cv::Mat::zeros(_roi.size(), CV_8UC3);
    rec.mask = cv::Mat::zeros(_roi.size(), CV_8U);
    rec.offset = cv::Mat::zeros(_roi.size(), CV_32S);
    rec.hidden = _hole.area();
    const Frame* cur = frame(t);
    if (!cur || _hole.empty()) return rec;
    rec.prev_ok = cur->prev_ok && frame(t - 1) != nullptr;
    rec.to_prev = cur->to_prev;

    const int w = _hole.width;
    const int n = _hole.area();
    // Per hole pixel and direction: the frame distance found and the value there.
    std::vector<int> dist[2] = {std::vector<int>(n, 0), std::vector<int>(n, 0)};
    std::vector<cv::Vec3f> val[2] = {std::vector<cv::Vec3f>(n), std::vector<cv::Vec3f>(n)};
    const double x_lo = _hole.x - _s.exit_px;
    const double y_lo = _hole.y - _s.exit_px;
    const double x_hi = _hole.x + _hole.width - 1 + _s.exit_px;
    const double y_hi = _hole.y + _hole.height - 1 + _s.exit_px;
    const cv::Point2d corners[4] = {{double(_hole.x), double(_hole.y)},
                                    {double(_hole.x + w - 1), double(_hole.y)},
                                    {double(_hole.x), double(_hole.y + _hole.height - 1)},
                                    {double(_hole.x + w - 1), double(_hole.y + _hole.height - 1)}};
    const int rows = _hole.height;
    // A point stays hidden while it maps inside the hole grown by exit_px.
    const auto hidden = [&](const Affine& m, double x, double y) {
        const cv::Point2d q = m(cv::Point2d(x, y));
        return q.x > x_lo && q.x < x_hi && q.y > y_lo && q.y < y_hi;
    };
    for (int dir = 0; dir < 2; ++dir) {
        const int sign = dir == 0 ? 1 : -1;
        // The points still hidden: per row of the hole, an interval of its
        // columns [lo, hi]. Each frame keeps those whose image under an
        // affine map lies inside a rectangle, an interval of every row, so
        // the intersection over the frames stays one.
        std::vector<int> lo(std::size_t(rows), _hole.x);
        std::vector<int> hi(std::size_t(rows), _hole.x + w - 1);
        std::vector<int> new_lo(static_cast<std::size_t>(rows));
        std::vector<int> new_hi(static_cast<std::size_t>(rows));
        int open_rows = rows;
        int weak_links = 0;
        Affine to_src;  // points of frame t in the source frame
        const Frame* prev = cur;
        for (int k = 1; k <= _k && open_rows > 0; ++k) {
            const Frame* src = frame(t + sign * k);
            if (!src) break;
            const bool linked = dir == 0 ? prev->next_ok : prev->prev_ok;
            if (!linked) break;
            // Along a one-way texture the motion is the flow's guess, whose
            // error the trace composes: a few such links at most.
            if ((dir == 0 ? prev->next_weak : prev->prev_weak) && ++weak_links > MAX_WEAK_LINKS)
                break;
            to_src = (dir == 0 ? prev->to_next : prev->to_prev).after(to_src);
            prev = src;
            // Whether any point of the hole can have left it yet.
            double most = 0;
            for (const cv::Point2d& c : corners) {
                const cv::Point2d d = to_src(c) - c;
                most = std::max({most, std::abs(d.x), std::abs(d.y)});
            }
            if (most < _s.exit_px) continue;
            // The columns that stay hidden in this frame, row by row: the
            // bounds solved from the map, then settled by the test itself.
            bool leaves = false;
            for (int r = 0; r < rows; ++r) {
                const int l = lo[std::size_t(r)];
                const int h = hi[std::size_t(r)];
                if (l > h) continue;
                const double y = _hole.y + r;
                double a_lo = l - 1.0;
                double a_hi = h + 1.0;
                const double bounds[2][3] = {
                    {to_src.m[0], to_src.m[1] * y + to_src.m[2], 0},
                    {to_src.m[3], to_src.m[4] * y + to_src.m[5], 1}};
                for (const auto& b : bounds) {
                    const double lim_lo = b[2] == 0 ? x_lo : y_lo;
                    const double lim_hi = b[2] == 0 ? x_hi : y_hi;
                    if (std::abs(b[0]) < 1e-12) {
                        if (!(b[1] > lim_lo && b[1] < lim_hi)) a_hi = a_lo - 1;
                        continue;
                    }
                    double u = (lim_lo - b[1]) / b[0];
                    double v = (lim_hi - b[1]) / b[0];
                    if (u > v) std::swap(u, v);
                    a_lo = std::max(a_lo, u);
                    a_hi = std::min(a_hi, v);
                }
                int sl = l;
                int sr = l - 1;  // empty
                if (a_lo <= a_hi) {
                    sl = std::clamp(static_cast<int>(std::floor(a_lo)), l, h + 1);
                    while (sl <= h && !hidden(to_src, sl, y)) ++sl;
                    while (sl > l && hidden(to_src, sl - 1, y)) --sl;
                    if (sl <= h) {
                        sr = std::clamp(static_cast<int>(std::ceil(a_hi)), sl, h);
                        while (sr >= sl && !hidden(to_src, sr, y)) --sr;
                        while (sr < h && hidden(to_src, sr + 1, y)) ++sr;
                    }
                }
                if (sr < sl) {
                    sl = h + 1;
                    sr = h;
                }
                new_lo[std::size_t(r)] = sl;
                new_hi[std::size_t(r)] = sr;
                if (sl != l || sr != h) leaves = true;
            }
            if (!leaves) continue;
            // Something is taken from this frame: it must show the same scene.
            const RingMatch m = match(*cur, *src, to_src, SOURCE_STRIDE);
            if (!agrees(m, SOURCE_NCC, SOURCE_SHIFT)) break;
            // Exposure drifts over the frames (hikers: 5 grey levels in 70):
            // the source's values are moved by the ring's mean shift.
            const float comp = m.n >= MIN_VERIFY ? static_cast<float>(m.shift) : 0.0f;
            const auto take = [&](int x, double y) {
                const cv::Point2d q = to_src(cv::Point2d(x, y));
                if (!inside(src->bgr, q)) return;  // left the region: lost this way
                const int i = static_cast<int>(y - _hole.y) * w + (x - _hole.x);
                dist[dir][i] = k;
                val[dir][i] = bilinear3(src->bgr, q.x, q.y) + cv::Vec3f(comp, comp, comp);
            };
            for (int r = 0; r < rows; ++r) {
                const int l = lo[std::size_t(r)];
                const int h = hi[std::size_t(r)];
                if (l > h) continue;
                const double y = _hole.y + r;
                const int sl = new_lo[std::size_t(r)];
                const int sr = new_hi[std::size_t(r)];
                for (int x = l; x < std::min(sl, h + 1); ++x) take(x, y);
                for (int x = std::max(sr + 1, sl); x <= h; ++x) take(x, y);
                lo[std::size_t(r)] = sl;
                hi[std::size_t(r)] = sr;
                if (sl > sr) --open_rows;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        const int f = dist[0][i];
        const int b = dist[1][i];
        if (!f && !b) continue;
        cv::Vec3f v;
        int off = 0;
        if (f && (!b || f < b)) {
            v = val[0][i];
            off = f;
        } else if (b && (!f || b < f)) {
            v = val[1][i];
            off = -b;
        } else {
            v = (val[0][i] + val[1][i]) * 0.5f;
            off = f;
        }
        const cv::Point p(_hole.x + i % w, _hole.y + i / w);
        rec.values.at<cv::Vec3b>(p) =
            cv::Vec3b(cv::saturate_cast<uchar>(v[0]), cv::saturate_cast<uchar>(v[1]),
                      cv::saturate_cast<uchar>(v[2]));
        rec.mask.at<uchar>(p) = 255;
        rec.offset.at<int>(p) = off;
        ++rec.recovered;
    }
    return rec;
}

namespace {

// Blends the guessed pixels of `filled` (window coordinates, CV_32FC3) with
// the previous frame's fill carried along the motion: fully `weight` deep in
// the guessed part, nothing next to the known pixels, so no seam appears
// where the membrane meets them; the recovered pixels by `recovered_weight`.
// `shift`: window to region coordinates.
void steady(cv::Mat& filled, const cv::Mat& unknown, cv::Rect hole, cv::Point shift,
            const FillPrior& prior) {
    const cv::Rect area = grow(hole, 1) & cv::Rect(cv::Point(), unknown.size());
    cv::Mat dist;
    cv::distanceTransform(unknown(area), dist, cv::DIST_L2, 3);
    const cv::Rect valid = prior.area & cv::Rect(cv::Point(), prior.bgr.size());
    if (valid.width < 2 || valid.height < 2) return;
    const cv::Mat src = prior.bgr(valid);
    for (int r = hole.y; r < hole.y + hole.height; ++r) {
        const uchar* u = unknown.ptr<uchar>(r);
        const float* d = dist.ptr<float>(r - area.y) - area.x;
        cv::Vec3f* out = filled.ptr<cv::Vec3f>(r);
        for (int c = hole.x; c < hole.x + hole.width; ++c) {
            const double a = u[c] ? prior.weight * std::min(1.0, d[c] / prior.reach)
                                  : prior.recovered_weight;
            if (a <= 0) continue;
            const cv::Point2d q = prior.to_prev(cv::Point2d(c + shift.x, r + shift.y)) -
                                  cv::Point2d(valid.tl());
            if (!inside(src, q)) continue;
            const cv::Vec3f p = bilinear3(src, q.x, q.y);
            out[c] += static_cast<float>(a) * (p - out[c]);
        }
    }
}

}  // namespace

void fill_from_recovery(cv::Mat& window, cv::Point window_at, const Recovery& rec,
                        const FillPrior* prior) {
    CV_Assert(window.type() == CV_8UC3);
    const cv::Rect win_rect(cv::Point(), window.size());
    const cv::Rect hole = (rec.hole + rec.roi.tl() - window_at) & win_rect;
    if (hole.empty()) return;
    cv::Mat unknown = cv::Mat::zeros(window.size(), CV_8U);
    unknown(hole).setTo(255);
    cv::Mat f;
    window.convertTo(f, CV_32FC3);
    // The recovered pixels join the boundary data.
    const cv::Point shift = window_at - rec.roi.tl();  // window -> region coordinates
    for (int r = hole.y; r < hole.y + hole.height; ++r) {
        uchar* u = unknown.ptr<uchar>(r);
        cv::Vec3f* fv = f.ptr<cv::Vec3f>(r);
        const int rr = r + shift.y;
        if (rr < 0 || rr >= rec.mask.rows) continue;
        const uchar* m = rec.mask.ptr<uchar>(rr);
        const cv::Vec3b* v = rec.values.ptr<cv::Vec3b>(rr);
        for (int c = hole.x; c < hole.x + hole.width; ++c) {
            const int cc = c + shift.x;
            if (cc < 0 || cc >= rec.mask.cols || !m[cc]) continue;
            u[c] = 0;
            fv[c] = cv::Vec3f(v[cc][0], v[cc][1], v[cc][2]);
        }
    }
    cv::Mat filled = laplace_fill(f, unknown);
    if (prior && prior->weight > 0 && rec.recovered > 0 && rec.prev_ok)
        steady(filled, unknown, hole, shift, *prior);
    for (int r = hole.y; r < hole.y + hole.height; ++r) {
        const float* in = filled.ptr<float>(r);
        uchar* dst = window.ptr<uchar>(r);
        for (int k = 3 * hole.x; k < 3 * (hole.x + hole.width); ++k)
            dst[k] = static_cast<uchar>(std::clamp(in[k], 0.0f, 255.0f));
    }
}

}  // namespace core
