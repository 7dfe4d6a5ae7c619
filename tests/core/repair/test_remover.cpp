/*
 * Pins down how a box is truncated, clamped, scaled and timed, and what blur and mosaic then do to
 * the pixels under it. The effect tests build the expected picture with plain OpenCV calls, or
 * with core::_mosaic on a view, and compare it with zero tolerance. core::process_frame edits the
 * frame in place, so a test that needs the original pixels clones the frame before the call.
 * Random frames come from fixed seeds, which makes each run see the same input.
 */
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/repair/remover.h"
#include "core/repair/remover_internal.h"

using core::Region;

// Truncation is not flooring: -3.7 becomes -3, not -4. A height of -0.2 becomes 0 and is kept,
// since raising sizes to a minimum is left to clamp and scaled_to.
TEST(Region, ConstructorTruncatesTowardZero) {
    Region r(12.9, -3.7, 5.5, -0.2);
    EXPECT_EQ(r.x, 12);
    EXPECT_EQ(r.y, -3);
    EXPECT_EQ(r.w, 5);
    EXPECT_EQ(r.h, 0);
    EXPECT_FALSE(r.start_sec);
    EXPECT_FALSE(r.end_sec);
}

TEST(Region, ActiveSpanIsStartInclusiveEndExclusive) {
    Region r(0, 0, 10, 10, 2.0, 5.0);
    EXPECT_TRUE(r.active_at(2.0));
    EXPECT_TRUE(r.active_at(4.96));
    EXPECT_FALSE(r.active_at(5.0));
    EXPECT_FALSE(r.active_at(1.99));
    EXPECT_TRUE(Region(0, 0, 1, 1).active_at(-100));
    EXPECT_TRUE(Region(0, 0, 1, 1).active_at(1e9));
    // With start 5 and end 2, no time is both at or after the start and before the end, so the
    // span is empty rather than swapped.
    Region inverted(0, 0, 1, 1, 5.0, 2.0);
    for (double t : {0.0, 2.0, 3.0, 5.0, 6.0}) EXPECT_FALSE(inverted.active_at(t)) << t;
}

// A box that sticks out is moved, not cropped: in a 1920-wide frame, x = 1900 with w = 50 becomes
// 1920 - 50 = 1870. Only a size larger than the frame shrinks, and a zero or negative size becomes
// 1.
TEST(Region, ClampPullsBoxesInsideTheFrame) {
    struct Case {
        Region in;
        Region out;
    } cases[] = {
        {Region(1900, 1070, 50, 30), Region(1870, 1050, 50, 30)},
        {Region(-10, -5, 40, 20), Region(0, 0, 40, 20)},
        {Region(100, 100, 3000, 2000), Region(0, 0, 1920, 1080)},
        {Region(10, 10, 0, -4), Region(10, 10, 1, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.in.clamp(1920, 1080), c.out) << c.in.x << "," << c.in.y;
    }
    Region timed(5000, 5000, 10, 10, 1.0, 2.0);
    Region clamped = timed.clamp(100, 100);
    EXPECT_EQ(clamped.x, 90);
    EXPECT_EQ(clamped.start_sec, 1.0);
    EXPECT_EQ(clamped.end_sec, 2.0);
}

TEST(Region, ScaledToUsesTruncatedProductsAndMinimumSizeTwo) {
    // 100 * 1280 / 1920 is 66.67, which gives 66, and 50 * 720 / 1080 is 33.3, which gives 33.
    EXPECT_EQ(Region(100, 50, 3, 3).scaled_to(1920, 1080, 1280, 720), Region(66, 33, 2, 2));
    EXPECT_EQ(Region(100, 50, 300, 90).scaled_to(1920, 1080, 3840, 2160),
              Region(200, 100, 600, 180));
    Region r(7, 8, 9, 10, 1.5, std::nullopt);
    // A source dimension of zero gives no ratio to scale by, so the region comes back unchanged,
    // times included.
    EXPECT_EQ(r.scaled_to(0, 1080, 1280, 720), r);
    EXPECT_EQ(r.scaled_to(1920, 0, 1280, 720), r);
    EXPECT_EQ(r.scaled_to(1920, 1080, 1280, 720).start_sec, 1.5);
}

TEST(Region, DictRoundTripKeepsOrderAndAbsentTimes) {
    Region r(1, 2, 3, 4, std::nullopt, 7.5);
    const auto d = r.as_dict();
    ASSERT_EQ(d.size(), 6u);
    const char* keys[] = {"x", "y", "w", "h", "start_sec", "end_sec"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d[i].first, keys[i]);
    // An absent time keeps its entry with an empty value, so the order and the count of six hold
    // for regions without a span.
    EXPECT_FALSE(d[4].second);
    EXPECT_EQ(Region::from_dict(d), r);
    // Missing keys read as 0 and values truncate as in the constructor; the height stays 0.
    EXPECT_EQ(Region::from_dict({{"w", 5.9}}), Region(0, 0, 5, 0));
}

namespace {

cv::Mat noise_frame(int w, int h, unsigned seed = 1) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// The size test comes first because cv::norm throws on pictures of different sizes.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

// The table fits 5 + 0.94 * strength, truncated, then raised to the next odd number if even, as
// GaussianBlur needs an odd side. Strength 18 gives 21.92, so 21; strength 19 gives 22.86, so 22
// and then 23.
TEST(Blur, KernelSideFollowsStrength) {
    // An impulse spreads exactly (k - 1) / 2 pixels each way along the row.
    struct Case {
        int strength;
        int k;
    } cases[] = {{0, 5},   {1, 5},   {2, 7},   {18, 21}, {19, 23},
                 {25, 29}, {50, 53}, {75, 75}, {99, 99}, {100, 99}};
    for (const auto& c : cases) {
        cv::Mat roi(1, 301, CV_8UC3, cv::Scalar::all(0));
        roi.at<cv::Vec3b>(0, 150) = cv::Vec3b(255, 255, 255);
        cv::Mat expected;
        cv::GaussianBlur(roi, expected, cv::Size(c.k, c.k), 0, 0, cv::BORDER_REFLECT_101);
        EXPECT_TRUE(same(core::_blur(roi, c.strength), expected)) << c.strength;
        cv::Mat out = core::_blur(roi, c.strength);
        int spread = 0;
        for (int x = 0; x < 301; ++x)
            if (out.at<cv::Vec3b>(0, x)[0] > 0) spread = std::max(spread, std::abs(x - 150));
        // An upper bound, not an equality: the outermost kernel weights can round to 0 in 8 bits.
        EXPECT_LE(spread, (c.k - 1) / 2) << c.strength;
    }
}

TEST(Blur, RegionIsBlurredAsAPictureOfItsOwn) {
    cv::Mat frame = noise_frame(80, 60);
    cv::Mat before = frame.clone();
    core::process_frame(frame, {Region(20, 10, 30, 25)}, core::MODE_BLUR, 40, 0);
    cv::Mat expected;
    // The clone matters: on a view into a larger Mat, GaussianBlur takes border pixels from the
    // surrounding picture instead of reflecting at the box's edge.
    cv::Mat isolated = before(cv::Rect(20, 10, 30, 25)).clone();
    cv::GaussianBlur(isolated, expected, cv::Size(43, 43), 0, 0, cv::BORDER_REFLECT_101);
    EXPECT_TRUE(same(frame(cv::Rect(20, 10, 30, 25)), expected));
    // Nothing outside the box changes.
    cv::Mat mask(60, 80, CV_8U, cv::Scalar(255));
    mask(cv::Rect(20, 10, 30, 25)).setTo(0);
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF, mask), 0);
}

TEST(Blur, OnePixelWideRegionBlursAlongItsLength) {
    cv::Mat frame = noise_frame(40, 40);
    cv::Mat before = frame.clone();
    core::process_frame(frame, {Region(5, 0, 1, 40)}, core::MODE_BLUR, 0, 0);
    cv::Mat column = before(cv::Rect(5, 0, 1, 40)).clone();
    cv::Mat expected;
    cv::GaussianBlur(column, expected, cv::Size(5, 5), 0, 0, cv::BORDER_REFLECT_101);
    EXPECT_TRUE(same(frame(cv::Rect(5, 0, 1, 40)), expected));
    // Strength 0 is still a blur, with a side of 5, and not a way to switch the effect off.
    EXPECT_FALSE(same(frame, before));
}

// The grids fit a block of short side * strength / 300, truncated and at least 3, with each side
// divided by it and truncated. For 200x100 at strength 30 the block is 10, giving 20x10; at
// strength 11 it is 3.67, so 3, giving 66x33.
TEST(Mosaic, GridSizesFollowBlockRule) {
    struct Case {
        int w, h, strength, cols, rows;
    } cases[] = {
        {200, 100, 100, 6, 3},  {200, 100, 30, 20, 10}, {200, 100, 0, 66, 33},
        {200, 100, 11, 66, 33}, {7, 7, 100, 2, 2},      {11, 5, 100, 3, 1},
    };
    for (const auto& c : cases) {
        cv::Mat roi = noise_frame(c.w, c.h, 7);
        cv::Mat small, expected;
        cv::resize(roi, small, cv::Size(c.cols, c.rows), 0, 0, cv::INTER_NEAREST);
        cv::resize(small, expected, roi.size(), 0, 0, cv::INTER_NEAREST);
        EXPECT_TRUE(same(core::_mosaic(roi, c.strength), expected))
            << c.w << "x" << c.h << " s" << c.strength;
    }
}

TEST(Mosaic, OnePixelRegionIsUnchanged) {
    cv::Mat roi(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_TRUE(same(core::_mosaic(roi, 100), roi));
}

TEST(Mosaic, OverlappingRegionsWorkOnEarlierOutput) {
    cv::Mat frame = noise_frame(60, 60, 3);
    cv::Mat expected = frame.clone();
    // A view that shares pixels with expected, so copyTo writes the first mosaic back and the
    // second box samples it where the two overlap. Swapping the regions could change the result.
    cv::Mat a = expected(cv::Rect(0, 0, 40, 40));
    core::_mosaic(a, 100).copyTo(a);
    cv::Mat b = expected(cv::Rect(20, 20, 40, 40));
    core::_mosaic(b, 100).copyTo(b);
    core::process_frame(frame, {Region(0, 0, 40, 40), Region(20, 20, 40, 40)}, core::MODE_MOSAIC,
                        100, 0);
    EXPECT_TRUE(same(frame, expected));
}

TEST(Dispatch, UnknownModeEmptyListAndInactiveRegionsLeaveFrame) {
    cv::Mat frame = noise_frame(50, 40);
    const cv::Mat before = frame.clone();
    core::process_frame(frame, {Region(0, 0, 20, 20)}, "sharpen", 50, 0);
    core::process_frame(frame, {}, core::MODE_BLUR, 50, 0);
    // Time 2.0 is the exclusive end of the span, so the region is already inactive.
    core::process_frame(frame, {Region(0, 0, 20, 20, 1.0, 2.0)}, core::MODE_BLUR, 50, 2.0);
    EXPECT_TRUE(same(frame, before));
}

TEST(Dispatch, StrengthIsTruncatedAndClamped) {
    cv::Mat base = noise_frame(64, 64, 5);
    struct Case {
        double given;
        int effective;
    } cases[] = {{-20, 0}, {250, 100}, {49.9, 49}};
    for (const auto& c : cases) {
        cv::Mat a = base.clone(), b = base.clone();
        core::process_frame(a, {Region(4, 4, 50, 50)}, core::MODE_MOSAIC, c.given, 0);
        core::process_frame(b, {Region(4, 4, 50, 50)}, core::MODE_MOSAIC, c.effective, 0);
        EXPECT_TRUE(same(a, b)) << c.given;
    }
}

// The 20x20 box at (35, 25) slides to (40 - 20, 30 - 20) = (20, 10) and keeps its size, so the
// mosaic also covers pixels outside the box as given.
TEST(Dispatch, OutOfFrameBoxIsClampedNotSkipped) {
    cv::Mat frame = noise_frame(40, 30);
    cv::Mat expected = frame.clone();
    cv::Mat roi = expected(cv::Rect(20, 10, 20, 20));
    core::_mosaic(roi, 100).copyTo(roi);
    core::process_frame(frame, {Region(35, 25, 20, 20)}, core::MODE_MOSAIC, 100, 0);
    EXPECT_TRUE(same(frame, expected));
}
