// What each Smart Fill box of a Deblender is repaired as: the box grown to the
// mark's footprint (or a loose box cut to the mark inside it), the recovery's
// model of it, and the spatial fill chosen by
// a trial where nothing can be recovered.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/footprint.h"
#include "core/repair/rect_grow.h"
#include "core/repair/remover_internal.h"
#include "core/repair/still_mark.h"

namespace core {

namespace {

// Transmission below this is the mark (as the estimate's footprint).
constexpr float MARKED_T = 0.9f;
// A box whose outermost line is marked over this share is snug. On the marks
// bench: loose boxes 0.00-0.18, snug captions 0.39-0.44, snug badges (whose
// soft rim lies in good part inside the box) 0.13-0.34.
constexpr double SNUG_EDGE_SHARE = 0.35;
// How far past a snug box its mark is estimated: an outline's width and the
// halo's start. Wider zones put more clean picture under the static layer's
// membrane (margins of 4, 5 and the full growth margin lost 0.1-1.9 dB on the
// bench's snug captions against 3; 2 lost up to 1.4).
constexpr int SNUG_ZONE = 3;
// A box that grew nowhere and whose outermost line is marked below this share
// is loose: on the marks bench loose boxes 0.00-0.18, the snug badge over
// water that grew nowhere 0.34 (cut to the evidence, it lost 1.0 dB).
constexpr double LOOSE_EDGE_SHARE = 0.25;
// Pixels kept past the mark's evidence in a loose box (an outline's
// anti-aliased rim and a halo's start).
constexpr int LOOSE_SAFETY = 2;
// A side of a loose box is cut only where the extent lies this far inside it:
// cutting 2 px off the water clip's loose plate, over its drop shadow's
// fading edge, lost 1.5 dB, and 3 px off the film caption's left side 0.14.
constexpr int LOOSE_MIN_CUT = 4;

// A cut side is kept where the whole box's estimate finds the mark solidly
// (transmission below CUT_MARKED_T) on this share of the CUT_STRIP lines just
// past the cut: the extent missed a part of the mark there (a disc over
// strong still texture), and a ring through the mark dims the changes the
// cut box is compared with, so its transmission, and the static layer's
// division by it, come out wrong.
// Only cuts this deep are checked: past a shallower one the whole box's
// transmission is the dimmed clean rim the cut is there to leave out (on the
// marks bench, cuts of 5-8 px over the marathon and water clips show 0.22-0.53
// of their strip "marked" and lost 0.15-0.9 dB when kept; the parts missed
// over the water badge and a still grain test were cuts of 13-19 px).
constexpr float CUT_MARKED_T = 0.7f;
constexpr int CUT_STRIP = 2;
constexpr double CUT_MARKED_SHARE = 0.25;
constexpr int CUT_DEEP = 10;

// Share of the outermost line of `box` whose transmission says mark.
double edge_marked(const cv::Mat& t, cv::Rect box) {
    int on = 0;
    int all = 0;
    for (int r = box.y; r < box.y + box.height; ++r)
        for (int c = box.x; c < box.x + box.width; ++c) {
            if (r != box.y && r != box.y + box.height - 1 && c != box.x &&
                c != box.x + box.width - 1)
                continue;
            ++all;
            if (t.at<float>(r, c) < MARKED_T) ++on;
        }
    return all > 0 ? static_cast<double>(on) / all : 0.0;
}

// The box a loose box `user` is repaired as: its sides that the mark's extent
// `ext` lies clearly inside of, and whose edge shows none of the mark
// (`clean`), cut to that extent; the others kept.
cv::Rect loose_inner(cv::Rect user, cv::Rect ext, const bool clean[4]) {
    if (ext.empty()) return user;
    int left = user.x;
    int top = user.y;
    int right = user.br().x;
    int bottom = user.br().y;
    if (clean[0] && ext.x - user.x >= LOOSE_MIN_CUT) left = ext.x;
    if (clean[1] && ext.y - user.y >= LOOSE_MIN_CUT) top = ext.y;
    if (clean[2] && user.br().x - ext.br().x >= LOOSE_MIN_CUT) right = ext.br().x;
    if (clean[3] && user.br().y - ext.br().y >= LOOSE_MIN_CUT) bottom = ext.br().y;
    return {left, top, right - left, bottom - top};
}

// Share of the CUT_STRIP lines just outside `side` of `inner` (inside `user`)
// that `t` (of window `win` in the same coordinates) says solidly marked.
double past_cut_marked(const cv::Mat& t, cv::Rect win, cv::Rect user, cv::Rect inner, int side) {
    cv::Rect strip;
    if (side == 0) strip = {inner.x - CUT_STRIP, inner.y, CUT_STRIP, inner.height};
    if (side == 1) strip = {inner.x, inner.y - CUT_STRIP, inner.width, CUT_STRIP};
    if (side == 2) strip = {inner.br().x, inner.y, CUT_STRIP, inner.height};
    if (side == 3) strip = {inner.x, inner.br().y, inner.width, CUT_STRIP};
    strip &= user & win;
    if (strip.empty()) return 0.0;
    int on = 0;
    for (int r = strip.y; r < strip.br().y; ++r)
        for (int c = strip.x; c < strip.br().x; ++c)
            if (t.at<float>(r - win.y, c - win.x) < CUT_MARKED_T) ++on;
    return static_cast<double>(on) / strip.area();
}

// Transmission below this is the mark beyond doubt.
constexpr float MISSED_T = 0.7f;
// Parts of that footprint smaller than this share of the box are noise.
constexpr double MISSED_MIN_SHARE = 0.005;

// The bounds of the parts of the mark that the whole box's estimate finds
// marked beyond doubt (transmission `t`, window coordinates, inside `box`)
// and that lie apart from the extent `ext`: parts the extent's evidence
// missed whole. Empty when none.
cv::Rect missed_parts(const cv::Mat& t, cv::Rect box, cv::Rect ext) {
    box &= cv::Rect(cv::Point(), t.size());
    if (box.empty()) return {};
    cv::Mat strong;
    cv::compare(t(box), MISSED_T, strong, cv::CMP_LT);
    cv::Mat labels;
    cv::Mat st;
    cv::Mat centroids;
    const int n = cv::connectedComponentsWithStats(strong, labels, st, centroids, 8, CV_32S);
    const double min_area = std::max(4.0, MISSED_MIN_SHARE * box.area());
    cv::Rect missed;
    for (int i = 1; i < n; ++i) {
        if (st.at<int>(i, cv::CC_STAT_AREA) < min_area) continue;
        const cv::Rect part =
            cv::Rect(st.at<int>(i, cv::CC_STAT_LEFT), st.at<int>(i, cv::CC_STAT_TOP),
                     st.at<int>(i, cv::CC_STAT_WIDTH), st.at<int>(i, cv::CC_STAT_HEIGHT)) +
            box.tl();
        if (!(part & ext).empty()) continue;
        missed = missed.empty() ? part : (missed | part);
    }
    return missed;
}

// Levels of transmission at or below which the whole box's estimate reads
// the mark's solid part (letters and their outline, a badge's plate), tried
// from the most opaque: a box cut inside the plate (its ring on the mark)
// dims the changes it is compared with and reads as a still scene.
constexpr float SOLID_LEVELS[] = {0.5f, 0.6f, 0.7f};

// The bounding rectangle of `t` below `level` inside `box` (both in the
// coordinates of `t`).
cv::Rect solid_box(const cv::Mat& t, cv::Rect box, float level) {
    box &= cv::Rect(cv::Point(), t.size());
    if (box.empty()) return {};
    cv::Mat strong;
    cv::compare(t(box), level, strong, cv::CMP_LT);
    const cv::Rect r = cv::boundingRect(strong);
    return r.empty() ? r : r + box.tl();
}

// `inner` lies at least `by` pixels inside `box` on every side: the box was
// drawn loosely around it.
bool inset(cv::Rect inner, cv::Rect box, int by) {
    return !inner.empty() && inner.x - box.x >= by && inner.y - box.y >= by &&
           box.br().x - inner.br().x >= by && box.br().y - inner.br().y >= by;
}

// `inner` (inside the user's box `user`) grown to the mark's footprint by at
// most `margin`, as far as the user's box reaches.
FootprintGrowth snug_growth(const MarkStats& stats, cv::Rect user, cv::Rect inner, int margin) {
    FootprintGrowth g = grow_to_footprint(stats, inner, margin);
    g.box &= user;
    g.left = inner.x - g.box.x;
    g.top = inner.y - g.box.y;
    g.right = g.box.br().x - inner.br().x;
    g.bottom = g.box.br().y - inner.br().y;
    return g;
}
}  // namespace

void Deblender::invert_still(const MarkStats& stats, Decision& d, Box& b) {
    const DeblendPath path = d.model->path;
    if (path != DeblendPath::still_scene && path != DeblendPath::texture) return;
    std::optional<MarkModel> m = still_mark_model(stats.crop(d.model->window), d.choice);
    if (!m) return;
    m->window = d.model->window;
    m->smooth = d.model->smooth;
    d.model = std::move(m);
    b.still = true;
}

Deblender::Decision Deblender::decide(const MarkStats& stats, cv::Rect user, cv::Rect inner,
                                      const FootprintGrowth& growth) {
    Decision d;
    const cv::Rect learned(cv::Point(), stats.size());
    // The estimate sees the repaired box with the ring a box learned alone
    // would have: without growth, exactly the statistics of that box.
    const cv::Rect est = grow(growth.box, DEBLEND_WINDOW_MARGIN) & learned;
    const MarkStats part = stats.crop(est);
    BoxChoice& choice = d.choice;
    choice.user = user - est.tl();
    choice.box = growth.box - est.tl();
    choice.grown[0] = growth.left;
    choice.grown[1] = growth.top;
    choice.grown[2] = growth.right;
    choice.grown[3] = growth.bottom;
    for (int side = 0; side < 4; ++side)
        if (growth.clean[side])
            choice.ring[side] = 0;
        else  // past the halo's faint tail, within half the estimate's ring
            choice.ring[side] =
                std::min(choice.ring[side] + growth.tail[side], DEBLEND_WINDOW_MARGIN / 2);
    d.model = estimate_mark(part, choice.box);
    d.model->window = est;
    if (d.model->path == DeblendPath::deblend) {
        // The mark covers much of the box's own edge: the box is snug, and
        // the outline and halo past it (which the growth may have missed over
        // texture) dim the ring the changes are compared with, so that letters
        // over a livelier patch than that ring pass for unmarked. The mark is
        // then estimated again over the box grown by SNUG_ZONE on every side,
        // against a ring beyond the outline.
        if (edge_marked(d.model->transmission, choice.box) >= SNUG_EDGE_SHARE) {
            const cv::Rect zone = grow(inner, SNUG_ZONE) & learned;
            const cv::Rect zest = grow(zone, DEBLEND_WINDOW_MARGIN) & learned;
            MarkModel zm = estimate_mark(stats.crop(zest), zone - zest.tl());
            if (zm.path == DeblendPath::deblend) {
                zm.window = zest;
                d.model = std::move(zm);
                d.whole_zone = true;
                choice.user = user - zest.tl();
                choice.box = growth.box - zest.tl();
            }
        }
        return d;
    }
    // Smooth surroundings take a membrane; the trial picks which.
    choice.trial = trial_fill(part.samples(), choice.box, TRIAL_STRENGTH, !d.model->smooth);
    return d;
}

void Deblender::choose(Box& b) {
    const MarkStats& stats = *b.stats;
    const cv::Rect user(b.clamped.x - b.window.x, b.clamped.y - b.window.y, b.clamped.w,
                        b.clamped.h);
    const FootprintGrowth growth = grow_to_footprint(stats, user, b.margin);
    Decision d = decide(stats, user, user, growth);
    if (d.model->path == DeblendPath::opaque && cut_opaque(stats, user, growth, d)) b.inner = true;
    // A loose box on the recovery (one that grew nowhere, whose own edge the
    // estimate finds little marked) repairs its mark as a snug box around it
    // would: the mark's own extent inside it, grown to its footprint, while
    // the clean picture between the mark and the box's edge keeps the
    // source's pixels. Estimated over the whole box, the transmission came
    // out low over that rim too where the picture around is livelier (the
    // marathon caption: 2.6 dB below the snug box).
    const bool recovers = d.model->path == DeblendPath::deblend;
    const double edge = recovers ? edge_marked(d.model->transmission, d.choice.box) : 0.0;
    if (!recovers) invert_still(stats, d, b);
    if (!recovers || growth.grew() || edge >= LOOSE_EDGE_SHARE) {
        d.model->window += b.window.tl();
        b.model = std::move(d.model);
        b.choice = d.choice;
        b.whole_zone = d.whole_zone;
        return;
    }
    // Only the recovery: a spatial fill cut to the extent leaves a halo's or
    // a shadow's faint tail that its membrane over the whole box removed
    // (the bench's smooth sky caption lost 4.8 dB, the water clip's plate
    // 2.7; with the faint evidence counted as mark, and cuts of 4 px or
    // more, the sky caption still lost 0.13 dB).
    cv::Rect ext = mark_extent(stats, user, LOOSE_SAFETY);
    // A part of the mark close to the picture's own colour hardly moves the
    // mean off its membrane, and the extent misses it whole, while the whole
    // box's estimate finds it marked beyond doubt (the water clip's orange
    // disc was left beside the cut box): the cut keeps it.
    if (!ext.empty()) {
        const cv::Point o = d.model->window.tl();
        const cv::Rect missed = missed_parts(d.model->transmission, d.choice.box, ext - o);
        if (!missed.empty()) ext |= grow(missed + o, LOOSE_SAFETY) & user;
    }
    bool cut_clean[4];
    {
        const cv::Rect first = loose_inner(user, ext, growth.clean);
        const int at[4] = {first.x - user.x, first.y - user.y, user.br().x - first.br().x,
                           user.br().y - first.br().y};
        for (int side = 0; side < 4; ++side)
            cut_clean[side] =
                growth.clean[side] &&
                (at[side] < CUT_DEEP || past_cut_marked(d.model->transmission, d.model->window,
                                                        user, first, side) < CUT_MARKED_SHARE);
    }
    const cv::Rect inner = loose_inner(user, ext, cut_clean);
    // The whole box's estimate, which the solid parts of the mark are read from.
    const cv::Mat whole_t = d.model->transmission;
    const cv::Rect whole_box = d.choice.box;
    const cv::Point whole_at = d.model->window.tl();
    const bool tried = inner != user && !inner.empty();
    bool cut_recovers = false;
    if (tried) {
        // Grown back to the footprint as far as the user's box reaches.
        const int gap = std::max({inner.x - user.x, inner.y - user.y, user.br().x - inner.br().x,
                                  user.br().y - inner.br().y});
        Decision di = decide(stats, user, inner,
                             snug_growth(stats, user, inner, std::min(gap, MAX_FOOTPRINT_MARGIN)));
        // The whole box keeps the recovery when the extent's does not
        // recover: the extent may have missed a part of the mark.
        if (di.model->path == DeblendPath::deblend) {
            d = std::move(di);
            b.inner = true;
            cut_recovers = true;
        }
    }
    // Where the cut (made: the extent lies well inside the box on some side)
    // kept a side whole (its edge shows some of the mark: a halo's faint tail
    // reaching it), or found no recovery, the box a user would draw snugly
    // is read from the whole box's estimate instead: the bounds of the
    // mark's solid part. It replaces the cut when its estimate
    // finds the mark on its own edge, as a snug box's (and is estimated past
    // it, `SNUG_ZONE`), or when the cut does not recover at all. Over the
    // film clip's caption the cut kept the halo's rows (27.6 dB against the
    // snug box's 29.5); its badge's cut found the plate opaque (24.8 dB
    // against 26.1).
    bool kept = false;
    for (int side = 0; side < 4; ++side) kept = kept || !cut_clean[side];
    if (tried && (kept || !cut_recovers)) {
        for (const float level : SOLID_LEVELS) {
            const cv::Rect solid = (solid_box(whole_t, whole_box, level) + whole_at) & user;
            if (!inset(solid, user, LOOSE_MIN_CUT)) continue;
            Decision ds = decide(stats, user, solid,
                                 snug_growth(stats, user, solid, footprint_margin(solid.size())));
            if (ds.model->path != DeblendPath::deblend) continue;
            // The most opaque level that recovers decides: a wider one takes
            // in the halo's start, which the estimate past a snug box finds.
            if (ds.whole_zone || !cut_recovers) {
                d = std::move(ds);
                b.inner = true;
            }
            break;
        }
    }
    d.model->window += b.window.tl();
    b.model = std::move(d.model);
    b.choice = d.choice;
    b.whole_zone = d.whole_zone;
}

const BoxChoice* Deblender::choice(std::size_t i) const {
    if (i >= _boxes.size() || !_boxes[i].model) return nullptr;
    return &_boxes[i].choice;
}

std::string Deblender::describe(std::size_t i) const {
    if (i >= _boxes.size() || !_boxes[i].model) return "not learned";
    const Box& b = _boxes[i];
    std::string s = deblend_path_name(b.model->path);
    if (b.model->path != DeblendPath::deblend) {
        s += std::string("/") + spatial_fill_name(b.choice.trial.choice);
        if (b.choice.trial.frames > 0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "(%.0f:%.0f)", b.choice.trial.texture_error,
                          b.choice.trial.membrane_error);
            s += buf;
            if (b.choice.trial.vertical != 1.0f) {
                std::snprintf(buf, sizeof buf, " v%g", b.choice.trial.vertical);
                s += buf;
            }
        }
    }
    const int* g = b.choice.grown;
    if (g[0] + g[1] + g[2] + g[3] > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " +%d,%d,%d,%d", g[0], g[1], g[2], g[3]);
        s += buf;
    }
    if (b.inner) s += " inner";
    if (b.still) s += " still";  // the mark inverted from the mean
    if (b.whole_zone) s += " zone";  // estimated past the snug box
    return s;
}

int Deblender::reach(int strength, long long pad_override) const {
    int most = DEBLEND_WINDOW_MARGIN;
    for (const Box& b : _boxes) {
        if (!b.model) continue;
        if (b.whole_zone) most = std::max(most, SNUG_ZONE + DEBLEND_WINDOW_MARGIN);
        const int growth = *std::max_element(std::begin(b.choice.grown), std::end(b.choice.grown));
        if (growth == 0) continue;
        const cv::Rect r = b.choice.box + b.model->window.tl();
        const SmartFillGeometry g = _smart_fill_geometry(_frame.width, _frame.height, r.x, r.y,
                                                         r.width, r.height, strength, pad_override);
        most =
            std::max(most, growth + std::max({DEBLEND_WINDOW_MARGIN, g.pad, FLOW_WINDOW_MARGIN}));
    }
    return most;
}

}  // namespace core
