/*
 * Checks how the ffmpeg and ffprobe programs are located and how input arguments for them are
 * built. The lookup tests fill temporary folders with stub files and pass the search path as a
 * string, so they do not depend on the machine. One test does need both real tools installed. The
 * rest compare argument strings and format names and start no program.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/media/ffpaths.h"
#include "support/test_media.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of its statement, so the script is complete before its
// mode is replaced. owner_all includes the execute bit that the lookup requires.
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
    // The candidate folder does not exist here, so the lookup falls through to the search path.
    EXPECT_EQ(core::_locate_executable("ffmpeg", {dir.path() / "missing"}, path_env),
              (dir.path() / "onpath" / "ffmpeg").string());
}

TEST(FfPaths, SearchPathSkipsNonExecutablesAndEmptyEntries) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "a");
    std::ofstream(dir.path() / "a" / "ffprobe") << "not executable";
    fs::permissions(dir.path() / "a" / "ffprobe", fs::perms::owner_read | fs::perms::owner_write);
    make_executable(dir.path() / "b" / "ffprobe");
    // The leading and the doubled colon each produce an empty entry. The lookup must pass over
    // both, and over the non-executable file in a, to reach b.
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
    // The full result depends on the current directory, so only the start and the last seven
    // characters, "/-y.mp4", are compared.
    const std::string rel = core::ffmpeg_file_arg("-y.mp4");
    EXPECT_EQ(rel.rfind("file:/", 0), 0u) << rel;
    EXPECT_EQ(rel.substr(rel.size() - 7), "/-y.mp4");
}

TEST(FfPaths, EveryInputIsLimitedToPlainFilesInAcceptedContainers) {
    const auto a = core::ffmpeg_input_args("-odd name.mp4");
    // Stops the test here if the list is too short, since size() - 2 would wrap around below.
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], "-i");
    EXPECT_EQ(a.back(), core::ffmpeg_file_arg("-odd name.mp4"));
    // Looks up the argument following an option; an option in last place has no value and counts
    // as missing.
    auto value_of = [&](const std::string& option) {
        for (std::size_t i = 0; i + 1 < a.size(); ++i)
            if (a[i] == option) return a[i + 1];
        return std::string("(missing)");
    };
    EXPECT_EQ(value_of("-protocol_whitelist"), "file");
    EXPECT_EQ(value_of("-format_whitelist"), core::ACCEPTED_DEMUXERS);
    EXPECT_EQ(value_of("-max_pixels"), std::to_string(core::MAX_PICTURE_PIXELS));
}

TEST(FfPaths, AcceptedFormatsAreTheListedContainersByAnyOfTheirNames) {
    // Names must match whole: mpeg is accepted while mpegvideo is not. A comma-separated list of
    // aliases is accepted too, and an empty name is refused.
    const std::vector<std::pair<std::string, bool>> table = {
        {"mov,mp4,m4a,3gp,3g2,mj2", true},
        {"matroska,webm", true},
        {"avi", true},
        {"asf", true},
        {"flv", true},
        {"mpegts", true},
        {"mpeg", true},
        {"hls", false},
        {"concat", false},
        {"image2", false},
        {"mpegvideo", false},
        {"png_pipe", false},
        {"", false},
        {"tty", false},
    };
    for (const auto& [name, ok] : table) EXPECT_EQ(core::accepted_format(name), ok) << name;
}
