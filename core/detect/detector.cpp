// The detector's analysis. A still mark keeps its edges, with their signs,
// in every frame, while the edges of a moving picture change sign and place:
// the per-pixel median over time of the signed gradients keeps the first and
// averages the second away. Dividing its magnitude by the mean gradient
// magnitude (the persistence) tells marks from still scenery where the picture
// moves around them; where it does not, the result says so instead of guessing.
#include "core/detect/detector.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "core/detect/detector_edges.h"
#include "core/detect/detector_internal.h"
#include "core/media/video_info.h"

namespace core {

// The analysis reads the thresholds and the pieces of every cue, all internal.
using namespace detect_detail;

namespace {

// Analysis pixels to source pixels. Edge boxes reach about one analysis pixel
// beyond the ink on each side; other boxes are the ink itself.
Region to_source(const cv::Rect& b, bool edge_band, double kx, double ky, int src_w, int src_h) {
    const double in = edge_band ? 0.5 : 0.0;
    const double x0 = (b.x + in) * kx, y0 = (b.y + in) * ky;
    const double x1 = (b.x + b.width - in) * kx;
    const double y1 = (b.y + b.height - in) * ky;
    const int x = std::clamp(static_cast<int>(std::floor(x0 + 1e-6)), 0, src_w - 1);
    const int y = std::clamp(static_cast<int>(std::floor(y0 + 1e-6)), 0, src_h - 1);
    const int r = std::clamp(static_cast<int>(std::ceil(x1 - 1e-6)), x + 1, src_w);
    const int bt = std::clamp(static_cast<int>(std::ceil(y1 - 1e-6)), y + 1, src_h);
    return Region(x, y, r - x, bt - y);
}

// Reasons, in the English that tr_engine knows.
constexpr const char* FEW_FRAMES = "too few frames to tell marks from a still picture";
constexpr const char* STILL = "the picture hardly moves, so marks cannot be told from the scene";
constexpr const char* PART_STILL =
    "part of the scene is still, and a mark there cannot be told from it";
constexpr const char* FLAT = "part of the picture is flat, and a faint mark there would not show";

// The still-camera cue on one candidate: its edge band and its filled hull
// are tried as the mark's shape, and the one whose dimming stands out more is kept.
Attenuation judge_candidate(const ChangeEnergy& change, const detect_detail::StillCandidate& c,
                            const cv::Mat& usable) {
    const cv::Mat& band = c.shape;
    cv::Mat hull = c.shape.clone();
    std::vector<cv::Point> points, convex;
    cv::findNonZero(c.shape, points);
    if (points.size() >= 3) {
        cv::convexHull(points, convex);
        cv::fillConvexPoly(hull, convex, cv::Scalar(255));
    }
    const Attenuation a = judge_attenuation(change, band, c.box, usable);
    const Attenuation b = judge_attenuation(change, hull, c.box, usable);
    return a.score >= b.score ? a : b;
}

DetectionResult analyse(const std::vector<cv::Mat>& gray, const ChangeEnergy& change,
                        const SceneFlow& flow, int src_w, int src_h) {
    DetectionResult result;
    result.width = src_w;
    result.height = src_h;
    result.frames = static_cast<int>(gray.size());
    if (gray.empty() || gray[0].empty()) {
        result.error = "no frames to analyse";
        return result;
    }
    const cv::Size size = gray[0].size();
    for (const cv::Mat& g : gray)
        if (g.size() != size || g.type() != CV_8UC1) {
            result.error = "frames differ in size or type";
            return result;
        }
    const Stats s = temporal_stats(gray);
    const cv::Mat score = s.med_mag.mul(s.persist);
    const cv::Mat raw_edges = hysteresis(score > EDGE_LO, score > EDGE_HI);
    const cv::Mat lines = long_lines(raw_edges);
    // Edges the camera's motion slides along themselves keep their place as a mark's do.
    const cv::Mat sliding = sliding_edges(flow, s.med_gx, s.med_gy);
    cv::Mat edges = raw_edges & ~lines & ~sliding;
    // Near the focus the picture hardly moves: there only edges that persist as
    // no scenery's do stand.
    if (flow.runs > 0 && flow.rate > 0) {
        cv::Mat slow = cv::Mat::zeros(size, CV_8U);
        cv::circle(slow, flow.focus, static_cast<int>(SLOW_SPEED / flow.rate), cv::Scalar(255),
                   cv::FILLED);
        edges &= ~(slow & (s.persist < PERSIST_STRICT));
    }

    const int kc = std::max(3, std::min(size.width, size.height) / 60);
    cv::Mat closed;
    cv::morphologyEx(edges, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, {kc + 2, kc}));
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(closed, labels, stats, centroids, 8, CV_32S);
    const double frame_area = static_cast<double>(size.area());

    std::vector<Group> accepted;
    cv::Mat doubtful = cv::Mat::zeros(size, CV_8U);  // still edges that may be marks or scenery
    for (int i = 1; i < count; ++i) {
        const cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                           stats.at<int>(i, cv::CC_STAT_WIDTH),
                           stats.at<int>(i, cv::CC_STAT_HEIGHT));
        if (stats.at<int>(i, cv::CC_STAT_AREA) < 24 || box.width < 8 || box.height < 4 ||
            box.area() < 90)
            continue;
        if (box.area() > frame_area / 4) continue;
        Group g = measure_group(labels, i, box, edges, s, box.area() <= frame_area / 16);
        const double need = g.ring < RING_MOVING ? PERSIST_STRICT
                            : g.density >= DENSE ? PERSIST_LOOSEST
                                                 : PERSIST_LOOSE;
        g.accepted = g.density >= MIN_DENSITY && g.persist >= need;
        // Nothing moves at the focus of a zoom or of a drive ahead: a box over it is scenery
        // as likely as a mark.
        if (flow.runs > 0 && grown(box, FOCUS_MARGIN, size).contains(flow.focus))
            g.accepted = false;
        // Evidence: persistence clear of what still scenery reaches, and a
        // moving picture around the box that makes the persistence mean something.
        g.score = std::min(clamp01((g.persist - 0.65) / 0.2), clamp01((g.ring - 0.2) / 0.5));
        if (!(g.accepted && g.score >= DETECT_CONFIDENT) && over_flowing(g, flow, size)) {
            g.accepted = true;
            g.over_flow = true;
            g.score = std::min(clamp01((g.persist - 0.9) / (PERSIST_FLOWING - 0.9)),
                               clamp01((g.spread_min - 0.3) / (2 * (SPREAD_SIDES - 0.3))));
        }
        if (g.accepted && g.score >= DETECT_CONFIDENT)
            accepted.push_back(g);
        else if (g.persist >= 0.80 && g.ring < RING_MOVING)
            doubtful(box).setTo(255);
    }
    accepted = merge_near(std::move(accepted));
    for (Group& g : accepted)
        // Around a solid group over a flowing flat picture everything counts as
        // still and dimmed: its own edges are its extent.
        if (!g.over_flow)
            g.box = grow_over_dimmed(
                grow_over_still(take_in_faint_edges(g.box, score, s.persist, sliding, s.revealed),
                                s.motion),
                s.spread);

    // Still textured pixels outside the boxes: a mark could hide there unseen.
    cv::Mat outside = cv::Mat::ones(size, CV_8U) * 255;
    for (const Group& g : accepted) outside(grown(g.box, 3, size)).setTo(0);
    const cv::Mat still_edges = (s.med_mag > EDGE_LO) & (s.motion < MOVING) & ~lines & outside;
    const double whole_still_frac =
        (cv::countNonZero(still_edges) + cv::countNonZero(doubtful & outside)) / frame_area;
    const cv::Mat textured = s.textured & outside;
    const int textured_px = cv::countNonZero(textured);
    const double moving_frac = textured_px ? fraction_above(s.motion, textured, MOVING) : 0.0;
    const double c_motion = clamp01((moving_frac - 0.25) / 0.35);
    const double c_still = clamp01(1.0 - whole_still_frac / 0.02);
    const bool enough_frames = result.frames >= DETECT_MIN_FRAMES;
    // The frame as a whole tells marks from scenery: every edge box stands.
    const bool whole_judged = enough_frames && std::min(c_motion, c_still) >= DETECT_CONFIDENT;
    if (!whole_judged) {
        // Otherwise an edge box stands only on a moving picture on every side
        // of it and edges that persist as no still scenery's do; where the
        // picture as a whole hardly moves, grain passes for motion around still
        // scenery and the edge cue proposes nothing.
        std::vector<Group> kept;
        for (const Group& g : accepted)
            if (enough_frames && (c_motion >= DETECT_CONFIDENT || g.over_flow))
                if ((g.ring_min >= RING_MOVING && g.persist >= PERSIST_STRICT) || g.over_flow)
                    kept.push_back(g);
        accepted = std::move(kept);
    }

    // Under forward motion, a flat part of the picture (an overcast sky) hardly
    // changes and tells nothing about the faint steady edges over it, until
    // something passes (a gantry, a bridge): a mark's edges stay through it.
    if (enough_frames && flow.runs > 0 && !change.runs.empty()) {
        cv::Mat faint = (s.med_mag > FAINT_EDGE) & (s.steady >= STEADY) & ~lines & ~sliding;
        for (const Group& a : accepted) faint(grown(a.box, 3, size)).setTo(0);
        cv::Mat joined, fl, fs, fc;
        cv::morphologyEx(faint, joined, cv::MORPH_CLOSE,
                         cv::getStructuringElement(cv::MORPH_RECT, {kc + 2, kc}));
        const int nf = cv::connectedComponentsWithStats(joined, fl, fs, fc, 8, CV_32S);
        std::vector<Group> passed;
        for (int i = 1; i < nf; ++i) {
            const cv::Rect box(fs.at<int>(i, cv::CC_STAT_LEFT), fs.at<int>(i, cv::CC_STAT_TOP),
                               fs.at<int>(i, cv::CC_STAT_WIDTH), fs.at<int>(i, cv::CC_STAT_HEIGHT));
            if (box.width < 8 || box.height < 4 || box.area() < 90 || box.area() > frame_area / 16)
                continue;
            const cv::Mat own = (fl(box) == i) & faint(box);
            if (cv::countNonZero(own) < 24) continue;
            // Only where the picture flows past fast: near the focus nothing
            // passes that scenery would not also let through.
            const cv::Point2d c(box.x + box.width / 2.0, box.y + box.height / 2.0);
            const double speed = flow.rate * std::hypot(c.x - flow.focus.x, c.y - flow.focus.y);
            if (speed < FLOWING_SPEED || grown(box, FOCUS_MARGIN, size).contains(flow.focus))
                continue;
            const int h = box.height;
            const cv::Rect line(box.x - 4 * h, box.y - h, box.width + 8 * h, 3 * h);
            const detect_detail::Passing p = detect_detail::edges_through_passing(
                change.runs, gray, box, own, s.med_gx, s.med_gy, line);
            int kept = 0;
            for (double a : p.agree) kept += a >= PASS_AGREE;
            if (p.events < PASS_FRAMES || kept < p.events) continue;
            Group g;
            // What passes leaves long straight edges (a gantry's beams): no
            // letters; nor is a thin still thing running on past the line (an
            // aerial fixed to the car beside the caption).
            g.box = take_in_revealed(
                box, without_tall_still(p.shown & ~long_lines(p.shown), score, own, box),
                PASS_GAP);
            g.score = clamp01((p.events - PASS_FRAMES / 2.0) / PASS_FRAMES);
            if (g.score >= DETECT_CONFIDENT) passed.push_back(g);
        }
        passed = merge_near(std::move(passed));
        for (Group& g : passed) {
            g.box = take_in_faint_edges(g.box, score, s.persist, sliding, s.revealed);
            outside(grown(g.box, 3, size)).setTo(0);
            accepted.push_back(g);
        }
    }

    // Where the picture is still, a semi-transparent mark dims the change under it.
    std::vector<Group> dimmed;
    if (enough_frames && !change.energy.empty()) {
        const cv::Mat usable = (change.mean > CLIP_LOW) & (change.clipped < CLIPPED_MOST);
        cv::Mat known = cv::Mat::zeros(size, CV_8U);
        for (const Group& a : accepted) known(grown(a.box, 3, size)).setTo(255);
        struct Found {
            Group g;
            double z, ratio;
        };
        std::vector<Found> found;  // by how far the dimming stands out
        for (const auto& c : detect_detail::propose_still(change, usable, known)) {
            const Attenuation a = judge_candidate(change, c, usable);
            if (a.score < DETECT_CONFIDENT) continue;
            Group g;
            g.box = c.box;
            g.score = a.score;
            found.push_back({g, a.z, a.ratio});
        }
        // Patches of one mark proposed at several bars: the one whose dimming
        // stands out most against the rest of the frame stands, or a larger one
        // over it dimmed about as deeply (more of a caption's words).
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return a.z < b.z; });
        std::vector<Found> kept;
        for (const Found& f : found) {
            bool covered = false;
            for (Found& k : kept) {
                const double common = (k.g.box & f.g.box).area();
                if (common * 2 <= std::min(k.g.box.area(), f.g.box.area())) continue;
                covered = true;
                if (f.g.box.area() > k.g.box.area() && common >= 0.8 * k.g.box.area() &&
                    f.ratio <= k.ratio * WIDER_RATIO)
                    k = f;
            }
            if (!covered) kept.push_back(f);
        }
        for (const Found& k : kept) dimmed.push_back(k.g);
        // A caption's words dim apart where the change under a word is weak.
        dimmed = merge_near(std::move(dimmed), 1.6);
    }
    for (const Group& g : dimmed) outside(grown(g.box, 3, size)).setTo(0);

    // Area by area: a mark could hide unseen where the picture is still or flat.
    const cv::Mat still = still_edges | (doubtful & outside);
    std::vector<Cell> cells = judge_cells(still, textured, s, outside);
    double c_cells = 1;
    for (const Cell& c : cells) c_cells = std::min(c_cells, c.confidence);
    result.confidence = std::min({c_motion, c_still, c_cells});
    const char* reason = nullptr;
    // Where some areas move well enough to be judged (the roadside beside a
    // car driving ahead), the picture as a whole moving little is no reason:
    // the areas that do not are.
    bool any_judged = false, all_flat = true, any_flat = false;
    for (const Cell& c : cells) {
        any_judged = any_judged || c.confidence >= DETECT_CONFIDENT;
        if (c.confidence < DETECT_CONFIDENT) {
            all_flat = all_flat && c.flat;
            any_flat = any_flat || c.flat;
        }
    }
    if (!enough_frames) {
        result.confidence = 0;
        reason = FEW_FRAMES;
    } else if (c_motion < DETECT_CONFIDENT && !any_judged) {
        reason = STILL;
    } else if (c_still < DETECT_CONFIDENT) {
        reason = PART_STILL;
    } else if (c_motion < DETECT_CONFIDENT || c_cells < DETECT_CONFIDENT) {
        reason = all_flat && any_flat ? FLAT : PART_STILL;
    }
    result.confident = result.confidence >= DETECT_CONFIDENT;

    const double kx = static_cast<double>(src_w) / size.width;
    const double ky = static_cast<double>(src_h) / size.height;
    if (!result.confident) {
        result.reason = reason;
        // The result as a whole is doubtful: at least the weakest cell says so.
        bool any = false;
        for (const Cell& c : cells) any = any || c.confidence < DETECT_CONFIDENT;
        for (Cell& c : cells) {
            const bool weakest = !any && c.confidence <= c_cells;
            if (c.confidence < DETECT_CONFIDENT || weakest || !enough_frames)
                result.unjudged.push_back({c.key, to_source(c.rect, false, kx, ky, src_w, src_h)});
        }
    }

    std::sort(accepted.begin(), accepted.end(),
              [](const Group& a, const Group& b) { return a.score > b.score; });
    for (const Group& g : accepted)
        result.marks.push_back(
            {to_source(g.box, true, kx, ky, src_w, src_h), g.score, DetectCue::persistent_edges});
    std::sort(dimmed.begin(), dimmed.end(),
              [](const Group& a, const Group& b) { return a.score > b.score; });
    for (const Group& g : dimmed)
        result.marks.push_back(
            {to_source(g.box, false, kx, ky, src_w, src_h), g.score, DetectCue::dimmed_changes});
    return result;
}

}  // namespace

std::vector<Region> DetectionResult::boxes() const {
    std::vector<Region> out;
    for (const auto& m : marks) out.push_back(m.box);
    return out;
}

const std::vector<std::string>& detection_text_keys() {
    static const std::vector<std::string> keys = {
        "why_few_frames", "why_hardly_moves", "why_still_part", "why_flat", "pos_tl",
        "pos_tc",         "pos_tr",           "pos_cl",         "pos_cc",   "pos_cr",
        "pos_bl",         "pos_bc",           "pos_br"};
    return keys;
}

DetectionResult analyse_frames(const std::vector<cv::Mat>& gray, int src_w, int src_h) {
    return analyse(gray, ChangeEnergy{}, SceneFlow{}, src_w, src_h);
}

DetectionResult analyse_runs(const std::vector<FrameRun>& runs, int src_w, int src_h) {
    std::vector<cv::Mat> gray;  // the first frame of each run
    std::size_t all = 0;
    for (const FrameRun& r : runs) {
        if (!r.empty()) gray.push_back(r[0]);
        all += r.size();
    }
    // A short video gives fewer runs than samples: its frames serve one by one.
    if (gray.size() < static_cast<std::size_t>(DETECT_SAMPLES) && all > gray.size()) {
        std::vector<cv::Mat> flat;
        for (const FrameRun& r : runs) flat.insert(flat.end(), r.begin(), r.end());
        const std::size_t n = std::min<std::size_t>(flat.size(), DETECT_SAMPLES);
        gray.clear();
        for (std::size_t i = 0; i < n; ++i) gray.push_back(flat[i * flat.size() / n]);
    }
    for (const FrameRun& r : runs)
        for (const cv::Mat& g : r)
            if (!gray.empty() && (g.size() != gray[0].size() || g.type() != CV_8UC1)) {
                DetectionResult bad;
                bad.width = src_w;
                bad.height = src_h;
                bad.error = "frames differ in size or type";
                return bad;
            }
    return analyse(gray, measure_change(runs), measure_flow(runs), src_w, src_h);
}

DetectionResult detect_watermarks(const std::string& path, const std::atomic<bool>* cancel) {
    DetectionResult result;
    try {
        const VideoInfo info = probe(path);
        result.width = info.width;
        result.height = info.height;
        if (!info.ok()) {
            result.error = info.error.empty() ? "cannot read video info" : info.error;
            return result;
        }
        const auto runs = sample_runs(path, info.duration, info.fps, info.width, info.height,
                                      DETECT_SAMPLES, DETECT_RUN, cancel, info.video_index);
        if (cancel && cancel->load()) {
            result.cancelled = true;
            return result;
        }
        if (!runs || runs->empty()) {
            result.error = runs ? "no frames decoded" : runs.error();
            return result;
        }
        return analyse_runs(*runs, info.width, info.height);
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "unexpected failure";
    }
    return result;
}

}  // namespace core
