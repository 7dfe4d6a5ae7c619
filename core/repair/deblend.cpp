// Mark statistics, the mark estimate and the per-frame recovery: see deblend.h.
#include "core/repair/deblend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/repair/laplace_rect.h"
#include "core/repair/propagate.h"
#include "core/repair/static_layer.h"

namespace core {

namespace {

// A box needs this many frame triples before its high-pass energy means anything.
constexpr int MIN_TRIPLES = 8;
// Fewest unmarked pixels around a box to compare the box with.
constexpr int MIN_RING = 32;
// The noise N of the marked frames (grey levels squared, per channel), which
// the mark did not attenuate, is measured where the box's changes are lowest
// (its most opaque pixels: there the energy is t^2 * E + N, so this errs on
// the high side), between the rounding of 8-bit pixels and a typical codec's.
constexpr double NOISE_QUANTILE = 0.05;
constexpr double NOISE_MIN = 0.1;
constexpr double NOISE_MAX = 2.0;
// Keeps the logarithm of the energies finite on perfectly flat content.
constexpr double ENERGY_EPS = 0.05;
// Pixels whose first estimate is this close to 1 count as unmarked in the second.
constexpr float REFINE_UNMARKED = 0.9f;
// Transmission below this is the mark's footprint (before the dilation).
constexpr float FOOTPRINT_T = 0.9f;
constexpr int FOOTPRINT_GROW = 2;
// The moving part is divided by at least this: the noise gain stays below 1 / FLOOR.
constexpr float T_FLOOR = 0.15f;
// Transmission ramp from the spatial patch (opaque) to the recovery.
constexpr float OPAQUE_LO = 0.15f;
constexpr float OPAQUE_HI = 0.25f;
// A recovered change is kept within this many standard deviations of the
// changes around the box: beyond, it is the noise or a misjudged t amplified
// (a speck), not the picture.
constexpr float SPREAD_LIMIT = 3.0f;
// The recovery's noise model. Dividing a pixel's changes by t brings back the
// picture's own changes (grain, water, people, a moving camera: the local
// texture energy V, less the noise in it) and multiplies the noise N of the
// marked frames, which the mark did not attenuate, by 1 / t^2. A spatial fill
// loses at least V there. So the recovery is worth it where
// (V - N) * t^2 / N passes 1, whether or not the camera moves.
// Ramp of (V - N) * t^2 / N from the spatial patch to the recovery.
constexpr double SNR_LO = 0.5;
constexpr double SNR_HI = 1.5;
// A box whose footprint is mostly patch takes the spatial fill whole.
constexpr double MAX_PATCH_SHARE = 0.5;
// Mean squared fine detail (grey levels squared) of the temporal mean around a
// box below which the picture there counts as smooth.
constexpr double SMOOTH_DETAIL = 4.0;
// Frames kept for the final check: every SAMPLE_EVERY-th, at most MAX_SAMPLES.
constexpr int SAMPLE_EVERY = 12;
constexpr std::size_t MAX_SAMPLES = 8;
// Keeps the detail ratios finite on flat pictures (grey levels squared).
constexpr double DETAIL_EPS = 0.5;
// Pixels of the box at least this transmissive give the static background
// its boundary values.
constexpr float SURELY_UNMARKED = 0.97f;
// Guided filter of the transmission against the temporal mean.
constexpr int GUIDE_RADIUS = 2;
constexpr double GUIDE_EPS = 4e-4;

// Squared gradient of the grey level, per pixel.
cv::Mat gradient_energy(const cv::Mat& bgr32) {
    cv::Mat g;
    cv::cvtColor(bgr32, g, cv::COLOR_BGR2GRAY);
    cv::Mat gx;
    cv::Mat gy;
    cv::Sobel(g, gx, CV_32F, 1, 0, 3, 0.25, 0, cv::BORDER_REFLECT);
    cv::Sobel(g, gy, CV_32F, 0, 1, 3, 0.25, 0, cv::BORDER_REFLECT);
    return gx.mul(gx) + gy.mul(gy);
}

// Adds to `mask` every region of zeros that does not reach the image border.
void fill_holes(cv::Mat& mask) {
    cv::Mat outside;
    cv::copyMakeBorder(mask, outside, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::floodFill(outside, cv::Point(0, 0), cv::Scalar(128));
    cv::Mat holes;
    cv::compare(outside(cv::Rect(1, 1, mask.cols, mask.rows)), 0, holes, cv::CMP_EQ);
    mask |= holes;
}

float ramp(double v, double lo, double hi) {
    return static_cast<float>(std::clamp((v - lo) / (hi - lo), 0.0, 1.0));
}

cv::Mat grey_of(const cv::Mat& bgr32) {
    cv::Mat g;
    cv::cvtColor(bgr32, g, cv::COLOR_BGR2GRAY);
    return g;
}

double quantile_of(std::vector<float> v, double q) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(q * (v.size() - 1));
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Exponent of the harmonic fill of log(values) over `unknown`: interpolates a
// positive quantity multiplicatively, as energies vary.
cv::Mat log_fill(const cv::Mat& values, const cv::Mat& unknown) {
    cv::Mat lg;
    cv::log(values + ENERGY_EPS, lg);
    cv::Mat filled = laplace_fill(lg, unknown);
    cv::Mat out;
    cv::exp(filled, out);
    return out;
}

// sqrt(energy / filled energy), clipped to 0..1: the transmission the
// attenuation of the changes implies.
cv::Mat transmission_from(const cv::Mat& energy, const cv::Mat& unknown,
                          cv::Mat* reference = nullptr) {
    const cv::Mat filled = log_fill(energy, unknown);
    if (reference) *reference = filled;
    cv::Mat ratio;
    cv::divide(energy + ENERGY_EPS, filled, ratio);
    cv::Mat t;
    cv::sqrt(ratio, t);
    return cv::min(t, 1.0);
}

// Puts the pixels of `rec` found in other frames into `moving` (over the
// static layer `still`; both of a part of a window at `at`, frame
// coordinates) where `unknown` is set, and returns `unknown` without them.
cv::Mat take_recovered(const Recovery& rec, cv::Point at, const cv::Mat& still,
                       const cv::Mat& unknown, cv::Mat& moving) {
    cv::Mat left = unknown.clone();
    const cv::Point shift = at - rec.roi.tl();
    for (int r = 0; r < left.rows; ++r) {
        const int rr = r + shift.y;
        if (rr < 0 || rr >= rec.mask.rows) continue;
        uchar* u = left.ptr<uchar>(r);
        const uchar* m = rec.mask.ptr<uchar>(rr);
        const cv::Vec3b* v = rec.values.ptr<cv::Vec3b>(rr);
        const cv::Vec3f* st = still.ptr<cv::Vec3f>(r);
        cv::Vec3f* mv = moving.ptr<cv::Vec3f>(r);
        for (int c = 0; c < left.cols; ++c) {
            const int cc = c + shift.x;
            if (!u[c] || cc < 0 || cc >= rec.mask.cols || !m[cc]) continue;
            u[c] = 0;
            mv[c] = cv::Vec3f(v[cc][0], v[cc][1], v[cc][2]) - st[c];
        }
    }
    return left;
}

}  // namespace

const char* deblend_path_name(DeblendPath path) {
    switch (path) {
        case DeblendPath::deblend:
            return "deblend";
        case DeblendPath::few_frames:
            return "few frames";
        case DeblendPath::no_ring:
            return "no ring";
        case DeblendPath::still_scene:
            return "still scene";
        case DeblendPath::no_mark:
            return "no mark";
        case DeblendPath::opaque:
            return "opaque";
        case DeblendPath::texture:
            return "texture";
    }
    return "?";
}

// ---- statistics -------------------------------------------------------------

MarkStats::MarkStats(cv::Size size, cv::Rect box)
    : _size(size),
      _sum(size, CV_64FC3, cv::Scalar::all(0)),
      _sum_sq(size, CV_64F, cv::Scalar(0)),
      _hp(size, CV_64F, cv::Scalar(0)),
      _box(box & cv::Rect(cv::Point(), size)) {
    if (!_box.empty() && _box.area() < size.area()) {
        _unknown = cv::Mat::zeros(size, CV_8U);
        _unknown(_box).setTo(255);
        // A half-size pixel is unknown when any of its pixels is.
        cv::resize(_unknown, _unknown_half,
                   cv::Size(std::max(1, size.width / 2), std::max(1, size.height / 2)), 0, 0,
                   cv::INTER_AREA);
        cv::compare(_unknown_half, 0, _unknown_half, cv::CMP_GT);
        _sdp = cv::Mat::zeros(size, CV_64F);
        _spp = cv::Mat::zeros(size, CV_64F);
        _sdd = cv::Mat::zeros(size, CV_64F);
    }
}

void MarkStats::add(const cv::Mat& window, bool follows) {
    CV_Assert(window.size() == _size && window.type() == CV_8UC3);
    _run = follows ? _run + 1 : 1;
    // The frame in floats; three buffers take turns, so a run of frames
    // allocates nothing. One shared with a copy of these statistics is left alone.
    cv::Mat f = _spare;
    _spare.release();
    if (f.empty() || !f.u || f.u->refcount != 1) f = cv::Mat(_size, CV_32FC3);
    // Every sum in one sweep over the pixels: they are sums of whole numbers
    // and half-integer squares, exact in double whatever the order, so this
    // gives the same bits as the whole-image operations it replaces.
    const bool triple = _run >= 3;
    for (int r = 0; r < _size.height; ++r) {
        const uchar* px = window.ptr<uchar>(r);
        float* fr = f.ptr<float>(r);
        double* sum = _sum.ptr<double>(r);
        double* sum_sq = _sum_sq.ptr<double>(r);
        for (int c = 0; c < _size.width; ++c) {
            int sq = 0;
            for (int k = 0; k < 3; ++k) {
                const int v = px[3 * c + k];
                fr[3 * c + k] = static_cast<float>(v);
                sum[3 * c + k] += v;
                sq += v * v;
            }
            sum_sq[c] += sq;
        }
        if (!triple) continue;
        // The middle frame against the mean of its neighbours.
        const float* p1 = _prev1.ptr<float>(r);
        const float* p2 = _prev2.ptr<float>(r);
        double* hp = _hp.ptr<double>(r);
        for (int c = 0; c < _size.width; ++c) {
            double e = 0;
            for (int k = 0; k < 3; ++k) {
                const int i = 3 * c + k;
                const float d = p1[i] - 0.5f * (p2[i] + fr[i]);
                e += static_cast<double>(d * d);
            }
            hp[c] += e;
        }
    }
    if (triple) ++_triples;
    ++_frames;
    if (_frames % SAMPLE_EVERY == SAMPLE_EVERY / 2 && _samples.size() < MAX_SAMPLES)
        _samples.push_back(window.clone());

    if (_run >= 2 && !_unknown.empty() && _frames % 2 == 0) {
        // The change since the last frame, and the change a membrane from
        // around the box predicts inside it.
        // The membrane is smooth: it is solved at half size, on every other
        // pair of frames, which keeps the learning cheap beside the decode.
        cv::Mat change = grey_of(f) - grey_of(_prev1);
        cv::Mat small;
        cv::resize(change, small, _unknown_half.size(), 0, 0, cv::INTER_AREA);
        cv::Mat predicted;
        cv::resize(laplace_fill(small, _unknown_half), predicted, _size, 0, 0, cv::INTER_LINEAR);
        // Products of two floats are exact in double, so summing them here
        // gives the bits of whole-image products added afterwards, without
        // three frame-sized temporaries.
        for (int r = 0; r < _size.height; ++r) {
            const float* ch = change.ptr<float>(r);
            const float* pr = predicted.ptr<float>(r);
            double* sdp = _sdp.ptr<double>(r);
            double* spp = _spp.ptr<double>(r);
            double* sdd = _sdd.ptr<double>(r);
            for (int c = 0; c < _size.width; ++c) {
                const double d = ch[c];
                const double p = pr[c];
                sdp[c] += d * p;
                spp[c] += p * p;
                sdd[c] += d * d;
            }
        }
    }
    _spare = _prev2;
    _prev2 = _prev1;
    _prev1 = f;
}

MarkStats MarkStats::crop(cv::Rect rect) const {
    rect &= cv::Rect(cv::Point(), _size);
    MarkStats out(rect.size());
    const auto part = [&](const cv::Mat& m) { return m.empty() ? cv::Mat() : m(rect).clone(); };
    out._sum = part(_sum);
    out._sum_sq = part(_sum_sq);
    out._hp = part(_hp);
    out._prev1 = part(_prev1);
    out._prev2 = part(_prev2);
    out._box = (_box - rect.tl()) & cv::Rect(cv::Point(), rect.size());
    out._unknown = part(_unknown);
    out._sdp = part(_sdp);
    out._spp = part(_spp);
    out._sdd = part(_sdd);
    out._run = _run;
    out._frames = _frames;
    out._triples = _triples;
    for (const cv::Mat& f : _samples) out._samples.push_back(f(rect).clone());
    return out;
}

cv::Mat MarkStats::mean() const {
    cv::Mat m;
    _sum.convertTo(m, CV_32FC3, _frames > 0 ? 1.0 / _frames : 0.0);
    return m;
}

cv::Mat MarkStats::variance() const {
    if (_frames == 0) return cv::Mat::zeros(_size, CV_32F);
    cv::Mat mean64 = _sum / _frames;
    cv::Mat msq;
    cv::multiply(mean64, mean64, msq);
    cv::Mat msq_sum;
    cv::reduce(msq.reshape(1, static_cast<int>(msq.total())), msq_sum, 1, cv::REDUCE_SUM);
    cv::Mat v = _sum_sq / _frames - msq_sum.reshape(1, _size.height);
    cv::Mat out;
    v.convertTo(out, CV_32F, 1.0 / 3);
    return cv::max(out, 0.0);
}

cv::Mat MarkStats::regression(cv::Mat& fit) const {
    cv::Mat gain(_size, CV_32F, cv::Scalar(1.0f));
    fit = cv::Mat::zeros(_size, CV_32F);
    if (_unknown.empty()) return gain;
    // Sums over a small neighbourhood steady the per-pixel ratios.
    const auto local = [](const cv::Mat& m) {
        cv::Mat o;
        cv::boxFilter(m, o, CV_64F, cv::Size(5, 5), cv::Point(-1, -1), false, cv::BORDER_REFLECT);
        return o;
    };
    const cv::Mat dp = local(_sdp);
    const cv::Mat pp = local(_spp);
    const cv::Mat dd = local(_sdd);
    for (int r = 0; r < _size.height; ++r)
        for (int c = 0; c < _size.width; ++c) {
            const double p2 = pp.at<double>(r, c);
            const double d2 = dd.at<double>(r, c);
            const double x = dp.at<double>(r, c);
            if (p2 <= 1e-9 || d2 <= 1e-9) continue;
            gain.at<float>(r, c) = static_cast<float>(std::clamp(x / p2, 0.0, 1.0));
            fit.at<float>(r, c) = static_cast<float>(std::clamp(x * x / (p2 * d2), 0.0, 1.0));
        }
    return gain;
}

cv::Mat MarkStats::energy() const {
    cv::Mat out;
    // The high-pass of white noise has 1.5 times its variance; dividing it out
    // puts the energy on the variance's scale.
    _hp.convertTo(out, CV_32F, _triples > 0 ? 1.0 / (3.0 * 1.5 * _triples) : 0.0);
    return out;
}

// ---- fills and filters ------------------------------------------------------

cv::Mat guided_filter(const cv::Mat& guide, const cv::Mat& src, int r, double eps) {
    const cv::Size k(2 * r + 1, 2 * r + 1);
    const auto box = [&](const cv::Mat& m) {
        cv::Mat o;
        cv::boxFilter(m, o, CV_32F, k, cv::Point(-1, -1), true, cv::BORDER_REFLECT);
        return o;
    };
    const cv::Mat mean_i = box(guide);
    const cv::Mat mean_p = box(src);
    const cv::Mat corr_ip = box(guide.mul(src));
    const cv::Mat var_i = box(guide.mul(guide)) - mean_i.mul(mean_i);
    cv::Mat a;
    cv::divide(corr_ip - mean_i.mul(mean_p), var_i + eps, a);
    const cv::Mat b = mean_p - a.mul(mean_i);
    return box(a).mul(guide) + box(b);
}

// ---- the estimate -------------------------------------------------------------

MarkModel estimate_mark(const MarkStats& stats, cv::Rect box) {
    MarkModel model;
    const cv::Size size = stats.size();
    model.box = box & cv::Rect(cv::Point(), size);
    model.window = cv::Rect(cv::Point(), size);
    model.mean = stats.mean();
    model.transmission = cv::Mat(size, CV_32F, cv::Scalar(1.0f));
    model.footprint = cv::Mat::zeros(size, CV_8U);
    if (stats.triples() < MIN_TRIPLES) {
        model.path = DeblendPath::few_frames;
        return model;
    }
    cv::Mat in_box = cv::Mat::zeros(size, CV_8U);
    in_box(model.box).setTo(255);
    const int ring_count = static_cast<int>(size.area()) - cv::countNonZero(in_box);
    if (ring_count < MIN_RING) {
        model.path = DeblendPath::no_ring;
        return model;
    }

    {
        // Fine detail of the temporal mean around the box.
        cv::Mat soft;
        cv::GaussianBlur(model.mean, soft, cv::Size(), 2.0);
        cv::Mat hf = model.mean - soft;
        cv::Mat hf2;
        cv::multiply(hf, hf, hf2);
        const cv::Scalar e = cv::mean(hf2, ~in_box);
        model.smooth = (e[0] + e[1] + e[2]) / 3 < SMOOTH_DETAIL;
    }

    cv::Mat energy;
    cv::blur(stats.energy(), energy, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REFLECT);
    {
        std::vector<float> ring;
        ring.reserve(static_cast<std::size_t>(ring_count));
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c)
                if (!in_box.at<uchar>(r, c)) ring.push_back(energy.at<float>(r, c));
        model.ring_energy = quantile_of(std::move(ring), 0.5);
    }
    // Where a membrane from around predicts the box's changes (smooth
    // pictures, where energy ratios are at the mercy of noise), the gain
    // between the predicted and the seen changes measures the transmission
    // directly.
    cv::Mat fit;
    const cv::Mat gain = stats.regression(fit);
    const cv::Rect learned =
        stats.box().empty() ? model.box : (stats.box() & cv::Rect(cv::Point(), size));
    const double learned_fit = learned.empty() ? 0.0 : cv::mean(fit(learned))[0];
    double measurable = 0;
    {
        std::vector<float> inside;
        inside.reserve(static_cast<std::size_t>(model.box.area()));
        for (int r = model.box.y; r < model.box.y + model.box.height; ++r)
            for (int c = model.box.x; c < model.box.x + model.box.width; ++c)
                inside.push_back(energy.at<float>(r, c));
        model.noise = std::clamp(quantile_of(inside, NOISE_QUANTILE), NOISE_MIN, NOISE_MAX);
        // How far the box's typical change stands above that noise: t^2 * E
        // against N, the picture's change the recovery brings back against
        // the noise it amplifies.
        measurable = (quantile_of(std::move(inside), 0.5) - model.noise) / model.noise;
    }
    // A still scene is one whose changes are at the noise floor, whether or
    // not the camera moves: weak changes around the box (below a codec's
    // noise) that the box's own changes do not stand out of by the noise
    // model, or that do not even pass the noise measured.
    const double still = model.noise;
    if (learned_fit < 0.5 && model.ring_energy < NOISE_MAX &&
        (model.ring_energy < still || measurable < 1.0)) {
        model.path = DeblendPath::still_scene;
        return model;
    }

    // First estimate against the surroundings, then again with the pixels that
    // came out unmarked added to the surroundings.
    cv::Mat t0 = transmission_from(energy, in_box);
    cv::Mat unknown2;
    cv::compare(t0, REFINE_UNMARKED, unknown2, cv::CMP_LT);
    unknown2 &= in_box;
    cv::Mat reference;
    cv::Mat t1 = transmission_from(energy, unknown2, &reference);
    t1.setTo(1.0f, ~unknown2);
    // Only inside the box the changes were predicted in: around it (a box
    // grown to the mark's footprint) the prediction is the change itself.
    for (int r = 0; r < size.height; ++r) {
        float* tp = t1.ptr<float>(r);
        const float* gp = gain.ptr<float>(r);
        const float* fp = fit.ptr<float>(r);
        const uchar* bp = in_box.ptr<uchar>(r);
        for (int c = 0; c < size.width; ++c)
            if (bp[c] && learned.contains(cv::Point(c, r)))
                tp[c] = fp[c] * gp[c] + (1.0f - fp[c]) * tp[c];
    }

    // Sharp edges: the mark's outline shows in the temporal mean.
    cv::Mat guide = grey_of(model.mean) / 255.0;
    cv::Mat t = guided_filter(guide, t1, GUIDE_RADIUS, GUIDE_EPS);
    t = cv::min(cv::max(t, 0.0), 1.0);
    t.setTo(1.0f, ~in_box);
    model.transmission = t;

    cv::Mat core;
    cv::compare(t, FOOTPRINT_T, core, cv::CMP_LT);
    if (cv::countNonZero(core) == 0) {
        model.path = DeblendPath::no_mark;
        return model;
    }
    const cv::Mat kernel = cv::getStructuringElement(
        cv::MORPH_RECT, cv::Size(2 * FOOTPRINT_GROW + 1, 2 * FOOTPRINT_GROW + 1));
    cv::dilate(core, model.footprint, kernel);
    // Where the picture around hardly changes (clipped highlights, a still
    // patch of a static shot) the attenuation cannot be measured: such pixels
    // of the box are rebuilt from around them, as a spatial fill would.
    cv::Mat blind;
    cv::Mat poor_fit;
    cv::compare(fit, 0.5, poor_fit, cv::CMP_LT);
    cv::compare(reference, still, blind, cv::CMP_LT);
    blind &= poor_fit;
    model.footprint |= blind & in_box;
    fill_holes(model.footprint);
    // Only the box grown by the dilation is rewritten, as Smart Fill's hole.
    cv::Mat hole = cv::Mat::zeros(size, CV_8U);
    const cv::Rect grown =
        cv::Rect(model.box.x - FOOTPRINT_GROW, model.box.y - FOOTPRINT_GROW,
                 model.box.width + 2 * FOOTPRINT_GROW, model.box.height + 2 * FOOTPRINT_GROW) &
        cv::Rect(cv::Point(), size);
    hole(grown).setTo(255);
    model.footprint &= hole;

    // The background's own changes, carried into the footprint from around it.
    const cv::Mat moving = log_fill(stats.variance(), model.footprint);
    cv::sqrt(moving, model.spread);
    model.gate = cv::Mat::zeros(size, CV_32F);
    model.patch = cv::Mat::zeros(size, CV_8U);
    int patch_count = 0;
    const int foot_count = cv::countNonZero(model.footprint);
    for (int r = 0; r < size.height; ++r) {
        const uchar* fp = model.footprint.ptr<uchar>(r);
        const float* tp = t.ptr<float>(r);
        const float* mv = moving.ptr<float>(r);
        const float* rf = reference.ptr<float>(r);
        const float* ft = fit.ptr<float>(r);
        float* g = model.gate.ptr<float>(r);
        uchar* pp = model.patch.ptr<uchar>(r);
        for (int c = 0; c < size.width; ++c) {
            if (!fp[c]) continue;
            const double tt = std::max(tp[c], T_FLOOR);
            const double snr = std::max(mv[c] - model.noise, 0.0) * tt * tt / model.noise;
            g[c] = ramp(tp[c], OPAQUE_LO, OPAQUE_HI) * ramp(snr, SNR_LO, SNR_HI) *
                   std::max(ramp(rf[c], still, 2 * still), ramp(ft[c], 0.5, 0.7));
            if (g[c] < 1.0f) pp[c] = 255;
            if (g[c] < 0.5f) ++patch_count;
        }
    }
    // Judged on the mark itself (not on the dilated footprint, which thin
    // strokes leave mostly transparent): a mostly opaque mark has nothing to
    // recover and takes the spatial fill whole.
    // Opaque too where the changes, less the rounding noise, are attenuated
    // that far: on weak changes (a still shot's grain) the smoothed
    // transmission of a plate that lets nothing through stays above zero.
    cv::Mat opaque;
    cv::compare(t, OPAQUE_HI, opaque, cv::CMP_LT);
    cv::Mat faint;
    cv::compare(energy - NOISE_MIN, reference * (OPAQUE_HI * OPAQUE_HI), faint, cv::CMP_LT);
    opaque |= faint;
    const int opaque_count = cv::countNonZero(opaque & core);
    if (patch_count > MAX_PATCH_SHARE * foot_count ||
        opaque_count > MAX_PATCH_SHARE * cv::countNonZero(core)) {
        model.path = DeblendPath::opaque;
        return model;
    }
    // The static background is carried in only from pixels surely unmarked,
    // so that a part of the mark the footprint missed does not tint it.
    cv::Mat doubtful;
    cv::compare(t, SURELY_UNMARKED, doubtful, cv::CMP_LT);
    model.background = laplace_fill(model.mean, model.footprint | (doubtful & in_box));
    // The membrane guesses the static picture; the mark's flat parts let its
    // detail through, attenuated by t alone.
    StaticLayerFit layer;
    model.background =
        recover_static_layer(model.mean, t, model.footprint, model.background, &layer);
    // A part whose colour showed its transmission misjudged is divided by
    // the t fitted to its mean. The box's growth and cut keep reading the
    // changes' own measure.
    if (!layer.transmission.empty() && std::find(layer.bounded.begin(), layer.bounded.end(),
                                                 true) != layer.bounded.end())
        model.fitted = layer.transmission;

    // The static layer the recovery adds the moving part to.
    model.still = model.mean.clone();
    model.background.copyTo(model.still, model.footprint);
    model.path = DeblendPath::deblend;
    const cv::Mat in_hole = hole;

    // Last, try both on frames of the box: the recovery must leave the box
    // about as detailed as its surroundings, and at least as close to them as
    // a membrane fill does. Ghosts of the mark (a missed or misjudged part of
    // it) add edges; a smooth guess lacks them.
    // The samples side by side (this is the wait before a run's first
    // frame), summed afterwards in their order: the same bits.
    const std::vector<cv::Mat>& samples = stats.samples();
    std::vector<double> misses(2 * samples.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(samples.size())), [&](const cv::Range& rg) {
        for (int i = rg.start; i < rg.end; ++i) {
            const cv::Mat& sample = samples[std::size_t(i)];
            cv::Mat recovered = sample.clone();
            apply_mark_model(model, recovered);
            cv::Mat filled = sample.clone();
            membrane_fill(filled, model.box);
            cv::Mat f;
            sample.convertTo(f, CV_32FC3);
            const double around = cv::mean(gradient_energy(f), ~in_hole)[0] + DETAIL_EPS;
            const auto miss = [&](const cv::Mat& img) {
                cv::Mat g;
                img.convertTo(g, CV_32FC3);
                return std::abs(
                    std::log((cv::mean(gradient_energy(g), in_hole)[0] + DETAIL_EPS) / around));
            };
            misses[2 * std::size_t(i)] = miss(recovered);
            misses[2 * std::size_t(i) + 1] = miss(filled);
        }
    });
    double miss_recovered = 0;
    double miss_filled = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        miss_recovered += misses[2 * i];
        miss_filled += misses[2 * i + 1];
    }
    if (miss_recovered > miss_filled) model.path = DeblendPath::texture;
    return model;
}

void membrane_fill(cv::Mat& window, cv::Rect box, float vertical, const int* ring) {
    const int g[4] = {FOOTPRINT_GROW, FOOTPRINT_GROW, FOOTPRINT_GROW, FOOTPRINT_GROW};
    if (!ring) ring = g;
    const cv::Rect hole = cv::Rect(box.x - ring[0], box.y - ring[1], box.width + ring[0] + ring[2],
                                   box.height + ring[1] + ring[3]) &
                          cv::Rect(cv::Point(), window.size());
    cv::Mat f;
    window.convertTo(f, CV_32FC3);
    cv::Mat filled;
    if (vertical != 1.0f && _fill_rect_exact(f, hole, vertical)) {
        filled = f;
    } else {
        cv::Mat unknown = cv::Mat::zeros(window.size(), CV_8U);
        unknown(hole).setTo(255);
        filled = laplace_fill(f, unknown);
    }
    for (int r = hole.y; r < hole.y + hole.height; ++r) {
        const float* in = filled.ptr<float>(r);
        uchar* dst = window.ptr<uchar>(r);
        for (int k = 3 * hole.x; k < 3 * (hole.x + hole.width); ++k)
            dst[k] = static_cast<uchar>(std::clamp(in[k], 0.0f, 255.0f));
    }
}

void apply_mark_model(const MarkModel& model, cv::Mat& window, const Recovery* recovered) {
    if (model.path != DeblendPath::deblend) return;
    CV_Assert(window.size() == model.mean.size() && window.type() == CV_8UC3);
    const cv::Size size = window.size();
    cv::Mat rebuilt;
    window.convertTo(rebuilt, CV_32FC3);
    const cv::Mat& divisor = model.fitted.empty() ? model.transmission : model.fitted;
    for (int r = 0; r < size.height; ++r) {
        const uchar* fp = model.footprint.ptr<uchar>(r);
        const float* tp = divisor.ptr<float>(r);
        const cv::Vec3f* mp = model.mean.ptr<cv::Vec3f>(r);
        const cv::Vec3f* bp = model.background.ptr<cv::Vec3f>(r);
        const float* sp = model.spread.ptr<float>(r);
        cv::Vec3f* out = rebuilt.ptr<cv::Vec3f>(r);
        for (int c = 0; c < size.width; ++c) {
            if (!fp[c]) continue;
            const float inv = 1.0f / std::max(tp[c], T_FLOOR);
            const float limit = SPREAD_LIMIT * sp[c];
            cv::Vec3f d = (out[c] - mp[c]) * inv;
            for (int k = 0; k < 3; ++k) d[k] = std::clamp(d[k], -limit, limit);
            out[c] = bp[c] + d;
        }
    }
    // Where the mark lets too little through, a membrane from the recovered
    // pixels around replaces the amplified noise.
    cv::Rect patch_rect = cv::boundingRect(model.patch);
    if (!patch_rect.empty()) {
        patch_rect = cv::Rect(patch_rect.x - 4, patch_rect.y - 4, patch_rect.width + 8,
                              patch_rect.height + 8) &
                     cv::Rect(cv::Point(), size);
        // The membrane is laid over the moving layer only: the static layer
        // under the patch is the learned background, which no pixel of the
        // mark left in the frame can tint.
        cv::Mat sub = rebuilt(patch_rect);
        const cv::Mat still = model.still(patch_rect);
        cv::Mat moving = sub - still;
        cv::Mat unknown = model.patch(patch_rect);
        if (recovered)
            unknown = take_recovered(*recovered, model.window.tl() + patch_rect.tl(), still,
                                     unknown, moving);
        cv::Mat filled = laplace_fill(moving, unknown);
        filled += still;
        for (int r = 0; r < patch_rect.height; ++r) {
            const uchar* pp = model.patch.ptr<uchar>(patch_rect.y + r) + patch_rect.x;
            const float* g = model.gate.ptr<float>(patch_rect.y + r) + patch_rect.x;
            const cv::Vec3f* fl = filled.ptr<cv::Vec3f>(r);
            cv::Vec3f* out = sub.ptr<cv::Vec3f>(r);
            for (int c = 0; c < patch_rect.width; ++c)
                if (pp[c]) out[c] = out[c] * g[c] + fl[c] * (1.0f - g[c]);
        }
    }
    for (int r = 0; r < size.height; ++r) {
        const uchar* fp = model.footprint.ptr<uchar>(r);
        const float* in = rebuilt.ptr<float>(r);
        uchar* dst = window.ptr<uchar>(r);
        for (int c = 0; c < size.width; ++c) {
            if (!fp[c]) continue;
            for (int k = 3 * c; k < 3 * c + 3; ++k)
                dst[k] = static_cast<uchar>(std::clamp(in[k], 0.0f, 255.0f));
        }
    }
}

int SamplePlan::count() const {
    if (last < first) return 0;
    const int span = last - first + 1;
    return (span / period) * run + std::min(run, span % period);
}

}  // namespace core
