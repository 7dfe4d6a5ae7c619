// The opaque parts of a video's marks filled from other frames: one
// Propagator per box that needs one (a box judged opaque, or a recovered box
// with opaque pixels left to the spatial fill), fed with crops of the region
// around the boxes that run up to the lookahead ahead of the frame repaired.
// The pipeline cuts those crops from its decoded frames, held until repaired
// (or, for frames too large to hold, reads them from a decoder of their own);
// this side keeps the propagators' crops only (see propagate.h for the bound).
//
// The propagators' work (the flow between frames, the traces) runs on a
// thread of its own, overlapped with the pipeline's decoding, repair and
// encoding: push() hands the crop over (at most QUEUED_CROPS wait), and
// prepare() waits for the frame's traces. The thread does what the caller's
// thread would, in the same order, so the output is the same bytes.
#pragma once

#include <cstddef>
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
    // Frames the crops must run ahead of the frame repaired.
    int lookahead() const { return _lookahead; }

    // The next frame's crop of feed_rect() (8-bit BGR).
    void push(const cv::Mat& crop);
    long long pushed() const { return _pushed; }

    // Traces the boxes active in frame `n` and keeps their recoveries for
    // `recovery`. Frame n is traced once the lookahead's frames beyond it
    // were pushed (or, asked for earlier, with the frames pushed so far):
    // frames are prepared in order, each after pushing up to n + lookahead
    // (fewer at the input's end).
    void prepare(long long n);
    // What was found for region `i` in the frame prepared (absent for boxes
    // without a propagator, or inactive).
    const Recovery* recovery(std::size_t i) const;

    // Fills region `i`'s box in `window` (8-bit BGR, its top-left at
    // `window_at` in the frame) from what was found in the frame prepared,
    // as fill_from_recovery does, the guessed part steadied by this box's
    // fill of the frame before (when that one was filled here too), and
    // keeps this fill for the next frame. False (nothing done) without a
    // recovery for the box.
    bool fill(std::size_t i, cv::Mat& window, cv::Point window_at);

    // Bytes of crops held now.
    std::size_t memory() const;

private:
    TemporalFill() = default;
    struct Box {
        std::size_t region;
        std::unique_ptr<Propagator> prop;
        Recovery rec;
        bool ready = false;
        long long frame = -1;  // the frame `rec` is of
        // The last fill, over the hole and a margin (region coordinates).
        cv::Mat last;
        cv::Rect last_area;
        long long last_frame = -1;
    };
    // One frame's traces, box by box.
    struct Traced {
        long long frame = -1;
        std::vector<Recovery> recs;
        std::vector<char> ready;
    };
    class Worker;
    // Into the propagators, and the traces of frame `n`: the work itself.
    void feed(const cv::Mat& crop);
    Traced trace(long long n) const;
    void take(Traced& t);
    std::vector<Box> _boxes;
    std::vector<Region> _regions;
    double _fps = 30;
    double _steady = 0;  // FillPrior::weight
    double _reach = 1;   // FillPrior::reach
    cv::Rect _feed;
    int _lookahead = 0;
    long long _pushed = 0;
    std::unique_ptr<Worker> _worker;  // absent: the work runs in the caller's thread
};

}  // namespace core
