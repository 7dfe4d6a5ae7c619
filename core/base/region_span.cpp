/*
 * Classifies a box's time span against a video's length and writes spans and boxes as short text.
 */
#include "core/base/region_span.h"

#include "core/base/text.h"

namespace core {

namespace {

std::string seconds(double v) {
    std::string s = fixed_decimals(v, 2);
    // "9.00" reads better as "9"; "2.50" as "2.5".
    while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
        // Stopping once the dot is gone keeps the zeros of the whole part: "10.00" becomes "10",
        // not "1".
        const bool dot = s.back() == '.';
        s.pop_back();
        if (dot) break;
    }
    return s;
}

}  // namespace

SpanFit span_fit(const Region& r, double duration_sec) {
    if (duration_sec <= 0) return SpanFit::inside;
    const double start = r.start_sec.value_or(0.0);
    // Spans that never meet the video are ruled out first, so the last test only looks for
    // overhang. In a 10 s video, 10 to 12 is outside and 8 to 12 partly outside.
    if (start >= duration_sec) return SpanFit::outside;
    if (r.end_sec && *r.end_sec <= 0) return SpanFit::outside;
    if (r.end_sec && r.start_sec && *r.end_sec <= *r.start_sec) return SpanFit::outside;
    if ((r.start_sec && *r.start_sec < 0) || (r.end_sec && *r.end_sec > duration_sec))
        return SpanFit::partly_outside;
    return SpanFit::inside;
}

std::string span_text(const Region& r) {
    return (r.start_sec ? seconds(*r.start_sec) : std::string("start")) + "-" +
           (r.end_sec ? seconds(*r.end_sec) + " s" : std::string("end"));
}

std::string box_text(const Region& r) {
    std::string out = std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) +
                      "," + std::to_string(r.h);
    // One given side writes both fields so that positions stay fixed: an end of 2.5 alone appends
    // ",,2.5".
    if (r.start_sec || r.end_sec)
        out += "," + (r.start_sec ? seconds(*r.start_sec) : std::string()) + "," +
               (r.end_sec ? seconds(*r.end_sec) : std::string());
    return out;
}

}  // namespace core
