// The opaque parts of a video's marks filled from other frames: one
// Propagator per box that needs one (a box judged opaque, or a recovered box
// with opaque pixels left to the spatial fill), fed with crops of the region
// around the boxes that run up to the lookahead ahead of the frame repaired.
// The pipeline cuts those crops from its decoded frames, held until repaired
// (or, for frames too large to hold, reads them from a decoder of their own);
// this side keeps the propagators' crops only (see propagate.h for the bound).
//
// The propagators' work runs on two threads of their own, overlapped with the
// pipeline's decoding, repair and encoding: one measures the flow between
// frames and traces each frame, the other fills the frame's hole from what
// was found. push() hands the crop over (at most QUEUED_CROPS wait), and
// prepare() waits for the frame's fill. The threads do what the caller's
// thread would, in the same order, so the output is the same bytes. Beyond
// the propagators' crops they hold at most 7 frames of the region in flight
// (one being traced, two traced, one being filled, two filled, the one
// prepared; each what was found and the crop with its fill: 11 bytes a pixel,
// 1 MB for the 372 x 252 region of a 200 x 80 box) and QUEUED_CROPS crops of
// the feed.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "core/base/region.h"
#include "core/repair/propagate.h"

namespace core {

class Deblender;

class TemporalFill {
public:
    // Crops waiting for the propagators' thread at most; push() waits beyond.
    static constexpr std::size_t QUEUED_CROPS = 8;

    // The propagators for the boxes of `d` that need one; nothing when none
    // does or the lookahead is 0. `threaded`: their work runs on a thread of
    // its own (the same results; false does it in the caller's thread).
    static std::unique_ptr<TemporalFill> create(const Deblender& d,
                                                const std::vector<Region>& regions, cv::Size frame,
                                                double fps, int lookahead, bool threaded = true);
    ~TemporalFill();
    TemporalFill(const TemporalFill&) = delete;
    TemporalFill& operator=(const TemporalFill&) = delete;

    // The part of the frame the crops cover (even-aligned).
    cv::Rect feed_rect() const { return _feed; }
    // Frames the crops must run ahead of the frame repaired: the frames
    // traced ahead, and a few more (RUN_AHEAD at most) that let the threads
    // work on the next frames while the caller repairs and writes this one.
    int lookahead() const { return _lookahead + _run_ahead; }
    // Frames the propagators' threads may run ahead of the caller, at most.
    static constexpr int RUN_AHEAD = 4;

    // The next frame's crop of feed_rect() (8-bit BGR).
    void push(const cv::Mat& crop);
    long long pushed() const { return _pushed; }

    // Traces the boxes active in frame `n` and keeps their recoveries for
    // `recovery`. Frame n is traced, in order, once the frames traced ahead
    // beyond it were pushed (or, asked for earlier, with the frames pushed so
    // far): frames are prepared in order, each after pushing up to
    // n + lookahead() (fewer at the input's end).
    void prepare(long long n);
    // What was found for region `i` in the frame prepared (absent for boxes
    // without a propagator, or inactive).
    const Recovery* recovery(std::size_t i) const;

    // Region `i`'s box in the frame prepared, filled from what was found in
    // other frames (fill_from_recovery on the frame's crop of the region, the
    // guessed part steadied by the box's fill of the frame before), pasted
    // into `window` (8-bit BGR, its top-left at `window_at` in the frame).
    // False (nothing done) without a recovery for the box.
    bool fill(std::size_t i, cv::Mat& window, cv::Point window_at) const;

    // Bytes of crops held now.
    std::size_t memory() const;

private:
    TemporalFill() = default;
    struct Box {
        std::size_t region;
        std::unique_ptr<Propagator> prop;
        // The frame prepared: what was found, and the region's crop with the
        // hole filled.
        Recovery rec;
        cv::Mat filled;
        bool ready = false;
        // The filling thread's: its last fill (the region's crop) and its frame.
        cv::Mat last;
        long long last_frame = -1;
    };
    // One frame's traces, box by box.
    struct Traced {
        long long frame = -1;
        std::vector<Recovery> recs;
        std::vector<char> ready;
        std::vector<cv::Mat> filled;  // the region's crop, then with the hole filled
    };
    class Worker;
    // Into the propagators, and the traces of frame `n`: the work itself.
    void feed(const cv::Mat& crop);
    void feed(const std::vector<cv::Mat>& crops);
    Traced trace(long long n) const;
    void finish(Traced& t);
    void take(Traced& t);
    std::vector<Box> _boxes;
    std::vector<Region> _regions;
    double _fps = 30;
    double _steady = 0;  // FillPrior::weight; 0: not steadied
    double _reach = 1;   // FillPrior::reach
    cv::Rect _feed;
    int _lookahead = 0;  // frames traced ahead
    int _run_ahead = 0;
    // Without the threads: the next frame to trace, and the frames traced
    // and filled ahead of the one prepared.
    long long _next = 0;
    std::deque<Traced> _ahead;
    long long _pushed = 0;
    std::unique_ptr<Worker> _worker;  // absent: the work runs in the caller's thread
};

}  // namespace core
