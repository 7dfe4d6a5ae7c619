// Two runs at once must not see each other: the window's 5-second preview may
// start while a batch is running, on the same video with the same boxes.
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/media/ffpaths.h"
#include "core/pipeline/video_engine.h"
#include "support/test_media.h"

namespace {

using core::Region;
using testing_support::TempDir;

// A file that cannot be opened gives an empty string, so two missing files would compare equal.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Each job runs alone first to give a reference, then both run at once and must write the same
// bytes as before. State shared between runs would show up as a difference.
TEST(ConcurrentRuns, PreviewDuringABatchRunChangesNeitherOutput) {
    if (!core::get_ffmpeg_exe()) GTEST_SKIP() << "ffmpeg not found";
    TempDir dir;
    testing_support::ClipSpec clip;
    clip.width = 160;
    clip.height = 120;
    clip.seconds = 3;
    clip.rate = 25;
    clip.source = "testsrc2";  // moving texture: Smart Fill's memory matters
    const std::string src = dir.file("in.mp4");
    testing_support::make_clip(src, clip);

    const std::vector<Region> boxes = {Region(20, 20, 50, 30), Region(90, 70, 40, 25)};
    // Jobs differ in their destination alone; source, boxes, mode and strength are the same, which
    // gives shared state the best chance to collide.
    const auto batch_job = [&](const std::string& name) {
        core::Job job;
        job.source = src;
        job.destination = dir.file(name);
        job.boxes = boxes;
        job.mode = core::RemovalMode::smart_fill;
        job.strength = 60;
        return job;
    };

    // Each run alone.
    const core::Result batch_alone = core::process_video(batch_job("batch_alone.mp4"));
    ASSERT_TRUE(batch_alone.ok) << batch_alone.error;
    // 3 seconds at 25 frames per second.
    ASSERT_EQ(batch_alone.frames, 75);
    const core::Result preview_alone = core::preview_clip(batch_job("preview_alone.mp4"));
    ASSERT_TRUE(preview_alone.ok) << preview_alone.error;

    // Both at once, started together; the preview reports its progress as
    // the window's does, the batch checks its cancel flag.
    std::atomic<int> ready{0};
    // Each thread adds itself and spins until both have arrived, so neither run gets a head start.
    const auto wait_for_both = [&] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
    };
    core::Result batch_r;
    core::Result preview_r;
    // Stays false throughout; the batch gets a flag to check but is not stopped.
    std::atomic<bool> never{false};
    std::thread batch([&] {
        wait_for_both();
        core::RunObserver observer;
        observer.cancel = &never;
        batch_r = core::process_video(batch_job("batch.mp4"), observer);
    });
    std::thread preview([&] {
        wait_for_both();
        int last = 0;
        core::RunObserver observer;
        observer.on_progress = [&](int done, int) { last = done; };
        preview_r = core::preview_clip(batch_job("preview.mp4"), core::PREVIEW_SECONDS, observer);
        EXPECT_EQ(last, preview_r.frames);
    });
    // The threads write plain result variables, so both joins must come before the first read.
    batch.join();
    preview.join();
    ASSERT_TRUE(batch_r.ok) << batch_r.error;
    ASSERT_TRUE(preview_r.ok) << preview_r.error;
    EXPECT_EQ(batch_r.frames, batch_alone.frames);
    EXPECT_EQ(preview_r.frames, preview_alone.frames);

    const std::string batch_bytes = read_bytes(dir.file("batch.mp4"));
    const std::string preview_bytes = read_bytes(dir.file("preview.mp4"));
    // Rules out a match between two empty reads.
    ASSERT_FALSE(batch_bytes.empty());
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole videos.
    EXPECT_TRUE(batch_bytes == read_bytes(dir.file("batch_alone.mp4")));
    EXPECT_TRUE(preview_bytes == read_bytes(dir.file("preview_alone.mp4")));
}
