// Helpers for the benchmarks: clip preparation, timing, the ffmpeg baseline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Runs ffmpeg with `args`; exits the benchmark on failure.
void ffmpeg_or_die(const std::vector<std::string>& args);

// Wall time of `fn` in seconds.
double seconds_of(const std::function<void()>& fn);

// Wall and CPU time (this process plus its finished children, user + system).
struct Timing {
    double wall = 0;
    double cpu = 0;
};
Timing timing_of(const std::function<void()>& fn);

// Wall time of the plain transcode `ffmpeg -i SRC -c:v libx264 -crf 18 -preset medium -c:a copy OUT`.
Timing baseline_transcode(const std::string& src, const std::string& out);

// Peak resident memory (KiB) of `fn` run in a forked child process.
long peak_rss_kib_of(const std::function<void()>& fn);

// A 1920x1080 test clip: `testsrc2` with noise, `seconds` long, 30 fps, with audio.
void make_noise_clip_1080p(const std::string& path, double seconds);
// `src` looped to `seconds` by stream copy.
void loop_clip(const std::string& src, const std::string& path, double seconds);

std::string media_dir();
std::string work_dir();

}  // namespace bench
