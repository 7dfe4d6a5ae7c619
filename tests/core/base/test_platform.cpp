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
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
}  // namespace

TEST(PrivateUserDir, CreatedForTheOwnerOnlyInTheRuntimeFolder) {
    TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    std::string error;
    const auto dir = platform::private_user_dir("Clearframe_test", error);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(*dir, runtime.path() / "Clearframe_test");
    EXPECT_EQ(mode_of(*dir), 0700u);

    // A folder of ours that others could enter is closed again.
    fs::permissions(*dir, fs::perms::all);
    ASSERT_TRUE(platform::private_user_dir("Clearframe_test", error)) << error;
    EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(PrivateUserDir, FallsBackToTheCacheFolder) {
    TempDir home;
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv env("HOME", home.path().string());
    std::string error;
    const auto dir = platform::private_user_dir("Clearframe_test", error);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(*dir, home.path() / ".cache" / "Clearframe_test");
    EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(PrivateUserDir, RefusesALinkOrAFile) {
    TempDir runtime, elsewhere;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    fs::create_directory_symlink(elsewhere.path(), runtime.path() / "linked");
    std::string error;
    EXPECT_FALSE(platform::private_user_dir("linked", error));
    EXPECT_NE(error.find("is a link"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    std::ofstream(runtime.path() / "plain") << "x";
    error.clear();
    EXPECT_FALSE(platform::private_user_dir("plain", error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;
}

TEST(PrivateUserDir, RefusesAFolderOfAnotherAccount) {
    TempDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path theirs = runtime.path() / "theirs";
    fs::create_directory(theirs);
    // Handing a folder to another account needs the rights of an administrator.
    if (::chown(theirs.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot change owners here";
    std::string error;
    EXPECT_FALSE(platform::private_user_dir("theirs", error));
    EXPECT_NE(error.find("belongs to another account"), std::string::npos) << error;
}
