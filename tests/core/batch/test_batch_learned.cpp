// The batch worker itself hands each video the statistics Learn Marks found for
// it: a video whose boxes were learned runs without a first pass, one whose
// boxes changed since (or that was never learned) learns again.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/batch/tasks.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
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

// A textured picture panning under a half-transparent white square inside BOX.
std::string make_marked(const TempDir& dir, const std::string& name, int frames) {
    cv::Mat big(FH + 2 * frames + 20, FW + 3 * frames + 20, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(big, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(big, big, cv::Size(), 2.0);
    std::vector<cv::Mat> out;
    for (int k = 0; k < frames; ++k) {
        cv::Mat f = big(cv::Rect(3 * k, 2 * k, FW, FH)).clone();
        cv::Mat roi = f(cv::Rect(BOX.x + 4, BOX.y + 4, BOX.w - 8, BOX.h - 8));
        cv::addWeighted(roi, 0.5, cv::Mat(roi.size(), roi.type(), cv::Scalar::all(255)), 0.5, 0,
                        roi);
        out.push_back(f);
    }
    const std::string path = dir.file(name);
    testing_support::write_video(path, out, 10);
    return path;
}

core::BatchReport run_batch(std::vector<core::BatchJob> jobs,
                            const std::shared_ptr<core::LearnedMarksCache>& cache,
                            const std::string& out_dir) {
    core::BatchParams params;
    params.mode = core::RemovalMode::smart_fill;
    params.learned = cache;
    core::OutputOptions opts;
    opts.out_dir = out_dir;
    opts.quality = "low";
    core::BatchWorker worker(std::move(jobs), params, opts);
    worker.start();
    EXPECT_TRUE(worker.wait(180000));
    return worker.report();
}

TEST(BatchLearned, TheWorkerReusesLearnedStatisticsUntilABoxChanges) {
    if (!core::get_ffmpeg_exe()) GTEST_SKIP() << "ffmpeg not found";
    TempDir dir;
    const std::string learned_src = make_marked(dir, "learned.mp4", 40);
    const std::string other_src = dir.file("other.mp4");
    std::filesystem::copy_file(learned_src, other_src);
    const core::VideoInfo info = core::probe(learned_src);
    ASSERT_TRUE(info.ok()) << info.error;
    auto cache = std::make_shared<core::LearnedMarksCache>();
    const auto learned = core::learn_video_marks(*core::get_ffmpeg_exe(), learned_src, info, {BOX});
    ASSERT_NE(learned, nullptr);
    ASSERT_GT(learned->frames(), 0);
    cache->put(learned);

    // The learned video reads no first pass; a video never learned reads its own.
    const core::BatchReport first =
        run_batch({{learned_src, {BOX}}, {other_src, {BOX}}}, cache, dir.file("out1"));
    ASSERT_EQ(first.succeeded, 2);
    EXPECT_EQ(first.learn_frames, (std::vector<int>{0, learned->frames()}));
    EXPECT_EQ(cache->size(), 1u);  // still there for the next run

    // The same boxes again: reused again. A box moved: learned again, entry dropped.
    struct Row {
        const char* what;
        Region box;
        bool reused;
    };
    const Row rows[] = {
        {"same box", BOX, true},
        {"box moved", Region(BOX.x + 6, BOX.y, BOX.w, BOX.h), false},
        {"back to the learned box, entry gone", BOX, false},
    };
    int run = 2;
    for (const Row& row : rows) {
        const core::BatchReport r =
            run_batch({{learned_src, {row.box}}}, cache, dir.file("out" + std::to_string(run++)));
        ASSERT_EQ(r.succeeded, 1) << row.what;
        ASSERT_EQ(r.learn_frames.size(), 1u) << row.what;
        if (row.reused)
            EXPECT_EQ(r.learn_frames[0], 0) << row.what;
        else
            EXPECT_GT(r.learn_frames[0], 0) << row.what;
    }
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(child_process_count(), 0);
}

}  // namespace
