/*
 * Prepares clips with ffmpeg and measures what a benchmark's work costs in wall time, CPU time and
 * memory. The clip makers and the baseline transcode go through one ffmpeg runner that ends the
 * program on failure, so callers need no error checks of their own. Timing wraps a callback: the
 * CPU figure is the difference of two readings taken around the wall clock measurement. Memory is
 * measured in a forked child, which sends its peak back through a pipe.
 */
#include "bench/bench_common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"

namespace bench {

void ffmpeg_or_die(const std::vector<std::string>& args) {
    auto exe = core::get_ffmpeg_exe();
    if (!exe) {
        std::fprintf(stderr, "ffmpeg not found\n");
        std::exit(1);
    }
    std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = core::run_process(*exe, full, std::chrono::minutes(10), false);
    // An empty status compares unequal to 0, so a run that gave no exit code also ends the
    // benchmark.
    if (r.status != 0) {
        std::fprintf(stderr, "ffmpeg failed:");
        for (const auto& a : args) std::fprintf(stderr, " %s", a.c_str());
        std::fprintf(stderr, "\n");
        std::exit(1);
    }
}

double seconds_of(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

namespace {

double cpu_seconds() {
    double total = 0;
    // RUSAGE_CHILDREN counts a child only once it has been waited for, so fn must reap its
    // processes before it returns.
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage ru{};
        ::getrusage(who, &ru);
        total += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                 ru.ru_stime.tv_usec / 1e6;
    }
    return total;
}

}  // namespace

Timing timing_of(const std::function<void()>& fn) {
    const double cpu0 = cpu_seconds();
    Timing t;
    t.wall = seconds_of(fn);
    t.cpu = cpu_seconds() - cpu0;
    return t;
}

Timing baseline_transcode(const std::string& src, const std::string& out) {
    return timing_of([&] {
        ffmpeg_or_die(
            {"-i", src, "-c:v", "libx264", "-crf", "18", "-preset", "medium", "-c:a", "copy", out});
    });
}

long peak_rss_kib_of(const std::function<void()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        fn();
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        long kib = ru.ru_maxrss;
        (void)!::write(fds[1], &kib, sizeof kib);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Stays -1 if the child ends before it writes: the parent has closed its own write end, so
    // read sees end of file.
    long kib = -1;
    (void)!::read(fds[0], &kib, sizeof kib);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return kib;
}

void make_noise_clip_1080p(const std::string& path, double seconds) {
    const std::string d = std::to_string(seconds);
    ffmpeg_or_die({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + d, "-f",
                   "lavfi", "-i", "sine=frequency=330:duration=" + d, "-vf",
                   "noise=alls=20:allf=t+u", "-c:v", "libx264", "-crf", "16", "-preset", "veryfast",
                   "-c:a", "aac", path});
}

void loop_clip(const std::string& src, const std::string& path, double seconds) {
    // The input repeats without end, so -t alone stops it.
    ffmpeg_or_die(
        {"-stream_loop", "-1", "-i", src, "-t", std::to_string(seconds), "-c", "copy", path});
}

std::string media_dir() {
    // A variable set to nothing counts as unset.
    if (const char* env = std::getenv("CLEARFRAME_MEDIA_DIR"); env && *env) return env;
    return CLEARFRAME_MEDIA_DIR_DEFAULT;
}

std::string work_dir() {
    const auto dir = std::filesystem::temp_directory_path() / "clearframe-bench";
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace bench
