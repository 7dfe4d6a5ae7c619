// Smart Fill against delogo under three kinds of mark, each repaired through a
// loose box and through a snug one (drawn around the visible ink, so that the
// outline and the soft halo reach past it). Every case is scored on the loose
// box + 4 px, so a halo left behind by a snug box counts against the method.
#include "bench/bench_smart_fill_common.h"
#include "core/repair/propagate.h"
#include "core/repair/temporal_fill.h"

namespace sfbench {
namespace {

struct Mark2 {
    std::string name;
    cv::Mat colour;  // CV_32FC3, 0..255
    cv::Mat alpha;   // CV_32F, 0..1, opacity included
    cv::Mat ink;     // CV_8U, the part a user sees and draws a snug box around
    int corner = 0;  // 0 top left, 1 top right, 2 bottom left
};

cv::Mat to_float(const cv::Mat& m8) {
    cv::Mat f;
    m8.convertTo(f, CV_32F, 1.0 / 255);
    return f;
}

// White letters with a dark outline and a soft dark halo, at 60 % opacity.
Mark2 caption_mark(int frame_h) {
    const double scale = std::max(0.5, frame_h * 0.055 / 22.0);
    const int thick = std::max(1, static_cast<int>(std::lround(scale * 1.6)));
    const int border = std::max(2, thick);
    const int halo = 2 * border;
    int base = 0;
    const cv::Size ts =
        cv::getTextSize("ClearMark", cv::FONT_HERSHEY_DUPLEX, scale, thick + 2 * border, &base);
    const cv::Size size(ts.width + 2 * halo + 4, ts.height + base + 2 * halo + 4);
    const cv::Point org(halo + 2, halo + 2 + ts.height);
    cv::Mat outline = cv::Mat::zeros(size, CV_8U);
    cv::Mat fill = cv::Mat::zeros(size, CV_8U);
    cv::putText(outline, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick + 2 * border,
                cv::LINE_AA);
    cv::putText(fill, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick, cv::LINE_AA);
    const cv::Mat f = to_float(fill);
    const cv::Mat o = to_float(outline);
    cv::Mat h;
    cv::GaussianBlur(o, h, cv::Size(), halo / 2.0);
    Mark2 m;
    m.name = "caption";
    const cv::Mat o85 = 0.85 * o;
    const cv::Mat h60 = 0.6 * h;
    cv::Mat a1 = cv::max(f, o85);
    m.alpha = cv::max(a1, h60) * 0.6;
    cv::merge(std::vector<cv::Mat>(3, f * 255.0), m.colour);
    cv::compare(fill, 128, m.ink, cv::CMP_GE);
    m.corner = 1;
    return m;
}

// An orange disc and a blue bar with white lettering, soft edges and a glow, at 50 %.
Mark2 badge_mark(int frame_h) {
    const int s = std::max(28, static_cast<int>(std::lround(frame_h * 0.12)));
    const int pad = std::max(4, s / 8);
    const cv::Size size(2 * s + 2 * pad, s + 2 * pad);
    cv::Mat disc = cv::Mat::zeros(size, CV_8U);
    cv::Mat bar = cv::Mat::zeros(size, CV_8U);
    cv::Mat letters = cv::Mat::zeros(size, CV_8U);
    const cv::Point c(pad + s / 2, pad + s / 2);
    cv::circle(disc, c, s / 2, 255, cv::FILLED, cv::LINE_AA);
    cv::rectangle(bar, cv::Point(c.x, pad + s / 4), cv::Point(size.width - pad, pad + 3 * s / 4),
                  255, cv::FILLED, cv::LINE_AA);
    const double ls = s / 48.0;
    cv::putText(letters, "TV9", cv::Point(c.x + s / 8, pad + 3 * s / 4 - s / 10),
                cv::FONT_HERSHEY_SIMPLEX, ls, 255, std::max(1, static_cast<int>(ls * 2)),
                cv::LINE_AA);
    const double soft = std::max(1.0, s / 40.0);
    cv::Mat d = to_float(disc);
    cv::Mat b = to_float(bar);
    const cv::Mat l = to_float(letters);
    cv::GaussianBlur(d, d, cv::Size(), soft);
    cv::GaussianBlur(b, b, cv::Size(), soft);
    cv::Mat shape = cv::max(d, b);
    cv::Mat glow;
    cv::GaussianBlur(shape, glow, cv::Size(), pad / 2.0);
    Mark2 m;
    m.name = "badge";
    const cv::Mat g50 = 0.5 * glow;
    m.alpha = cv::max(shape, g50) * 0.5;
    std::vector<cv::Mat> ch(3);
    // Orange disc, blue bar over it, white letters over both.
    const float disc_bgr[3] = {30, 140, 240};
    const float bar_bgr[3] = {200, 110, 30};
    for (int k = 0; k < 3; ++k) {
        cv::Mat v = disc_bgr[k] * (1 - b) + bar_bgr[k] * b;
        ch[k] = v.mul(1 - l) + 255.0 * l;
    }
    cv::merge(ch, m.colour);
    cv::compare(shape, 0.5, m.ink, cv::CMP_GE);
    m.corner = 2;
    return m;
}

// An opaque white plate with dark lettering and a soft drop shadow.
Mark2 bug_mark(int frame_h) {
    const int s = std::max(20, static_cast<int>(std::lround(frame_h * 0.08)));
    const int pad = std::max(4, s / 5);
    const cv::Size size(2 * s + 2 * pad, s + 2 * pad);
    cv::Mat plate = cv::Mat::zeros(size, CV_8U);
    cv::rectangle(plate, cv::Point(pad, pad), cv::Point(pad + 2 * s - 3, pad + s - 3), 255,
                  cv::FILLED, cv::LINE_AA);
    cv::Mat shadow_src = cv::Mat::zeros(size, CV_8U);
    cv::rectangle(shadow_src, cv::Point(pad + 2, pad + 2), cv::Point(pad + 2 * s - 1, pad + s - 1),
                  255, cv::FILLED);
    cv::Mat letters = cv::Mat::zeros(size, CV_8U);
    const double ls = s / 30.0;
    cv::putText(letters, "HD+", cv::Point(pad + s / 6, pad + 3 * s / 4), cv::FONT_HERSHEY_DUPLEX,
                ls, 255, std::max(1, static_cast<int>(ls * 1.5)), cv::LINE_AA);
    const cv::Mat p = to_float(plate);
    const cv::Mat l = to_float(letters);
    cv::Mat sh = to_float(shadow_src);
    cv::GaussianBlur(sh, sh, cv::Size(), pad / 2.5);
    Mark2 m;
    m.name = "opaque";
    const cv::Mat s60 = 0.6 * sh;
    m.alpha = cv::max(p, s60);
    cv::Mat grey = p.mul(235.0 - 200.0 * l);
    cv::merge(std::vector<cv::Mat>(3, grey), m.colour);
    cv::compare(plate, 128, m.ink, cv::CMP_GE);
    m.corner = 0;
    return m;
}

cv::Point origin_of(const Mark2& m, cv::Size frame) {
    const int ix = static_cast<int>(std::lround(frame.width * 0.04));
    const int iy = static_cast<int>(std::lround(frame.height * 0.05));
    const int x = m.corner % 2 == 0 ? ix : frame.width - ix - m.alpha.cols;
    const int y = m.corner < 2 ? iy : frame.height - iy - m.alpha.rows;
    return {x, y};
}

void stamp2(cv::Mat& frame, const Mark2& m, cv::Point at) {
    const cv::Rect r = cv::Rect(at, m.alpha.size()) & cv::Rect(cv::Point(), frame.size());
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) {
            const float a = m.alpha.at<float>(y + r.y - at.y, x + r.x - at.x);
            if (a <= 0) continue;
            auto& px = frame.at<cv::Vec3b>(r.y + y, r.x + x);
            const auto& col = m.colour.at<cv::Vec3f>(y + r.y - at.y, x + r.x - at.x);
            for (int k = 0; k < 3; ++k)
                px[k] = cv::saturate_cast<uchar>(px[k] * (1.0f - a) + col[k] * a);
        }
}

cv::Rect inside(cv::Rect r, cv::Size frame) {
    return r & cv::Rect(1, 1, frame.width - 2, frame.height - 2);
}

cv::Rect grown(cv::Rect r, int by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

// Standard deviation of the Laplacian of the grey picture inside `box`.
double laplacian_sd(const cv::Mat& bgr, cv::Rect box) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    cv::Mat lap;
    cv::Laplacian(g, lap, CV_32F);
    cv::Scalar mean;
    cv::Scalar sd;
    cv::meanStdDev(lap(box), mean, sd);
    return sd[0];
}

// ffmpeg's delogo of `box` on every frame (the frames are crops of their own).
std::optional<std::vector<cv::Mat>> delogo_crops(const std::vector<cv::Mat>& frames, cv::Rect box,
                                                 const fs::path& dir) {
    const fs::path in = dir / "dl_in.raw";
    const fs::path out = dir / "dl_out.raw";
    const cv::Size size = frames.front().size();
    {
        std::ofstream f(in, std::ios::binary);
        for (const auto& fr : frames)
            f.write(reinterpret_cast<const char*>(fr.data),
                    static_cast<std::streamsize>(fr.total() * 3));
    }
    const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
    std::ostringstream vf;
    vf << "format=yuv444p,delogo=x=" << box.x << ":y=" << box.y << ":w=" << box.width
       << ":h=" << box.height << ",format=bgr24";
    core::ProcessOptions opts;
    opts.stderr_path = (dir / "dl.log").string();
    std::string err;
    auto child = core::ChildProcess::start(
        ffmpeg_exe(),
        {"-hide_banner", "-loglevel", "error",     "-nostdin",  "-y",     "-f",
         "rawvideo",     "-pix_fmt",  "bgr24",     "-s",        dims,     "-framerate",
         "30",           "-i",        in.string(), "-vf",       vf.str(), "-f",
         "rawvideo",     "-pix_fmt",  "bgr24",     out.string()},
        opts, &err);
    if (!child) return std::nullopt;
    child->wait_for(std::chrono::minutes(5));
    const std::string bytes = read_file(out);
    std::error_code ec;
    fs::remove(out, ec);
    const std::size_t one = static_cast<std::size_t>(size.area()) * 3;
    if (bytes.size() < one * frames.size()) return std::nullopt;
    std::vector<cv::Mat> res;
    for (std::size_t i = 0; i < frames.size(); ++i)
        res.push_back(cv::Mat(size, CV_8UC3, const_cast<char*>(bytes.data() + i * one)).clone());
    return res;
}

constexpr int METHODS = 4;
constexpr const char* NAMES[METHODS] = {"marked", "delogo", "SF old", "SF new"};

struct Row2 {
    std::string clip;
    std::string mark;
    std::string box_kind;
    std::string path;
    bool has_delogo = true;
    double new_ms = 0;   // SF new per frame, learning excluded
    double share = -1;   // hidden pixels found in other frames, mean over frames (-1: no tracing)
    double prop_ms = 0;  // tracing per frame, within new_ms
    Scores s[METHODS];
};

// Frames learned from, as the pipeline's first pass reads at most.
constexpr int LEARN = 450;
// Pixels kept around a mark's loose box: more than Smart Fill's window reaches.
constexpr int CROP_MARGIN = 110;

cv::Mat labelled(const cv::Mat& img, const std::string& text) {
    cv::Mat out = img.clone();
    cv::putText(out, text, cv::Point(3, 12), cv::FONT_HERSHEY_PLAIN, 0.9, cv::Scalar(0, 0, 0), 3);
    cv::putText(out, text, cv::Point(3, 12), cv::FONT_HERSHEY_PLAIN, 0.9, cv::Scalar(255, 255, 255),
                1);
    return out;
}

cv::Mat hstack_padded(const std::vector<cv::Mat>& row) {
    std::vector<cv::Mat> parts;
    for (const auto& m : row) {
        parts.push_back(m);
        parts.push_back(cv::Mat(m.rows, 4, CV_8UC3, cv::Scalar(40, 40, 40)));
    }
    cv::Mat out;
    cv::hconcat(parts, out);
    return out;
}

cv::Mat vstack_padded(const std::vector<cv::Mat>& rows) {
    int w = 0;
    for (const auto& r : rows) w = std::max(w, r.cols);
    std::vector<cv::Mat> parts;
    for (const auto& r : rows) {
        cv::Mat p(r.rows + 4, w, CV_8UC3, cv::Scalar(40, 40, 40));
        r.copyTo(p(cv::Rect(0, 0, r.cols, r.rows)));
        parts.push_back(p);
    }
    cv::Mat out;
    cv::vconcat(parts, out);
    return out;
}

}  // namespace

int run_marks2(const fs::path& media, int max_frames, int strength, const std::string& only,
               const std::string& only_mark, const std::optional<fs::path>& keep, bool errors) {
    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("cf-bench-mk2-" + std::to_string(rd()));
    fs::create_directories(work);
    std::vector<Row2> rows;
    for (const Source& src : sources(media)) {
        if (src.name.rfind("gen_", 0) == 0) continue;  // the seven real clips
        if (!only.empty() && src.name.find(only) == std::string::npos) continue;
        std::fprintf(stderr, "%s ...\n", src.name.c_str());
        const cv::Size fsize(src.width, src.height);
        std::vector<Mark2> marks = {caption_mark(src.height), badge_mark(src.height),
                                    bug_mark(src.height)};
        std::vector<cv::Rect> crops;
        for (const auto& m : marks) {
            const cv::Point at = origin_of(m, fsize);
            cv::Mat on;
            cv::compare(m.alpha, 0.004, on, cv::CMP_GT);
            crops.push_back(grown(cv::boundingRect(on) + at, CROP_MARGIN) &
                            cv::Rect(cv::Point(), fsize));
        }
        // Only the crops around the marks are kept.
        std::vector<std::vector<cv::Mat>> clean(marks.size());
        {
            FrameReader reader(src, "format=bgr24", LEARN, work / "clean.log");
            cv::Mat f;
            while (static_cast<int>(clean[0].size()) < LEARN &&
                   reader.next(f, src.width, src.height))
                for (std::size_t k = 0; k < marks.size(); ++k)
                    clean[k].push_back(f(crops[k]).clone());
        }
        if (clean[0].size() < 4) continue;
        const int all = static_cast<int>(clean[0].size());
        const int n = std::min(all, max_frames);
        std::vector<cv::Mat> sheet_rows;
        for (std::size_t k = 0; k < marks.size(); ++k) {
            const Mark2& m = marks[k];
            if (!only_mark.empty() && m.name.find(only_mark) == std::string::npos) continue;
            const cv::Rect crop = crops[k];
            const cv::Size csize = crop.size();
            const cv::Point at = origin_of(m, fsize) - crop.tl();
            cv::Mat on;
            cv::compare(m.alpha, 0.004, on, cv::CMP_GT);
            const cv::Rect loose = inside(grown(cv::boundingRect(on) + at, BOX_MARGIN), csize);
            const cv::Rect snug = inside(cv::boundingRect(m.ink) + at, csize);
            const cv::Rect metric = grown(loose, METRIC_MARGIN) & cv::Rect(cv::Point(), csize);
            std::vector<cv::Mat> marked;
            for (const auto& c : clean[k]) {
                cv::Mat s = c.clone();
                stamp2(s, m, at);
                marked.push_back(s);
            }
            for (const auto& [kind, box] :
                 {std::pair<std::string, cv::Rect>{"loose", loose}, {"snug", snug}}) {
                try {
                    Row2 row;
                    row.clip = src.name;
                    row.mark = m.name;
                    row.box_kind = kind;
                    const auto delogo = delogo_crops(
                        std::vector<cv::Mat>(marked.begin(), marked.begin() + n), box, work);
                    row.has_delogo = delogo.has_value();
                    const std::vector<core::Region> regions = {
                        core::Region(box.x, box.y, box.width, box.height)};
                    core::Deblender deblender(regions, csize, 30.0, all / 30.0);
                    for (int i = 0; i < all; ++i)
                        if (deblender.plan().takes(i))
                            deblender.add(marked[i](deblender.learn_rect()), i);
                    deblender.finish();
                    row.path = deblender.describe(0);

                    std::ofstream files[METHODS + 1];
                    for (int i = 0; i <= METHODS; ++i)
                        files[i].open(work / ("f" + std::to_string(i) + ".raw"), std::ios::binary);
                    double lap[METHODS + 1] = {};
                    const auto put = [&](int i, const cv::Mat& frame) {
                        const cv::Mat c = frame(metric).clone();
                        files[i].write(reinterpret_cast<const char*>(c.data),
                                       static_cast<std::streamsize>(c.total() * 3));
                        const double sd = laplacian_sd(frame, loose);
                        lap[i] += sd * sd;
                    };
                    cv::Mat keep_old;
                    cv::Mat keep_new;
                    // One run per Smart Fill: each has its own texture memory and smoother.
                    core::RunState old_run(core::Tuning::from_environment().value_or({}));
                    core::FlowSmoother old_smoother(old_run.tuning.flow);
                    for (int i = 0; i < n; ++i) {
                        put(0, clean[k][i]);
                        put(1, marked[i]);
                        put(2, delogo ? (*delogo)[i] : marked[i]);
                        cv::Mat old_sf = marked[i].clone();
                        const cv::Mat untouched = old_sf.clone();
                        core::process_frame(old_sf, regions, core::MODE_SMART, strength, i / 30.0,
                                            &old_run);
                        old_smoother.apply(old_sf, untouched, regions, core::MODE_SMART, i / 30.0);
                        put(3, old_sf);
                        if (i == n / 2) keep_old = old_sf;
                    }
                    core::RunState new_run(old_run.tuning);
                    new_run.smoother = std::make_unique<core::FlowSmoother>(new_run.tuning.flow);
                    if (new_run.tuning.temporal)
                        new_run.temporal = core::TemporalFill::create(
                            deblender, regions, csize, 30.0, new_run.tuning.lookahead);
                    std::vector<cv::Mat> outputs;
                    double prop_s = 0;
                    double share = 0;
                    int shared = 0;
                    const auto t_new = std::chrono::steady_clock::now();
                    for (int i = 0; i < n; ++i) {
                        if (new_run.temporal) {
                            // The pipeline's lookahead feed, from the frames in memory.
                            core::TemporalFill& tf = *new_run.temporal;
                            const auto t0 = std::chrono::steady_clock::now();
                            while (tf.pushed() <= i + tf.lookahead() && tf.pushed() < all)
                                tf.push(
                                    marked[static_cast<std::size_t>(tf.pushed())](tf.feed_rect()));
                            tf.prepare(i);
                            prop_s +=
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                    .count();
                            if (const core::Recovery* rec = tf.recovery(0)) {
                                share += rec->share();
                                ++shared;
                            }
                        }
                        cv::Mat new_sf = marked[i].clone();
                        deblender.repair(new_sf, strength, i / 30.0, new_run);
                        put(4, new_sf);
                        if (errors) outputs.push_back(new_sf);
                        if (i == n / 2) keep_new = new_sf;
                    }
                    row.new_ms =
                        1000.0 *
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t_new)
                            .count() /
                        n;
                    if (shared > 0) {
                        row.share = share / shared;
                        row.prop_ms = 1000.0 * prop_s / n;
                    }
                    for (auto& f : files) f.close();
                    for (int i = 0; i < METHODS; ++i) {
                        row.s[i] =
                            score(work / "f0.raw", work / ("f" + std::to_string(i + 1) + ".raw"),
                                  metric.size(), work);
                        row.s[i].grain = lap[0] > 0 ? std::sqrt(lap[i + 1] / lap[0]) : 0;
                    }
                    if (!row.has_delogo) row.s[1] = Scores{NAN, NAN, NAN, NAN};
                    if (errors) {
                        cv::Mat alpha = cv::Mat::zeros(csize, CV_32F);
                        const cv::Rect placed =
                            cv::Rect(at, m.alpha.size()) & cv::Rect(cv::Point(), csize);
                        m.alpha(placed - at).copyTo(alpha(placed));
                        diagnose_errors(deblender, clean[k], marked, outputs, alpha, metric,
                                        src.name + " " + m.name + " " + kind, keep);
                        // delogo's, split the same way, beside it.
                        if (delogo)
                            diagnose_errors(deblender, clean[k], marked,
                                            std::vector<cv::Mat>(delogo->begin(),
                                                                 delogo->begin() + n),
                                            alpha, metric,
                                            src.name + " " + m.name + " " + kind + " delogo",
                                            std::nullopt);
                    }
                    std::fprintf(stderr,
                                 "  %-8s %-6s %-34s PSNR %6s %6s %6s %6s tPSNR %6s %6s  found %s "
                                 "(%.1f ms/f)\n",
                                 m.name.c_str(), kind.c_str(), row.path.c_str(),
                                 fmt(row.s[0].psnr, 2).c_str(), fmt(row.s[1].psnr, 2).c_str(),
                                 fmt(row.s[2].psnr, 2).c_str(), fmt(row.s[3].psnr, 2).c_str(),
                                 fmt(row.s[1].tpsnr, 2).c_str(), fmt(row.s[3].tpsnr, 2).c_str(),
                                 row.share < 0 ? "-" : fmt(100 * row.share, 0).c_str(),
                                 row.prop_ms);
                    rows.push_back(row);
                    if (keep) {
                        // Clean, marked (the box in green), delogo, old and new Smart Fill.
                        const int i = n / 2;
                        const cv::Rect ctx = grown(loose, 14) & cv::Rect(cv::Point(), csize);
                        cv::Mat boxed = marked[i].clone();
                        cv::rectangle(boxed, box, cv::Scalar(0, 255, 0), 1);
                        std::vector<cv::Mat> cells = {clean[k][i](ctx), boxed(ctx),
                                                      delogo ? (*delogo)[i](ctx) : marked[i](ctx),
                                                      keep_old(ctx), keep_new(ctx)};
                        const char* labels[5] = {"clean", "marked", "delogo", "SF old", "SF new"};
                        const double up = ctx.height < 90 ? 2.0 : 1.0;
                        for (int c = 0; c < 5; ++c) {
                            cv::Mat big;
                            cv::resize(cells[c], big, cv::Size(), up, up, cv::INTER_NEAREST);
                            cells[c] = labelled(big, std::string(labels[c]) +
                                                         (c == 0 ? " " + m.name + " " + kind : ""));
                        }
                        sheet_rows.push_back(hstack_padded(cells));
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "  %s %s failed: %s\n", m.name.c_str(), kind.c_str(),
                                 e.what());
                }
            }
        }
        if (keep && !sheet_rows.empty())
            cv::imwrite((*keep / (src.name + "_sheet.png")).string(), vstack_padded(sheet_rows));
    }
    std::error_code ec;
    fs::remove_all(work, ec);

    std::printf(
        "\nThree marks x two boxes (strength %d, %d frames scored, learned from up to %d), "
        "scored on the loose box + %d px; methods: %s / %s / %s / %s\n",
        strength, max_frames, LEARN, METRIC_MARGIN, NAMES[0], NAMES[1], NAMES[2], NAMES[3]);
    std::printf("%-30s %-7s %-5s %-34s | %-27s | %-31s | %-27s | %-23s | %6s %6s | %5s %6s\n",
                "clip", "mark", "box", "path", "PSNR dB", "SSIM", "tPSNR dB", "detail", "dP", "dtP",
                "found", "ms/f");
    int floor_ok = 0;
    int tfloor_ok = 0;
    int compared = 0;
    for (const auto& r : rows) {
        std::printf("%-30s %-7s %-5s %-34s |", r.clip.c_str(), r.mark.c_str(), r.box_kind.c_str(),
                    r.path.c_str());
        for (const auto& s : r.s) std::printf(" %6s", fmt(s.psnr, 2).c_str());
        std::printf(" |");
        for (const auto& s : r.s) std::printf(" %7s", fmt(s.ssim, 4).c_str());
        std::printf(" |");
        for (const auto& s : r.s) std::printf(" %6s", fmt(s.tpsnr, 2).c_str());
        std::printf(" |");
        for (const auto& s : r.s) std::printf(" %5s", fmt(s.grain, 2).c_str());
        const double dp = r.s[3].psnr - r.s[1].psnr;
        const double dtp = r.s[3].tpsnr - r.s[1].tpsnr;
        std::printf(" | %+6.2f %+6.2f | %5s %6s\n", dp, dtp,
                    r.share < 0 ? "-" : (fmt(100 * r.share, 0) + "%").c_str(),
                    r.share < 0 ? "-" : fmt(r.prop_ms, 1).c_str());
        if (r.has_delogo) {
            ++compared;
            if (dp >= -0.3) ++floor_ok;
            if (dtp >= -0.5) ++tfloor_ok;
        }
    }
    // The opaque mark: the fill from other frames' goals.
    int opaque = 0;
    int opaque_floor = 0;
    double opaque_gain = 0;
    for (const auto& r : rows) {
        if (r.mark != "opaque" || !r.has_delogo) continue;
        ++opaque;
        const double dp = r.s[3].psnr - r.s[1].psnr;
        opaque_gain += dp;
        if (dp >= -0.3) ++opaque_floor;
    }
    if (opaque > 0)
        std::printf(
            "Opaque mark: SF new >= delogo - 0.3 dB in %d of %d; mean SF new - delogo "
            "%+.2f dB.\n",
            opaque_floor, opaque, opaque_gain / opaque);
    std::printf(
        "found: share of the hidden pixels found in other frames (mean over the frames scored); "
        "ms/f: their tracing per frame.\n");
    std::printf(
        "dP, dtP: SF new minus delogo. detail: standard deviation of the Laplacian inside the "
        "loose box, output over clean.\nSF new >= delogo - 0.3 dB PSNR in %d of %d cases; "
        "tPSNR >= delogo - 0.5 dB in %d of %d.\n",
        floor_ok, compared, tfloor_ok, compared);
    // Semi-transparent marks over textured footage: the recovery's goal.
    int textured = 0;
    int textured_ok = 0;
    for (const auto& r : rows) {
        if (r.mark == "opaque" || !r.has_delogo) continue;
        if (r.clip.find("sky") != std::string::npos || r.clip.find("flower") != std::string::npos)
            continue;
        ++textured;
        if (r.s[3].psnr - r.s[1].psnr >= 4.0) ++textured_ok;
    }
    std::printf(
        "Semi-transparent marks over textured footage: SF new >= delogo + 4 dB in %d of %d.\n",
        textured_ok, textured);
    // Snug against loose: the same clip and mark through both boxes.
    int pairs = 0;
    int pairs_ok = 0;
    double worst = 0;
    for (const auto& a : rows) {
        if (a.box_kind != "loose") continue;
        for (const auto& b : rows) {
            if (b.box_kind != "snug" || b.clip != a.clip || b.mark != a.mark) continue;
            const double d = b.s[3].psnr - a.s[3].psnr;
            ++pairs;
            if (std::abs(d) <= 0.5) ++pairs_ok;
            if (std::abs(d) > std::abs(worst)) worst = d;
        }
    }
    std::printf("Snug within 0.5 dB of loose (SF new) in %d of %d; largest gap %+.2f dB.\n",
                pairs_ok, pairs, worst);
    return rows.empty() ? 1 : 0;
}

}  // namespace sfbench
