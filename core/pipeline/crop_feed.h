// The frames ahead for the fill of opaque marks from other frames: a decoder
// of its own delivers only the crop of the region around the boxes, on the
// main decoder's clock, and runs the lookahead ahead of the frame repaired.
// Used only for frames too large to hold in memory for the lookahead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/media/yuv_frame.h"

namespace core {

class ChildProcess;
class TemporalFill;

// The main decoder's command line with the crop `rect` taken from each frame.
std::vector<std::string> _crop_feed_args(const std::string& src, double duration, int video_index,
                                         const std::string& rate, bool full_range, cv::Rect rect);

class CropFeed {
public:
    struct Source {
        std::string ffmpeg;
        std::string path;
        double duration = 0;
        int video_index = -1;
        std::string rate;
        bool full_range = false;
        YuvMatrix matrix;
        std::string log;  // the decoder's stderr
    };
    // Starts the decoder for `fill`'s crops; absent when it cannot start.
    static std::unique_ptr<CropFeed> start(const Source& source, TemporalFill& fill);
    ~CropFeed();
    CropFeed(const CropFeed&) = delete;
    CropFeed& operator=(const CropFeed&) = delete;

    // Pushes crops into the fill until it holds frame `n` plus the lookahead,
    // or the decoder ends, then prepares frame `n`.
    void advance_to(long long n);

private:
    CropFeed(TemporalFill& fill, YuvMatrix matrix);
    TemporalFill& _fill;
    YuvMatrix _matrix;
    std::unique_ptr<ChildProcess> _child;
    YuvFrame _yuv;
    cv::Mat _bgr;
    bool _ended = false;
};

}  // namespace core
