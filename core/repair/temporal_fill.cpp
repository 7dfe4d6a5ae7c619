// The fill of opaque marks from other frames, box by box: see temporal_fill.h.
#include "core/repair/temporal_fill.h"

#include <algorithm>

#include "core/media/yuv_frame.h"
#include "core/repair/deblend.h"

namespace core {

namespace {

// Membrane_fill's hole: the box and the mark's soft edge around it.
constexpr int HOLE_GROW = 2;
// Fewest opaque pixels in a recovered box worth tracing.
constexpr int MIN_PATCH = 16;

bool needs_propagation(const MarkModel& m) {
    if (m.path == DeblendPath::opaque) return true;
    return m.path == DeblendPath::deblend && !m.patch.empty() &&
           cv::countNonZero(m.patch) >= MIN_PATCH;
}

}  // namespace

std::unique_ptr<TemporalFill> TemporalFill::create(const Deblender& d,
                                                   const std::vector<Region>& regions,
                                                   cv::Size frame, double fps, int lookahead) {
    if (lookahead <= 0) return nullptr;
    auto t = std::unique_ptr<TemporalFill>(new TemporalFill());
    t->_regions = regions;
    t->_fps = fps > 0 ? fps : 30;
    PropagationSettings s;
    s.lookahead = lookahead;
    const cv::Rect whole(cv::Point(), frame);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const MarkModel* m = d.model(i);
        const BoxChoice* c = d.choice(i);
        if (!m || !c || !needs_propagation(*m)) continue;
        const cv::Rect box = c->box + m->window.tl();
        const cv::Rect hole = cv::Rect(box.x - HOLE_GROW, box.y - HOLE_GROW,
                                       box.width + 2 * HOLE_GROW, box.height + 2 * HOLE_GROW) &
                              whole;
        if (hole.empty()) continue;
        Box b;
        b.region = i;
        b.prop = std::make_unique<Propagator>(propagation_roi(hole, frame), hole, s);
        t->_lookahead = std::max(t->_lookahead, b.prop->lookahead());
        t->_feed = t->_feed.empty() ? b.prop->roi() : (t->_feed | b.prop->roi());
        t->_boxes.push_back(std::move(b));
    }
    if (t->_boxes.empty()) return nullptr;
    t->_feed = even_aligned(t->_feed, frame.width, frame.height);
    return t;
}

void TemporalFill::push(const cv::Mat& crop) {
    CV_Assert(crop.size() == _feed.size());
    for (Box& b : _boxes) b.prop->push(crop(b.prop->roi() - _feed.tl()));
    ++_pushed;
}

void TemporalFill::prepare(long long n) {
    for (Box& b : _boxes) {
        b.ready = n < _pushed && _regions[b.region].active_at(double(n) / _fps);
        if (b.ready) b.rec = b.prop->recover(n);
    }
}

const Recovery* TemporalFill::recovery(std::size_t i) const {
    for (const Box& b : _boxes)
        if (b.region == i) return b.ready ? &b.rec : nullptr;
    return nullptr;
}

std::size_t TemporalFill::memory() const {
    std::size_t bytes = 0;
    for (const Box& b : _boxes) bytes += b.prop->memory();
    return bytes;
}

}  // namespace core
