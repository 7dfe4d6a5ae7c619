// How a box's time span meets a video of a known length.
#pragma once

#include <string>

#include "core/base/region.h"

namespace core {

enum class SpanFit {
    inside,          // active only within the video (or no span, or unknown length)
    partly_outside,  // active within the video and also before 0 or after its end
    outside,         // never active while the video plays
};

// `duration_sec` <= 0 means the length is unknown: every span then fits.
SpanFit span_fit(const Region& r, double duration_sec);

// "START-END s" with open sides written as "start"/"end", for messages.
std::string span_text(const Region& r);

// The box as the command line spells it: "X,Y,W,H" or "X,Y,W,H,START,END".
std::string box_text(const Region& r);

}  // namespace core
