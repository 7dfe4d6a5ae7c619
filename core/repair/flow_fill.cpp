// Flow-aligned temporal smoothing: see flow_fill.h for the idea.
#include "core/repair/flow_fill.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace core {

namespace {

constexpr int WINDOW_MARGIN = FLOW_WINDOW_MARGIN;
// Motion is measured on at most this many rows above the box, and only when
// at least MIN_BAND_ROWS rows are there; otherwise on the whole window.
constexpr int MOTION_BAND_ROWS = 40;
constexpr int MIN_BAND_ROWS = 4;
// The box's top rows are blended more weakly: its upper edge meets the real
// scene, where a lagging texture shows first.
constexpr int TOP_EDGE_ROWS = 6;
constexpr double TOP_EDGE_FACTOR = 0.3;
constexpr double WEIGHT_SIGMA = 2.0;
// Weight memory: share of the previous weight in the new one.
constexpr double WEIGHT_KEEP = 0.7;
// Motion at which sharpening reaches its full gain, and below which
// (after scaling by the gain) it is skipped.
constexpr double SHARP_MOTION_REF = 6.0;
constexpr double SHARP_MIN = 0.01;
constexpr double SHARP_SIGMA = 1.2;

cv::Rect window_of(int x, int y, int w, int h, int frame_w, int frame_h) {
    const int x0 = std::max(0, x - WINDOW_MARGIN);
    const int y0 = std::max(0, y - WINDOW_MARGIN);
    const int x1 = std::min(frame_w, x + w + WINDOW_MARGIN);
    const int y1 = std::min(frame_h, y + h + WINDOW_MARGIN);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Mean absolute difference over all three channels, in grey levels.
double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
    const double count = static_cast<double>(a.total()) * a.channels();
    return count > 0 ? cv::norm(a, b, cv::NORM_L1) / count : 0.0;
}

// Radius of the kernel OpenCV's GaussianBlur derives from sigma (3 sigma for
// 8-bit images, 4 sigma for float ones).
int gaussian_radius(double sigma, bool bytes) {
    return (cvRound(sigma * (bytes ? 3 : 4) * 2 + 1) | 1) / 2;
}

// Window rows from `radius` above a box to `radius` below it, clipped.
struct Rows {
    int begin;
    int end;
};
Rows rows_around(int top, int height, int radius, int window_rows) {
    return {std::max(0, top - radius), std::min(window_rows, top + height + radius)};
}

// Clip to 0..255 and truncate toward zero, as the engine stores its own results.
inline uchar to_byte(float v) {
    return static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

FlowSmoother::FlowSmoother() : FlowSmoother(FlowSwitches{}) {}
FlowSmoother::FlowSmoother(const FlowSwitches& switches) : _switches(switches) {}
FlowSmoother::~FlowSmoother() = default;

void FlowSmoother::reset() {
    _prev_out.release();
    _prev_frame.release();
    _has_previous = false;
    _prev_active.clear();
    _alpha_state.clear();
}

cv::Mat& FlowSmoother::apply(cv::Mat& out, const cv::Mat& cur_frame,
                             const std::vector<Region>& regions, std::string_view mode,
                             double at_sec) {
    if (out.type() != CV_8UC3 || cur_frame.type() != CV_8UC3 || cur_frame.size() != out.size()) {
        // Nothing sensible to smooth or record; start afresh with the next frame.
        _has_previous = false;
        _prev_active.clear();
        return out;
    }
    const int fw = out.cols;
    const int fh = out.rows;
    // A frame of another size than the recorded one has no usable history.
    const bool smoothing =
        _switches.enabled && mode == MODE_SMART && _has_previous && _prev_out.size() == out.size();

    std::set<BoxKey> active;
    std::vector<cv::Rect> windows;
    for (const Region& region : regions) {
        if (!region.active_at(at_sec)) continue;
        const Region c = region.clamp(fw, fh);
        if (c.w < 2 || c.h < 2) continue;
        const BoxKey key{c.x, c.y, c.w, c.h};
        // A box that was inactive on the previous frame was not repaired there:
        // blending that frame in would bring the watermark back.
        if (smoothing && _prev_active.count(key)) _smooth_box(out, cur_frame, c.x, c.y, c.w, c.h);
        active.insert(key);
        windows.push_back(window_of(c.x, c.y, c.w, c.h, fw, fh));
    }
    _record(out, cur_frame, windows);
    _prev_active = std::move(active);
    return out;
}

void FlowSmoother::_record(const cv::Mat& out, const cv::Mat& cur_frame,
                           const std::vector<cv::Rect>& windows) {
    // Copies, not references: the caller draws its watermark layers on `out`
    // after this returns and reuses the decoded frame's buffer for the next
    // frame. Only the windows are copied, since nothing else is ever read.
    _prev_out.create(out.size(), out.type());
    _prev_frame.create(cur_frame.size(), cur_frame.type());
    for (const cv::Rect& win : windows) {
        out(win).copyTo(_prev_out(win));
        cur_frame(win).copyTo(_prev_frame(win));
    }
    _has_previous = true;
}

void FlowSmoother::_smooth_box(cv::Mat& out, const cv::Mat& cur_frame, int x, int y, int w, int h) {
    const cv::Rect win = window_of(x, y, w, h, out.cols, out.rows);
    const int rx = x - win.x;
    const int ry = y - win.y;
    const cv::Rect box(rx, ry, w, h);
    const cv::Mat cur = cur_frame(win);
    const cv::Mat prev = _prev_frame(win);

    // Motion just above the box (where the scene is not hidden by the
    // watermark), or over the whole window when the box touches the top.
    double motion = 0;
    if (ry >= MIN_BAND_ROWS) {
        const int top = std::max(0, ry - MOTION_BAND_ROWS);
        const cv::Rect band(rx, top, w, ry - top);
        motion = mean_abs_diff(prev(band), cur(band));
    } else {
        motion = mean_abs_diff(prev, cur);
    }
    // Too much change (a cut, a flash): the previous frame would only smear.
    if (motion > _switches.cut) return;

    // More motion, more weight on the warped previous output, so the box's
    // texture follows the scene.
    double alpha = _switches.alpha_min + (_switches.alpha_max - _switches.alpha_min) *
                                             std::min(1.0, motion / _switches.motion_ref);
    if (_switches.alpha) alpha = *_switches.alpha;
    const BoxKey key{x, y, w, h};
    const auto known = _alpha_state.find(key);
    const double weight = known == _alpha_state.end()
                              ? alpha
                              : WEIGHT_KEEP * known->second + (1.0 - WEIGHT_KEEP) * alpha;
    _alpha_state[key] = weight;

    cv::Mat mask = cv::Mat::zeros(win.size(), CV_8U);
    mask(box).setTo(255);
    const cv::Mat flow = _extend_flow(_flow_pair(prev, cur), mask);

    // Everything below is needed only on the box's rows. Each blur is run on a
    // band of whole window rows that reaches its kernel radius beyond the box
    // (or the window's edge, where it reflects as over the whole window), so
    // the box gets exactly the values a blur of the whole window would give.
    const int r_lo = gaussian_radius(_switches.lo, false);
    const int r_sharp = gaussian_radius(SHARP_SIGMA, true);
    const int r_weight = gaussian_radius(WEIGHT_SIGMA, false);
    const Rows lo_rows = rows_around(ry, h, r_lo, win.height);
    const Rows warp_rows = rows_around(ry, h, std::max(r_lo, r_sharp), win.height);

    // Warp the previous output along the flow: sample it at (column - dx,
    // row - dy). The source is a copy of the window, so the reflected border
    // never reads beyond it.
    const int warp_n = warp_rows.end - warp_rows.begin;
    cv::Mat map_x(warp_n, win.width, CV_32F);
    cv::Mat map_y(warp_n, win.width, CV_32F);
    for (int i = 0; i < warp_n; ++i) {
        const int r = warp_rows.begin + i;
        const auto* f = flow.ptr<cv::Vec2f>(r);
        auto* mx = map_x.ptr<float>(i);
        auto* my = map_y.ptr<float>(i);
        for (int c = 0; c < win.width; ++c) {
            mx[c] = static_cast<float>(c) - f[c][0];
            my[c] = static_cast<float>(r) - f[c][1];
        }
    }
    const cv::Mat prev_out = _prev_out(win).clone();
    cv::Mat warped;  // rows warp_rows of the warped window
    cv::remap(prev_out, warped, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    const int box_in_warp = ry - warp_rows.begin;

    // Weight map, weakened along the box's upper edge unless the box starts at
    // the window's top row. Outside the box the weight is 0, so only the box's
    // values are kept.
    const Rows weight_rows = rows_around(ry, h, r_weight, win.height);
    cv::Mat a(weight_rows.end - weight_rows.begin, win.width, CV_32F,
              cv::Scalar(static_cast<float>(weight)));
    const int box_in_weight = ry - weight_rows.begin;
    if (ry > 0) {
        a(cv::Rect(rx, box_in_weight, w, std::min(TOP_EDGE_ROWS, h)))
            .setTo(cv::Scalar(static_cast<float>(TOP_EDGE_FACTOR * weight)));
    }
    cv::GaussianBlur(a, a, cv::Size(0, 0), WEIGHT_SIGMA);

    // Repeated bilinear warps soften the texture; sharpen the warped box a
    // little, in proportion to the motion.
    const double sharp_eff = _switches.sharp * std::min(1.0, motion / SHARP_MOTION_REF);
    if (sharp_eff > SHARP_MIN) {
        const Rows sharp_rows = rows_around(ry, h, r_sharp, win.height);
        const cv::Mat band =
            warped.rowRange(sharp_rows.begin - warp_rows.begin, sharp_rows.end - warp_rows.begin)
                .clone();
        cv::Mat soft;
        cv::GaussianBlur(band, soft, cv::Size(0, 0), SHARP_SIGMA);
        const float gain = static_cast<float>(sharp_eff);
        for (int r = 0; r < h; ++r) {
            auto* wp = warped.ptr<uchar>(box_in_warp + r) + 3 * rx;
            const auto* sp = soft.ptr<uchar>(ry - sharp_rows.begin + r) + 3 * rx;
            for (int i = 0; i < 3 * w; ++i) {
                const float v = static_cast<float>(wp[i]);
                wp[i] = to_byte(v + (v - static_cast<float>(sp[i])) * gain);
            }
        }
    }

    // Two-band blend: the low band (structure, brightness) takes weight `a`,
    // the high band (texture detail) only `a` x hi.
    cv::Mat out_win = out(win);
    cv::Mat out_c;
    cv::Mat war_f;
    out_win.rowRange(lo_rows.begin, lo_rows.end).convertTo(out_c, CV_32F);
    warped.rowRange(lo_rows.begin - warp_rows.begin, lo_rows.end - warp_rows.begin)
        .convertTo(war_f, CV_32F);
    cv::Mat lo_cur;
    cv::Mat lo_war;
    cv::GaussianBlur(out_c, lo_cur, cv::Size(0, 0), _switches.lo);
    cv::GaussianBlur(war_f, lo_war, cv::Size(0, 0), _switches.lo);
    const int box_in_lo = ry - lo_rows.begin;
    const float hi = static_cast<float>(_switches.hi);
    // Only the box is written: outside it the weight is 0 and the pixels keep
    // their values exactly.
    for (int r = 0; r < h; ++r) {
        const float* ap = a.ptr<float>(box_in_weight + r) + rx;
        const float* oc = out_c.ptr<float>(box_in_lo + r) + 3 * rx;
        const float* wf = war_f.ptr<float>(box_in_lo + r) + 3 * rx;
        const float* lc = lo_cur.ptr<float>(box_in_lo + r) + 3 * rx;
        const float* lw = lo_war.ptr<float>(box_in_lo + r) + 3 * rx;
        uchar* dst = out_win.ptr<uchar>(ry + r) + 3 * rx;
        for (int c = 0; c < w; ++c) {
            const float av = ap[c];
            const float a_hi = av * hi;
            for (int k = 3 * c; k < 3 * c + 3; ++k) {
                const float v = lc[k] * (1.0f - av) + lw[k] * av + (oc[k] - lc[k]) * (1.0f - a_hi) +
                                (wf[k] - lw[k]) * a_hi;
                dst[k] = to_byte(v);
            }
        }
    }
}

cv::Mat FlowSmoother::_flow_pair(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat grey_a;
    cv::Mat grey_b;
    cv::cvtColor(a, grey_a, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b, grey_b, cv::COLOR_BGR2GRAY);
    // Half size: the flow is smooth anyway and this is four times cheaper.
    const cv::Size half(std::max(1, a.cols / 2), std::max(1, a.rows / 2));
    cv::Mat small_a;
    cv::Mat small_b;
    cv::resize(grey_a, small_a, half, 0, 0, cv::INTER_AREA);
    cv::resize(grey_b, small_b, half, 0, 0, cv::INTER_AREA);
    cv::Mat flow;
    cv::calcOpticalFlowFarneback(small_a, small_b, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
    cv::Mat full;
    cv::resize(flow, full, a.size(), 0, 0, cv::INTER_LINEAR);
    full *= 2.0;
    return full;
}

cv::Mat FlowSmoother::_extend_flow(const cv::Mat& f, const cv::Mat& mask) {
    // Normalised convolution: blur the flow with the box's values zeroed, blur
    // the indicator of known values the same way, divide. At quarter size this
    // costs a few milliseconds where inpainting the float field costs tens.
    cv::Mat known(f.size(), CV_32F, cv::Scalar(1.0f));
    known.setTo(cv::Scalar(0.0f), mask);
    // The flow times `known`: unchanged outside the mask, 0 inside.
    cv::Mat flow_known = f.clone();
    flow_known.setTo(cv::Scalar(0.0f, 0.0f), mask);

    const double s = std::max(4.0, 0.25 * std::max(f.cols, f.rows));
    const cv::Size small(std::max(2, f.cols / 4), std::max(2, f.rows / 4));
    cv::Mat num;
    cv::Mat den;
    cv::resize(flow_known, num, small, 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(num, num, cv::Size(0, 0), s / 4);
    cv::resize(known, den, small, 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(den, den, cv::Size(0, 0), s / 4);
    den = cv::max(den, 0.001);
    cv::Mat den2;
    cv::merge(std::vector<cv::Mat>{den, den}, den2);
    cv::Mat ext;
    cv::divide(num, den2, ext);
    cv::Mat ext_full;
    cv::resize(ext, ext_full, f.size(), 0, 0, cv::INTER_CUBIC);

    cv::Mat result = f.clone();
    ext_full.copyTo(result, mask);
    return result;
}

}  // namespace core
