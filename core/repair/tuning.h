// The engine's tuning switches, read from the environment once per run and
// handed down to every place that uses one. None is needed in normal use; they
// serve A/B runs in bench/. Each is CLEARFRAME_<NAME>; the older ZEPLO_<NAME>
// is still accepted, and the CLEARFRAME_ name wins when both are set.
#pragma once

#include <optional>
#include <string>

#include "core/base/expected.h"

namespace core {

// Largest pad override accepted; beyond it the window would be absurdly large.
inline constexpr long long MAX_PAD_OVERRIDE = 4096;

// Longest lookahead accepted for the fill of opaque marks from other frames.
inline constexpr int MAX_LOOKAHEAD = 240;

// The flow smoother's switches.
struct FlowSwitches {
    bool enabled = true;          // FLOW != "0"
    std::optional<double> alpha;  // FLOW_ALPHA: fixed target weight, skips the motion rule
    double alpha_min = 0.5;       // FLOW_ALPHA_MIN: target weight at no motion
    double alpha_max = 0.85;      // FLOW_ALPHA_MAX: target weight at full motion
    double motion_ref = 10.0;     // MOTION_REF: motion at which the maximum is reached
    double sharp = 0.15;          // FLOW_SHARP: sharpening gain of the warped patch
    double cut = 30.0;            // FLOW_CUT: motion above which a box is left alone
    double lo = 2.5;              // FLOW_LO: sigma splitting low from high frequencies
    double hi = 0.3;              // FLOW_HI: high-band weight relative to the low band
};

// Default-constructed: the engine's normal behaviour.
struct Tuning {
    long long pad = 0;          // PAD: > 0 replaces Smart Fill's computed context pad
    bool notex = false;         // NOTEX non-empty: no texture transfer (smoothed fill only)
    bool tstate = true;         // TSTATE != "0": texture measure smoothed across frames
    double tstate_alpha = 0.6;  // TSTATE_ALPHA: weight of the previous frame's measure
    double tex_amp = 1.3;       // TEX_AMP: gain of the texture transfer
    FlowSwitches flow;
    bool deblend = true;  // DEBLEND != "0": learning pass and recovery under the mark
    // TEMPORAL != "0": opaque marks filled from other frames (with the recovery only)
    bool temporal = true;
    // LOOKAHEAD: frames traced each way, 0..MAX_LOOKAHEAD. A handheld camera
    // shows most of what a box hides within five seconds (hikers: 44 % of a
    // loose box within 90 frames, 66 % within 150).
    int lookahead = 150;
    // HELD_FRAMES != "0": the lookahead's crops come from the main decoder's
    // frames, held until repaired (within a memory bound); "0": from a second
    // decoder of their own.
    bool held_frames = true;

    // Reads every switch now. Decimal values that are empty or not numbers
    // give the default; a PAD that is not a whole number or is above
    // MAX_PAD_OVERRIDE is an error naming the variable that was read.
    static Expected<Tuning> from_environment();
};

// The value of CLEARFRAME_<name>, else of ZEPLO_<name>, with the variable's
// full name; absent when neither is set.
struct TuningValue {
    std::string variable;
    std::string text;
};
std::optional<TuningValue> _tuning_value(const char* name);

}  // namespace core
