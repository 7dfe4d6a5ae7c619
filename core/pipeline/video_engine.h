// One source video in, one repaired H.264 video out: a decoding ffmpeg, the
// per-frame repair in this process, and an encoding ffmpeg, joined by pipes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/repair/remover.h"

namespace core {

inline constexpr std::string_view QUALITY_HIGH = "high";
inline constexpr std::string_view QUALITY_MEDIUM = "medium";
inline constexpr std::string_view QUALITY_LOW = "low";
inline const std::map<std::string, int, std::less<>> CRF_BY_QUALITY = {
    {"high", 18}, {"medium", 21}, {"low", 24}};
// CRF for a quality name; unknown names get 18.
int crf_for_quality(std::string_view quality);

struct Result {
    bool ok = false;
    int frames = 0;
    bool cancelled = false;
    std::string error;
    std::string output;
};

struct AddWatermarkSettings;  // watermark.h

using ProgressCallback = std::function<void(int frames_done, int total_frames)>;

// Processes `src` into `dst` (whose extension picks the container). The output
// is encoded into a temporary file beside `dst` and renamed onto it only when
// complete; on failure or cancellation nothing is left at `dst`'s name.
Result process_video(const std::string& src, const std::string& dst,
                     const std::vector<Region>& regions, std::string_view mode, double strength,
                     std::string_view quality = QUALITY_HIGH,
                     std::optional<double> max_seconds = std::nullopt,
                     const ProgressCallback& on_progress = {},
                     const std::atomic<bool>* cancel_event = nullptr,
                     const AddWatermarkSettings* add_wm = nullptr);

// The first `seconds` of `src` at medium quality, for a quick look.
Result preview_clip(const std::string& src, const std::string& dst,
                    const std::vector<Region>& regions, std::string_view mode, double strength,
                    double seconds = 5, const ProgressCallback& on_progress = {},
                    const std::atomic<bool>* cancel_event = nullptr,
                    const AddWatermarkSettings* add_wm = nullptr);

// What the encoder is told about the frames it receives and the file it writes.
struct EncoderSetup {
    int out_w = 0;
    int out_h = 0;
    std::string rate;  // frames per second as ffmpeg takes it ("30000/1001")
    int crf = 18;
    bool full_range = false;  // the frames are full-range (yuvj420p)
    // Colour tags copied from the source; empty ones are left out.
    std::string color_primaries;
    std::string color_transfer;
    std::string color_space;
    std::string color_range;
    bool has_audio = false;
    std::string audio_codec;            // the source's first audio track
    std::optional<double> audio_limit;  // seconds of audio to keep (a shortened run)
};

// Command lines, exposed so their exact form can be checked. The decoder
// delivers 8-bit 4:2:0 frames of stream `video_index` (all of the video's
// streams when negative) at exactly `rate`, the start padded from the file's
// zero so that frame n belongs at n / rate, the same clock the copied audio uses.
std::vector<std::string> _decoder_args(const std::string& src, double duration, int video_index,
                                       const std::string& rate, bool full_range);
std::vector<std::string> _encoder_args(const std::string& src, const std::string& dst,
                                       const EncoderSetup& setup);
// Audio options for the output: a copy when the container of `ext` (".mp4",
// lower case) can hold `codec`; otherwise a high-rate re-encode it can hold.
std::vector<std::string> _audio_args(std::string_view ext, std::string_view codec);
// Frames expected for a duration: fps x duration, halves to even, at least 1.
int _total_frames(double fps, double duration);
// Last 800 bytes of a log, UTF-8 with invalid sequences dropped.
std::string _log_tail(const std::string& path);

}  // namespace core
