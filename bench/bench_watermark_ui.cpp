// The watermark page's cost at 1080p: the work of one preview refresh after a
// panel change (the 300 ms pause excluded), per kind of change, and the
// per-frame cost of stamping both layers in the pipeline against the plain
// encode of a frame.
//
//   bench_watermark_ui [VIDEO]    (default: the 1080p sky clip of the test media)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "bench/bench_common.h"
#include "core/media/video_info.h"
#include "core/watermark/watermark.h"
#include "ui/window/watermark_layers.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    QApplication app(argc, argv);
    const std::string video =
        argc > 1 ? argv[1] : bench::media_dir() + "/overcast_sky_pine_1920x1080_hevc.mp4";
    const fs::path dir = fs::path(bench::work_dir()) / "watermark_ui";
    fs::create_directories(dir);
    const std::string logo = (dir / "logo.png").string();
    {
        QImage img(800, 400, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(255, 196, 40, 220));
        p.drawRoundedRect(QRectF(10, 10, 780, 380), 80, 80);
        p.end();
        img.save(QString::fromStdString(logo));
    }
    core::AddWatermarkSettings s;
    s.text = core::TextWatermark{};
    s.text->enabled = true;
    s.text->content = "Sample watermark \u793a\u4f8b";
    s.text->size_pct = 8;
    s.text->rotation = 15;
    s.image = core::ImageWatermark{};
    s.image->enabled = true;
    s.image->path = logo;
    s.image->scale_pct = 25;
    s.image->pos_key = "tl";

    // One refresh after a change: both layers as the overlay shows them
    // (rendered, or taken from the layers kept per settings) and turned into
    // its pictures. Each kind of change is timed on its own; a drag renders at
    // the canvas's scale (a 1280x720 view) and once more at full size at its end.
    const core::VideoInfo info = core::probe(video);
    auto refresh_ms = [&](const core::AddWatermarkSettings& now, int vw, int vh) {
        const auto t = Clock::now();
        for (const auto& [kind, layer] : ui::preview_layers(now, vw, vh))
            ui::rgba_to_pixmap(layer.rgba);
        return ms_since(t);
    };
    const int vw = info.width, vh = info.height;
    const double view = std::min(1280.0 / vw, 720.0 / vh);
    const int cw = static_cast<int>(vw * view), ch = static_cast<int>(vh * view);
    struct Change {
        const char* name;
        std::function<void(core::AddWatermarkSettings&, int)> apply;
        bool live;  // during a drag
    };
    const std::vector<Change> changes = {
        {"move (grid cell)", [](auto& w, int i) { w.image->pos_key = i % 2 ? "tl" : "br"; }, false},
        {"rotate (drag)", [](auto& w, int i) { w.text->rotation = 15 + i; }, true},
        {"text colour",
         [](auto& w, int i) {
             w.text->color = {255, 40 + i * 9, 40};
         },
         false},
        {"text edit", [](auto& w, int i) { w.text->content += char('a' + i % 26); }, false},
        {"logo opacity", [](auto& w, int i) { w.image->opacity = 90 - i; }, false},
        {"resize (drag)", [](auto& w, int i) { w.image->scale_pct = 20 + i; }, true},
        {"resize (drag end, full size)", [](auto& w, int i) { w.image->scale_pct = 20 + i; },
         false},
    };
    refresh_ms(s, vw, vh);  // the first look at these settings renders both layers
    std::vector<double> all;
    for (const Change& c : changes) {
        core::AddWatermarkSettings now = s;
        std::vector<double> ms;
        for (int i = 0; i < 12; ++i) {
            c.apply(now, i);
            ms.push_back(c.live ? refresh_ms(now, cw, ch) : refresh_ms(now, vw, vh));
        }
        all.insert(all.end(), ms.begin(), ms.end());
        std::printf("  %-30s median %6.1f ms, worst %6.1f ms\n", c.name, median(ms),
                    *std::max_element(ms.begin(), ms.end()));
    }
    std::printf(
        "preview refresh per change (1080p, text + 800x400 logo), all changes: median %.1f ms, "
        "worst %.1f ms (goal <= 50 ms median)\n",
        median(all), *std::max_element(all.begin(), all.end()));

    // Stamping in the pipeline: both layers blended onto a 1080p frame.
    auto record = ui::run_watermarks(s, info.width, info.height);
    const std::vector<core::Layer> layers = core::build_layers(record.get(), 1920, 1080);
    cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(120, 130, 140));
    std::vector<double> stamp;
    for (int i = 0; i < 200; ++i) {
        const auto t = Clock::now();
        for (const core::Layer& l : layers) core::composite_layer(frame, l);
        stamp.push_back(ms_since(t));
    }
    const bench::Timing base = bench::baseline_transcode(video, (dir / "base.mp4").string());
    const double frames = std::max(1.0, info.fps * info.duration);
    const double encode_ms = base.cpu * 1000.0 / frames;
    std::printf(
        "stamping both layers: median %.2f ms per frame; plain transcode %.1f ms of "
        "processor time per frame: %.2f %% (goal <= 3 %%)\n",
        median(stamp), encode_ms, 100.0 * median(stamp) / encode_ms);
    fs::remove_all(dir);
    return 0;
}
