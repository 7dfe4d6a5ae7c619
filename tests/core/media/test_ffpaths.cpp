#include <fstream>

#include <gtest/gtest.h>

#include "core/media/ffpaths.h"
#include "support/test_media.h"

namespace fs = std::filesystem;

namespace {

void make_executable(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

TEST(FfPaths, CandidateFolderWinsOverSearchPath) {
    testing_support::TempDir dir;
    make_executable(dir.path() / "bundled" / "ffmpeg");
    make_executable(dir.path() / "onpath" / "ffmpeg");
    const std::string path_env = (dir.path() / "onpath").string();
    EXPECT_EQ(core::_locate_executable("ffmpeg", {dir.path() / "bundled"}, path_env),
              (dir.path() / "bundled" / "ffmpeg").string());
    EXPECT_EQ(core::_locate_executable("ffmpeg", {dir.path() / "missing"}, path_env),
              (dir.path() / "onpath" / "ffmpeg").string());
}

TEST(FfPaths, SearchPathSkipsNonExecutablesAndEmptyEntries) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "a");
    std::ofstream(dir.path() / "a" / "ffprobe") << "not executable";
    fs::permissions(dir.path() / "a" / "ffprobe", fs::perms::owner_read | fs::perms::owner_write);
    make_executable(dir.path() / "b" / "ffprobe");
    const std::string env = ":" + (dir.path() / "a").string() + "::" + (dir.path() / "b").string();
    EXPECT_EQ(core::_locate_executable("ffprobe", {}, env),
              (dir.path() / "b" / "ffprobe").string());
    EXPECT_FALSE(core::_locate_executable("ffprobe", {}, ""));
}

TEST(FfPaths, SystemToolsAreFoundAndRun) {
    EXPECT_TRUE(core::get_ffmpeg_exe());
    EXPECT_TRUE(core::get_ffprobe_exe());
    EXPECT_TRUE(core::check_ffmpeg());
}

TEST(FfPaths, FileArgumentIsAlwaysAnAbsolutePlainFile) {
    EXPECT_EQ(core::ffmpeg_file_arg("/videos/-i.mp4"), "file:/videos/-i.mp4");
    EXPECT_EQ(core::ffmpeg_file_arg("/videos/concat:a.mp4"), "file:/videos/concat:a.mp4");
    const std::string rel = core::ffmpeg_file_arg("-y.mp4");
    EXPECT_EQ(rel.rfind("file:/", 0), 0u) << rel;
    EXPECT_EQ(rel.substr(rel.size() - 7), "/-y.mp4");
}
