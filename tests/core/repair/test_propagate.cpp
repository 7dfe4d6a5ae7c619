// The propagation into opaque marks from other frames: a pan brings the
// hidden picture back, a still scene leaves the membrane, a cut stops the
// trace, the memory stays within the lookahead, and the result repeats.
#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/propagate.h"

using core::Propagator;
using core::Recovery;

namespace {

constexpr int FW = 240;
constexpr int FH = 160;
const cv::Rect BOX(100, 64, 48, 24);                // the user's box
const cv::Rect HOLE(BOX.x - 2, BOX.y - 2, 52, 28);  // what the membrane fills
const cv::Vec3b MARK(40, 200, 60);

// A smooth random texture, larger than a frame, that the camera pans over.
cv::Mat world(int seed) {
    cv::Mat noise(FH + 300, FW + 400, CV_8UC3);
    cv::RNG rng(static_cast<uint64_t>(seed));
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(), 2.5);
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

// Frame i of a camera moving `dx`, `dy` pixels per frame; from frame `cut`
// on, another world.
cv::Mat shot(const cv::Mat& a, const cv::Mat& b, int i, int dx, int dy, int cut = 1 << 30) {
    const cv::Mat& w = i < cut ? a : b;
    return w(cv::Rect(200 + dx * i, 150 + dy * i, FW, FH)).clone();
}

cv::Mat marked(const cv::Mat& f) {
    cv::Mat m = f.clone();
    m(BOX).setTo(MARK);
    return m;
}

struct Pan {
    std::vector<cv::Mat> truth;
    std::unique_ptr<Propagator> prop;
};

Pan pan(int frames, int dx, int dy, int lookahead, int cut = 1 << 30) {
    Pan r;
    const cv::Mat a = world(1);
    const cv::Mat b = world(2);
    core::PropagationSettings s;
    s.lookahead = lookahead;
    const cv::Rect roi = core::propagation_roi(HOLE, cv::Size(FW, FH));
    r.prop = std::make_unique<Propagator>(roi, HOLE, s);
    for (int i = 0; i < frames; ++i) {
        r.truth.push_back(shot(a, b, i, dx, dy, cut));
        r.prop->push(marked(r.truth.back())(roi));
    }
    return r;
}

double mean_abs(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask = cv::Mat()) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar m = cv::mean(d, mask);
    return (m[0] + m[1] + m[2]) / 3;
}

TEST(FitAffine, FindsTheMotionAmongOutliers) {
    const core::Affine truth{{1.01, 0.02, 3.5, -0.015, 0.99, -2.25}};
    std::vector<cv::Point2f> from;
    std::vector<cv::Point2f> to;
    cv::RNG rng(7);
    for (int i = 0; i < 400; ++i) {
        const cv::Point2d p(rng.uniform(0.0, 200.0), rng.uniform(0.0, 100.0));
        cv::Point2d q = truth(p);
        if (i % 3 == 0) q += cv::Point2d(rng.uniform(-20.0, 20.0), rng.uniform(-20.0, 20.0));
        from.emplace_back(p);
        to.emplace_back(q);
    }
    const core::AffineFit fit = core::fit_affine(from, to, 0.5);
    ASSERT_TRUE(fit.ok);
    EXPECT_GE(fit.inliers, 260);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(fit.map.m[k], truth.m[k], 1e-3) << k;
    // Nothing but outliers: no motion.
    for (auto& q : to) q = cv::Point2f(rng.uniform(0.f, 200.f), rng.uniform(0.f, 100.f));
    EXPECT_FALSE(core::fit_affine(from, to, 0.5).ok);
}

struct PanCase {
    int dx;
    int dy;
};

void PrintTo(const PanCase& c, std::ostream* os) {
    *os << c.dx << "," << c.dy << " px/frame";
}

class PanUnderOpaqueBox : public ::testing::TestWithParam<PanCase> {};

TEST_P(PanUnderOpaqueBox, HiddenPixelsComeBack) {
    const PanCase c = GetParam();
    const int t = 30;
    Pan r = pan(61, c.dx, c.dy, 30);
    const Recovery rec = r.prop->recover(t);
    EXPECT_EQ(rec.hidden, HOLE.area());
    EXPECT_GT(rec.share(), 0.95) << rec.recovered;
    const cv::Rect roi = rec.roi;
    const cv::Mat truth = r.truth[t](roi);
    EXPECT_LT(mean_abs(rec.values, truth, rec.mask), 2.0);
    // The filled frame: close to the truth inside the hole, untouched outside.
    cv::Mat window = marked(r.truth[t])(roi).clone();
    const cv::Mat before = window.clone();
    core::fill_from_recovery(window, roi.tl(), rec);
    const cv::Rect hole = HOLE - roi.tl();
    EXPECT_LT(mean_abs(window(hole), truth(hole)), 2.5);
    cv::Mat outside = cv::Mat(window.size(), CV_8U, cv::Scalar(255));
    outside(hole).setTo(0);
    EXPECT_EQ(mean_abs(window, before, outside), 0.0);
    // The membrane alone is far off on this texture.
    cv::Mat membrane = marked(r.truth[t])(roi).clone();
    core::membrane_fill(membrane, BOX - roi.tl());
    EXPECT_GT(mean_abs(membrane(hole), truth(hole)), 3 * mean_abs(window(hole), truth(hole)));
}

INSTANTIATE_TEST_SUITE_P(Motions, PanUnderOpaqueBox,
                         ::testing::Values(PanCase{3, 0}, PanCase{0, 2}, PanCase{-2, 1}));

// A handheld camera: it shakes to and fro by sub-pixel steps, never further
// than the box's height from where it started, with sensor noise, while the
// exposure drifts by 18 grey levels over the shot (the nearest frames that
// show a part of the box are 8 grey levels off).
cv::Mat handheld(const cv::Mat& w, int i) {
    const double dx = 16 * std::sin(i / 9.0) + 2.5 * std::sin(i / 2.3);
    const double dy = 10 * std::sin(i / 13.0 + 1) + 1.5 * std::sin(i / 1.7);
    const cv::Matx23d m(1, 0, -(200 + dx), 0, 1, -(150 + dy));
    cv::Mat f;
    cv::warpAffine(w, f, m, cv::Size(FW, FH), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    f.convertTo(f, -1, 1.0, 18.0 * i / 90.0 - 9.0);
    cv::Mat noise(f.size(), CV_16SC3);
    cv::RNG rng(static_cast<uint64_t>(100 + i));
    rng.fill(noise, cv::RNG::NORMAL, 0, 2.0);
    cv::Mat g;
    f.convertTo(g, CV_16SC3);
    g += noise;
    g.convertTo(f, CV_8UC3);
    return f;
}

TEST(Propagator, HandheldShakeBringsMostOfTheBoxBack) {
    const cv::Mat w = world(4);
    core::PropagationSettings s;
    s.lookahead = 45;
    const cv::Rect roi = core::propagation_roi(HOLE, cv::Size(FW, FH));
    Propagator prop(roi, HOLE, s);
    std::vector<cv::Mat> truth;
    for (int i = 0; i < 91; ++i) {
        truth.push_back(handheld(w, i));
        prop.push(marked(truth.back())(roi));
    }
    for (const int t : {30, 45, 60}) {
        const Recovery rec = prop.recover(t);
        EXPECT_GT(rec.share(), 0.8) << t;
        // Found where it was, and at this frame's exposure.
        EXPECT_LT(mean_abs(rec.values, truth[t](roi), rec.mask), 3.0) << t;
        cv::Mat window = marked(truth[t])(roi).clone();
        core::fill_from_recovery(window, roi.tl(), rec);
        cv::Mat membrane = marked(truth[t])(roi).clone();
        core::membrane_fill(membrane, BOX - roi.tl());
        const cv::Rect hole = HOLE - roi.tl();
        EXPECT_LT(mean_abs(window(hole), truth[t](roi)(hole)),
                  0.4 * mean_abs(membrane(hole), truth[t](roi)(hole)))
            << t;
    }
}

// A picture textured one way only (upright streaks: reeds, a fence, a wire
// across a flat sky) panning sideways under a narrow opaque box: the motion
// along the streaks cannot be measured, only across them. The hidden streaks
// still come back from the frames next to it, where they lie beside the box.
const cv::Rect STREAK_BOX(110, 60, 16, 40);
const cv::Rect STREAK_HOLE(STREAK_BOX.x - 2, STREAK_BOX.y - 2, STREAK_BOX.width + 4,
                           STREAK_BOX.height + 4);

cv::Mat streaks(int i) {
    cv::Mat row(1, FW + 400, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(row, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(row, row, cv::Size(0, 1), 2.5, 0);
    cv::normalize(row, row, 30, 230, cv::NORM_MINMAX);
    cv::Mat f;
    cv::repeat(row(cv::Rect(200 + 6 * i, 0, FW, 1)), FH, 1, f);
    return f;
}

TEST(Propagator, OneWayTextureStillBringsTheBoxBack) {
    core::PropagationSettings s;
    s.lookahead = 8;
    const cv::Rect roi = core::propagation_roi(STREAK_HOLE, cv::Size(FW, FH));
    Propagator prop(roi, STREAK_HOLE, s);
    std::vector<cv::Mat> truth;
    const auto hide = [](const cv::Mat& f) {
        cv::Mat m = f.clone();
        m(STREAK_BOX).setTo(MARK);
        return m;
    };
    for (int i = 0; i < 21; ++i) {
        truth.push_back(streaks(i));
        prop.push(hide(truth.back())(roi));
    }
    for (const int t : {8, 10, 12}) {
        const Recovery rec = prop.recover(t);
        const cv::Mat frame = truth[t](roi);
        // Half the box or more (the links the flow's fit misses end a trace
        // there), each pixel where it belongs.
        EXPECT_GT(rec.share(), 0.4) << t;
        EXPECT_LT(mean_abs(rec.values, frame, rec.mask), 1.0) << t;
        cv::Mat window = hide(truth[t])(roi).clone();
        core::fill_from_recovery(window, roi.tl(), rec);
        cv::Mat membrane = hide(truth[t])(roi).clone();
        core::membrane_fill(membrane, STREAK_BOX - roi.tl());
        const cv::Rect hole = STREAK_HOLE - roi.tl();
        EXPECT_LT(mean_abs(window(hole), frame(hole)),
                  0.4 * mean_abs(membrane(hole), frame(hole)))
            << t;
    }
}

TEST(Propagator, StillSceneGivesTheMembraneExactly) {
    Pan r = pan(21, 0, 0, 10);
    const Recovery rec = r.prop->recover(10);
    EXPECT_EQ(rec.recovered, 0);
    const cv::Rect roi = rec.roi;
    cv::Mat filled = marked(r.truth[10])(roi).clone();
    core::fill_from_recovery(filled, roi.tl(), rec);
    cv::Mat membrane = marked(r.truth[10])(roi).clone();
    core::membrane_fill(membrane, BOX - roi.tl());
    EXPECT_EQ(cv::norm(filled, membrane, cv::NORM_INF), 0.0);
}

TEST(Propagator, NoPixelIsTakenAcrossACut) {
    const int cut = 20;
    Pan r = pan(60, 3, 0, 30, cut);
    for (const int t : {12, 17, 26}) {
        const Recovery rec = r.prop->recover(t);
        double lo = 0;
        double hi = 0;
        cv::minMaxLoc(rec.offset, &lo, &hi, nullptr, nullptr, rec.mask);
        if (t < cut) {
            EXPECT_LT(t + hi, cut) << t;
        } else {
            EXPECT_GE(t + lo, cut) << t;
        }
        // What was found is the frame's own shot.
        EXPECT_LT(mean_abs(rec.values, r.truth[t](rec.roi), rec.mask), 2.0) << t;
    }
    // Frames on both sides of the cut still find most of the picture on their own side.
    EXPECT_GT(r.prop->recover(12).share(), 0.6);
    EXPECT_GT(r.prop->recover(26).share(), 0.6);
}

TEST(Propagator, MemoryStaysWithinTheLookahead) {
    const int k = 8;
    const cv::Mat a = world(3);
    core::PropagationSettings s;
    s.lookahead = k;
    const cv::Rect roi = core::propagation_roi(HOLE, cv::Size(FW, FH));
    Propagator prop(roi, HOLE, s);
    EXPECT_EQ(prop.lookahead(), k);
    const std::size_t per_frame = std::size_t(roi.area()) * 17 / 4;
    for (int i = 0; i < 60; ++i) {
        prop.push(marked(shot(a, a, i, 2, 0))(roi));
        EXPECT_LE(prop.held(), std::size_t(2 * k + 1));
        EXPECT_LE(prop.memory(), (2 * k + 1) * per_frame);
    }
    EXPECT_EQ(prop.pushed(), 60);
    // A region too large for the budget gets a shorter lookahead.
    s.max_bytes = 5 * per_frame;
    EXPECT_EQ(Propagator(roi, HOLE, s).lookahead(), 2);
}

TEST(Propagator, SameFramesSameResult) {
    Pan a = pan(41, 2, 1, 20);
    Pan b = pan(41, 2, 1, 20);
    for (const int t : {5, 20, 38}) {
        const Recovery ra = a.prop->recover(t);
        const Recovery rb = b.prop->recover(t);
        ASSERT_EQ(ra.recovered, rb.recovered);
        EXPECT_EQ(cv::norm(ra.values, rb.values, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(ra.offset, rb.offset, cv::NORM_INF), 0.0);
    }
}

// Frames pushed together (a backlog at the start of a run) link on several
// threads: the same recoveries as frames pushed one by one, a cut inside a
// batch included.
TEST(Propagator, FramesPushedTogetherGiveTheSameResult) {
    const int frames = 48;
    const int cut = 30;  // inside the last batch
    Pan one = pan(frames, 3, 1, 12, cut);
    const cv::Mat a = world(1);
    const cv::Mat b = world(2);
    core::PropagationSettings s;
    s.lookahead = 12;
    const cv::Rect roi = core::propagation_roi(HOLE, cv::Size(FW, FH));
    Propagator together(roi, HOLE, s);
    int i = 0;
    for (const int size : {1, 9, 2, 17, 19}) {
        std::vector<cv::Mat> batch;
        for (int k = 0; k < size && i < frames; ++k, ++i)
            batch.push_back(marked(shot(a, b, i, 3, 1, cut))(roi));
        together.push(batch);
        ASSERT_EQ(together.pushed(), i);
        ASSERT_LE(together.held(), std::size_t(2 * 12 + 1));
    }
    ASSERT_EQ(together.pushed(), frames);
    // The frames still held, on both sides of the cut.
    for (const int t : {frames - 2 * 12 - 1, cut - 1, cut, frames - 1}) {
        const Recovery ra = one.prop->recover(t);
        const Recovery rb = together.recover(t);
        EXPECT_GT(ra.recovered, 0) << t;
        ASSERT_EQ(ra.recovered, rb.recovered) << t;
        EXPECT_EQ(ra.prev_ok, rb.prev_ok) << t;
        EXPECT_EQ(cv::norm(ra.values, rb.values, cv::NORM_INF), 0.0) << t;
        EXPECT_EQ(cv::norm(ra.offset, rb.offset, cv::NORM_INF), 0.0) << t;
    }
}

}  // namespace
