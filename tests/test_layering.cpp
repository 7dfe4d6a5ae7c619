// The source tree's include rule: every engine and window file sits in a subsystem folder, and
// a folder includes only itself and the folders below it. core/ never includes ui/.
//
//   core:  base  <-  i18n, media  <-  repair, watermark, detect  <-  pipeline  <-  batch
//   ui:    base  <-  panels, video  <-  window          (ui may include any of core)
//
// Folders on the same level do not include each other. A new folder must be given its level
// here before anything may include it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::map<std::string, int>& levels(const std::string& package) {
    static const std::map<std::string, int> core = {
        {"base", 0},      {"i18n", 1},   {"media", 1},    {"repair", 2},
        {"watermark", 2}, {"detect", 2}, {"pipeline", 3}, {"batch", 4},
    };
    static const std::map<std::string, int> ui = {
        {"base", 0}, {"panels", 1}, {"video", 1}, {"window", 2}};
    static const std::map<std::string, int> none;
    if (package == "core") return core;
    if (package == "ui") return ui;
    return none;
}

struct Place {
    std::string package;  // "core", "ui" or anything else
    std::string folder;   // first folder below the package; empty for a file at its top
};

Place place_of(const std::string& path) {
    const auto first = path.find('/');
    if (first == std::string::npos) return {path, ""};
    const auto second = path.find('/', first + 1);
    if (second == std::string::npos) return {path.substr(0, first), ""};
    return {path.substr(0, first), path.substr(first + 1, second - first - 1)};
}

// Why `from` (a source path relative to the root) may not include `to` (the include's text);
// nothing when it may.
std::optional<std::string> violation(const std::string& from, const std::string& to) {
    const Place src = place_of(from);
    if (src.package != "core" && src.package != "ui") return std::nullopt;
    const auto& src_levels = levels(src.package);
    if (!src_levels.count(src.folder))
        return from + " is not inside a known " + src.package + "/ subsystem folder";
    if (to.find('/') == std::string::npos)
        return "includes keep the full path from the root (\"" + to + "\")";
    const Place dst = place_of(to);
    if (dst.package != "core" && dst.package != "ui") return std::nullopt;  // e.g. "opencv2/..."
    if (src.package == "core" && dst.package == "ui") return "the engine never includes ui/";
    const auto& dst_levels = levels(dst.package);
    if (!dst_levels.count(dst.folder)) return to + " is not inside a known subsystem folder";
    if (dst.package != src.package) return std::nullopt;  // ui including core
    if (dst.folder == src.folder) return std::nullopt;
    if (dst_levels.at(dst.folder) < src_levels.at(src.folder)) return std::nullopt;
    return src.package + "/" + src.folder + " may not include " + dst.package + "/" + dst.folder +
           " (same or higher level)";
}

TEST(IncludeLayers, RuleTable) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    const Case cases[] = {
        {"core/repair/remover.cpp", "core/repair/remover.h", true},
        {"core/repair/deblend_pass.cpp", "core/media/video_info.h", true},
        {"core/pipeline/video_engine.cpp", "core/repair/remover.h", true},
        {"core/batch/tasks.cpp", "core/pipeline/video_engine.h", true},
        {"core/watermark/fonts.cpp", "core/i18n/i18n.h", true},
        {"core/media/video_info.cpp", "core/repair/remover.h", false},     // upwards
        {"core/watermark/watermark.cpp", "core/repair/remover.h", false},  // sideways
        {"core/i18n/i18n.cpp", "core/media/ffpaths.h", false},             // sideways
        {"core/base/text.cpp", "core/i18n/i18n.h", false},
        {"core/media/ffpaths.cpp", "ui/base/dialogs.h", false},
        {"core/remover.cpp", "core/base/text.h", false},  // not in a folder
        {"core/media/yuv_frame.cpp", "yuv_frame.h", false},
        {"core/media/yuv_frame.cpp", "core/gpu/cuda.h", false},  // unknown folder
        {"ui/window/main_window.cpp", "ui/video/player.h", true},
        {"ui/video/player.cpp", "ui/base/theme.h", true},
        {"ui/video/player.cpp", "ui/panels/panels.h", false},
        {"ui/panels/panels.cpp", "ui/window/main_window.h", false},
        {"ui/panels/panels.cpp", "core/batch/tasks.h", true},
        {"app/startup.cpp", "ui/window/main_window.h", true},
        {"tests/core/media/test_ffpaths.cpp", "core/media/ffpaths.h", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!violation(c.from, c.to).has_value(), c.allowed) << c.from << " -> " << c.to;
}

TEST(IncludeLayers, SourceTreeFollowsTheRule) {
    const fs::path root = CLEARFRAME_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "core")) << root;
    const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::size_t files = 0;
    std::size_t includes = 0;
    for (const char* package : {"core", "ui"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / package)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            ++files;
            const std::string from = fs::relative(entry.path(), root).generic_string();
            if (!levels(package).count(place_of(from).folder)) {
                ADD_FAILURE() << from << " is not inside a known " << package << "/ folder";
                continue;
            }
            std::ifstream in(entry.path());
            std::string line;
            int number = 0;
            while (std::getline(in, line)) {
                ++number;
                std::smatch m;
                if (!std::regex_search(line, m, include_line)) continue;
                ++includes;
                if (const auto why = violation(from, m[1].str()))
                    ADD_FAILURE() << from << ":" << number << ": " << *why;
            }
        }
    }
    EXPECT_GT(files, 50u);
    EXPECT_GT(includes, 100u);
}

}  // namespace
