// Which of a file's video streams is the video: one rule for probing,
// thumbnails, the player, the detector and the pipeline.
#pragma once

#include <string>
#include <vector>

namespace core {

// What ffprobe tells about one video stream.
struct VideoStreamDesc {
    int index = -1;  // absolute stream index
    std::string codec;
    int width = 0;
    int height = 0;
    bool attached_pic = false;  // a cover picture
    bool still_image = false;   // marked as a still by the container
    bool is_default = false;
    double rate = 0;        // frames per second; 0 when none is known
    long long frames = -1;  // frame count; -1 when unknown
    double seconds = -1;    // the stream's own length; -1 when unknown
};

// A picture rather than a video: an attached picture, a stream marked still,
// or a stream of an image codec (PNG, MJPEG, BMP, ...) holding one frame or
// having no frame rate.
bool is_still_picture(const VideoStreamDesc& s);

// Position in `streams` of the video: still pictures are passed over, then
// the stream marked default wins, then the largest picture (the first of
// equals). A file of still pictures only gives its largest non-attached one;
// -1 when there is none.
int choose_video_stream(const std::vector<VideoStreamDesc>& streams);

// "-map 0:<index>" to decode only that stream; nothing for a negative index
// (ffmpeg's own pick).
std::vector<std::string> stream_map_args(int video_index);

// "stream 1 (h264 1280x720, default) of 2 video streams; passed over: 0 (png
// 64x64, still picture)", for the log when a file has several.
std::string stream_choice_note(const std::vector<VideoStreamDesc>& streams, int chosen);

}  // namespace core
