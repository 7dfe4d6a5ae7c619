// A semi-transparent mark over a still picture, inverted: see still_mark.h.
#include "core/repair/still_mark.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/repair/laplace_rect.h"

namespace core {

namespace {

// A pixel is of the mark when the mean lies this far (grey levels, on its
// most changed channel) from the membrane.
constexpr float MARK_MIN = 8.0f;
// Across a flat part, M - B varies by t times the picture's own detail; across
// a soft rim by the mark's step. A pixel is flat when the range of M - B over
// the FLAT_SIDE square around it stays below FLAT_ABS grey levels or
// FLAT_REL of its own size.
constexpr int FLAT_SIDE = 5;
constexpr float FLAT_ABS = 4.0f;
constexpr float FLAT_REL = 0.12f;
// Fewest pixels of a flat part inverted.
constexpr int MIN_PART = 24;
// A channel within this of 0 or 255 in the mean is clipped: it carries
// nothing of the picture.
constexpr float CLIPPED = 2.0f;
// A bound on the transmission from a channel whose membrane lies this close
// to the end it is taken against divides two small numbers: it is not taken.
constexpr float BOUND_ROOM = 16.0f;
// Spread of the membrane over a part (grey levels) from which a part flatter
// than it by MIN_T is taken for opaque.
constexpr double REGRESSION_SPREAD = 3.0;
// Transmissions the inversion takes: below, the division amplifies the mean's
// rounding and the mark's own unevenness; above, the part hardly hides
// anything.
constexpr float MIN_T = 0.2f;
constexpr float MAX_T = 0.92f;
// The correction a part brings, at most (grey levels): more is the mark's
// own step taken for picture.
constexpr float MAX_DETAIL = 40.0f;
// A rim pixel is inverted when the mean lies this far from the membrane...
constexpr float RAMP_MIN = 3.0f;
// ...and the excess leaves off the line to its colour at most this much of
// the picture (grey levels, after the division): more is a mix of two of the
// mark's colours or the picture's own detail, which nothing here explains.
constexpr double RAMP_OFF = 8.0;
// Gaussian sigma of the opacity's smoothing over a ramp.
constexpr double RAMP_SMOOTH = 2.0;
// Range of the opacity over the flatness square above which a ramp is an edge.
constexpr float RAMP_STEEP = 0.08f;
// The mark visibly changes a pixel where the mean lies off the membrane by
// REACH_MISS times what the membrane misses of the clean picture around the
// box (at least RAMP_MIN): over a textured dashboard the picture's own lines
// lie that far off it (on the marks bench 0.6 kept the dashcam's loose badge
// 2.1 dB above a fixed 3 grey levels, 1.0 the same; fixed 16 lost the sky
// caption's halo, 10 dB). Its reach grows REACH_GROW pixels past them, then
// fades over REACH_BLEND pixels to the frame's own.
constexpr float REACH_MISS = 0.6f;
constexpr int REACH_GROW = 4;
constexpr float REACH_BLEND = 3.0f;
// Frames under which the mean is still the frames' noise.
constexpr int MIN_FRAMES = 8;

float part_transmission(const cv::Mat& mean, const cv::Mat& membrane, const cv::Mat& labels,
                        int label, cv::Rect area) {
    std::vector<float> bounds;
    // Sums of the regression of M on B over the part, per channel (each has
    // its own colour, so its own intercept).
    cv::Vec3d sb(0, 0, 0);
    cv::Vec3d sm(0, 0, 0);
    cv::Vec3d sbb(0, 0, 0);
    cv::Vec3d smm(0, 0, 0);
    double n = 0;
    for (int r = area.y; r < area.br().y; ++r)
        for (int c = area.x; c < area.br().x; ++c) {
            if (labels.at<int>(r, c) != label) continue;
            const cv::Vec3f m = mean.at<cv::Vec3f>(r, c);
            const cv::Vec3f b = membrane.at<cv::Vec3f>(r, c);
            float t = 1.0f;
            // The mark's colour c = (M - t B) / (1 - t) lies inside 0..255 on
            // every channel: t <= (255 - M) / (255 - B) where the mark
            // brightens, t <= M / B where it darkens.
            for (int k = 0; k < 3; ++k) {
                if (m[k] > b[k] && 255.0f - b[k] >= BOUND_ROOM)
                    t = std::min(t, (255.0f - m[k]) / (255.0f - b[k]));
                if (m[k] < b[k] && b[k] >= BOUND_ROOM) t = std::min(t, m[k] / b[k]);
                sb[k] += b[k];
                sm[k] += m[k];
                sbb[k] += static_cast<double>(b[k]) * b[k];
                smm[k] += static_cast<double>(m[k]) * m[k];
            }
            n += 1;
            bounds.push_back(t);
        }
    if (bounds.empty()) return 1.0f;
    const auto mid = bounds.begin() + static_cast<std::ptrdiff_t>(bounds.size() / 2);
    std::nth_element(bounds.begin(), mid, bounds.end());
    const float t = *mid;
    // Where the membrane spans a gradient across the part, the mean varies
    // with the picture by t at least as much: a plate flatter than that lets
    // (almost) nothing through, whatever its colour's bound says (an opaque
    // plate's bound is only its colour's distance from white or black).
    double var_b = 0;
    double var_m = 0;
    for (int k = 0; k < 3; ++k) {
        var_b += sb[k] > 0 ? sbb[k] / n - (sb[k] / n) * (sb[k] / n) : 0;
        var_m += smm[k] / n - (sm[k] / n) * (sm[k] / n);
    }
    if (var_b >= 3 * REGRESSION_SPREAD * REGRESSION_SPREAD &&
        var_m < MIN_T * MIN_T * var_b)
        return 0.0f;
    return t;
}

// The mark's soft rims, anti-aliased edges and glows: one of `colours` at an
// opacity that ramps. Where the excess M - B points from the membrane to a
// colour (the pixel lies on the line between them), the opacity is its
// share of the way, smoothed over the ramp (the mark's own ramps are soft,
// the picture's detail is not), and the picture the pixel's inversion.
// Pixels `known` already, or off every colour's line, are left. Returns the
// pixels inverted.
int invert_ramps(const cv::Mat& mean, const cv::Mat& membrane, cv::Rect hole,
                 const std::vector<cv::Vec3f>& colours, cv::Mat& known, cv::Mat& correction,
                 cv::Mat& t) {
    const cv::Size size = mean.size();
    cv::Mat alpha = cv::Mat::zeros(size, CV_32F);
    cv::Mat which(size, CV_32S, cv::Scalar(-1));
    for (int r = hole.y; r < hole.br().y; ++r)
        for (int c = hole.x; c < hole.br().x; ++c) {
            if (known.at<uchar>(r, c)) continue;
            const cv::Vec3f m = mean.at<cv::Vec3f>(r, c);
            const cv::Vec3f b = membrane.at<cv::Vec3f>(r, c);
            const cv::Vec3f e = m - b;
            const float size_e = std::max({std::abs(e[0]), std::abs(e[1]), std::abs(e[2])});
            if (size_e < RAMP_MIN) continue;
            bool clipped = false;
            for (int k = 0; k < 3; ++k)
                if (m[k] <= CLIPPED || m[k] >= 255.0f - CLIPPED) clipped = true;
            if (clipped) continue;
            int best = -1;
            double best_off = 0;
            double best_a = 0;
            for (std::size_t k = 0; k < colours.size(); ++k) {
                const cv::Vec3f dir = colours[k] - b;
                const double len2 = dir.dot(dir);
                if (len2 < RAMP_MIN * RAMP_MIN) continue;
                const double a = e.dot(dir) / len2;
                if (a <= 0 || a >= 1.0 - MIN_T) continue;
                const cv::Vec3f off = e - static_cast<float>(a) * dir;
                const double o = std::sqrt(off.dot(off)) / (1.0 - a);
                if (best < 0 || o < best_off) {
                    best = static_cast<int>(k);
                    best_off = o;
                    best_a = a;
                }
            }
            if (best < 0 || best_off > RAMP_OFF) continue;
            which.at<int>(r, c) = best;
            alpha.at<float>(r, c) = static_cast<float>(best_a);
        }
    // Only where the opacity ramps gently (a glow, a halo's tail): across a
    // sharp edge its smoothing would be the edge's ghost.
    cv::Mat steep;
    {
        const cv::Mat kernel =
            cv::getStructuringElement(cv::MORPH_RECT, cv::Size(FLAT_SIDE, FLAT_SIDE));
        cv::Mat hi;
        cv::Mat lo;
        cv::dilate(alpha, hi, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        cv::erode(alpha, lo, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        cv::compare(hi - lo, RAMP_STEEP, steep, cv::CMP_GT);
    }
    which.setTo(-1, steep);
    // The opacity smoothed over the pixels of one colour (normalised).
    int count = 0;
    for (std::size_t k = 0; k < colours.size(); ++k) {
        cv::Mat on;
        cv::compare(which, static_cast<int>(k), on, cv::CMP_EQ);
        if (cv::countNonZero(on) == 0) continue;
        cv::Mat w;
        on.convertTo(w, CV_32F, 1.0 / 255);
        cv::Mat aw = alpha.mul(w);
        if (RAMP_SMOOTH > 0) {
            cv::GaussianBlur(aw, aw, cv::Size(), RAMP_SMOOTH, RAMP_SMOOTH, cv::BORDER_REPLICATE);
            cv::GaussianBlur(w, w, cv::Size(), RAMP_SMOOTH, RAMP_SMOOTH, cv::BORDER_REPLICATE);
        }
        const cv::Vec3f col = colours[k];
        for (int r = hole.y; r < hole.br().y; ++r)
            for (int c = hole.x; c < hole.br().x; ++c) {
                if (!on.at<uchar>(r, c)) continue;
                const float a = std::clamp(aw.at<float>(r, c) / std::max(w.at<float>(r, c), 1e-6f),
                                           0.0f, 1.0f - MIN_T);
                const cv::Vec3f m = mean.at<cv::Vec3f>(r, c);
                const cv::Vec3f s = (m - a * col) / (1.0f - a);
                cv::Vec3f d = s - membrane.at<cv::Vec3f>(r, c);
                for (int q = 0; q < 3; ++q) d[q] = std::clamp(d[q], -MAX_DETAIL, MAX_DETAIL);
                correction.at<cv::Vec3f>(r, c) = d;
                known.at<uchar>(r, c) = 255;
                t.at<float>(r, c) = 1.0f - a;
                ++count;
            }
    }
    return count;
}

// How much of each pixel of `hole` the mark reaches: 1 over its inverted
// parts and the pixels it visibly changes joined to them, grown by
// REACH_GROW, falling to 0 over REACH_BLEND pixels beyond. A loose box's
// clean rim past that (a line of the picture through its corner) keeps the
// frame's own pixels, which no membrane rebuilds.
cv::Mat mark_reach(const cv::Mat& excess, cv::Rect hole, const cv::Mat& parts, float visible_min) {
    const cv::Size size = excess.size();
    cv::Mat visible = cv::Mat::zeros(size, CV_8U);
    for (int r = hole.y; r < hole.br().y; ++r)
        for (int c = hole.x; c < hole.br().x; ++c) {
            const cv::Vec3f e = excess.at<cv::Vec3f>(r, c);
            if (std::max({std::abs(e[0]), std::abs(e[1]), std::abs(e[2])}) >= visible_min)
                visible.at<uchar>(r, c) = 255;
        }
    visible |= parts;
    cv::Mat labels;
    const int n = cv::connectedComponents(visible, labels, 8, CV_32S);
    std::vector<uchar> touches(static_cast<std::size_t>(n), 0);
    for (int r = hole.y; r < hole.br().y; ++r)
        for (int c = hole.x; c < hole.br().x; ++c)
            if (parts.at<uchar>(r, c)) touches[static_cast<std::size_t>(labels.at<int>(r, c))] = 1;
    cv::Mat core = cv::Mat::zeros(size, CV_8U);
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
            const int l = labels.at<int>(r, c);
            if (l > 0 && touches[static_cast<std::size_t>(l)]) core.at<uchar>(r, c) = 255;
        }
    cv::dilate(core, core,
               cv::getStructuringElement(cv::MORPH_RECT,
                                         cv::Size(2 * REACH_GROW + 1, 2 * REACH_GROW + 1)));
    cv::Mat dist;
    cv::distanceTransform(~core, dist, cv::DIST_L2, 3);
    cv::Mat w = 1.0 - dist / REACH_BLEND;
    return cv::max(w, 0.0);
}

}  // namespace

cv::Mat invert_still_mark(const cv::Mat& mean, cv::Rect hole, const cv::Mat& membrane,
                          cv::Mat& t, float picture_miss, cv::Mat* reach, StillMarkFit* fit) {
    CV_Assert(mean.type() == CV_32FC3 && membrane.type() == CV_32FC3 &&
              mean.size() == membrane.size());
    if (fit) *fit = StillMarkFit{};
    const cv::Size size = mean.size();
    hole &= cv::Rect(cv::Point(), size);
    t = cv::Mat(size, CV_32F, cv::Scalar(1.0f));
    if (hole.empty()) return {};
    const cv::Mat excess = mean - membrane;
    // The range of the excess around each pixel, on its most varying channel.
    cv::Mat range(size, CV_32F, cv::Scalar(0.0f));
    {
        const cv::Mat kernel =
            cv::getStructuringElement(cv::MORPH_RECT, cv::Size(FLAT_SIDE, FLAT_SIDE));
        std::vector<cv::Mat> ch;
        cv::split(excess, ch);
        for (const cv::Mat& e : ch) {
            cv::Mat hi;
            cv::Mat lo;
            cv::dilate(e, hi, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
            cv::erode(e, lo, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
            range = cv::max(range, hi - lo);
        }
    }
    cv::Mat flat = cv::Mat::zeros(size, CV_8U);
    for (int r = hole.y; r < hole.br().y; ++r)
        for (int c = hole.x; c < hole.br().x; ++c) {
            const cv::Vec3f e = excess.at<cv::Vec3f>(r, c);
            const cv::Vec3f m = mean.at<cv::Vec3f>(r, c);
            const float size_e = std::max({std::abs(e[0]), std::abs(e[1]), std::abs(e[2])});
            if (size_e < MARK_MIN) continue;
            bool clipped = false;
            for (int k = 0; k < 3; ++k)
                if (m[k] <= CLIPPED || m[k] >= 255.0f - CLIPPED) clipped = true;
            if (clipped) continue;
            if (range.at<float>(r, c) <= std::max(FLAT_ABS, FLAT_REL * size_e))
                flat.at<uchar>(r, c) = 255;
        }
    cv::Mat labels;
    cv::Mat st;
    cv::Mat centroids;
    const int n = cv::connectedComponentsWithStats(flat, labels, st, centroids, 8, CV_32S);
    cv::Mat correction = cv::Mat::zeros(size, CV_32FC3);
    cv::Mat known = cv::Mat::zeros(size, CV_8U);
    int parts = 0;
    int pixels = 0;
    int opaque = 0;
    std::vector<float> part_t;
    // The parts' colours, and black and white, which outlines, shadows and
    // lettering are drawn in.
    std::vector<cv::Vec3f> colours = {cv::Vec3f(0, 0, 0), cv::Vec3f(255, 255, 255)};
    for (int i = 1; i < n; ++i) {
        if (st.at<int>(i, cv::CC_STAT_AREA) < MIN_PART) continue;
        const cv::Rect area(st.at<int>(i, cv::CC_STAT_LEFT), st.at<int>(i, cv::CC_STAT_TOP),
                            st.at<int>(i, cv::CC_STAT_WIDTH), st.at<int>(i, cv::CC_STAT_HEIGHT));
        const float tk = part_transmission(mean, membrane, labels, i, area);
        if (tk > MAX_T) continue;
        if (tk < MIN_T) {
            // Hardly anything shows through: an opaque plate, whose own
            // unevenness the division would take for picture.
            opaque += st.at<int>(i, cv::CC_STAT_AREA);
            continue;
        }
        const float tt = tk;
        // The part's colour: the mean of (M - t B) / (1 - t) over it, in a
        // fixed order.
        cv::Vec3d sum(0, 0, 0);
        int count = 0;
        for (int r = area.y; r < area.br().y; ++r)
            for (int c = area.x; c < area.br().x; ++c) {
                if (labels.at<int>(r, c) != i) continue;
                const cv::Vec3f v =
                    (mean.at<cv::Vec3f>(r, c) - tt * membrane.at<cv::Vec3f>(r, c)) / (1.0f - tt);
                sum += cv::Vec3d(v[0], v[1], v[2]);
                ++count;
            }
        const cv::Vec3f colour(static_cast<float>(sum[0] / count),
                               static_cast<float>(sum[1] / count),
                               static_cast<float>(sum[2] / count));
        for (int r = area.y; r < area.br().y; ++r)
            for (int c = area.x; c < area.br().x; ++c) {
                if (labels.at<int>(r, c) != i) continue;
                const cv::Vec3f s = (mean.at<cv::Vec3f>(r, c) - (1.0f - tt) * colour) / tt;
                cv::Vec3f d = s - membrane.at<cv::Vec3f>(r, c);
                for (int k = 0; k < 3; ++k) d[k] = std::clamp(d[k], -MAX_DETAIL, MAX_DETAIL);
                correction.at<cv::Vec3f>(r, c) = d;
                known.at<uchar>(r, c) = 255;
                t.at<float>(r, c) = tt;
            }
        ++parts;
        pixels += count;
        part_t.push_back(tt);
        colours.push_back(colour);
    }
    // A mark mostly opaque is no mark to invert: its semi-transparent
    // shadow or rim alone would be.
    if (opaque >= pixels) return {};
    const cv::Mat part_pixels = known.clone();
    int ramps = 0;
    if (parts > 0) ramps = invert_ramps(mean, membrane, hole, colours, known, correction, t);
    if (fit) {
        fit->parts = parts;
        fit->pixels = pixels;
        fit->rim = ramps;
        fit->t = part_t;
    }
    if (parts == 0) return {};
    cv::Mat unknown = cv::Mat::zeros(size, CV_8U);
    unknown(hole).setTo(255);
    unknown &= ~known;
    // The correction carried over the rest of the hole: no seam where a part
    // ends.
    const cv::Mat carried = laplace_fill(correction, unknown);
    cv::Mat out = membrane.clone();
    out(hole) += carried(hole);
    if (reach) *reach = mark_reach(excess, hole, part_pixels, std::max(RAMP_MIN, REACH_MISS * picture_miss));
    return out;
}

namespace {

// The hole the spatial fill's membrane rewrites for `choice` in a window of `size`.
cv::Rect hole_of(const BoxChoice& choice, cv::Size size) {
    const int* g = choice.ring;
    const cv::Rect box = choice.box;
    return cv::Rect(box.x - g[0], box.y - g[1], box.width + g[0] + g[2],
                    box.height + g[1] + g[3]) &
           cv::Rect(cv::Point(), size);
}

// The spatial fill's membrane of `values` (CV_32FC3) over `hole`, in place.
void membrane_of(cv::Mat& values, cv::Rect hole, float vertical) {
    if (vertical != 1.0f && _fill_rect_exact(values, hole, vertical)) return;
    cv::Mat unknown = cv::Mat::zeros(values.size(), CV_8U);
    unknown(hole).setTo(255);
    values = laplace_fill(values, unknown);
}

}  // namespace

std::optional<MarkModel> still_mark_model(const MarkStats& stats, const BoxChoice& choice,
                                          StillMarkFit* fit) {
    if (stats.frames() < MIN_FRAMES) return std::nullopt;
    const cv::Size size = stats.size();
    const cv::Rect box = choice.box & cv::Rect(cv::Point(), size);
    const cv::Rect hole = hole_of(choice, size);
    if (hole.empty() || hole.area() >= size.area()) return std::nullopt;
    const cv::Mat mean = stats.mean();
    // The spatial fill's own membrane of the mean: the guess the parts correct.
    cv::Mat membrane = mean.clone();
    membrane_of(membrane, hole, choice.trial.vertical);
    cv::Mat t;
    cv::Mat reach;
    // How far the membrane misses the clean picture around the box (the
    // trial's hidden band): the picture's own excess over it.
    const float miss = static_cast<float>(std::sqrt(std::max(choice.trial.membrane_error, 0.0)));
    cv::Mat still = invert_still_mark(mean, hole, membrane, t, miss, &reach, fit);
    if (still.empty()) return std::nullopt;
    MarkModel m;
    m.window = cv::Rect(cv::Point(), size);
    m.box = box;
    m.path = DeblendPath::deblend;
    m.transmission = t;
    m.footprint = cv::Mat::zeros(size, CV_8U);
    m.footprint(hole).setTo(255);
    m.mean = mean;
    m.background = still;
    m.still = still;
    m.gate = reach;
    m.patch = cv::Mat::zeros(size, CV_8U);
    // The picture's own changes around, carried in: they bound the frame's
    // change divided by t.
    cv::Mat spread = laplace_fill(stats.variance(), m.footprint);
    cv::sqrt(cv::max(spread, 0.0), m.spread);
    m.correction = still - membrane;
    return m;
}

void apply_still_mark(const MarkModel& model, const BoxChoice& choice, cv::Mat& window) {
    CV_Assert(window.type() == CV_8UC3 && window.size() == model.correction.size());
    const cv::Rect hole = hole_of(choice, window.size());
    if (hole.empty()) return;
    cv::Mat f;
    window.convertTo(f, CV_32FC3);
    membrane_of(f, hole, choice.trial.vertical);
    for (int r = hole.y; r < hole.br().y; ++r) {
        const cv::Vec3f* in = f.ptr<cv::Vec3f>(r);
        const cv::Vec3f* add = model.correction.ptr<cv::Vec3f>(r);
        const float* w = model.gate.ptr<float>(r);
        cv::Vec3b* dst = window.ptr<cv::Vec3b>(r);
        for (int c = hole.x; c < hole.br().x; ++c)
            for (int k = 0; k < 3; ++k)
                dst[c][k] = cv::saturate_cast<uchar>(w[c] * (in[c][k] + add[c][k]) +
                                                     (1.0f - w[c]) * dst[c][k]);
    }
}

}  // namespace core
