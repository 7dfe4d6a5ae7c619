// Smart Fill's statistics learned once, ahead of a run: the run of the same
// boxes uses them instead of reading the video again, any change to the boxes
// or the file drops them, and a cancel stops the learning at once.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "core/repair/learned_marks.h"
#include "support/mark_scenes.h"
#include "support/test_media.h"

namespace {

using core::Region;
using testing_support::child_process_count;
using testing_support::TempDir;

constexpr int FW = 240;
constexpr int FH = 160;
const Region BOX(120, 90, 72, 40);

// A textured picture panning under a half-transparent white square that
// sits inside BOX.
std::string make_marked(const TempDir& dir, int frames) {
    // Frame k is cut at (3k, 2k), so the canvas has to grow with the frame count. For 60 frames
    // the last cut starts at (177, 118) and ends at (417, 278), inside 440x300.
    cv::Mat big(FH + 2 * frames + 20, FW + 3 * frames + 20, CV_8UC3);
    // A fixed seed gives the same picture on each run.
    cv::RNG rng(7);
    rng.fill(big, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(big, big, cv::Size(), 2.0);
    // Blurring pulls the noise towards mid grey. Mapping v to 3v - 256 triples the contrast and
    // leaves 128 where it is; results outside 0 to 255 are clipped.
    big.convertTo(big, CV_8UC3, 3.0, -256);
    std::vector<cv::Mat> out;
    for (int k = 0; k < frames; ++k) {
        // Neighbouring cuts overlap, so without the clone the square would be painted into the
        // shared canvas and show up again in later frames.
        cv::Mat f = big(cv::Rect(3 * k, 2 * k, FW, FH)).clone();
        // A margin of 4 pixels on each side leaves a 64x32 square at (124, 94). The header shares
        // the frame's pixels, so blending into it changes the frame itself.
        cv::Mat roi = f(cv::Rect(BOX.x + 4, BOX.y + 4, BOX.w - 8, BOX.h - 8));
        cv::addWeighted(roi, 0.5, cv::Mat(roi.size(), roi.type(), cv::Scalar::all(255)), 0.5, 0,
                        roi);
        out.push_back(f);
    }
    const std::string path = dir.file("marked.mp4");
    testing_support::write_video(path, out, 10);
    return path;
}

// The learned statistics are left unset, so a run of this job does its own learning unless the
// caller fills them in.
core::Job job_for(const std::string& src, const std::string& dst, std::vector<Region> boxes) {
    core::Job job;
    job.source = src;
    job.destination = dst;
    job.boxes = std::move(boxes);
    job.mode = core::RemovalMode::smart_fill;
    return job;
}

class LearnedMarks : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and keeps the test body from running, so the bodies can
        // use the ffmpeg path without checking it.
        if (!core::get_ffmpeg_exe()) GTEST_SKIP() << "ffmpeg not found";
        src = make_marked(dir, 60);
        info = core::probe(src);
        ASSERT_TRUE(info.ok()) << info.error;
    }
    // Learning and runs start child processes, and all of them must have ended with the test.
    void TearDown() override { EXPECT_EQ(child_process_count(), 0); }
    std::shared_ptr<const core::LearnedMarks> learn(const std::vector<Region>& boxes) {
        return core::learn_video_marks(*core::get_ffmpeg_exe(), src, info, boxes);
    }

    TempDir dir;
    std::string src;
    // Probed once in SetUp and handed to each learning call, so it has to describe src as it is on
    // disk at that moment.
    core::VideoInfo info;
};

}  // namespace

TEST_F(LearnedMarks, TheRunOfTheSameBoxesReadsNoFirstPassAndWritesTheSameVideo) {
    const auto learned = learn({BOX});
    ASSERT_NE(learned, nullptr);
    EXPECT_GT(learned->frames(), 0);

    const core::Result own = core::process_video(job_for(src, dir.file("own.mp4"), {BOX}));
    ASSERT_TRUE(own.ok) << own.error;
    EXPECT_EQ(own.learn_frames, learned->frames());  // a run on its own reads the same frames

    core::Job job = job_for(src, dir.file("reused.mp4"), {BOX});
    job.learned = learned;
    for (int use = 0; use < 2; ++use) {  // and the statistics stay usable
        // Removing the earlier output first means that the file decoded below comes from the last
        // run. On the first round there is nothing to remove, which is no error.
        std::filesystem::remove(dir.file("reused.mp4"));
        const core::Result reused = core::process_video(job);
        ASSERT_TRUE(reused.ok) << reused.error;
        // Zero frames learned shows that the first pass was skipped, not merely repeated with the
        // same result.
        EXPECT_EQ(reused.learn_frames, 0);
    }
    const auto a = testing_support::decode_frames(dir.file("own.mp4"));
    const auto b = testing_support::decode_frames(dir.file("reused.mp4"));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    // The infinity norm is the largest difference in any pixel and channel, so 0 means identical
    // frames.
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(cv::norm(a[i], b[i], cv::NORM_INF), 0.0) << "frame " << i;
}

TEST_F(LearnedMarks, AnyChangeToTheBoxesOrTheFileDropsThem) {
    const auto learned = learn({BOX});
    ASSERT_NE(learned, nullptr);
    core::LearnedMarksCache cache;
    cache.put(learned);
    EXPECT_EQ(cache.find(src, {BOX}), learned);
    struct Row {
        const char* what;
        std::vector<Region> boxes;
    };
    const Row rows[] = {
        {"moved", {Region(BOX.x + 4, BOX.y, BOX.w, BOX.h)}},
        {"resized", {Region(BOX.x, BOX.y, BOX.w + 6, BOX.h)}},
        {"span added", {Region(BOX.x, BOX.y, BOX.w, BOX.h, 1.0, 4.0)}},
        {"box added", {BOX, Region(10, 10, 30, 20)}},
    };
    for (const Row& row : rows) {
        // A failed find empties the cache, so the statistics are put back for each row.
        cache.put(learned);
        EXPECT_EQ(cache.find(src, row.boxes), nullptr) << row.what;
        EXPECT_EQ(cache.size(), 0u) << row.what;  // dropped, not kept aside
        // The statistics object itself gives the same answer, since a job can carry it without
        // going through the cache.
        EXPECT_FALSE(learned->fits(src, row.boxes)) << row.what;
    }
    // A run handed statistics of other boxes learns its own.
    core::Job job = job_for(src, dir.file("moved.mp4"), rows[0].boxes);
    // The box here is 4 pixels to the right of the learned one. The run must notice this, ignore
    // what it was handed and still succeed.
    job.learned = learned;
    const core::Result r = core::process_video(job);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GT(r.learn_frames, 0);
    // The file rewritten (a new modification time) no longer fits either.
    cache.put(learned);
    const auto path = std::filesystem::path(src);
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    EXPECT_EQ(cache.find(src, {BOX}), nullptr);
}

// The cancel is raised from inside the progress callback at frame 3, so it falls at a known point
// of the pass rather than after a delay.
TEST_F(LearnedMarks, CancelStopsTheLearningAtOnce) {
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point asked;
    int calls_after = 0;
    int total = 0;
    const auto learned = core::learn_video_marks(*core::get_ffmpeg_exe(), src, info, {BOX}, &cancel,
                                                 [&](int done, int all) {
                                                     total = all;
                                                     // Counted before the flag is set below, so the call
                                                     // that asks for the cancel is not included.
                                                     if (cancel) ++calls_after;
                                                     if (done == 3) {
                                                         asked = std::chrono::steady_clock::now();
                                                         cancel = true;
                                                     }
                                                 });
    // Measured right after the return, so the time covers the stopping and not the checks.
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(learned, nullptr);
    // There were more frames left to read, so the pass ended through the cancel and not by
    // reaching its end.
    EXPECT_GT(total, 3);
    EXPECT_LE(calls_after, 1);  // at most the frame being read when it was asked
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
    EXPECT_EQ(child_process_count(), 0);  // the pass's decoder is gone
}
