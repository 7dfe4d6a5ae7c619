// The detector over forward motion: a zoom, and a car driving ahead down a flat
// road with its hood still along the bottom.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/detect/detector.h"
#include "core/detect/detector_edges.h"
#include "detector_checks.h"
#include "support/drive_scenes.h"
#include "support/mark_scenes.h"

using testing_support::DriveScene;

using testing_support::rect_of;
using testing_support::unjudged;

namespace {

std::string boxes_of(const core::DetectionResult& r) {
    std::string out;
    for (const auto& m : r.marks)
        out += std::string(m.cue == core::DetectCue::dimmed_changes ? " dimmed" : " edges") + " " +
               std::to_string(m.box.x) + "," + std::to_string(m.box.y) + " " +
               std::to_string(m.box.w) + "x" + std::to_string(m.box.h);
    return out;
}

// The boxes found by their persistent edges: the cue of a moving picture.
std::vector<core::DetectedMark> edge_marks(const core::DetectionResult& r) {
    std::vector<core::DetectedMark> out;
    for (const auto& m : r.marks)
        if (m.cue == core::DetectCue::persistent_edges) out.push_back(m);
    return out;
}

}  // namespace

TEST(DetectorDrive, MarkInACornerOfAZoomIsTheOneBoxFound) {
    // Near the point a zoom flows out of, the picture hardly moves, and along
    // the rays from it edges slide along themselves: neither gives a box, and
    // the mark in the corner stands.
    DriveScene scene;
    scene.road = false;
    scene.mark = {252, 140, 56, 28};
    const auto runs = testing_support::render_drive(scene);
    const core::DetectionResult r = core::analyse_runs(runs, DriveScene::W, DriveScene::H);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.marks.size(), 1u) << boxes_of(r);
    EXPECT_GE(testing_support::iou(rect_of(r.marks[0].box), scene.mark), 0.7) << boxes_of(r);
    EXPECT_GE(r.marks[0].score, core::DETECT_CONFIDENT);
    EXPECT_FALSE(r.no_mark());

    DriveScene bare = scene;
    bare.mark = {};
    const core::DetectionResult none =
        core::analyse_runs(testing_support::render_drive(bare), DriveScene::W, DriveScene::H);
    ASSERT_TRUE(none.ok()) << none.error;
    EXPECT_TRUE(none.marks.empty()) << boxes_of(none);
}

TEST(DetectorDrive, MarkOverTheFlowingRoadIsFoundAndTheStillHoodIsNotJudged) {
    // The road is flat: a pixel of it changes only when a dash or a patch
    // passes. The badge over it is found; the hood, still, is named as not judged.
    DriveScene scene;
    scene.mark = {236, 112, 56, 28};
    const auto runs = testing_support::render_drive(scene);
    const core::DetectionResult r = core::analyse_runs(runs, DriveScene::W, DriveScene::H);
    ASSERT_TRUE(r.ok()) << r.error;
    const auto by_edges = edge_marks(r);
    ASSERT_EQ(by_edges.size(), 1u) << boxes_of(r);
    EXPECT_GE(testing_support::iou(rect_of(by_edges[0].box), scene.mark), 0.7) << boxes_of(r);
    EXPECT_GE(by_edges[0].score, core::DETECT_CONFIDENT);
    const cv::Rect hood(0, DriveScene::H - scene.hood_rows, DriveScene::W, scene.hood_rows);
    for (const auto& m : r.marks) EXPECT_TRUE((rect_of(m.box) & hood).empty()) << boxes_of(r);
    EXPECT_FALSE(r.confident);
    EXPECT_FALSE(r.no_mark());
    for (const char* key : {"bl", "bc"}) EXPECT_TRUE(unjudged(r, key)) << key;

    // Without the badge: no box by persistent edges anywhere, none on the hood,
    // and no earned "no watermark".
    DriveScene bare = scene;
    bare.mark = {};
    const core::DetectionResult none =
        core::analyse_runs(testing_support::render_drive(bare), DriveScene::W, DriveScene::H);
    ASSERT_TRUE(none.ok()) << none.error;
    EXPECT_TRUE(edge_marks(none).empty()) << boxes_of(none);
    for (const auto& m : none.marks) EXPECT_TRUE((rect_of(m.box) & hood).empty()) << boxes_of(none);
    EXPECT_FALSE(none.no_mark());
}

TEST(DetectorDrive, ThinStillThingTouchingACaptionStaysOutOfItsBox) {
    // A thin thing that never moves (an aerial fixed to the camera, slow
    // structure near a zoom's focus) touching a caption from above or below
    // persists as the caption does and joins its edges; it fills few pixels
    // of its rows, and the box keeps to the caption's own rows.
    struct Case {
        const char* name;
        bool above;
    };
    for (const Case c : {Case{"above", true}, Case{"below", false}}) {
        SCOPED_TRACE(c.name);
        testing_support::Scene scene;
        testing_support::SceneMark caption;
        caption.at = {110, 90};
        caption.text = "SAMPLE";
        scene.marks = {caption};
        const auto frames = testing_support::render_scene(scene);
        const cv::Rect ink = frames.boxes[0];
        const int x = ink.x + ink.width / 3;
        const cv::Rect stalk = c.above ? cv::Rect(x, ink.y - 14, 2, 14)
                                       : cv::Rect(x, ink.br().y, 2, 14);
        std::vector<cv::Mat> gray = testing_support::to_gray(frames.bgr);
        for (cv::Mat& g : gray) g(stalk).setTo(30);
        const core::DetectionResult r = core::analyse_frames(gray, 320, 180);
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_EQ(r.marks.size(), 1u) << boxes_of(r);
        const cv::Rect found = rect_of(r.marks[0].box);
        EXPECT_LE(std::abs(found.y - ink.y), 3) << found << " vs " << ink;
        EXPECT_LE(std::abs(found.br().y - ink.br().y), 3) << found << " vs " << ink;
        EXPECT_GE(testing_support::iou(found, ink), 0.7) << found << " vs " << ink;
    }
}

TEST(DetectorDrive, CaptionPartlyOverASkyClippedWhiteIsFoundWhole) {
    // The end of a white caption lies over a sky clipped white in all but a
    // few frames: there its letters show only in those frames, always in the
    // same place. They join the caption's box.
    testing_support::Scene scene;
    testing_support::SceneMark caption;
    caption.at = {110, 90};
    caption.text = "SAMPLE TV";
    scene.marks = {caption};
    const auto frames = testing_support::render_scene(scene);
    const cv::Rect ink = frames.boxes[0];
    const cv::Rect sky =
        cv::Rect(ink.x + ink.width * 11 / 20, ink.y - 12, ink.width, ink.height + 24) &
        cv::Rect(0, 0, 320, 180);
    std::vector<cv::Mat> gray = testing_support::to_gray(frames.bgr);
    for (std::size_t t = 0; t < gray.size(); ++t)
        if (t % 7 != 3) gray[t](sky).setTo(255);
    const core::DetectionResult r = core::analyse_frames(gray, 320, 180);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.marks.size(), 1u) << boxes_of(r);
    EXPECT_GE(testing_support::iou(rect_of(r.marks[0].box), ink), 0.8)
        << rect_of(r.marks[0].box) << " vs " << ink;
}

TEST(DetectorDrive, FaintCaptionOverAFlatSkyIsFoundWhenAGantryPassesIt) {
    // Driving ahead under a flat, bright sky: a faint white caption over it
    // hardly differs from still scenery, until a gantry passes over the sky
    // and the caption's edges stay through it. Without the gantry nothing
    // tells, and no box is guessed; the gantry alone gives no box in the sky.
    DriveScene scene;
    scene.sky = 240;
    scene.with_caption = true;
    scene.caption = {24, 34};
    scene.gantry_runs = 3;
    cv::Rect ink;
    const auto runs = testing_support::render_drive(scene, &ink);
    const core::DetectionResult r = core::analyse_runs(runs, DriveScene::W, DriveScene::H);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.marks.size(), 1u) << boxes_of(r);
    EXPECT_GE(testing_support::iou(rect_of(r.marks[0].box), ink), 0.7)
        << rect_of(r.marks[0].box) << " vs " << ink;
    EXPECT_GE(r.marks[0].score, core::DETECT_CONFIDENT);
    EXPECT_FALSE(r.no_mark());

    DriveScene unpassed = scene;
    unpassed.gantry_runs = 0;
    const core::DetectionResult quiet =
        core::analyse_runs(testing_support::render_drive(unpassed), DriveScene::W, DriveScene::H);
    ASSERT_TRUE(quiet.ok()) << quiet.error;
    EXPECT_TRUE(quiet.marks.empty()) << boxes_of(quiet);
    EXPECT_TRUE(unjudged(quiet, "tl"));

    DriveScene bare = scene;
    bare.with_caption = false;
    const core::DetectionResult none =
        core::analyse_runs(testing_support::render_drive(bare), DriveScene::W, DriveScene::H);
    ASSERT_TRUE(none.ok()) << none.error;
    const cv::Rect sky(0, 0, DriveScene::W, 60);
    for (const auto& m : none.marks)
        EXPECT_TRUE((rect_of(m.box) & sky).empty()) << boxes_of(none);
    EXPECT_FALSE(none.no_mark());
}

TEST(DetectorDrive, AerialBesideACaptionShownByAGantryIsNoLetterOfIt) {
    // What a passing gantry shows beside a caption's box: letters hidden in a
    // sky clipped white (no trace in the persistent edges) and letters with
    // weak edges of their own join it; the tip of an aerial fixed to the car,
    // whose still edge runs on far below the line, is left out.
    namespace dd = core::detect_detail;
    const cv::Size size(200, 120);
    const cv::Rect box(80, 30, 60, 14);
    cv::Mat own = cv::Mat::zeros(box.size(), CV_8U);
    own(cv::Rect(2, 2, 56, 10)).setTo(255);
    cv::Mat score = cv::Mat::zeros(size, CV_32F);
    score(box).setTo(20, own);
    cv::Mat shown = cv::Mat::zeros(size, CV_8U);
    const cv::Rect hidden(62, 32, 14, 10), weak(144, 32, 8, 10);
    shown(hidden).setTo(255);
    shown(weak).setTo(255);
    score(weak).setTo(8);
    const cv::Point tip(155, 33), foot(175, 110);
    cv::line(score, tip, foot, cv::Scalar(8), 2);
    const cv::Rect tip_rows(150, 32, 12, 10);
    cv::Mat aerial = cv::Mat::zeros(size, CV_8U);
    cv::line(aerial, tip, foot, cv::Scalar(255), 2);
    // The gantry shows the aerial's tip on the caption's rows only.
    cv::Mat tip_shown = shown(tip_rows);
    tip_shown |= aerial(tip_rows);
    ASSERT_GT(cv::countNonZero(shown(tip_rows)), 0);
    const cv::Mat kept = dd::without_tall_still(shown, score, own, box);
    EXPECT_EQ(cv::countNonZero(kept(hidden)), hidden.area());
    EXPECT_EQ(cv::countNonZero(kept(weak)), weak.area());
    EXPECT_EQ(cv::countNonZero(kept(tip_rows) & aerial(tip_rows)), 0);
}
