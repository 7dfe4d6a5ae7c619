// The fill of opaque marks from other frames, box by box: see temporal_fill.h.
#include "core/repair/temporal_fill.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "core/media/yuv_frame.h"
#include "core/repair/deblend.h"

namespace core {

namespace {

// Membrane_fill's hole: the box and the mark's soft edge around it.
constexpr int HOLE_GROW = 2;
// Fewest opaque pixels in a recovered box worth tracing.
constexpr int MIN_PATCH = 16;
// The last fill is kept this far around the hole.
constexpr int KEEP_MARGIN = 8;
// The weight of the previous frame's fill deep in the guessed part, and the
// distance from the known pixels (px) over which it rises from 0: marathon
// snug, temporal PSNR -1.17 -> -0.50 dB against delogo at 0.9 (0.6: -0.64,
// 0.8: -0.54), PSNR +1.02 -> +1.10 dB; hikers loose +3.11 -> +3.23 dB.
constexpr double STEADY_WEIGHT = 0.9;
constexpr double STEADY_REACH = 4.0;

bool needs_propagation(const MarkModel& m) {
    if (m.path == DeblendPath::opaque) return true;
    return m.path == DeblendPath::deblend && !m.patch.empty() &&
           cv::countNonZero(m.patch) >= MIN_PATCH;
}

// Runs `work` with OpenCV's own parallel loops run in the calling thread.
// The propagators' images are small (a region around a box): split over the
// thread pool, each loop costs more in waking and spinning its workers than
// it saves, processor time taken from the encoder, which keeps every core
// busy. OpenCV runs the loops nested in another loop serially, over the same
// stripes, so the results are the same bytes either way.
template <class F>
void in_one_thread(F&& work) {
    struct Body : cv::ParallelLoopBody {
        F* fn;
        explicit Body(F* f) : fn(f) {}
        void operator()(const cv::Range&) const override { (*fn)(); }
    };
    cv::parallel_for_(cv::Range(0, 1), Body(&work));
}

}  // namespace

// The propagators' thread. It gives the crops to the propagators in order and
// traces frame n as soon as n + lookahead + 1 crops were given (before giving
// the next, which would drop the oldest frame the trace reads), or, asked for
// earlier or at the input's end, once every crop handed over was given.
class TemporalFill::Worker {
public:
    explicit Worker(TemporalFill& fill) : _fill(fill), _thread([this] { run(); }) {}
    ~Worker() {
        {
            const std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _thread.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void push(const cv::Mat& crop) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _error || _crops.size() < QUEUED_CROPS; });
        rethrow();
        cv::Mat copy;
        if (!_spare.empty()) {
            copy = std::move(_spare.back());
            _spare.pop_back();
        }
        crop.copyTo(copy);
        _crops.push_back(std::move(copy));
        ++_handed;
        _changed.notify_all();
    }

    // The traces of frame `n`, once done; absent when n was never handed over.
    std::optional<Traced> wait_for(long long n) {
        std::unique_lock lock(_mutex);
        // Never handed over, or traced and taken already.
        if (n >= _handed || (n < _traced && (_done.empty() || _done.front().frame > n)))
            return std::nullopt;
        _asked = std::max(_asked, n);
        _changed.notify_all();
        _changed.wait(lock, [&] { return _error || (!_done.empty() && _done.back().frame >= n); });
        rethrow();
        while (!_done.empty() && _done.front().frame < n) _done.pop_front();
        if (_done.empty() || _done.front().frame != n) return std::nullopt;
        Traced t = std::move(_done.front());
        _done.pop_front();
        return t;
    }

    std::size_t memory() const {
        const std::lock_guard lock(_mutex);
        return _memory;
    }

private:
    void rethrow() {
        if (_error) std::rethrow_exception(_error);
    }
    void run() {
        std::unique_lock lock(_mutex);
        const long long k = _fill._lookahead;
        while (true) {
            const bool all_given = _crops.empty();
            const bool traceable =
                _traced < _given &&
                (_given >= _traced + k + 1 || (all_given && _asked >= _traced));
            if (_stop) return;
            try {
                if (traceable) {
                    const long long n = _traced;
                    lock.unlock();
                    Traced t = _fill.trace(n);
                    lock.lock();
                    _done.push_back(std::move(t));
                    ++_traced;
                    _changed.notify_all();
                    continue;
                }
                if (!_crops.empty()) {
                    cv::Mat crop = std::move(_crops.front());
                    _crops.pop_front();
                    lock.unlock();
                    _fill.feed(crop);
                    std::size_t bytes = 0;
                    for (const Box& b : _fill._boxes) bytes += b.prop->memory();
                    lock.lock();
                    _memory = bytes;
                    ++_given;
                    _spare.push_back(std::move(crop));
                    _changed.notify_all();
                    continue;
                }
            } catch (...) {
                if (!lock.owns_lock()) lock.lock();
                _error = std::current_exception();
                _changed.notify_all();
                return;
            }
            _changed.wait(lock);
        }
    }

    TemporalFill& _fill;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<cv::Mat> _crops;  // handed over, not yet given to the propagators
    std::vector<cv::Mat> _spare;
    std::deque<Traced> _done;    // traced, not yet taken
    long long _handed = 0;       // crops handed over
    long long _given = 0;        // crops given to the propagators
    long long _traced = 0;       // the next frame to trace
    long long _asked = -1;       // the latest frame asked for
    std::size_t _memory = 0;
    bool _stop = false;
    std::exception_ptr _error;
    std::thread _thread;  // last: starts once the rest is set up
};

TemporalFill::~TemporalFill() = default;

std::unique_ptr<TemporalFill> TemporalFill::create(const Deblender& d,
                                                   const std::vector<Region>& regions,
                                                   cv::Size frame, double fps, int lookahead,
                                                   bool threaded) {
    if (lookahead <= 0) return nullptr;
    auto t = std::unique_ptr<TemporalFill>(new TemporalFill());
    t->_regions = regions;
    t->_fps = fps > 0 ? fps : 30;
    t->_steady = STEADY_WEIGHT;
    t->_reach = STEADY_REACH;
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
    if (threaded) t->_worker = std::make_unique<Worker>(*t);
    return t;
}

void TemporalFill::feed(const cv::Mat& crop) {
    in_one_thread([&] {
        for (Box& b : _boxes) b.prop->push(crop(b.prop->roi() - _feed.tl()));
    });
}

TemporalFill::Traced TemporalFill::trace(long long n) const {
    Traced t;
    t.frame = n;
    t.recs.resize(_boxes.size());
    t.ready.assign(_boxes.size(), 0);
    in_one_thread([&] {
        for (std::size_t i = 0; i < _boxes.size(); ++i) {
            const Box& b = _boxes[i];
            t.ready[i] = _regions[b.region].active_at(double(n) / _fps);
            if (t.ready[i]) t.recs[i] = b.prop->recover(n);
        }
    });
    return t;
}

void TemporalFill::take(Traced& t) {
    for (std::size_t i = 0; i < _boxes.size(); ++i) {
        _boxes[i].ready = t.ready[i] != 0;
        _boxes[i].frame = t.frame;
        if (_boxes[i].ready) _boxes[i].rec = std::move(t.recs[i]);
    }
}

void TemporalFill::push(const cv::Mat& crop) {
    CV_Assert(crop.size() == _feed.size());
    if (_worker)
        _worker->push(crop);
    else
        feed(crop);
    ++_pushed;
}

void TemporalFill::prepare(long long n) {
    std::optional<Traced> t;
    if (_worker)
        t = _worker->wait_for(n);
    else if (n < _pushed)
        t = trace(n);
    if (t) {
        take(*t);
        return;
    }
    for (Box& b : _boxes) b.ready = false;
}

const Recovery* TemporalFill::recovery(std::size_t i) const {
    for (const Box& b : _boxes)
        if (b.region == i) return b.ready ? &b.rec : nullptr;
    return nullptr;
}

bool TemporalFill::fill(std::size_t i, cv::Mat& window, cv::Point window_at) {
    auto it = std::find_if(_boxes.begin(), _boxes.end(),
                           [&](const Box& b) { return b.region == i; });
    if (it == _boxes.end() || !it->ready) return false;
    Box& b = *it;
    FillPrior prior;
    const bool steadied = _steady > 0 && b.last_frame >= 0 && b.last_frame == b.frame - 1;
    if (steadied) {
        prior.bgr = b.last;
        prior.area = b.last_area;
        prior.to_prev = b.rec.to_prev;
        prior.weight = _steady;
        prior.reach = _reach;
    }
    fill_from_recovery(window, window_at, b.rec, steadied ? &prior : nullptr);
    // Kept: the hole and a margin, where the motion may carry a guessed point.
    const cv::Rect in_window = cv::Rect(window_at, window.size()) - b.rec.roi.tl();
    const cv::Rect keep = cv::Rect(b.rec.hole.x - KEEP_MARGIN, b.rec.hole.y - KEEP_MARGIN,
                                   b.rec.hole.width + 2 * KEEP_MARGIN,
                                   b.rec.hole.height + 2 * KEEP_MARGIN) &
                          in_window & cv::Rect(cv::Point(), b.rec.roi.size());
    if (b.last.size() != b.rec.roi.size()) b.last.create(b.rec.roi.size(), CV_8UC3);
    if (!keep.empty()) window(keep + b.rec.roi.tl() - window_at).copyTo(b.last(keep));
    b.last_area = keep;
    b.last_frame = b.frame;
    return true;
}

std::size_t TemporalFill::memory() const {
    if (_worker) return _worker->memory();
    std::size_t bytes = 0;
    for (const Box& b : _boxes) bytes += b.prop->memory();
    return bytes;
}

}  // namespace core
