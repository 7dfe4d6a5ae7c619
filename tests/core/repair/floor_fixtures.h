// Marks with halos, the pictures under them and the repair through a
// Deblender, shared by the tests of snug boxes, loose boxes and the membrane.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/fill_trial.h"
#include "core/repair/flow_fill.h"
#include "core/repair/footprint.h"
#include "core/repair/remover.h"
#include "core/repair/run_state.h"
#include "support/test_media.h"

namespace {

using core::Deblender;
using core::Region;

constexpr int FW = 200;
constexpr int FH = 120;
constexpr double FPS = 10;

// Letters-like bars at 60 % over a soft dark halo at 35 % that reaches 4 px
// past `ink`, the box a user draws snugly around what they see.
struct HaloMark {
    cv::Rect ink{70, 45, 60, 22};
    cv::Mat alpha;  // frame-sized
    cv::Mat colour;
};

inline HaloMark halo_mark() {
    HaloMark m;
    cv::Mat letters = cv::Mat::zeros(FH, FW, CV_32F);
    for (int x = m.ink.x; x + 4 <= m.ink.x + m.ink.width; x += 8)
        letters(cv::Rect(x, m.ink.y, 4, m.ink.height)).setTo(1.0f);
    cv::Mat halo = cv::Mat::zeros(FH, FW, CV_32F);
    halo(cv::Rect(m.ink.x - 4, m.ink.y - 4, m.ink.width + 8, m.ink.height + 8)).setTo(1.0f);
    cv::GaussianBlur(halo, halo, cv::Size(), 0.8);
    const cv::Mat l60 = 0.6 * letters;
    const cv::Mat h35 = 0.35 * halo;
    m.alpha = cv::max(l60, h35);
    cv::merge(std::vector<cv::Mat>(3, letters * 255.0), m.colour);
    return m;
}

// The same letters over a dark halo at 25 % around them whose soft edge
// (sigma 3 px) fades out well past the margin a snug box grows by (6 px).
inline HaloMark wide_halo_mark() {
    HaloMark m = halo_mark();
    cv::Mat letters = cv::Mat::zeros(FH, FW, CV_32F);
    for (int x = m.ink.x; x + 4 <= m.ink.x + m.ink.width; x += 8)
        letters(cv::Rect(x, m.ink.y, 4, m.ink.height)).setTo(1.0f);
    cv::Mat halo = cv::Mat::zeros(FH, FW, CV_32F);
    halo(cv::Rect(m.ink.x - 3, m.ink.y - 3, m.ink.width + 6, m.ink.height + 6)).setTo(1.0f);
    cv::GaussianBlur(halo, halo, cv::Size(), 3.0);
    const cv::Mat l60 = 0.6 * letters;
    const cv::Mat h25 = 0.25 * halo;
    m.alpha = cv::max(l60, h25);
    return m;
}

inline void stamp(cv::Mat& f, const HaloMark& m) {
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c) {
            const float a = m.alpha.at<float>(r, c);
            if (a <= 0) continue;
            auto& p = f.at<cv::Vec3b>(r, c);
            const auto& col = m.colour.at<cv::Vec3f>(r, c);
            for (int k = 0; k < 3; ++k)
                p[k] = cv::saturate_cast<uchar>(p[k] * (1 - a) + col[k] * a);
        }
}

inline std::vector<cv::Mat> panning(int frames) {
    cv::Mat big(FH + 3 * frames + 20, FW + 4 * frames + 20, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(big, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(big, big, cv::Size(), 1.5);
    big.convertTo(big, CV_8UC3, 3.0, -256);
    std::vector<cv::Mat> out;
    for (int k = 0; k < frames; ++k) out.push_back(big(cv::Rect(4 * k, 3 * k, FW, FH)).clone());
    return out;
}

// A still picture (a soft texture) under fresh grain in every frame.
inline std::vector<cv::Mat> still_grain(int frames, double grain) {
    cv::Mat base(FH, FW, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(base, cv::RNG::UNIFORM, cv::Scalar::all(60), cv::Scalar::all(200));
    cv::GaussianBlur(base, base, cv::Size(), 3.0);
    std::vector<cv::Mat> out;
    for (int k = 0; k < frames; ++k) {
        cv::Mat noise(FH, FW, CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(grain));
        cv::Mat f;
        base.convertTo(f, CV_16SC3);
        f += noise;
        f.convertTo(f, CV_8UC3);
        out.push_back(f);
    }
    return out;
}

inline std::vector<cv::Mat> gradient(int frames) {
    std::vector<cv::Mat> out;
    cv::RNG rng(3);
    for (int k = 0; k < frames; ++k) {
        cv::Mat f(FH, FW, CV_8UC3);
        for (int r = 0; r < FH; ++r)
            for (int c = 0; c < FW; ++c)
                f.at<cv::Vec3b>(r, c) =
                    cv::Vec3b(cv::saturate_cast<uchar>(60 + c * 0.8 + rng.gaussian(1)),
                              cv::saturate_cast<uchar>(90 + r * 0.6),
                              cv::saturate_cast<uchar>(150 - c * 0.3));
        out.push_back(f);
    }
    return out;
}

inline std::vector<cv::Mat> marked(const std::vector<cv::Mat>& clean, const HaloMark& m) {
    std::vector<cv::Mat> out;
    for (const auto& f : clean) {
        cv::Mat s = f.clone();
        stamp(s, m);
        out.push_back(s);
    }
    return out;
}

inline Deblender learned(cv::Rect box, const std::vector<cv::Mat>& frames) {
    Deblender d({Region(box.x, box.y, box.width, box.height)}, cv::Size(FW, FH), FPS,
                frames.size() / FPS);
    for (int n = 0; n < static_cast<int>(frames.size()); ++n)
        if (d.plan().takes(n)) d.add(frames[n](d.learn_rect()), n);
    d.finish();
    return d;
}

// Statistics of `box` learned as the Deblender does: the window leaves room
// for the growth and a ring around it.
inline core::MarkStats stats_of(cv::Rect box, const std::vector<cv::Mat>& frames,
                                cv::Rect& window) {
    const int m = core::DEBLEND_WINDOW_MARGIN + core::footprint_margin(box.size());
    window = cv::Rect(box.x - m, box.y - m, box.width + 2 * m, box.height + 2 * m) &
             cv::Rect(0, 0, FW, FH);
    core::MarkStats s(window.size(), box - window.tl());
    for (const auto& f : frames) s.add(f(window), true);
    return s;
}

// The growth of a box drawn snugly around `ink`, in the learning window's
// coordinates.
struct SnugGrowth {
    cv::Rect window;
    cv::Rect snug;
    core::FootprintGrowth growth;
};

inline SnugGrowth grow_snug(cv::Rect ink, const std::vector<cv::Mat>& frames) {
    SnugGrowth out;
    const core::MarkStats stats = stats_of(ink, frames, out.window);
    out.snug = ink - out.window.tl();
    out.growth = core::grow_to_footprint(stats, out.snug, core::footprint_margin(out.snug.size()));
    return out;
}

inline double psnr(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b, cv::Rect area) {
    double se = 0;
    double n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double e = cv::norm(a[i](area), b[i](area), cv::NORM_L2);
        se += e * e;
        n += area.area() * 3.0;
    }
    return 10 * std::log10(255.0 * 255.0 / std::max(se / n, 1e-9));
}

inline std::vector<cv::Mat> repaired(Deblender& d, const std::vector<cv::Mat>& frames, int count) {
    core::RunState run;
    run.smoother = std::make_unique<core::FlowSmoother>(run.tuning.flow);
    std::vector<cv::Mat> out;
    for (int i = 0; i < count; ++i) {
        cv::Mat f = frames[i].clone();
        d.repair(f, 60, i / FPS, run);
        out.push_back(f);
    }
    return out;
}

}  // namespace
