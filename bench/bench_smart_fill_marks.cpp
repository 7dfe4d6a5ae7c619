// Recovery under semi-transparent marks: own marks stamped on every clean clip, scored per method.
#include "bench/bench_smart_fill_common.h"

namespace sfbench {
namespace {

// A mark at full opacity: its colour and its alpha (both float, 0..255 / 0..1).
struct MarkImage {
    // Not premultiplied by alpha: stamp() does that multiplication, so a colour stored here
    // already scaled would come out too dark.
    cv::Mat colour;  // CV_32FC3
    cv::Mat alpha;   // CV_32F
};

// One row of the test table. The opacity scales the alpha of the finished mark image, so shape and
// box stay the same from one opacity to the next.
struct MarkStyle {
    std::string name;
    bool logo = false;
    double opacity = 0.5;
    int corner = 0;  // 0 top left, 1 top right, 2 bottom left, 3 bottom right
};

// White outlined text, as channel marks and captions are drawn.
MarkImage text_mark(int frame_h) {
    // The text grows with the frame until the floor takes over below a height of 165. At 720 lines
    // the scale is 43.2 / 22 = 1.96, which gives a stroke of 3, a border of 3 and an outline
    // stroke of 3 + 2 * 3 = 9.
    const double scale = std::max(0.45, frame_h * 0.06 / 22.0);
    const int thick = std::max(1, static_cast<int>(std::lround(scale * 1.6)));
    const int border = std::max(2, thick);
    int base = 0;
    // Measured with the outline's stroke, the wider of the two, so that the canvas has room for
    // both drawings.
    const cv::Size ts =
        cv::getTextSize("ClearMark", cv::FONT_HERSHEY_DUPLEX, scale, thick + 2 * border, &base);
    const cv::Size size(ts.width + 4 * border, ts.height + base + 4 * border);
    // putText takes the baseline's left end, not the top corner, hence the text height added to y.
    // The part below the baseline fits in the `base` rows of the canvas.
    const cv::Point org(2 * border, 2 * border + ts.height);
    cv::Mat outline = cv::Mat::zeros(size, CV_8U);
    cv::Mat fill = cv::Mat::zeros(size, CV_8U);
    cv::putText(outline, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick + 2 * border,
                cv::LINE_AA);
    cv::putText(fill, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick, cv::LINE_AA);
    MarkImage m;
    // No scale factor, so the colour stays in 0..255 while the alphas below are brought to 0..1.
    // Where only the outline was drawn the colour is 0, which makes the rim black.
    fill.convertTo(m.colour, CV_32F);  // white over black, anti-aliased
    cv::merge(std::vector<cv::Mat>(3, m.colour), m.colour);
    cv::Mat a_out;
    cv::Mat a_fill;
    outline.convertTo(a_out, CV_32F, 1.0 / 255);
    fill.convertTo(a_fill, CV_32F, 1.0 / 255);
    // The union of rim and letters: both are opaque, and the colour alone tells them apart.
    m.alpha = cv::max(a_out, a_fill);
    return m;
}

// A round orange logo with a white cut-out and soft alpha edges, as a PNG
// channel logo would be.
MarkImage logo_mark(int frame_h) {
    // At 720 lines s is 94 and pad is 7, so the canvas is 155 x 108: the disc takes the left 94
    // pixels inside the padding, and the extra s / 2 on the right holds the end of the bar.
    const int s = std::max(24, static_cast<int>(std::lround(frame_h * 0.13)));
    const int pad = std::max(3, s / 12);
    const cv::Size size(s + 2 * pad + s / 2, s + 2 * pad);
    cv::Mat a = cv::Mat::zeros(size, CV_8U);
    const cv::Point c(pad + s / 2, pad + s / 2);
    cv::circle(a, c, s / 2, 255, cv::FILLED, cv::LINE_AA);
    // The bar starts at the disc's centre, so it joins the disc without a gap and sticks out to
    // the right.
    cv::rectangle(a, cv::Point(c.x, c.y - s / 6), cv::Point(size.width - pad, c.y + s / 6), 255,
                  cv::FILLED, cv::LINE_AA);
    cv::Mat white = cv::Mat::zeros(size, CV_8U);
    cv::circle(white, c, s / 5, 255, cv::FILLED, cv::LINE_AA);
    cv::Mat af;
    cv::Mat wf;
    a.convertTo(af, CV_32F, 1.0 / 255);
    white.convertTo(wf, CV_32F, 1.0 / 255);
    const double soft = std::max(1.0, s / 40.0);
    // The empty size lets OpenCV derive the kernel from sigma. Alpha and cut-out are blurred
    // alike, so the colour edge is as soft as the outer edge.
    cv::GaussianBlur(af, af, cv::Size(), soft);
    cv::GaussianBlur(wf, wf, cv::Size(), soft);
    MarkImage m;
    m.alpha = af;
    // Blends from orange to white in BGR order: wf = 0 gives (40, 140, 240), and wf = 1 gives 255
    // in each channel, as 40 + 215, 140 + 115 and 240 + 15.
    std::vector<cv::Mat> ch = {40.0f + 215.0f * wf, 140.0f + 115.0f * wf, 240.0f + 15.0f * wf};
    cv::merge(ch, m.colour);
    return m;
}

// Even corners are on the left and those below 2 at the top. A 155 x 108 mark in corner 3 of a
// 1280 x 720 frame has insets of 51 and 36 and lands at (1074, 576). A mark too large for the
// frame can get a negative origin, which stamp() and mark_box() clip.
cv::Point mark_origin(const MarkImage& m, cv::Size frame, int corner) {
    const int ix = static_cast<int>(std::lround(frame.width * 0.04));
    const int iy = static_cast<int>(std::lround(frame.height * 0.05));
    const int x = corner % 2 == 0 ? ix : frame.width - ix - m.alpha.cols;
    const int y = corner < 2 ? iy : frame.height - iy - m.alpha.rows;
    return {x, y};
}

// Blends the mark into an 8-bit BGR frame in place. With a = 0.5, a pixel value of 101 under white
// becomes 50.5 + 127.5 = 178.
void stamp(cv::Mat& frame, const MarkImage& m, cv::Point at, double opacity) {
    // Clipped to the frame, so the loops run over visible pixels only. Adding r and subtracting
    // `at` turns a loop position back into a position within the mark.
    const cv::Rect r = cv::Rect(at, m.alpha.size()) & cv::Rect(cv::Point(), frame.size());
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) {
            const float a =
                m.alpha.at<float>(y + r.y - at.y, x + r.x - at.x) * static_cast<float>(opacity);
            if (a <= 0) continue;
            auto& p = frame.at<cv::Vec3b>(r.y + y, r.x + x);
            const auto& col = m.colour.at<cv::Vec3f>(y + r.y - at.y, x + r.x - at.x);
            for (int k = 0; k < 3; ++k)
                p[k] = cv::saturate_cast<uchar>(p[k] * (1.0f - a) + col[k] * a);
        }
}

// The box handed to the methods as the region to repair. It comes from the alpha at full opacity,
// so a faint mark gets the same box as a strong one.
cv::Rect mark_box(const MarkImage& m, cv::Point at, cv::Size frame) {
    cv::Mat on;
    // Just above 1 / 255 = 0.0039, so the faintest tail of the soft edges does not widen the box.
    cv::compare(m.alpha, 0.004, on, cv::CMP_GT);
    cv::Rect b = cv::boundingRect(on) + at;
    b = cv::Rect(b.x - BOX_MARGIN, b.y - BOX_MARGIN, b.width + 2 * BOX_MARGIN,
                 b.height + 2 * BOX_MARGIN);
    // Keeps the box one pixel away from each frame edge. delogo interpolates from the pixels
    // around its box, so it needs some on every side.
    return b & cv::Rect(1, 1, frame.width - 2, frame.height - 2);
}

// Runs `frames` through a libx264 encode at `crf` and back, as a watermarked
// video would have been distributed.
std::vector<cv::Mat> through_codec(const std::vector<cv::Mat>& frames, int crf,
                                   const fs::path& dir) {
    // `frames` must not be empty, and all frames must share the first one's size, which is the
    // only one ffmpeg is told. With yuv420p, libx264 also needs an even width and height.
    const cv::Size size = frames.front().size();
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    const fs::path file = dir / "stamped.mp4";
    {
        core::ProcessOptions opts;
        opts.pipe_stdin = true;
        opts.pipe_buffer = 1 << 20;
        std::string err;
        auto enc = core::ChildProcess::start(
            ffmpeg_exe(), {"-hide_banner", "-loglevel", "error",      "-y",     "-f",
                           "rawvideo",     "-pix_fmt",  "bgr24",      "-s",     dims,
                           "-framerate",   "30",        "-i",         "pipe:0", "-c:v",
                           "libx264",      "-preset",   "medium",     "-crf",   std::to_string(crf),
                           "-pix_fmt",     "yuv420p",   file.string()},
            opts, &err);
        if (!enc) throw std::runtime_error("cannot start ffmpeg: " + err);
        // Writes each frame as one block of bytes, so its rows must lie in memory without gaps, as
        // they do in a cloned Mat.
        for (const auto& f : frames) enc->write_all(f.data, f.total() * 3);
        // End of input is what makes the encoder flush its last frames and finish the file.
        // Waiting without closing the pipe first would run into the timeout.
        enc->close_stdin();
        enc->wait_for(std::chrono::minutes(10));
    }
    const Source s{"stamped", "", {"-i", file.string()}, size.width, size.height};
    FrameReader reader(s, "format=bgr24", static_cast<int>(frames.size()), dir / "restamp.log");
    std::vector<cv::Mat> out;
    cv::Mat f;
    while (out.size() < frames.size() && reader.next(f, size.width, size.height))
        out.push_back(f.clone());
    // Frames are matched with the clean ones by index later on, so a shorter result cannot be
    // scored.
    if (out.size() != frames.size()) throw std::runtime_error("codec round trip lost frames");
    return out;
}

// ffmpeg's delogo of `box` on every frame, run on a crop around the box.
std::vector<cv::Mat> delogo_frames(const std::vector<cv::Mat>& frames, cv::Rect box, cv::Rect area,
                                   const fs::path& dir) {
    const fs::path in = dir / "delogo_in.raw";
    const fs::path out = dir / "delogo_out.raw";
    {
        std::ofstream f(in, std::ios::binary);
        for (const auto& fr : frames) {
            // A view into the frame keeps the full frame's row stride. The clone packs the rows so
            // that the crop can be written in one go.
            const cv::Mat c = fr(area).clone();
            f.write(reinterpret_cast<const char*>(c.data),
                    static_cast<std::streamsize>(c.total() * 3));
        }
    }
    const std::string dims = std::to_string(area.width) + "x" + std::to_string(area.height);
    // The filter sees just the crop, so the box is moved into its coordinates: box.x = 100 with
    // area.x = 84 becomes 16. At a frame edge the area is clipped, and the offset shrinks to no
    // less than the pixel that mark_box() leaves.
    const cv::Rect b = box - area.tl();
    std::ostringstream vf;
    // yuv444p keeps chroma at full resolution, so the trip through YUV does not blur colours that
    // the other methods keep.
    vf << "format=yuv444p,delogo=x=" << b.x << ":y=" << b.y << ":w=" << b.width << ":h=" << b.height
       << ",format=bgr24";
    core::ProcessOptions opts;
    opts.stderr_path = (dir / "delogo.log").string();
    std::string err;
    auto child = core::ChildProcess::start(
        ffmpeg_exe(),
        {"-hide_banner", "-loglevel", "error",     "-nostdin",  "-y",     "-f",
         "rawvideo",     "-pix_fmt",  "bgr24",     "-s",        dims,     "-framerate",
         "30",           "-i",        in.string(), "-vf",       vf.str(), "-f",
         "rawvideo",     "-pix_fmt",  "bgr24",     out.string()},
        opts, &err);
    if (!child) throw std::runtime_error("cannot start ffmpeg: " + err);
    child->wait_for(std::chrono::minutes(5));
    const std::string bytes = read_file(out);
    const std::size_t one = static_cast<std::size_t>(area.area()) * 3;
    // Checked by size because a failed run leaves too few bytes; the log then goes into the
    // message. Without this the loop below would read past the end of `bytes`.
    if (bytes.size() < one * frames.size())
        throw std::runtime_error("delogo failed: " + read_file(dir / "delogo.log"));
    std::vector<cv::Mat> res;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        cv::Mat f = frames[i].clone();
        // A header over `bytes`, with no copy. The const_cast is needed by the constructor, and
        // the pixels are only read. Everything outside `area` stays as it was in the stamped
        // frame.
        cv::Mat c(area.height, area.width, CV_8UC3, const_cast<char*>(bytes.data() + i * one));
        c.copyTo(f(area));
        res.push_back(f);
    }
    return res;
}

// One result line for a clip and a mark. It joins the table only once everything has been scored,
// so a mark that throws part way leaves no half-filled row.
struct MarkRow {
    std::string clip;
    std::string mark;
    cv::Rect box;
    std::string path;
    double old_ms = 0;
    double new_ms = 0;
    double learn_ms = 0;  // learning, per frame learned from
    double ring = 0;      // high-pass energy around the box
    Scores s[5];          // watermarked, delogo, blur, Smart Fill old, Smart Fill new
};

// Frames the pipeline's first pass reads at most from a clip (it samples longer ones).
constexpr int LEARN_FRAMES = 450;

constexpr const char* METHOD_NAMES[5] = {"marked", "delogo", "blur", "SF old", "SF new"};

}  // namespace

// Each clip is stamped with each mark, learned from, repaired by every method and scored against
// the clean frames. `only` and `only_mark` are substring filters, and empty ones let everything
// through. max_frames must be positive, since the times are divided by the number of frames
// scored.
int run_marks(const fs::path& media, int max_frames, int strength, std::optional<int> crf,
              const std::string& only, const std::string& only_mark,
              const std::optional<fs::path>& keep) {
    // Text and logo each run through four opacities, changing between two corners. The last number
    // is the corner code that mark_origin() reads, and the letters in the name have to agree with
    // it.
    const std::vector<MarkStyle> marks = {
        {"text 0.3 TR", false, 0.3, 1}, {"text 0.5 BL", false, 0.5, 2},
        {"text 0.7 TR", false, 0.7, 1}, {"text 1.0 BL", false, 1.0, 2},
        {"logo 0.3 TL", true, 0.3, 0},  {"logo 0.5 BR", true, 0.5, 3},
        {"logo 0.7 TL", true, 0.7, 0},  {"logo 1.0 BR", true, 1.0, 3},
    };
    std::random_device rd;
    // The random suffix keeps runs at the same time out of each other's files. Within a run the
    // file names are reused from mark to mark.
    const fs::path work = fs::temp_directory_path() / ("cf-bench-mk-" + std::to_string(rd()));
    fs::create_directories(work);
    std::vector<MarkRow> rows;
    for (const Source& src : sources(media)) {
        if (!only.empty() && src.name.find(only) == std::string::npos) continue;
        std::fprintf(stderr, "%s ...\n", src.name.c_str());
        std::vector<cv::Mat> clean;
        {
            // The whole clip (up to what the pipeline's first pass would read)
            // is learned from; the first max_frames are scored.
            FrameReader reader(src, "format=bgr24", LEARN_FRAMES, work / "clean.log");
            cv::Mat f;
            while (static_cast<int>(clean.size()) < LEARN_FRAMES &&
                   reader.next(f, src.width, src.height))
                clean.push_back(f.clone());
        }
        if (clean.size() < 4) continue;
        const cv::Size fsize(src.width, src.height);
        const int all = static_cast<int>(clean.size());
        // With 300 frames read and max_frames at 60, learning sees all 300 while repair and
        // scoring use the first 60.
        const int n = std::min(all, max_frames);
        for (const MarkStyle& style : marks) {
            if (!only_mark.empty() && style.name.find(only_mark) == std::string::npos) continue;
            // An error costs this one mark: it is reported below, and the loop goes on with the
            // next.
            try {
                const MarkImage m = style.logo ? logo_mark(src.height) : text_mark(src.height);
                const cv::Point at = mark_origin(m, fsize, style.corner);
                MarkRow row;
                row.clip = src.name;
                row.mark = style.name;
                row.box = mark_box(m, at, fsize);
                const cv::Rect& box = row.box;
                // Scores cover a rim around the box too, so damage that a method does just outside
                // it also counts.
                const cv::Rect metric =
                    cv::Rect(box.x - METRIC_MARGIN, box.y - METRIC_MARGIN,
                             box.width + 2 * METRIC_MARGIN, box.height + 2 * METRIC_MARGIN) &
                    cv::Rect(cv::Point(), fsize);
                std::vector<cv::Mat> stamped;
                for (const auto& c : clean) {
                    cv::Mat s = c.clone();
                    stamp(s, m, at, style.opacity);
                    stamped.push_back(s);
                }
                // The whole set is re-encoded, so learning and every method see the same
                // compressed frames, while `clean` stays untouched as the reference.
                if (crf) stamped = through_codec(stamped, *crf, work);
                const cv::Rect area =
                    cv::Rect(box.x - 16, box.y - 16, box.width + 32, box.height + 32) &
                    cv::Rect(cv::Point(), fsize);
                const std::vector<cv::Mat> delogo = delogo_frames(
                    std::vector<cv::Mat>(stamped.begin(), stamped.begin() + n), box, area, work);

                // File 0 is the reference and files 1 to 5 are the methods in the order of
                // MarkRow::s, so method k is read back from file k + 1.
                std::ofstream files[6];
                const char* fnames[6] = {"clean", "m0", "m1", "m2", "m3", "m4"};
                for (int i = 0; i < 6; ++i)
                    files[i].open(work / (std::string(fnames[i]) + ".raw"), std::ios::binary);
                // Appends the scored crop to file i. Frames have no header, so each file must get
                // the same frames in the same order for the comparison to line up.
                const auto put = [&](int i, const cv::Mat& frame) {
                    const cv::Mat crop = frame(metric).clone();
                    files[i].write(reinterpret_cast<const char*>(crop.data),
                                   static_cast<std::streamsize>(crop.total() * 3));
                };
                const std::vector<core::Region> regions = {
                    core::Region(box.x, box.y, box.width, box.height)};
                // The new Smart Fill learns from the same frames it repairs, as
                // the pipeline's first pass does for a clip this short.
                core::Deblender deblender(regions, fsize, 30.0, all / 30.0);
                const auto t_learn = std::chrono::steady_clock::now();
                // The plan decides which frames are learned from, and only the learn_rect() crop
                // is handed over. finish() has to come before model() and repair() are used.
                for (int i = 0; i < all; ++i)
                    if (deblender.plan().takes(i))
                        deblender.add(stamped[i](deblender.learn_rect()), i);
                deblender.finish();
                const double learn_s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t_learn)
                        .count();
                // There may be no model for the region. The row then says "none" and its ring
                // energy stays 0.
                row.path =
                    deblender.model(0) ? core::deblend_path_name(deblender.model(0)->path) : "none";
                if (deblender.model(0)) row.ring = deblender.model(0)->ring_energy;
                // One pass per Smart Fill: the two share the per-box texture
                // memory, which must not see the other's frames.
                core::RunState old_run(core::Tuning::from_environment().value_or({}));
                // The old path gets its smoother as a separate step after process_frame(), within
                // the same timer. It belongs to this mark, so nothing carries over from the mark
                // before.
                core::FlowSmoother old_smoother(old_run.tuning.flow);
                double old_s = 0;
                std::vector<cv::Mat> old_keep;
                for (int i = 0; i < n; ++i) {
                    const double at = i / 30.0;
                    put(0, clean[i]);
                    put(1, stamped[i]);
                    put(2, delogo[i]);
                    cv::Mat blur = stamped[i].clone();
                    core::process_frame(blur, regions, core::MODE_BLUR, strength, at);
                    put(3, blur);
                    cv::Mat old_sf = stamped[i].clone();
                    const auto t0 = std::chrono::steady_clock::now();
                    // process_frame() works in place, so the smoother needs this copy of the frame
                    // as it was before the repair. The copy is part of the timed work.
                    const cv::Mat untouched = old_sf.clone();
                    core::process_frame(old_sf, regions, core::MODE_SMART, strength, at, &old_run);
                    old_smoother.apply(old_sf, untouched, regions, core::MODE_SMART, at);
                    old_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                 .count();
                    put(4, old_sf);
                    // Keeps the middle frame, such as frame 30 of 60, until the second loop can
                    // put it next to the new result. old_sf is a fresh Mat on each turn, so
                    // holding it without a clone is enough.
                    if (keep && i == n / 2) old_keep.push_back(old_sf);
                }
                // Takes the old run's tuning so that both are compared under the same settings,
                // but with state of its own. The smoother is attached to the run, so the timed
                // part of the loop below is the single repair() call.
                core::RunState new_run(old_run.tuning);
                new_run.smoother = std::make_unique<core::FlowSmoother>(new_run.tuning.flow);
                double new_s = 0;
                for (int i = 0; i < n; ++i) {
                    const double at = i / 30.0;
                    cv::Mat new_sf = stamped[i].clone();
                    const auto t0 = std::chrono::steady_clock::now();
                    deblender.repair(new_sf, strength, at, new_run);
                    new_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                 .count();
                    put(5, new_sf);
                    if (keep && i == n / 2) {
                        // Clean, marked, delogo, old and new Smart Fill, and the
                        // learned transmission (red: below 0.99 but not rebuilt).
                        const cv::Rect ctx =
                            cv::Rect(box.x - 24, box.y - 24, box.width + 48, box.height + 48) &
                            cv::Rect(cv::Point(), fsize);
                        // White stands for full transmission, which is what the area outside the
                        // model's window shows. Inside, a transmission of 0.2 is drawn as grey 51.
                        cv::Mat tmap(fsize, CV_8UC3, cv::Scalar::all(255));
                        if (const core::MarkModel* mm = deblender.model(0)) {
                            cv::Mat t8;
                            mm->transmission.convertTo(t8, CV_8U, 255);
                            cv::cvtColor(t8, t8, cv::COLOR_GRAY2BGR);
                            t8.copyTo(tmap(mm->window));
                            tmap(mm->window)
                                .setTo(cv::Scalar(0, 0, 255),
                                       (mm->footprint == 0) & (mm->transmission < 0.99));
                        }
                        cv::Mat strip;
                        // vconcat needs equal widths and types: all six pieces are cut with ctx
                        // from 8-bit BGR images.
                        cv::vconcat(
                            std::vector<cv::Mat>{clean[i](ctx), stamped[i](ctx), delogo[i](ctx),
                                                 old_keep[0](ctx), new_sf(ctx), tmap(ctx)},
                            strip);
                        std::string nm = src.name + "_" + style.name + ".png";
                        // Turns spaces into underscores, so "logo 0.3 TL" ends as
                        // "logo_0.3_TL.png" after the clip's name.
                        std::replace(nm.begin(), nm.end(), ' ', '_');
                        cv::imwrite((*keep / nm).string(), strip);
                    }
                }
                // Closing flushes the buffers. score() opens these files by path and would
                // otherwise miss the last frames.
                for (auto& f : files) f.close();
                row.old_ms = 1000.0 * old_s / n;
                row.new_ms = 1000.0 * new_s / n;
                // Divided by all frames read, whether or not the plan took them: 0.9 s over 450
                // frames gives 2 ms. The two repair times are divided by n, the frames repaired.
                row.learn_ms = 1000.0 * learn_s / all;
                for (int k = 0; k < 5; ++k)
                    row.s[k] =
                        score(work / "clean.raw", work / (std::string(fnames[k + 1]) + ".raw"),
                              metric.size(), work);
                std::fprintf(stderr, "  %-12s %-11s ring %7.1f PSNR | %s %s %s %s %s\n",
                             style.name.c_str(), row.path.c_str(), row.ring,
                             fmt(row.s[0].psnr, 2).c_str(), fmt(row.s[1].psnr, 2).c_str(),
                             fmt(row.s[2].psnr, 2).c_str(), fmt(row.s[3].psnr, 2).c_str(),
                             fmt(row.s[4].psnr, 2).c_str());
                rows.push_back(row);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "  %s failed: %s\n", style.name.c_str(), e.what());
            }
        }
    }
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be removed does not cost the
    // results printed below.
    fs::remove_all(work, ec);

    // The temporary string behind c_str() lives until the end of the whole printf call, so the
    // pointer is still valid when it is printed.
    std::printf(
        "\nRecovery under marks (strength %d, %d frames%s), box + %d px; methods: "
        "marked / delogo / blur / SF old (CLEARFRAME_DEBLEND=0) / SF new; flow smoothing on "
        "for both Smart Fills\n",
        strength, max_frames,
        crf ? (", stamped clips re-encoded at CRF " + std::to_string(*crf)).c_str() : "",
        METRIC_MARGIN);
    std::printf("%-28s %-12s %-12s | %-34s | %-39s | %-34s | %6s %6s %7s | %6s %6s %6s\n", "clip",
                "mark", "path", "PSNR dB", "SSIM", "tPSNR dB", "dP", "dtP", "dSSIM", "old ms",
                "new ms", "learn");
    for (const auto& r : rows) {
        std::printf("%-28s %-12s %-12s |", r.clip.c_str(), r.mark.c_str(), r.path.c_str());
        for (const auto& s : r.s) std::printf(" %6s", fmt(s.psnr, 2).c_str());
        std::printf(" |");
        for (const auto& s : r.s) std::printf(" %7s", fmt(s.ssim, 4).c_str());
        std::printf(" |");
        for (const auto& s : r.s) std::printf(" %6s", fmt(s.tpsnr, 2).c_str());
        // Index 4 is the new Smart Fill and index 1 is delogo, so a positive number means the new
        // one is better: 38.20 dB against 35.70 dB prints as +2.50.
        std::printf(" | %+6.2f %+6.2f %+7.4f | %6.1f %6.1f %6.2f\n", r.s[4].psnr - r.s[1].psnr,
                    r.s[4].tpsnr - r.s[1].tpsnr, r.s[4].ssim - r.s[1].ssim, r.old_ms, r.new_ms,
                    r.learn_ms);
    }
    std::printf(
        "dP, dtP, dSSIM: the new Smart Fill against delogo. ms: per frame, Smart Fill "
        "with the flow smoothing; learn: the estimate's own work per frame learned from "
        "(the whole clip, at most %d frames; the decode is timed by bench_pipeline).\n",
        LEARN_FRAMES);
    // Fails only when there is no row at all, be it that the filters matched nothing, the clips
    // were too short or every mark threw. Single failed marks show on stderr and leave the exit
    // code at 0.
    return rows.empty() ? 1 : 0;
}

}  // namespace sfbench
