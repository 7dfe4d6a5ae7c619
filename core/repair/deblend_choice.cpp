// What each Smart Fill box of a Deblender is repaired as: the box grown to the
// mark's footprint, the recovery's model of it, and the spatial fill chosen by
// a trial where nothing can be recovered.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <opencv2/imgproc.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/footprint.h"
#include "core/repair/remover_internal.h"

namespace core {

namespace {

cv::Rect grow(cv::Rect r, int by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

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

double env_or(const char* name, double def) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : def;
}


}  // namespace

void Deblender::choose(Box& b) {
    const MarkStats& stats = *b.stats;
    const cv::Rect learned(cv::Point(), stats.size());
    const cv::Rect user(b.clamped.x - b.window.x, b.clamped.y - b.window.y, b.clamped.w,
                        b.clamped.h);
    FootprintGrowth growth = grow_to_footprint(stats, user, b.margin);
    // A loose box: the mark's own extent inside it is repaired as a snug box
    // would be, and the clean picture around it is left as it was.
    cv::Rect inner = user;
    if (!growth.grew() && env_or("CF_EXP_LOOSE", 1) != 0) {
        inner = mark_extent(stats, user, static_cast<int>(env_or("CF_EXP_SAFETY", 2)));
        if (inner != user && !inner.empty()) {
            FootprintGrowth g = grow_to_footprint(stats, inner, footprint_margin(inner.size()));
            g.box &= user;
            g.left = inner.x - g.box.x;
            g.top = inner.y - g.box.y;
            g.right = g.box.br().x - inner.br().x;
            g.bottom = g.box.br().y - inner.br().y;
            std::fprintf(stderr, "loose: box %d,%d %dx%d inner %d,%d %dx%d grown %d,%d,%d,%d\n",
                         user.x, user.y, user.width, user.height, inner.x, inner.y, inner.width,
                         inner.height, g.left, g.top, g.right, g.bottom);
            growth = g;
            b.inner = true;
        } else {
            inner = user;
        }
    }
    // The estimate sees the repaired box with the ring a box learned alone
    // would have: without growth, exactly the statistics of that box.
    const cv::Rect est = grow(growth.box, DEBLEND_WINDOW_MARGIN) & learned;
    const MarkStats part = stats.crop(est);
    BoxChoice& choice = b.choice;
    choice.user = user - est.tl();
    choice.box = growth.box - est.tl();
    choice.grown[0] = growth.left;
    choice.grown[1] = growth.top;
    choice.grown[2] = growth.right;
    choice.grown[3] = growth.bottom;
    for (int side = 0; side < 4; ++side)
        if (growth.clean[side]) choice.ring[side] = 0;
    b.model = estimate_mark(part, choice.box);
    b.model->window = est + b.window.tl();
    if (const char* dbg = std::getenv("CF_EXP_DUMP")) {
        static int count = 0;
        const std::string base = std::string(dbg) + "/" + std::to_string(count++);
        cv::Mat t8;
        b.model->transmission.convertTo(t8, CV_8U, 255);
        cv::imwrite(base + "_t.png", t8);
        cv::imwrite(base + "_ev.png", mark_evidence(stats, user, 0));
        cv::imwrite(base + "_ev4.png", mark_evidence(stats, user, 4));
        cv::Mat m8;
        stats.mean().convertTo(m8, CV_8UC3);
        cv::imwrite(base + "_mean.png", m8);
        std::fprintf(stderr, "dump %s user %d,%d %dx%d est %d,%d path %s\n", base.c_str(), user.x, user.y,
                     user.width, user.height, est.x, est.y, deblend_path_name(b.model->path));
    }
    if (b.model->path == DeblendPath::deblend) {
        // The mark covers much of the box's own edge: the box is snug, and
        // the outline and halo past it (which the growth may have missed over
        // texture) dim the ring the changes are compared with, so that letters
        // over a livelier patch than that ring pass for unmarked. The mark is
        // then estimated again over the box grown by SNUG_ZONE on every side,
        // against a ring beyond the outline.
        if (edge_marked(b.model->transmission, choice.box) >= SNUG_EDGE_SHARE) {
            const cv::Rect zone = grow(inner, SNUG_ZONE) & learned;
            const cv::Rect zest = grow(zone, DEBLEND_WINDOW_MARGIN) & learned;
            MarkModel zm = estimate_mark(stats.crop(zest), zone - zest.tl());
            if (zm.path == DeblendPath::deblend) {
                zm.window = zest + b.window.tl();
                b.model = std::move(zm);
                b.whole_zone = true;
                choice.user = user - zest.tl();
                choice.box = growth.box - zest.tl();
            }
        }
        return;
    }
    // Smooth surroundings take a membrane; the trial picks which.
    choice.trial = trial_fill(part.samples(), choice.box, TRIAL_STRENGTH, !b.model->smooth);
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
