// The window's runs without the window: one of a kind at a time, signals at
// the end, nothing left running after shutdown.
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>

#include "window_fixture.h"

using namespace window_test;
using RunControllerTest = WindowTest;

namespace {

// Gives every video the same single region, which fits inside the smallest clip used here,
// 160x120.
std::vector<core::BatchJob> jobs_for(const std::vector<std::string>& paths) {
    std::vector<core::BatchJob> jobs;
    for (const auto& p : paths) jobs.push_back({p, {core::Region(10, 10, 40, 30)}});
    return jobs;
}

// Changes only the mode. Tests that pass default parameters instead get the slower Smart Fill.
core::BatchParams blur() {
    core::BatchParams p;
    p.mode = core::RemovalMode::blur;
    return p;
}

}  // namespace

// The spies are connected before the batch starts, so no signal can be missed. The wait runs the
// event loop, which delivers the worker's signals.
TEST_F(RunControllerTest, RunsOneBatchAtATimeAndReportsTheEnd) {
    const std::string a = clip("a.mp4", 160, 120, 1.0), b = clip("b.mp4", 160, 120, 1.0);
    QWidget window;
    ui::RunController runs(&window);
    core::OutputOptions opts;
    opts.out_dir = dir.file("out");
    QSignalSpy finished(&runs, &ui::RunController::sig_batch_finished);
    QSignalSpy lines(&runs, &ui::RunController::sig_batch_log);
    ASSERT_TRUE(runs.start_batch(jobs_for({a, b}), blur(), opts));
    EXPECT_TRUE(runs.batch_running());
    EXPECT_FALSE(runs.start_batch(jobs_for({a}), blur(), opts));  // refused: one is running
    ASSERT_TRUE(wait_until([&] { return finished.count() == 1; }, 60000));
    EXPECT_FALSE(runs.batch_running());
    EXPECT_EQ(runs.batch_worker(), nullptr);
    // Both numbers are 2 for the two jobs, which also shows that the refused start added nothing
    // to the running batch.
    EXPECT_EQ(finished[0][0].toInt(), 2);
    EXPECT_EQ(finished[0][1].toInt(), 2);
    EXPECT_EQ(lines.count(), 2);                                 // one line per video
    EXPECT_FALSE(runs.cancel_batch());                           // nothing left to cancel
    EXPECT_TRUE(runs.start_batch(jobs_for({a}), blur(), opts));  // free again
    // The second batch is awaited too, so it has ended before the controller and its window go out
    // of scope.
    ASSERT_TRUE(wait_until([&] { return finished.count() == 2; }, 60000));
}

TEST_F(RunControllerTest, PreviewShowsOneDialogAndAllowsOneRun) {
    const std::string a = clip("a.mp4", 320, 240, 5.0);
    QWidget window;
    ui::RunController runs(&window);
    QSignalSpy done(&runs, &ui::RunController::sig_preview_finished);
    ASSERT_TRUE(runs.start_preview(a, {core::Region(10, 10, 60, 40)}, core::RemovalMode::blur, 60,
                                   nullptr));
    EXPECT_TRUE(runs.preview_running());
    // Refused while the first preview runs, and it must not open a second progress dialog, as the
    // next check shows.
    EXPECT_FALSE(runs.start_preview(a, {}, core::RemovalMode::blur, 60, nullptr));
    EXPECT_EQ(window.findChildren<QProgressDialog*>().size(), 1);
    // A preview may run beside a batch.
    core::OutputOptions opts;
    opts.out_dir = dir.file("out");
    EXPECT_TRUE(runs.start_batch(jobs_for({a}), {}, opts));
    // The dialog's Cancel stops the preview; the dialog goes away.
    auto* cancel = window.findChild<QProgressDialog*>()->findChild<QPushButton*>();
    // The button is reached through the dialog's children; without it there would be no way to
    // cancel as a user does.
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(wait_until([&] { return done.count() == 1; }, 60000));
    // The first value tells success and the second cancellation, so a cancelled run can be told
    // from a failed one.
    EXPECT_FALSE(done[0][0].toBool());
    EXPECT_TRUE(done[0][1].toBool());  // cancelled, not failed
    EXPECT_FALSE(runs.preview_running());
    // Waited for rather than checked at once, since the dialog may outlive the signal by some
    // turns of the event loop.
    EXPECT_TRUE(wait_until([&] { return window.findChildren<QProgressDialog*>().isEmpty(); }));
    runs.cancel_batch();
}

// The probe the window took stands while the file is unchanged; a file
// changed since is probed again.
TEST_F(RunControllerTest, PreviewTakesTheWindowsProbeUntilTheFileChanges) {
    const std::string a = clip("a.mp4", 160, 120, 4.0);
    core::VideoInfo probed = core::probe(a);
    ASSERT_TRUE(probed.ok()) << probed.error;
    // The clip really lasts 4 seconds. Falsifying the probe makes the preview's length reveal its
    // source: about 2 seconds from the probe passed in, about 4 from a new one.
    probed.duration = 2.0;  // a preview that used it is two seconds long
    QWidget window;
    ui::RunController runs(&window);
    QSignalSpy done(&runs, &ui::RunController::sig_preview_finished);
    // Runs one preview to its end and measures the written file. Returns -1 when the start is
    // refused, the wait times out or the run fails, which no expected length comes near. The count
    // is taken first because the spy keeps the signals of earlier runs.
    const auto preview_length = [&] {
        const int before = done.count();
        if (!runs.start_preview(a, {core::Region(10, 10, 60, 40)}, core::RemovalMode::blur, 60,
                                nullptr, probed) ||
            !wait_until([&] { return done.count() == before + 1; }, 60000) ||
            !done.last()[0].toBool())
            return -1.0;
        return core::probe(done.last()[2].toString().toStdString()).duration;
    };
    EXPECT_NEAR(preview_length(), 2.0, 0.15);
    const auto when = fs::last_write_time(a);
    // Only the modification time moves and the content stays the same. Setting it two seconds
    // ahead makes the change visible even where file times are coarse.
    fs::last_write_time(a, when + std::chrono::seconds(2));
    EXPECT_NEAR(preview_length(), 4.0, 0.15);
}

// A batch, a preview and a detection run side by side, as one kind does not block another, and a
// single shutdown() has to end all three.
TEST_F(RunControllerTest, ShutdownStopsEveryRunAndLeavesNoChild) {
    const std::string a = clip("a.mp4", 320, 240, 6.0);
    {
        QWidget window;
        ui::RunController runs(&window);
        core::OutputOptions opts;
        opts.out_dir = dir.file("out");
        ASSERT_TRUE(runs.start_batch(jobs_for({a}), {}, opts));  // Smart Fill: slow enough
        ASSERT_TRUE(runs.start_preview(a, {core::Region(10, 10, 60, 40)}, core::RemovalMode::blur,
                                       60, nullptr));
        ASSERT_TRUE(runs.start_detection(a));
        EXPECT_FALSE(runs.start_detection(a));
        EXPECT_TRUE(runs.detecting());
        // Gives the runs time to start their child processes, so that shutdown has something to
        // stop.
        QTest::qWait(300);
        runs.shutdown();
        // Checked without waiting: the children must be gone by the time shutdown() returns.
        EXPECT_EQ(testing_support::child_process_count(), 0);
    }
    // The interrupted batch must not leave a file under the finished video's name, where it could
    // be taken for a complete result.
    EXPECT_FALSE(fs::exists(dir.file("out/a_processed.mp4")));
}
