// The still-camera cue on a busy picture: where things pass, the change
// around a shape swings from frame to frame, and only a shape whose own
// change rises and falls with it, at a constant ratio, is a mark.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/detect/detector.h"
#include "core/detect/detector_internal.h"

namespace {

namespace dd = core::detect_detail;

constexpr int W = 240, H = 144, CELL = 48;

enum class Under { nothing, mark, still_scenery };

// A still textured picture under passing things: in every run each 48-pixel
// cell gets its own activity (log-normal, from calm to busy; `smooth`: blended
// from cell to cell), and the picture there changes by smooth random patterns
// of that strength from frame to frame. At `at`, a semi-transparent plate lets
// half of it through, or still scenery stands in front of it and only the
// grain changes.
std::vector<core::FrameRun> busy_runs(Under under, const cv::Rect& at, bool smooth = false) {
    cv::RNG rng(11);
    cv::Mat coarse(H / 12, W / 12, CV_32F), base;
    rng.fill(coarse, cv::RNG::UNIFORM, 60, 190);
    cv::resize(coarse, base, {W, H}, 0, 0, cv::INTER_CUBIC);
    std::vector<core::FrameRun> runs;
    for (int r = 0; r < 40; ++r) {
        cv::Mat cells(H / CELL, W / CELL, CV_32F), activity;
        rng.fill(cells, cv::RNG::NORMAL, 0, 1.8);
        cv::resize(cells, activity, {W, H}, 0, 0, smooth ? cv::INTER_LINEAR : cv::INTER_NEAREST);
        cv::exp(activity, activity);
        core::FrameRun run;
        for (int k = 0; k < 4; ++k) {
            cv::Mat change(H, W, CV_32F), grain(H, W, CV_32F);
            rng.fill(change, cv::RNG::NORMAL, 0, 1);
            cv::GaussianBlur(change, change, cv::Size(0, 0), 4);
            rng.fill(grain, cv::RNG::NORMAL, 0, 0.5);
            // The smoothed noise has a standard deviation of about 0.07.
            cv::Mat f = base + change.mul(activity) * 8 + grain;
            if (under == Under::still_scenery) {
                const cv::Mat still = base(at) + grain(at);
                still.copyTo(f(at));
            }
            if (under == Under::mark) f(at) = f(at) * 0.5 + 100;
            cv::Mat g;
            f.convertTo(g, CV_8U);
            run.push_back(g);
        }
        runs.push_back(run);
    }
    return runs;
}

dd::Attenuation judge(Under under, const cv::Rect& at) {
    const dd::ChangeEnergy e = dd::measure_change(busy_runs(under, at));
    const cv::Mat usable(H, W, CV_8U, cv::Scalar(255));
    return dd::judge_attenuation(e, cv::Mat(at.size(), CV_8U, cv::Scalar(255)), at, usable);
}

}  // namespace

TEST(DetectorFollow, MarkOverABusyPictureFollowsTheChangeAroundItAndStands) {
    const cv::Rect at(100, 60, 40, 20);  // inside one cell, shell included
    const dd::Attenuation a = judge(Under::mark, at);
    // The passing things' uneven strength keeps the mark's contrast from
    // standing out against the frame as it does over grain ...
    EXPECT_GT(a.z, -8.0);
    // ... but frame by frame its change follows the change around it.
    EXPECT_TRUE(a.busy) << "swing " << a.swing << " corr " << a.follow_corr << " slope "
                        << a.follow_slope << " coherence " << a.coherence << " z " << a.z;
    EXPECT_GE(a.score, core::DETECT_CONFIDENT);
    EXPECT_LT(a.ratio, 0.75);
}

TEST(DetectorFollow, StillSceneryAmongPassingThingsIsNoMark) {
    const cv::Rect at(100, 60, 40, 20);
    const dd::Attenuation a = judge(Under::still_scenery, at);
    // The whole detector, where the passing things' strength changes smoothly
    // over the frame (the scenery's z then passes the still bar): no box.
    const core::DetectionResult r =
        core::analyse_runs(busy_runs(Under::still_scenery, at, true), W, H);
    ASSERT_TRUE(r.ok());
    for (const auto& m : r.marks)
        ADD_FAILURE() << "box " << m.box.x << "," << m.box.y << " " << m.box.w << "x" << m.box.h;
    EXPECT_FALSE(r.no_mark());
    // Dimmed as deeply as a mark, and on every side ...
    EXPECT_LT(a.ratio, 0.5);
    // ... but its change does not follow the change around it.
    EXPECT_FALSE(a.busy) << "swing " << a.swing << " corr " << a.follow_corr << " slope "
                         << a.follow_slope << " z " << a.z;
    EXPECT_LT(a.score, core::DETECT_CONFIDENT);
}

TEST(DetectorFollow, NothingThereIsNotDimmed) {
    const dd::Attenuation a = judge(Under::nothing, {100, 60, 40, 20});
    EXPECT_LT(a.score, core::DETECT_CONFIDENT);
    EXPECT_GT(a.ratio, 0.75);
}

