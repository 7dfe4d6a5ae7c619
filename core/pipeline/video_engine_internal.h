// Pieces of the video engine exposed so that tests can pin their exact form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pipeline/video_engine.h"

namespace core {

// What the encoder is told about the frames it receives and the file it writes.
struct EncoderSetup {
    int out_w = 0;
    int out_h = 0;
    std::string rate;  // frames per second as ffmpeg takes it ("30000/1001")
    int crf = crf_for(Quality::high);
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

// Command lines. The decoder delivers 8-bit 4:2:0 frames of stream
// `video_index` (all of the video's streams when negative) at exactly `rate`,
// the start padded from the file's zero so that frame n belongs at n / rate,
// the same clock the copied audio uses.
std::vector<std::string> _decoder_args(const std::string& src, double duration, int video_index,
                                       const std::string& rate, bool full_range);
std::vector<std::string> _encoder_args(const std::string& src, const std::string& dst,
                                       const EncoderSetup& setup);
// Audio options for the output: a copy when the container of `ext` (".mp4",
// lower case) can hold `codec`; otherwise a high-rate re-encode it can hold.
std::vector<std::string> _audio_args(std::string_view ext, std::string_view codec);
// Frames expected for a duration: fps x duration, halves to even, at least 1.
int _total_frames(double fps, double duration);
// A source's frames are its packets, each repeated a few times at most (a
// constant-rate output fills short gaps), plus a little slack for a late
// start: more than this for `packets` video packets at `fps` means its
// declared rate or duration lies.
inline constexpr long long FRAMES_PER_PACKET = 4;
inline constexpr double REPEAT_SLACK_SECONDS = 30;
long long _frame_cap(long long packets, double fps);
// True when counting the packets can change a run: a run writing only its
// first `limited` seconds, no more than the slack, stays under any count's cap.
bool _packet_count_needed(std::optional<double> limited);
// ffprobe arguments counting the video packets of stream `video_index`
// (within the first `limit` seconds when given).
std::vector<std::string> _count_packets_args(const std::string& src, int video_index,
                                             std::optional<double> limit);
// Whether the frames of a run with the fill of opaque marks from other frames
// can wait in memory while their lookahead of `lookahead` frames is read (one
// decode of the source); otherwise a second decoder reads the lookahead's
// crops. 1080p 4:2:0 with a lookahead of 90 holds 91 x 3.1 MB = 283 MB.
inline constexpr std::size_t MAX_HELD_FRAME_BYTES = std::size_t(320) << 20;
bool _holds_frames(std::size_t frame_bytes, int lookahead);
// The lookahead a run uses: `lookahead`, shortened to what the held frames'
// bound allows when that still leaves MIN_HELD_LOOKAHEAD frames (1080p: 106,
// one decode of the source); frames too large for that keep the whole
// lookahead and read it from the second decoder.
inline constexpr int MIN_HELD_LOOKAHEAD = 90;
int _held_lookahead(std::size_t frame_bytes, int lookahead);
// Frames the main decoder may deliver while the first pass still reads (none
// is repaired before it ends): those its lookahead holds anyway, within
// MAX_HELD_FRAME_BYTES, and at least one.
std::size_t _ahead_while_learning(std::size_t frame_bytes, int lookahead);
// Last 800 bytes of a log, UTF-8 with invalid sequences dropped.
std::string _log_tail(const std::string& path);

}  // namespace core
