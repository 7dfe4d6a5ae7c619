/*
 * Builds a Tuning from the process environment. Every switch starts at its struct default and is
 * replaced when its variable holds something usable, so an unreadable decimal is dropped silently,
 * while an unreadable pad ends the whole read with a Failure. All lookups go through
 * _tuning_value, which settles the choice between the two prefixes.
 */
#include "core/repair/tuning.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/base/text.h"

namespace core {

namespace {

// Unset, empty or non-numeric gives `fallback`.
double decimal(const char* name, double fallback) {
    const auto raw = _tuning_value(name);
    if (!raw) return fallback;
    std::string_view text(raw->text);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // std::from_chars refuses a leading plus, so "+0.5" only reads as 0.5 once the sign is
    // removed.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text: "0.5x" stops at the x and gives the fallback.
    // from_chars also accepts "inf" and "nan", which isfinite turns away.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value))
        return fallback;
    return value;
}

// Only "0" turns a switch off.
bool switch_on(const char* name) {
    const auto raw = _tuning_value(name);
    return !(raw && raw->text == "0");
}

Expected<long long> pad_override() {
    const auto raw = _tuning_value("PAD");
    if (!raw) return 0LL;
    const auto value = parse_integer(raw->text);
    if (!value) {
        std::string shown = utf8_drop_invalid(raw->text);
        if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
        return Failure{raw->variable + " must be a whole number, not \"" + shown + "\""};
    }
    if (*value > MAX_PAD_OVERRIDE)
        return Failure{raw->variable + " is too large: " + std::to_string(*value) + " (at most " +
                       std::to_string(MAX_PAD_OVERRIDE) + ")"};
    return *value;
}

}  // namespace

std::optional<TuningValue> _tuning_value(const char* name) {
    // A variable that is set but empty still counts as found, so an empty first name hides the
    // second.
    for (const char* prefix : {"CLEARFRAME_", "ZEPLO_"}) {
        std::string variable = std::string(prefix) + name;
        if (const char* raw = std::getenv(variable.c_str())) return TuningValue{variable, raw};
    }
    return std::nullopt;
}

Expected<Tuning> Tuning::from_environment() {
    Tuning t;
    auto pad = pad_override();
    if (!pad) return Failure{pad.error()};
    t.pad = *pad;
    const auto notex = _tuning_value("NOTEX");
    t.notex = notex && !notex->text.empty();
    t.tstate = switch_on("TSTATE");
    t.tstate_alpha = decimal("TSTATE_ALPHA", t.tstate_alpha);
    t.tex_amp = decimal("TEX_AMP", t.tex_amp);
    t.deblend = switch_on("DEBLEND");
    t.temporal = switch_on("TEMPORAL");
    const double k = decimal("LOOKAHEAD", t.lookahead);
    // Clamping comes before the cast, so a huge value cannot overflow the int: 2.5 becomes 2, -3
    // becomes 0 and 1000 becomes 240.
    t.lookahead = static_cast<int>(std::clamp(std::nearbyint(k), 0.0, double(MAX_LOOKAHEAD)));
    t.held_frames = switch_on("HELD_FRAMES");

    FlowSwitches& f = t.flow;
    f.enabled = switch_on("FLOW");
    if (const auto raw = _tuning_value("FLOW_ALPHA"); raw && !raw->text.empty()) {
        // decimal() otherwise returns finite numbers only, so NAN marks text that is not a number,
        // and alpha then stays unset.
        const double v = decimal("FLOW_ALPHA", NAN);
        if (!std::isnan(v)) f.alpha = v;
    }
    f.alpha_min = decimal("FLOW_ALPHA_MIN", f.alpha_min);
    f.alpha_max = decimal("FLOW_ALPHA_MAX", f.alpha_max);
    f.motion_ref = decimal("MOTION_REF", f.motion_ref);
    f.sharp = decimal("FLOW_SHARP", f.sharp);
    f.cut = decimal("FLOW_CUT", f.cut);
    f.lo = decimal("FLOW_LO", f.lo);
    f.hi = decimal("FLOW_HI", f.hi);
    return t;
}

}  // namespace core
