// How the camera moves, run by run: corners tracked from the first to the last
// frame of each run, fitted by a zoom, a turn and a shift of the whole picture.
// Where the picture flows along an edge (the horizon and the lanes ahead of a
// moving car, the rays of a zoom), the edge slides along itself and keeps its
// place and sign like a mark's: the detector must not take it for one.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/detect/detector_internal.h"

namespace core::detect_detail {

namespace {

constexpr int MAX_CORNERS = 300;
constexpr double CORNER_QUALITY = 0.01;
constexpr double CORNER_DISTANCE = 5;
// Corners moving less than this (half-size pixels over a run) stand still:
// things fixed to the camera (a car's hood, a timestamp), left out of the fit.
constexpr double STILL_MOTION = 0.3;
// Fewest moving corners, and their least share of the tracked ones, for a fit.
constexpr int MIN_MOVING = 12;
constexpr double MIN_MOVING_SHARE = 0.25;
// A focus that fewer than this share of the moving corners agree on is no focus.
constexpr double MIN_INLIERS = 0.5;
constexpr int TRIALS = 200;
// Pixels over which an edge's orientation is taken.
constexpr int SLIDE_WINDOW = 5;
// A corner's flow agrees with a focus when within about 6 degrees of the ray from it.
constexpr double RAY_COS = 0.9945;
// Foci farther from the frame's centre than this many frame sides are a pan, not a zoom.
constexpr double FOCUS_REACH = 1.0;
// Fewest runs, as one in this many, with a focus for the video to have one.
constexpr int MIN_RUN_SHARE = 3;

double median_of(std::vector<double> v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The line through corner p along its flow u, a x + b y + c = 0 with (a, b) a
// unit normal.
cv::Vec3d line_of(const cv::Point2d& p, const cv::Point2d& u) {
    const double len = std::hypot(u.x, u.y);
    const double a = u.y / len, b = -u.x / len;
    return {a, b, -(a * p.x + b * p.y)};
}

// Whether the flow u at p points along the ray from e (away from it when
// `outward`), within the angle allowed.
bool along_ray(const cv::Point2d& p, const cv::Point2d& u, const cv::Point2d& e, bool outward) {
    const cv::Point2d v = p - e;
    const double lv = std::hypot(v.x, v.y), lu = std::hypot(u.x, u.y);
    if (lv < 1e-6) return true;
    const double dot = (u.x * v.x + u.y * v.y) / (lu * lv);
    return outward ? dot >= RAY_COS : -dot >= RAY_COS;
}

// The point the picture flows out of (a car driving ahead, a zoom in) or into,
// over one run, when the moving corners agree on one near the frame.
bool run_focus(const FrameRun& run, cv::Point2d* focus, double* speed) {
    if (run.size() < 2) return false;
    // At half size: the focus needs no finer corners, and costs a quarter.
    cv::Mat first, last;
    cv::pyrDown(run.front(), first);
    cv::pyrDown(run.back(), last);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(first, corners, MAX_CORNERS, CORNER_QUALITY, CORNER_DISTANCE);
    if (corners.size() < static_cast<std::size_t>(MIN_MOVING)) return false;
    std::vector<cv::Point2f> tracked;
    std::vector<unsigned char> ok;
    std::vector<float> err;
    cv::calcOpticalFlowPyrLK(first, last, corners, tracked, ok, err, cv::Size(11, 11), 2);
    std::vector<cv::Point2d> p, u;
    std::vector<cv::Vec3d> lines;
    int good = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        if (!ok[i]) continue;
        ++good;
        const cv::Point2d d(tracked[i].x - corners[i].x, tracked[i].y - corners[i].y);
        if (std::hypot(d.x, d.y) < STILL_MOTION) continue;
        p.emplace_back(corners[i].x, corners[i].y);
        u.push_back(d);
        lines.push_back(line_of(p.back(), d));
    }
    const int n = static_cast<int>(p.size());
    if (n < MIN_MOVING || n < MIN_MOVING_SHARE * good) return false;
    const double reach = FOCUS_REACH * std::max(first.cols, first.rows);
    const cv::Point2d centre(first.cols / 2.0, first.rows / 2.0);
    cv::RNG rng(0x5eed);  // the same pairs every time: the same answer for the same frames
    std::vector<int> best;
    for (int t = 0; t < TRIALS; ++t) {
        const int i = rng.uniform(0, n), j = rng.uniform(0, n);
        if (i == j) continue;
        const cv::Vec3d e =
            lines[static_cast<std::size_t>(i)].cross(lines[static_cast<std::size_t>(j)]);
        if (std::abs(e[2]) < 1e-9) continue;
        const cv::Point2d f(e[0] / e[2], e[1] / e[2]);
        if (std::hypot(f.x - centre.x, f.y - centre.y) > reach) continue;
        for (const bool outward : {true, false}) {
            std::vector<int> in;
            for (int k = 0; k < n; ++k)
                if (along_ray(p[static_cast<std::size_t>(k)], u[static_cast<std::size_t>(k)], f,
                              outward))
                    in.push_back(k);
            if (in.size() > best.size()) best = std::move(in);
        }
    }
    if (best.size() < MIN_INLIERS * n || best.size() < static_cast<std::size_t>(MIN_MOVING))
        return false;
    // Least squares over the agreeing corners: the point nearest all their lines.
    cv::Matx22d a = cv::Matx22d::zeros();
    cv::Vec2d b(0, 0);
    for (int k : best) {
        const cv::Vec3d& l = lines[static_cast<std::size_t>(k)];
        a += cv::Matx22d(l[0] * l[0], l[0] * l[1], l[0] * l[1], l[1] * l[1]);
        b += cv::Vec2d(-l[0] * l[2], -l[1] * l[2]);
    }
    cv::Vec2d x;
    if (!cv::solve(a, b, x)) return false;
    if (std::hypot(x[0] - centre.x, x[1] - centre.y) > reach) return false;
    *focus = {2 * x[0], 2 * x[1]};
    // The picture's speed against the distance from the focus.
    std::vector<double> rate;
    for (int k : best) {
        const cv::Point2d v = p[static_cast<std::size_t>(k)] - cv::Point2d(x[0], x[1]);
        const double r = std::hypot(v.x, v.y);
        if (r > 1)
            rate.push_back(
                std::hypot(u[static_cast<std::size_t>(k)].x, u[static_cast<std::size_t>(k)].y) / r);
    }
    std::nth_element(rate.begin(), rate.begin() + rate.size() / 2, rate.end());
    *speed = rate.empty() ? 0 : rate[rate.size() / 2];
    return true;
}

}  // namespace

SceneFlow measure_flow(const std::vector<FrameRun>& runs) {
    SceneFlow f;
    if (runs.empty() || runs[0].empty()) return f;
    const cv::Size size = runs[0][0].size();
    // Each run alone, on as many threads as there are.
    std::vector<cv::Point2d> found(runs.size());
    std::vector<double> speeds(runs.size(), -1);
    cv::parallel_for_(cv::Range(0, static_cast<int>(runs.size())), [&](const cv::Range& rr) {
        for (int i = rr.start; i < rr.end; ++i) {
            double k = 0;
            if (run_focus(runs[static_cast<std::size_t>(i)], &found[static_cast<std::size_t>(i)],
                          &k))
                speeds[static_cast<std::size_t>(i)] = k;
        }
    });
    std::vector<cv::Point2d> foci;
    std::vector<double> fx, fy, rates;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const FrameRun& r = runs[i];
        const cv::Point2d e = found[i];
        const double k = speeds[i];
        if (k >= 0) {
            foci.push_back(e);
            fx.push_back(e.x);
            fy.push_back(e.y);
            rates.push_back(k / static_cast<double>(r.size() - 1));
        }
    }
    // A few runs that happen to fit say nothing about the video.
    if (static_cast<int>(foci.size()) * MIN_RUN_SHARE < static_cast<int>(runs.size()) ||
        foci.size() < 3)
        return f;
    f.runs = static_cast<int>(foci.size());
    f.focus = {median_of(fx), median_of(fy)};
    f.rate = median_of(rates);
    f.xx = cv::Mat::zeros(size, CV_32F);
    f.xy = cv::Mat::zeros(size, CV_32F);
    f.yy = cv::Mat::zeros(size, CV_32F);
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            float* xx = f.xx.ptr<float>(y);
            float* xy = f.xy.ptr<float>(y);
            float* yy = f.yy.ptr<float>(y);
            for (const cv::Point2d& e : foci)
                for (int x = 0; x < size.width; ++x) {
                    const double dx = x - e.x, dy = y - e.y;
                    const double d2 = dx * dx + dy * dy;
                    if (d2 < 1) continue;
                    xx[x] += static_cast<float>(dx * dx / d2);
                    xy[x] += static_cast<float>(dx * dy / d2);
                    yy[x] += static_cast<float>(dy * dy / d2);
                }
        }
    });
    return f;
}

cv::Mat sliding_edges(const SceneFlow& f, const cv::Mat& gx, const cv::Mat& gy) {
    cv::Mat out = cv::Mat::zeros(gx.size(), CV_8U);
    if (f.runs == 0 || f.xx.size() != gx.size()) return out;
    // The edge's orientation over a few pixels around it: the middle of a thin
    // line has hardly any gradient across it, its sides do.
    cv::Mat txx = gx.mul(gx), txy = gx.mul(gy), tyy = gy.mul(gy);
    const cv::Size k(SLIDE_WINDOW, SLIDE_WINDOW);
    cv::boxFilter(txx, txx, -1, k);
    cv::boxFilter(txy, txy, -1, k);
    cv::boxFilter(tyy, tyy, -1, k);
    for (int y = 0; y < gx.rows; ++y) {
        const float* gxx = txx.ptr<float>(y);
        const float* gxy = txy.ptr<float>(y);
        const float* gyy = tyy.ptr<float>(y);
        const float* xx = f.xx.ptr<float>(y);
        const float* xy = f.xy.ptr<float>(y);
        const float* yy = f.yy.ptr<float>(y);
        unsigned char* o = out.ptr<unsigned char>(y);
        for (int x = 0; x < gx.cols; ++x) {
            const double g2 = static_cast<double>(gxx[x]) + gyy[x];
            const double trace = static_cast<double>(xx[x]) + yy[x];
            if (g2 <= 0 || trace <= 0) continue;
            // The flow's share across the edge.
            const double across = (static_cast<double>(gxx[x]) * xx[x] + 2.0 * gxy[x] * xy[x] +
                                   static_cast<double>(gyy[x]) * yy[x]) /
                                  (g2 * trace);
            o[x] = across < SLIDE_ACROSS ? 255 : 0;
        }
    }
    return out;
}

}  // namespace core::detect_detail

namespace core::detect_detail {

namespace {

// A pixel of the ring this far (gray levels) from its usual value has changed;
// a frame in which this share of the ring changed is one in which something
// passes the box.
constexpr float PASS_LEVEL = 20.0f;
constexpr double PASS_SHARE = 0.5;
// Along the line, an edge the frames passed show at this gradient on average,
// in directions this alike, is shown by them.
constexpr double PASS_ALIKE = 0.85;
constexpr double PASS_SHOWN = 6.0;
constexpr double PASS_FAINTEST = 0.5;
constexpr double PASS_ALONG = 0.7;

}  // namespace

Passing edges_through_passing(const std::vector<FrameRun>& runs, const std::vector<cv::Mat>& gray,
                              const cv::Rect& box, const cv::Mat& own, const cv::Mat& med_gx,
                              const cv::Mat& med_gy, const cv::Rect& line) {
    Passing p;
    if (gray.empty() || runs.empty()) return p;
    const cv::Rect frame(0, 0, gray[0].cols, gray[0].rows);
    const int band = std::max(4, box.height / 2);
    const auto grown = [&](const cv::Rect& r, int by) {
        return cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by) & frame;
    };
    const cv::Rect outer = grown(box, 2 + band);
    cv::Mat ring(outer.size(), CV_8U, cv::Scalar(255));
    ring(grown(box, 2) - outer.tl()).setTo(0);
    const int ring_px = cv::countNonZero(ring);
    if (ring_px < 24) return p;
    // The ring's usual look: per pixel, the median over the sampled instants.
    const int n = static_cast<int>(gray.size());
    cv::Mat usual(outer.size(), CV_32F, cv::Scalar(0));
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int y = 0; y < outer.height; ++y)
        for (int x = 0; x < outer.width; ++x) {
            if (!ring.at<unsigned char>(y, x)) continue;
            for (int t = 0; t < n; ++t)
                v[static_cast<std::size_t>(t)] = gray[static_cast<std::size_t>(t)].at<unsigned char>(
                    outer.y + y, outer.x + x);
            std::nth_element(v.begin(), v.begin() + n / 2, v.end());
            usual.at<float>(y, x) = v[static_cast<std::size_t>(n / 2)];
        }
    // The box's median gradient over its own pixels.
    const cv::Rect padded = grown(box, 3);
    const cv::Rect inner = box - padded.tl();
    double mm = 0;
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x)
            if (own.at<unsigned char>(y, x)) {
                const float mx = med_gx.at<float>(box.y + y, box.x + x);
                const float my = med_gy.at<float>(box.y + y, box.x + x);
                mm += static_cast<double>(mx) * mx + static_cast<double>(my) * my;
            }
    if (mm <= 0) return p;
    cv::Mat f, d, changed, gx, gy;
    // Over the line, the sum of the gradients in the frames passed, and of their lengths.
    const cv::Rect zone = grown(line, 0);
    const cv::Rect zone_pad = grown(zone, 3);
    cv::Mat sum_x = cv::Mat::zeros(zone.size(), CV_32F), sum_y = sum_x.clone(),
            sum_m = sum_x.clone();
    cv::Mat lx, ly, lm;
    for (const FrameRun& run : runs)
        for (const cv::Mat& frame_t : run) {
            frame_t(outer).convertTo(f, CV_32F);
            cv::absdiff(f, usual, d);
            changed = (d > PASS_LEVEL) & ring;
            if (cv::countNonZero(changed) < PASS_SHARE * ring_px) continue;
            ++p.events;
            frame_t(padded).convertTo(f, CV_32F);
            cv::GaussianBlur(f, f, cv::Size(3, 3), 0);
            cv::Sobel(f, gx, CV_32F, 1, 0, 3, 0.25);
            cv::Sobel(f, gy, CV_32F, 0, 1, 3, 0.25);
            double dot = 0, nn = 0;
            for (int y = 0; y < box.height; ++y)
                for (int x = 0; x < box.width; ++x)
                    if (own.at<unsigned char>(y, x)) {
                        const float ax = gx.at<float>(inner.y + y, inner.x + x);
                        const float ay = gy.at<float>(inner.y + y, inner.x + x);
                        dot += static_cast<double>(ax) * med_gx.at<float>(box.y + y, box.x + x) +
                               static_cast<double>(ay) * med_gy.at<float>(box.y + y, box.x + x);
                        nn += static_cast<double>(ax) * ax + static_cast<double>(ay) * ay;
                    }
            const double agree = nn > 0 ? dot / std::sqrt(nn * mm) : 0;
            p.agree.push_back(agree);
            frame_t(zone_pad).convertTo(f, CV_32F);
            cv::GaussianBlur(f, f, cv::Size(3, 3), 0);
            cv::Sobel(f, gx, CV_32F, 1, 0, 3, 0.25);
            cv::Sobel(f, gy, CV_32F, 0, 1, 3, 0.25);
            const cv::Rect in_zone = zone - zone_pad.tl();
            lx = gx(in_zone);
            ly = gy(in_zone);
            cv::magnitude(lx, ly, lm);
            sum_x += lx;
            sum_y += ly;
            sum_m += lm;
        }
    p.shown = cv::Mat::zeros(frame.size(), CV_8U);
    if (p.events > 0) {
        cv::Mat len;
        cv::magnitude(sum_x, sum_y, len);
        // Strong in the frames passed, in the same direction in each of them,
        // and faintly there in the same direction the rest of the time: a
        // mark's letters, not the edges of what passes.
        const cv::Mat mx = med_gx(zone), my = med_gy(zone);
        cv::Mat med_len, along;
        cv::magnitude(mx, my, med_len);
        along = (sum_x.mul(mx) + sum_y.mul(my)) / (len.mul(med_len) + 1e-6f);
        const cv::Mat on = (len >= PASS_ALIKE * sum_m) & (len >= PASS_SHOWN * p.events) &
                           (med_len >= PASS_FAINTEST) & (along >= PASS_ALONG);
        on.copyTo(p.shown(zone));
    }
    return p;
}

}  // namespace core::detect_detail
