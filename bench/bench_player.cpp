// The preview player in real use: playback against the wall clock at 1080p30
// and 4K30, seek and step times on the 1080p HEVC clip, and the time to show
// the repaired frame per removal mode.
//
//   bench_player [--quick] [--seeks]
//     --quick: 5 seeks, 5 steps and 4 s of playback instead of 20, 20 and 10 s.
//     --seeks: the seeks and steps alone.
// Each seek is also timed as a bare single-frame ffmpeg run, the floor a new
// decoder costs on this machine at this moment. Figures are indicative on a
// shared machine: print `uptime` beside them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "bench/bench_common.h"
#include "core/base/region.h"
#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "ui/video/frame_source.h"
#include "ui/video/key_frame_cache.h"
#include "ui/video/player.h"
#include "ui/video/result_view.h"
#include "ui/video/roi_editor.h"

namespace {

// Runs the event loop until `done` or `limit_ms`; false on time-out.
template <typename Pred>
bool pump_until(Pred done, int limit_ms) {
    // Checked before any loop is built, so a condition that already holds costs no timer tick.
    // time_to_frame relies on this when the frame is shown inside the request itself.
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    // The condition is looked at about once per millisecond of event loop time, so the waits timed
    // through this function are no finer than that.
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    // With the loop as context object, a limit still pending when the function returns is dropped
    // together with the loop.
    QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    // Asked once more instead of remembering which timer ended the loop: a condition that comes
    // true right at the limit counts as success.
    return done();
}

// Wall milliseconds of one ffmpeg process that writes a single bgr24 frame to its standard output.
// `-ss` stands before `-i`, so ffmpeg seeks in the input instead of decoding and dropping
// everything before `at`. `frame_bytes` is width * height * 3, 6,220,800 for 1920x1080.
double bare_grab_ms(const std::string& path, double at, std::size_t frame_bytes) {
    // Looked up on the first call and kept, and done before the timer starts, so the search for
    // the program is in no figure.
    static const std::string exe = core::get_ffmpeg_exe().value_or("ffmpeg");
    QElapsedTimer t;
    t.start();
    core::run_process(exe,
                      {"-hide_banner", "-loglevel", "error", "-ss", core::fixed_decimals(at, 3),
                       "-i", core::ffmpeg_file_arg(path), "-frames:v", "1", "-f", "rawvideo",
                       "-pix_fmt", "bgr24", "-an", "pipe:1"},
                      std::chrono::seconds(30), true, frame_bytes);
    return t.nsecsElapsed() / 1e6;
}

// Wall milliseconds of one whole ffmpeg run with the given arguments, from before the process
// starts until run_process returns. seek_cost gets its four figures from it.
double run_ms(const std::vector<std::string>& args, std::size_t frame_bytes) {
    static const std::string exe = core::get_ffmpeg_exe().value_or("ffmpeg");
    QElapsedTimer t;
    t.start();
    core::run_process(exe, args, std::chrono::seconds(30), true, frame_bytes);
    return t.nsecsElapsed() / 1e6;
}

// Where a new decoder's time goes at frame `index`: the process start alone,
// then opening and probing the file, then one key frame, then the frames from
// the key frame up to the one wanted.
struct SeekCost {
    // Milliseconds of four separate, complete runs, so each later figure contains the stages
    // before it. The cost of one stage is the difference: with start 40 and open 70, opening and
    // probing took about 30.
    double start = 0, open = 0, key = 0, exact = 0;
};

// Starts four ffmpeg processes one after the other. The last two take their arguments from the
// player's own builders, so they time the commands the player would run for this frame.
SeekCost seek_cost(const std::string& path, const core::VideoInfo& info, long long index) {
    const std::size_t bytes = std::size_t(info.width) * info.height * 3;
    const QString qpath = QString::fromStdString(path);
    SeekCost c;
    // 64 KiB in place of a frame's size, here and for the open run, since neither writes a raw
    // picture.
    c.start = run_ms({"-hide_banner", "-version"}, 1 << 16);
    std::vector<std::string> open = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    for (const std::string& a : core::ffmpeg_input_args(path)) open.push_back(a);
    // Zero video frames into the null muxer: ffmpeg has to open and probe the input but has no
    // picture to deliver.
    open.insert(open.end(), {"-frames:v", "0", "-f", "null", "-"});
    c.open = run_ms(open, 1 << 16);
    c.key = run_ms(ui::player_key_frame_args(qpath, info, index), bytes);
    c.exact = run_ms(ui::player_ffmpeg_args(qpath, info, index, true), bytes);
    return c;
}

// Middle and largest value of a set of samples, in the unit of the samples.
struct Stats {
    double median = 0, worst = 0;
};

// Takes its own copy because it sorts. An even count averages the two middle values: {9, 1, 4, 2}
// gives median (2 + 4) / 2 = 3 and worst 9. No samples give zeros, so the reports can print
// without a check.
Stats stats_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

// Waits until the player has no grab running, then delivers the events still queued. Called
// between samples so that work left from one request does not run into the time of the next.
void settle(ui::VideoPlayer& p) {
    pump_until([&] { return !p.grab_running(); }, 30000);
    QCoreApplication::processEvents();
}

// Ends the program when the player has no video info after loading, so callers may dereference
// video_info() without a test.
void load_or_die(ui::VideoPlayer& player, const std::string& path) {
    player.load(QString::fromStdString(path));
    if (!player.video_info()) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        std::exit(1);
    }
    settle(player);
}

// Milliseconds from a request to the next frame on the canvas.
double time_to_frame(ui::VideoPlayer& player, const std::function<void()>& request) {
    // Read before the request, so a frame shown while request() is still running counts too.
    const long long before = player.canvas->frames_shown();
    QElapsedTimer t;
    t.start();
    request();
    if (!pump_until([&] { return player.canvas->frames_shown() > before; }, 30000)) {
        std::fprintf(stderr, "no frame shown\n");
        std::exit(1);
    }
    return t.nsecsElapsed() / 1e6;
}

// Plays one clip for up to `play_ms` and prints the frame rate reached, the share of due frames
// shown, and drift and lag in frames. The figures are collected in the position signal's handler
// while the event loop runs in pump_until.
void bench_playback(const std::string& name, const std::string& path, int play_ms) {
    ui::VideoPlayer player;
    player.resize(1280, 760);
    player.show();
    load_or_die(player, path);
    const core::VideoInfo info = *player.video_info();
    // Seconds per frame. Drift and lag are kept in seconds and divided by this for printing.
    const double frame = 1.0 / info.fps;
    // At each frame shown: how far the wall time since the first frame has
    // run ahead of the media time shown (the drift), and the player's own
    // clock ahead of the frame shown (the lag).
    std::vector<double> lag, drift;
    QElapsedTimer wall;
    double first_at = -1;
    QObject::connect(&player, &ui::VideoPlayer::sig_position, &player, [&](double at) {
        // Position signals sent while the player is not playing are no playback samples.
        if (!player.is_playing()) return;
        // The wall clock starts with the first frame, so the decoder's start-up is not counted as
        // drift.
        if (first_at < 0) {
            wall.start();
            first_at = at;
        }
        // Positive when the picture is late: 1.05 s of wall time for 1.00 s of media is 0.05 s, or
        // 1.5 frames at 30 fps.
        drift.push_back(wall.nsecsElapsed() / 1e9 - (at - first_at));
        lag.push_back(player.clock_position() - at);
    });
    const long long shown0 = player.canvas->frames_shown();
    player.play();
    // Waiting for the first frame here makes `play_ms` count from the picture, not from the call
    // to play().
    pump_until([&] { return player.canvas->frames_shown() > shown0; }, 30000);
    // Running into the time limit is the normal end of this wait; it returns earlier if playback
    // stops by itself. The result is therefore not looked at.
    pump_until([&] { return !player.is_playing(); }, play_ms);
    // Taken before stop_playback(), so the time needed for stopping does not lower the frame rate.
    const double wall_s = wall.nsecsElapsed() / 1e9;
    const long long shown = player.canvas->frames_shown() - shown0;
    const long long skipped = player.frames_skipped();
    player.stop_playback();
    const Stats l = stats_of(lag), d = stats_of(drift);
    // 10 s at 30 fps make 301: 300 intervals and the frame at their start.
    const double due = wall_s / frame + 1;  // frames whose time came, the first included
    std::printf(
        "%-30s %4dx%-4d %4.1f fps | %5.1f frames shown/s over %.2f s wall, %.1f %% of the frames "
        "due, %lld skipped | drift (wall time since the first frame minus media time shown, at "
        "each frame): median %.2f, worst %.2f, last %.2f frames; the player's clock ahead of "
        "the frame shown: median %.2f, worst %.2f frames\n",
        name.c_str(), info.width, info.height, info.fps, shown / wall_s, wall_s,
        100.0 * shown / due, skipped, d.median / frame, d.worst / frame,
        drift.empty() ? 0.0 : drift.back() / frame, l.median / frame, l.worst / frame);
    std::fflush(stdout);
    player.shutdown();
}

void bench_seeks(const std::string& name, const std::string& path, int seeks, int steps) {
    // The same seeks, alternated, on a player whose key-frame cache never
    // fills: the exact frame alone, as before the stand-ins. Loaded first, so
    // the measured player's first seek meets its cache as a user's would.
    ui::VideoPlayer plain;
    plain.resize(1280, 760);
    plain.show();
    plain.load(QString::fromStdString(path));
    if (plain.key_cache()) plain.key_cache()->hold_from(0);
    settle(plain);
    ui::VideoPlayer player;
    player.resize(1280, 760);
    player.show();
    load_or_die(player, path);
    const core::VideoInfo info = *player.video_info();
    // A fixed seed gives the same series of positions for a clip in every run, so figures of two
    // runs can be compared.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> when(0.0, info.duration);
    std::vector<double> ms, exact, bare, plain_ms;
    std::vector<double> c_start, c_open, c_key, c_exact;
    for (int i = 0; i < seeks; ++i) {
        const double at = when(rng);
        // One timer spans both waits, so the exact frame's time includes the time to the first
        // frame shown.
        QElapsedTimer t;
        t.start();
        ms.push_back(time_to_frame(player, [&] { player.seek_to(at); }));
        // If the first frame shown was already the exact one, this returns at once and the two
        // figures nearly agree.
        pump_until([&] { return player.exact_frame_shown(); }, 30000);
        exact.push_back(t.nsecsElapsed() / 1e6);
        settle(player);
        t.restart();
        plain.seek_to(at);
        pump_until([&] { return plain.exact_frame_shown(); }, 30000);
        plain_ms.push_back(t.nsecsElapsed() / 1e6);
        settle(plain);
        bare.push_back(bare_grab_ms(path, at, std::size_t(info.width) * info.height * 3));
        // Uses the same position as the three timings above, turned into a frame index, so all
        // figures of a round concern one frame.
        const SeekCost c = seek_cost(path, info, ui::frame_index_at(info, at));
        c_start.push_back(c.start);
        c_open.push_back(c.open);
        c_key.push_back(c.key);
        c_exact.push_back(c.exact);
    }
    const Stats s = stats_of(ms), e = stats_of(exact), b = stats_of(bare), p = stats_of(plain_ms);
    // The comparison player is done and is shut down before the steps are timed.
    plain.shutdown();
    std::printf(
        "%-30s seek cost of a new decoder, medians in ms: process start %.1f | start + open and "
        "probe %.1f | start + open + the key frame alone %.1f | start + open + decode from the "
        "key frame to the frame (one frame out) %.1f\n",
        name.c_str(), stats_of(c_start).median, stats_of(c_open).median, stats_of(c_key).median,
        stats_of(c_exact).median);
    // A third of the way in leaves room on both sides: in a 14 s clip at 30 fps that is about
    // frame 140, and there are at most 20 steps.
    player.seek_to(info.duration / 3);
    settle(player);
    std::vector<double> fwd, back;
    for (int i = 0; i < steps; ++i) {
        fwd.push_back(time_to_frame(player, [&] { player.step_forward(); }));
        settle(player);
    }
    // At most five steps back, whatever `steps` is. They follow the forward steps, so they go back
    // over frames just visited.
    for (int i = 0; i < std::min(steps, 5); ++i) {
        back.push_back(time_to_frame(player, [&] { player.step_back(); }));
        settle(player);
    }
    const Stats f = stats_of(fwd), bk = stats_of(back);
    std::printf(
        "%-30s seek ms, first frame shown: median %6.1f worst %6.1f; exact frame: median %6.1f "
        "worst %6.1f (n=%d; a bare ffmpeg grab: median %6.1f; exact frame without the cache: "
        "median "
        "%6.1f worst %6.1f) | step forward ms: median %5.1f "
        "worst %5.1f (n=%d) | step back ms: median %6.1f (n=%d) | decoder starts %lld, cached "
        "key frames shown %lld\n",
        name.c_str(), s.median, s.worst, e.median, e.worst, seeks, b.median, p.median, p.worst,
        f.median, f.worst, steps, bk.median, std::min(steps, 5), player.reader()->starts(),
        player.stand_ins_shown());
    std::fflush(stdout);
    player.shutdown();
}

// Times, for each removal mode, how long the player takes from switching the result on until it is
// shown, with the same frame and box throughout.
void bench_result(const std::string& path) {
    ui::VideoPlayer player;
    player.resize(1280, 760);
    player.show();
    load_or_die(player, path);
    const core::VideoInfo info = *player.video_info();
    player.seek_to(info.duration / 2);
    settle(player);
    // A corner logo's box, as marks usually are.
    const core::Region box(info.width * 0.78, info.height * 0.85, info.width * 0.18,
                           info.height * 0.1);
    std::string mode;
    // The callback reads `mode` at the time it is called, so the assignment at the top of the loop
    // below is what changes the removal mode.
    player.result_view()->set_settings_source([&] {
        ui::ResultSettings s;
        s.mode = mode;
        s.boxes = {box};
        return s;
    });
    std::printf("result on the canvas, %dx%d frame, box %dx%d:", info.width, info.height, box.w,
                box.h);
    for (const std::string_view m : core::ALL_MODES) {
        mode = m;
        std::vector<double> ms, worker;
        for (int i = 0; i < 5; ++i) {
            // Switched off first, outside the timer, so each sample starts from the plain frame.
            player.set_show_result(false);
            QElapsedTimer t;
            t.start();
            player.set_show_result(true);
            pump_until([&] { return player.result_shown(); }, 30000);
            ms.push_back(t.nsecsElapsed() / 1e6);
            // The worker's own time for the repair. What the wall time has beyond it is spent
            // around the repair, such as on waiting and on showing the frame.
            worker.push_back(player.result_view()->last_ms());
        }
        const Stats s = stats_of(ms), w = stats_of(worker);
        std::printf(" %s median %.1f ms (worst %.1f; repair on the worker %.1f)", mode.c_str(),
                    s.median, s.worst, w.median);
    }
    std::printf(" (goal <= 200 ms)\n");
    player.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, seeks_only = false;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        seeks_only = seeks_only || std::strcmp(argv[i], "--seeks") == 0;
    }
    // Has to happen before QApplication is built, which picks the platform plugin. The offscreen
    // one needs no display; a value already set by the caller is kept.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const std::string dir = bench::work_dir();
    // Longer than the longest playback run of 10 s, so a clip does not end before its measurement
    // does.
    const double seconds = 14.0;
    const std::string hevc = bench::media_dir() + "/overcast_sky_pine_1920x1080_hevc.mp4";
    const std::string hevc_long = dir + "/player_hevc_looped.mp4";
    // Made even with --seeks, since the seek run on this clip takes place either way.
    bench::loop_clip(hevc, hevc_long, seconds);
    const std::string h264 = dir + "/player_h264_1080p30.mp4";
    const std::string uhd = dir + "/player_h264_2160p30.mp4";
    // With --seeks the two synthetic clips go unused, so the time to encode them is saved.
    if (!seeks_only) {
        bench::ffmpeg_or_die({"-f", "lavfi", "-i",
                              "testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(seconds),
                              "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt",
                              "yuv420p", h264});
        bench::ffmpeg_or_die({"-f", "lavfi", "-i",
                              "testsrc2=size=3840x2160:rate=30:duration=" + std::to_string(seconds),
                              "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt",
                              "yuv420p", uhd});
    }

    const int play_ms = quick ? 4000 : 10000;
    const int seeks = quick ? 5 : 20;
    const int steps = quick ? 5 : 20;
    std::printf("bench_player: %d ms of playback per clip, %d seeks (fixed seed), %d steps\n",
                play_ms, seeks, steps);
    if (!seeks_only) {
        bench_playback("HEVC sky (looped) 1080p30", hevc_long, play_ms);
        bench_playback("testsrc2 H.264 1080p30", h264, play_ms);
        bench_playback("testsrc2 H.264 4K30", uhd, play_ms);
    }
    bench_seeks("HEVC sky (looped) 1080p30", hevc_long, seeks, steps);
    if (!seeks_only) {
        bench_seeks("testsrc2 H.264 1080p30", h264, seeks, steps);
        bench_result(hevc_long);
    }
    return 0;
}
