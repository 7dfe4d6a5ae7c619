// The fill of opaque marks from other frames, box by box, as the pipeline
// drives it: the propagators' own thread gives the same recoveries as the
// caller's thread, frame by frame, and a pan under the plate is found.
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
