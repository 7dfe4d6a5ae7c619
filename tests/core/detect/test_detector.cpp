/*
 * Checks the watermark detector against generated scenes whose mark positions are known. Most
 * tests render a scene, turn it to gray and pass the frames to analyse_frames together with the
 * source size; others write a video file and go through detect_watermarks, which samples the
 * frames itself. The found boxes are then compared with the true ones, by edge distance or by
 * overlap. The remaining tests cover input that allows no answer: still pictures, too few or
 * unequal frames, a cancelled run and a missing file.
 */
#include <atomic>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/detect/detector.h"
#include "detector_checks.h"
#include "support/mark_scenes.h"
#include "support/test_media.h"

using testing_support::Scene;
using testing_support::SceneMark;
using testing_support::rect_of;

namespace {

constexpr int TOLERANCE = 3;  // pixels, on each side of a box

SceneMark text_at(int x, int y, double alpha = 0.6, const std::string& text = "NEWS 24") {
    SceneMark m;
    m.at = {x, y};
    m.alpha = alpha;
    m.text = text;
    return m;
}

SceneMark logo_at(int x, int y, double alpha = 1.0) {
    SceneMark m;
    m.kind = SceneMark::Kind::Logo;
    m.at = {x, y};
    m.alpha = alpha;
    return m;
}

// Compares the four edges one by one, so position and size are both bound. For a true span of 10
// to 50, a found span of 7 to 53 passes and one starting at 6 does not.
bool near(const cv::Rect& found, const cv::Rect& truth) {
    return std::abs(found.x - truth.x) <= TOLERANCE && std::abs(found.y - truth.y) <= TOLERANCE &&
           std::abs(found.br().x - truth.br().x) <= TOLERANCE &&
           std::abs(found.br().y - truth.br().y) <= TOLERANCE;
}

// Every mark has a found box within the tolerance, and there are no other boxes.
void expect_boxes(const core::DetectionResult& r, const std::vector<cv::Rect>& truth) {
    std::ostringstream all;
    // Lists what was found, so that a failed check shows the boxes and not just a wrong count.
    for (const auto& m : r.marks) all << " " << rect_of(m.box);
    ASSERT_EQ(r.marks.size(), truth.size()) << "found:" << all.str();
    for (const cv::Rect& t : truth) {
        bool found = false;
        for (const auto& m : r.marks) found = found || near(rect_of(m.box), t);
        EXPECT_TRUE(found) << "no box near " << t << "; found:" << all.str();
    }
}

struct MovingCase {
    const char* name;
    std::vector<SceneMark> marks;
};

}  // namespace

// A confident answer need not contain a mark: the "no mark" row must end with an empty list and
// full confidence, just as the others must with the right boxes.
TEST(Detector, MarksOverMovingPicturesAreFoundWithConfidence) {
    const std::vector<MovingCase> cases = {
        {"semi-transparent text", {text_at(200, 14)}},
        {"opaque logo", {logo_at(236, 136)}},
        {"faint logo", {logo_at(14, 12, 0.35)}},
        {"two marks", {text_at(12, 12, 0.7, "TV ONE"), logo_at(240, 140)}},
        {"marks touching the frame edges", {text_at(0, 0), logo_at(260, 150)}},
        {"text away from the corners", {text_at(110, 100, 0.6, "SAMPLE")}},
        {"no mark", {}},
    };
    for (const MovingCase& c : cases) {
        // Adds the row's name to failures, including those raised inside expect_boxes, which does
        // not know the row.
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.marks = c.marks;
        const auto frames = testing_support::render_scene(scene);
        const core::DetectionResult r =
            core::analyse_frames(testing_support::to_gray(frames.bgr), 320, 180);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_TRUE(r.confident) << r.confidence << " " << r.reason;
        EXPECT_EQ(r.reason, "");
        expect_boxes(r, frames.boxes);
        for (const auto& m : r.marks) EXPECT_GE(m.score, core::DETECT_CONFIDENT);
    }
}

// The frames are 320x180 but the source is given as 960x540, so the boxes must come back three
// times larger than they were drawn.
TEST(Detector, BoxesAreReportedInSourcePixels) {
    Scene scene;
    scene.marks = {logo_at(236, 136)};
    const auto frames = testing_support::render_scene(scene);
    // The frames stand for a 960x540 source analysed at a third of its size.
    const core::DetectionResult r =
        core::analyse_frames(testing_support::to_gray(frames.bgr), 960, 540);
    ASSERT_EQ(r.marks.size(), 1u);
    const cv::Rect t = frames.boxes[0];
    const cv::Rect truth(t.x * 3, t.y * 3, t.width * 3, t.height * 3);
    // Overlap replaces the fixed pixel tolerance here, because an error of one analysed pixel
    // already grows to three source pixels.
    EXPECT_GE(testing_support::iou(rect_of(r.marks[0].box), truth), 0.8)
        << rect_of(r.marks[0].box) << " vs " << truth;
    EXPECT_EQ(r.width, 960);
    EXPECT_EQ(r.height, 540);
}

// "Cannot tell" is not an error: ok() stays true while confident is false. In a still picture its
// own edges last as long as those of the mark, so nothing sets the mark apart, and the detector
// has to give a reason and no boxes.
TEST(Detector, StillPictureOrTooFewFramesCannotTell) {
    Scene still;
    still.moving = false;
    still.marks = {text_at(200, 14)};
    auto r = core::analyse_frames(
        testing_support::to_gray(testing_support::render_scene(still).bgr), 320, 180);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.confident);
    EXPECT_LT(r.confidence, core::DETECT_CONFIDENT);
    EXPECT_FALSE(r.reason.empty());
    EXPECT_TRUE(r.marks.empty());  // no guesses

    Scene short_clip;
    // One frame below the minimum, the largest count that must still be turned down; confidence is
    // then exactly 0.
    short_clip.frames = core::DETECT_MIN_FRAMES - 1;
    short_clip.marks = {text_at(200, 14)};
    r = core::analyse_frames(
        testing_support::to_gray(testing_support::render_scene(short_clip).bgr), 320, 180);
    EXPECT_FALSE(r.confident);
    EXPECT_EQ(r.confidence, 0);
}

// No frames at all and frames of different sizes both set the error, in contrast to the still
// picture above.
TEST(Detector, UnusableFramesAreAnErrorNotAGuess) {
    EXPECT_FALSE(core::analyse_frames({}, 320, 180).ok());
    const std::vector<cv::Mat> mixed = {cv::Mat::zeros(180, 320, CV_8U),
                                        cv::Mat::zeros(90, 160, CV_8U)};
    EXPECT_FALSE(core::analyse_frames(mixed, 320, 180).ok());
}

// The limit of 640 applies to the longer side, so a portrait video gets 360x640. For 641x361 the
// height becomes 361 * 640 / 641, about 360.4, and ends as 360. A missing dimension gives 0x0.
TEST(Detector, AnalysisSizeKeepsTheShapeWithinTheLimit) {
    EXPECT_EQ(core::analysis_size(1920, 1080), cv::Size(640, 360));
    EXPECT_EQ(core::analysis_size(1080, 1920), cv::Size(360, 640));
    EXPECT_EQ(core::analysis_size(320, 180), cv::Size(320, 180));  // never enlarged
    EXPECT_EQ(core::analysis_size(641, 361), cv::Size(640, 360));
    EXPECT_EQ(core::analysis_size(0, 100), cv::Size(0, 0));
}

// Covers the whole way from an encoded file to the boxes. The number of frames used must lie
// between the minimum for an answer and the sample limit, and no child process may remain
// afterwards.
TEST(Detector, FindsTheMarkInAVideoFile) {
    testing_support::TempDir dir;
    Scene scene;
    scene.frames = 60;
    scene.marks = {text_at(190, 140, 0.6, "CHANNEL")};
    const auto frames = testing_support::render_scene(scene);
    const std::string path = dir.file("marked.mp4");
    testing_support::write_video(path, frames.bgr);

    const core::DetectionResult r = core::detect_watermarks(path);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.confident) << r.reason;
    EXPECT_GE(r.frames, core::DETECT_MIN_FRAMES);
    EXPECT_LE(r.frames, core::DETECT_SAMPLES);
    expect_boxes(r, frames.boxes);
    EXPECT_EQ(testing_support::child_process_count(), 0);
}

TEST(Detector, CancelAndUnreadableFiles) {
    testing_support::TempDir dir;
    Scene scene;
    scene.frames = 20;
    const std::string path = dir.file("clip.mp4");
    testing_support::write_video(path, testing_support::render_scene(scene).bgr);
    // Set before the call, so the result does not depend on timing. The run must come back marked
    // as cancelled and without partial marks.
    std::atomic<bool> cancel{true};
    const auto cancelled = core::detect_watermarks(path, &cancel);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_TRUE(cancelled.marks.empty());

    const auto missing = core::detect_watermarks(dir.file("missing.mp4"));
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error.empty());
    EXPECT_FALSE(missing.confident);
    EXPECT_EQ(testing_support::child_process_count(), 0);
}

TEST(Detector, FaintBadgeWhoseRimFollowsThePictureIsBoxedWhole) {
    // A badge at 35 % whose fill is as bright as the picture on average: its
    // rim is brighter or darker than the picture by turns and leaves no
    // lasting edge; only the white disc and bar inside it keep theirs.
    const cv::Rect badge(20, 20, 60, 30);
    // ink holds the brightness of the badge and alpha its opacity for each pixel; where alpha is 0
    // the picture stays as it is.
    cv::Mat ink(180, 320, CV_8U, cv::Scalar(0)), alpha(180, 320, CV_32F, cv::Scalar(0));
    ink(badge).setTo(128);
    alpha(badge).setTo(0.35);
    // Disc and bar together span about 52x21 of the 60x30 badge. A box around them alone would
    // overlap the badge by only about 0.6 and miss the 0.8 asked for at the end.
    cv::circle(ink, {34, 35}, 10, cv::Scalar(255), cv::FILLED);
    cv::rectangle(ink, cv::Rect(50, 29, 26, 6), cv::Scalar(255), cv::FILLED);
    cv::RNG rng(7);
    cv::Mat coarse(60, 120, CV_8U), world;
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    // Enlarging the noise ten times gives soft patches instead of single-pixel grain.
    cv::resize(coarse, world, {1200, 600}, 0, 0, cv::INTER_LINEAR);
    std::vector<cv::Mat> frames;
    for (int t = 0; t < 40; ++t) {
        cv::Mat picture;
        // The window moves by 17 and 11 pixels per frame. The remainders keep it inside the
        // 1200x600 world: at most 799 + 320 across and 399 + 180 down.
        world(cv::Rect(17 * t % 800, 11 * t % 400, 320, 180)).convertTo(picture, CV_32F);
        cv::Mat ink_f;
        ink.convertTo(ink_f, CV_32F);
        // On the fill, a picture value of 200 becomes 200 * 0.65 + 128 * 0.35 = 174.8, darker than
        // its surroundings, while 50 becomes 77.3, brighter than them. This is how the rim changes
        // sign as the picture moves.
        const cv::Mat mixed = picture.mul(1 - alpha) + ink_f.mul(alpha);
        cv::Mat gray;
        // gray is a new Mat in each round. Copying a Mat shares its pixels, so one reused buffer
        // would make all stored frames equal.
        mixed.convertTo(gray, CV_8U);
        frames.push_back(gray);
    }
    const core::DetectionResult r = core::analyse_frames(frames, 320, 180);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.marks.size(), 1u);
    EXPECT_GE(testing_support::iou(rect_of(r.marks[0].box), badge), 0.8)
        << rect_of(r.marks[0].box) << " vs " << badge;
}
