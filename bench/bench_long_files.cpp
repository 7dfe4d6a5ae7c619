// Long files: how soon the 5-second preview shows its first frame, a
// one-second job, the first pass against a plain transcode, and the repair
// learned from the sampled first pass against the one learned from every frame.
//
//   bench_long_files [--hours H] [--skip-quality] [--skip-long] [--skip-share]
//                    [--lengths S,S,...] [--clips TEXT] [--sample FRAMES] [--run FRAMES]
//                    [--seek-run FRAMES] [--readers N] [--runs-per-reader N]
//                    [--added-upto SECONDS]
//   bench_long_files --learn FILE    (the first pass over FILE alone, then exits)
//   bench_long_files --limited FILE  (the preview's first frame and a 1-s job on FILE)
//
// Files are generated in the system's temporary folder and deleted after. The
// machine may be shared: every figure is printed with the load at the time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_common.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "core/repair/deblend.h"
#include "core/repair/learned_marks.h"
#include "core/repair/run_state.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return "load " + a + " " + b + " " + c;
}

// The whole run's budget with the command line's overrides (0: the budget's own).
int g_sample = 0;
int g_run = 0;
int g_seek_run = 0;
int g_readers = 0;
int g_per_reader = 0;
core::LearnBudget run_budget() {
    core::LearnBudget b = core::full_job_budget();
    if (g_sample > 0) b.max_frames = g_sample;
    if (g_run > 0) b.run = b.seek_run = g_run;
    if (g_seek_run > 0) b.seek_run = g_seek_run;
    if (g_readers > 0) b.readers = g_readers;
    if (g_per_reader > 0) b.runs_per_reader = g_per_reader;
    return b;
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A `seconds`-long testsrc2 clip of w x h at 30 fps, key frames every 2 s,
// with audio, looped by stream copy to `total` seconds.
void make_long(const std::string& dir, const std::string& name, int w, int h, double total) {
    const std::string piece = dir + "/piece_" + name;
    bench::ffmpeg_or_die(
        {"-f",
         "lavfi",
         "-i",
         "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30:duration=10",
         "-f",
         "lavfi",
         "-i",
         "sine=frequency=330:duration=10",
         "-c:v",
         "libx264",
         "-crf",
         "28",
         "-preset",
         "veryfast",
         "-g",
         "60",
         "-pix_fmt",
         "yuv420p",
         "-c:a",
         "aac",
         piece});
    bench::loop_clip(piece, dir + "/" + name, total);
    fs::remove(piece);
}

core::Job smart_job(const std::string& src, const std::string& dst, int w, int h) {
    core::Job job;
    job.source = src;
    job.destination = dst;
    job.boxes = {core::Region(w * 0.70, h * 0.06, w * 0.2, h * 0.08)};
    job.mode = core::RemovalMode::smart_fill;
    return job;
}

void long_file_figures(const std::string& dir, double hours) {
    struct File {
        std::string name;
        int w, h;
        double preview_goal;
    };
    const File files[] = {{"long_320x240.mp4", 320, 240, 2.0},
                          {"long_1920x1080.mp4", 1920, 1080, 5.0}};
    std::printf("\nLong files (%.2f h, testsrc2, key frames every 2 s), Smart Fill, one box\n",
                hours);
    for (const File& f : files) {
        const std::string path = dir + "/" + f.name;
        std::fprintf(stderr, "generating %s ...\n", f.name.c_str());
        make_long(dir, f.name, f.w, f.h, hours * 3600);
        const core::VideoInfo info = core::probe(path);
        // The preview: request to first frame, and the whole 5 s clip.
        double first = -1;
        const auto t0 = Clock::now();
        core::RunObserver obs;
        obs.on_progress = [&](int done, int) {
            if (done == 1 && first < 0) first = since(t0);
        };
        const core::Result pr =
            core::preview_clip(smart_job(path, dir + "/preview.mp4", f.w, f.h), 5.0, obs);
        const double preview_all = since(t0);
        std::printf(
            "%-20s preview 5 s: first frame %.2f s (goal %.0f s: %s), whole preview %.2f s"
            " %s  [%s]\n",
            f.name.c_str(), first, f.preview_goal,
            pr.ok && first >= 0 && first <= f.preview_goal ? "met" : "NOT met", preview_all,
            pr.ok ? "" : pr.error.c_str(), load().c_str());
        // `process --seconds 1`: the whole job.
        core::Job one = smart_job(path, dir + "/one.mp4", f.w, f.h);
        one.max_seconds = 1.0;
        const auto t1 = Clock::now();
        const core::Result r1 = core::process_video(one, {});
        const double one_s = since(t1);
        std::printf("%-20s process --seconds 1: %.2f s (goal 3 s: %s) %s  [%s]\n", f.name.c_str(),
                    one_s, r1.ok && one_s <= 3.0 ? "met" : "NOT met", r1.ok ? "" : r1.error.c_str(),
                    load().c_str());
        // The first pass alone over the whole file.
        int frames = 0;
        const double learn = bench::seconds_of([&] {
            auto d = core::learn_marks(*core::get_ffmpeg_exe(), path, info,
                                       smart_job(path, "", f.w, f.h).boxes, nullptr,
                                       run_budget());
            if (d) frames = d->frames_added();
        });
        std::printf("%-20s first pass: %.2f s, %d frames read  [%s]\n", f.name.c_str(), learn,
                    frames, load().c_str());
        std::fflush(stdout);
        fs::remove(path);
        fs::remove(dir + "/preview.mp4");
        fs::remove(dir + "/one.mp4");
    }
}

// What the first pass adds to a whole run: the run learning its statistics
// itself (its first pass overlaps the main decoder's start) against the same
// run given the statistics learned beforehand. Best of two of each, in turn.
double added_by_first_pass(const std::string& dir, const std::string& path) {
    const core::VideoInfo info = core::probe(path);
    const auto learned = core::learn_video_marks(*core::get_ffmpeg_exe(), path, info,
                                                 smart_job(path, "", 1920, 1080).boxes);
    if (!learned) return -1;
    double own = 1e9, given = 1e9;
    for (int k = 0; k < 2; ++k) {
        core::Job job = smart_job(path, dir + "/run.mp4", 1920, 1080);
        job.replace_existing = true;
        own = std::min(own, bench::seconds_of([&] { core::process_video(job, {}); }));
        job.learned = learned;
        given = std::min(given, bench::seconds_of([&] { core::process_video(job, {}); }));
    }
    fs::remove(dir + "/run.mp4");
    std::printf("           whole run %.2f s learning itself, %.2f s given the statistics:"
                " the first pass adds %.2f s  [%s]\n",
                own, given, own - given, load().c_str());
    return own - given;
}

// The first pass against a plain transcode of the same 1080p file, at lengths
// a transcode can be timed at on this machine: the pass's own wall time (the
// goal's measure) and, up to `added_upto` seconds, its added wall time to a run.
void share_of_transcode(const std::string& dir, const std::vector<double>& lengths,
                        double added_upto) {
    std::printf("\nFirst pass against a plain transcode (x264 medium crf 18), 1080p; processor time"
                " (here and in the children) in brackets\n");
    std::printf("%-10s %16s %16s %16s %8s\n", "length", "transcode s", "first pass s", "share",
                "frames");
    for (double seconds : lengths) {
        make_long(dir, "t.mp4", 1920, 1080, seconds);
        const std::string path = dir + "/t.mp4";
        const core::VideoInfo info = core::probe(path);
        const bench::Timing base = bench::baseline_transcode(path, dir + "/base.mp4");
        int frames = 0;
        const bench::Timing learn = bench::timing_of([&] {
            auto d = core::learn_marks(*core::get_ffmpeg_exe(), path, info,
                                       smart_job(path, "", 1920, 1080).boxes, nullptr,
                                       run_budget());
            if (d) frames = d->frames_added();
        });
        std::printf("%-10.0f %7.2f (%6.2f) %7.2f (%6.2f) %6.1f%% (%5.1f%%) %8d  (goal <= 10%%: %s)"
                    "  [%s]\n",
                    seconds, base.wall, base.cpu, learn.wall, learn.cpu, 100 * learn.wall / base.wall,
                    100 * learn.cpu / base.cpu, frames,
                    learn.wall <= 0.1 * base.wall ? "met" : "NOT met", load().c_str());
        if (seconds <= added_upto) {
            const double added = added_by_first_pass(dir, path);
            std::printf("           added wall time %.1f%% of the transcode\n",
                        100 * added / base.wall);
        }
        std::fflush(stdout);
        fs::remove(path);
        fs::remove(dir + "/base.mp4");
    }
}

// The short jobs on an existing file: the preview's first frame and a
// one-second job, for A/B runs in turn on the same file.
void limited_only(const std::string& path, const std::string& dir) {
    const core::VideoInfo info = core::probe(path);
    double first = -1;
    const auto t0 = Clock::now();
    core::RunObserver obs;
    obs.on_progress = [&](int done, int) {
        if (done == 1 && first < 0) first = since(t0);
    };
    core::Job p = smart_job(path, dir + "/preview.mp4", info.width, info.height);
    p.replace_existing = true;
    core::preview_clip(p, 5.0, obs);
    core::Job one = smart_job(path, dir + "/one.mp4", info.width, info.height);
    one.replace_existing = true;
    one.max_seconds = 1.0;
    const double one_s = bench::seconds_of([&] { core::process_video(one, {}); });
    std::printf("%s: preview first frame %.2f s, --seconds 1 %.2f s  [%s]\n", path.c_str(), first,
                one_s, load().c_str());
    fs::remove(dir + "/preview.mp4");
    fs::remove(dir + "/one.mp4");
}

// The first pass over an existing file with the box the other parts use:
// wall time and CPU time, this process's and its children's apart.
void learn_only(const std::string& path) {
    const core::VideoInfo info = core::probe(path);
    if (!info.ok()) {
        std::printf("%s: %s\n", path.c_str(), info.error.c_str());
        return;
    }
    rusage self0{}, kids0{}, self1{}, kids1{};
    ::getrusage(RUSAGE_SELF, &self0);
    ::getrusage(RUSAGE_CHILDREN, &kids0);
    int frames = 0;
    const double wall = bench::seconds_of([&] {
        auto d = core::learn_marks(*core::get_ffmpeg_exe(), path, info,
                                   smart_job(path, "", info.width, info.height).boxes, nullptr,
                                   run_budget());
        if (d) frames = d->frames_added();
    });
    ::getrusage(RUSAGE_SELF, &self1);
    ::getrusage(RUSAGE_CHILDREN, &kids1);
    const auto cpu = [](const rusage& a, const rusage& b) {
        const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        return s(b.ru_utime) - s(a.ru_utime) + s(b.ru_stime) - s(a.ru_stime);
    };
    std::printf("%s: first pass %.2f s wall, cpu %.2f s here + %.2f s in ffmpeg, %d frames  [%s]\n",
                path.c_str(), wall, cpu(self0, self1), cpu(kids0, kids1), frames, load().c_str());
}

// Every frame of `path` as BGR (at most `limit`).
std::vector<cv::Mat> decode_bgr(const std::string& path, int w, int h, int limit) {
    core::ProcessOptions opts;
    opts.pipe_stdout = true;
    std::string err;
    auto child = core::ChildProcess::start(
        *core::get_ffmpeg_exe(),
        {"-hide_banner", "-loglevel", "error", "-i", core::ffmpeg_file_arg(path), "-map", "0:v:0",
         "-frames:v", std::to_string(limit), "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"},
        opts, &err);
    std::vector<cv::Mat> frames;
    if (!child) return frames;
    for (;;) {
        cv::Mat f(h, w, CV_8UC3);
        if (child->read_exact(f.data, f.total() * 3) < f.total() * 3) break;
        frames.push_back(f);
    }
    return frames;
}

// Each benchmark clip with a half-transparent white bar stamped near its top
// right, encoded near-losslessly with key frames every second; the repair
// learned from every frame against the one learned from a whole run's budget
// (sampled on clips longer than it, read in one pass), from the same budget
// read by seeks as on a long file, and from a preview's sample, scored
// against the clean clip.
void quality(const std::string& dir, const std::string& only) {
    std::printf("\nRepair learned from a sample against the full first pass (PSNR in the box)\n");
    std::printf("%-36s %6s %11s %7s %7s %7s %6s %7s %6s %7s %6s\n", "clip", "frames",
                "read/seeks", "marked", "full", "budget", "diff", "seeks", "diff", "short", "diff");
    double worst = 0;
    double worst_seeks = 0;
    double worst_short = 0;
    for (const auto& entry : fs::directory_iterator(bench::media_dir())) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".mp4" && ext != ".mkv" && ext != ".mov" && ext != ".webm") continue;
        if (entry.path().filename().string().find(only) == std::string::npos) continue;
        const core::VideoInfo src = core::probe(entry.path().string());
        if (!src.ok()) continue;
        const int w = src.width - src.width % 2, h = src.height - src.height % 2;
        const std::vector<cv::Mat> clean =
            decode_bgr(entry.path().string(), src.width, src.height, 600);
        if (clean.size() < 60) continue;
        const cv::Rect box(static_cast<int>(w * 0.62), static_cast<int>(h * 0.06), w / 4, h / 9);
        const std::string marked_path = dir + "/marked.mp4";
        {
            core::ProcessOptions opts;
            opts.pipe_stdin = true;
            std::string err;
            auto enc = core::ChildProcess::start(
                *core::get_ffmpeg_exe(),
                {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-y",
                 "-f",
                 "rawvideo",
                 "-pix_fmt",
                 "bgr24",
                 "-s",
                 std::to_string(src.width) + "x" + std::to_string(src.height),
                 "-r",
                 "30",
                 "-i",
                 "pipe:0",
                 "-vf",
                 "crop=" + std::to_string(w) + ":" + std::to_string(h),
                 "-c:v",
                 "libx264",
                 "-qp",
                 "6",
                 "-g",
                 "30",
                 "-pix_fmt",
                 "yuv420p",
                 core::ffmpeg_file_arg(marked_path)},
                opts, &err);
            if (!enc) continue;
            for (const cv::Mat& c : clean) {
                cv::Mat f = c.clone();
                cv::Mat roi = f(cv::Rect(box.x + 4, box.y + 4, box.width - 8, box.height - 8));
                cv::addWeighted(roi, 0.5, cv::Mat(roi.size(), roi.type(), cv::Scalar::all(255)),
                                0.5, 0, roi);
                enc->write_all(f.data, f.total() * 3);
            }
            enc->close_stdin();
            enc->wait_for(std::chrono::seconds(600));
        }
        const core::VideoInfo info = core::probe(marked_path);
        const std::vector<cv::Mat> marked = decode_bgr(marked_path, w, h, 600);
        const std::string ffmpeg = *core::get_ffmpeg_exe();
        const std::vector<core::Region> regions = {
            core::Region(box.x, box.y, box.width, box.height)};
        const int n = static_cast<int>(marked.size());
        const auto full = core::learn_marks(ffmpeg, marked_path, info, regions, nullptr,
                                            {.max_frames = 100000, .run = 1, .seek_from = 1 << 30});
        // What a whole run learns (the budget, read in one pass on a clip this
        // short), and the same budget read by seeks as on a long file.
        core::LearnBudget budget = run_budget();
        core::LearnBudget by_seeks = budget;
        by_seeks.seek_from = 0;
        const auto sampled = core::learn_marks(ffmpeg, marked_path, info, regions, nullptr, budget);
        const auto seeking =
            core::learn_marks(ffmpeg, marked_path, info, regions, nullptr, by_seeks);
        // What a 5-second preview learns: four runs from the key frames the
        // seeks find.
        core::LearnBudget preview = core::short_job_budget(150);
        preview.seek_from = 0;
        const auto short_job =
            core::learn_marks(ffmpeg, marked_path, info, regions, nullptr, preview);
        if (!full || !sampled || !seeking || !short_job) continue;
        core::Deblender* learned[] = {full.get(), sampled.get(), seeking.get(),
                                            short_job.get()};
        double db[5] = {0, 0, 0, 0, 0};  // marked, then each of `learned`
        int scored = 0;
        core::RunState runs[4];
        for (int i = 0; i < n; i += 3) {
            const cv::Mat truth = clean[static_cast<std::size_t>(i)](cv::Rect(0, 0, w, h));
            const cv::Mat& frame = marked[static_cast<std::size_t>(i)];
            db[0] += cv::PSNR(frame(box), truth(box));
            for (int k = 0; k < 4; ++k) {
                cv::Mat a = frame.clone();
                learned[k]->repair(a, 60, i / info.fps, runs[k]);
                db[k + 1] += cv::PSNR(a(box), truth(box));
            }
            ++scored;
        }
        for (double& v : db) v /= scored;
        worst = std::max(worst, db[1] - db[2]);
        worst_seeks = std::max(worst_seeks, db[1] - db[3]);
        worst_short = std::max(worst_short, db[1] - db[4]);
        std::printf("%-36s %6d %5d/%-5d %7.2f %7.2f %7.2f %+6.2f %7.2f %+6.2f %7.2f %+6.2f  (%s)\n",
                    entry.path().filename().string().c_str(), n, sampled->frames_added(),
                    seeking->frames_added(), db[0], db[1], db[2], db[2] - db[1], db[3],
                    db[3] - db[1], db[4], db[4] - db[1],
                    sampled->model(0) ? core::deblend_path_name(sampled->model(0)->path) : "none");
        std::fflush(stdout);
        fs::remove(marked_path);
    }
    std::printf("largest loss from sampling: %.2f dB (goal <= 0.3 dB: %s)  [%s]\n", worst,
                worst <= 0.3 ? "met" : "NOT met", load().c_str());
    std::printf("largest loss of the same budget read by seeks: %.2f dB\n", worst_seeks);
    std::printf("largest loss of the short jobs' sample: %.2f dB\n", worst_short);
}

}  // namespace

int main(int argc, char** argv) {
    double hours = 2.0;
    bool skip_quality = false, skip_long = false, skip_share = false;
    std::vector<double> lengths = {10.0, 60.0, 300.0};
    double added_upto = 10;  // lengths whose whole runs are timed too
    std::string only;  // clips whose names hold this text, for the quality part
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--sample") == 0) g_sample = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--run") == 0) g_run = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seek-run") == 0) g_seek_run = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--readers") == 0) g_readers = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs-per-reader") == 0) g_per_reader = std::atoi(argv[i + 1]);
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--limited") == 0) {
            limited_only(argv[i + 1], fs::temp_directory_path().string());
            return 0;
        }
        if (std::strcmp(argv[i], "--learn") == 0) {
            learn_only(argv[i + 1]);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hours") == 0 && i + 1 < argc) hours = std::atof(argv[++i]);
        if (std::strcmp(argv[i], "--lengths") == 0 && i + 1 < argc) {
            lengths.clear();
            for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ","))
                lengths.push_back(std::atof(t));
        }
        if (std::strcmp(argv[i], "--clips") == 0 && i + 1 < argc) only = argv[++i];
        if (std::strcmp(argv[i], "--added-upto") == 0 && i + 1 < argc)
            added_upto = std::atof(argv[++i]);
        skip_quality = skip_quality || std::strcmp(argv[i], "--skip-quality") == 0;
        skip_long = skip_long || std::strcmp(argv[i], "--skip-long") == 0;
        skip_share = skip_share || std::strcmp(argv[i], "--skip-share") == 0;
    }
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("cf-bench-long-" + std::to_string(rd()));
    fs::create_directories(dir);
    std::printf("bench_long_files  [%s]  (shared machine: figures are indicative)\n",
                load().c_str());
    if (!skip_long) long_file_figures(dir.string(), hours);
    if (!skip_share) share_of_transcode(dir.string(), lengths, added_upto);
    if (!skip_quality) quality(dir.string(), only);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
