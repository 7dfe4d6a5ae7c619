// The private per-user folder for the program's temporary files.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "support/scoped_env.h"
#include "support/test_media.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace platform = core::platform;

namespace {
// Permission bits of the entry itself, as lstat does not follow links. A missing entry gives 0,
// which can never equal the 0700 expected by the tests.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
}  // namespace

TEST(PrivateUserDir, CreatedForTheOwnerOnlyInTheRuntimeFolder) {
    TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    const auto dir = platform::private_user_dir("Clearframe_test");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, runtime.path() / "Clearframe_test");
    EXPECT_EQ(mode_of(*dir), 0700u);

    // A folder of ours that others could enter is closed again.
    fs::permissions(*dir, fs::perms::all);
    // The second call meets an existing folder with mode 0777. It must accept it, since it is
    // ours, and also bring it back to 0700 instead of returning it as found.
    const auto again = platform::private_user_dir("Clearframe_test");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(PrivateUserDir, FallsBackToTheCacheFolder) {
    TempDir home;
    // With both XDG variables unset, only HOME is left to build the path from. The new home has no
    // .cache yet, so that level has to be created as well.
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv env("HOME", home.path().string());
    const auto dir = platform::private_user_dir("Clearframe_test");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, home.path() / ".cache" / "Clearframe_test");
    EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(PrivateUserDir, RefusesALinkOrAFile) {
    TempDir runtime, elsewhere;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    // The link leads to a real folder, so a check that followed links would accept it.
    fs::create_directory_symlink(elsewhere.path(), runtime.path() / "linked");
    const auto linked = platform::private_user_dir("linked");
    EXPECT_FALSE(linked);
    EXPECT_NE(linked.error().find("is a link"), std::string::npos) << linked.error();
    // The refusal comes before anything is written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    std::ofstream(runtime.path() / "plain") << "x";
    const auto plain = platform::private_user_dir("plain");
    EXPECT_FALSE(plain);
    EXPECT_NE(plain.error().find("is not a folder"), std::string::npos) << plain.error();
}

// Past the skip the process has the rights to change owners, so plain access permissions would not
// stop it: the refusal has to come from comparing the owner.
TEST(PrivateUserDir, RefusesAFolderOfAnotherAccount) {
    TempDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path theirs = runtime.path() / "theirs";
    fs::create_directory(theirs);
    // Handing a folder to another account needs the rights of an administrator.
    if (::chown(theirs.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot change owners here";
    const auto dir = platform::private_user_dir("theirs");
    EXPECT_FALSE(dir);
    EXPECT_NE(dir.error().find("belongs to another account"), std::string::npos) << dir.error();
}
