/*
 * Supports tests that work on real files and processes: it makes temporary folders, generates
 * clips with ffmpeg, and decodes them back to frames through ffprobe and a raw pipe. Clip
 * generators report problems as test failures, whereas the ffmpeg runner and the decoder signal
 * them by -1 or by missing frames. Other helpers look for leftovers, by scanning /proc for child
 * processes and folders for name prefixes. A private temporary folder for the whole program keeps
 * such counts apart from other programs' files.
 */
#include "support/test_media.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"

namespace testing_support {

TempDir::TempDir() {
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        _path = base / ("cf-test-" + std::to_string(rd()));
        // create_directory returns false when the folder already exists, so a name in use leads to
        // another try; other errors throw.
        if (fs::create_directory(_path)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the folder's write permission, which would block the removal.
    // Errors go to `ec` because a destructor must not throw.
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(_path, ec);
}

// Returns -1 both when ffmpeg is not found and when the run yields no exit status, so 0 alone
// means success.
int run_ffmpeg(const std::vector<std::string>& args) {
    auto exe = core::get_ffmpeg_exe();
    if (!exe) return -1;
    std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = core::run_process(*exe, full, std::chrono::seconds(120), false);
    return r.status.value_or(-1);
}

void make_clip(const std::string& path, const ClipSpec& clip_opts) {
    const std::string size =
        std::to_string(clip_opts.width) + "x" + std::to_string(clip_opts.height);
    std::string video = clip_opts.source;
    // The first option follows "=", later ones ":". "testsrc2" becomes "testsrc2=size=64x48...",
    // and "color=c=gray" becomes "color=c=gray:size=64x48...".
    video += (video.find('=') == std::string::npos ? "=" : ":");
    video += "size=" + size + ":rate=" + std::to_string(clip_opts.rate) +
             ":duration=" + std::to_string(clip_opts.seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i", video};
    if (clip_opts.audio) {
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100:duration=" +
                                     std::to_string(clip_opts.seconds)});
    }
    // ffmpeg applies options to the next file named, so these must come after the inputs and
    // before the output path.
    args.insert(args.end(), clip_opts.extra_output_args.begin(), clip_opts.extra_output_args.end());
    args.push_back(path);
    ASSERT_EQ(run_ffmpeg(args), 0) << "could not generate " << path;
}

void make_clip_behind_still(const std::string& path, const std::string& video, int still_w,
                            int still_h) {
    const std::string png = path + ".still.png";
    ASSERT_EQ(
        run_ffmpeg({"-f", "lavfi", "-i",
                    "color=c=red:size=" + std::to_string(still_w) + "x" + std::to_string(still_h),
                    "-frames:v", "1", png}),
        0);
    const int status =
        run_ffmpeg({"-i", png, "-i", video, "-map", "0:v", "-map", "1:v", "-c", "copy",
                    "-disposition:v:0", "0", "-disposition:v:1", "default", path});
    // Removed before the status is checked, because a failing ASSERT returns at once and would
    // leave the picture behind.
    std::filesystem::remove(png);
    ASSERT_EQ(status, 0) << "could not generate " << path;
}

std::vector<cv::Mat> decode_frames(const std::string& path) {
    std::vector<cv::Mat> frames;
    auto exe = core::get_ffmpeg_exe();
    auto ffprobe = core::get_ffprobe_exe();
    if (!exe || !ffprobe) return frames;
    auto dims = core::run_process(
        *ffprobe,
        {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
         "csv=p=0:s=x", core::ffmpeg_file_arg(path)},
        std::chrono::seconds(30));
    int w = 0, h = 0;
    // ffprobe's answer looks like "64x48". Without both numbers the size of a raw frame is
    // unknown, so the list stays empty.
    if (std::sscanf(dims.out.c_str(), "%dx%d", &w, &h) != 2) return frames;
    core::ProcessOptions opts;
    opts.pipe_stdout = true;
    auto child = core::ChildProcess::start(
        *exe,
        {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-f", "rawvideo",
         "-pix_fmt", "bgr24", "pipe:1"},
        opts, nullptr);
    if (!child) return frames;
    for (;;) {
        // A new matrix for each frame, since the stored copies share pixels with `f`.
        cv::Mat f(h, w, CV_8UC3);
        // A short read marks the end of the stream; a partly filled last frame is dropped.
        if (child->read_exact(f.data, f.total() * 3) < f.total() * 3) break;
        frames.push_back(f);
    }
    child->wait_for(std::chrono::seconds(30));
    return frames;
}

fs::path media_dir() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("CLEARFRAME_MEDIA_DIR"); env && *env) return env;
    return CLEARFRAME_MEDIA_DIR_DEFAULT;
}

std::vector<int> child_pids() {
    const std::string me = std::to_string(::getpid());
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, so an unreadable entry is skipped.
        if (!std::getline(stat, line)) continue;
        // Fields after the command name in parentheses: state, ppid, ...
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // The command name may itself contain parentheses, hence the search for the last one. From
        // "42 (a) b) S 7" this leaves "S 7", so the parent is 7.
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        // A child that has ended but was not yet waited for is still listed in /proc, and so
        // counts.
        if (ppid == me) pids.push_back(std::stoi(name));
    }
    return pids;
}

int child_process_count() {
    return static_cast<int>(child_pids().size());
}

std::vector<fs::path> files_with_prefix(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    // rfind with position 0 matches only at the start of the name. Subfolders are not searched,
    // and a folder that cannot be opened gives an empty list.
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
    return out;
}

void use_private_temp_dir() {
    // Removed when the test program exits, whatever its tests left in it.
    struct PrivateTemp {
        fs::path path;
        PrivateTemp() {
            std::random_device rd;
            path = fs::temp_directory_path() / ("cf-tmp-" + std::to_string(rd()));
            fs::create_directories(path);
        }
        ~PrivateTemp() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    // Built on the first call only, before TMPDIR changes, so the folder lies in the usual
    // temporary place. Call this before starting threads, as setenv must not run alongside getenv.
    static const PrivateTemp dir;
    ::setenv("TMPDIR", dir.path.c_str(), 1);
}

}  // namespace testing_support
