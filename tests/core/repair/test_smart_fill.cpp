#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/pipeline/video_engine.h"
#include "core/repair/remover.h"
#include "core/repair/remover_internal.h"
#include "support/jobs.h"
#include "support/scoped_env.h"
#include "support/test_media.h"

using core::Region;

namespace {

using testing_support::ScopedEnv;

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Mid-grey with Gaussian noise of the given spread on every channel.
cv::Mat noisy(int w, int h, double sigma, unsigned seed = 11) {
    cv::Mat f(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(f, cv::RNG::NORMAL, cv::Scalar::all(128), cv::Scalar::all(sigma));
    return f;
}

// A window-sized hole mask with the rectangle set.
cv::Mat rect_mask(int ch, int cw, cv::Rect hole) {
    cv::Mat m = cv::Mat::zeros(ch, cw, CV_8U);
    m(hole).setTo(255);
    return m;
}

double stddev_of(const cv::Mat& img) {
    cv::Scalar mean;
    cv::Scalar sd;
    cv::meanStdDev(img.reshape(1), mean, sd);
    return sd[0];
}

// Box grown by 2 and cut to the frame: the only pixels Smart Fill may write.
cv::Rect hole_in_frame(cv::Rect box, cv::Size frame) {
    return cv::Rect(box.x - 2, box.y - 2, box.width + 4, box.height + 4) &
           cv::Rect(cv::Point(), frame);
}

double smart_fill_m(const cv::Mat& frame, cv::Rect box, core::RunState& run) {
    cv::Mat f = frame.clone();
    core::_smart_fill_region(f, box.x, box.y, box.width, box.height, 60, &run);
    return run.texture.m(box.x, box.y, box.width, box.height).value_or(-1);
}

}  // namespace

// ---- geometry ---------------------------------------------------------------

TEST(SmartFillGeometry, PinnedNumbersForTheEdgeCases) {
    struct Case {
        const char* what;
        int fw, fh, x, y, w, h;
        int pad, cw, ch, rt, rb, rl, rr;
        cv::Rect hole;
        double scale;
        int sw, sh, feather;
    } cases[] = {
        {"1x1 middle",
         640,
         480,
         320,
         240,
         1,
         1,
         24,
         49,
         49,
         0,
         48,
         0,
         48,
         {22, 22, 5, 5},
         1.0,
         49,
         49,
         3},
        {"200x100",
         640,
         480,
         200,
         150,
         200,
         100,
         50,
         300,
         200,
         0,
         199,
         0,
         299,
         {48, 48, 204, 104},
         0.48,
         144,
         96,
         12},
        {"left edge",
         640,
         480,
         0,
         100,
         60,
         40,
         24,
         108,
         88,
         0,
         87,
         24,
         107,
         {24, 22, 62, 44},
         1.0,
         108,
         88,
         5},
        {"bottom-right corner",
         640,
         480,
         600,
         450,
         40,
         30,
         24,
         88,
         78,
         0,
         53,
         0,
         63,
         {22, 22, 42, 32},
         1.0,
         88,
         78,
         3},
        {"whole frame",
         640,
         480,
         0,
         0,
         640,
         480,
         64,
         768,
         608,
         64,
         543,
         64,
         703,
         {64, 64, 640, 480},
         0.1,
         76,
         60,
         12},
        {"short side 48",
         640,
         480,
         100,
         100,
         300,
         48,
         24,
         348,
         96,
         0,
         95,
         0,
         347,
         {22, 22, 304, 52},
         1.0,
         348,
         96,
         6},
        {"pad capped at 64",
         1920,
         1080,
         500,
         500,
         400,
         300,
         64,
         528,
         428,
         0,
         427,
         0,
         527,
         {62, 62, 404, 304},
         0.16,
         84,
         68,
         12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto g = core::_smart_fill_geometry(c.fw, c.fh, c.x, c.y, c.w, c.h, 60, 0);
        EXPECT_EQ(g.pad, c.pad);
        EXPECT_EQ(g.cw, c.cw);
        EXPECT_EQ(g.ch, c.ch);
        EXPECT_EQ(g.rt, c.rt);
        EXPECT_EQ(g.rb, c.rb);
        EXPECT_EQ(g.rl, c.rl);
        EXPECT_EQ(g.rr, c.rr);
        EXPECT_EQ(g.hole, c.hole);
        EXPECT_DOUBLE_EQ(g.scale, c.scale);
        EXPECT_EQ(g.sw, c.sw);
        EXPECT_EQ(g.sh, c.sh);
        EXPECT_EQ(g.feather, c.feather);
    }
}

TEST(SmartFillGeometry, RadiusFollowsStrengthAndPadOverrideReplacesPad) {
    const std::pair<int, int> radii[] = {{0, 2},  {24, 2}, {25, 3}, {49, 3}, {50, 4},
                                         {74, 4}, {75, 5}, {99, 5}, {100, 6}};
    for (auto [strength, radius] : radii)
        EXPECT_EQ(core::_smart_fill_geometry(640, 480, 100, 100, 50, 50, strength, 0).radius,
                  radius)
            << strength;
    const auto g = core::_smart_fill_geometry(640, 480, 100, 100, 50, 50, 60, 30);
    EXPECT_EQ(g.pad, 30);
    EXPECT_EQ(g.cw, 110);
    EXPECT_EQ(g.hole, cv::Rect(28, 28, 54, 54));
    // A negative override leaves the computed pad.
    EXPECT_EQ(core::_smart_fill_geometry(640, 480, 100, 100, 50, 50, 60, -3).pad, 25);
}

// ---- folding, generators ----------------------------------------------------

TEST(FoldInto, BouncesBetweenTheEnds) {
    // lo = 10, hi = 13: period 6.
    const std::pair<int, int> cases[] = {{10, 10}, {11, 11},  {13, 13}, {14, 12}, {15, 11},
                                         {16, 10}, {17, 11},  {9, 11},  {8, 12},  {7, 13},
                                         {4, 10},  {-20, 10}, {41, 11}};
    for (auto [v, expected] : cases) EXPECT_EQ(core::_fold_into(v, 10, 13), expected) << v;
    // A single-value range still has a span of 1.
    EXPECT_EQ(core::_fold_into(5, 5, 5), 5);
    EXPECT_EQ(core::_fold_into(6, 5, 5), 6);
    EXPECT_EQ(core::_fold_into(7, 5, 5), 5);

    cv::Mat v = (cv::Mat_<int>(2, 4) << -3, 0, 1, 2, 3, 4, 5, 9);
    cv::Mat folded = core::_fold_into(v, 0, 3);
    for (int i = 0; i < v.rows; ++i)
        for (int j = 0; j < v.cols; ++j)
            EXPECT_EQ(folded.at<int>(i, j), core::_fold_into(v.at<int>(i, j), 0, 3));
}

TEST(Generators, FirstDrawsMatchReferenceMt19937) {
    // Derived outside this code base: the reference MT19937 (init_genrand
    // seeding, genrand_int32 output) with mask-and-reject bounded draws.
    EXPECT_EQ(
        core::_bounded_draws(core::JITTER_SEED, -6, 6, 20),
        (std::vector<int>{-5, 2, 5, -5, 4, 3, -5, -5, -2, 0, -5, 3, 0, 5, 3, 6, -4, -1, 5, 1}));
    EXPECT_EQ(core::_bounded_draws(core::BLOCK_SEED, 0, 36, 20),
              (std::vector<int>{33, 8,  16, 12, 8,  28, 1,  23, 20, 11,
                                34, 16, 24, 31, 24, 0,  33, 5,  2,  15}));
    EXPECT_EQ(core::_bounded_draws(core::BLOCK_SEED, 0, 99, 20),
              (std::vector<int>{97, 8,  16, 48, 76, 8,  92, 48, 1,  87,
                                59, 84, 75, 41, 34, 53, 16, 24, 95, 24}));
    EXPECT_EQ(core::JITTER_SEED, 20260829u);
    EXPECT_EQ(core::BLOCK_SEED, 9527u);
}

TEST(Generators, JitterFieldsAreBlurredConsecutiveDraws) {
    const int ch = 37;
    const int cw = 53;
    const auto draws = core::_bounded_draws(core::JITTER_SEED, -6, 6, 2 * ch * cw);
    cv::Mat raw_x(ch, cw, CV_32F);
    cv::Mat raw_y(ch, cw, CV_32F);
    for (int i = 0; i < ch * cw; ++i) {
        raw_x.at<float>(i / cw, i % cw) = static_cast<float>(draws[i]);
        raw_y.at<float>(i / cw, i % cw) = static_cast<float>(draws[ch * cw + i]);
    }
    cv::Mat ex;
    cv::Mat ey;
    cv::GaussianBlur(raw_x, ex, cv::Size(), 8.0);
    cv::GaussianBlur(raw_y, ey, cv::Size(), 8.0);
    cv::Mat ox;
    cv::Mat oy;
    core::_jitter_fields(ch, cw, ox, oy);
    EXPECT_TRUE(same(ox, ex));
    EXPECT_TRUE(same(oy, ey));
    // The field is small: it moves sources by at most one pixel.
    double lo = 0;
    double hi = 0;
    cv::minMaxLoc(ox, &lo, &hi);
    EXPECT_GT(lo, -1.0);
    EXPECT_LT(hi, 1.0);
}

// ---- plane fit --------------------------------------------------------------

TEST(PlaneFit, RecoversAPlaneFromTheBandAround) {
    const int ch = 80;
    const int cw = 120;
    const cv::Rect hole(40, 25, 40, 30);
    cv::Mat crop(ch, cw, CV_8UC3);
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c)
            crop.at<cv::Vec3b>(r, c) =
                cv::Vec3b(static_cast<uchar>(20 + c), static_cast<uchar>(200 - 2 * r),
                          static_cast<uchar>(100 + c / 2 - r / 2));
    cv::Mat stamped = crop.clone();
    stamped(hole).setTo(cv::Scalar(255, 255, 255));
    const cv::Mat plane = core::_plane_fit_hole(stamped, rect_mask(ch, cw, hole));
    // Exact planes in B and G (values within 1 after truncation); R is a
    // staircase, fitted within its own rounding.
    cv::Mat diff;
    cv::absdiff(plane, crop, diff);
    std::vector<cv::Mat> ch3;
    cv::split(diff, ch3);
    EXPECT_LE(cv::norm(ch3[0], cv::NORM_INF), 1);
    EXPECT_LE(cv::norm(ch3[1], cv::NORM_INF), 1);
    EXPECT_LE(cv::norm(ch3[2], cv::NORM_INF), 2);
}

TEST(PlaneFit, FallsBackBelowSixteenPixelsAndSolvesSingularSystems) {
    // Hole covering everything: no band at all.
    cv::Mat crop = noisy(30, 20, 10);
    EXPECT_TRUE(same(core::_plane_fit_hole(crop, cv::Mat(20, 30, CV_8U, cv::Scalar(255))), crop));
    // A one-column window with a short hole: 12 band pixels only.
    cv::Mat column(60, 1, CV_8UC3, cv::Scalar(9, 9, 9));
    cv::Mat m1 = rect_mask(60, 1, cv::Rect(0, 25, 1, 10));
    EXPECT_TRUE(same(core::_plane_fit_hole(column, m1), column));
    // Two holes in one column: 24 band pixels all in column 0, so the column
    // coefficient is undetermined; the minimum-norm solution sets it to 0.
    cv::Mat ramp(100, 1, CV_8UC3);
    for (int r = 0; r < 100; ++r) ramp.at<cv::Vec3b>(r, 0) = cv::Vec3b::all(uchar(7 + 2 * r));
    cv::Mat m2 = rect_mask(100, 1, cv::Rect(0, 10, 1, 10));
    m2(cv::Rect(0, 50, 1, 10)).setTo(255);
    const cv::Mat plane = core::_plane_fit_hole(ramp, m2);
    EXPECT_LE(cv::norm(plane, ramp, cv::NORM_INF), 1);
}

// ---- texture transfer -------------------------------------------------------

namespace {

struct TextureCase {
    int ch = 90;
    int cw = 130;
    cv::Rect hole{40, 30, 50, 30};
    cv::Mat prefilled;
    cv::Mat filled;
    cv::Mat mask;

    TextureCase() {
        prefilled = noisy(cw, ch, 12, 3);
        mask = rect_mask(ch, cw, hole);
        filled = prefilled.clone();
        filled(hole).setTo(cv::Scalar(128, 128, 128));
    }
    cv::Mat run(std::optional<double> m) const {
        return core::_transfer_texture(prefilled, filled, mask, hole.x, hole.y, hole.width,
                                       hole.height, prefilled, m);
    }
};

cv::Mat outside(const cv::Mat& img, cv::Rect hole) {
    cv::Mat out = img.clone();
    out(hole).setTo(cv::Scalar::all(0));
    return out;
}

}  // namespace

TEST(TextureTransfer, ThresholdOnTheTextureMeasure) {
    const TextureCase t;
    EXPECT_TRUE(same(t.run(0.02), t.filled));
    const cv::Mat textured = t.run(0.021);
    EXPECT_FALSE(same(textured, t.filled));
    EXPECT_TRUE(same(outside(textured, t.hole), outside(t.filled, t.hole)));
    // Measured when absent: heavy noise gives m = 1 ...
    EXPECT_TRUE(same(t.run(std::nullopt), t.run(1.0)));
    // ... and a flat source gives m = 0, so nothing is added.
    cv::Mat flat(t.ch, t.cw, CV_8UC3, cv::Scalar(50, 60, 70));
    EXPECT_TRUE(same(core::_transfer_texture(flat, flat, t.mask, t.hole.x, t.hole.y, t.hole.width,
                                             t.hole.height),
                     flat));
}

TEST(TextureTransfer, DeterministicAndCarriesTheSurroundingSpread) {
    const TextureCase t;
    const cv::Mat a = t.run(1.0);
    const cv::Mat b = t.run(1.0);
    EXPECT_TRUE(same(a, b));
    // The flat hole receives detail comparable to its surroundings.
    const double inside = stddev_of(a(t.hole));
    const double around = stddev_of(t.prefilled(cv::Rect(5, 5, 30, 80)));
    EXPECT_GT(inside, 0.6 * around);
    EXPECT_LT(inside, 1.6 * around);
}

TEST(TextureTransfer, EmptyRingReturnsFilled) {
    cv::Mat img = noisy(40, 30, 12);
    cv::Mat all(30, 40, CV_8U, cv::Scalar(255));
    EXPECT_TRUE(same(core::_transfer_texture(img, img, all, 0, 0, 40, 30, img, 1.0), img));
}

TEST(TextureSources, MiddleBoxOnlyEdgePixelsLandOnTheHole) {
    const int ch = 100;
    const int cw = 120;
    const cv::Rect hole(30, 30, 60, 40);
    const cv::Mat mask = rect_mask(ch, cw, hole);
    const auto s = core::_texture_sources(ch, cw, hole.x, hole.y, hole.width, hole.height, mask,
                                          core::RealBounds{0, ch - 1, 0, cw - 1});
    int bad = 0;
    for (int i = 0, k = 0; i < hole.height; ++i) {
        for (int j = 0; j < hole.width; ++j, ++k) {
            const int row = hole.y + i;
            const int col = hole.x + j;
            // Exact mirror across the nearest edge (ties left, right, top, bottom).
            const int dl = j, dr = hole.width - 1 - j, dt = i, db = hole.height - 1 - i;
            const int near = std::min({dl, dr, dt, db});
            int ey = row;
            int ex = col;
            if (dl == near)
                ex = 2 * hole.x - col;
            else if (dr == near)
                ex = 2 * (hole.x + hole.width - 1) - col;
            else if (dt == near)
                ey = 2 * hole.y - row;
            else
                ey = 2 * (hole.y + hole.height - 1) - row;
            // The jitter moves a source back by one pixel or not at all.
            ASSERT_TRUE(s.my[k] - ey == 0 || s.my[k] - ey == -1) << row << "," << col;
            ASSERT_TRUE(s.mx[k] - ex == 0 || s.mx[k] - ex == -1) << row << "," << col;
            const bool on_hole = hole.contains(cv::Point(s.mx[k], s.my[k]));
            EXPECT_EQ(bool(s.bad0[k]), on_hole);
            EXPECT_EQ(s.residual[k], s.bad0[k]);  // inside the frame: never moved
            if (s.bad0[k]) {
                ++bad;
                // Mirrors of the edge row land on it, and a one-pixel jitter
                // back from just beyond the right or bottom edge does too.
                EXPECT_LE(near, 1);
            }
        }
    }
    EXPECT_GT(bad, 0);
    EXPECT_EQ(s.any_bad, bad > 0);
}

TEST(TextureSources, FrameEdgesAndCornersFoldIntoRealBands) {
    struct Case {
        const char* what;
        core::RealBounds bounds;
        cv::Rect hole;
    } cases[] = {
        // Window 110 x 90, box touching the top frame edge: 24 rows outside.
        {"top edge", {24, 89, 0, 109}, {22, 24, 66, 40}},
        {"left edge", {0, 89, 24, 109}, {24, 22, 40, 46}},
        {"bottom-right corner", {0, 65, 0, 85}, {22, 22, 64, 44}},
        {"top-left corner", {24, 89, 24, 109}, {24, 24, 60, 40}},
    };
    const int ch = 90;
    const int cw = 110;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& b = c.bounds;
        const cv::Mat mask = rect_mask(ch, cw, c.hole);
        cv::Mat unknown(ch, cw, CV_8U, cv::Scalar(255));
        unknown(cv::Rect(b.left, b.top, b.right - b.left + 1, b.bottom - b.top + 1)).setTo(0);
        unknown(c.hole).setTo(255);
        const auto unfolded = core::_texture_sources(ch, cw, c.hole.x, c.hole.y, c.hole.width,
                                                     c.hole.height, unknown, std::nullopt);
        const auto s = core::_texture_sources(ch, cw, c.hole.x, c.hole.y, c.hole.width,
                                              c.hole.height, unknown, b);
        int folded = 0;
        for (std::size_t k = 0; k < s.my.size(); ++k) {
            // Every source ends up inside the frame.
            EXPECT_GE(s.my[k], b.top);
            EXPECT_LE(s.my[k], b.bottom);
            EXPECT_GE(s.mx[k], b.left);
            EXPECT_LE(s.mx[k], b.right);
            // Out-of-frame sources fold into the band on the far side of the hole.
            if (unfolded.my[k] < b.top) {
                EXPECT_GE(s.my[k], c.hole.y + c.hole.height);
            }
            if (unfolded.my[k] > b.bottom) {
                EXPECT_LT(s.my[k], c.hole.y);
            }
            if (unfolded.mx[k] < b.left) {
                EXPECT_GE(s.mx[k], c.hole.x + c.hole.width);
            }
            if (unfolded.mx[k] > b.right) {
                EXPECT_LT(s.mx[k], c.hole.x);
            }
            if (s.my[k] != unfolded.my[k] || s.mx[k] != unfolded.mx[k]) {
                ++folded;
                EXPECT_TRUE(s.bad0[k]);
                EXPECT_FALSE(s.residual[k]);
            }
        }
        EXPECT_GT(folded, 0);
    }
}

TEST(TextureSources, DeepSourcesAreHeldAtTheWindowAndUnusableBandsLeaveThem) {
    // Hole far taller than the rows above it, no bounds: mirrors pass row 0.
    const int ch = 130;
    const int cw = 320;
    const cv::Rect hole(60, 10, 200, 100);
    const cv::Mat mask = rect_mask(ch, cw, hole);
    const auto s =
        core::_texture_sources(ch, cw, hole.x, hole.y, hole.width, hole.height, mask, std::nullopt);
    const int k = (30 - hole.y) * hole.width + (160 - hole.x);  // 20 rows deep, mid column
    EXPECT_EQ(s.my[k], 0);
    EXPECT_FALSE(s.any_bad);

    // Fewer than 4 real rows on both sides: out-of-frame sources stay, residual.
    const cv::Rect h2(20, 3, 40, 40);
    const core::RealBounds b{3, 45, 0, 79};
    cv::Mat unknown(48, 80, CV_8U, cv::Scalar(255));
    unknown(cv::Rect(0, 3, 80, 43)).setTo(0);
    unknown(h2).setTo(255);
    const auto t = core::_texture_sources(48, 80, h2.x, h2.y, h2.width, h2.height, unknown, b);
    int kept = 0;
    for (std::size_t i = 0; i < t.my.size(); ++i) {
        if (t.my[i] < b.top) {
            ++kept;
            EXPECT_TRUE(t.residual[i]);
        }
    }
    EXPECT_GT(kept, 0);
}

TEST(TextureSources, AnchorCandidatesAreTheRealRingRowMajor) {
    const int ch = 60;
    const int cw = 80;
    const cv::Rect hole(20, 20, 30, 15);
    const cv::Mat mask = rect_mask(ch, cw, hole);
    const auto all = core::_anchor_candidates(mask, mask);
    EXPECT_EQ(all.size(), std::size_t((30 + 8) * (15 + 8) - (30 + 2) * (15 + 2)));
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_TRUE(all[i - 1].y < all[i].y ||
                    (all[i - 1].y == all[i].y && all[i - 1].x < all[i].x));
    for (const auto& p : all) {
        const int d = std::max({hole.x - p.x, p.x - (hole.x + hole.width - 1), hole.y - p.y,
                                p.y - (hole.y + hole.height - 1)});
        EXPECT_GE(d, 2);
        EXPECT_LE(d, 4);
    }
    // Unknown pixels and the window's outermost rows and columns never count.
    cv::Mat unknown = mask.clone();
    unknown(cv::Rect(0, 0, 35, ch)).setTo(255);
    for (const auto& p : core::_anchor_candidates(mask, unknown)) EXPECT_GE(p.x, 35);
    const cv::Mat rim_mask = rect_mask(20, 20, cv::Rect(3, 3, 14, 14));
    for (const auto& p : core::_anchor_candidates(rim_mask, rim_mask)) {
        EXPECT_GE(p.x, 1);
        EXPECT_LE(p.x, 18);
        EXPECT_GE(p.y, 1);
        EXPECT_LE(p.y, 18);
    }
}

// ---- Smart Fill on frames ---------------------------------------------------

TEST(SmartFill, TextureMeasureIsSmoothedAcrossTwoFrames) {
    core::RunState run;
    ASSERT_TRUE(run.tuning.tstate);
    ASSERT_DOUBLE_EQ(run.tuning.tstate_alpha, 0.6);
    const cv::Rect box(60, 40, 50, 30);
    const cv::Mat a = noisy(200, 120, 2.0, 1);
    const cv::Mat b = noisy(200, 120, 1.0, 2);
    const double ma = smart_fill_m(a, box, run);
    run.texture.clear();
    const double mb = smart_fill_m(b, box, run);
    ASSERT_GT(ma, 0.05);
    ASSERT_LT(ma, 0.95);
    ASSERT_GT(std::abs(ma - mb), 0.05);
    run.texture.clear();
    smart_fill_m(a, box, run);
    EXPECT_DOUBLE_EQ(smart_fill_m(b, box, run), 0.6 * ma + (1 - 0.6) * mb);
    // Another box is another entry.
    EXPECT_FALSE(run.texture.m(61, 40, 50, 30));
    // Another run starts with no memory.
    core::RunState other;
    EXPECT_DOUBLE_EQ(smart_fill_m(b, box, other), mb);
    // Without a run every call starts afresh.
    cv::Mat alone = b.clone();
    cv::Mat fresh = b.clone();
    core::_smart_fill_region(alone, box.x, box.y, box.width, box.height, 60);
    core::RunState empty;
    core::_smart_fill_region(fresh, box.x, box.y, box.width, box.height, 60, &empty);
    EXPECT_TRUE(same(alone, fresh));
}

TEST(SmartFill, SmoothingWeightStaysWithinZeroAndOne) {
    EXPECT_DOUBLE_EQ(core::_smoothed_m(std::nullopt, 0.3, 0.6), 0.3);
    EXPECT_DOUBLE_EQ(core::_smoothed_m(0.5, 0.3, 0.6), 0.6 * 0.5 + (1 - 0.6) * 0.3);
    EXPECT_DOUBLE_EQ(core::_smoothed_m(0.5, 0.3, 1.7), 0.5);
    EXPECT_DOUBLE_EQ(core::_smoothed_m(0.5, 0.3, -2.0), 0.3);
}

TEST(SmartFill, SmallPadOverridesAndTinyFramesStayInsideTheHole) {
    // Below a pad of 4 the measuring band may be empty; m is then taken as 0.
    for (const int pad : {1, 2, 3, 4}) {
        SCOPED_TRACE(pad);
        core::RunState run;
        run.tuning.pad = pad;
        const cv::Mat frame = noisy(120, 90, 15, 9);
        cv::Mat f = frame.clone();
        core::_smart_fill_region(f, 40, 30, 30, 20, 60, &run);
        const double m = run.texture.m(40, 30, 30, 20).value_or(-1);
        EXPECT_GE(m, 0.0);
        EXPECT_LE(m, 1.0);
        cv::Mat keep(frame.size(), CV_8U, cv::Scalar(255));
        keep(hole_in_frame({40, 30, 30, 20}, frame.size())).setTo(0);
        EXPECT_EQ(cv::norm(f, frame, cv::NORM_INF, keep), 0);
    }
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(2, 7)}) {
        SCOPED_TRACE(testing::Message() << size);
        cv::Mat f = noisy(size.width, size.height, 30, 10);
        EXPECT_NO_THROW(core::process_frame(f, {Region(0, 0, 1, 1)}, core::MODE_SMART, 100, 0));
        EXPECT_NO_THROW(core::process_frame(f, {Region(0, 0, 99, 99)}, core::MODE_SMART, 0, 0));
    }
}

TEST(SmartFill, DeterministicForEqualInputs) {
    const cv::Mat frame = noisy(320, 200, 9, 4);
    cv::Mat a = frame.clone();
    cv::Mat b = frame.clone();
    core::process_frame(a, {Region(100, 60, 90, 50)}, core::MODE_SMART, 60, 0);
    core::process_frame(b, {Region(100, 60, 90, 50)}, core::MODE_SMART, 60, 0);
    EXPECT_TRUE(same(a, b));
    EXPECT_FALSE(same(a, frame));
}

TEST(SmartFill, WritesOnlyTheHoleAtFrameEdgesAndCorners) {
    const int fw = 160;
    const int fh = 120;
    const cv::Rect boxes[] = {
        {0, 40, 30, 20},   {50, 0, 40, 16},  {130, 50, 30, 30}, {60, 104, 40, 16},
        {120, 90, 40, 30}, {0, 0, 30, 30},   {0, 0, 160, 120},  {80, 60, 1, 1},
        {0, 0, 1, 1},      {159, 119, 1, 1}, {0, 10, 160, 20},
    };
    for (const cv::Rect& box : boxes) {
        SCOPED_TRACE(testing::Message() << box);
        // The frame is a view into a larger picture whose rim must stay untouched.
        cv::Mat big(fh + 40, fw + 40, CV_8UC3, cv::Scalar(1, 2, 3));
        cv::Mat frame = big(cv::Rect(20, 20, fw, fh));
        noisy(fw, fh, 20, 8).copyTo(frame);
        const cv::Mat before = big.clone();
        core::_smart_fill_region(frame, box.x, box.y, box.width, box.height, 60);
        cv::Mat keep(big.size(), CV_8U, cv::Scalar(255));
        keep(hole_in_frame(box, frame.size()) + cv::Point(20, 20)).setTo(0);
        EXPECT_EQ(cv::norm(big, before, cv::NORM_INF, keep), 0);
        EXPECT_GT(cv::norm(big, before, cv::NORM_INF), 0);
    }
}

TEST(SmartFill, NoTexSwitchIsReadPerRunAndAnyValueCounts) {
    const cv::Mat frame = noisy(240, 160, 12, 5);
    const auto run = [&](std::optional<std::string> notex) {
        ScopedEnv env("CLEARFRAME_NOTEX", notex);
        auto tuning = core::Tuning::from_environment();
        EXPECT_TRUE(tuning) << tuning.error();
        core::RunState state(tuning.value_or({}));
        cv::Mat f = frame.clone();
        core::_smart_fill_region(f, 80, 50, 70, 40, 60, &state);
        return f;
    };
    const cv::Mat textured = run(std::nullopt);
    const cv::Mat zero = run("0");
    const cv::Mat one = run("1");
    EXPECT_TRUE(same(zero, one));
    EXPECT_FALSE(same(zero, textured));
    EXPECT_TRUE(same(run(""), textured));  // empty counts as unset
    const cv::Rect box(80, 50, 70, 40);
    EXPECT_LT(stddev_of(zero(box)), 0.5 * stddev_of(textured(box)));
}

TEST(SmartFill, FlatBackgroundStaysFlat) {
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(90, 140, 200));
    cv::Mat stamped = frame.clone();
    cv::putText(stamped, "LOGO", {110, 130}, cv::FONT_HERSHEY_SIMPLEX, 1.2, {255, 255, 255}, 3);
    const cv::Rect box(100, 95, 120, 50);
    core::RunState run;
    core::process_frame(stamped, {Region(box.x, box.y, box.width, box.height)}, core::MODE_SMART,
                        60, 0, &run);
    // Only float rounding of the blur is measured: no plane, no texture.
    EXPECT_LT(run.texture.m(box.x, box.y, box.width, box.height).value_or(1), 0.001);
    // The logo is gone; what remains is OpenCV's Telea fill, which drifts by a
    // few levels even from a perfectly flat border, smoothed and feathered.
    const cv::Rect hole = hole_in_frame(box, frame.size());
    EXPECT_LE(cv::norm(stamped, frame, cv::NORM_INF), 4);
    cv::Scalar mean;
    cv::Scalar sd;
    cv::meanStdDev(stamped(hole), mean, sd);
    for (int c = 0; c < 3; ++c) EXPECT_LT(sd[c], 1.5) << c;
}

TEST(SmartFill, GradientContinuesThroughTheHole) {
    // A sky-like ramp of 0.2 levels per pixel in each direction.
    cv::Mat frame(270, 480, CV_8UC3);
    for (int r = 0; r < frame.rows; ++r)
        for (int c = 0; c < frame.cols; ++c)
            frame.at<cv::Vec3b>(r, c) =
                cv::Vec3b(static_cast<uchar>(30 + 0.2 * c), static_cast<uchar>(40 + 0.2 * r),
                          static_cast<uchar>(220 - 0.1 * c - 0.1 * r));
    cv::Mat stamped = frame.clone();
    const cv::Rect box(180, 110, 110, 45);
    stamped(box).setTo(cv::Scalar(255, 255, 255));
    core::process_frame(stamped, {Region(box.x, box.y, box.width, box.height)}, core::MODE_SMART,
                        60, 0);
    const cv::Rect hole = hole_in_frame(box, frame.size());
    const double mean_err = cv::norm(stamped(hole), frame(hole), cv::NORM_L1) / (hole.area() * 3.0);
    EXPECT_LE(cv::norm(stamped(hole), frame(hole), cv::NORM_INF), 8);
    EXPECT_LE(mean_err, 2.0);
    // A flat fill at the border's mean level would be far worse.
    cv::Mat flat(hole.size(), CV_8UC3, cv::mean(frame(hole)));
    EXPECT_LT(mean_err, 0.5 * cv::norm(flat, frame(hole), cv::NORM_L1) / (hole.area() * 3.0));
}

TEST(SmartFill, NoiseIsCarriedIntoTheHoleUnlikeBlur) {
    const cv::Mat clean = noisy(480, 320, 14, 6);
    const cv::Rect box(190, 130, 110, 60);
    cv::Mat stamped = clean.clone();
    cv::putText(stamped, "LOGO", {200, 175}, cv::FONT_HERSHEY_SIMPLEX, 1.0, {255, 255, 255}, 3);
    const double around = stddev_of(clean(cv::Rect(box.x - 15, box.y - 15, box.width + 30, 10)));
    cv::Mat smart = stamped.clone();
    cv::Mat blur = clean.clone();  // even without a logo, a blur wipes the grain
    const std::vector<Region> regions = {Region(box.x, box.y, box.width, box.height)};
    core::process_frame(smart, regions, core::MODE_SMART, 60, 0);
    core::process_frame(blur, regions, core::MODE_BLUR, 60, 0);
    const double smart_sd = stddev_of(smart(box));
    const double blur_sd = stddev_of(blur(box));
    EXPECT_GT(smart_sd, 0.7 * around);
    EXPECT_LT(smart_sd, 1.3 * around);
    EXPECT_LT(blur_sd, 0.3 * around);
    // The mean level is kept too.
    EXPECT_NEAR(cv::mean(smart(box))[0], 128, 6);
}

TEST(SmartFill, NonWholePadFailsTheVideoWithAReadableError) {
    testing_support::TempDir dir;
    const std::string src = dir.file("in.mp4");
    testing_support::ClipSpec clip_opts;
    clip_opts.width = 96;
    clip_opts.height = 64;
    testing_support::make_clip(src, clip_opts);
    const std::vector<Region> regions = {Region(20, 20, 30, 16)};
    for (const char* name : {"CLEARFRAME_PAD", "ZEPLO_PAD"}) {
        ScopedEnv env(name, "abc");
        const core::Result r = core::process_video(testing_support::make_job(
            src, dir.file("bad.mp4"), regions, core::RemovalMode::smart_fill, 60));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, std::string(name) + " must be a whole number, not \"abc\"");
        EXPECT_FALSE(std::filesystem::exists(dir.file("bad.mp4")));
    }
    const core::Result ok = core::process_video(testing_support::make_job(
        src, dir.file("good.mp4"), regions, core::RemovalMode::smart_fill, 60));
    EXPECT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.frames, 10);
}
