// The fill of opaque marks from other frames, box by box, as the pipeline
// drives it: the propagators' own threads give the same recoveries and fills
// as the caller's thread, frame by frame, and a pan under the plate is found;
// the guess between recovered pixels, steadied by the previous frame's fill,
// flickers less, and a still scene keeps the membrane exactly.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/base/region.h"
#include "core/repair/deblend.h"
#include "core/repair/temporal_fill.h"

using core::Region;
using core::TemporalFill;

namespace {

constexpr int FW = 240;
constexpr int FH = 160;
constexpr int FRAMES = 36;
constexpr double FPS = 10;
const cv::Rect PLATE(96, 64, 48, 22);

// A smooth random world panned `dx` px per frame, the plate on every frame.
std::vector<cv::Mat> marked_pan(int dx) {
    cv::Mat noise(FH + 120, FW + 4 * FRAMES + 40, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat world;
    cv::GaussianBlur(noise, world, cv::Size(), 2.5);
    cv::normalize(world, world, 0, 255, cv::NORM_MINMAX);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < FRAMES; ++i) {
        frames.push_back(world(cv::Rect(20 + dx * i, 40, FW, FH)).clone());
        frames.back()(PLATE).setTo(cv::Scalar(30, 220, 250));
    }
    return frames;
}

core::Deblender learned(const std::vector<Region>& regions, const std::vector<cv::Mat>& frames) {
    core::Deblender d(regions, cv::Size(FW, FH), FPS, frames.size() / FPS);
    for (int n = 0; n < static_cast<int>(frames.size()); ++n)
        if (d.plan().takes(n)) d.add(frames[n](d.learn_rect()), n);
    d.finish();
    return d;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// The pipeline's pattern: frame n is prepared once the crops up to n plus
// the lookahead are pushed (all of them near the end).
struct Fed {
    std::vector<core::Recovery> recs;
    std::vector<bool> ready;
    std::vector<cv::Mat> filled;  // the frame with the box filled
};
Fed feed_all(TemporalFill& fill, const std::vector<cv::Mat>& frames) {
    Fed out;
    const long long all = static_cast<long long>(frames.size());
    for (long long n = 0; n < all; ++n) {
        while (fill.pushed() <= n + fill.lookahead() && fill.pushed() < all)
            fill.push(frames[static_cast<std::size_t>(fill.pushed())](fill.feed_rect()));
        fill.prepare(n);
        const core::Recovery* r = fill.recovery(0);
        out.ready.push_back(r != nullptr);
        out.recs.push_back(r ? *r : core::Recovery{});
        cv::Mat f = frames[static_cast<std::size_t>(n)].clone();
        fill.fill(0, f, cv::Point());
        out.filled.push_back(f);
    }
    return out;
}

}  // namespace

TEST(TemporalFill, ThreadGivesTheCallersRecoveries) {
    const std::vector<cv::Mat> frames = marked_pan(3);
    const std::vector<Region> regions = {Region(PLATE.x, PLATE.y, PLATE.width, PLATE.height)};
    const core::Deblender d = learned(regions, frames);
    // Lookaheads shorter than the clip, as long, and longer.
    for (const int lookahead : {5, FRAMES - 1, 150}) {
        SCOPED_TRACE(lookahead);
        auto inline_fill = TemporalFill::create(d, regions, cv::Size(FW, FH), FPS, lookahead, false);
        auto threaded = TemporalFill::create(d, regions, cv::Size(FW, FH), FPS, lookahead, true);
        ASSERT_TRUE(inline_fill && threaded);
        const Fed a = feed_all(*inline_fill, frames);
        const Fed b = feed_all(*threaded, frames);
        ASSERT_EQ(a.recs.size(), b.recs.size());
        double found = 0;
        for (std::size_t n = 0; n < a.recs.size(); ++n) {
            ASSERT_TRUE(a.ready[n]);
            ASSERT_EQ(a.ready[n], b.ready[n]) << n;
            EXPECT_EQ(a.recs[n].recovered, b.recs[n].recovered) << n;
            EXPECT_TRUE(same(a.recs[n].values, b.recs[n].values)) << n;
            EXPECT_TRUE(same(a.recs[n].mask, b.recs[n].mask)) << n;
            EXPECT_TRUE(same(a.recs[n].offset, b.recs[n].offset)) << n;
            EXPECT_TRUE(same(a.filled[n], b.filled[n])) << n;
            found += a.recs[n].share();
        }
        EXPECT_GT(found / FRAMES, 0.3);
        EXPECT_EQ(inline_fill->memory(), threaded->memory());
    }
}

// Destroyed with crops still queued and frames never prepared: the thread
// stops, nothing waits.
TEST(TemporalFill, StopsWithWorkPending) {
    const std::vector<cv::Mat> frames = marked_pan(3);
    const std::vector<Region> regions = {Region(PLATE.x, PLATE.y, PLATE.width, PLATE.height)};
    const core::Deblender d = learned(regions, frames);
    auto fill = TemporalFill::create(d, regions, cv::Size(FW, FH), FPS, 150, true);
    ASSERT_TRUE(fill);
    for (int i = 0; i < 12; ++i) fill->push(frames[static_cast<std::size_t>(i)](fill->feed_rect()));
    fill->prepare(0);
    EXPECT_NE(fill->recovery(0), nullptr);
    fill->prepare(40);  // never pushed: nothing to wait for
    EXPECT_EQ(fill->recovery(0), nullptr);
    fill.reset();
}

namespace {

// A hole whose left and right thirds are recovered with values that flicker
// from frame to frame (as pixels brought from different frames do), over a
// still picture: the membrane between them flickers with them.
struct Flicker {
    cv::Rect roi{0, 0, 120, 80};
    cv::Rect hole{20, 20, 78, 40};
    cv::Mat picture;
    Flicker() {
        picture.create(roi.size(), CV_8UC3);
        for (int r = 0; r < picture.rows; ++r)
            for (int c = 0; c < picture.cols; ++c)
                picture.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(60 + c), uchar(80 + r), 120);
    }
    core::Recovery frame(int t, bool recovered = true) const {
        core::Recovery rec;
        rec.roi = roi;
        rec.hole = hole;
        rec.values = cv::Mat::zeros(roi.size(), CV_8UC3);
        rec.mask = cv::Mat::zeros(roi.size(), CV_8U);
        rec.offset = cv::Mat::zeros(roi.size(), CV_32S);
        rec.hidden = hole.area();
        rec.prev_ok = true;  // the identity: a still camera
        if (!recovered) return rec;
        const int third = hole.width / 3;
        const int shift = (t % 2 ? 1 : -1) * 12;
        for (const cv::Rect side : {cv::Rect(hole.x, hole.y, third, hole.height),
                                    cv::Rect(hole.x + hole.width - third, hole.y, third,
                                             hole.height)}) {
            cv::Mat v = picture(side) + cv::Scalar::all(shift > 0 ? shift : 0) -
                        cv::Scalar::all(shift < 0 ? -shift : 0);
            v.copyTo(rec.values(side));
            rec.mask(side).setTo(255);
            rec.recovered += side.area();
        }
        return rec;
    }
};

// Mean absolute change from frame to frame over the middle of the hole.
double middle_change(const std::vector<cv::Mat>& out, cv::Rect hole) {
    const cv::Rect middle(hole.x + hole.width / 3 + 6, hole.y + 6, hole.width / 3 - 12,
                          hole.height - 12);
    double sum = 0;
    for (std::size_t t = 1; t < out.size(); ++t) {
        cv::Mat d;
        cv::absdiff(out[t](middle), out[t - 1](middle), d);
        const cv::Scalar m = cv::mean(d);
        sum += (m[0] + m[1] + m[2]) / 3;
    }
    return sum / double(out.size() - 1);
}

}  // namespace

// The guess between flickering recovered pixels, steadied by the previous
// frame's fill, changes far less from frame to frame, and stays a fill of
// the hole (close to the plain one on average).
TEST(SteadiedFill, GuessFlickersLess) {
    const Flicker f;
    std::vector<cv::Mat> plain;
    std::vector<cv::Mat> steadied;
    for (int t = 0; t < 12; ++t) {
        const core::Recovery rec = f.frame(t);
        cv::Mat a = f.picture.clone();
        core::fill_from_recovery(a, f.roi.tl(), rec);
        plain.push_back(a);
        cv::Mat b = f.picture.clone();
        core::FillPrior prior;
        if (t > 0) {
            prior.bgr = steadied.back();
            prior.area = cv::Rect(cv::Point(), f.roi.size());
            prior.to_prev = rec.to_prev;
            prior.weight = 0.9;
            prior.reach = 4;
        }
        core::fill_from_recovery(b, f.roi.tl(), rec, t > 0 ? &prior : nullptr);
        steadied.push_back(b);
        // Outside the hole nothing moves.
        cv::Mat outside = cv::Mat::ones(f.roi.size(), CV_8U);
        outside(f.hole).setTo(0);
        EXPECT_EQ(cv::norm(b, f.picture, cv::NORM_INF, outside), 0);
    }
    const double plain_change = middle_change(plain, f.hole);
    const double steady_change = middle_change(steadied, f.hole);
    EXPECT_GT(plain_change, 4.0);
    EXPECT_LT(steady_change, 0.3 * plain_change) << steady_change << " vs " << plain_change;
}

// A still scene (nothing recovered) keeps the membrane exactly, prior or not.
TEST(SteadiedFill, NothingRecoveredIsTheMembrane) {
    const Flicker f;
    cv::Mat membrane = f.picture.clone();
    // membrane_fill's hole: the box grown by 2 px.
    core::membrane_fill(membrane, cv::Rect(f.hole.x + 2, f.hole.y + 2, f.hole.width - 4,
                                           f.hole.height - 4));
    cv::Mat prior_fill = f.picture.clone();
    prior_fill(f.hole).setTo(cv::Scalar(0, 255, 0));
    core::FillPrior prior;
    prior.bgr = prior_fill;
    prior.area = cv::Rect(cv::Point(), f.roi.size());
    prior.weight = 0.9;
    prior.reach = 4;
    cv::Mat out = f.picture.clone();
    core::fill_from_recovery(out, f.roi.tl(), f.frame(1, false), &prior);
    EXPECT_EQ(cv::norm(out, membrane, cv::NORM_INF), 0);
}
