// Watermark detection against a labelled set: marks of several kinds stamped
// with ffmpeg on the sample clips and on generated moving clips, their ink
// boxes measured by stamping the same marks on a black picture.
//
//   bench_detect [--only NAME] [--runs-cache DIR]
//     NAME: part of a case name, e.g. "hikers"
//     DIR: the sampled runs of each case are kept there and read back on the
//          next run, so that tuning the analysis does not decode again; the
//          times then are the analysis alone.
//
// Per case: the IoU of the best box for each mark, false boxes, the confidence,
// the areas left unjudged and the time; then the goals, each marked met or not.
// Still-camera sources get a semi-transparent caption, a semi-transparent badge
// and an opaque logo, in corners and away from them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_common.h"
#include "core/detect/detector.h"
#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"

namespace fs = std::filesystem;

namespace {

// Both the clip and its label are drawn with this font, so their glyphs match.
const char* FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Source {
    std::string name;
    std::string path;
    bool moving;                      // the camera or the whole picture moves
    std::vector<cv::Rect> own_marks;  // overlays burned into the clip already
};

// One stamped mark: a filter applied to the clip (and to a black picture, for the label).
struct Mark {
    std::string kind;  // "text", "logo", "faint", "center"
    // Written without link labels, which graph_of adds.
    std::string filter;
    // Takes the logo PNG as a second input to the filter.
    bool needs_logo = false;
    // For a logo, graph_of scales the alpha channel by this. For text the filter already holds the
    // alpha, and the value here only sorts the mark into the tallies of main.
    double opacity = 1.0;
};

// One source with one kind of marks. The name is the source's name, an underscore and the kind;
// main takes the kind from behind the last underscore, so a kind must not contain one. The pointer
// goes into main's source list, which therefore must outlive the cases and not grow. The marks
// stay empty until main knows the frame size.
struct Case {
    std::string name;
    const Source* source;
    std::vector<Mark> marks;
};

// Rounds to whole pixels for a filter argument: 460.8 becomes 461.
std::string num(double v) {
    return std::to_string(static_cast<int>(std::lround(v)));
}

// A small coloured logo with transparency: a rounded badge, a disc and a bar.
std::string make_logo(const std::string& dir, int height) {
    // The file is kept between runs under its height alone, so a change to the drawing takes
    // effect only after the old PNG is deleted.
    const std::string path = dir + "/logo_" + std::to_string(height) + ".png";
    if (fs::exists(path)) return path;
    const int w = height * 2, h = height;
    cv::Mat logo(h, w, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    // Corner radius. The two crossing rectangles leave a square open at each corner, and a disc of
    // this radius rounds it. For a height of 60 the badge is 120 wide, the radius 12, and the
    // first rectangle covers columns 12 to 107.
    const int r = h / 5;
    cv::Scalar orange(0, 140, 255, 255);
    cv::rectangle(logo, {r, 0}, {w - r - 1, h - 1}, orange, cv::FILLED);
    cv::rectangle(logo, {0, r}, {w - 1, h - r - 1}, orange, cv::FILLED);
    for (cv::Point c : {cv::Point(r, r), cv::Point(w - r - 1, r), cv::Point(r, h - r - 1),
                        cv::Point(w - r - 1, h - r - 1)})
        cv::circle(logo, c, r, orange, cv::FILLED, cv::LINE_AA);
    cv::circle(logo, {h / 2, h / 2}, h / 3, cv::Scalar(255, 255, 255, 255), cv::FILLED,
               cv::LINE_AA);
    cv::rectangle(logo, {h, h / 3}, {w - h / 4, h / 3 + h / 8}, cv::Scalar(90, 30, 20, 255),
                  cv::FILLED);
    cv::rectangle(logo, {h, h * 3 / 5}, {w - h / 2, h * 3 / 5 + h / 10},
                  cv::Scalar(255, 255, 255, 255), cv::FILLED);
    cv::imwrite(path, logo);
    return path;
}

// Places the marks of one kind by the frame size. At 1280x720 the text is 36 high, the side margin
// 42 and the top or bottom margin 72 pixels. A kind not named below, such as "none", gives an
// empty list, and the clip is then a control without stamped marks.
std::vector<Mark> marks_for(const std::string& kind, int w, int h) {
    const double fs_text = std::max(14, h / 20);
    const int margin_x = w / 30, margin_y = h / 10;
    const int logo_h = std::max(24, h / 12);
    auto text = [&](const std::string& words, const std::string& x, const std::string& y,
                    double alpha) {
        return "drawtext=fontfile=" + std::string(FONT) + ":text='" + words + "':fontcolor=white@" +
               std::to_string(alpha) + ":fontsize=" + num(fs_text) + ":x=" + x + ":y=" + y;
    };
    auto logo = [&](const std::string& x, const std::string& y, double opacity) {
        Mark m{"logo", "", true, opacity};
        m.filter = "overlay=x=" + x + ":y=" + y;
        m.kind = opacity < 1 ? "faint" : "logo";
        (void)logo_h;
        return m;
    };
    // In overlay W and H are the video's size and w and h the logo's. In drawtext w is the video's
    // width and tw the text's, hence the different spelling of the right margin in the text marks.
    const std::string right = "W-w-" + num(margin_x), bottom = "H-h-" + num(margin_y);
    if (kind == "text")
        return {{"text", text("ClearNews HD", "w-tw-" + num(margin_x), num(margin_y), 0.6), false,
                 0.6}};
    if (kind == "logo") return {logo(right, bottom, 1.0)};
    if (kind == "faint") return {logo(num(margin_x), num(margin_y), 0.35)};
    if (kind == "two")
        return {{"text", text("Studio 7", num(margin_x), num(margin_y), 0.7), false, 0.7},
                logo(right, bottom, 1.0)};
    if (kind == "center")
        return {
            {"center", text("Sample Channel", num(w * 0.36), num(h * 0.58), 0.65), false, 0.65}};
    if (kind == "badgemid") return {logo(num(w * 0.55), num(h * 0.62), 0.45)};
    if (kind == "logomid") return {logo(num(w * 0.2), num(h * 0.55), 1.0)};
    return {};
}

// The complete filter graph that stamps `marks` on input 0 (logo inputs follow).
std::string graph_of(const std::vector<Mark>& marks, int* logo_inputs) {
    // Chains the marks through numbered links. A text and then a logo give: v0 through the text
    // filter to v1, input 1 with scaled alpha as l1, v1 and l1 through overlay to v2, and v2 to
    // out. The clip and the black picture both start as yuv420p, so a mark is blended the same way
    // on either.
    std::string g = "[0:v]format=yuv420p[v0]";
    int v = 0, logos = 0;
    for (const Mark& m : marks) {
        const std::string in = "[v" + std::to_string(v) + "]";
        const std::string out = "[v" + std::to_string(v + 1) + "]";
        if (m.needs_logo) {
            // Counted up before use because input 0 is the clip and logos start at input 1.
            ++logos;
            const std::string l = "[l" + std::to_string(logos) + "]";
            g += ";[" + std::to_string(logos) +
                 ":v]format=rgba,colorchannelmixer=aa=" + std::to_string(m.opacity) + l + ";" + in +
                 l + m.filter + out;
        } else {
            g += ";" + in + m.filter + out;
        }
        ++v;
    }
    // The null filter passes the picture on and gives the last link a fixed name, so callers can
    // map out even when there are no marks.
    g += ";[v" + std::to_string(v) + "]null[out]";
    *logo_inputs = logos;
    // The caller must add one logo input for each one counted, after input 0.
    return g;
}

// Decodes the first frame as one byte per pixel. It uses the ffmpeg path unchecked, since label_of
// has called ffmpeg_or_die before, which exits when there is none.
cv::Mat read_gray_frame(const std::string& path) {
    const auto exe = core::get_ffmpeg_exe();
    const core::VideoInfo info = core::probe(path);
    const auto r = core::run_process(*exe,
                                     {"-hide_banner", "-loglevel", "error", "-i", path, "-frames:v",
                                      "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"},
                                     std::chrono::seconds(60));
    cv::Mat f(info.height, info.width, CV_8UC1);
    // Fewer bytes than one full frame mean that decoding failed, and an empty picture is returned.
    if (r.out.size() < f.total()) return {};
    std::memcpy(f.data, r.out.data(), f.total());
    return f;
}

// Ink box of one mark: the mark stamped alone on a black picture. The picture
// is this process's own: benchmarks run at once share the work directory, and
// one reading another's picture measures the wrong mark.
cv::Rect label_of(const Mark& m, int w, int h, const std::string& logo, const std::string& dir) {
    const std::string black = dir + "/black_label_" + std::to_string(::getpid()) + ".mkv";
    int logos = 0;
    const std::string g = graph_of({m}, &logos);
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        "color=c=black:s=" + std::to_string(w) + "x" + std::to_string(h) + ":d=0.1"};
    for (int i = 0; i < logos; ++i) args.insert(args.end(), {"-i", logo});
    // ffv1 is lossless, so compression does not spread the ink beyond the mark.
    args.insert(args.end(), {"-filter_complex", g, "-map", "[out]", "-frames:v", "1", "-c:v",
                             "ffv1", "-pix_fmt", "yuv444p", black});
    bench::ffmpeg_or_die(args);
    const cv::Mat f = read_gray_frame(black);
    fs::remove(black);
    // Pixels of 20 or less do not count as ink, which trims the faintest edge pixels. With nothing
    // brighter the box is empty, and its IoU with a found box is 0.
    return cv::boundingRect(f > 20);
}

std::string stamped_clip(const Case& c, int w, int h, const std::string& logo,
                         const std::string& dir) {
    const std::string out = dir + "/" + c.name + ".mp4";
    // A clip made by an earlier run is reused by its name alone. After a change to marks_for,
    // graph_of or the encoder options the old clip must be deleted, or it no longer fits the fresh
    // labels.
    if (fs::exists(out)) return out;
    int logos = 0;
    const std::string g = graph_of(c.marks, &logos);
    std::vector<std::string> args = {"-i", c.source->path};
    for (int i = 0; i < logos; ++i) args.insert(args.end(), {"-i", logo});
    // The temporary name still ends in .mp4, from which ffmpeg picks the container. The rename
    // comes after success, so a broken encode is not taken for a finished clip.
    args.insert(args.end(), {"-filter_complex", g, "-map", "[out]", "-an", "-c:v", "libx264",
                             "-preset", "veryfast", "-crf", "20", out + ".part.mp4"});
    bench::ffmpeg_or_die(args);
    fs::rename(out + ".part.mp4", out);
    (void)w;
    (void)h;
    return out;
}

// Intersection over union, from 0 to 1. Two 10x10 boxes shifted by 5 pixels share 50 of 150, which
// gives 0.33. Two empty boxes give 0 instead of a division by zero.
double iou(const cv::Rect& a, const cv::Rect& b) {
    const double i = (a & b).area();
    const double u = a.area() + b.area() - i;
    return u > 0 ? i / u : 0;
}

std::vector<Source> sources(const std::string& dir) {
    const std::string m = bench::media_dir() + "/";
    // The hikers clip must stay first: the pan and the grain picture are made from s[0], and main
    // takes its long clip from srcs[0].
    std::vector<Source> s = {
        {"hikers", m + "hikers_forest_trail_640x480.mp4", true, {}},
        {"dashcam",
         m + "highway_dashcam_1280x720.mp4",
         true,
         {cv::Rect(10, 695, 209, 23), cv::Rect(897, 695, 367, 23)}},
        {"marathon", m + "marathon_city_street_960x540.mkv", false, {}},
        {"flower", m + "flower_macro_960x540.webm", false, {}},
        {"bwfilm", m + "bw_film_dialogue_640x480.mp4", false, {}},
        {"overcast", m + "overcast_sky_pine_1920x1080_hevc.mp4", false, {}},
        {"stream", m + "stream_of_water_480x360.mov", false, {}},
    };
    // A camera panning over real texture at 1080p, and a zoom into a fractal.
    const std::string pan = dir + "/gen_pan1080.mp4";
    // Over 8 seconds the crop moves from x 0 to 1200 and from y 600 to 920, inside the limits of
    // 1280 and 1320 that the enlarged picture leaves.
    if (!fs::exists(pan))
        bench::ffmpeg_or_die({"-i", s[0].path, "-t", "8", "-vf",
                              "scale=3200:2400,crop=1920:1080:x='t*150':y='600+t*40'", "-an",
                              "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", pan});
    const std::string fractal = dir + "/gen_mandel720.mp4";
    if (!fs::exists(fractal))
        bench::ffmpeg_or_die({"-f", "lavfi", "-i", "mandelbrot=s=1280x720:rate=25", "-t", "6",
                              "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", fractal});
    // A still camera on a textured scene with fresh film grain in every frame.
    const std::string grain = dir + "/gen_stillgrain720.mp4";
    if (!fs::exists(grain)) {
        bench::ffmpeg_or_die({"-ss", "3", "-i", s[0].path, "-frames:v", "1", "-vf",
                              "scale=1280:720", dir + "/grain_base.png"});
        bench::ffmpeg_or_die({"-loop", "1", "-i", dir + "/grain_base.png", "-t", "6", "-r", "25",
                              "-vf", "noise=alls=24:allf=t,format=yuv420p", "-c:v", "libx264",
                              "-preset", "veryfast", "-crf", "18", grain});
    }
    s.push_back({"stillgrain", grain, false, {}});
    s.push_back({"pan1080", pan, true, {}});
    s.push_back({"mandel720", fractal, true, {}});
    return s;
}

std::string rect_text(const cv::Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

// Areas the result names as not judged, in source pixels.
std::vector<cv::Rect> unjudged_areas(const core::DetectionResult& r) {
    std::vector<cv::Rect> out;
    for (const auto& a : r.unjudged) out.emplace_back(a.box.x, a.box.y, a.box.w, a.box.h);
    return out;
}

std::string unjudged_note(const core::DetectionResult& r) {
    if (r.unjudged.empty()) return "";
    std::string note = " [not judged:";
    for (const auto& a : r.unjudged) note += " " + a.key;
    return note + "]";
}

// The sampled runs of `clip`, read from `cache` when kept there before, else
// sampled as detection samples them and kept.
std::vector<core::FrameRun> cached_runs(const std::string& clip, const std::string& cache) {
    // The cache file holds the number of runs, then for each run its number of frames and their
    // raw grey pixels. The frame size is not stored but computed again from the clip.
    const core::VideoInfo info = core::probe(clip);
    const cv::Size size = core::analysis_size(info.width, info.height);
    // Only the clip's name identifies the file. When the sampling constants, analysis_size or the
    // clip itself change, the cache directory must be emptied.
    const std::string file = cache + "/" + fs::path(clip).stem().string() + ".runs";
    std::vector<core::FrameRun> runs;
    if (std::ifstream in(file, std::ios::binary); in) {
        int n = 0;
        in.read(reinterpret_cast<char*>(&n), sizeof n);
        for (int i = 0; i < n && in; ++i) {
            int m = 0;
            in.read(reinterpret_cast<char*>(&m), sizeof m);
            core::FrameRun r;
            for (int k = 0; k < m && in; ++k) {
                // A new picture for each frame, because cv::Mat copies share their pixels and one
                // reused buffer would make the whole run show its last frame.
                cv::Mat f(size, CV_8UC1);
                in.read(reinterpret_cast<char*>(f.data), static_cast<std::streamsize>(f.total()));
                r.push_back(f);
            }
            runs.push_back(std::move(r));
        }
        // The stream is still good only when all counts and pixels were there; else the partial
        // runs are dropped and the clip is sampled again.
        if (in) return runs;
        runs.clear();
    }
    auto sampled = core::sample_runs(clip, info.duration, info.fps, info.width, info.height,
                                     core::DETECT_SAMPLES, core::DETECT_RUN, nullptr,
                                     info.video_index);
    // Nothing is written on failure, so the next run tries again; the caller gets no runs.
    if (!sampled) return runs;
    runs = std::move(*sampled);
    std::ofstream out(file + ".part", std::ios::binary);
    const int n = static_cast<int>(runs.size());
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    // Takes each frame as continuous, one byte per pixel, as the reading side lays it out.
    for (const auto& r : runs) {
        const int m = static_cast<int>(r.size());
        out.write(reinterpret_cast<const char*>(&m), sizeof m);
        for (const auto& f : r)
            out.write(reinterpret_cast<const char*>(f.data), static_cast<std::streamsize>(f.total()));
    }
    out.close();
    fs::rename(file + ".part", file);
    return runs;
}

// A confident "no watermark".
bool says_no_mark(const core::DetectionResult& r) {
    return r.no_mark();
}

}  // namespace

// Takes each case through labels, clip, detection and scoring, then prints the verdicts. A goal
// that is not met changes the printed text, not the exit status.
int main(int argc, char** argv) {
    std::string only, cache;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
        if (std::strcmp(argv[i], "--runs-cache") == 0 && i + 1 < argc) cache = argv[++i];
    }
    if (!cache.empty()) fs::create_directories(cache);
    const std::string dir = bench::work_dir() + "/detect";
    fs::create_directories(dir);
    const std::vector<Source> srcs = sources(dir);

    std::vector<Case> cases;
    // Ten sources with eight kinds give 80 cases. Each source gets 8 marks over its kinds, so a
    // full run has 32 marks over the four moving sources.
    for (const Source& s : srcs)
        for (const char* kind :
             {"none", "text", "logo", "faint", "two", "center", "badgemid", "logomid"})
            cases.push_back({s.name + "_" + kind, &s, {}});

    int marks_moving = 0, found_moving = 0, found_moving_confident = 0, false_boxes = 0;
    int false_in_confident = 0;
    int still_cases = 0, still_ok = 0, over5_1080 = 0;
    // Semi-transparent marks on still cameras over temporal texture (the
    // stillgrain, water, marathon, flower and film clips), and of them found.
    int still_semi = 0, still_semi_found = 0, unearned_none = 0;
    double slowest = 0;
    // Marks found with IoU >= 0.7 of all marks, by clip and by kind of mark.
    std::map<std::string, std::pair<int, int>> by_clip, by_kind;
    std::printf("%-20s %-6s %-28s %6s %6s %5s %7s  %s\n", "case", "camera", "IoU of best box",
                "false", "conf", "ok?", "time s", "note");
    for (Case& c : cases) {
        if (!only.empty() && c.name.find(only) == std::string::npos) continue;
        const core::VideoInfo info = core::probe(c.source->path);
        const std::string kind = c.name.substr(c.name.rfind('_') + 1);
        c.marks = marks_for(kind, info.width, info.height);
        const std::string logo = make_logo(dir, std::max(24, info.height / 12));
        std::vector<cv::Rect> labels;
        for (const Mark& m : c.marks)
            labels.push_back(label_of(m, info.width, info.height, logo, dir));
        const std::string clip = stamped_clip(c, info.width, info.height, logo, dir);

        core::DetectionResult r;
        double secs = 0;
        // With a cache the sampling stays outside the clock, and only the analysis is timed.
        if (cache.empty()) {
            secs = bench::seconds_of([&] { r = core::detect_watermarks(clip); });
        } else {
            const auto runs = cached_runs(clip, cache);
            secs = bench::seconds_of(
                [&] { r = core::analyse_runs(runs, info.width, info.height); });
        }
        // A failed case is printed and enters none of the counts.
        if (!r.ok()) {
            std::printf("%-20s error: %s\n", c.name.c_str(), r.error.c_str());
            continue;
        }
        std::vector<cv::Rect> found;
        for (const auto& m : r.marks) found.push_back({m.box.x, m.box.y, m.box.w, m.box.h});
        // The clip's own marks come after the stamped ones, so an index below labels.size() means
        // a stamped mark. Own marks are printed with a star and keep a box on them from counting
        // as false, but they enter no tally.
        std::vector<cv::Rect> all_labels = labels;
        all_labels.insert(all_labels.end(), c.source->own_marks.begin(), c.source->own_marks.end());
        std::string ious, misses;
        bool all_right = true;
        for (std::size_t i = 0; i < all_labels.size(); ++i) {
            double best = 0;
            for (const auto& f : found) best = std::max(best, iou(f, all_labels[i]));
            char b[16];
            std::snprintf(b, sizeof b, "%s%.2f", i < labels.size() ? "" : "*", best);
            ious += (ious.empty() ? "" : " ") + std::string(b);
            // A missed mark: its ink box and the nearest box found, to see how it was missed.
            if (best < 0.85 && i < labels.size()) {
                const cv::Rect& l = all_labels[i];
                // Listed below 0.85 while 0.7 counts as found, so a mark can be both found and
                // explained here.
                misses += " miss " + rect_text(l);
                for (const auto& f : found)
                    if ((f & l).area() > 0) misses += " got " + rect_text(f);
            }
            if (i < labels.size()) {
                const Mark& m = c.marks[i];
                const std::string kind_name = !m.needs_logo    ? "semi-transparent caption"
                                              : m.opacity < 1 ? "semi-transparent badge"
                                                              : "opaque logo";
                const std::string camera = c.source->moving ? "moving " : "still ";
                // Each mark counts once for its clip and once for its kind; first is the number
                // found, second the number tried.
                for (auto* tally : {&by_clip[c.source->name], &by_kind[camera + kind_name]}) {
                    ++tally->second;
                    if (best >= 0.7) ++tally->first;
                }
                if (c.source->moving) {
                    ++marks_moving;
                    if (best >= 0.7) ++found_moving;
                    if (best >= 0.7 && r.confident) ++found_moving_confident;
                }
                all_right = all_right && best >= 0.7;
                // Five still sources with five semi-transparent marks each make 25 in a full run.
                if (!c.source->moving && c.source->name != "overcast" && c.marks[i].opacity < 1) {
                    ++still_semi;
                    if (best >= 0.7) ++still_semi_found;
                }
            }
        }
        // An overlap of just over 0.1 is enough here, so a badly fitting box on a real mark lowers
        // the IoU but is not a false box.
        int fb = 0;
        for (const auto& f : found) {
            bool matches = false;
            for (const auto& l : all_labels) matches = matches || iou(f, l) > 0.1;
            if (!matches) ++fb;
        }
        false_boxes += fb;
        if (r.confident) false_in_confident += fb;
        all_right = all_right && fb == 0;
        // A still case is right when every mark is found or its area is named as not judged.
        const std::vector<cv::Rect> areas = unjudged_areas(r);
        if (!c.source->moving) {
            ++still_cases;
            // Starts true, so an unmarked case is right whenever it has no false box. Any overlap
            // with an unjudged area excuses a missed mark.
            bool flagged = true;
            for (const cv::Rect& l : labels) {
                bool named = false;
                for (const cv::Rect& a : areas) named = named || (a & l).area() > 0;
                double best = 0;
                for (const auto& f : found) best = std::max(best, iou(f, l));
                flagged = flagged && (named || best >= 0.7);
            }
            if (fb == 0 && flagged) ++still_ok;
        }
        // Looks at stamped marks alone: the dashcam clip without a stamp does not count, though it
        // has marks of its own.
        if (!labels.empty() && says_no_mark(r)) ++unearned_none;
        slowest = std::max(slowest, secs);
        if (info.width >= 1920 && secs > 5) ++over5_1080;
        std::string note = r.reason + unjudged_note(r) + misses;
        for (const auto& f : found) {
            bool matched = false;
            for (const auto& l : all_labels) matched = matched || iou(f, l) > 0.1;
            if (!matched) {
                note += " false@" + std::to_string(f.x) + "," + std::to_string(f.y) + "," +
                        std::to_string(f.width) + "," + std::to_string(f.height);
            }
        }
        std::printf("%-20s %-6s %-28s %6d %6.2f %5s %7.2f  %s\n", c.name.c_str(),
                    c.source->moving ? "moving" : "still", ious.empty() ? "-" : ious.c_str(), fb,
                    r.confidence, r.confident ? "yes" : "no", secs, note.c_str());
        std::fflush(stdout);
    }

    // A long 1080p video (10 minutes, a key frame every 5 s): samples are fetched
    // by seeking, whatever the length.
    if ((only.empty() || only == "long") && cache.empty()) {
        const std::string long_clip = dir + "/gen_pan1080_10min_g50.mp4";
        const std::string still = dir + "/hikers_frame.png";
        if (!fs::exists(long_clip)) {
            bench::ffmpeg_or_die({"-ss", "3", "-i", srcs[0].path, "-frames:v", "1", still});
            const Mark text = marks_for("text", 1920, 1080)[0];
            // The crop swings over the whole enlarged picture, x from 0 to 1920 and y from 0 to
            // 1800, while the text is drawn after it and stays in place. At 10 frames per second a
            // key frame every 50 makes 5 seconds.
            bench::ffmpeg_or_die(
                {"-loop", "1", "-i", still, "-t", "600", "-r", "10", "-vf",
                 "scale=3840:2880,crop=1920:1080:x='960*(1+sin(t/7))':y='900*(1+sin(t/5))'," +
                     text.filter,
                 "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p",
                 long_clip + ".part.mp4"});
            fs::rename(long_clip + ".part.mp4", long_clip);
        }
        const cv::Rect label = label_of(marks_for("text", 1920, 1080)[0], 1920, 1080, "", dir);
        core::DetectionResult r;
        const double secs = bench::seconds_of([&] { r = core::detect_watermarks(long_clip); });
        slowest = std::max(slowest, secs);
        if (secs > 5) ++over5_1080;
        double best = 0;
        for (const auto& m : r.marks)
            best = std::max(best, iou({m.box.x, m.box.y, m.box.w, m.box.h}, label));
        // A best IoU of 0.1 needs at least one found mark, so the unsigned subtraction cannot wrap
        // below zero.
        std::printf("%-20s %-6s %-28.2f %6zu %6.2f %5s %7.2f  %d frames sampled\n",
                    "pan1080_10min_text", "moving", best, r.marks.size() - (best >= 0.1 ? 1 : 0),
                    r.confidence, r.confident ? "yes" : "no", secs, r.frames);
    }

    std::printf("\nmarks found with IoU >= 0.7, by clip:\n");
    for (const auto& [name, t] : by_clip) std::printf("  %-12s %2d of %2d\n", name.c_str(), t.first, t.second);
    std::printf("by kind of mark:\n");
    for (const auto& [name, t] : by_kind) std::printf("  %-32s %2d of %2d\n", name.c_str(), t.first, t.second);
    if (!cache.empty()) std::printf("(runs read from %s: the times are the analysis alone)\n", cache.c_str());

    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    std::printf(
        "\nmarks over moving footage: %d; IoU >= 0.7: %d (%.0f %%), of them confident: %d\n",
        marks_moving, found_moving, marks_moving ? 100.0 * found_moving / marks_moving : 0,
        found_moving_confident);
    // Whole-number form of the 90 percent test: of 32 marks 29 are enough (290 against 288) and 28
    // are not. With no marks at all the goal is not met.
    std::printf("goal IoU >= 0.7 on >= 90 %% of marks over moving footage: %s\n",
                verdict(marks_moving && found_moving * 10 >= marks_moving * 9));
    std::printf(
        "goal at most one false box over the set (%d, of them %d in confident results): %s\n",
        false_boxes, false_in_confident, verdict(false_boxes <= 1));
    // Of 25 marks 18 are enough, 180 against 175.
    std::printf(
        "goal IoU >= 0.7 on >= 70 %% of semi-transparent marks on still cameras with "
        "temporal texture (%d of %d): %s\n",
        still_semi_found, still_semi,
        verdict(still_semi && still_semi_found * 10 >= still_semi * 7));
    std::printf(
        "goal every still-camera case found or its area flagged not judged (%d of %d): %s\n",
        still_ok, still_cases, verdict(still_ok == still_cases));
    std::printf("goal no confident \"no watermark\" on a marked clip (%d): %s\n", unearned_none,
                verdict(unearned_none == 0));
    std::printf("slowest case: %.2f s\n", slowest);
    std::printf("goal at most 5 s per 1080p video (%d over): %s\n", over5_1080,
                verdict(over5_1080 == 0));
    return 0;
}
