// The detector's analysis. A still mark keeps its edges, with their signs,
// in every frame, while the edges of a moving picture change sign and place:
// the per-pixel median over time of the signed gradients keeps the first and
// averages the second away. Dividing its magnitude by the mean gradient
// magnitude (the persistence) tells marks from still scenery where the picture
// moves around them; where it does not, the result says so instead of guessing.
#include "core/detect/detector.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "core/detect/detector_internal.h"
#include "core/media/video_info.h"

namespace core {

using detect_detail::Attenuation;
using detect_detail::ChangeEnergy;
using detect_detail::judge_attenuation;
using detect_detail::measure_change;
using detect_detail::measure_flow;
using detect_detail::SceneFlow;
using detect_detail::sliding_edges;

namespace {

// Gradients are in gray levels per pixel (Sobel scaled by 1/4): a step of d
// levels gives about d at its edge.
constexpr float EDGE_HI = 14.0f;      // hysteresis seeds, on median edge x persistence
constexpr float EDGE_LO = 6.0f;       // hysteresis growth
constexpr float TEXTURE = 4.0f;       // mean gradient magnitude of a textured pixel
constexpr float CHANGE = 5.0f;        // a pixel this far from its usual value has changed
constexpr float MOVING = 0.5f;        // share of frames in which a moving pixel has changed
constexpr float STILL_INSIDE = 0.1f;  // ... the inside of an opaque mark
constexpr double PERSIST_STRICT = 0.94;
// Speed (pixels per frame) below which the picture around a focus hardly moves.
constexpr double SLOW_SPEED = 0.25;
constexpr int FOCUS_MARGIN = 3;
// A solid group over a picture flowing past it at this speed (pixels per frame)
// or more, persisting this much, whose every side changed in this share of pixels.
constexpr double FLOWING_SPEED = 1.0;
constexpr double PERSIST_FLOWING = 0.97;
constexpr double SOLID = 0.9;
constexpr double SPREAD_SIDES = 0.5;
// When the ring around a group clearly moves, a faint mark (whose edges share
// the frames with the moving picture) is let through at a lower persistence;
// at the lowest only when its edges are dense, as a mark's are and still
// scenery glimpsed between moving things is not.
constexpr double PERSIST_LOOSE = 0.82;
constexpr double PERSIST_LOOSEST = 0.75;
constexpr double DENSE = 0.55;
constexpr double RING_MOVING = 0.6;
// A pixel whose spread over time (gray levels) is above this has changed at all.
constexpr float SPREAD_SEEN = 4.0f;
// An edge is shown in a frame at this gradient or more; shown in at least this
// many frames (and at most half of them) in directions this alike (the length
// of their sum against the sum of their lengths), it is revealed now and then.
constexpr float REVEAL_ACTIVE = 4.0f;
constexpr int REVEAL_FRAMES = 4;
constexpr double REVEAL_ALIKE = 0.85;
// A faint edge (gray levels per pixel) that reaches half its median gradient
// in this share of the frames is steady; confirmed by this many frames in
// which something passes it, its gradient alike to its median one (cosine).
constexpr float FAINT_EDGE = 3.0f;
constexpr float STEADY = 0.8f;
constexpr int PASS_FRAMES = 4;
constexpr double PASS_AGREE = 0.55;
// The widest gap (box heights) between letters the passing shows and the box.
constexpr double PASS_GAP = 0.5;
constexpr float REVEAL_CLIP_BRIGHT = 250.0f;
constexpr float REVEAL_CLIP_DARK = 5.0f;
// Fewest pixels of a revealed part of a caption, in box heights (a letter's
// edges, not specks of the picture shown now and then), and the widest gap
// (box heights) it joins the caption's box over: letters between may stay
// hidden in every frame.
constexpr int REVEAL_LEAST = 1;
constexpr double REVEAL_GAP = 1.8;
constexpr double MIN_DENSITY = 0.25;
// A cell of the grid is judged when less than this share of it is still edges
// and at least this share is texture (at the ramps' midpoints).
constexpr double CELL_STILL = 0.06;
constexpr double CELL_TEXTURE = 0.25;
// A row beside a mark whose spread over time is below this share of the
// picture's further out is dimmed by the mark; below this spread (gray levels)
// the picture changes too little for that to show.
constexpr float DIMMED_PASS = 0.75f;
constexpr float DIMMED_MIN_SPREAD = 6.0f;
// Less than this share passes through an opaque mark's fill.
constexpr float DIMMED_LEAST = 0.25f;
// A larger patch over a dimmed one that passes at most this many times its
// share of the change is the same mark, more of it.
constexpr double WIDER_RATIO = 1.25;
// Rows at a box's top or bottom holding less than this share (per cent) of its
// fullest row's persistent edge pixels are not part of the mark.
constexpr int STALK_ROW_PERCENT = 20;
// Mean gray level below which the change is crushed with the picture's shadows,
// and the share of frames at the ends of the range above which it is clipped.
constexpr float CLIP_LOW = 40.0f;
constexpr float CLIPPED_MOST = 0.1f;
struct Stats {
    cv::Mat med_mag;   // magnitude of the median signed gradient
    cv::Mat med_gx, med_gy;  // the median signed gradient
    cv::Mat persist;   // med_mag / mean magnitude
    cv::Mat motion;    // share of frames in which the pixel differs from its median
    cv::Mat textured;  // 8U: mean gradient magnitude above TEXTURE
    cv::Mat spread;    // standard deviation of the pixel over the frames
    // 8U: an edge shown in a few frames only (a caption over a sky clipped
    // white most of the time), with the same direction and sign in each of them.
    cv::Mat revealed;
    // CV_32F: share of the frames whose gradient reaches half the median
    // gradient along it (a faint edge that stays, whatever passes now and then).
    cv::Mat steady;
};

// Median of v[0..n), reordering them.
float median_of(float* v, int n) {
    const int mid = n / 2;
    std::nth_element(v, v + mid, v + n);
    const float upper = v[mid];
    if (n % 2) return upper;
    return 0.5f * (*std::max_element(v, v + mid) + upper);
}

Stats temporal_stats(const std::vector<cv::Mat>& gray) {
    const int n = static_cast<int>(gray.size());
    const cv::Size size = gray[0].size();
    std::vector<cv::Mat> gx(n), gy(n), f(n);
    cv::Mat mean_mag = cv::Mat::zeros(size, CV_32F);
    for (int t = 0; t < n; ++t) {
        gray[t].convertTo(f[t], CV_32F);
        cv::GaussianBlur(f[t], f[t], cv::Size(3, 3), 0);
        cv::Sobel(f[t], gx[t], CV_32F, 1, 0, 3, 0.25);
        cv::Sobel(f[t], gy[t], CV_32F, 0, 1, 3, 0.25);
        cv::Mat mag;
        cv::magnitude(gx[t], gy[t], mag);
        mean_mag += mag;
    }
    mean_mag /= n;

    Stats s;
    s.med_mag.create(size, CV_32F);
    s.med_gx.create(size, CV_32F);
    s.med_gy.create(size, CV_32F);
    s.motion.create(size, CV_32F);
    s.spread.create(size, CV_32F);
    s.revealed = cv::Mat::zeros(size, CV_8U);
    s.steady.create(size, CV_32F);
    // Rows in parallel; each row's samples laid out pixel by pixel so that the
    // per-pixel medians read contiguous memory.
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
        std::vector<float> a(static_cast<std::size_t>(n) * size.width);
        std::vector<float> b(a.size());
        std::vector<float> c(a.size());
        std::vector<float> ka(static_cast<std::size_t>(n)), kb(ka.size());
        for (int y = rows.start; y < rows.end; ++y) {
            for (int t = 0; t < n; ++t) {
                const float* px = gx[t].ptr<float>(y);
                const float* py = gy[t].ptr<float>(y);
                const float* pf = f[t].ptr<float>(y);
                for (int x = 0; x < size.width; ++x) {
                    a[static_cast<std::size_t>(x) * n + t] = px[x];
                    b[static_cast<std::size_t>(x) * n + t] = py[x];
                    c[static_cast<std::size_t>(x) * n + t] = pf[x];
                }
            }
            float* out = s.med_mag.ptr<float>(y);
            float* out_x = s.med_gx.ptr<float>(y);
            float* out_y = s.med_gy.ptr<float>(y);
            float* moved = s.motion.ptr<float>(y);
            float* spread = s.spread.ptr<float>(y);
            unsigned char* shown = s.revealed.ptr<unsigned char>(y);
            float* steady = s.steady.ptr<float>(y);
            for (int x = 0; x < size.width; ++x) {
                float* pa = &a[static_cast<std::size_t>(x) * n];
                float* pb = &b[static_cast<std::size_t>(x) * n];
                float* pc = &c[static_cast<std::size_t>(x) * n];
                // Before the medians reorder the samples: the frames in which
                // the pixel holds an edge at all, and how alike they are.
                double sx = 0, sy = 0, sm = 0;
                int active = 0, clipped = 0;
                for (int t = 0; t < n; ++t) {
                    const float m2 = pa[t] * pa[t] + pb[t] * pb[t];
                    if (m2 < REVEAL_ACTIVE * REVEAL_ACTIVE) {
                        clipped += pc[t] >= REVEAL_CLIP_BRIGHT || pc[t] <= REVEAL_CLIP_DARK;
                        continue;
                    }
                    const float m = std::sqrt(m2);
                    sx += pa[t];
                    sy += pb[t];
                    sm += m;
                    ++active;
                }
                // Hidden the rest of the time because the picture there is
                // clipped at an end of the range, where a semi-transparent
                // mark over it shows no more than the picture does.
                shown[x] = active >= REVEAL_FRAMES && active * 2 <= n &&
                                   clipped * 10 >= (n - active) * 8 &&
                                   std::hypot(sx, sy) >= REVEAL_ALIKE * sm
                               ? 255
                               : 0;
                std::copy(pa, pa + n, ka.begin());
                std::copy(pb, pb + n, kb.begin());
                out_x[x] = median_of(pa, n);
                out_y[x] = median_of(pb, n);
                out[x] = std::hypot(out_x[x], out_y[x]);
                const float m2 = out_x[x] * out_x[x] + out_y[x] * out_y[x];
                int along = 0;
                for (int t = 0; t < n; ++t)
                    along += ka[t] * out_x[x] + kb[t] * out_y[x] >= 0.5f * m2;
                steady[x] = static_cast<float>(along) / n;
                double sum = 0, sq = 0;
                for (int t = 0; t < n; ++t) {
                    sum += pc[t];
                    sq += static_cast<double>(pc[t]) * pc[t];
                }
                const double m = sum / n;
                spread[x] = static_cast<float>(std::sqrt(std::max(0.0, sq / n - m * m)));
                const float usual = median_of(pc, n);
                int changed = 0;
                for (int t = 0; t < n; ++t) changed += std::abs(pc[t] - usual) > CHANGE;
                moved[x] = static_cast<float>(changed) / n;
            }
        }
    });
    s.persist = s.med_mag / (mean_mag + 0.5f);
    s.textured = mean_mag > TEXTURE;
    return s;
}

// Pixels of `weak` connected to a pixel of `strong`.
cv::Mat hysteresis(const cv::Mat& weak, const cv::Mat& strong) {
    cv::Mat labels;
    const int count = cv::connectedComponents(weak, labels, 8, CV_32S);
    std::vector<unsigned char> keep(static_cast<std::size_t>(count), 0);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            if (strong.at<unsigned char>(y, x)) keep[labels.at<int>(y, x)] = 1;
    keep[0] = 0;
    cv::Mat out(weak.size(), CV_8U);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            out.at<unsigned char>(y, x) = keep[labels.at<int>(y, x)] ? 255 : 0;
    return out;
}

// Horizontal and vertical runs much longer than a mark: horizons, letterbox
// edges, lines along which the camera moves.
cv::Mat long_lines(const cv::Mat& mask) {
    const int lh = std::max(24, mask.cols / 4);
    const int lv = std::max(24, mask.rows / 4);
    cv::Mat h, v;
    cv::morphologyEx(mask, h, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {lh, 1}));
    cv::morphologyEx(mask, v, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {1, lv}));
    cv::Mat lines = h | v;
    // Slanted ones too: lane markings seen from a moving car keep their place.
    std::vector<cv::Vec4i> segments;
    const int min_len = std::max(48, mask.cols / 4);
    cv::HoughLinesP(mask, segments, 1, CV_PI / 180, min_len, min_len, 2);
    for (const cv::Vec4i& l : segments)
        cv::line(lines, {l[0], l[1]}, {l[2], l[3]}, cv::Scalar(255), 1);
    cv::dilate(lines, lines, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    return lines;
}

cv::Rect grown(const cv::Rect& r, int by, const cv::Size& frame) {
    return cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by) &
           cv::Rect(0, 0, frame.width, frame.height);
}

double fraction_above(const cv::Mat& values, const cv::Mat& mask, float threshold) {
    int total = 0, above = 0;
    for (int y = 0; y < values.rows; ++y)
        for (int x = 0; x < values.cols; ++x)
            if (mask.at<unsigned char>(y, x)) {
                ++total;
                above += values.at<float>(y, x) > threshold;
            }
    return total ? static_cast<double>(above) / total : 0.0;
}

struct Group {
    cv::Rect box;         // analysis pixels
    double persist = 0;   // median persistence of its edge pixels
    double ring = 0;      // fraction of moving pixels in the ring around it
    double ring_min = 0;  // the same on its least moving side
    double density = 0;   // edge or still-inside pixels per pixel of its hull
    double spread_min = 0;  // on its least changing side, the share of pixels that changed at all
    bool accepted = false;
    double score = 0;
    bool over_flow = false;  // stood by `over_flowing`
};

Group measure_group(const cv::Mat& labels, int label, const cv::Rect& box, const cv::Mat& edges,
                    const Stats& s, bool fill_hull) {
    Group g;
    g.box = box;
    const cv::Mat own = labels(box) == label;
    cv::Mat hull = own.clone();
    if (fill_hull) {
        std::vector<cv::Point> points;
        cv::findNonZero(own, points);
        std::vector<cv::Point> convex;
        cv::convexHull(points, convex);
        cv::fillConvexPoly(hull, convex, cv::Scalar(255));
    }
    const cv::Mat own_edges = edges(box) & hull;
    const cv::Mat still_inside = (s.motion(box) < STILL_INSIDE) & hull;
    const int hull_area = cv::countNonZero(hull);
    g.density = hull_area
                    ? static_cast<double>(cv::countNonZero(own_edges | still_inside)) / hull_area
                    : 0.0;
    std::vector<float> p;
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x)
            if (own_edges.at<unsigned char>(y, x))
                p.push_back(s.persist.at<float>(box.y + y, box.x + x));
    g.persist = p.empty() ? 0.0 : median_of(p.data(), static_cast<int>(p.size()));

    const cv::Rect frame(0, 0, edges.cols, edges.rows);
    const int band = std::max(4, box.height / 2);
    const int gap = 2;
    const cv::Rect inner = grown(box, gap, frame.size());
    const cv::Rect outer = grown(box, gap + band, frame.size());
    cv::Mat ring(outer.size(), CV_8U, cv::Scalar(255));
    ring(inner - outer.tl()).setTo(0);
    g.ring = fraction_above(s.motion(outer), ring, MOVING);
    // The picture moves on every side of a mark: a box on the border between
    // a still and a moving part has one still side. Sides cut off by the
    // frame's edge say nothing.
    const cv::Rect sides[4] = {
        cv::Rect(box.x - gap, box.y - gap - band, box.width + 2 * gap, band),
        cv::Rect(box.x - gap, box.y + box.height + gap, box.width + 2 * gap, band),
        cv::Rect(box.x - gap - band, box.y - gap, band, box.height + 2 * gap),
        cv::Rect(box.x + box.width + gap, box.y - gap, band, box.height + 2 * gap),
    };
    g.ring_min = 1;
    g.spread_min = 1;
    int counted = 0;
    for (const cv::Rect& side : sides) {
        const cv::Rect in = side & frame;
        if (in.area() * 2 < side.area()) continue;
        const cv::Mat all(in.size(), CV_8U, cv::Scalar(255));
        g.ring_min = std::min(g.ring_min, fraction_above(s.motion(in), all, MOVING));
        g.spread_min = std::min(g.spread_min, fraction_above(s.spread(in), all, SPREAD_SEEN));
        ++counted;
    }
    if (!counted) g.ring_min = g.spread_min = 0;
    return g;
}

// Where the camera drives ahead, much of what passes is flat (a road, a sky) and
// changes a pixel only now and then: the ring around a mark hardly counts as
// moving. There a group stands when the picture flows fast past it (far from
// the focus), every side of it changes at times, and it is solid, with edges
// that persist as no scenery's do; thin things fixed to the camera (an
// aerial, a wiper) are not solid.
bool over_flowing(const Group& g, const SceneFlow& flow, const cv::Size& frame) {
    if (flow.runs == 0) return false;
    const cv::Point2d c(g.box.x + g.box.width / 2.0, g.box.y + g.box.height / 2.0);
    const double speed = flow.rate * std::hypot(c.x - flow.focus.x, c.y - flow.focus.y);
    return speed >= FLOWING_SPEED && !grown(g.box, FOCUS_MARGIN, frame).contains(flow.focus) &&
           g.persist >= PERSIST_FLOWING && g.density >= SOLID && g.spread_min >= SPREAD_SIDES;
}

// Boxes of one mark split by wide letter gaps are joined; so are overlapping
// boxes. `gap` is the widest gap on one line, in box heights.
std::vector<Group> merge_near(std::vector<Group> groups, double gap = 0.8) {
    bool merged = true;
    while (merged) {
        merged = false;
        for (std::size_t i = 0; i < groups.size() && !merged; ++i) {
            for (std::size_t j = i + 1; j < groups.size() && !merged; ++j) {
                const cv::Rect a = groups[i].box, b = groups[j].box;
                const int h = std::max(a.height, b.height);
                const int gap_x = std::max(a.x, b.x) - std::min(a.x + a.width, b.x + b.width);
                const int gap_y = std::max(a.y, b.y) - std::min(a.y + a.height, b.y + b.height);
                const int overlap_y = -gap_y;
                const bool same_line =
                    overlap_y >= std::min(a.height, b.height) / 2 && gap_x <= h * gap;
                if ((gap_x <= 1 && gap_y <= 1) || same_line) {
                    Group m = groups[i];
                    m.box = a | b;
                    m.persist = std::min(groups[i].persist, groups[j].persist);
                    m.ring = std::min(groups[i].ring, groups[j].ring);
                    m.ring_min = std::min(groups[i].ring_min, groups[j].ring_min);
                    m.score = std::min(groups[i].score, groups[j].score);
                    groups[i] = m;
                    groups.erase(groups.begin() + static_cast<long>(j));
                    merged = true;
                }
            }
        }
    }
    return groups;
}

// The border of an opaque mark can be as bright as the picture is on average
// and leave weak edges, but the inside of the mark never changes: the box grows
// over rows and columns next to it that stay still, by a quarter of its height at most.
cv::Rect grow_over_still(cv::Rect box, const cv::Mat& motion) {
    const cv::Rect frame(0, 0, motion.cols, motion.rows);
    const int limit = std::max(2, box.height / 4);
    auto still = [&](cv::Rect strip) {
        strip &= frame;
        if (strip.empty()) return false;
        return cv::countNonZero(motion(strip) < STILL_INSIDE) * 10 >= strip.area() * 6;
    };
    for (int k = 0; k < limit && still({box.x, box.y - 1, box.width, 1}); ++k) {
        --box.y;
        ++box.height;
    }
    for (int k = 0; k < limit && still({box.x, box.y + box.height, box.width, 1}); ++k)
        ++box.height;
    for (int k = 0; k < limit && still({box.x - 1, box.y, 1, box.height}); ++k) {
        --box.x;
        ++box.width;
    }
    for (int k = 0; k < limit && still({box.x + box.width, box.y, 1, box.height}); ++k) ++box.width;
    return box;
}

// A semi-transparent mark over a changing picture passes only part of the
// change beneath it, all over its area, while the sign of its outer edge
// follows the picture and averages away: the box grows over rows and columns
// next to it whose spread over time stays well below that of the picture
// further out, by a quarter of its height at most.
cv::Rect grow_over_dimmed(cv::Rect box, const cv::Mat& spread) {
    const cv::Rect frame(0, 0, spread.cols, spread.rows);
    const int limit = std::max(2, box.height / 4);
    const int band = std::max(4, box.height / 3);
    auto median_in = [&](cv::Rect r) {
        r &= frame;
        std::vector<float> v;
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) v.push_back(spread.at<float>(y, x));
        return v.empty() ? 0.0f : median_of(v.data(), static_cast<int>(v.size()));
    };
    // Each side against the picture beyond the farthest it may grow on that
    // side: a calmer picture on one side (a clipped sky) is not taken for the mark.
    const int far = limit + 2;
    const cv::Rect b = box;
    const float ref[4] = {
        median_in({b.x, b.y - far - band, b.width, band}),
        median_in({b.x, b.y + b.height + far, b.width, band}),
        median_in({b.x - far - band, b.y, band, b.height}),
        median_in({b.x + b.width + far, b.y, band, b.height}),
    };
    // Only a box whose own inside is dimmed as a whole, and not stopped, is a
    // semi-transparent fill: text lets the picture through between its letters,
    // and an opaque mark has its own edges all round.
    const float inside = median_in(box);
    const float all_round = std::max({ref[0], ref[1], ref[2], ref[3]});
    if (inside > DIMMED_PASS * all_round || inside < DIMMED_LEAST * all_round) return box;
    auto dimmed = [&](const cv::Rect& strip, int side) {
        // Too calm a picture beside the mark says nothing about its extent.
        if (ref[side] < DIMMED_MIN_SPREAD || (strip & frame).empty()) return false;
        return median_in(strip) < DIMMED_PASS * ref[side];
    };
    // How far the dimming reaches on one side; a side where it reaches the
    // limit is a calm part of the picture beside the mark, not its rim, and stays.
    auto reach = [&](int side) {
        int k = 0;
        while (k <= limit) {
            const cv::Rect strip = side == 0   ? cv::Rect(b.x, b.y - 1 - k, b.width, 1)
                                   : side == 1 ? cv::Rect(b.x, b.y + b.height + k, b.width, 1)
                                   : side == 2 ? cv::Rect(b.x - 1 - k, b.y, 1, b.height)
                                               : cv::Rect(b.x + b.width + k, b.y, 1, b.height);
            if (!dimmed(strip, side)) break;
            ++k;
        }
        return k > limit ? 0 : k;
    };
    const int top = reach(0), bottom = reach(1), left = reach(2), right = reach(3);
    box = cv::Rect(b.x - left, b.y - top, b.width + left + right, b.height + top + bottom) & frame;
    return box;
}

// Where the picture behind a caption is clipped white most of the time, its
// letters show in a few frames only: revealed edges on the box's line, within
// a letter gap of it, join it, letter by letter.
cv::Rect take_in_revealed(cv::Rect box, const cv::Mat& revealed, double gap_heights = REVEAL_GAP) {
    const cv::Rect frame(0, 0, revealed.cols, revealed.rows);
    const int h = box.height;
    const int gap = std::max(3, static_cast<int>(gap_heights * h));
    // Taller than the line: what runs on beyond its rows is no letter of it.
    const cv::Rect zone = cv::Rect(box.x - 4 * h, box.y - h, box.width + 8 * h, 3 * h) & frame;
    cv::Mat labels, stats, centroids;
    const int count =
        cv::connectedComponentsWithStats(revealed(zone), labels, stats, centroids, 8, CV_32S);
    std::vector<cv::Rect> parts;
    for (int i = 1; i < count; ++i)
        if (stats.at<int>(i, cv::CC_STAT_AREA) >= REVEAL_LEAST * h)
            parts.emplace_back(stats.at<int>(i, cv::CC_STAT_LEFT) + zone.x,
                               stats.at<int>(i, cv::CC_STAT_TOP) + zone.y,
                               stats.at<int>(i, cv::CC_STAT_WIDTH),
                               stats.at<int>(i, cv::CC_STAT_HEIGHT));
    bool grew = true;
    while (grew) {
        grew = false;
        for (const cv::Rect& p : parts) {
            if ((p & box) == p) continue;
            // A letter on the line: as tall as half the line at least, within
            // its rows, within the gap beside it.
            const int gap_x = std::max(p.x, box.x) - std::min(p.br().x, box.br().x);
            const bool on_line = p.y >= box.y - h / 4 && p.br().y <= box.br().y + h / 4 &&
                                 p.height * 2 >= h;
            if (!on_line || gap_x > gap) continue;
            box |= p;
            grew = true;
        }
    }
    return box;
}

// A faint mark's outer edges can fall below the thresholds that found it:
// near the box, weaker edges that persist as well and touch the box join it.
cv::Rect take_in_faint_edges(const cv::Rect& box, const cv::Mat& score, const cv::Mat& persist,
                             const cv::Mat& sliding, const cv::Mat& revealed) {
    const cv::Size frame = score.size();
    const cv::Rect near = grown(box, std::max(3, box.height / 4), frame);
    const cv::Mat weak =
        (score(near) > EDGE_LO / 2) & (persist(near) > PERSIST_LOOSEST) & ~sliding(near);
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(weak, labels, stats, centroids, 8, CV_32S);
    const cv::Rect inner = grown(box, 1, frame) - near.tl();
    cv::Rect out = box;
    for (int i = 1; i < count; ++i) {
        const cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                         stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
        if (!(r & inner).empty()) out |= (r + near.tl());
    }
    out &= near;
    out = take_in_revealed(out, revealed & ~sliding);
    // A mark's edges fill the rows of its line; a thin stalk of scenery the
    // closing joined to it (slow structure near a zoom's focus) fills few of
    // them, and rows at the top or the bottom that hold so few are left out.
    const cv::Mat support = (score(out) > EDGE_LO / 2) & (persist(out) > PERSIST_LOOSEST) &
                            ~sliding(out);
    std::vector<int> rows(static_cast<std::size_t>(out.height));
    int most = 0;
    for (int y = 0; y < out.height; ++y) {
        rows[y] = cv::countNonZero(support.row(y));
        most = std::max(most, rows[y]);
    }
    int top = 0, bottom = out.height;
    while (top < bottom && rows[top] * 100 < most * STALK_ROW_PERCENT) ++top;
    while (bottom > top && rows[bottom - 1] * 100 < most * STALK_ROW_PERCENT) --bottom;
    if (bottom - top >= 4) out = cv::Rect(out.x, out.y + top, out.width, bottom - top);
    return out;
}

double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// One cell of the grid over the frame and what was seen in it.
struct Cell {
    const char* key;
    cv::Rect rect;  // analysis pixels
    double confidence = 0;
    bool flat = false;  // too little texture for a mark to show against
};

// The 3 x 3 grid, each cell judged alone: a mark could hide in it unseen when
// it holds still edges, when its texture does not move, or when it is too flat
// for a mark's change to show.
std::vector<Cell> judge_cells(const cv::Mat& still, const cv::Mat& textured, const Stats& s,
                              const cv::Mat& outside) {
    static const char* const KEYS[3][3] = {
        {"tl", "tc", "tr"}, {"cl", "cc", "cr"}, {"bl", "bc", "br"}};
    const cv::Size size = still.size();
    std::vector<Cell> cells;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const int x0 = size.width * c / 3, x1 = size.width * (c + 1) / 3;
            const int y0 = size.height * r / 3, y1 = size.height * (r + 1) / 3;
            Cell cell{KEYS[r][c], cv::Rect(x0, y0, x1 - x0, y1 - y0)};
            const cv::Rect& k = cell.rect;
            const double open_px = std::max(1, cv::countNonZero(outside(k)));
            const double still_share = cv::countNonZero(still(k)) / open_px;
            const cv::Mat tex = textured(k);
            const int tex_px = cv::countNonZero(tex);
            const double tex_share = tex_px / open_px;
            const double moving = tex_px ? fraction_above(s.motion(k), tex, MOVING) : 0.0;
            const double c_still = clamp01(1.0 - still_share / CELL_STILL);
            const double c_motion = clamp01((moving - 0.25) / 0.4);
            const double c_texture = clamp01((tex_share - 0.05) / (2 * (CELL_TEXTURE - 0.05)));
            cell.confidence = std::min({c_still, c_motion, c_texture});
            cell.flat = c_texture < DETECT_CONFIDENT && std::min(c_still, c_motion) >= c_texture;
            cells.push_back(cell);
        }
    return cells;
}

// Analysis pixels to source pixels. Edge boxes reach about one analysis pixel
// beyond the ink on each side; other boxes are the ink itself.
Region to_source(const cv::Rect& b, bool edge_band, double kx, double ky, int src_w, int src_h) {
    const double in = edge_band ? 0.5 : 0.0;
    const double x0 = (b.x + in) * kx, y0 = (b.y + in) * ky;
    const double x1 = (b.x + b.width - in) * kx;
    const double y1 = (b.y + b.height - in) * ky;
    const int x = std::clamp(static_cast<int>(std::floor(x0 + 1e-6)), 0, src_w - 1);
    const int y = std::clamp(static_cast<int>(std::floor(y0 + 1e-6)), 0, src_h - 1);
    const int r = std::clamp(static_cast<int>(std::ceil(x1 - 1e-6)), x + 1, src_w);
    const int bt = std::clamp(static_cast<int>(std::ceil(y1 - 1e-6)), y + 1, src_h);
    return Region(x, y, r - x, bt - y);
}

// Reasons, in the English that tr_engine knows.
constexpr const char* FEW_FRAMES = "too few frames to tell marks from a still picture";
constexpr const char* STILL = "the picture hardly moves, so marks cannot be told from the scene";
constexpr const char* PART_STILL =
    "part of the scene is still, and a mark there cannot be told from it";
constexpr const char* FLAT = "part of the picture is flat, and a faint mark there would not show";

// The still-camera cue on one candidate: its edge band and its filled hull
// are tried as the mark's shape, and the one whose dimming stands out more is kept.
Attenuation judge_candidate(const ChangeEnergy& change, const detect_detail::StillCandidate& c,
                            const cv::Mat& usable) {
    const cv::Mat& band = c.shape;
    cv::Mat hull = c.shape.clone();
    std::vector<cv::Point> points, convex;
    cv::findNonZero(c.shape, points);
    if (points.size() >= 3) {
        cv::convexHull(points, convex);
        cv::fillConvexPoly(hull, convex, cv::Scalar(255));
    }
    const Attenuation a = judge_attenuation(change, band, c.box, usable);
    const Attenuation b = judge_attenuation(change, hull, c.box, usable);
    return a.score >= b.score ? a : b;
}

DetectionResult analyse(const std::vector<cv::Mat>& gray, const ChangeEnergy& change,
                        const SceneFlow& flow, int src_w, int src_h) {
    DetectionResult result;
    result.width = src_w;
    result.height = src_h;
    result.frames = static_cast<int>(gray.size());
    if (gray.empty() || gray[0].empty()) {
        result.error = "no frames to analyse";
        return result;
    }
    const cv::Size size = gray[0].size();
    for (const cv::Mat& g : gray)
        if (g.size() != size || g.type() != CV_8UC1) {
            result.error = "frames differ in size or type";
            return result;
        }
    const Stats s = temporal_stats(gray);
    const cv::Mat score = s.med_mag.mul(s.persist);
    const cv::Mat raw_edges = hysteresis(score > EDGE_LO, score > EDGE_HI);
    const cv::Mat lines = long_lines(raw_edges);
    // Edges the camera's motion slides along themselves keep their place as a mark's do.
    const cv::Mat sliding = sliding_edges(flow, s.med_gx, s.med_gy);
    cv::Mat edges = raw_edges & ~lines & ~sliding;
    // Near the focus the picture hardly moves: there only edges that persist as
    // no scenery's do stand.
    if (flow.runs > 0 && flow.rate > 0) {
        cv::Mat slow = cv::Mat::zeros(size, CV_8U);
        cv::circle(slow, flow.focus, static_cast<int>(SLOW_SPEED / flow.rate), cv::Scalar(255),
                   cv::FILLED);
        edges &= ~(slow & (s.persist < PERSIST_STRICT));
    }

    const int kc = std::max(3, std::min(size.width, size.height) / 60);
    cv::Mat closed;
    cv::morphologyEx(edges, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, {kc + 2, kc}));
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(closed, labels, stats, centroids, 8, CV_32S);
    const double frame_area = static_cast<double>(size.area());

    std::vector<Group> accepted;
    cv::Mat doubtful = cv::Mat::zeros(size, CV_8U);  // still edges that may be marks or scenery
    for (int i = 1; i < count; ++i) {
        const cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                           stats.at<int>(i, cv::CC_STAT_WIDTH),
                           stats.at<int>(i, cv::CC_STAT_HEIGHT));
        if (stats.at<int>(i, cv::CC_STAT_AREA) < 24 || box.width < 8 || box.height < 4 ||
            box.area() < 90)
            continue;
        if (box.area() > frame_area / 4) continue;
        Group g = measure_group(labels, i, box, edges, s, box.area() <= frame_area / 16);
        const double need = g.ring < RING_MOVING ? PERSIST_STRICT
                            : g.density >= DENSE ? PERSIST_LOOSEST
                                                 : PERSIST_LOOSE;
        g.accepted = g.density >= MIN_DENSITY && g.persist >= need;
        // Nothing moves at the focus of a zoom or of a drive ahead: a box over it is scenery
        // as likely as a mark.
        if (flow.runs > 0 && grown(box, FOCUS_MARGIN, size).contains(flow.focus))
            g.accepted = false;
        // Evidence: persistence clear of what still scenery reaches, and a
        // moving picture around the box that makes the persistence mean something.
        g.score = std::min(clamp01((g.persist - 0.65) / 0.2), clamp01((g.ring - 0.2) / 0.5));
        if (!(g.accepted && g.score >= DETECT_CONFIDENT) && over_flowing(g, flow, size)) {
            g.accepted = true;
            g.over_flow = true;
            g.score = std::min(clamp01((g.persist - 0.9) / (PERSIST_FLOWING - 0.9)),
                               clamp01((g.spread_min - 0.3) / (2 * (SPREAD_SIDES - 0.3))));
        }
        if (g.accepted && g.score >= DETECT_CONFIDENT)
            accepted.push_back(g);
        else if (g.persist >= 0.80 && g.ring < RING_MOVING)
            doubtful(box).setTo(255);
    }
    accepted = merge_near(std::move(accepted));
    for (Group& g : accepted)
        // Around a solid group over a flowing flat picture everything counts as
        // still and dimmed: its own edges are its extent.
        if (!g.over_flow)
            g.box = grow_over_dimmed(
                grow_over_still(take_in_faint_edges(g.box, score, s.persist, sliding, s.revealed),
                                s.motion),
                s.spread);

    // Still textured pixels outside the boxes: a mark could hide there unseen.
    cv::Mat outside = cv::Mat::ones(size, CV_8U) * 255;
    for (const Group& g : accepted) outside(grown(g.box, 3, size)).setTo(0);
    const cv::Mat still_edges = (s.med_mag > EDGE_LO) & (s.motion < MOVING) & ~lines & outside;
    const double whole_still_frac =
        (cv::countNonZero(still_edges) + cv::countNonZero(doubtful & outside)) / frame_area;
    const cv::Mat textured = s.textured & outside;
    const int textured_px = cv::countNonZero(textured);
    const double moving_frac = textured_px ? fraction_above(s.motion, textured, MOVING) : 0.0;
    const double c_motion = clamp01((moving_frac - 0.25) / 0.35);
    const double c_still = clamp01(1.0 - whole_still_frac / 0.02);
    const bool enough_frames = result.frames >= DETECT_MIN_FRAMES;
    // The frame as a whole tells marks from scenery: every edge box stands.
    const bool whole_judged = enough_frames && std::min(c_motion, c_still) >= DETECT_CONFIDENT;
    if (!whole_judged) {
        // Otherwise an edge box stands only on a moving picture on every side
        // of it and edges that persist as no still scenery's do; where the
        // picture as a whole hardly moves, grain passes for motion around still
        // scenery and the edge cue proposes nothing.
        std::vector<Group> kept;
        for (const Group& g : accepted)
            if (enough_frames && (c_motion >= DETECT_CONFIDENT || g.over_flow))
                if ((g.ring_min >= RING_MOVING && g.persist >= PERSIST_STRICT) || g.over_flow)
                    kept.push_back(g);
        accepted = std::move(kept);
    }

    // Under forward motion, a flat part of the picture (an overcast sky) hardly
    // changes and tells nothing about the faint steady edges over it, until
    // something passes (a gantry, a bridge): a mark's edges stay through it.
    if (enough_frames && flow.runs > 0 && !change.runs.empty()) {
        cv::Mat faint = (s.med_mag > FAINT_EDGE) & (s.steady >= STEADY) & ~lines & ~sliding;
        for (const Group& a : accepted) faint(grown(a.box, 3, size)).setTo(0);
        cv::Mat joined, fl, fs, fc;
        cv::morphologyEx(faint, joined, cv::MORPH_CLOSE,
                         cv::getStructuringElement(cv::MORPH_RECT, {kc + 2, kc}));
        const int nf = cv::connectedComponentsWithStats(joined, fl, fs, fc, 8, CV_32S);
        std::vector<Group> passed;
        for (int i = 1; i < nf; ++i) {
            const cv::Rect box(fs.at<int>(i, cv::CC_STAT_LEFT), fs.at<int>(i, cv::CC_STAT_TOP),
                               fs.at<int>(i, cv::CC_STAT_WIDTH), fs.at<int>(i, cv::CC_STAT_HEIGHT));
            if (box.width < 8 || box.height < 4 || box.area() < 90 || box.area() > frame_area / 16)
                continue;
            const cv::Mat own = (fl(box) == i) & faint(box);
            if (cv::countNonZero(own) < 24) continue;
            // Only where the picture flows past fast: near the focus nothing
            // passes that scenery would not also let through.
            const cv::Point2d c(box.x + box.width / 2.0, box.y + box.height / 2.0);
            const double speed = flow.rate * std::hypot(c.x - flow.focus.x, c.y - flow.focus.y);
            if (speed < FLOWING_SPEED || grown(box, FOCUS_MARGIN, size).contains(flow.focus))
                continue;
            const int h = box.height;
            const cv::Rect line(box.x - 4 * h, box.y - h, box.width + 8 * h, 3 * h);
            const detect_detail::Passing p = detect_detail::edges_through_passing(
                change.runs, gray, box, own, s.med_gx, s.med_gy, line);
            int kept = 0;
            for (double a : p.agree) kept += a >= PASS_AGREE;
            if (p.events < PASS_FRAMES || kept < p.events) continue;
            Group g;
            // What passes leaves long straight edges (a gantry's beams): no letters.
            g.box = take_in_revealed(box, p.shown & ~long_lines(p.shown), PASS_GAP);
            g.score = clamp01((p.events - PASS_FRAMES / 2.0) / PASS_FRAMES);
            if (g.score >= DETECT_CONFIDENT) passed.push_back(g);
        }
        passed = merge_near(std::move(passed));
        for (Group& g : passed) {
            g.box = take_in_faint_edges(g.box, score, s.persist, sliding, s.revealed);
            outside(grown(g.box, 3, size)).setTo(0);
            accepted.push_back(g);
        }
    }

    // Where the picture is still, a semi-transparent mark dims the change under it.
    std::vector<Group> dimmed;
    if (enough_frames && !change.energy.empty()) {
        const cv::Mat usable = (change.mean > CLIP_LOW) & (change.clipped < CLIPPED_MOST);
        cv::Mat known = cv::Mat::zeros(size, CV_8U);
        for (const Group& a : accepted) known(grown(a.box, 3, size)).setTo(255);
        struct Found {
            Group g;
            double z, ratio;
        };
        std::vector<Found> found;  // by how far the dimming stands out
        for (const auto& c : detect_detail::propose_still(change, usable, known)) {
            const Attenuation a = judge_candidate(change, c, usable);
            if (a.score < DETECT_CONFIDENT) continue;
            Group g;
            g.box = c.box;
            g.score = a.score;
            found.push_back({g, a.z, a.ratio});
        }
        // Patches of one mark proposed at several bars: the one whose dimming
        // stands out most against the rest of the frame stands, or a larger one
        // over it dimmed about as deeply (more of a caption's words).
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return a.z < b.z; });
        std::vector<Found> kept;
        for (const Found& f : found) {
            bool covered = false;
            for (Found& k : kept) {
                const double common = (k.g.box & f.g.box).area();
                if (common * 2 <= std::min(k.g.box.area(), f.g.box.area())) continue;
                covered = true;
                if (f.g.box.area() > k.g.box.area() && common >= 0.8 * k.g.box.area() &&
                    f.ratio <= k.ratio * WIDER_RATIO)
                    k = f;
            }
            if (!covered) kept.push_back(f);
        }
        for (const Found& k : kept) dimmed.push_back(k.g);
        // A caption's words dim apart where the change under a word is weak.
        dimmed = merge_near(std::move(dimmed), 1.6);
    }
    for (const Group& g : dimmed) outside(grown(g.box, 3, size)).setTo(0);

    // Area by area: a mark could hide unseen where the picture is still or flat.
    const cv::Mat still = still_edges | (doubtful & outside);
    std::vector<Cell> cells = judge_cells(still, textured, s, outside);
    double c_cells = 1;
    for (const Cell& c : cells) c_cells = std::min(c_cells, c.confidence);
    result.confidence = std::min({c_motion, c_still, c_cells});
    const char* reason = nullptr;
    if (!enough_frames) {
        result.confidence = 0;
        reason = FEW_FRAMES;
    } else if (c_motion < DETECT_CONFIDENT) {
        reason = STILL;
    } else if (c_still < DETECT_CONFIDENT) {
        reason = PART_STILL;
    } else if (c_cells < DETECT_CONFIDENT) {
        bool all_flat = true;
        for (const Cell& c : cells)
            if (c.confidence < DETECT_CONFIDENT) all_flat = all_flat && c.flat;
        reason = all_flat ? FLAT : PART_STILL;
    }
    result.confident = result.confidence >= DETECT_CONFIDENT;

    const double kx = static_cast<double>(src_w) / size.width;
    const double ky = static_cast<double>(src_h) / size.height;
    if (!result.confident) {
        result.reason = reason;
        // The result as a whole is doubtful: at least the weakest cell says so.
        bool any = false;
        for (const Cell& c : cells) any = any || c.confidence < DETECT_CONFIDENT;
        for (Cell& c : cells) {
            const bool weakest = !any && c.confidence <= c_cells;
            if (c.confidence < DETECT_CONFIDENT || weakest || !enough_frames)
                result.unjudged.push_back({c.key, to_source(c.rect, false, kx, ky, src_w, src_h)});
        }
    }

    std::sort(accepted.begin(), accepted.end(),
              [](const Group& a, const Group& b) { return a.score > b.score; });
    for (const Group& g : accepted)
        result.marks.push_back(
            {to_source(g.box, true, kx, ky, src_w, src_h), g.score, DetectCue::persistent_edges});
    std::sort(dimmed.begin(), dimmed.end(),
              [](const Group& a, const Group& b) { return a.score > b.score; });
    for (const Group& g : dimmed)
        result.marks.push_back(
            {to_source(g.box, false, kx, ky, src_w, src_h), g.score, DetectCue::dimmed_changes});
    return result;
}

}  // namespace

std::vector<Region> DetectionResult::boxes() const {
    std::vector<Region> out;
    for (const auto& m : marks) out.push_back(m.box);
    return out;
}

const std::vector<std::string>& detection_text_keys() {
    static const std::vector<std::string> keys = {
        "why_few_frames", "why_hardly_moves", "why_still_part", "why_flat", "pos_tl",
        "pos_tc",         "pos_tr",           "pos_cl",         "pos_cc",   "pos_cr",
        "pos_bl",         "pos_bc",           "pos_br"};
    return keys;
}

DetectionResult analyse_frames(const std::vector<cv::Mat>& gray, int src_w, int src_h) {
    return analyse(gray, ChangeEnergy{}, SceneFlow{}, src_w, src_h);
}

DetectionResult analyse_runs(const std::vector<FrameRun>& runs, int src_w, int src_h) {
    std::vector<cv::Mat> gray;  // the first frame of each run
    std::size_t all = 0;
    for (const FrameRun& r : runs) {
        if (!r.empty()) gray.push_back(r[0]);
        all += r.size();
    }
    // A short video gives fewer runs than samples: its frames serve one by one.
    if (gray.size() < static_cast<std::size_t>(DETECT_SAMPLES) && all > gray.size()) {
        std::vector<cv::Mat> flat;
        for (const FrameRun& r : runs) flat.insert(flat.end(), r.begin(), r.end());
        const std::size_t n = std::min<std::size_t>(flat.size(), DETECT_SAMPLES);
        gray.clear();
        for (std::size_t i = 0; i < n; ++i) gray.push_back(flat[i * flat.size() / n]);
    }
    for (const FrameRun& r : runs)
        for (const cv::Mat& g : r)
            if (!gray.empty() && (g.size() != gray[0].size() || g.type() != CV_8UC1)) {
                DetectionResult bad;
                bad.width = src_w;
                bad.height = src_h;
                bad.error = "frames differ in size or type";
                return bad;
            }
    return analyse(gray, measure_change(runs), measure_flow(runs), src_w, src_h);
}

DetectionResult detect_watermarks(const std::string& path, const std::atomic<bool>* cancel) {
    DetectionResult result;
    try {
        const VideoInfo info = probe(path);
        result.width = info.width;
        result.height = info.height;
        if (!info.ok()) {
            result.error = info.error.empty() ? "cannot read video info" : info.error;
            return result;
        }
        const auto runs = sample_runs(path, info.duration, info.fps, info.width, info.height,
                                      DETECT_SAMPLES, DETECT_RUN, cancel, info.video_index);
        if (cancel && cancel->load()) {
            result.cancelled = true;
            return result;
        }
        if (!runs || runs->empty()) {
            result.error = runs ? "no frames decoded" : runs.error();
            return result;
        }
        return analyse_runs(*runs, info.width, info.height);
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "unexpected failure";
    }
    return result;
}

}  // namespace core
