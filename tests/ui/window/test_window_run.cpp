// Batch runs and the five-second preview, started from the window.
#include <sys/stat.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>

#include <opencv2/core.hpp>

#include "core/batch/tasks.h"
#include "core/detect/detector.h"
#include "support/mark_scenes.h"
#include "ui/panels/panels.h"
#include "ui/video/thumb_strip.h"
#include "ui/window/preview_worker.h"
#include "window_fixture.h"

using namespace window_test;

namespace {

// Drives a main window through batch runs, the short preview and watermark detection, and checks
// what a user would see: message boxes, log lines, progress, button states and files on disk. A
// typical test makes small clips, adds them to a window, sets or draws boxes, starts the work and
// then uses wait_until until a worker or a message box shows that it has ended. Message boxes are
// collected in the fixture's boxes list and opened links in opened, so a test that starts work
// twice clears boxes in between. box builds the shared regions handed to the window, and
// diff_in_out measures how far a processed frame moved from its source.
std::shared_ptr<core::Region> box(int x, int y, int w, int h, std::optional<double> s = {},
                                  std::optional<double> e = {}) {
    return std::make_shared<core::Region>(x, y, w, h, s, e);
}

// Mean absolute difference of two frames inside and outside a rectangle.
std::pair<double, double> diff_in_out(const cv::Mat& a, const cv::Mat& b, cv::Rect r) {
    // absdiff needs both frames to have the same size and channel count.
    cv::Mat d;
    cv::absdiff(a, b, d);
    // One byte per pixel, the mask form that cv::mean takes. The rectangle must lie within the
    // frame, or taking mask(r) throws.
    cv::Mat mask(a.size(), CV_8U, cv::Scalar(0));
    mask(r).setTo(255);
    const double in = cv::mean(d, mask)[0];
    cv::Mat outside;
    cv::bitwise_not(mask, outside);
    // cv::mean returns one mean per channel and both results take the first, so the two numbers
    // compare like with like. A rectangle covering the whole frame leaves the outside mask empty
    // and gives 0 there.
    return {in, cv::mean(d, outside)[0]};
}

}  // namespace

// The four clips are the cases jobs() has to tell apart: the current video, one that was never
// given boxes, one with its own, and one whose boxes were set and then taken away.
TEST_F(WindowTest, JobsScaleTheCurrentBoxesToVideosWithoutTheirOwn) {
    const std::string big = clip("big.mp4", 384, 216);
    const std::string half = clip("half.mp4", 192, 108);
    const std::string own = clip("own.mp4", 192, 108);
    const std::string emptied = clip("emptied.mp4", 192, 108);
    ui::MainWindow w;
    w.add_files(qpaths({big, half, own, emptied}));
    auto& videos = w.videos();
    videos.set_boxes(own, {box(1, 2, 30, 40)});
    videos.set_boxes(emptied, {box(1, 2, 30, 40)});
    // An emptied list differs from one that was never set: this video gets no copies in jobs[3],
    // while half.mp4 does get them in jobs[1].
    videos.set_boxes(emptied, {});
    select(w, big);
    // set_current_boxes works on the current video, so the selection must have taken effect first.
    ASSERT_EQ(videos.current(), big);
    set_current_boxes(w, {box(100, 50, 200, 80, 1.0, 2.5)});

    std::vector<core::BatchJob> jobs = videos.jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[0].regions,
              std::vector<core::Region>({core::Region(100, 50, 200, 80, 1.0, 2.5)}));
    // half.mp4 is half as wide and half as high, so 100, 50, 200, 80 becomes 50, 25, 100, 40. The
    // times 1.0 and 2.5 stay as they are.
    EXPECT_EQ(jobs[1].regions,
              std::vector<core::Region>({core::Region(50, 25, 100, 40, 1.0, 2.5)}));
    // Ties the job to the region's own scaling, so the two ways of reaching the scaled box cannot
    // drift apart unnoticed.
    EXPECT_EQ(jobs[1].regions[0],
              core::Region(100, 50, 200, 80, 1.0, 2.5).scaled_to(384, 216, 192, 108));
    EXPECT_EQ(jobs[2].regions, std::vector<core::Region>({core::Region(1, 2, 30, 40)}));
    EXPECT_TRUE(jobs[3].regions.empty());  // all its boxes were deleted: no copies

    // Apply to all off: only the videos' own boxes.
    w.remove_panel()->chk_apply_all->setChecked(false);
    jobs = videos.jobs();
    EXPECT_TRUE(jobs[1].regions.empty());
    EXPECT_EQ(jobs[2].regions.size(), 1u);

    // The current video without boxes gives none to the others.
    w.remove_panel()->chk_apply_all->setChecked(true);
    // half.mp4 has no boxes of its own, so as the current video it has nothing to hand on, and
    // big.mp4 keeps the one it was given.
    select(w, half);
    jobs = videos.jobs();
    EXPECT_EQ(jobs[0].regions.size(), 1u);
    EXPECT_TRUE(jobs[1].regions.empty());
}

// Each case breaks one condition and meets the others, so the message that appears belongs to the
// condition under test. One window serves all cases, which is why the folder, the boxes and the
// removal switch are set afresh in each turn.
TEST_F(WindowTest, StartChecksInOrder) {
    const std::string a = clip("a.mp4");
    ui::MainWindow w;
    w.add_files(qpaths({a}));
    // A regular file stands where a folder would be needed, so creating plain-file/out beneath it
    // fails whatever rights the user has. The temporary stream is closed at the end of this
    // statement, which puts the file in place before the cases run.
    std::ofstream(dir.file("plain-file")) << "x";

    struct Case {
        QString outdir;
        bool box;
        bool removal_on;
        ui::BoxKind kind;
        QString text_start;
    };
    const std::vector<Case> cases = {
        {"   ", true, true, ui::BoxKind::Warning, "Please set an output folder."},
        {QString::fromStdString(dir.file("plain-file/out")), true, true, ui::BoxKind::Critical,
         "Failed to create output folder: "},
        {QString::fromStdString(dir.file("out")), false, true, ui::BoxKind::Warning,
         "Please draw a removal region or enable Add Watermark first."},
        {QString::fromStdString(dir.file("out2")), true, false, ui::BoxKind::Warning,
         "Please draw a removal region or enable Add Watermark first."},
    };
    for (const Case& c : cases) {
        // Without this the count of one below would include the message of the case before.
        boxes.clear();
        part<QLineEdit>(w, "OutDir")->setText(c.outdir);
        set_current_boxes(w, c.box ? ui::RegionList{box(2, 2, 10, 10)} : ui::RegionList{});
        w.remove_panel()->chk_enable->setChecked(c.removal_on);
        w.start_processing();
        ASSERT_EQ(boxes.size(), 1u) << c.outdir.toStdString();
        EXPECT_EQ(boxes[0].kind, c.kind);
        EXPECT_EQ(boxes[0].title, "Cannot Start");
        // The beginning is enough, since the folder message may go on after its colon.
        EXPECT_TRUE(boxes[0].text.startsWith(c.text_start)) << boxes[0].text.toStdString();
        // A refused start must leave no worker behind and the button ready for another try.
        EXPECT_EQ(w.runs().batch_worker(), nullptr);
        EXPECT_TRUE(part<QPushButton>(w, "StartButton")->isEnabled());
    }
}

// The second clip is half the size of the first in both directions, so one drawn box also
// exercises the scaling inside a real run.
TEST_F(WindowTest, BatchRunRepairsTheDrawnBoxAndReports) {
    const std::string a = clip("a.mp4", 160, 120, 1.0);
    const std::string b = clip("b.mp4", 80, 60, 1.0);
    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({a, b}));
    draw(w, {40, 30}, {100, 80});
    ASSERT_EQ(w.videos().box_map().at(a).size(), 1u);
    // The stored box is read back and copied, so the comparison at the end uses the rectangle that
    // was really processed and not the mouse positions given to draw.
    const core::Region drawn = *w.videos().box_map().at(a)[0];
    const std::string out = dir.file("out");
    part<QLineEdit>(w, "OutDir")->setText(QString::fromStdString(out));
    // Set before the run starts, because the summary appears while wait_until is still waiting for
    // the run to end.
    answer = QMessageBox::Open;  // the summary's Open Folder button
    w.start_processing();
    // From here to the log check nothing waits, so start_processing itself must have locked the
    // controls and set the progress text by the time it returns.
    ASSERT_NE(w.runs().batch_worker(), nullptr);
    EXPECT_FALSE(part<QPushButton>(w, "StartButton")->isEnabled());
    EXPECT_TRUE(part<QPushButton>(w, "CancelButton")->isEnabled());
    EXPECT_FALSE(w.thumb_strip()->btn_open_videos->isEnabled());
    EXPECT_FALSE(w.player()->roi->editing());
    EXPECT_FALSE(part<QWidget>(w, "LogPanel")->isHidden());
    EXPECT_TRUE(part<QProgressBar>(w, "Progress")->format().startsWith("1 / 2  a.mp4"));
    EXPECT_TRUE(
        log_text(w).contains("Start processing: 2 videos -> " + QString::fromStdString(out)));

    ASSERT_TRUE(wait_until([&] { return w.runs().batch_worker() == nullptr; }, 60000));
    EXPECT_TRUE(part<QPushButton>(w, "StartButton")->isEnabled());
    EXPECT_FALSE(part<QPushButton>(w, "CancelButton")->isEnabled());
    EXPECT_TRUE(w.player()->roi->editing());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Done");
    // The counts are total, success, skipped and failed: 2 videos, 2 successes and nothing else.
    EXPECT_EQ(boxes[0].text, core::tr("dlg_done_msg", 2, 2, 0, 0));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(out)));
    EXPECT_TRUE(log_text(w).contains("Finished: total 2, success 2, failed 0"));
    EXPECT_EQ(part<QProgressBar>(w, "Progress")->value(), 100);
    EXPECT_TRUE(part<QProgressBar>(w, "Progress")->format().startsWith("2 / 2  b.mp4"));

    // The box is repaired, the rest of the picture kept (up to the loss of a
    // second encode of a busy test pattern);
    // the other video got the box scaled to its size.
    const auto src = testing_support::decode_frames(a);
    const auto dst = testing_support::decode_frames(out + "/a_processed.mp4");
    ASSERT_EQ(src.size(), dst.size());
    // A frame from the middle of the clip is compared at the same index in both files, which works
    // because the frame counts were just found equal.
    const auto [in, outside] =
        diff_in_out(src[5], dst[5], cv::Rect(drawn.x, drawn.y, drawn.w, drawn.h));
    // An encode that shifts the whole picture raises both numbers alike, so the inside must exceed
    // the outside by more than 5 levels. With 2 outside, for example, the inside has to be above
    // 7.
    EXPECT_GT(in, outside + 5.0);
    EXPECT_LT(outside, 6.0);
    EXPECT_TRUE(fs::exists(out + "/b_processed.mp4"));
}

// Three clips of six seconds leave time for the cancel to fall into the second one, with one video
// finished and one not yet begun.
TEST_F(WindowTest, CancelKeepsFinishedOutputsAndDeletesThePartialOne) {
    std::vector<std::string> srcs;
    for (const char* n : {"a.mp4", "b.mp4", "c.mp4"}) srcs.push_back(clip(n, 320, 240, 6.0));
    ui::MainWindow w;
    w.add_files(qpaths(srcs));
    set_current_boxes(w, {box(10, 10, 60, 40)});
    const std::string out = dir.file("out");
    part<QLineEdit>(w, "OutDir")->setText(QString::fromStdString(out));
    w.start_processing();
    // The label reaches "2 / 3" once the first video is over. The wait after it asks for progress
    // as well, so the cancel meets a video under way.
    ASSERT_TRUE(wait_until(
        [&] { return part<QProgressBar>(w, "Progress")->format().startsWith("2 / 3"); }, 60000));
    ASSERT_TRUE(wait_until([&] { return part<QProgressBar>(w, "Progress")->value() > 0; }, 20000));
    part<QPushButton>(w, "CancelButton")->click();
    EXPECT_FALSE(part<QPushButton>(w, "CancelButton")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return w.runs().batch_worker() == nullptr; }, 60000));
    const QString log = log_text(w);
    EXPECT_TRUE(log.contains("Cancel requested, stopping after current frame"));
    EXPECT_TRUE(log.contains("Finished: total 3, success 1, failed 0")) << log.toStdString();
    // The summary says the batch was cancelled, with the counts so far.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Cancelled");
    // 3 videos in total, 1 success, 0 skipped, 0 failed and 2 not completed: the one that was
    // interrupted and the one that had not started.
    EXPECT_EQ(boxes[0].text, core::tr("dlg_cancelled_msg", 3, 1, 0, 0, 2));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    // The whole folder listing is compared, so a leftover partial or temporary file would fail the
    // test too.
    EXPECT_EQ(left, std::vector<std::string>({"a_processed.mp4"}));
    // No child process may outlive the run.
    EXPECT_EQ(testing_support::child_process_count(), 0);
}

TEST_F(WindowTest, PreviewClipGoesToThePrivateFolderAndOpens) {
    const std::string a = clip("a.mp4", 160, 120, 2.0);
    // Folders planted at the shared temporary place are never used.
    const fs::path planted = fs::temp_directory_path() / "BrenvoyClearframe_preview";
    // It bears the same name as the preview's own folder. A preview that wrote to the shared place
    // would leave its clip here, and the check for an empty folder below would fail.
    fs::create_directories(planted);
    ui::MainWindow w;
    w.add_files(qpaths({a}));
    w.preview_5s();  // nothing to preview yet
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Notice");
    // The waits below end when boxes is no longer empty, so the notice has to go first.
    boxes.clear();

    set_current_boxes(w, {box(10, 10, 60, 40)});
    w.remove_panel()->chk_enable->setChecked(false);  // the preview removes the box all the same
    w.preview_5s();
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 60000));
    const std::string folder = (runtime().path() / "BrenvoyClearframe_preview").string();
    const std::string expected = folder + "/a_preview5.mp4";
    EXPECT_EQ(boxes[0].kind, ui::BoxKind::Information);
    EXPECT_EQ(boxes[0].text, "Preview clip generated and opened with the system player.");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(expected)));
    EXPECT_TRUE(log_text(w).contains("Preview clip ready: " + QString::fromStdString(expected)));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read, write and enter for the
    // owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto frames = testing_support::decode_frames(expected);
    // The source is shorter than five seconds, so the preview ends with it: 2 seconds times 10
    // frames is 20.
    EXPECT_EQ(frames.size(), 20u);  // two seconds at 10 fps
    EXPECT_TRUE(fs::is_empty(planted));

    // No player to open it: the clip's path is named.
    boxes.clear();
    // Makes the fixture's opener report failure. The clip itself is still made, so this is an
    // information text with a path and a log line.
    open_result = false;
    w.preview_5s();
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 60000));
    EXPECT_EQ(boxes[0].text,
              core::tr("msg_preview5_saved_at") + "\n" + QString::fromStdString(expected));
    EXPECT_TRUE(log_text(w).contains("[Preview failed] no application could open"));
}

TEST_F(WindowTest, PreviewRefusesALinkInPlaceOfItsFolder) {
    const std::string a = clip("a.mp4", 160, 120, 1.0);
    testing_support::TempDir elsewhere;
    const fs::path folder = runtime().path() / "BrenvoyClearframe_preview";
    // Creating a link fails when its name is taken, and an earlier preview may have left the real
    // folder there.
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere.path(), folder);
    ui::MainWindow w;
    w.add_files(qpaths({a}));
    set_current_boxes(w, {box(10, 10, 60, 40)});
    w.preview_5s();
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 60000));
    // Removes the link itself, not the folder it points to, so that later tests find the name
    // free.
    fs::remove(folder);
    EXPECT_EQ(boxes[0].kind, ui::BoxKind::Critical);
    EXPECT_EQ(boxes[0].title, "Preview Failed");
    EXPECT_TRUE(boxes[0].text.contains("is a link")) << boxes[0].text.toStdString();
    // Nothing may have been written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(opened.empty());
}

TEST_F(WindowTest, PreviewCancelAndFailure) {
    const std::string a = clip("a.mp4", 320, 240, 5.0);
    ui::MainWindow w;
    w.add_files(qpaths({a}));
    set_current_boxes(w, {box(10, 10, 60, 40)});
    w.preview_5s();
    // preview_5s returns while the work goes on, so the dialog can be found and its button clicked
    // as a user would.
    auto* dlg = w.findChild<QProgressDialog*>();
    ASSERT_NE(dlg, nullptr);
    auto* cancel = dlg->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(wait_until([&] { return log_text(w).contains("Preview cancelled."); }, 60000));
    // A cancel is the user's own choice: it is logged but raises no message.
    EXPECT_TRUE(boxes.empty());

    // The video stays in the window's list, so the second preview gets as far as needing the file.
    fs::remove(a);  // the source is gone: the preview fails
    w.preview_5s();
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 60000));
    EXPECT_EQ(boxes[0].kind, ui::BoxKind::Critical);
    EXPECT_EQ(boxes[0].title, "Preview Failed");
    EXPECT_TRUE(log_text(w).contains("[Preview failed] " + boxes[0].text));
}

TEST_F(WindowTest, DetectButtonProposesBoxesOrAsksToDraw) {
    testing_support::Scene moving;
    moving.marks.push_back({testing_support::SceneMark::Kind::Logo, {230, 14}, 0.7, "", 1.0});
    const auto scene = testing_support::render_scene(moving);
    const std::string marked = dir.file("marked.mp4");
    testing_support::write_video(marked, scene.bgr);
    // A copy of the moving scene, so both videos carry the same mark and differ just in motion and
    // noise.
    testing_support::Scene still = moving;
    still.moving = false;
    still.noise = 0;  // no change for the mark to dim: nothing to judge by
    const std::string quiet = dir.file("still.mp4");
    testing_support::write_video(quiet, testing_support::render_scene(still).bgr);

    ui::MainWindow w;
    w.add_files(qpaths({marked, quiet}));
    w.remove_panel()->btn_detect->click();
    // Checked right after the click: the wait below ends on this flag, and would end at once if it
    // were not set yet.
    ASSERT_TRUE(w.runs().detecting());
    ASSERT_TRUE(wait_until([&] { return !w.runs().detecting(); }, 60000));
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(w.videos().box_map().at(marked).size(), 1u);
    const core::Region& r = *w.videos().box_map().at(marked)[0];
    // The measure is shared area over joint area. A 40 by 20 box shifted sideways by 4 pixels
    // gives 720 / 880, about 0.82, and passes; shifted by 8 it gives 640 / 960, about 0.67, and
    // fails.
    EXPECT_GE(testing_support::iou(cv::Rect(r.x, r.y, r.w, r.h), scene.boxes[0]), 0.7);
    // The proposed box has to show on the canvas and in the panel's rows as well as in the map.
    EXPECT_EQ(w.player()->roi->regions().size(), 1u);
    EXPECT_EQ(w.remove_panel()->_rows.size(), 1u);
    EXPECT_TRUE(log_text(w).contains("Watermark boxes detected in marked.mp4: 1 "));

    select(w, quiet);
    w.remove_panel()->btn_detect->click();
    ASSERT_TRUE(wait_until([&] { return !w.runs().detecting(); }, 60000));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith("Cannot tell where the watermark is"))
        << boxes[0].text.toStdString();
    // The video gets no entry at all, not even an empty list.
    EXPECT_FALSE(w.videos().box_map().count(quiet));
    EXPECT_EQ(testing_support::child_process_count(), 0);
}

TEST_F(WindowTest, DetectionNoticeNamesUnjudgedAreasAndIsAllChineseInChinese) {
    core::use_language_for_session("zh");
    // Back to English however the test ends: the other tests read English texts.
    const std::shared_ptr<void> english(nullptr,
                                        [](void*) { core::use_language_for_session("en"); });
    const std::string video = clip("areas.mp4");
    // The checks below read the key alone, so one rectangle does for all areas.
    auto area = [](const char* key) { return core::DetectArea{key, core::Region(0, 0, 10, 10)}; };
    struct Case {
        const char* name;
        bool found;  // a box stands on its own evidence
        std::vector<core::DetectArea> unjudged;
        const char* reason_key;
    };
    const std::vector<Case> cases = {
        {"a box, the still top row not judged",
         true,
         {area("tl"), area("tc"), area("tr")},
         "why_still_part"},
        {"no box, two corners not judged", false, {area("tl"), area("br")}, "why_flat"},
        {"no box, nothing judged",
         false,
         {area("tl"), area("tc"), area("tr"), area("cl"), area("cc"), area("cr"), area("bl"),
          area("bc"), area("br")},
         "why_hardly_moves"},
    };
    const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window per case, so a box proposed in one case cannot be counted in the next.
        ui::MainWindow w;
        w.add_files(qpaths({video}));
        boxes.clear();
        core::DetectionResult r;
        r.width = 64;
        r.height = 48;
        r.frames = 40;
        r.confidence = 0.2;
        // The detector gives its reason in English; the notice gives it in Chinese.
        r.reason = core::catalogs().at(core::LANG_EN).value(c.reason_key).toStdString();
        r.unjudged = c.unjudged;
        if (c.found) r.marks.push_back({core::Region(40, 30, 16, 8), 0.9});
        // The result is sent by hand and no detector runs, which lets the test pick exact
        // combinations of reason, areas and boxes. The notice must have appeared by the time the
        // signal returns.
        Q_EMIT w.runs().sig_detection_finished(video, r);
        ASSERT_EQ(boxes.size(), 1u);
        const QString text = boxes[0].text;
        // Catches an English reason passed through untranslated, and also a bare area key such as
        // "tl".
        EXPECT_FALSE(text.contains(latin)) << text.toStdString();
        EXPECT_TRUE(text.contains(core::tr(c.reason_key))) << text.toStdString();
        // Single areas must be named while some others were judged. When the list covers them all,
        // the names are not required.
        if (c.unjudged.size() < static_cast<std::size_t>(core::DETECT_AREAS)) {
            for (const core::DetectArea& a : c.unjudged)
                EXPECT_TRUE(text.contains(core::tr("pos_" + a.key))) << a.key;
        }
        // A box found on its own evidence is proposed even though areas remain unjudged.
        EXPECT_EQ(w.videos().box_map().count(video) ? w.videos().box_map().at(video).size() : 0u,
                  c.found ? 1u : 0u);
    }
}
