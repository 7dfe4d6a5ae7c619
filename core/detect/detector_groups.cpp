// Groups of persistent edges: what each holds and the ring around it, the
// joining of a mark's parts, and the growth of a box over the parts of the
// mark its edges missed (still, dimmed, revealed now and then, faint).

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/detect/detector_edges.h"

namespace core::detect_detail {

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

bool over_flowing(const Group& g, const SceneFlow& flow, const cv::Size& frame) {
    if (flow.runs == 0) return false;
    const cv::Point2d c(g.box.x + g.box.width / 2.0, g.box.y + g.box.height / 2.0);
    const double speed = flow.rate * std::hypot(c.x - flow.focus.x, c.y - flow.focus.y);
    return speed >= FLOWING_SPEED && !grown(g.box, FOCUS_MARGIN, frame).contains(flow.focus) &&
           g.persist >= PERSIST_FLOWING && g.density >= SOLID && g.spread_min >= SPREAD_SIDES;
}

std::vector<Group> merge_near(std::vector<Group> groups, double gap) {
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

cv::Rect take_in_revealed(cv::Rect box, const cv::Mat& revealed, double gap_heights) {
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
            const bool on_line =
                p.y >= box.y - h / 4 && p.br().y <= box.br().y + h / 4 && p.height * 2 >= h;
            if (!on_line || gap_x > gap) continue;
            box |= p;
            grew = true;
        }
    }
    return box;
}

cv::Mat without_tall_still(const cv::Mat& shown, const cv::Mat& score, const cv::Mat& own,
                           const cv::Rect& box) {
    const cv::Rect frame(0, 0, shown.cols, shown.rows);
    const int h = box.height;
    // Tall enough to tell a stalk running on from a letter of the line.
    const cv::Rect zone = cv::Rect(box.x - 4 * h, box.y - 3 * h, box.width + 8 * h, 7 * h) & frame;
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(score(zone) > EDGE_LO / 2, labels, stats,
                                                       centroids, 8, CV_32S);
    std::vector<unsigned char> touches(static_cast<std::size_t>(count), 0);
    const cv::Rect in_zone = box - zone.tl();
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x)
            if (own.at<unsigned char>(y, x))
                touches[static_cast<std::size_t>(labels.at<int>(in_zone.y + y, in_zone.x + x))] = 1;
    const int reach = std::max(2, h / 2);
    cv::Mat out = shown.clone();
    for (int y = 0; y < zone.height; ++y)
        for (int x = 0; x < zone.width; ++x) {
            const int l = labels.at<int>(y, x);
            if (l == 0 || touches[static_cast<std::size_t>(l)]) continue;
            const int top = stats.at<int>(l, cv::CC_STAT_TOP) + zone.y;
            const int bottom = top + stats.at<int>(l, cv::CC_STAT_HEIGHT);
            if (top < box.y - reach || bottom > box.br().y + reach)
                out.at<unsigned char>(zone.y + y, zone.x + x) = 0;
        }
    return out;
}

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
    const cv::Mat support =
        (score(out) > EDGE_LO / 2) & (persist(out) > PERSIST_LOOSEST) & ~sliding(out);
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

}  // namespace core::detect_detail
