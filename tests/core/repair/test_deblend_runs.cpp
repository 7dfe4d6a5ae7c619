// Reading the sampled runs of the first pass: several seeking inputs per
// ffmpeg, two ffmpegs at once, every frame where it was asked for.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/media/yuv_frame.h"
#include "core/repair/deblend.h"
#include "support/test_media.h"

using core::LearnBudget;
using core::LearnRun;
using core::Region;
using testing_support::TempDir;

namespace {

constexpr int RATE = 25;
constexpr int FRAMES = 240;

// A clip whose frame n has luma n everywhere, stored losslessly with key
// frames every `gop` frames, so that every frame read names itself.
std::string numbered_clip(const TempDir& dir, const std::string& name, int gop) {
    testing_support::ClipSpec clip;
    clip.source = "color=c=black";
    clip.seconds = FRAMES / double(RATE);
    clip.rate = RATE;
    clip.extra_output_args = {"-vf",
                              "geq=lum='N':cb=128:cr=128",
                              "-c:v",
                              "libx264",
                              "-qp",
                              "0",
                              "-g",
                              std::to_string(gop),
                              "-keyint_min",
                              std::to_string(gop),
                              "-sc_threshold",
                              "0",
                              "-pix_fmt",
                              "yuv420p"};
    testing_support::make_clip(dir.file(name), clip);
    return dir.file(name);
}

// The numbers of the frames `runs` deliver, in the order they arrive.
std::vector<int> read_numbers(const std::string& path, const std::vector<LearnRun>& runs,
                              const LearnBudget& budget, std::vector<int>* given = nullptr) {
    const core::VideoInfo info = core::probe(path);
    EXPECT_TRUE(info.ok()) << info.error;
    std::vector<int> seen;
    const bool ok = core::_read_runs(
        *core::get_ffmpeg_exe(), path, info, cv::Rect(16, 16, 16, 8), runs, budget,
        [&](const core::YuvFrame& f, int n) {
            seen.push_back(f.y_row(0)[0]);
            if (given) given->push_back(n);
        },
        nullptr);
    EXPECT_TRUE(ok);
    return seen;
}

std::vector<int> span(int first, int count) {
    std::vector<int> v(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) v[static_cast<std::size_t>(k)] = first + k;
    return v;
}

std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

}  // namespace

TEST(DeblendRuns, EveryReaderInputIsAllowListedAndCutToItsRun) {
    const std::vector<LearnRun> runs{{10, 5, 0.4, true}, {50, 7, 2.02, false}, {90, 3, 3.6, true}};
    const auto a =
        core::_learn_runs_args("/tmp/in put.mp4", cv::Rect(2, 4, 6, 8), runs, "yuv420p", 3);
    const auto input = core::ffmpeg_input_args("/tmp/in put.mp4");
    std::vector<std::size_t> at;  // where each input's arguments begin
    for (std::size_t i = 0; i + input.size() <= a.size(); ++i)
        if (std::equal(input.begin(), input.end(), a.begin() + static_cast<long>(i)))
            at.push_back(i);
    ASSERT_EQ(at.size(), runs.size());
    EXPECT_EQ(std::count(a.begin(), a.end(), "-i"), 3);
    EXPECT_EQ(std::count(a.begin(), a.end(), "-noaccurate_seek"), 1);
    // Every input decodes on one thread (its run is short).
    EXPECT_EQ(std::count(a.begin(), a.end(), "-threads"), 3);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        ASSERT_GE(at[k], 2u);
        EXPECT_EQ(a[at[k] - 2], "-ss");
        EXPECT_EQ(a[at[k] - 3] == "-noaccurate_seek", !runs[k].accurate) << k;
    }
    EXPECT_EQ(a[at[1] - 1], "2.020000");
    const auto graph = std::find(a.begin(), a.end(), "-filter_complex");
    ASSERT_NE(graph, a.end());
    const std::string g = *(graph + 1);
    for (const char* part :
         {"[0:3]crop=6:8:2:4,", "trim=end_frame=5[r0]", "[1:3]crop=6:8:2:4,",
          "trim=end_frame=7[r1]", "trim=end_frame=3[r2]", "[r0][r1][r2]concat=n=3:v=1:a=0"})
        EXPECT_NE(g.find(part), std::string::npos) << part << " in " << g;
    EXPECT_EQ(a.back(), "pipe:1");
}

TEST(DeblendRuns, RunsLandWhereAsked) {
    TempDir dir;
    const std::string keyed = numbered_clip(dir, "keyed.mp4", RATE);
    const std::string sparse = numbered_clip(dir, "sparse.mp4", 1000);  // frame 0 only
    const std::vector<double> keys{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    core::SamplePlan plan;
    plan.first = 0;
    plan.last = FRAMES - 1;
    plan.run = 10;
    plan.period = 80;
    struct Case {
        const char* what;
        std::string path;
        std::vector<LearnRun> runs;
        LearnBudget budget;
        std::vector<int> frames;
    };
    const std::vector<Case> cases{
        {"on the key frames before the planned starts, one run per reader, two waves", keyed,
         core::_place_runs(plan, RATE, 0, keys), LearnBudget{.runs_per_reader = 1, .readers = 2},
         join({span(0, 10), span(75, 10), span(150, 10)})},
        {"sparse key frames: exact seeks", sparse, core::_place_runs(plan, RATE, 0, {0}),
         LearnBudget{.runs_per_reader = 8, .readers = 1},
         join({span(0, 10), span(80, 10), span(160, 10)})},
        {"unknown key frames, seeks from the key frame before",
         keyed,
         {{40, 6, 40.5 / RATE, false}, {130, 6, 130.5 / RATE, false}},
         LearnBudget{},
         join({span(25, 6), span(125, 6)})},
        {"a run past the end gives what the file holds",
         keyed,
         {{100, 4, 99.75 / RATE, true}, {235, 10, 234.75 / RATE, true}},
         LearnBudget{},
         join({span(100, 4), span(235, 5)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> given;
        EXPECT_EQ(read_numbers(c.path, c.runs, c.budget, &given), c.frames);
        // The numbers handed on are the runs' own, from each run's first frame.
        std::vector<int> expected_given;
        for (const LearnRun& r : c.runs)
            for (int k = 0; k < r.count && r.first + k < FRAMES; ++k)
                expected_given.push_back(r.first + k);
        EXPECT_EQ(given, expected_given);
    }
}

TEST(DeblendRuns, SpanShorterThanOneRunIsReadWhole) {
    TempDir dir;
    const std::string path = numbered_clip(dir, "keyed.mp4", RATE);
    const core::VideoInfo info = core::probe(path);
    ASSERT_TRUE(info.ok()) << info.error;
    // Active for 0.4 s (ten frames) from 6 s; every budget reads it by a seek.
    const Region box(8, 8, 24, 16, 6.0, 6.4);
    for (const LearnBudget& budget :
         {LearnBudget{.max_frames = 300, .run = 100, .seek_from = 0},
          LearnBudget{.max_frames = 4, .run = 20, .seek_from = 0}, core::short_job_budget(30)}) {
        SCOPED_TRACE(budget.max_frames);
        core::LearnBudget b = budget;
        b.seek_from = 0;
        const auto d = core::learn_marks(*core::get_ffmpeg_exe(), path, info, {box}, nullptr, b);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->plan().seek);
        EXPECT_EQ(d->plan().first, 150);
        EXPECT_EQ(d->plan().last, 159);
        EXPECT_EQ(d->frames_added(), 10);
        EXPECT_NE(d->model(0), nullptr);
    }
}

TEST(DeblendRuns, ShortJobsReadFewFramesInFewRuns) {
    for (int frames : {1, 30, 150, 1000}) {
        const LearnBudget b = core::short_job_budget(frames);
        EXPECT_GE(b.max_frames, 60);
        EXPECT_LE(b.max_frames, LearnBudget{}.max_frames);
        EXPECT_LE(b.max_frames, std::max(60, frames));
        // Four runs at most, all read by the first readers.
        EXPECT_LE((b.max_frames + b.run - 1) / b.run, 4);
        EXPECT_GE(b.runs_per_reader * b.readers, 4);
        EXPECT_FALSE(b.exact_starts);
    }
}

TEST(DeblendRuns, WholeRunsSampleInShortRunsUnlessTheySeek) {
    const LearnBudget b = core::full_job_budget();
    const std::vector<Region> box = {Region(8, 8, 30, 20)};
    const cv::Size size(320, 240);
    // Ten seconds: every frame, in one pass.
    const core::Deblender all(box, size, 30, 10.0, b);
    EXPECT_FALSE(all.plan().seek);
    EXPECT_EQ(all.plan().count(), 300);
    // Forty seconds, read in one pass: sampled in short runs.
    const core::Deblender one_pass(box, size, 30, 40.0, b);
    EXPECT_FALSE(one_pass.plan().seek);
    EXPECT_EQ(one_pass.plan().run, 5);
    EXPECT_LE(one_pass.plan().count(), b.max_frames);
    EXPECT_GE(one_pass.plan().count(), b.max_frames - 10);
    // Twenty minutes, read by seeks: planned in runs of ten, each one input
    // (shortened where the key frames allow, see below).
    const core::Deblender seeking(box, size, 30, 1200.0, b);
    EXPECT_TRUE(seeking.plan().seek);
    EXPECT_EQ(seeking.plan().run, 10);
    EXPECT_LE(seeking.plan().count(), b.max_frames);
    EXPECT_GE(seeking.plan().count(), b.max_frames - 10);
}

// Read by seeks, the runs get shorter (more moments of the video) where the
// key frames let them start on their own key frame, and stay long where a
// shorter run would decode from a key frame far back.
TEST(DeblendRuns, SeekRunsShortenWhereKeyFramesAreDense) {
    const LearnBudget b = core::full_job_budget();
    ASSERT_GT(b.seek_run_min, 0);
    ASSERT_LT(b.seek_run_min, b.seek_run);
    const auto keys_every = [](int frames, int span, double fps) {
        std::vector<double> k;
        for (int n = 0; n < span; n += frames) k.push_back(n / fps);
        return k;
    };
    struct Case {
        const char* what;
        double seconds;
        int width, height;
        int key_every;  // frames
        int shortest;   // run length expected, at least
        int longest;    // and at most
    };
    const Case cases[] = {
        // Two hours, key frames every two seconds: a key frame for every run.
        {"2 h 1080p, 2-s GOP", 7200, 1920, 1080, 60, b.seek_run_min, b.seek_run - 1},
        // One minute with key frames every two seconds: as many key frames
        // as runs of ten; shorter runs would decode 1080p frames in vain.
        {"60 s 1080p, 2-s GOP", 60, 1920, 1080, 60, b.seek_run, b.seek_run},
        // Twenty minutes with key frames every eight seconds: one for every run.
        {"20 min 1080p, 8-s GOP", 1200, 1920, 1080, 250, b.seek_run_min, b.seek_run - 1},
        // Small frames cost little to decode in vain.
        {"17 s 640x480, 1-s GOP", 17.4, 640, 480, 30, b.seek_run_min, b.seek_run - 1},
    };
    for (const Case& c : cases) {
        const core::Deblender d({Region(8, 8, 30, 20)}, cv::Size(c.width, c.height), 30, c.seconds,
                                LearnBudget{b.max_frames, b.run, 0, b.runs_per_reader, b.readers,
                                            true, b.seek_run, b.seek_run_min});
        const core::SamplePlan& plan = d.plan();
        ASSERT_TRUE(plan.seek) << c.what;
        const auto keys = keys_every(c.key_every, plan.last + 1, 30);
        const int run = core::_seek_run_length(plan, b.seek_run_min, plan.run, b.max_frames, 30, 0,
                                               keys, double(c.width) * c.height,
                                               core::_seek_input_pixels(c.seconds));
        EXPECT_GE(run, c.shortest) << c.what;
        EXPECT_LE(run, c.longest) << c.what;
        // Whatever the length, the sample keeps to the budget.
        const core::SamplePlan chosen = core::_resampled(plan, run, b.max_frames);
        EXPECT_EQ(chosen.run, run) << c.what;
        EXPECT_LE(chosen.count(), b.max_frames) << c.what;
        EXPECT_GE(chosen.count(), b.max_frames - 2 * run) << c.what;
    }
    // Without a shortest length, or without room below the longest, runs keep
    // their length; a span within the budget is not resampled.
    const core::Deblender d({Region(8, 8, 30, 20)}, cv::Size(1920, 1080), 30, 7200, b);
    const auto keys = keys_every(60, d.plan().last + 1, 30);
    EXPECT_EQ(core::_seek_run_length(d.plan(), 0, 10, 300, 30, 0, keys, 2e6, 1e7), 10);
    EXPECT_EQ(core::_seek_run_length(d.plan(), 10, 10, 300, 30, 0, keys, 2e6, 1e7), 10);
    core::SamplePlan small;
    small.first = 0;
    small.last = 199;
    EXPECT_EQ(core::_resampled(small, 5, 300).period, small.period);
    // An exact seek costs the frames from its key frame; one on it does not.
    const std::vector<core::LearnRun> on_key = {{60, 10, 2.0, false}};
    const std::vector<core::LearnRun> past_key = {{90, 10, 3.0, true}};
    const std::vector<double> k = {0.0, 2.0};
    EXPECT_DOUBLE_EQ(core::_seek_cost(on_key, 30, 0, k, 1.0, 100.0), 110.0);
    EXPECT_DOUBLE_EQ(core::_seek_cost(past_key, 30, 0, k, 1.0, 100.0), 140.0);
}

// The one-pass read runs on a thread of its own: a cancel stops the pass at
// the next frame and leaves no reader behind.
TEST(DeblendRuns, OnePassStopsAtTheNextFrameWhenCancelled) {
    TempDir dir;
    const std::string path = numbered_clip(dir, "numbered.mp4", RATE);
    const core::VideoInfo info = core::probe(path);
    ASSERT_TRUE(info.ok()) << info.error;
    const int children = testing_support::child_process_count();
    std::atomic<bool> cancel = false;
    int seen = 0;
    const auto d = core::learn_marks(*core::get_ffmpeg_exe(), path, info, {Region(8, 8, 24, 16)},
                                     &cancel, LearnBudget{}, [&](int done, int) {
                                         seen = done;
                                         if (done == 20) cancel = true;
                                     });
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(seen, 20);
    EXPECT_EQ(testing_support::child_process_count(), children);
    // Not cancelled, the same pass reads every frame.
    cancel = false;
    const auto whole = core::learn_marks(*core::get_ffmpeg_exe(), path, info,
                                         {Region(8, 8, 24, 16)}, &cancel, LearnBudget{});
    ASSERT_NE(whole, nullptr);
    EXPECT_FALSE(whole->plan().seek);
    EXPECT_EQ(whole->frames_added(), FRAMES);
}
