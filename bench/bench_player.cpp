// The preview player at 1080p: time from a seek to the frame on the canvas,
// frames shown per second while playing, and the process's peak memory while
// playing.
//
//   bench_player [--quick]
//     --quick: 5 seeks and 2 s of playback per clip instead of 20 and 5 s.
// Each seek is also timed as the bare ffmpeg run the player makes, so the
// player's own share shows even on a busy machine. Seek time depends mostly
// on the distance to the key frame before the target, hence the two H.264
// clips with different key-frame intervals.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "bench/bench_common.h"
#include "core/base/text.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "ui/video/player.h"

namespace {

struct Clip {
    std::string name;
    std::string path;
};

// Runs the event loop until `done` or `limit_ms`; false on time-out. The loop
// sleeps between events (a 1 ms poll of `done`), so the benchmark itself does
// not take a core from the ffmpeg children it measures.
template <typename Pred>
bool pump_until(Pred done, int limit_ms) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return done();
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

// Restarts the kernel's peak-RSS count, so VmHWM covers only what follows.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The same single-frame ffmpeg run the player makes, timed on its own: the
// floor under the player's seek time on this machine at this moment.
double bare_grab_ms(const std::string& path, double at, std::size_t frame_bytes) {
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

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void settle(ui::VideoPlayer& p) {
    pump_until([&] { return !p.grab_running(); }, 30000);
    QCoreApplication::processEvents();
}

void bench_clip(const Clip& clip, int seeks, int play_ms) {
    ui::VideoPlayer player;
    player.resize(1280, 760);
    player.show();
    player.load(QString::fromStdString(clip.path));
    if (!player.video_info()) {
        std::fprintf(stderr, "cannot load %s\n", clip.path.c_str());
        std::exit(1);
    }
    const core::VideoInfo info = *player.video_info();
    settle(player);

    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> when(0.0, info.duration);
    std::vector<double> ms, bare;
    for (int i = 0; i < seeks; ++i) {
        const double at = when(rng);
        const long long before = player.canvas->frames_shown();
        QElapsedTimer t;
        t.start();
        player.seek_to(at);
        if (!pump_until([&] { return player.canvas->frames_shown() > before; }, 30000)) {
            std::fprintf(stderr, "no frame shown for a seek to %.3f s\n", at);
            std::exit(1);
        }
        ms.push_back(t.nsecsElapsed() / 1e6);
        settle(player);
        bare.push_back(bare_grab_ms(clip.path, at, std::size_t(info.width) * info.height * 3));
    }
    const double median = median_of(ms);
    const double worst = *std::max_element(ms.begin(), ms.end());

    player.seek_to(0.0);
    settle(player);
    const long rss_before = status_kib("VmRSS:");
    reset_peak();
    const long long shown0 = player.canvas->frames_shown();
    QElapsedTimer t;
    t.start();
    player.play();
    pump_until([&] { return !player.is_playing(); }, play_ms);
    const double wall = t.nsecsElapsed() / 1e9;
    const bool ended_early = !player.is_playing();
    const long long shown = player.canvas->frames_shown() - shown0;
    const double media_sec = player.position();
    player.stop_playback();
    const long hwm = status_kib("VmHWM:");

    std::printf(
        "%-34s %4dx%-4d %5.1f fps | seek ms: median %6.1f worst %6.1f (n=%d), bare ffmpeg "
        "median %6.1f | "
        "play: %6.1f frames/s over %.2f s (%.2fx the clip's rate), media %.2f s%s | "
        "RSS before %ld MiB, peak while playing %ld MiB\n",
        clip.name.c_str(), info.width, info.height, info.fps, median, worst, seeks, median_of(bare),
        shown / wall, wall, shown / wall / info.fps, media_sec, ended_early ? " (clip ended)" : "",
        rss_before / 1024, hwm / 1024);
    std::fflush(stdout);
    player.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const std::string dir = bench::work_dir();
    // Long enough that unpaced playback does not reach the end within the window.
    const double seconds = 14.0;
    const std::string hevc = bench::media_dir() + "/overcast_sky_pine_1920x1080_hevc.mp4";
    const std::string hevc_long = dir + "/player_hevc_looped.mp4";
    bench::loop_clip(hevc, hevc_long, seconds);
    const std::string h264 = dir + "/player_h264_1080p30.mp4";
    bench::ffmpeg_or_die(
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(seconds),
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", h264});
    // The same with a key frame every second, as cameras and streaming encoders make them:
    // a seek decodes from the key frame before the target.
    const std::string h264_g30 = dir + "/player_h264_1080p30_g30.mp4";
    bench::ffmpeg_or_die({"-i", h264, "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-g",
                          "30", "-pix_fmt", "yuv420p", h264_g30});

    const int seeks = quick ? 5 : 20;
    const int play_ms = quick ? 2000 : 5000;
    std::printf("bench_player: %d seeks to random times (fixed seed), %d ms of playback\n", seeks,
                play_ms);
    bench_clip({"overcast_sky_pine (HEVC, looped)", hevc_long}, seeks, play_ms);
    bench_clip({"testsrc2 (H.264, keyint 250)", h264}, seeks, play_ms);
    bench_clip({"testsrc2 (H.264, keyint 30)", h264_g30}, seeks, play_ms);
    return 0;
}
