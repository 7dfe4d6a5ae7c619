// The lookahead decoder of the opaque marks' fill: see crop_feed.h.
#include "core/pipeline/crop_feed.h"

#include <algorithm>
#include <chrono>

#include "core/media/child_process.h"
#include "core/pipeline/video_engine_internal.h"
#include "core/repair/temporal_fill.h"

namespace core {

std::vector<std::string> _crop_feed_args(const std::string& src, double duration, int video_index,
                                         const std::string& rate, bool full_range, cv::Rect rect) {
    std::vector<std::string> a = _decoder_args(src, duration, video_index, rate, full_range);
    // The crop goes in before the output options, so the frames are the
    // main decoder's, cut down: after the conversion to the output's pixel
    // format, which (from 4:4:4, say) gives other values on a crop than on
    // the whole frame.
    const auto at = std::find(a.begin(), a.end(), "-fps_mode");
    const std::string crop = std::string("format=") + (full_range ? "yuvj420p" : "yuv420p") +
                             ",crop=" + std::to_string(rect.width) + ":" +
                             std::to_string(rect.height) + ":" + std::to_string(rect.x) + ":" +
                             std::to_string(rect.y);
    a.insert(at, {"-vf", crop});
    return a;
}

CropFeed::CropFeed(TemporalFill& fill, YuvMatrix matrix)
    : _fill(fill),
      _matrix(matrix),
      _yuv(fill.feed_rect().width, fill.feed_rect().height),
      _bgr(fill.feed_rect().size(), CV_8UC3) {}

CropFeed::~CropFeed() {
    if (!_child) return;
    _child->close_stdout();
    if (_child->running()) _child->kill();
    if (!_child->wait_for(std::chrono::seconds(10))) _child->kill();
}

std::unique_ptr<CropFeed> CropFeed::start(const Source& s, TemporalFill& fill) {
    auto feed = std::unique_ptr<CropFeed>(new CropFeed(fill, s.matrix));
    ProcessOptions opts;
    opts.pipe_stdout = true;
    opts.pipe_buffer = 1u << 20;
    if (!s.log.empty()) opts.stderr_path = s.log;
    std::string err;
    feed->_child = ChildProcess::start(
        s.ffmpeg,
        _crop_feed_args(s.path, s.duration, s.video_index, s.rate, s.full_range, fill.feed_rect()),
        opts, &err);
    if (!feed->_child) return nullptr;
    return feed;
}

void CropFeed::advance_to(long long n) {
    const cv::Rect whole(cv::Point(), _bgr.size());
    while (!_ended && _fill.pushed() <= n + _fill.lookahead()) {
        if (_child->read_exact(_yuv.data(), _yuv.size()) < _yuv.size()) {
            _ended = true;
            break;
        }
        _yuv.to_bgr(_matrix, whole, _bgr);
        _fill.push(_bgr);
    }
    _fill.prepare(n);
}

}  // namespace core
