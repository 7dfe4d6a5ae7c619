// Output folders others may write to: the unfinished output cannot be swapped
// for a link, a finished file is never replaced by surprise, and the output's
// mode is the one the user's umask gives.
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/batch/tasks.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "support/jobs.h"
#include "support/test_media.h"

using core::Region;
using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777u;
}

void make_small_clip(const std::string& path, int width = 64, int height = 48) {
    ClipSpec c;
    c.width = width;
    c.height = height;
    c.seconds = 1;
    testing_support::make_clip(path, c);
}

// The run's entry in the output folder while it works.
fs::path partial_entry(const fs::path& dir) {
    const auto found = testing_support::files_with_prefix(dir, ".part-");
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
}

// Restores the umask however the test ends.
struct ScopedUmask {
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

class OutputSafety : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::use_private_temp_dir(); }
    void TearDown() override {
        for (const fs::path& d : _watched)
            EXPECT_TRUE(testing_support::files_with_prefix(d, ".part-").empty()) << d;
    }
    std::vector<fs::path> _watched;
};

}  // namespace

// Someone who may rename entries in the output folder swaps the run's entry
// for a link while the run works. Whatever the link points at stays as it was.
TEST_F(OutputSafety, SwappingTheUnfinishedOutputForALinkReachesNothing) {
    struct Swap {
        const char* label;
        // Replaces `entry` (moved aside first) so that writes go to `victim`.
        std::function<void(const fs::path& entry, const fs::path& victim, const fs::path& lair)>
            plant;
    };
    const std::vector<Swap> table = {
        {"the entry becomes a link to the private file",
         [](const fs::path& entry, const fs::path& victim, const fs::path&) {
             fs::create_symlink(victim, entry);
         }},
        {"the entry becomes a link to a folder whose output name links to the private file",
         [](const fs::path& entry, const fs::path& victim, const fs::path& lair) {
             fs::create_directory(lair);
             fs::create_symlink(victim, lair / "output.mp4");
             fs::create_symlink(lair, entry);
         }},
    };
    for (const Swap& swap : table) {
        SCOPED_TRACE(swap.label);
        TempDir shared;
        TempDir home;
        _watched.clear();
        make_small_clip(home.file("in.mp4"));
        const fs::path victim = home.path() / "diary.txt";
        std::ofstream(victim) << "private words";
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path dst = shared.path() / "out.mp4";
        bool swapped = false;
        const core::Result r = core::process_video(
            testing_support::make_job(home.file("in.mp4"), dst.string(), {Region(0, 0, 8, 8)},
                                      core::RemovalMode::blur, 10),
            testing_support::observe([&](int done, int) {
                if (done != 1) return;
                const fs::path entry = partial_entry(shared.path());
                if (entry.empty()) return;
                fs::rename(entry, shared.path() / "moved-away");
                swap.plant(entry, victim, shared.path() / "lair");
                swapped = true;
            }));
        ASSERT_TRUE(swapped);
        EXPECT_EQ(read_text(victim), "private words");
        EXPECT_EQ(mode_of(victim), 0600u);
        // The run wrote its own file, an ordinary one, or nothing.
        if (r.ok) {
            EXPECT_FALSE(fs::is_symlink(dst));
            EXPECT_TRUE(fs::is_regular_file(dst));
            EXPECT_TRUE(core::probe(dst.string()).ok());
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dst)));
        }
    }
}

// Two jobs finish onto one name (two batches with the same folder): the one
// that finishes second never replaces the first one's file silently.
TEST_F(OutputSafety, ASecondJobFinishingOntoTheSameNameReplacesNothingUnasked) {
    struct Case {
        const char* label;
        bool replace;
        bool rename;
        bool second_ok;
        const char* first_at;   // the name holding the 64x48 clip at the end
        const char* second_at;  // the name holding the 96x64 clip, if any
    };
    const std::vector<Case> table = {
        {"no overwriting asked: the second fails", false, false, false, "out.mp4", nullptr},
        {"the naming rule applied again", false, true, true, "out.mp4", "out_1.mp4"},
        {"overwriting asked", true, false, true, nullptr, "out.mp4"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        _watched = {dir.path()};
        make_small_clip(dir.file("a.mp4"), 64, 48);
        make_small_clip(dir.file("b.mp4"), 96, 64);
        const std::string dst = dir.file("out.mp4");
        const core::Result first = core::process_video(testing_support::make_job(
            dir.file("a.mp4"), dst, {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 10));
        ASSERT_TRUE(first.ok) << first.error;
        core::Job second = testing_support::make_job(dir.file("b.mp4"), dst, {Region(0, 0, 8, 8)},
                                                     core::RemovalMode::blur, 10);
        second.replace_existing = c.replace;
        std::vector<std::string> asked;
        if (c.rename)
            second.next_name = [&](const std::string& taken) -> std::optional<std::string> {
                asked.push_back(taken);
                return dir.file("out_" + std::to_string(asked.size()) + ".mp4");
            };
        const core::Result r = core::process_video(second);
        EXPECT_EQ(r.ok, c.second_ok) << r.error;
        if (!c.second_ok) {
            EXPECT_NE(r.error.find("out.mp4 appeared while the video was processed"),
                      std::string::npos)
                << r.error;
        }
        if (c.first_at) {
            EXPECT_EQ(core::probe(dir.file(c.first_at)).width, 64);
        }
        if (c.second_at) {
            EXPECT_EQ(core::probe(dir.file(c.second_at)).width, 96);
            EXPECT_EQ(r.output, dir.file(c.second_at));
        }
        EXPECT_EQ(asked.size(), c.rename ? 1u : 0u);
    }
}

// The same through the batch: a file that takes the chosen name during the
// run is treated by the batch's if-exists rule.
TEST_F(OutputSafety, ABatchAppliesItsNamingRuleToANameTakenDuringTheRun) {
    struct Case {
        std::string_view policy;
        int successes;
        const char* output;  // where the batch's video is at the end
        bool planted_kept;   // the planted file is still at out/in_processed.mp4
    };
    const std::vector<Case> table = {
        {core::DUP_RENAME, 1, "in_processed_1.mp4", true},
        {core::DUP_SKIP, 0, nullptr, true},
        {core::DUP_OVERWRITE, 1, "in_processed.mp4", false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(std::string(c.policy));
        TempDir dir;
        const fs::path out = dir.path() / "out";
        fs::create_directory(out);
        _watched = {out};
        make_small_clip(dir.file("in.mp4"));
        core::OutputOptions opts;
        opts.out_dir = out.string();
        opts.dup_policy = std::string(c.policy);
        core::BatchParams params;
        params.mode = core::RemovalMode::blur;
        core::BatchWorker worker({{dir.file("in.mp4"), {Region(0, 0, 8, 8)}}}, params, opts);
        int successes = -1;
        bool planted = false;
        QObject::connect(
            &worker, &core::BatchWorker::sig_frames, &worker,
            [&](int done, int) {
                if (done != 1 || planted) return;
                std::ofstream(out / "in_processed.mp4") << "someone else's";
                planted = true;
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &core::BatchWorker::sig_finished, &worker,
            [&](int, int ok, const QStringList&) { successes = ok; }, Qt::DirectConnection);
        worker.start();
        ASSERT_TRUE(worker.wait(60000));
        ASSERT_TRUE(planted);
        EXPECT_EQ(successes, c.successes);
        EXPECT_EQ(read_text(out / "in_processed.mp4") == "someone else's", c.planted_kept);
        if (c.output) {
            EXPECT_EQ(core::probe((out / c.output).string()).width, 64) << c.output;
        }
    }
}

// The finished file has the mode any new file of the user's gets.
TEST_F(OutputSafety, TheOutputsModeFollowsTheUmask) {
    const std::vector<std::pair<mode_t, unsigned>> table = {
        {022, 0644}, {027, 0640}, {077, 0600}, {002, 0664}};
    TempDir dir;
    _watched = {dir.path()};
    make_small_clip(dir.file("in.mp4"));
    for (const auto& [mask, expected] : table) {
        SCOPED_TRACE(mask);
        const std::string dst = dir.file("out" + std::to_string(mask) + ".mp4");
        core::Result r;
        {
            ScopedUmask scoped(mask);
            r = core::process_video(testing_support::make_job(
                dir.file("in.mp4"), dst, {Region(0, 0, 8, 8)}, core::RemovalMode::blur, 10));
        }
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(mode_of(dst), expected);
    }
}
