// Growing a snug box to the mark's footprint: see footprint.h.
#include "core/repair/footprint.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/rect_grow.h"

namespace core {

namespace {

constexpr int MIN_MARGIN = 6;
constexpr double MARGIN_SHARE = 0.15;
// The mean's distance from the membrane must pass this (grey levels) and this
// many times the fine detail of the ring near the pixel.
constexpr double MIN_DEVIATION = 10.0;
constexpr double DETAIL_FACTOR = 4.0;
// Band around the zone where the membrane's miss is measured, and how many
// times that miss the mean must stand off the membrane.
constexpr int MISS_BAND = 4;
constexpr double MISS_FACTOR = 4.0;
// A line beside the box joins the footprint when this share of it is mark.
constexpr double LINE_SHARE = 0.3;
// A side grows only when the mark reaches the box's own edge there: this share
// of the box's outermost lines on that side is mark. A loose box, whose edge
// runs over the clean picture, then never grows, whatever the picture around
// it looks like.
constexpr double TOUCH_SHARE = 0.5;
constexpr int TOUCH_LINES = 2;
// A side that did not grow is clean too when the evidence on it runs on past
// the box at this share of its level on the box's edge and the edge is not
// touched: picture structure that passes for mark (a still scene's rocks and
// glare) runs through the side, where a mark's rim ends at it. Rewriting those
// two lines cost the water clip's loose opaque box 1.7 dB against delogo.
constexpr double RUN_ON_SHARE = 0.5;
// Letters reach the top and bottom of a snug box only at a few places (capital
// and ascender tops), and their outline carries on past it there: a side also
// grows when at this share of its length the mark crosses the edge, on the
// box's last line and the first line outside alike. It then grows as far as
// the mark runs on outward from those crossings (at this quantile of their
// runs, so that one stray run does not decide).
constexpr double CROSS_SHARE = 0.08;
constexpr double RUN_QUANTILE = 0.75;
// The crossings count only when the mark found around the box is in good part
// one with the mark inside it: over texture, stray evidence beside a loose box
// lies apart from it, and only a few such blobs meet its edge.
constexpr double ATTACHED_SHARE = 0.6;
// Crossings are looked for only where the evidence is sure: around the box
// the picture is smooth, so that the mean's deviation asked of the mark stays
// near its floor. Over texture a few blobs of it meet any edge.
constexpr double SMOOTH_THRESHOLD = MIN_DEVIATION;
// Nor where the evidence still covers this share of a line at the margin: a
// halo has faded there, a structure of the picture (bokeh, a horizon) has not.
constexpr double OUTER_SHARE = 0.25;
// A plate as bright as the sky behind it leaves no evidence on the box's own
// edge, while its drop shadow stands out just past it: a side also grows when
// its first lines outside are in good part mark (TOUCH_SHARE), attached to the
// mark inside the box (ATTACHED_SHARE of that evidence), and faded out by the
// margin (OUTER_SHARE).
constexpr int BESIDE_LINES = 2;
// A part of the evidence inside a loose box this small beside its largest
// part is a speck of the picture, not of the mark.
constexpr double EXTENT_SPECK_SHARE = 0.05;

// Share of the evidence on the line at distance `d` beside one side of `box`.
double line_share(const cv::Mat& ev, cv::Rect box, int side, int d) {
    cv::Rect line;
    switch (side) {
        case 0:  // left
            line = {box.x - d, box.y, 1, box.height};
            break;
        case 1:  // top
            line = {box.x, box.y - d, box.width, 1};
            break;
        case 2:  // right
            line = {box.x + box.width - 1 + d, box.y, 1, box.height};
            break;
        default:  // bottom
            line = {box.x, box.y + box.height - 1 + d, box.width, 1};
            break;
    }
    const cv::Rect clipped = line & cv::Rect(cv::Point(), ev.size());
    if (clipped.area() < line.area() || clipped.empty()) return 0;
    return static_cast<double>(cv::countNonZero(ev(clipped))) / clipped.area();
}

// Share of the evidence on the box's own outermost lines of one side.
double edge_share(const cv::Mat& ev, cv::Rect box, int side) {
    double most = 0;
    for (int d = 0; d < std::min(TOUCH_LINES, std::min(box.width, box.height)); ++d)
        most = std::max(most, line_share(ev, box, side, -d));
    return most;
}

// Where the mark crosses one side of `box`: the positions along the side whose
// pixel on the box's last line and pixel just outside are both mark. Returns
// their share of the side and, in `runs`, how many lines (up to `margin`) the
// mark runs on outward from each.
double crossings(const cv::Mat& ev, cv::Rect box, int side, int margin, std::vector<int>& runs) {
    runs.clear();
    const bool across = side == 0 || side == 2;  // left, right: positions are rows
    const int length = across ? box.height : box.width;
    const cv::Rect win(cv::Point(), ev.size());
    const auto at = [&](int pos, int d) {
        cv::Point p;
        switch (side) {
            case 0:
                p = {box.x - d, box.y + pos};
                break;
            case 1:
                p = {box.x + pos, box.y - d};
                break;
            case 2:
                p = {box.x + box.width - 1 + d, box.y + pos};
                break;
            default:
                p = {box.x + pos, box.y + box.height - 1 + d};
                break;
        }
        return win.contains(p) && ev.at<uchar>(p) != 0;
    };
    for (int pos = 0; pos < length; ++pos) {
        if (!at(pos, 0) || !at(pos, 1)) continue;
        int run = 1;
        while (run < margin && at(pos, run + 1)) ++run;
        runs.push_back(run);
    }
    return length > 0 ? static_cast<double>(runs.size()) / length : 0.0;
}

// Share of the evidence outside `box` that is connected to evidence inside it.
double attached_share(const cv::Mat& ev, cv::Rect box) {
    cv::Mat labels;
    const int n = cv::connectedComponents(ev, labels, 8, CV_32S);
    if (n <= 1) return 0;
    std::vector<uchar> inside(static_cast<std::size_t>(n), 0);
    for (int r = box.y; r < box.y + box.height; ++r) {
        const int* l = labels.ptr<int>(r);
        for (int c = box.x; c < box.x + box.width; ++c) inside[static_cast<std::size_t>(l[c])] = 1;
    }
    long total = 0;
    long attached = 0;
    for (int r = 0; r < labels.rows; ++r) {
        const int* l = labels.ptr<int>(r);
        for (int c = 0; c < labels.cols; ++c) {
            if (l[c] == 0 || box.contains(cv::Point(c, r))) continue;
            ++total;
            if (inside[static_cast<std::size_t>(l[c])]) ++attached;
        }
    }
    return total > 0 ? static_cast<double>(attached) / static_cast<double>(total) : 0.0;
}

// Share of the evidence on the line at distance `d` beside one side of `box`
// that is connected to evidence inside the box; `labels` are the evidence's
// components and `inside` flags those that reach into the box.
double attached_line_share(const cv::Mat& labels, const std::vector<uchar>& inside, cv::Rect box,
                           int side, int d) {
    cv::Rect line;
    switch (side) {
        case 0:
            line = {box.x - d, box.y, 1, box.height};
            break;
        case 1:
            line = {box.x, box.y - d, box.width, 1};
            break;
        case 2:
            line = {box.x + box.width - 1 + d, box.y, 1, box.height};
            break;
        default:
            line = {box.x, box.y + box.height - 1 + d, box.width, 1};
            break;
    }
    const cv::Rect clipped = line & cv::Rect(cv::Point(), labels.size());
    if (clipped.area() < line.area() || clipped.empty()) return 0;
    long total = 0;
    long attached = 0;
    for (int r = clipped.y; r < clipped.y + clipped.height; ++r) {
        const int* l = labels.ptr<int>(r);
        for (int c = clipped.x; c < clipped.x + clipped.width; ++c) {
            if (l[c] == 0) continue;
            ++total;
            if (inside[static_cast<std::size_t>(l[c])]) ++attached;
        }
    }
    return total > 0 ? static_cast<double>(attached) / static_cast<double>(total) : 0.0;
}

// Labels of the evidence's components, and which of them reach into `box`.
std::vector<uchar> inside_components(const cv::Mat& ev, cv::Rect box, cv::Mat& labels) {
    const int n = cv::connectedComponents(ev, labels, 8, CV_32S);
    std::vector<uchar> inside(static_cast<std::size_t>(std::max(n, 1)), 0);
    const cv::Rect b = box & cv::Rect(cv::Point(), ev.size());
    for (int r = b.y; r < b.y + b.height; ++r) {
        const int* l = labels.ptr<int>(r);
        for (int c = b.x; c < b.x + b.width; ++c)
            if (l[c] != 0) inside[static_cast<std::size_t>(l[c])] = 1;
    }
    return inside;
}

}  // namespace

int footprint_margin(cv::Size size, int room) {
    const int share =
        static_cast<int>(std::lround(MARGIN_SHARE * std::min(size.width, size.height)));
    return std::max(0, std::min(std::max(MIN_MARGIN, share), room));
}

namespace {

// Reach of the ring detail that sets the bar near a pixel (pixels).
constexpr double LOCAL_SIGMA = 4.0;
constexpr double LOG_EPS = 0.05;
// A halo's faint tail: this share of the bar, and at least this (grey levels).
constexpr double TAIL_SHARE = 0.25;
constexpr double TAIL_MIN = 2.5;

// Exponent of the membrane of log(values) over `unknown`: a positive quantity
// carried in multiplicatively.
cv::Mat log_carry(const cv::Mat& values, const cv::Mat& unknown) {
    cv::Mat lg;
    cv::log(values + LOG_EPS, lg);
    cv::Mat out;
    cv::exp(laplace_fill(lg, unknown), out);
    return out;
}

// Past the bar of the faint tail the tail is followed while the mean stands
// off the membrane by this much (grey levels), and by this many times the
// membrane's miss on the band around: the bar's floor (2.5) stopped the sky
// caption's snug box at 7-9 px, its membrane 3.4 dB below the loose box's
// (within 0.4 dB followed to 1 grey level; to 0.5 it lost 0.2 dB again).
constexpr double FAR_TAIL_MIN = 1.0;
constexpr double FAR_TAIL_MISS = 2.0;
// The tail is followed only where the picture around changes less than this
// from frame to frame (grey levels, the median standard deviation over
// time): a membrane past the box flattens the grain or motion it rewrites,
// which the changes from frame to frame show (the film clip's snug plate,
// 2.2: temporal PSNR 51.7 -> 51.2 dB; the overcast sky, 1.3).
constexpr double STILL_RING_CHANGE = 1.5;

// The median standard deviation over time of the window's pixels outside
// `zone`: how much the picture around changes from frame to frame.
double ring_change(const MarkStats& stats, cv::Rect zone) {
    cv::Mat sd;
    cv::sqrt(stats.variance(), sd);
    std::vector<float> ring;
    ring.reserve(static_cast<std::size_t>(sd.total()));
    for (int r = 0; r < sd.rows; ++r)
        for (int c = 0; c < sd.cols; ++c)
            if (!zone.contains(cv::Point(c, r))) ring.push_back(sd.at<float>(r, c));
    if (ring.empty()) return 0;
    const auto mid = ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2);
    std::nth_element(ring.begin(), mid, ring.end());
    return *mid;
}

// mark_evidence, and in `threshold` the deviation it would ask of the mean
// with the fine detail of the whole ring (whether the picture is smooth).
// `faint`, when given, gets the halo's faint tail: against the bar, or with
// `far_tail` against FAR_TAIL_MIN and the membrane's miss.
cv::Mat evidence(const MarkStats& stats, cv::Rect box, int margin, double& threshold,
                 cv::Mat* faint = nullptr, bool far_tail = false) {
    threshold = 1e9;
    const cv::Size size = stats.size();
    const cv::Rect win(cv::Point(), size);
    cv::Mat evidence = cv::Mat::zeros(size, CV_8U);
    const cv::Rect zone = grow(box, margin) & win;
    if (zone == win || stats.frames() < 2) return evidence;
    cv::Mat unknown = cv::Mat::zeros(size, CV_8U);
    unknown(zone).setTo(255);

    // A mark is a static layer over the picture: the temporal mean off the
    // membrane of its surroundings by more than their fine detail explains.
    // (The attenuation of the changes is not used here: in a crowd or a
    // dappled forest its ratio dips beside a loose box as often as under a
    // halo.)
    const cv::Mat mean = stats.mean();
    cv::Mat soft;
    cv::GaussianBlur(mean, soft, cv::Size(), 1.5);
    cv::Mat hf = mean - soft;
    cv::Mat hf2 = hf.mul(hf);
    const cv::Scalar ring = cv::mean(hf2, ~unknown);
    const double detail = std::sqrt((ring[0] + ring[1] + ring[2]) / 3.0);
    // How far the membrane misses the mean on known pixels: the band around
    // the zone, filled from outside it. Coarse structure of the picture (not
    // only its fine detail) raises the bar.
    double miss = 0;
    {
        const cv::Rect outer = grow(zone, MISS_BAND) & win;
        if (outer != win) {
            cv::Mat hidden = cv::Mat::zeros(size, CV_8U);
            hidden(outer).setTo(255);
            cv::Mat d;
            cv::absdiff(mean, laplace_fill(mean, hidden), d);
            d = d.mul(d);
            hidden(zone).setTo(0);
            const cv::Scalar e = cv::mean(d, hidden);
            miss = std::sqrt((e[0] + e[1] + e[2]) / 3.0);
        } else {
            miss = 1e9;  // no room to check the membrane: the mean says nothing
        }
    }
    threshold = std::max({MIN_DEVIATION, DETAIL_FACTOR * detail, MISS_FACTOR * miss});
    cv::Mat dev;
    cv::absdiff(mean, laplace_fill(mean, unknown), dev);
    std::vector<cv::Mat> ch;
    cv::split(dev, ch);
    cv::Mat worst = cv::max(cv::max(ch[0], ch[1]), ch[2]);
    // The bar at each pixel follows the ring's fine detail nearby, so that
    // lettering or texture on one side of the box (a timestamp below it) does
    // not hide the mark's rim on the others.
    cv::Mat off;
    {
        cv::Mat d2;
        cv::transform(hf2, d2, cv::Matx13f(1.0f / 3, 1.0f / 3, 1.0f / 3));
        cv::Mat known;
        cv::Mat(~unknown).convertTo(known, CV_32F, 1.0 / 255);
        cv::Mat num;
        cv::Mat den;
        cv::GaussianBlur(d2.mul(known), num, cv::Size(), LOCAL_SIGMA);
        cv::GaussianBlur(known, den, cv::Size(), LOCAL_SIGMA);
        cv::Mat local;
        cv::divide(num, cv::max(den, 1e-3), local);
        const cv::Mat near = log_carry(local, unknown);
        cv::Mat bar;
        cv::sqrt(near, bar);
        bar = cv::max(bar * DETAIL_FACTOR, std::max(MIN_DEVIATION, MISS_FACTOR * miss));
        cv::compare(worst, bar, off, cv::CMP_GT);
        if (faint) {
            if (far_tail)
                cv::compare(worst, std::max(FAR_TAIL_MIN, FAR_TAIL_MISS * miss), *faint,
                            cv::CMP_GT);
            else
                cv::compare(worst, cv::max(bar * TAIL_SHARE, TAIL_MIN), *faint, cv::CMP_GT);
            *faint &= unknown;
            cv::medianBlur(*faint, *faint, 3);
        }
    }
    evidence |= off;

    evidence &= unknown;
    // Lone pixels are noise; a halo is at least a few pixels wide.
    cv::medianBlur(evidence, evidence, 3);
    return evidence;
}

}  // namespace

cv::Mat mark_evidence(const MarkStats& stats, cv::Rect box, int margin) {
    double threshold = 0;
    return evidence(stats, box, margin, threshold);
}

cv::Rect mark_extent(const MarkStats& stats, cv::Rect box, int safety) {
    box &= cv::Rect(cv::Point(), stats.size());
    if (box.empty()) return box;
    double threshold = 0;
    const cv::Mat ev = evidence(stats, box, 0, threshold);
    if (threshold >= 1e9) return box;
    cv::Mat labels;
    cv::Mat st;
    cv::Mat centroids;
    const int n = cv::connectedComponentsWithStats(ev(box), labels, st, centroids, 8, CV_32S);
    int largest = 0;
    for (int i = 1; i < n; ++i) largest = std::max(largest, st.at<int>(i, cv::CC_STAT_AREA));
    if (largest == 0) return box;
    cv::Rect extent;
    for (int i = 1; i < n; ++i) {
        if (st.at<int>(i, cv::CC_STAT_AREA) < EXTENT_SPECK_SHARE * largest) continue;
        const cv::Rect part(st.at<int>(i, cv::CC_STAT_LEFT), st.at<int>(i, cv::CC_STAT_TOP),
                            st.at<int>(i, cv::CC_STAT_WIDTH), st.at<int>(i, cv::CC_STAT_HEIGHT));
        extent = extent.empty() ? part : (extent | part);
    }
    return (grow(extent + box.tl(), safety) & box);
}

FootprintGrowth grow_to_footprint(const MarkStats& stats, cv::Rect box, int margin) {
    FootprintGrowth g;
    g.box = box;
    g.margin = margin;
    if (margin <= 0 || box.empty()) return g;
    double threshold = 0;
    cv::Mat faint;
    const cv::Mat ev = evidence(stats, box, margin, threshold, &faint);
    int grown[4] = {0, 0, 0, 0};
    std::vector<int> runs;
    // The zone's outermost lines, beyond the reach of a halo.
    double outer = 0;
    for (int side = 0; side < 4; ++side) outer = std::max(outer, line_share(ev, box, side, margin));
    const bool attached =
        threshold <= SMOOTH_THRESHOLD && outer <= OUTER_SHARE &&
        attached_share(ev, box & cv::Rect(cv::Point(), ev.size())) >= ATTACHED_SHARE;
    cv::Mat labels;
    const std::vector<uchar> inside = inside_components(ev, box, labels);
    bool runs_on_side[4] = {false, false, false, false};
    for (int side = 0; side < 4; ++side) {
        int far = 0;
        if (attached && crossings(ev, box, side, margin, runs) >= CROSS_SHARE) {
            std::sort(runs.begin(), runs.end());
            far =
                runs[static_cast<std::size_t>(RUN_QUANTILE * static_cast<double>(runs.size() - 1))];
        }
        bool beside = line_share(ev, box, side, margin) <= OUTER_SHARE;
        for (int d = 1; d <= std::min(BESIDE_LINES, margin) && beside; ++d)
            beside = line_share(ev, box, side, d) >= TOUCH_SHARE &&
                     attached_line_share(labels, inside, box, side, d) >= ATTACHED_SHARE;
        if (edge_share(ev, box, side) >= TOUCH_SHARE || beside) {
            int lines = 0;
            bool gap = false;
            for (int d = 1; d <= margin; ++d) {
                if (line_share(ev, box, side, d) >= LINE_SHARE) {
                    lines = d;
                    gap = false;
                } else if (gap || lines < d - 1) {
                    break;  // a second line without the mark ends the side
                } else {
                    gap = true;
                }
            }
            far = std::max(far, lines);
        }
        // Over a smooth picture a soft halo fades on past the lines found:
        // a side that grew follows it while its lines still stand off the
        // picture by a fraction of the bar.
        if (far > 0 && attached)
            while (far < margin && line_share(faint, box, side, far + 1) >= LINE_SHARE) ++far;
        // The anti-aliased fringe past the last line found.
        if (far > 0) grown[side] = std::min(margin, far + 1);
        const double edge = edge_share(ev, box, side);
        const double past = line_share(ev, box, side, 1);
        const bool none = edge == 0 && past == 0 && line_share(ev, box, side, 2) == 0;
        const bool runs_on = edge < TOUCH_SHARE && past > 0 && past >= RUN_ON_SHARE * edge;
        g.clean[side] = far == 0 && threshold < 1e9 && none;
        runs_on_side[side] = far == 0 && threshold < 1e9 && runs_on;
    }
    // Only a box that grew nowhere (a loose one) takes the run-on sides as
    // clean: beside a snug box's ungrown side the rim can look the same (the
    // dashcam's snug badge lost 4.5 dB with its ring).
    if (grown[0] + grown[1] + grown[2] + grown[3] == 0)
        for (int side = 0; side < 4; ++side) g.clean[side] = g.clean[side] || runs_on_side[side];
    // Over a smooth picture a side that grew may still have the halo's faint
    // tail past it, fading below the bar it grew by, and even past the margin
    // (the sky caption's reaches some 16 px past a snug box whose margin is
    // 9). It is followed on over a zone twice the margin, as far as the
    // window leaves room for the membrane's check band, for the membrane to
    // take its border beyond it (a spatial fill's `ring`; the box repaired
    // stays as grown).
    if (attached) {
        const cv::Rect win(cv::Point(), stats.size());
        const int room = std::min({box.x - win.x, box.y - win.y, win.br().x - box.br().x,
                                   win.br().y - box.br().y}) -
                         MISS_BAND - 1;
        const int wide = std::min(2 * margin, room);
        const bool any = grown[0] + grown[1] + grown[2] + grown[3] > 0;
        if (any && wide > margin && ring_change(stats, grow(box, margin)) < STILL_RING_CHANGE) {
            double wide_threshold = 0;
            cv::Mat wide_faint;
            evidence(stats, box, wide, wide_threshold, &wide_faint, true);
            for (int side = 0; side < 4 && !wide_faint.empty(); ++side) {
                if (grown[side] == 0) continue;
                int far = grown[side];
                while (far < wide && line_share(wide_faint, box, side, far + 1) >= LINE_SHARE)
                    ++far;
                // With the anti-aliased fringe past the last line found.
                if (far > grown[side]) g.tail[side] = far - grown[side] + 1;
            }
        }
    }
    g.left = grown[0];
    g.top = grown[1];
    g.right = grown[2];
    g.bottom = grown[3];
    g.box = cv::Rect(box.x - g.left, box.y - g.top, box.width + g.left + g.right,
                     box.height + g.top + g.bottom) &
            cv::Rect(cv::Point(), stats.size());
    return g;
}

}  // namespace core
