// The detector where the camera stands still: a semi-transparent mark dims
// the grain under it, and that is how it is found.
#include <gtest/gtest.h>

#include "core/detect/detector.h"
#include "support/mark_scenes.h"
#include "support/still_scenes.h"

using testing_support::StillScene;

namespace {

std::string boxes_of(const core::DetectionResult& r) {
    std::string out;
    for (const auto& m : r.marks)
        out += " " + std::to_string(m.box.x) + "," + std::to_string(m.box.y) + " " +
               std::to_string(m.box.w) + "x" + std::to_string(m.box.h);
    return out;
}

}  // namespace

TEST(DetectorStill, SemiTransparentMarkOnAStillGrainyPictureIsFound) {
    struct Case {
        const char* name;
        cv::Rect mark;
        double alpha;
    };
    const std::vector<Case> cases = {
        {"badge in a corner", {250, 14, 56, 28}, 0.5},
        {"badge away from the corners", {130, 60, 60, 26}, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StillScene sc;
        sc.mark = c.mark;
        sc.alpha = c.alpha;
        const core::DetectionResult r =
            core::analyse_runs(testing_support::render_still(sc), StillScene::W, StillScene::H);
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_EQ(r.marks.size(), 1u) << boxes_of(r);
        const core::Region& b = r.marks[0].box;
        EXPECT_GE(testing_support::iou({b.x, b.y, b.w, b.h}, c.mark), 0.7) << boxes_of(r);
        EXPECT_EQ(r.marks[0].cue, core::DetectCue::dimmed_changes);
        EXPECT_GE(r.marks[0].score, core::DETECT_CONFIDENT);
        // An opaque mark elsewhere would not show: no "no watermark", areas left unjudged.
        EXPECT_FALSE(r.confident);
        EXPECT_FALSE(r.no_mark());
        EXPECT_FALSE(r.unjudged.empty());
    }
}

TEST(DetectorStill, SemiTransparentCaptionOnAStillGrainyPictureIsFound) {
    // Thin letters dim the grain only along their strokes: the cue averages
    // the dimming over the ink the temporal mean shows.
    for (const cv::Point at : {cv::Point(150, 12), cv::Point(60, 100)}) {
        SCOPED_TRACE(at.x);
        StillScene sc;
        sc.caption = "NEWS 24";
        sc.mark = {at.x, at.y, 100, 20};
        sc.alpha = 0.7;  // white letters this opaque come near the top of the range
        const cv::Rect truth = testing_support::caption_box(sc);
        const core::DetectionResult r =
            core::analyse_runs(testing_support::render_still(sc), StillScene::W, StillScene::H);
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_EQ(r.marks.size(), 1u) << boxes_of(r);
        const core::Region& b = r.marks[0].box;
        EXPECT_GE(testing_support::iou({b.x, b.y, b.w, b.h}, truth), 0.7) << boxes_of(r);
        EXPECT_EQ(r.marks[0].cue, core::DetectCue::dimmed_changes);
        EXPECT_FALSE(r.no_mark());
    }
}

TEST(DetectorStill, StillGrainyPictureWithoutAMarkGivesNoBox) {
    for (double grain : {3.0, 8.0}) {
        SCOPED_TRACE(grain);
        StillScene sc;
        sc.grain = grain;
        const core::DetectionResult r =
            core::analyse_runs(testing_support::render_still(sc), StillScene::W, StillScene::H);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.marks.empty()) << boxes_of(r);
        EXPECT_FALSE(r.no_mark());
        EXPECT_EQ(r.unjudged.size(), static_cast<std::size_t>(core::DETECT_AREAS));
    }
}

TEST(DetectorStill, RunsOfSingleFramesAnalyseAsFramesDo) {
    // Without consecutive frames there is no change to measure: the edge cue alone.
    testing_support::Scene scene;
    const auto frames = testing_support::to_gray(testing_support::render_scene(scene).bgr);
    std::vector<core::FrameRun> runs;
    for (const cv::Mat& f : frames) runs.push_back({f});
    const core::DetectionResult a = core::analyse_runs(runs, StillScene::W, StillScene::H);
    const core::DetectionResult b = core::analyse_frames(frames, StillScene::W, StillScene::H);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.marks.size(), b.marks.size());
    EXPECT_EQ(a.frames, b.frames);
}

TEST(DetectorStill, PassingThingsOnAStillCameraGiveNoBox) {
    // Discs pass over a still picture with little grain (people on a square):
    // the change is strong where they pass and nil between them, so calm
    // patches of every shape come and go. None of them stands as a mark, and
    // the still picture between them is not called free of marks.
    for (const int blobs : {12, 30}) {
        SCOPED_TRACE(blobs);
        StillScene sc;
        sc.grain = 2;
        sc.blobs = blobs;
        const core::DetectionResult r =
            core::analyse_runs(testing_support::render_still(sc), StillScene::W, StillScene::H);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_TRUE(r.marks.empty()) << boxes_of(r);
        EXPECT_FALSE(r.no_mark());
        EXPECT_FALSE(r.unjudged.empty());
    }
    // With a caption among them: whatever is found is the caption, and the
    // video is never called free of marks.
    StillScene sc;
    sc.grain = 2;
    sc.blobs = 30;
    sc.caption = "NEWS 24";
    sc.mark = {150, 12, 100, 20};
    sc.alpha = 0.7;
    const cv::Rect caption = testing_support::caption_box(sc);
    const core::DetectionResult r =
        core::analyse_runs(testing_support::render_still(sc), StillScene::W, StillScene::H);
    ASSERT_TRUE(r.ok()) << r.error;
    for (const auto& m : r.marks)
        EXPECT_GT(testing_support::iou({m.box.x, m.box.y, m.box.w, m.box.h}, caption), 0.1)
            << boxes_of(r);
    EXPECT_FALSE(r.no_mark());
    EXPECT_FALSE(r.unjudged.empty());
}
