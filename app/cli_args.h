// Option parsing shared by the subcommands of clearframe-cli.
#pragma once

#include <optional>
#include <string>

#include "core/base/region.h"

namespace cli {

// "X,Y,W,H[,START,END]"; an empty START or END means no limit on that side.
std::optional<core::Region> parse_region(const std::string& text, std::string* error);

std::optional<double> parse_number(const std::string& text);

// Why a box cannot do anything in a video of the given size (wholly outside
// it, empty, or active over no time), or empty when it is usable.
std::string region_problem(const core::Region& r, int video_w, int video_h);

// What `process` says about a box's time span in a video of `duration_sec`
// seconds: a refusal when the box is never active while the video plays, a
// warning naming the part that falls outside when only some of it does,
// nothing (empty text) when it fits or the length is unknown.
struct SpanNote {
    bool refused = false;
    std::string text;
};
SpanNote span_note(const core::Region& r, double duration_sec);

// Output extensions some container the encoder writes has (".mp4", ...).
bool is_output_extension(const std::string& ext_lower);
// Those extensions as a list for messages: ".mp4, .mov, ...".
std::string output_extensions_text();

// Empty when `dir` is an existing folder this process may write into;
// otherwise why not.
std::string folder_problem(const std::string& dir);

}  // namespace cli
