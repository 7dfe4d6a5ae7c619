// The opaque parts of a video's marks filled from other frames: one
// Propagator per box that needs one (a box judged opaque, or a recovered box
// with opaque pixels left to the spatial fill), fed with crops of the region
// around the boxes that run up to the lookahead ahead of the frame repaired.
// The pipeline cuts those crops from its decoded frames, held until repaired
// (or, for frames too large to hold, reads them from a decoder of their own);
// this side keeps the propagators' crops only (see propagate.h for the bound).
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
    // The propagators for the boxes of `d` that need one; nothing when none
    // does or the lookahead is 0.
    static std::unique_ptr<TemporalFill> create(const Deblender& d,
                                                const std::vector<Region>& regions, cv::Size frame,
                                                double fps, int lookahead);

    // The part of the frame the crops cover (even-aligned).
    cv::Rect feed_rect() const { return _feed; }
    // Frames the crops must run ahead of the frame repaired.
    int lookahead() const { return _lookahead; }

    // The next frame's crop of feed_rect() (8-bit BGR).
    void push(const cv::Mat& crop);
    long long pushed() const { return _pushed; }

    // Traces the boxes active in frame `n` (held: pushed from n on, up to
    // the lookahead beyond) and keeps their recoveries for `recovery`.
    void prepare(long long n);
    // What was found for region `i` in the frame prepared (absent for boxes
    // without a propagator, or inactive).
    const Recovery* recovery(std::size_t i) const;

    // Bytes of crops held now.
    std::size_t memory() const;

private:
    struct Box {
        std::size_t region;
        std::unique_ptr<Propagator> prop;
        Recovery rec;
        bool ready = false;
    };
    std::vector<Box> _boxes;
    std::vector<Region> _regions;
    double _fps = 30;
    cv::Rect _feed;
    int _lookahead = 0;
    long long _pushed = 0;
};

}  // namespace core
