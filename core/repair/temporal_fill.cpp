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
// The weight of the previous frame's fill deep in the guessed part, and the
// distance from the known pixels (px) over which it rises from 0: marathon
// snug, temporal PSNR -1.17 -> -0.50 dB against delogo at 0.9 (0.6: -0.64,
// 0.8: -0.54), PSNR +1.02 -> +1.10 dB; hikers loose +3.11 -> +3.23 dB.
constexpr double STEADY_WEIGHT = 0.9;
constexpr double STEADY_REACH = 4.0;
// Its weight over the recovered pixels: brought from different frames at
// fractions of a pixel off, they flicker too (hikers snug, temporal PSNR
// -0.99 -> -0.29 dB against delogo, PSNR -0.02 dB; marathon snug -0.50 ->
// -0.31 dB).
constexpr double STEADY_RECOVERED = 0.5;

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

// The propagators' two threads. The first gives the crops to the
// propagators in order and traces frame n as soon as n + lookahead + 1 crops
// were given (before giving the next, which would drop the oldest frame the
// trace reads), or, asked for earlier or at the input's end, once every crop
// handed over was given. The second fills the traced frames, in order, from
// what was found. Each queue between them holds a few frames at most.
class TemporalFill::Worker {
public:
    explicit Worker(TemporalFill& fill)
        : _fill(fill), _tracer([this] { trace_loop(); }), _filler([this] { fill_loop(); }) {}
    ~Worker() {
        {
            const std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _tracer.join();
        _filler.join();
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

    // Frame `n` traced and filled, once done; absent when n was never handed
    // over (or was taken already).
    std::optional<Traced> wait_for(long long n) {
        std::unique_lock lock(_mutex);
        if (n >= _handed) return std::nullopt;
        _asked = std::max(_asked, n);
        _changed.notify_all();
        while (true) {
            rethrow();
            while (!_filled.empty() && _filled.front().frame < n) {
                _filled.pop_front();
                _changed.notify_all();
            }
            if (!_filled.empty()) {
                if (_filled.front().frame != n) return std::nullopt;
                Traced t = std::move(_filled.front());
                _filled.pop_front();
                _changed.notify_all();
                return t;
            }
            if (_finished > n) return std::nullopt;
            _changed.wait(lock);
        }
    }

    std::size_t memory() const {
        const std::lock_guard lock(_mutex);
        return _memory;
    }

private:
    // Frames traced or filled waiting for the next step, at most.
    static constexpr std::size_t QUEUED_FRAMES = 2;

    void rethrow() {
        if (_error) std::rethrow_exception(_error);
    }
    void fail(std::unique_lock<std::mutex>& lock) {
        if (!lock.owns_lock()) lock.lock();
        if (!_error) _error = std::current_exception();
        _stop = true;
        _changed.notify_all();
    }
    void trace_loop() {
        std::unique_lock lock(_mutex);
        const long long k = _fill._lookahead;
        while (!_stop) {
            const bool traceable =
                _traced < _given && _traced_waiting.size() < QUEUED_FRAMES &&
                (_given >= _traced + k + 1 || (_crops.empty() && _asked >= _traced));
            // Giving a crop beyond n + k + 1 must wait for frame n's trace.
            const bool givable = !_crops.empty() && _given < _traced + k + 1;
            try {
                if (traceable) {
                    const long long n = _traced;
                    lock.unlock();
                    Traced t = _fill.trace(n);
                    lock.lock();
                    _traced_waiting.push_back(std::move(t));
                    ++_traced;
                    _changed.notify_all();
                    continue;
                }
                if (givable) {
                    // Every crop waiting that may be given before the next
                    // trace, at once: a backlog's motion is measured side by side.
                    const long long room = _traced + k + 1 - _given;
                    std::vector<cv::Mat> batch;
                    while (!_crops.empty() && static_cast<long long>(batch.size()) < room) {
                        batch.push_back(std::move(_crops.front()));
                        _crops.pop_front();
                    }
                    _changed.notify_all();
                    lock.unlock();
                    _fill.feed(batch);
                    std::size_t bytes = 0;
                    for (const Box& b : _fill._boxes) bytes += b.prop->memory();
                    lock.lock();
                    _memory = bytes;
                    _given += static_cast<long long>(batch.size());
                    for (cv::Mat& crop : batch) _spare.push_back(std::move(crop));
                    _changed.notify_all();
                    continue;
                }
            } catch (...) {
                fail(lock);
                return;
            }
            _changed.wait(lock);
        }
    }
    void fill_loop() {
        std::unique_lock lock(_mutex);
        while (!_stop) {
            if (!_traced_waiting.empty() && _filled.size() < QUEUED_FRAMES) {
                Traced t = std::move(_traced_waiting.front());
                _traced_waiting.pop_front();
                _changed.notify_all();
                lock.unlock();
                try {
                    _fill.finish(t);
                } catch (...) {
                    fail(lock);
                    return;
                }
                lock.lock();
                _filled.push_back(std::move(t));
                ++_finished;
                _changed.notify_all();
                continue;
            }
            _changed.wait(lock);
        }
    }

    TemporalFill& _fill;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<cv::Mat> _crops;  // handed over, not yet given to the propagators
    std::vector<cv::Mat> _spare;
    std::deque<Traced> _traced_waiting;  // traced, not yet filled
    std::deque<Traced> _filled;          // filled, not yet taken
    long long _handed = 0;               // crops handed over
    long long _given = 0;                // crops given to the propagators
    long long _traced = 0;               // the next frame to trace
    long long _finished = 0;             // frames filled
    long long _asked = -1;               // the latest frame asked for
    std::size_t _memory = 0;
    bool _stop = false;
    std::exception_ptr _error;
    // Last: they start once the rest is set up.
    std::thread _tracer;
    std::thread _filler;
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
    t->_run_ahead = std::min(RUN_AHEAD, lookahead / 4);
    s.lookahead = lookahead - t->_run_ahead;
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

void TemporalFill::feed(const std::vector<cv::Mat>& crops) {
    if (crops.size() == 1) return feed(crops.front());
    // Several frames' flows are worth OpenCV's threads (see in_one_thread):
    // each runs serially inside them, so the results are the same bytes.
    for (Box& b : _boxes) {
        std::vector<cv::Mat> own;
        own.reserve(crops.size());
        for (const cv::Mat& c : crops) own.push_back(c(b.prop->roi() - _feed.tl()));
        b.prop->push(own);
    }
}

TemporalFill::Traced TemporalFill::trace(long long n) const {
    Traced t;
    t.frame = n;
    t.recs.resize(_boxes.size());
    t.ready.assign(_boxes.size(), 0);
    t.filled.resize(_boxes.size());
    in_one_thread([&] {
        for (std::size_t i = 0; i < _boxes.size(); ++i) {
            const Box& b = _boxes[i];
            const cv::Mat* crop = b.prop->crop(n);
            t.ready[i] = crop && _regions[b.region].active_at(double(n) / _fps);
            if (!t.ready[i]) continue;
            t.recs[i] = b.prop->recover(n);
            t.filled[i] = crop->clone();
        }
    });
    return t;
}

void TemporalFill::finish(Traced& t) {
    in_one_thread([&] {
        for (std::size_t i = 0; i < _boxes.size(); ++i) {
            if (!t.ready[i]) continue;
            Box& b = _boxes[i];
            const Recovery& rec = t.recs[i];
            FillPrior prior;
            const bool steadied = _steady > 0 && !b.last.empty() && b.last_frame == t.frame - 1;
            if (steadied) {
                prior.bgr = b.last;
                prior.area = cv::Rect(cv::Point(), b.last.size());
                prior.to_prev = rec.to_prev;
                prior.weight = _steady;
                prior.reach = _reach;
                prior.recovered_weight = STEADY_RECOVERED;
            }
            fill_from_recovery(t.filled[i], rec.roi.tl(), rec, steadied ? &prior : nullptr);
            // Never written again: the next frame's fill reads it as it is.
            b.last = t.filled[i];
            b.last_frame = t.frame;
        }
    });
}

void TemporalFill::take(Traced& t) {
    for (std::size_t i = 0; i < _boxes.size(); ++i) {
        _boxes[i].ready = t.ready[i] != 0;
        if (!_boxes[i].ready) continue;
        _boxes[i].rec = std::move(t.recs[i]);
        _boxes[i].filled = std::move(t.filled[i]);
    }
}

void TemporalFill::push(const cv::Mat& crop) {
    CV_Assert(crop.size() == _feed.size());
    if (_worker) {
        _worker->push(crop);
    } else {
        // As the threads do: frame n is traced before the crop beyond its
        // lookahead drops the oldest frame its trace reads.
        for (; _next + _lookahead + 1 <= _pushed; ++_next) {
            _ahead.push_back(trace(_next));
            finish(_ahead.back());
        }
        feed(crop);
    }
    ++_pushed;
}

void TemporalFill::prepare(long long n) {
    std::optional<Traced> t;
    if (_worker) {
        t = _worker->wait_for(n);
    } else if (n < _pushed) {
        for (; _next <= n; ++_next) {
            _ahead.push_back(trace(_next));
            finish(_ahead.back());
        }
        while (!_ahead.empty() && _ahead.front().frame < n) _ahead.pop_front();
        if (!_ahead.empty() && _ahead.front().frame == n) {
            t = std::move(_ahead.front());
            _ahead.pop_front();
        }
    }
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

bool TemporalFill::fill(std::size_t i, cv::Mat& window, cv::Point window_at) const {
    auto it = std::find_if(_boxes.begin(), _boxes.end(),
                           [&](const Box& b) { return b.region == i; });
    if (it == _boxes.end() || !it->ready) return false;
    const Box& b = *it;
    const cv::Rect hole = (b.rec.hole + b.rec.roi.tl() - window_at) & cv::Rect(cv::Point(), window.size());
    if (!hole.empty()) b.filled(hole + window_at - b.rec.roi.tl()).copyTo(window(hole));
    return true;
}

std::size_t TemporalFill::memory() const {
    if (_worker) return _worker->memory();
    std::size_t bytes = 0;
    for (const Box& b : _boxes) bytes += b.prop->memory();
    return bytes;
}

}  // namespace core
