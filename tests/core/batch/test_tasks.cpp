/*
 * Checks how batch jobs get their output names, how a folder is listed, and how a BatchWorker
 * reports and cleans up while it processes real clips. The worker tests copy one short generated
 * clip, start a worker through run_batch and compare what its signals left in a Recorder with the
 * files on disk. The signals are handled on the worker's own thread, which lets a test cancel at
 * an exact frame or between two jobs. The Recorder is read after run_batch has waited for the
 * thread to end.
 */
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/batch/tasks.h"
#include "core/i18n/i18n.h"
#include "core/media/video_info.h"
#include "support/test_media.h"

using core::BatchJob;
using core::BatchWorker;
using core::build_output_path;
using core::Region;
using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;

// With "original" the source extension is kept in lower case, and a name without one gets .mp4.
// ".hidden" counts as a stem without extension, hence new_.hidden.mp4. Sequence numbers are padded
// to four digits but not cut, so 7 gives 0007 and 12345 stays whole. An unknown naming such as
// "other" leaves the stem as it is.
TEST(OutputPath, NamingAndExtensionRules) {
    TempDir dir;
    const std::string out = dir.file("out");
    auto p = [&](const std::string& name) { return (fs::path(out) / name).string(); };
    struct Case {
        const char* src;
        const char* naming;
        const char* fmt;
        // Shows up only in the names of the "sequence" rows; the other rows pass it without
        // effect.
        int seq;
        std::string expected;
    } cases[] = {
        {"/in/Clip.MOV", "suffix", "original", 1, p("Clip_processed.mov")},
        {"/in/Clip.MOV", "prefix", "mp4", 1, p("new_Clip.mp4")},
        {"/in/Clip.MOV", "sequence", "original", 7, p("Video_0007.mov")},
        {"/in/Clip.MOV", "sequence", "original", 12345, p("Video_12345.mov")},
        {"/in/clip.final.MOV", "suffix", "original", 1, p("clip.final_processed.mov")},
        {"/in/noext", "suffix", "original", 1, p("noext_processed.mp4")},
        {"/in/.hidden", "prefix", "original", 1, p("new_.hidden.mp4")},
        {"/in/Clip.mkv", "other", "original", 1, p("Clip.mkv")},
        // WebM cannot hold H.264: Keep Original writes Matroska.
        {"/in/Flower.WEBM", "suffix", "original", 1, p("Flower_processed.mkv")},
        {"/in/Flower.webm", "sequence", "original", 3, p("Video_0003.mkv")},
        {"/in/Flower.webm", "suffix", "mp4", 1, p("Flower_processed.mp4")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_output_path(c.src, out, c.naming, c.fmt, c.seq, "rename"), c.expected)
            << c.src << " " << c.naming;
}

// Clip_processed.mov and Clip_processed_1.mov are both taken before the first call, so "rename"
// has to count on to _2.
TEST(OutputPath, DuplicatePolicies) {
    TempDir dir;
    std::ofstream(dir.file("Clip_processed.mov"));
    fs::create_directory(dir.file("Clip_processed_1.mov"));  // a folder counts as taken too
    const std::string out = dir.path().string();
    EXPECT_EQ(build_output_path("/in/Clip.MOV", out, "suffix", "original", 1, "rename"),
              dir.file("Clip_processed_2.mov"));
    // "skip" answers with an empty result instead of a path; the worker logs such a job as "Name
    // exists".
    EXPECT_FALSE(build_output_path("/in/Clip.MOV", out, "suffix", "original", 1, "skip"));
    EXPECT_EQ(build_output_path("/in/Clip.MOV", out, "suffix", "original", 1, "overwrite"),
              dir.file("Clip_processed.mov"));
    // An unknown policy gives the same path as "overwrite".
    EXPECT_EQ(build_output_path("/in/Clip.MOV", out, "suffix", "original", 1, "whatever"),
              dir.file("Clip_processed.mov"));
}

TEST(FolderVideos, SupportedFilesSortedByCharacterCodeNotRecursive) {
    TempDir dir;
    for (const char* name : {"b.mp4", "A.MKV", "a.webm", "notes.txt", "c.Mpeg", "Z.ts"})
        std::ofstream(dir.file(name));
    fs::create_directory(dir.file("sub"));
    // A supported name one level down, which would appear in the result if the listing went into
    // subfolders.
    std::ofstream(dir.file("sub/inner.mp4"));
    std::vector<std::string> expected;
    for (const char* name : {"A.MKV", "Z.ts", "a.webm", "b.mp4", "c.Mpeg"})
        expected.push_back(dir.file(name));
    EXPECT_EQ(core::list_folder_videos(dir.path().string()), expected);
    EXPECT_TRUE(core::is_supported_video("x.M4V"));
    EXPECT_FALSE(core::is_supported_video("x.gif"));
}

namespace {

// Runs a worker to its end on its own thread and records everything it says.
struct Recorder {
    // Held by the recording slots, which run on the worker's thread.
    std::mutex m;
    QStringList logs;
    std::vector<std::tuple<int, int, QString>> progress;
    int finished_calls = 0;
    // -1 cannot come from a real run, so a finished signal that never arrived differs from a count
    // of zero.
    int total = -1, successes = -1;
    QStringList errors;
};

// Connects everything before start() so that no early signal is lost. The connections are direct
// because the worker object belongs to the thread that created it, and that thread is blocked in
// wait(): queued calls would not be delivered in time. It also means a hook that calls cancel()
// has done so before the worker continues.
void run_batch(BatchWorker& w, Recorder& rec,
               std::function<void(BatchWorker&, const Recorder&, int frames)> on_frames = {},
               std::function<void(BatchWorker&, int done)> on_progress = {}) {
    QObject::connect(
        &w, &BatchWorker::sig_log, &w,
        [&](const QString& s) {
            std::lock_guard l(rec.m);
            rec.logs << s;
        },
        Qt::DirectConnection);
    QObject::connect(
        &w, &BatchWorker::sig_progress, &w,
        [&](int d, int t, const QString& n) {
            {
                // The inner block releases the mutex before on_progress is called. The hook may
                // then cause another recorded signal on this thread without locking a
                // non-recursive mutex twice.
                std::lock_guard l(rec.m);
                rec.progress.emplace_back(d, t, n);
            }
            if (on_progress) on_progress(w, d);
        },
        Qt::DirectConnection);
    QObject::connect(
        &w, &BatchWorker::sig_frames, &w,
        [&](int d, int) {
            if (on_frames) on_frames(w, rec, d);
        },
        Qt::DirectConnection);
    QObject::connect(
        &w, &BatchWorker::sig_finished, &w,
        [&](int t, int s, const QStringList& e) {
            std::lock_guard l(rec.m);
            ++rec.finished_calls;
            rec.total = t;
            rec.successes = s;
            rec.errors = e;
        },
        Qt::DirectConnection);
    w.start();
    // Once wait() returns true the thread has ended, so the tests read rec without taking its
    // mutex.
    ASSERT_TRUE(w.wait(120000));
}

// Encoding is slow, so the clip is made once for the suite and each test works on copies in its
// own folder.
class Batch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Log lines are checked in English; keep the settings file out of the user's folder.
        ::setenv("APPDATA", clips().path().c_str(), 1);
        core::set_language("en");
        ClipSpec clip_opts;
        clip_opts.seconds = 1;
        testing_support::make_clip(clips().file("clip.mp4"), clip_opts);
    }
    // Created on the first call, inside SetUpTestSuite, and kept until the program exits, so the
    // APPDATA path and the clip outlast the single tests.
    static TempDir& clips() {
        static TempDir d;
        return d;
    }
    // Creates parent folders first, so a name such as "a/clip.mp4" works. copy_file throws if the
    // target exists, so a name can be used once per folder.
    std::string copy_clip(const TempDir& dir, const std::string& name) {
        fs::create_directories(fs::path(dir.file(name)).parent_path());
        fs::copy_file(clips().file("clip.mp4"), dir.file(name));
        return dir.file(name);
    }
};

}  // namespace

TEST_F(Batch, FiveJobsCancelledDuringTheThird) {
    TempDir dir;
    std::vector<BatchJob> jobs;
    for (int i = 1; i <= 5; ++i)
        jobs.push_back({copy_clip(dir, "v" + std::to_string(i) + ".mp4"), {Region(0, 0, 8, 8)}});
    core::OutputOptions opts;
    opts.out_dir = dir.file("out");
    BatchWorker w(jobs, {core::RemovalMode::blur, 10, nullptr, nullptr}, opts);
    Recorder rec;
    // Written by one hook and read by the other, both on the worker's thread, so a plain int is
    // enough.
    int progressed = 0;
    run_batch(
        w, rec,
        [&](BatchWorker& worker, const Recorder&, int frames) {
            // Two finished jobs mean that the frames now counted belong to v3, and at frame 2 its
            // output is under way. That makes the cancel land in the middle of a file and not
            // between two.
            if (progressed == 2 && frames == 2) worker.cancel();
        },
        [&](BatchWorker&, int done) { progressed = done; });
    // Jobs four and five leave no line at all, since they were not started.
    const QStringList expected_logs = {"[OK] v1.mp4", "[OK] v2.mp4",
                                       "[Cancelled] v3.mp4 (partial output deleted)",
                                       "Cancelled. Finished files are kept."};
    EXPECT_EQ(rec.logs, expected_logs);
    EXPECT_EQ(rec.finished_calls, 1);
    EXPECT_EQ(rec.total, 5);
    EXPECT_EQ(rec.successes, 2);
    EXPECT_TRUE(rec.errors.isEmpty());
    // The interrupted job sends no progress signal; only v1 and v2 do.
    EXPECT_EQ(rec.progress.size(), 2u);
    EXPECT_TRUE(fs::exists(dir.file("out/v1_processed.mp4")));
    EXPECT_TRUE(fs::exists(dir.file("out/v2_processed.mp4")));
    EXPECT_FALSE(fs::exists(dir.file("out/v3_processed.mp4")));
    // Counting the files also catches a leftover under a temporary name, which the check for
    // v3_processed.mp4 would miss.
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(dir.file("out"))) (void)e, ++files;
    EXPECT_EQ(files, 2u);  // no partial output left behind
}

// One job for each outcome: done, nothing to do, unreadable, name taken, source missing. Skipped
// jobs count neither as successes nor as errors, so five jobs end as one success and two errors.
TEST_F(Batch, SkipsFailuresAndTally) {
    TempDir dir;
    const std::string good = copy_clip(dir, "good.mp4");
    const std::string nothing = copy_clip(dir, "nothing.mp4");
    std::ofstream(dir.file("broken.mp4")) << "not a video";
    const std::string taken = copy_clip(dir, "taken.mp4");
    fs::create_directories(dir.file("out"));
    std::ofstream(dir.file("out/taken_processed.mp4")) << "keep me";
    std::vector<BatchJob> jobs = {{good, {Region(0, 0, 8, 8)}},
                                  {nothing, {}},
                                  {dir.file("broken.mp4"), {Region(0, 0, 8, 8)}},
                                  {taken, {Region(0, 0, 8, 8)}},
                                  {dir.file("gone.mp4"), {Region(0, 0, 8, 8)}}};
    core::OutputOptions opts;
    opts.out_dir = dir.file("out");
    opts.dup_policy = "skip";
    opts.quality = "low";
    BatchWorker w(jobs, {core::RemovalMode::mosaic, 50, nullptr, nullptr}, opts);
    Recorder rec;
    run_batch(w, rec);
    ASSERT_EQ(rec.logs.size(), 5);
    EXPECT_EQ(rec.logs[0], "[OK] good.mp4");
    EXPECT_EQ(rec.logs[1], "[Skipped] No removal region and no watermark added: nothing.mp4");
    EXPECT_TRUE(rec.logs[2].startsWith("[Failed] broken.mp4 :: ")) << rec.logs[2].toStdString();
    EXPECT_EQ(rec.logs[3], "[Skipped] Name exists: taken.mp4");
    EXPECT_TRUE(rec.logs[4].startsWith("[Failed] gone.mp4 :: "));
    EXPECT_EQ(rec.successes, 1);
    EXPECT_EQ(rec.total, 5);
    ASSERT_EQ(rec.errors.size(), 2);
    EXPECT_TRUE(rec.errors[0].startsWith("broken.mp4 :: "));
    ASSERT_EQ(rec.progress.size(), 5u);
    // Progress moves on for skipped and failed jobs too, so the last job still reports 5 of 5.
    EXPECT_EQ(rec.progress[4], std::make_tuple(5, 5, QString("gone.mp4")));
    // The unchanged text proves that the skipped job did not write to the existing file.
    std::ifstream kept(dir.file("out/taken_processed.mp4"));
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, "keep me");
}

// Both sources map to clip_processed.mp4. dup_policy keeps its default, under which the second job
// gets _1 and leaves the first result alone.
TEST_F(Batch, SameStemFromTwoFoldersIsRenamed) {
    TempDir dir;
    std::vector<BatchJob> jobs = {{copy_clip(dir, "a/clip.mp4"), {Region(0, 0, 8, 8)}},
                                  {copy_clip(dir, "b/clip.mp4"), {Region(0, 0, 8, 8)}}};
    core::OutputOptions opts;
    opts.out_dir = dir.file("out");
    BatchWorker w(jobs, {core::RemovalMode::blur, 1, nullptr, nullptr}, opts);
    Recorder rec;
    run_batch(w, rec);
    EXPECT_EQ(rec.successes, 2);
    EXPECT_TRUE(fs::exists(dir.file("out/clip_processed.mp4")));
    EXPECT_TRUE(fs::exists(dir.file("out/clip_processed_1.mp4")));
}

// "file" is a regular file, so no folder can be made beneath it. The run then ends without a log
// line or progress, but the finished signal still comes once, with the total and the error.
TEST_F(Batch, OutputFolderThatCannotBeCreatedEndsAtOnce) {
    TempDir dir;
    std::ofstream(dir.file("file"));
    core::OutputOptions opts;
    opts.out_dir = dir.file("file/out");
    BatchWorker w({{copy_clip(dir, "v.mp4"), {Region(0, 0, 8, 8)}}},
                  {core::RemovalMode::blur, 1, nullptr, nullptr}, opts);
    Recorder rec;
    run_batch(w, rec);
    EXPECT_TRUE(rec.logs.isEmpty());
    EXPECT_TRUE(rec.progress.empty());
    EXPECT_EQ(rec.finished_calls, 1);
    EXPECT_EQ(rec.total, 1);
    EXPECT_EQ(rec.successes, 0);
    ASSERT_EQ(rec.errors.size(), 1);
    EXPECT_TRUE(rec.errors[0].startsWith("Failed to create output folder: "));
}

// The source is named like the first sequence output, Video_0001.mp4, and lies in the output
// folder, so both paths are the same. With "overwrite" the name policy does not stop the job; the
// refusal has to come from comparing output and source.
TEST_F(Batch, OutputThatIsTheSourceIsRefusedAndTheSourceKept) {
    TempDir dir;
    const std::string src = copy_clip(dir, "Video_0001.mp4");
    const auto size = fs::file_size(src);
    core::OutputOptions opts;
    opts.out_dir = dir.path().string();
    opts.naming = "sequence";
    opts.format = "original";
    opts.dup_policy = "overwrite";
    BatchWorker w({{src, {Region(0, 0, 8, 8)}}}, {core::RemovalMode::blur, 1, nullptr, nullptr}, opts);
    Recorder rec;
    run_batch(w, rec);
    EXPECT_EQ(rec.successes, 0);
    ASSERT_EQ(rec.errors.size(), 1);
    EXPECT_TRUE(rec.errors[0].startsWith("Video_0001.mp4 :: ")) << rec.errors[0].toStdString();
    EXPECT_TRUE(rec.errors[0].contains("source"));
    // The size would show a truncated source, and the probe below one that no longer reads as a
    // video.
    EXPECT_EQ(fs::file_size(src), size);
    EXPECT_TRUE(core::probe(src).ok());
}

// The cancel is set inside the progress signal of job 1, before the worker turns to job 2. Job 2
// therefore gets no "[Cancelled]" line of its own, unlike a job stopped midway.
TEST_F(Batch, CancelBetweenJobsStartsNoFurtherJob) {
    TempDir dir;
    std::vector<BatchJob> jobs = {{copy_clip(dir, "1.mp4"), {Region(0, 0, 8, 8)}},
                                  {copy_clip(dir, "2.mp4"), {Region(0, 0, 8, 8)}}};
    core::OutputOptions opts;
    opts.out_dir = dir.file("out");
    BatchWorker w(jobs, {core::RemovalMode::blur, 1, nullptr, nullptr}, opts);
    Recorder rec;
    run_batch(w, rec, {}, [](BatchWorker& worker, int done) {
        if (done == 1) worker.cancel();
    });
    const QStringList expected = {"[OK] 1.mp4", "Cancelled. Finished files are kept."};
    EXPECT_EQ(rec.logs, expected);
    EXPECT_EQ(rec.successes, 1);
    EXPECT_FALSE(fs::exists(dir.file("out/2_processed.mp4")));
}
