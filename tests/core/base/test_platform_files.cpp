// Private working folders and moves that never replace by surprise.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/platform.h"
#include "support/test_media.h"

namespace p = core::platform;
namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// A file that cannot be opened reads as an empty string, so comparing with the expected text fails
// without a separate check.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps the set-id and sticky bits too, so an unexpected one breaks the comparison. If lstat
// fails, the failure is recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777u;
}

}  // namespace

TEST(PlatformFiles, MoveFileReplacesOnlyWhenAsked) {
    struct Case {
        const char* label;
        bool target_exists;
        bool replace;
        p::MoveResult expected;
        const char* target_after;
    };
    const std::vector<Case> table = {
        {"free name", false, false, p::MoveResult::moved, "new"},
        {"taken name, no replacing", true, false, p::MoveResult::exists, "old"},
        {"taken name, replacing asked", true, true, p::MoveResult::moved, "new"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the move.
        std::ofstream(dir.path() / "from") << "new";
        if (c.target_exists) std::ofstream(dir.path() / "to") << "old";
        std::string error;
        EXPECT_EQ(p::move_file(dir.path() / "from", dir.path() / "to", c.replace, &error),
                  c.expected)
            << error;
        EXPECT_EQ(read_text(dir.path() / "to"), c.target_after);
        // What was not moved is still there to be dealt with.
        EXPECT_EQ(fs::exists(dir.path() / "from"), c.expected != p::MoveResult::moved);
    }
    // A link at the name counts as taken too, and is not followed.
    TempDir dir;
    std::ofstream(dir.path() / "from") << "new";
    std::ofstream(dir.path() / "target") << "kept";
    fs::create_symlink(dir.path() / "target", dir.path() / "to");
    // The error argument can be left out.
    EXPECT_EQ(p::move_file(dir.path() / "from", dir.path() / "to", false), p::MoveResult::exists);
    EXPECT_EQ(read_text(dir.path() / "target"), "kept");
}

TEST(PlatformFiles, APrivateDirIsReachedThroughItsDescriptorWhateverItsNameBecomes) {
    TempDir shared;
    TempDir elsewhere;
    auto made = p::PrivateDir::create(shared.path(), ".part-");
    ASSERT_TRUE(made) << made.error();
    // Taken out of the Expected so that the reset below destroys the folder object at a chosen
    // moment, while the test can still look at what remains.
    std::unique_ptr<p::PrivateDir> dir = std::move(*made);
    const fs::path entry = dir->path();
    EXPECT_EQ(entry.parent_path(), shared.path());
    // rfind with position 0 finds the prefix only at the very start of the name.
    EXPECT_EQ(entry.filename().string().rfind(".part-", 0), 0u);
    EXPECT_EQ(mode_of(entry), 0700u);

    // The entry is renamed away and a link to another folder put in its place.
    fs::rename(entry, shared.path() / "moved");
    fs::create_symlink(elsewhere.path(), entry);
    // child_path goes through the open descriptor, not the name. The file therefore lands in the
    // folder now called "moved", and not where the link points.
    std::ofstream(dir->child_path("out.mp4")) << "video";
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(read_text(shared.path() / "moved" / "out.mp4"), "video");

    std::string error;
    EXPECT_TRUE(dir->set_mode("out.mp4", 0640, &error)) << error;
    EXPECT_EQ(mode_of(shared.path() / "moved" / "out.mp4"), 0640u);
    fs::create_symlink(elsewhere.path() / "x", shared.path() / "moved" / "link");
    EXPECT_FALSE(dir->set_mode("link", 0644, &error));  // a link is never followed

    // Must come before the reset, which deletes whatever is still inside. The target lies in the
    // shared folder, so the file outlives its private one.
    EXPECT_EQ(dir->move_out("out.mp4", shared.path() / "final.mp4", false, &error),
              p::MoveResult::moved)
        << error;
    EXPECT_EQ(read_text(shared.path() / "final.mp4"), "video");

    // Going away, it empties the folder and leaves the planted link alone.
    dir.reset();
    // The contents are gone, including the link made above, but the renamed folder itself is still
    // there: is_empty would throw if it were missing.
    EXPECT_TRUE(fs::is_empty(shared.path() / "moved"));
    EXPECT_TRUE(fs::is_symlink(entry));
}

TEST(PlatformFiles, APrivateDirLeavesNothingBehind) {
    TempDir shared;
    // Declared outside the block so the name can be checked after the folder's owner is gone.
    fs::path entry;
    {
        // Owns the folder; leaving the block destroys it and removes both files and the folder
        // itself.
        auto made = p::PrivateDir::create(shared.path(), ".part-");
        ASSERT_TRUE(made) << made.error();
        entry = (*made)->path();
        std::ofstream((*made)->child_path("a")) << "1";
        std::ofstream((*made)->child_path("b")) << "2";
    }
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::is_empty(shared.path()));
    // A missing parent is an error, not something to create.
    EXPECT_FALSE(p::PrivateDir::create(shared.path() / "missing", ".part-"));
}

TEST(PlatformFiles, NewFilesModeIsTheUmasksComplement) {
    // The expected mode is 0666 without the bits of the mask: 022 leaves 0644, 077 leaves 0600 and
    // 0 leaves all of 0666.
    for (const auto& [mask, mode] :
         std::vector<std::pair<mode_t, unsigned>>{{022, 0644}, {077, 0600}, {0, 0666}}) {
        // The mask belongs to the whole process, so both values are read first and the old mask is
        // put back before any check runs. The mask is read before the mode, so a reader that left
        // it changed could show up in got_mode.
        const mode_t old = ::umask(mask);
        const unsigned got_mask = p::file_creation_mask();
        const unsigned got_mode = p::new_file_mode();
        ::umask(old);
        EXPECT_EQ(got_mask, static_cast<unsigned>(mask));
        EXPECT_EQ(got_mode, mode);
    }
}
