/*
 * Tests that repaired boxes stay steady from frame to frame. The smoother under test keeps the
 * last decoded frame, its own last output and a weight per box. From the second frame on it
 * measures motion between decoded frames, warps the last output along the scene's flow and blends
 * it into the box by that weight. Most tests feed it synthetic frames in order through one helper,
 * then compare pixels and stored weights with hand-worked values. Later ones compare it byte for
 * byte with a plain whole-window computation and run the video pipeline with smoothing on and off.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/pipeline/video_engine.h"
#include "core/repair/flow_fill.h"
#include "support/jobs.h"
#include "support/test_media.h"

using core::FlowSmoother;
using core::FlowSwitches;
using core::Region;

namespace {

// Expected rectangles below are worked out for this frame size. A box at x 120, 60 wide, with 64
// pixels of window on each side spans columns 56 to 243, unclipped in 320.
constexpr int FW = 320;
constexpr int FH = 240;

// Two flat frames differ by the same amount in every pixel, so a test sets the motion exactly:
// flat(100) followed by flat(110) is a motion of 10.
cv::Mat flat(int v, int w = FW, int h = FH) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(v));
}

// The same seed and size give the same bytes on each run. The generator runs on from row to row,
// so another width gives a different picture, not a crop of this one.
cv::Mat noise(unsigned seed, int w = FW, int h = FH) {
    std::mt19937 gen(seed);
    cv::Mat m(h, w, CV_8UC3);
    for (int r = 0; r < h; ++r) {
        uchar* p = m.ptr<uchar>(r);
        for (int i = 0; i < 3 * w; ++i) p[i] = static_cast<uchar>(gen() % 256);
    }
    return m;
}

// A smooth texture moved `shift` pixels to the right.
cv::Mat waves(double shift) {
    cv::Mat m(FH, FW, CV_8UC3);
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c) {
            const double x = c - shift;
            // The two waves add at most 60 to either side of 128, so values stay within 68 to 188
            // and the cast only rounds. Clipping would distort the texture the flow has to follow.
            const double v = 128 + 40 * std::sin(2 * M_PI * x / 32) * std::cos(2 * M_PI * r / 40) +
                             20 * std::sin(2 * M_PI * (x + r) / 57);
            m.at<cv::Vec3b>(r, c) = cv::Vec3b::all(cv::saturate_cast<uchar>(v));
        }
    return m;
}

// The L1 norm adds up all channels, so the sum is divided by pixels times channels. The result is
// in grey levels, the unit of the motion values in these tests.
double mean_abs(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_L1) / (static_cast<double>(a.total()) * a.channels());
}

// The infinity norm is the largest difference in any channel, so zero means equal bytes. Both
// images must have the same size and type, or cv::norm throws.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF) == 0;
}

// Runs one frame through the smoother on a copy of `out`; returns the result.
cv::Mat step(FlowSmoother& s, const cv::Mat& out, const cv::Mat& decoded,
             const std::vector<Region>& regions, double at_sec = 0,
             std::string_view mode = core::MODE_SMART) {
    // The clone keeps the caller's `out` as it was, so a test can compare the result with its own
    // input.
    cv::Mat frame = out.clone();
    cv::Mat& returned = s.apply(frame, decoded, regions, mode, at_sec);
    EXPECT_EQ(returned.data, frame.data) << "apply must work in place";
    return frame;
}

// The key holds position and size but no times, so two regions that differ only in their active
// span look up the same entry. A box without an entry gives -1, which no weight expected here can
// equal.
double stored_weight(const FlowSmoother& s, const Region& box) {
    auto it = s.alpha_state().find({box.x, box.y, box.w, box.h});
    return it == s.alpha_state().end() ? -1.0 : it->second;
}

// Sets and removes environment variables around a test.
class EnvGuard {
public:
    // Runs at the end of the scope, also when a failed assertion returns early, so the switches do
    // not reach the tests that follow.
    ~EnvGuard() {
        for (const auto& n : _names) unsetenv(n.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        // The last argument lets the new value replace one already set in the environment.
        setenv(name.c_str(), value.c_str(), 1);
        _names.push_back(name);
    }

private:
    std::vector<std::string> _names;
};

// A hundred rows lie above this box, so its motion is measured on rows 60 to 99, and its window is
// not clipped by the frame.
const Region BOX(120, 100, 60, 30);

}  // namespace

TEST(FlowSmoother, FirstFrameIsReturnedUnchangedAndOnlyRecorded) {
    FlowSmoother s{FlowSwitches{}};
    // Noise as the output makes any blending visible, since hardly a pixel would keep its value.
    const cv::Mat out = noise(1);
    const cv::Mat result = step(s, out, flat(100), {BOX});
    EXPECT_TRUE(same(result, out));
    EXPECT_TRUE(s.alpha_state().empty());
    // The second frame is smoothed.
    step(s, flat(100), flat(100), {BOX});
    EXPECT_EQ(s.alpha_state().size(), 1u);
}

TEST(FlowSmoother, BoxesNarrowerOrShorterThanTwoPixelsAreNeverSmoothed) {
    for (const Region& box : {Region(100, 100, 1, 40), Region(100, 100, 40, 1),
                              Region(100, 100, 0, 40), Region(FW, 100, 1, 20)}) {
        // The decoded frames are equal, so motion is 0 and the cut-off cannot be what leaves these
        // boxes alone. A blend of 200 with the recorded 0 would show at once. The last box starts
        // one column past the frame.
        FlowSmoother s{FlowSwitches{}};
        step(s, flat(0), flat(100), {box});
        const cv::Mat out = flat(200);
        EXPECT_TRUE(same(step(s, out, flat(100), {box}), out)) << box.x << "," << box.w;
        EXPECT_TRUE(s.alpha_state().empty());
    }
    // The smallest box that is smoothed, also in a frame barely larger than it.
    for (int size : {3, 2, 130}) {
        // At size 2 the box is the whole frame. With motion 0 the weight is 0.5, which pulls the
        // pixel from 200 well down towards the recorded 0.
        FlowSmoother s{FlowSwitches{}};
        const Region box(0, 0, 2, 2);
        step(s, flat(0, size, size), flat(100, size, size), {box});
        const cv::Mat result = step(s, flat(200, size, size), flat(100, size, size), {box});
        EXPECT_EQ(s.alpha_state().size(), 1u) << size;
        EXPECT_LT(result.at<cv::Vec3b>(0, 0)[0], 200) << size;
    }
}

// The motion is measured on up to 40 rows directly above the box over its
// columns, or on the whole window when fewer than 4 rows lie above it.
TEST(FlowSmoother, MotionIsMeasuredInTheBandAboveTheBox) {
    // Each changed area lies partly or wholly outside the band where a band is used, so measuring
    // on the wrong rows gives another weight. The expected motion counts only the overlap of
    // `changed` and `measured`.
    struct Case {
        int y;
        cv::Rect changed;  // where the current decoded frame differs by 10
        cv::Rect measured;
    } cases[] = {
        // At the top edge and 3 rows below it: the whole window (x 56..243).
        {0, cv::Rect(120, 0, 60, 30), cv::Rect(56, 0, 188, 94)},
        {3, cv::Rect(120, 3, 60, 30), cv::Rect(56, 0, 188, 97)},
        // 4 rows above: the band is those 4 rows.
        {4, cv::Rect(120, 2, 60, 2), cv::Rect(120, 0, 60, 4)},
        // 20 rows above: the band holds those 20 rows.
        {20, cv::Rect(120, 10, 60, 10), cv::Rect(120, 0, 60, 20)},
        // Deep in the frame: 40 rows.
        {100, cv::Rect(120, 80, 60, 20), cv::Rect(120, 60, 60, 40)},
    };
    for (const auto& c : cases) {
        const Region box(120, c.y, 60, 30);
        cv::Mat prev = flat(100);
        cv::Mat cur = prev.clone();
        cur(c.changed).setTo(cv::Scalar::all(110));
        // Changes outside the measured area must not count.
        cur(cv::Rect(0, 0, 30, FH)).setTo(cv::Scalar::all(250));
        // For y = 100, 20 of the 40 band rows differ by 10, so the motion is 5 and the weight
        // 0.675. For y = 0, 1800 of 17672 window pixels differ, which gives about 1.02 and a
        // weight near 0.536.
        const double motion =
            10.0 * (c.changed & c.measured).area() / static_cast<double>(c.measured.area());
        FlowSmoother s{FlowSwitches{}};
        step(s, flat(50), prev, {box});
        step(s, flat(60), cur, {box});
        EXPECT_NEAR(stored_weight(s, box), 0.5 + 0.35 * std::min(1.0, motion / 10.0), 1e-9)
            << "y=" << c.y;
    }
}

TEST(FlowSmoother, TargetWeightFollowsMotion) {
    // The target is 0.5 + 0.35 x min(1, motion / 10): a change of 5 gives 0.675, and from 10 on it
    // stays at 0.85. A change of 30 is still smoothed; 31 is past the cut-off, as a later test
    // shows. The first weight is stored as it is, with no earlier one to mix in.
    struct Case {
        int change;
        double weight;
    } cases[] = {{0, 0.5}, {5, 0.675}, {10, 0.85}, {20, 0.85}, {30, 0.85}};
    for (const auto& c : cases) {
        FlowSmoother s{FlowSwitches{}};
        step(s, flat(0), flat(100), {BOX});
        step(s, flat(0), flat(100 + c.change), {BOX});
        EXPECT_NEAR(stored_weight(s, BOX), c.weight, 1e-12) << c.change;
    }
}

TEST(FlowSmoother, WeightMemoryCarriesSeventyPercentOfThePreviousWeight) {
    FlowSmoother s{FlowSwitches{}};
    step(s, flat(0), flat(100), {BOX});
    step(s, flat(0), flat(100), {BOX});  // motion 0
    EXPECT_NEAR(stored_weight(s, BOX), 0.5, 1e-12);
    // Motion is taken against the decoded frame of the call just before, which was 100. The target
    // 0.85 then counts for only three tenths.
    step(s, flat(0), flat(110), {BOX});  // motion 10
    EXPECT_NEAR(stored_weight(s, BOX), 0.7 * 0.5 + 0.3 * 0.85, 1e-12);
    EXPECT_NEAR(stored_weight(s, BOX), 0.605, 1e-12);
}

TEST(FlowSmoother, MotionAboveTheCutOffLeavesTheBoxAndItsWeightAlone) {
    FlowSmoother s{FlowSwitches{}};
    step(s, flat(0), flat(100), {BOX});
    step(s, flat(0), flat(100), {BOX});
    ASSERT_NEAR(stored_weight(s, BOX), 0.5, 1e-12);
    // The recorded output is black, so even a slight blend would change this noise.
    const cv::Mat out = noise(7);
    EXPECT_TRUE(same(step(s, out, flat(131), {BOX}), out));  // motion 31
    EXPECT_NEAR(stored_weight(s, BOX), 0.5, 1e-12);

    // A box cut off on its first chance gets no weight at all.
    const Region other(20, 150, 40, 40);
    // The new smoother needs a recorded frame first. Without it the box would be skipped as a
    // first frame, and the cut-off would not be tested.
    FlowSmoother fresh{FlowSwitches{}};
    step(fresh, flat(0), flat(100), {other});
    EXPECT_TRUE(same(step(fresh, out, flat(131), {other}), out));
    EXPECT_TRUE(fresh.alpha_state().empty());
}

TEST(FlowSmoother, FixedAlphaReplacesTheMotionRuleButKeepsTheMemory) {
    FlowSwitches fixed;
    fixed.alpha = 0.4;
    FlowSmoother s{fixed};
    step(s, flat(0), flat(100), {BOX});
    step(s, flat(0), flat(110), {BOX});  // motion 10 would give 0.85
    EXPECT_NEAR(stored_weight(s, BOX), 0.4, 1e-12);
    // Both decoded frames are now 110, so motion is 0. The motion rule would aim at 0.5 and store
    // 0.43; the fixed value keeps the weight at 0.4.
    step(s, flat(0), flat(110), {BOX});
    EXPECT_NEAR(stored_weight(s, BOX), 0.7 * 0.4 + 0.3 * 0.4, 1e-12);
    // Motion above the cut-off still skips the box.
    const cv::Mat out = noise(3);
    EXPECT_TRUE(same(step(s, out, flat(150), {BOX}), out));
}

TEST(FlowSmoother, DisabledSmootherAndOtherModesLeaveFramesUntouched) {
    // The decoded frames below change by one level per step, far under the cut-off, and there are
    // three of them because the first would come back unchanged anyway. So only the switch or the
    // mode can explain untouched output.
    FlowSwitches off;
    off.enabled = false;
    struct Case {
        FlowSwitches switches;
        std::string_view mode;
    } cases[] = {{off, core::MODE_SMART},
                 {FlowSwitches{}, core::MODE_BLUR},
                 {FlowSwitches{}, core::MODE_MOSAIC},
                 {FlowSwitches{}, "unknown"}};
    for (const auto& c : cases) {
        FlowSmoother s{c.switches};
        for (unsigned i = 0; i < 3; ++i) {
            const cv::Mat out = noise(10 + i);
            EXPECT_TRUE(same(step(s, out, flat(100 + i), {BOX}, i * 0.1, c.mode), out)) << c.mode;
        }
        EXPECT_TRUE(s.alpha_state().empty());
    }
}

TEST(FlowSmoother, PixelsOutsideTheBoxesNeverChange) {
    // One box sits in the corner, one reaches past the right and bottom edges, and the last lies
    // wholly inside the second, so clipping and overlap are both covered.
    const std::vector<Region> boxes = {Region(0, 0, 50, 30), Region(200, 150, 80, 40),
                                       Region(290, 220, 60, 60), Region(210, 160, 30, 20)};
    FlowSmoother s{FlowSwitches{}};
    cv::Mat inside = cv::Mat::zeros(FH, FW, CV_8U);
    for (const auto& b : boxes) {
        // Clamping cuts the third box to 30 by 20. OpenCV throws on a rectangle that leaves the
        // image.
        const Region c = b.clamp(FW, FH);
        inside(cv::Rect(c.x, c.y, c.w, c.h)).setTo(255);
    }
    int changed_inside = 0;
    for (int i = 0; i < 4; ++i) {
        const cv::Mat decoded = waves(1.5 * i);
        cv::Mat out = decoded.clone();
        // The mask limits the addition to the boxes, so outside them the output equals the decoded
        // frame.
        cv::add(out, noise(20 + i), out, inside);  // a repair that differs every frame
        const cv::Mat result = step(s, out, decoded, boxes, i / 30.0);
        cv::Mat diff;
        cv::absdiff(result, out, diff);
        cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(cv::countNonZero(diff & ~inside), 0) << "frame " << i;
        changed_inside += cv::countNonZero(diff & inside);
    }
    // Without this check a smoother that did nothing would pass the test above.
    EXPECT_GT(changed_inside, 1000);
    EXPECT_EQ(s.alpha_state().size(), boxes.size());
}

// Box at the top edge: the weight is the same everywhere in it. Lower down,
// the top rows get less of the previous output than the rest.
TEST(FlowSmoother, TopRowsAreWeakenedUnlessTheBoxStartsAtTheWindowTop) {
    // With y = 0 no rows are weakened. With y = 20 the top rows start from 0.3 of the weight.
    for (int y : {0, 20}) {
        const Region box(120, y, 60, 30);
        FlowSmoother s{FlowSwitches{}};
        step(s, flat(0), flat(100), {box});
        const cv::Mat result = step(s, flat(200), flat(100), {box});  // weight 0.5
        // In the middle, half of 200 and half of the recorded 0 make 100. A top row at 0.15 would
        // give 170, but the weights are blurred across the step, so the check on it allows a wide
        // range.
        const int middle = result.at<cv::Vec3b>(y + 15, 150)[1];
        const int top = result.at<cv::Vec3b>(y, 150)[1];
        EXPECT_NEAR(middle, 100, 1) << y;
        if (y == 0) {
            for (int r = 0; r < 30; ++r)
                for (int c = 120; c < 180; ++c)
                    ASSERT_NEAR(result.at<cv::Vec3b>(r, c)[2], 100, 1) << r << "," << c;
        } else {
            EXPECT_GT(top, 120);
            EXPECT_LT(top, 200);
        }
    }
}

// Low frequencies take the full weight, high frequencies only 0.3 of it.
TEST(FlowSmoother, TwoBandBlendKeepsMostOfTheCurrentDetail) {
    const Region box(120, 0, 60, 30);
    // The pattern flips at each pixel around a mean of 100, the same as the recorded output, so
    // the low bands agree and only detail is lost. A single-band blend at 0.5 would leave a swing
    // of 25 where 42.5 is expected.
    cv::Mat checker(FH, FW, CV_8UC3);
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c)
            checker.at<cv::Vec3b>(r, c) = cv::Vec3b::all((r + c) % 2 ? 150 : 50);
    FlowSmoother s{FlowSwitches{}};
    step(s, flat(100), flat(100), {box});
    const cv::Mat result = step(s, checker, flat(100), {box});  // weight 0.5
    for (int r = 0; r < 30; ++r)
        for (int c = 120; c < 180; ++c) {
            const int v = result.at<cv::Vec3b>(r, c)[0];
            // 100 + (+-50) x (1 - 0.5 x 0.3), truncated
            ASSERT_NEAR(std::abs(v - 100), 42.5, 1.5) << r << "," << c;
        }
}

// The previous output follows the scene: a texture moving right is warped
// into place, also under a stationary watermark that hides its motion.
TEST(FlowSmoother, PreviousOutputIsWarpedAlongTheSceneMotion) {
    const cv::Mat prev = waves(0);
    const cv::Mat cur = waves(3);
    auto stamped = [](cv::Mat m) {
        // The Mat is passed by value but shares its pixels, so this writes into the caller's
        // image. That is why the calls below pass clones.
        m(cv::Rect(BOX.x, BOX.y, BOX.w, BOX.h)).setTo(cv::Scalar::all(255));
        return m;
    };
    FlowSmoother s{FlowSwitches{}};
    step(s, prev, stamped(prev.clone()), {BOX});
    const cv::Mat result = step(s, cur, stamped(cur.clone()), {BOX});
    ASSERT_EQ(s.alpha_state().size(), 1u);
    const cv::Rect box(BOX.x, BOX.y, BOX.w, BOX.h);
    // This is the error of the last output left where it was. Blended in unmoved, at a weight of
    // 0.5 or more, it would leave far more than a fifth of it in the result.
    const double unwarped = mean_abs(prev(box), cur(box));
    const double error = mean_abs(result(box), cur(box));
    EXPECT_GT(unwarped, 5.0);
    EXPECT_LT(error, 0.2 * unwarped) << "error " << error << " against " << unwarped;
}

TEST(FlowSmoother, FlowPairFollowsAShift) {
    // The flow runs from the first image to the second, so a texture moved right gives a positive
    // x.
    const cv::Mat flow = FlowSmoother::_flow_pair(waves(0), waves(4));
    ASSERT_EQ(flow.type(), CV_32FC2);
    ASSERT_EQ(flow.size(), cv::Size(FW, FH));
    // The mean leaves out a border of 60 pixels, where content enters or leaves the frame and has
    // no match.
    const cv::Scalar m = cv::mean(flow(cv::Rect(60, 60, 200, 120)));
    EXPECT_NEAR(m[0], 4.0, 0.5);
    EXPECT_NEAR(m[1], 0.0, 0.5);
}

TEST(FlowSmoother, ExtendFlowFillsTheMaskFromOutsideAndKeepsTheRest) {
    // With the same flow all around the box, the right filling is known: (3, -2) must replace the
    // (40, 40) set inside.
    cv::Mat f(150, 200, CV_32FC2, cv::Scalar(3.0f, -2.0f));
    cv::Mat mask = cv::Mat::zeros(f.size(), CV_8U);
    const cv::Rect box(70, 50, 60, 40);
    mask(box).setTo(255);
    f(box).setTo(cv::Scalar(40.0f, 40.0f));  // the stationary watermark's flow
    const cv::Mat original = f.clone();
    const cv::Mat e = FlowSmoother::_extend_flow(f, mask);
    ASSERT_EQ(e.type(), CV_32FC2);
    EXPECT_EQ(cv::norm(f, original, cv::NORM_INF), 0);  // input untouched
    for (int r = 0; r < e.rows; ++r)
        for (int c = 0; c < e.cols; ++c) {
            const auto v = e.at<cv::Vec2f>(r, c);
            if (box.contains({c, r})) {
                ASSERT_NEAR(v[0], 3.0f, 0.05f) << r << "," << c;
                ASSERT_NEAR(v[1], -2.0f, 0.05f) << r << "," << c;
            } else {
                // Outside the mask the values must be equal, not just near, because extending the
                // flow may only replace what the mask covers.
                ASSERT_EQ(v, original.at<cv::Vec2f>(r, c)) << r << "," << c;
            }
        }
}

// The recorded previous output is the frame as apply returned it: layers drawn
// on the frame afterwards never bleed into the next frame's box.
TEST(FlowSmoother, RecordedPreviousOutputIsACopyTakenOnReturn) {
    // This test calls apply directly on buffers it keeps. The step helper works on a fresh clone
    // for each call and would hide a smoother that held on to the caller's pixels.
    FlowSmoother s{FlowSwitches{}};
    cv::Mat frame = flat(100);
    cv::Mat decoded = flat(100);
    s.apply(frame, decoded, {BOX}, core::MODE_SMART, 0);
    frame(cv::Rect(BOX.x - 10, BOX.y - 10, BOX.w + 20, BOX.h + 20)).setTo(cv::Scalar::all(255));
    // The caller reuses its buffers for the next frame.
    flat(100).copyTo(frame);
    // Size and type match, so copyTo writes into the same memory. Had the smoother kept only a
    // reference to `decoded`, it would see motion 0 and store 0.5.
    flat(110).copyTo(decoded);
    s.apply(frame, decoded, {BOX}, core::MODE_SMART, 0.1);
    EXPECT_NEAR(stored_weight(s, BOX), 0.85, 1e-12);  // motion 10 against the kept copy
    const cv::Rect box(BOX.x, BOX.y, BOX.w, BOX.h);
    double lo = 0, hi = 0;
    cv::minMaxLoc(frame(box).reshape(1), &lo, &hi);
    // Blending 100 with 100 can fall just short in float arithmetic and be cut to 99. White drawn
    // after the first call would push the maximum well above 100.
    EXPECT_GE(lo, 99);
    EXPECT_LE(hi, 100);
}

// On its first active frame a box is not blended: the previous frame still
// shows the unrepaired watermark there.
TEST(FlowSmoother, BoxIsNotBlendedOnItsFirstActiveFrame) {
    // The box is active at 0.1 and 0.2 but not at 0.0 or 0.3: the end time is no longer part of
    // the span.
    const Region box(120, 100, 60, 30, 0.1, 0.3);
    const cv::Rect r(box.x, box.y, box.w, box.h);
    cv::Mat watermarked = flat(100);
    watermarked(r).setTo(cv::Scalar::all(255));
    FlowSmoother s{FlowSwitches{}};
    step(s, watermarked, watermarked, {box}, 0.0);  // inactive: not repaired
    cv::Mat repaired = flat(100);
    // The decoded frame has not changed, so the cut-off plays no part. A blend with the recorded
    // white at 0.5 would give about 177 instead of 100.
    const cv::Mat first = step(s, repaired, watermarked, {box}, 0.1);
    EXPECT_TRUE(same(first, repaired));
    EXPECT_TRUE(s.alpha_state().empty());
    // From the next frame on it is blended.
    repaired(r).setTo(cv::Scalar::all(160));
    const cv::Mat second = step(s, repaired, watermarked, {box}, 0.2);
    // Half of 160 and half of the recorded 100 make 130. Row 115 is 15 rows into the box, clear of
    // the weakened top rows.
    EXPECT_NEAR(second.at<cv::Vec3b>(115, 150)[0], 130, 1);
    // Inactive again, then back: again not blended on return.
    step(s, watermarked, watermarked, {box}, 0.3);
    // Position and size are the same as before, so this region has the same weight key. A weight
    // from the earlier span must not stand in for a previous active frame.
    const Region again(120, 100, 60, 30, 0.4);
    EXPECT_TRUE(same(step(s, repaired, watermarked, {again}, 0.4), repaired));
}

TEST(FlowSmoother, ResetForgetsEverything) {
    FlowSmoother s{FlowSwitches{}};
    step(s, flat(0), flat(100), {BOX});
    step(s, flat(0), flat(100), {BOX});
    ASSERT_EQ(s.alpha_state().size(), 1u);
    // Reset has to drop the recorded frames as well as the weights. If the black output were kept,
    // the next step would darken the box.
    s.reset();
    EXPECT_TRUE(s.alpha_state().empty());
    const cv::Mat out = flat(200);
    EXPECT_TRUE(same(step(s, out, flat(100), {BOX}), out));
    EXPECT_TRUE(s.alpha_state().empty());
}

TEST(FlowSmoother, AFrameOfAnotherSizeStartsAfresh) {
    FlowSmoother s{FlowSwitches{}};
    step(s, flat(0), flat(100), {BOX});
    // Frames of 360 by 260 cannot be compared with the recorded 320 by 240, so this one counts as
    // a first frame and the next is smoothed again.
    const cv::Mat bigger = flat(200, FW + 40, FH + 20);
    EXPECT_TRUE(same(step(s, bigger, flat(100, FW + 40, FH + 20), {BOX}), bigger));
    step(s, bigger, flat(100, FW + 40, FH + 20), {BOX});
    EXPECT_EQ(s.alpha_state().size(), 1u);
}

// With motion the warped patch is sharpened before the blend, offsetting the
// softening of repeated bilinear warps; without motion it is left as it is.
TEST(FlowSmoother, WarpedPatchIsSharpenedInProportionToMotion) {
    // Full weight on both bands: the box shows the warped patch itself.
    const Region box(120, 0, 60, 30);
    auto run = [&](double sharp, double shift) {
        FlowSwitches sw;
        sw.sharp = sharp;
        // With both factors at 1 the current output drops out of the low and the high band. The
        // box starts at row 0, so no row is weakened either.
        sw.alpha = 1.0;
        sw.hi = 1.0;
        FlowSmoother s{sw};
        // Noise as the recorded output gives the sharpening fine detail to work on; a smooth
        // picture would hardly change.
        step(s, noise(5), waves(0), {box});
        return step(s, flat(128), waves(shift), {box});
    };
    const cv::Mat plain = run(0.0, 3);
    const cv::Mat sharpened = run(0.15, 3);
    // No rows lie above the box, so motion is measured on the whole window, clipped at the top of
    // the frame.
    const double motion =
        mean_abs(waves(0)(cv::Rect(56, 0, 188, 94)), waves(3)(cv::Rect(56, 0, 188, 94)));
    // The gain grows with motion up to 6: at motion 3 it is 0.075. The check after it makes sure
    // the gain is above 0.01, below which the reference further down skips sharpening.
    const float gain = static_cast<float>(0.15 * std::min(1.0, motion / 6.0));
    ASSERT_GT(gain, 0.01f);
    cv::Mat soft;
    cv::GaussianBlur(plain, soft, cv::Size(0, 0), 1.2);
    int differing = 0;
    // `plain` holds the warped patch only inside the box. The blur reaches 4 pixels, so staying 5
    // inside the edge keeps the flat surroundings out of the expected values.
    for (int r = 5; r < 25; ++r)
        for (int c = 125; c < 175; ++c)
            for (int k = 0; k < 3; ++k) {
                const float v = plain.at<cv::Vec3b>(r, c)[k];
                const float expected = v + (v - soft.at<cv::Vec3b>(r, c)[k]) * gain;
                const int got = sharpened.at<cv::Vec3b>(r, c)[k];
                ASSERT_NEAR(got, std::clamp(expected, 0.0f, 255.0f), 1.01) << r << "," << c;
                differing += got != v;
            }
    EXPECT_GT(differing, 100);
    // No motion, no sharpening.
    EXPECT_TRUE(same(run(0.15, 0), run(0.0, 0)));
}

namespace {

// The smoothing of one box written the plain way, over the whole window, from
// the algorithm's description. The smoother computes only what the box needs;
// it must give the same bytes.
cv::Mat reference_smooth(const cv::Mat& out, const cv::Mat& cur_frame, const cv::Mat& prev_frame,
                         const cv::Mat& prev_output, const Region& b, const FlowSwitches& sw) {
    // The window is the box plus 64 pixels on each side, cut at the frame. For Region(120, 100,
    // 60, 30) that is x 56, y 36, 188 by 158. The box itself is not clamped, so it must lie inside
    // the frame.
    const int x0 = std::max(0, b.x - 64), y0 = std::max(0, b.y - 64);
    const cv::Rect win(x0, y0, std::min(out.cols, b.x + b.w + 64) - x0,
                       std::min(out.rows, b.y + b.h + 64) - y0);
    const int rx = b.x - x0, ry = b.y - y0;
    const cv::Rect box(rx, ry, b.w, b.h);
    // The clones end at the window. OpenCV filters may read past the edge of a view into the image
    // around it, which would change values near the border.
    const cv::Mat cur = cur_frame(win).clone(), prev = prev_frame(win).clone();
    const cv::Mat prev_out = prev_output(win).clone();
    cv::Mat mask = cv::Mat::zeros(win.size(), CV_8U);
    mask(box).setTo(255);

    const double motion =
        ry >= 4 ? mean_abs(prev(cv::Rect(rx, std::max(0, ry - 40), b.w, ry - std::max(0, ry - 40))),
                           cur(cv::Rect(rx, std::max(0, ry - 40), b.w, ry - std::max(0, ry - 40))))
                : mean_abs(prev, cur);
    // No memory term is needed, because the comparison covers only the first blend of a box, when
    // no earlier weight exists.
    const double weight = sw.alpha ? *sw.alpha
                                   : sw.alpha_min + (sw.alpha_max - sw.alpha_min) *
                                                        std::min(1.0, motion / sw.motion_ref);
    const cv::Mat flow = FlowSmoother::_extend_flow(FlowSmoother::_flow_pair(prev, cur), mask);
    cv::Mat map_x(win.size(), CV_32F), map_y(win.size(), CV_32F);
    for (int r = 0; r < win.height; ++r)
        for (int c = 0; c < win.width; ++c) {
            // remap asks where each target pixel comes from, so the flow is subtracted: with a
            // flow of 3 to the right, column 100 reads column 97 of the last output.
            map_x.at<float>(r, c) = c - flow.at<cv::Vec2f>(r, c)[0];
            map_y.at<float>(r, c) = r - flow.at<cv::Vec2f>(r, c)[1];
        }
    cv::Mat warped;
    cv::remap(prev_out, warped, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);

    cv::Mat a(win.size(), CV_32F, cv::Scalar(static_cast<float>(weight)));
    // The row count is limited by the box height, so a box 3 rows high is weakened throughout and
    // the rows below it are left alone.
    if (ry > 0) a(cv::Rect(rx, ry, b.w, std::min(6, b.h))).setTo(static_cast<float>(0.3 * weight));
    // The blur softens the step below the weakened rows. The mask must come after it, or weight
    // would leak out of the box.
    cv::GaussianBlur(a, a, cv::Size(0, 0), 2.0);
    cv::Mat mask_f;
    mask.convertTo(mask_f, CV_32F, 1.0 / 255);
    a = a.mul(mask_f);

    const double sharp_eff = sw.sharp * std::min(1.0, motion / 6.0);
    if (sharp_eff > 0.01) {
        cv::Mat soft;
        cv::GaussianBlur(warped, soft, cv::Size(0, 0), 1.2);
        // Only the box is sharpened, from a blurred copy made beforehand, so writing in place does
        // not affect later pixels. The warped pixels around it stay as they are and still enter
        // the band split below.
        for (int r = ry; r < ry + b.h; ++r)
            for (int i = 3 * rx; i < 3 * (rx + b.w); ++i) {
                const float v = warped.ptr<uchar>(r)[i];
                const float s = soft.ptr<uchar>(r)[i];
                warped.ptr<uchar>(r)[i] = static_cast<uchar>(
                    std::clamp(v + (v - s) * static_cast<float>(sharp_eff), 0.0f, 255.0f));
            }
    }
    cv::Mat out_c, war_f, lo_cur, lo_war;
    out(win).convertTo(out_c, CV_32F);
    warped.convertTo(war_f, CV_32F);
    // The blurred image is the low band and what remains is the high band. Both are kept in float,
    // since the high band has negative values.
    cv::GaussianBlur(out_c, lo_cur, cv::Size(0, 0), sw.lo);
    cv::GaussianBlur(war_f, lo_war, cv::Size(0, 0), sw.lo);
    cv::Mat result = out.clone();
    for (int r = 0; r < win.height; ++r)
        for (int c = 0; c < win.width; ++c) {
            if (!box.contains({c, r})) continue;  // a is 0 there: unchanged
            const float av = a.at<float>(r, c);
            const float a_hi = av * static_cast<float>(sw.hi);
            for (int k = 0; k < 3; ++k) {
                const float oc = out_c.at<cv::Vec3f>(r, c)[k], wf = war_f.at<cv::Vec3f>(r, c)[k];
                const float lc = lo_cur.at<cv::Vec3f>(r, c)[k], lw = lo_war.at<cv::Vec3f>(r, c)[k];
                // With av 0.5 and a_hi 0.15, a current value of 150 over a low band of 100,
                // against a flat warped 100, gives 100 + 50 x 0.85 = 142.5. The cast then cuts it
                // to 142; rounding would break the byte comparison.
                const float v = lc * (1 - av) + lw * av + (oc - lc) * (1 - a_hi) + (wf - lw) * a_hi;
                result.at<cv::Vec3b>(win.y + r, win.x + c)[k] =
                    static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    return result;
}

cv::Mat textured(int w, int h, unsigned seed, double dx, double dy) {
    // The base is 10 pixels larger on each side and the shift starts from there, so moves of up to
    // 10 pixels bring in real texture and not a mirrored border. The same seed with other offsets
    // gives the same scene, moved.
    cv::Mat base = noise(seed, w + 20, h + 20);
    cv::GaussianBlur(base, base, cv::Size(0, 0), 1.5);
    cv::Mat moved;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx - 10, 0, 1, dy - 10);
    cv::warpAffine(base, moved, m, cv::Size(w, h), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return moved;
}

}  // namespace

TEST(FlowSmoother, MatchesTheWholeWindowComputationByteForByte) {
    struct Case {
        int fw, fh;
        Region box;
        double lo, sharp;
    } cases[] = {
        {320, 240, Region(120, 100, 60, 30), 2.5, 0.15},
        {320, 240, Region(120, 0, 60, 30), 2.5, 0.15},    // top edge
        {320, 240, Region(0, 2, 50, 40), 2.5, 0.15},      // left edge, 2 rows above
        {320, 240, Region(270, 215, 50, 25), 2.5, 0.15},  // bottom-right corner
        {320, 240, Region(10, 10, 300, 220), 2.5, 0.15},  // nearly the whole frame
        {40, 30, Region(5, 5, 20, 10), 2.5, 0.15},        // window clipped everywhere
        {320, 240, Region(100, 150, 80, 3), 2.5, 0.15},   // shorter than the weakened rows
        {320, 240, Region(120, 100, 60, 30), 1.0, 0.15},  // narrow band split
        {320, 240, Region(120, 100, 60, 30), 4.0, 0.5},   // wide band split, strong sharpening
        {320, 240, Region(130, 90, 61, 33), 2.5, 0.0},    // odd sizes, no sharpening
    };
    for (const auto& c : cases) {
        FlowSwitches sw;
        sw.lo = c.lo;
        sw.sharp = c.sharp;
        // The decoded frames share seed 40, so they are one scene moved by (1.5, 0.5). The outputs
        // use other seeds, so a wrong weight or warp shows up in the bytes.
        const cv::Mat prev = textured(c.fw, c.fh, 40, 0, 0);
        const cv::Mat cur = textured(c.fw, c.fh, 40, 1.5, 0.5);
        const cv::Mat prev_out = textured(c.fw, c.fh, 41, 0, 0);
        const cv::Mat out = textured(c.fw, c.fh, 42, 1.5, 0.5);
        FlowSmoother s{sw};
        // A first frame comes back unchanged, so the recorded output is `prev_out` itself, and the
        // reference can start from it.
        step(s, prev_out, prev, {c.box});
        const cv::Mat result = step(s, out, cur, {c.box});
        ASSERT_EQ(s.alpha_state().size(), 1u) << "not smoothed: " << c.box.x << "," << c.box.y;
        const cv::Mat expected = reference_smooth(out, cur, prev, prev_out, c.box, sw);
        EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0)
            << c.fw << "x" << c.fh << " box " << c.box.x << "," << c.box.y << "," << c.box.w << ","
            << c.box.h << " lo " << c.lo;
    }
}

// The pipeline smooths Smart Fill unless CLEARFRAME_FLOW is "0", and never Blur.
TEST(FlowSmootherPipeline, SmoothsSmartFillOnlyAndHonoursTheSwitch) {
    testing_support::TempDir dir;
    testing_support::ClipSpec settings;
    settings.width = 160;
    settings.height = 120;
    // This length gives the eight frames asserted below.
    settings.seconds = 0.8;
    const std::string src = dir.file("src.mkv");
    testing_support::make_clip(src, settings);
    const std::vector<Region> regions = {Region(60, 50, 40, 20)};
    auto run = [&](std::string_view mode, const char* flow, const std::string& name) {
        // The guard lives until the lambda returns, after the video has been processed, so each
        // run sets its own switches.
        EnvGuard env;
        env.set("CLEARFRAME_FLOW", flow);
        // The texture fill, which the smoothing is for: with the recovery on,
        // this smooth clip's box takes the membrane, steady by itself.
        env.set("CLEARFRAME_DEBLEND", "0");
        const core::Result r = core::process_video(
            testing_support::make_job(src, dir.file(name), regions, *core::parse_mode(mode), 60));
        EXPECT_TRUE(r.ok) << r.error;
        return testing_support::decode_frames(dir.file(name));
    };
    const auto smart_on = run(core::MODE_SMART, "1", "smart_on.mp4");
    const auto smart_off = run(core::MODE_SMART, "0", "smart_off.mp4");
    const auto blur_on = run(core::MODE_BLUR, "1", "blur_on.mp4");
    const auto blur_off = run(core::MODE_BLUR, "0", "blur_off.mp4");
    // These counts are asserted before the loops index frames 0 to 7.
    ASSERT_EQ(smart_on.size(), 8u);
    ASSERT_EQ(smart_off.size(), 8u);
    ASSERT_EQ(blur_on.size(), 8u);
    ASSERT_EQ(blur_off.size(), 8u);
    const cv::Rect box(60, 50, 40, 20);
    double box_change = 0;
    // Frame 0 is left out because it is never smoothed. The sum covers the other seven, hence the
    // division by 7.
    for (std::size_t i = 1; i < 8; ++i) box_change += mean_abs(smart_on[i](box), smart_off[i](box));
    EXPECT_GT(box_change / 7, 2.0);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(same(blur_on[i], blur_off[i])) << i;
}
