// The detector area by area: boxes found where the picture moves, the still
// areas named as not judged, an earned "no watermark", and the texts it names.
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "core/detect/detector.h"
#include "detector_checks.h"
#include "core/i18n/i18n.h"
#include "support/mark_scenes.h"
#include "support/still_scenes.h"

using testing_support::StillScene;

using testing_support::rect_of;
using testing_support::unjudged;

namespace {

std::string boxes_of(const core::DetectionResult& r) {
    std::string out;
    for (const auto& m : r.marks)
        out += " " + std::to_string(m.box.x) + "," + std::to_string(m.box.y) + " " +
               std::to_string(m.box.w) + "x" + std::to_string(m.box.h);
    return out;
}

}  // namespace

TEST(DetectorAreas, StillSceneWithoutAMarkHasNoBoxAndNoEarnedNoWatermark) {
    const auto frames = testing_support::first_frames(testing_support::render_still(StillScene{}));
    const core::DetectionResult r = core::analyse_frames(frames, StillScene::W, StillScene::H);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.marks.empty()) << boxes_of(r);
    EXPECT_FALSE(r.no_mark());
    EXPECT_FALSE(r.confident);
    EXPECT_EQ(r.unjudged.size(), static_cast<std::size_t>(core::DETECT_AREAS));
    EXPECT_FALSE(r.reason.empty());

    // The whole frame moving earns the answer.
    const auto moving = testing_support::render_scene(testing_support::Scene{});
    const core::DetectionResult m =
        core::analyse_frames(testing_support::to_gray(moving.bgr), StillScene::W, StillScene::H);
    EXPECT_TRUE(m.no_mark()) << m.reason;
    EXPECT_TRUE(m.unjudged.empty());
    EXPECT_TRUE(m.reason.empty());
}

TEST(DetectorAreas, MarkOverTheMovingHalfIsFoundAndTheStillHalfIsNotJudged) {
    struct Case {
        const char* name;
        cv::Rect mark;
        double alpha;
    };
    const std::vector<Case> cases = {
        {"opaque badge, bottom left", {20, 128, 64, 32}, 1.0},
        {"semi-transparent badge, bottom right", {240, 130, 60, 30}, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StillScene sc;
        sc.grain = 1;
        sc.moving_rows = {0, StillScene::H / 2, StillScene::W, StillScene::H / 2};
        sc.mark = c.mark;
        sc.alpha = c.alpha;
        const auto frames = testing_support::first_frames(testing_support::render_still(sc));
        const core::DetectionResult r = core::analyse_frames(frames, StillScene::W, StillScene::H);
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_EQ(r.marks.size(), 1u) << boxes_of(r);
        EXPECT_GE(testing_support::iou(rect_of(r.marks[0].box), sc.mark), 0.7) << boxes_of(r);
        EXPECT_GE(r.marks[0].score, core::DETECT_CONFIDENT);
        EXPECT_FALSE(r.confident);
        EXPECT_FALSE(r.no_mark());
        for (const char* key : {"tl", "tc", "tr"}) EXPECT_TRUE(unjudged(r, key)) << key;
        for (const char* key : {"bl", "bc", "br"}) EXPECT_FALSE(unjudged(r, key)) << key;
        // Each area is named with its place in source pixels.
        for (const auto& a : r.unjudged) EXPECT_LT(a.box.y, StillScene::H / 2) << a.key;
    }
}

TEST(DetectorAreas, PictureMovingInOneBandOnlyNamesTheStillPartAsTheReason) {
    // Only the bottom third moves: the picture as a whole hardly moves, but
    // that band is judged, and the reason is the still part, not the whole.
    StillScene sc;
    sc.grain = 1;
    sc.moving_rows = {0, StillScene::H * 2 / 3, StillScene::W, StillScene::H / 3};
    const auto frames = testing_support::first_frames(testing_support::render_still(sc));
    const core::DetectionResult r = core::analyse_frames(frames, StillScene::W, StillScene::H);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_FALSE(r.no_mark());
    for (const char* key : {"tl", "tc", "tr", "cl", "cc", "cr"}) EXPECT_TRUE(unjudged(r, key)) << key;
    for (const char* key : {"bl", "bc", "br"}) EXPECT_FALSE(unjudged(r, key)) << key;
    EXPECT_EQ(r.reason, "part of the scene is still, and a mark there cannot be told from it");
}

TEST(DetectorAreas, BothCatalogsCarryEveryTextTheDetectorNames) {
    const auto& en = core::catalogs().at(core::LANG_EN);
    const auto& zh = core::catalogs().at(core::LANG_ZH);
    std::vector<std::string> keys = core::detection_text_keys();
    for (const char* k :
         {"msg_detect_partial", "msg_detect_unsure_areas", "log_detect_partial",
          "msg_detect_unsure", "msg_detect_none", "log_detect_unsure", "detect_area_sep"})
        keys.push_back(k);
    const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        const QString k = QString::fromStdString(key);
        ASSERT_TRUE(en.contains(k));
        ASSERT_TRUE(zh.contains(k));
        // The Chinese texts hold no English words, so a notice built from them has none.
        EXPECT_FALSE(zh.value(k).contains(latin)) << zh.value(k).toStdString();
    }
}

TEST(DetectorAreas, EveryReasonTheDetectorGivesHasItsCatalogText) {
    const auto all = testing_support::first_frames(testing_support::render_still(StillScene{}));
    const std::vector<std::vector<cv::Mat>> inputs = {
        all, std::vector<cv::Mat>(all.begin(), all.begin() + core::DETECT_MIN_FRAMES - 1)};
    const auto& en = core::catalogs().at(core::LANG_EN);
    for (const auto& frames : inputs) {
        const core::DetectionResult r = core::analyse_frames(frames, StillScene::W, StillScene::H);
        ASSERT_FALSE(r.reason.empty());
        // The English reason is the English text of one of the detector's keys,
        // which is how tr_engine finds the other languages' texts.
        bool known = false;
        for (const std::string& key : core::detection_text_keys())
            known = known || en.value(QString::fromStdString(key)).toStdString() == r.reason;
        EXPECT_TRUE(known) << r.reason;
    }
}
