#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/repair/deblend.h"
#include "core/repair/laplace_rect.h"

namespace {

// x^2 - y^2, xy and planes have a zero discrete Laplacian: the fill of any
// rectangle inside such a field must give the field back.
cv::Mat harmonic_field(cv::Size size, int channels) {
    cv::Mat f(size, CV_MAKETYPE(CV_32F, channels));
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c)
            for (int k = 0; k < channels; ++k) {
                const double x = (c - size.width / 2.0) / 10.0;
                const double y = (r - size.height / 2.0) / 10.0;
                const double v =
                    120 + (3 + k) * (x * x - y * y) + (k - 1) * 2.5 * x * y + 4 * x - 3 * y * k;
                f.ptr<float>(r)[c * channels + k] = static_cast<float>(v);
            }
    return f;
}

cv::Mat noise_field(cv::Size size, int channels, unsigned seed) {
    cv::Mat f(size, CV_MAKETYPE(CV_32F, channels));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 255.0f);
    for (int r = 0; r < size.height; ++r)
        for (int x = 0; x < size.width * channels; ++x) f.ptr<float>(r)[x] = u(rng);
    return f;
}

// Largest |4 u - sum of the four neighbours| over the hole (3 channels).
double residual(const cv::Mat& u, cv::Rect hole) {
    double worst = 0;
    for (int r = hole.y; r < hole.br().y; ++r)
        for (int c = hole.x * 3; c < hole.br().x * 3; ++c) {
            const double v = 4 * u.ptr<float>(r)[c] - u.ptr<float>(r - 1)[c] -
                             u.ptr<float>(r + 1)[c] - u.ptr<float>(r)[c - 3] -
                             u.ptr<float>(r)[c + 3];
            worst = std::max(worst, std::abs(v));
        }
    return worst;
}

}  // namespace

TEST(LaplaceRect, GivesAHarmonicFieldBackAndLeavesTheRestAlone) {
    struct Case {
        const char* name;
        cv::Size size;
        int channels;
        cv::Rect hole;
    } cases[] = {
        {"wide box, colour", {260, 120}, 3, {20, 15, 210, 90}},
        {"tall box, grey", {90, 240}, 1, {10, 5, 60, 220}},
        {"one row", {50, 9}, 3, {3, 4, 40, 1}},
        {"one column", {9, 50}, 1, {4, 3, 1, 40}},
        {"ring on the edge", {40, 30}, 3, {1, 1, 38, 28}},
        {"largest short side", {194, 300}, 1, {1, 2, 192, 290}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat truth = harmonic_field(c.size, c.channels);
        cv::Mat values = truth.clone();
        values(c.hole).setTo(cv::Scalar::all(-500));
        cv::Mat again = values.clone();
        ASSERT_TRUE(core::_fill_rect_exact(values, c.hole));
        EXPECT_LT(cv::norm(values, truth, cv::NORM_INF), 0.02);
        cv::Mat outside = cv::Mat(c.size, CV_8U, cv::Scalar(255));
        outside(c.hole).setTo(0);
        EXPECT_EQ(cv::norm(values, truth, cv::NORM_INF, outside), 0.0);
        // The same input gives the same bytes.
        ASSERT_TRUE(core::_fill_rect_exact(again, c.hole));
        EXPECT_EQ(cv::norm(values, again, cv::NORM_INF), 0.0);
    }
}

TEST(LaplaceRect, SolvesTheEquationBetterThanTheIterativeFillThatLaplaceFillLeaves) {
    const cv::Mat values = noise_field({240, 130}, 3, 7);
    const cv::Rect hole(15, 20, 210, 90);
    cv::Mat rect_only = cv::Mat::zeros(values.size(), CV_8U);
    rect_only(hole).setTo(255);
    // A stray unknown pixel far from the box sends laplace_fill to its
    // iterative solve without changing the box's equation.
    cv::Mat with_stray = rect_only.clone();
    with_stray.at<uchar>(2, 2) = 255;
    cv::Mat exact = values.clone();
    ASSERT_TRUE(core::_fill_rect_exact(exact, hole));
    const cv::Mat through_fill = core::laplace_fill(values, rect_only);
    EXPECT_EQ(cv::norm(through_fill, exact, cv::NORM_INF), 0.0);
    const cv::Mat iterative = core::laplace_fill(values, with_stray);
    // Rounding only, where the sweeps leave visible residue on a noisy ring.
    EXPECT_LT(residual(exact, hole), 0.01);
    EXPECT_GT(residual(iterative, hole), 0.1);
    EXPECT_LT(cv::norm(iterative(hole), exact(hole), cv::NORM_L1) / (hole.area() * 3), 3.0);
}

TEST(LaplaceRect, RefusesWhatItCannotSolve) {
    struct Case {
        const char* name;
        cv::Size size;
        cv::Rect hole;
    } cases[] = {
        {"touches the left edge", {60, 40}, {0, 5, 20, 10}},
        {"touches the bottom edge", {60, 40}, {5, 25, 20, 15}},
        {"short side too long", {400, 400}, {1, 1, 193, 300}},
        {"empty", {60, 40}, {5, 5, 0, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat values = noise_field(c.size, 1, 3);
        const cv::Mat before = values.clone();
        EXPECT_FALSE(core::_fill_rect_exact(values, c.hole));
        EXPECT_EQ(cv::norm(values, before, cv::NORM_INF), 0.0);
    }
}

// The weighted solve: each pixel balances its vertical neighbours, weighted,
// against its horizontal ones. A plane still comes back exactly, whatever the
// weight and whichever side is shorter; weight 1 is the plain solve to the
// bit; a weak vertical coupling keeps a step that crosses the box's left and
// right rings level instead of spreading it over the box.
TEST(LaplaceRect, WeightedSolveKeepsPlanesAndFollowsTheRows) {
    for (const cv::Rect hole : {cv::Rect(10, 8, 120, 40), cv::Rect(8, 10, 40, 120)}) {
        const cv::Size size(hole.br().x + 10, hole.br().y + 10);
        cv::Mat plane(size, CV_32FC3);
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c)
                plane.at<cv::Vec3f>(r, c) = cv::Vec3f(40 + 0.5f * c, 90 + 0.8f * r, 200 - 0.3f * c);
        for (const float w : {1.0f / 1024, 0.0625f, 4.0f, 1024.0f}) {
            cv::Mat u = plane.clone();
            u(hole).setTo(cv::Scalar::all(0));
            ASSERT_TRUE(core::_fill_rect_exact(u, hole, w));
            EXPECT_LT(cv::norm(u, plane, cv::NORM_INF), 0.05) << w;
        }
        const cv::Mat noise = noise_field(size, 3, 5);
        cv::Mat plain = noise.clone();
        cv::Mat weighted = noise.clone();
        ASSERT_TRUE(core::_fill_rect_exact(plain, hole));
        ASSERT_TRUE(core::_fill_rect_exact(weighted, hole, 1.0f));
        EXPECT_EQ(cv::norm(plain, weighted, cv::NORM_INF), 0.0);
    }
    // Sky (200) over ground (100) with the horizon 10 rows above the bottom
    // of a wide box: along the rows the sky stays sky and the ground ground.
    const cv::Size size(180, 60);
    const cv::Rect hole(10, 10, 160, 40);
    cv::Mat scene(size, CV_32F, cv::Scalar(200));
    scene(cv::Rect(0, 40, size.width, size.height - 40)).setTo(100);
    cv::Mat rows = scene.clone();
    cv::Mat plain = scene.clone();
    ASSERT_TRUE(core::_fill_rect_exact(rows, hole, 1.0f / 1024));
    ASSERT_TRUE(core::_fill_rect_exact(plain, hole));
    const auto miss = [&](const cv::Mat& u) { return cv::norm(u(hole), scene(hole), cv::NORM_L2); };
    EXPECT_LT(miss(rows), 0.4 * miss(plain));
    // In the middle of the box, deep in the sky, the plain fill is pulled
    // well towards the ground.
    EXPECT_LT(std::abs(rows.at<float>(25, 90) - 200),
              0.5 * std::abs(plain.at<float>(25, 90) - 200));
}
