/*
 * Runs the built command line program on two rendered clips and checks what watermark detection
 * prints and writes. The suite set-up makes both clips once and keeps the drawn logo's box, which
 * the tests then compare with the boxes the program finds. The moving clip can be judged and the
 * still one cannot, so together they cover both answers: status 0 when each video is settled or a
 * fallback box is given, 1 when one stays undecided, 2 for wrong usage. Tests read the shared
 * clips and write to folders of their own, so their order does not matter.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "cli_runner.h"
#include "support/mark_scenes.h"
#include "support/test_media.h"

using cli_test::run_cli;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// One clip whose picture pans under an opaque logo, one whose picture stands still.
class CliDetect : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The variable set here reaches the program
    // because run_cli hands its own environ to the child.
    static void SetUpTestSuite() {
        ::setenv("APPDATA", clips().path().c_str(), 1);  // never the user's settings
        for (bool moving : {true, false}) {
            testing_support::Scene scene;
            scene.width = 256;
            scene.height = 144;
            scene.frames = 30;
            scene.moving = moving;
            // Without noise, a still picture gives no change for the mark to dim.
            scene.noise = moving ? 2 : 0;
            testing_support::SceneMark logo;
            logo.kind = testing_support::SceneMark::Kind::Logo;
            logo.at = {190, 104};
            logo.alpha = 1.0;
            scene.marks = {logo};
            const auto frames = testing_support::render_scene(scene);
            testing_support::write_video(clips().file(moving ? "moving.mp4" : "still.mp4"),
                                         frames.bgr);
            // Both passes store their box here, and the still scene's, written last, is the one
            // that stays. The tests compare it with boxes found in the moving clip, so the two
            // scenes must keep the same size and logo.
            truth() = frames.boxes[0];
        }
    }
    // Built on the first call, in the set-up, and destroyed at process exit, so the clips outlive
    // the tests that read them.
    static TempDir& clips() {
        static TempDir d;
        return d;
    }
    static cv::Rect& truth() {
        static cv::Rect r;
        return r;
    }
    static std::string clip(const char* name) { return clips().file(name); }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// sscanf stops at the first character that does not fit, so the text may run on after the box:
// "10,20,30,40" and a line break gives x 10, y 20, width 30, height 40. Numbers that are missing
// leave their fields at 0.
cv::Rect parse_box(const std::string& text) {
    cv::Rect r;
    std::sscanf(text.c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height);
    return r;
}

}  // namespace

TEST_F(CliDetect, TextOutputGivesRegionLinesAndCannotTell) {
    auto run = run_cli({"detect", clip("moving.mp4")});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, clip("moving.mp4") + ": 1 box, confidence ")) << run.out;
    const auto at = run.out.find("  --region ");
    // Must stop the test here: npos + 11 wraps round to 10, and the substr below would read a box
    // from unrelated text.
    ASSERT_NE(at, std::string::npos) << run.out;
    // "  --region " is 11 characters long, so at + 11 is the first digit of the box. An overlap is
    // asked for rather than equality, as the found edges may differ by some pixels.
    EXPECT_GE(testing_support::iou(parse_box(run.out.substr(at + 11)), truth()), 0.7) << run.out;

    run = run_cli({"detect", clip("moving.mp4"), clip("still.mp4")});
    EXPECT_EQ(run.status, 1) << run.out;  // one video cannot be told
    EXPECT_TRUE(contains(run.out, clip("still.mp4") + ": cannot tell, confidence ")) << run.out;
    // The still clip's areas are named, as the position grid names them.
    EXPECT_TRUE(contains(run.out, "  not judged: tl tc tr cl cc cr bl bc br\n")) << run.out;
}

TEST_F(CliDetect, JsonIsAJobListWithRegionsOnlyWhereConfident) {
    const auto run = run_cli({"detect", "--json", clip("moving.mp4"), clip("still.mp4")});
    EXPECT_EQ(run.status, 1);
    // fromJson refuses text before or after the document, so this also checks that nothing but the
    // JSON goes to stdout, even when the status is 1.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out));
    ASSERT_TRUE(doc.isArray()) << run.out;
    const QJsonArray list = doc.array();
    ASSERT_EQ(list.size(), 2);
    const QJsonObject moving = list[0].toObject(), still = list[1].toObject();
    EXPECT_EQ(moving["path"].toString().toStdString(), clip("moving.mp4"));
    EXPECT_EQ(moving["width"].toInt(), 256);
    EXPECT_TRUE(moving["confident"].toBool());
    EXPECT_GE(moving["confidence"].toDouble(), 0.5);
    ASSERT_EQ(moving["regions"].toArray().size(), 1);
    const QJsonObject box = moving["regions"].toArray()[0].toObject();
    const cv::Rect found(box["x"].toInt(), box["y"].toInt(), box["w"].toInt(), box["h"].toInt());
    EXPECT_GE(testing_support::iou(found, truth()), 0.7);
    EXPECT_FALSE(still["confident"].toBool());
    // The key itself must be absent; an empty list would not do.
    EXPECT_FALSE(still.contains("regions"));
    EXPECT_FALSE(still["reason"].toString().isEmpty());
    // Areas that could not be judged: none on the moving clip, every cell on the still one,
    // under English keys whatever the language.
    EXPECT_TRUE(moving["unjudged"].toArray().isEmpty());
    const QJsonArray areas = still["unjudged"].toArray();
    ASSERT_EQ(areas.size(), 9);
    const QJsonObject first = areas[0].toObject();
    EXPECT_EQ(first["area"].toString(), "tl");
    EXPECT_EQ(first["x"].toInt(), 0);
    EXPECT_EQ(first["y"].toInt(), 0);
    // toInt gives 0 for a number that is not whole, so the sizes have to be whole as well as
    // positive.
    EXPECT_GT(first["w"].toInt(), 0);
    EXPECT_GT(first["h"].toInt(), 0);
}

TEST_F(CliDetect, RunSkipsWhatItCannotTellUnlessBoxesAreGivenAsFallback) {
    TempDir dir;
    auto run = run_cli({"run", "--detect", clip("moving.mp4"), clip("still.mp4"), "--out",
                        dir.file("out"), "--mode", "blur", "--lang", "en"});
    EXPECT_EQ(run.status, 1) << run.out;
    // The log of a batch names a file by its last part, while detect prints the path as it was
    // given.
    EXPECT_TRUE(contains(run.out, "[Detected] moving.mp4: boxes ")) << run.out;
    EXPECT_TRUE(contains(run.out, "[Skipped] Cannot tell where the watermark is: still.mp4"));
    EXPECT_TRUE(contains(run.out, "[OK] moving.mp4"));
    EXPECT_TRUE(contains(run.out, "Finished: total 2, success 1, failed 1"));
    EXPECT_TRUE(fs::exists(dir.file("out/moving_processed.mp4")));
    EXPECT_FALSE(fs::exists(dir.file("out/still_processed.mp4")));

    // The same two clips with a box to fall back on: the undecided one is now processed and the
    // status turns to 0. A second output folder keeps the first run's files out of the check.
    run = run_cli({"run", "--detect", clip("moving.mp4"), clip("still.mp4"), "--region",
                   "0,0,16,16", "--out", dir.file("out2"), "--mode", "blur", "--lang", "zh"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "[识别不确定] still.mp4")) << run.out;
    EXPECT_TRUE(contains(run.out, "0,0,16,16"));
    EXPECT_TRUE(fs::exists(dir.file("out2/still_processed.mp4")));
}

TEST_F(CliDetect, ProcessUsesTheDetectedBoxOrTheFallback) {
    TempDir dir;
    auto run =
        run_cli({"process", clip("moving.mp4"), dir.file("a.mp4"), "--detect", "--mode", "blur"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::exists(dir.file("a.mp4")));
    // The logo's box was blurred; the rest of the picture was not touched.
    const auto src = testing_support::decode_frames(clip("moving.mp4"));
    const auto out = testing_support::decode_frames(dir.file("a.mp4"));
    ASSERT_FALSE(out.empty());
    cv::Mat d;
    cv::absdiff(out[0](truth()), src[0](truth()), d);
    // The means of the three channels are added, so 15 stands for an average change of 5 levels
    // per channel inside the box.
    EXPECT_GT(cv::mean(d)[0] + cv::mean(d)[1] + cv::mean(d)[2], 15.0);

    run = run_cli({"process", clip("still.mp4"), dir.file("b.mp4"), "--detect"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_FALSE(fs::exists(dir.file("b.mp4")));

    run = run_cli({"process", clip("still.mp4"), dir.file("c.mp4"), "--detect", "--region",
                   "0,0,16,16", "--mode", "blur"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::exists(dir.file("c.mp4")));
}

TEST_F(CliDetect, WrongOptionsExitTwo) {
    TempDir dir;
    // The first element spells out its type because the loop takes the list's element type from
    // it; the bare braces after it could not supply one.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"detect"},
                                                 {"detect", dir.file("missing.mp4")},
                                                 {"detect", "--csv", clip("moving.mp4")}}) {
        EXPECT_EQ(run_cli(args).status, 2) << args.back();
    }
}
