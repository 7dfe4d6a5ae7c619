// What each Smart Fill box of a Deblender is repaired as: the box grown to the
// mark's footprint, the recovery's model of it, and the spatial fill chosen by
// a trial where nothing can be recovered.
#include <algorithm>
#include <cstdio>

#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/footprint.h"
#include "core/repair/remover_internal.h"

namespace core {

namespace {

cv::Rect grow(cv::Rect r, int by) {
    return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

}  // namespace

void Deblender::choose(Box& b) {
    const MarkStats& stats = *b.stats;
    const cv::Rect learned(cv::Point(), stats.size());
    const cv::Rect user(b.clamped.x - b.window.x, b.clamped.y - b.window.y, b.clamped.w,
                        b.clamped.h);
    const FootprintGrowth growth = grow_to_footprint(stats, user, b.margin);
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
    if (b.model->path == DeblendPath::deblend) return;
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
    return s;
}

int Deblender::reach(int strength, long long pad_override) const {
    int most = DEBLEND_WINDOW_MARGIN;
    for (const Box& b : _boxes) {
        if (!b.model) continue;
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
