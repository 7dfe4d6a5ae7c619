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

#include "core/media/video_info.h"

namespace core {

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
// When the ring around a group clearly moves, a faint mark (whose edges share
// the frames with the moving picture) is let through at a lower persistence;
// at the lowest only when its edges are dense, as a mark's are and still
// scenery glimpsed between moving things is not.
constexpr double PERSIST_LOOSE = 0.82;
constexpr double PERSIST_LOOSEST = 0.75;
constexpr double DENSE = 0.55;
constexpr double RING_MOVING = 0.6;
constexpr double MIN_DENSITY = 0.25;

struct Stats {
    cv::Mat med_mag;   // magnitude of the median signed gradient
    cv::Mat persist;   // med_mag / mean magnitude
    cv::Mat motion;    // share of frames in which the pixel differs from its median
    cv::Mat textured;  // 8U: mean gradient magnitude above TEXTURE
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
    s.motion.create(size, CV_32F);
    // Rows in parallel; each row's samples laid out pixel by pixel so that the
    // per-pixel medians read contiguous memory.
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
        std::vector<float> a(static_cast<std::size_t>(n) * size.width);
        std::vector<float> b(a.size());
        std::vector<float> c(a.size());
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
            float* moved = s.motion.ptr<float>(y);
            for (int x = 0; x < size.width; ++x) {
                float* pa = &a[static_cast<std::size_t>(x) * n];
                float* pb = &b[static_cast<std::size_t>(x) * n];
                float* pc = &c[static_cast<std::size_t>(x) * n];
                out[x] = std::hypot(median_of(pa, n), median_of(pb, n));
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
    cv::Rect box;        // analysis pixels
    double persist = 0;  // median persistence of its edge pixels
    double ring = 0;     // fraction of moving pixels in the ring around it
    double density = 0;  // edge or still-inside pixels per pixel of its hull
    bool accepted = false;
    double score = 0;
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

    const cv::Size frame = edges.size();
    const int band = std::max(4, box.height / 2);
    const cv::Rect inner = grown(box, 2, frame);
    const cv::Rect outer = grown(box, 2 + band, frame);
    cv::Mat ring(outer.size(), CV_8U, cv::Scalar(255));
    ring(inner - outer.tl()).setTo(0);
    g.ring = fraction_above(s.motion(outer), ring, MOVING);
    return g;
}

// Boxes of one mark split by wide letter gaps are joined; so are overlapping boxes.
std::vector<Group> merge_near(std::vector<Group> groups) {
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
                    overlap_y >= std::min(a.height, b.height) / 2 && gap_x <= h * 4 / 5;
                if ((gap_x <= 1 && gap_y <= 1) || same_line) {
                    Group m = groups[i];
                    m.box = a | b;
                    m.persist = std::min(groups[i].persist, groups[j].persist);
                    m.ring = std::min(groups[i].ring, groups[j].ring);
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

// A faint mark's outer edges can fall below the thresholds that found it:
// near the box, weaker edges that persist as well and touch the box join it.
cv::Rect take_in_faint_edges(const cv::Rect& box, const cv::Mat& score, const cv::Mat& persist) {
    const cv::Size frame = score.size();
    const cv::Rect near = grown(box, std::max(3, box.height / 4), frame);
    const cv::Mat weak = (score(near) > EDGE_LO / 2) & (persist(near) > PERSIST_LOOSEST);
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(weak, labels, stats, centroids, 8, CV_32S);
    const cv::Rect inner = grown(box, 1, frame) - near.tl();
    cv::Rect out = box;
    for (int i = 1; i < count; ++i) {
        const cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                         stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
        if (!(r & inner).empty()) out |= (r + near.tl());
    }
    return out & near;
}

double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

std::vector<Region> DetectionResult::boxes() const {
    std::vector<Region> out;
    for (const auto& m : marks) out.push_back(m.box);
    return out;
}

DetectionResult analyse_frames(const std::vector<cv::Mat>& gray, int src_w, int src_h) {
    DetectionResult result;
    result.frames = static_cast<int>(gray.size());
    result.width = src_w;
    result.height = src_h;
    if (gray.empty() || gray[0].empty()) {
        result.error = "no frames to analyse";
        return result;
    }
    const cv::Size size = gray[0].size();
    for (const cv::Mat& g : gray) {
        if (g.size() != size || g.type() != CV_8UC1) {
            result.error = "frames differ in size or type";
            return result;
        }
    }
    const Stats s = temporal_stats(gray);
    const cv::Mat score = s.med_mag.mul(s.persist);
    const cv::Mat raw_edges = hysteresis(score > EDGE_LO, score > EDGE_HI);
    const cv::Mat lines = long_lines(raw_edges);
    const cv::Mat edges = raw_edges & ~lines;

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
        // Evidence: persistence clear of what still scenery reaches, and a
        // moving picture around the box that makes the persistence mean something.
        g.score = std::min(clamp01((g.persist - 0.65) / 0.2), clamp01((g.ring - 0.2) / 0.5));
        if (g.accepted && g.score >= DETECT_CONFIDENT)
            accepted.push_back(g);
        else if (g.persist >= 0.80 && g.ring < RING_MOVING)
            doubtful(box).setTo(255);
    }
    accepted = merge_near(std::move(accepted));
    for (Group& g : accepted)
        g.box = grow_over_still(take_in_faint_edges(g.box, score, s.persist), s.motion);

    // Still textured pixels outside the boxes: a mark could hide there unseen.
    cv::Mat outside = cv::Mat::ones(size, CV_8U) * 255;
    for (const Group& g : accepted) outside(grown(g.box, 3, size)).setTo(0);
    const cv::Mat still_edges = (s.med_mag > EDGE_LO) & (s.motion < MOVING) & ~lines & outside;
    const double still_frac =
        (cv::countNonZero(still_edges) + cv::countNonZero(doubtful & outside)) / frame_area;
    const cv::Mat textured = s.textured & outside;
    const int textured_px = cv::countNonZero(textured);
    const double moving_frac = textured_px ? fraction_above(s.motion, textured, MOVING) : 0.0;

    const double c_motion = clamp01((moving_frac - 0.25) / 0.35);
    const double c_still = clamp01(1.0 - still_frac / 0.02);
    result.confidence = std::min(c_motion, c_still);
    if (result.frames < DETECT_MIN_FRAMES) {
        result.confidence = 0;
        result.reason = "too few frames to tell marks from a still picture";
    } else if (c_motion < DETECT_CONFIDENT) {
        result.reason = "the picture hardly moves, so marks cannot be told from the scene";
    } else if (c_still < DETECT_CONFIDENT) {
        result.reason = "part of the scene is still, and a mark there cannot be told from it";
    }
    result.confident = result.confidence >= DETECT_CONFIDENT;
    if (!result.confident) return result;

    std::sort(accepted.begin(), accepted.end(),
              [](const Group& a, const Group& b) { return a.score > b.score; });
    const double kx = static_cast<double>(src_w) / size.width;
    const double ky = static_cast<double>(src_h) / size.height;
    for (const Group& g : accepted) {
        // The edge band reaches about one analysis pixel beyond the ink on each side.
        const double x0 = (g.box.x + 0.5) * kx, y0 = (g.box.y + 0.5) * ky;
        const double x1 = (g.box.x + g.box.width - 0.5) * kx;
        const double y1 = (g.box.y + g.box.height - 0.5) * ky;
        const int x = std::clamp(static_cast<int>(std::floor(x0)), 0, src_w - 1);
        const int y = std::clamp(static_cast<int>(std::floor(y0)), 0, src_h - 1);
        const int r = std::clamp(static_cast<int>(std::ceil(x1)), x + 1, src_w);
        const int b = std::clamp(static_cast<int>(std::ceil(y1)), y + 1, src_h);
        result.marks.push_back({Region(x, y, r - x, b - y), g.score});
    }
    return result;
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
        const auto frames = sample_frames(path, info.duration, info.fps, info.width, info.height,
                                          DETECT_SAMPLES, cancel, info.video_index);
        if (cancel && cancel->load()) {
            result.cancelled = true;
            return result;
        }
        if (!frames || frames->empty()) {
            result.error = frames ? "no frames decoded" : frames.error();
            return result;
        }
        return analyse_frames(*frames, info.width, info.height);
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "unexpected failure";
    }
    return result;
}

}  // namespace core
