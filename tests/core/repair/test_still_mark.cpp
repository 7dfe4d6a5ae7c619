// A semi-transparent mark over a picture that never changes: time gives no
// opacity, and the box used to take the membrane. Its flat parts inverted
// from the temporal mean bring back the picture's own gradient and detail.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/run_state.h"
#include "core/repair/still_mark.h"
#include "two_colour_badge.h"

namespace {

constexpr double FPS = 10;
constexpr int FRAMES = 40;
const cv::Rect BOX(50, 30, 104, 56);  // the user's box around the badge

// A still sky: a smooth gradient bent across the box, with soft streaks of
// cloud that no membrane from the box's border follows (CV_32FC3).
// `clip_left`: the left part of the picture is overexposed, white clipped.
cv::Mat still_sky(bool clip_left) {
    cv::Mat s(FH, FW, CV_32FC3);
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c) {
            const float x = (c - 100) / 60.0f;
            const float y = (r - 60) / 40.0f;
            const float bend = 12.0f * std::exp(-(x * x + y * y));
            const float streak = 10.0f * std::sin(0.12f * c + 0.08f * r);
            const float v = 120.0f + 0.25f * c + bend + streak;
            s.at<cv::Vec3f>(r, c) = cv::Vec3f(v + 30, v + 10, v - 10);
        }
    if (clip_left) s(cv::Rect(0, 0, 92, FH)).setTo(cv::Scalar::all(255));
    return cv::min(cv::max(s, 0.0), 255.0);
}

double rms(const cv::Mat& a, const cv::Mat& b, cv::Rect area, const cv::Mat& mask = {}) {
    cv::Mat fa;
    cv::Mat fb;
    a(area).convertTo(fa, CV_32FC3);
    b(area).convertTo(fb, CV_32FC3);
    const cv::Mat d = fa - fb;
    const cv::Scalar m = mask.empty() ? cv::mean(d.mul(d)) : cv::mean(d.mul(d), mask(area));
    return std::sqrt((m[0] + m[1] + m[2]) / 3);
}

// The badge's pixels: where it hides a tenth of the picture or more.
cv::Mat badge_pixels() {
    cv::Mat colour;
    cv::Mat opacity;
    badge(colour, opacity);
    cv::Mat on;
    cv::compare(opacity, 0.1, on, cv::CMP_GE);
    return on;
}

struct Scene {
    cv::Mat clean;                // 8-bit BGR, the same every frame
    std::vector<cv::Mat> marked;  // 8-bit BGR, every frame the same
};

Scene make_scene(bool clip_left) {
    const cv::Mat sky = still_sky(clip_left);
    cv::Mat colour;
    cv::Mat opacity;
    badge(colour, opacity);
    Scene s;
    sky.convertTo(s.clean, CV_8UC3);
    const cv::Mat mark = blend(sky, colour, opacity);
    cv::Mat m8;
    mark.convertTo(m8, CV_8UC3);
    for (int i = 0; i < FRAMES; ++i) s.marked.push_back(m8.clone());
    return s;
}

std::unique_ptr<core::Deblender> learn(const Scene& s) {
    auto d = std::make_unique<core::Deblender>(
        std::vector<core::Region>{core::Region(BOX.x, BOX.y, BOX.width, BOX.height)},
        cv::Size(FW, FH), FPS, FRAMES / FPS);
    for (int n = 0; n < FRAMES; ++n)
        if (d->plan().takes(n)) d->add(s.marked[n](d->learn_rect()), n);
    d->finish();
    return d;
}

// What the box took before: the membrane from its border, frame by frame.
cv::Mat membrane_of(const core::Deblender& d, const cv::Mat& frame) {
    cv::Mat out = frame.clone();
    const core::MarkModel* m = d.model(0);
    const core::BoxChoice* c = d.choice(0);
    cv::Mat win = out(m->window);
    core::membrane_fill(win, c->box, c->trial.vertical, c->ring);
    return out;
}

// The scored area: the box and a few pixels around it.
const cv::Rect SCORED(BOX.x - 4, BOX.y - 4, BOX.width + 8, BOX.height + 8);

// A bent gradient under the badge: the membrane misses its bend and the
// streaks; the inverted flat parts keep them. Twice the same learning
// repairs to the same bytes.
TEST(StillMark, GradientUnderASemiTransparentBadgeBeatsTheMembrane) {
    const Scene s = make_scene(false);
    const auto d = learn(s);
    ASSERT_NE(d->model(0), nullptr);
    ASSERT_NE(d->describe(0).find(" still"), std::string::npos) << d->describe(0);
    const auto d2 = learn(s);
    core::RunState run;
    core::RunState run2;
    double inverted = 0;
    double membrane = 0;
    double box_inverted = 0;
    double box_membrane = 0;
    const cv::Mat mark = badge_pixels();
    for (int i = 0; i < FRAMES; i += 4) {
        cv::Mat out = s.marked[i].clone();
        d->repair(out, 60, i / FPS, run);
        cv::Mat out2 = s.marked[i].clone();
        d2->repair(out2, 60, i / FPS, run2);
        EXPECT_EQ(cv::norm(out, out2, cv::NORM_INF), 0.0) << i;
        const cv::Mat plain = membrane_of(*d, s.marked[i]);
        inverted += rms(out, s.clean, SCORED, mark);
        membrane += rms(plain, s.clean, SCORED, mark);
        box_inverted += rms(out, s.clean, SCORED);
        box_membrane += rms(plain, s.clean, SCORED);
    }
    // Under the badge the picture comes back; over the whole box the
    // membrane's own miss between the badge and the box's edge stays.
    // (2.4 dB under the badge, 1.8 dB over the box when written.)
    EXPECT_LT(inverted, 0.8 * membrane) << "membrane " << membrane << ", inverted " << inverted;
    EXPECT_LT(box_inverted, 0.9 * box_membrane)
        << "membrane " << box_membrane << ", inverted " << box_inverted;
}

// The same badge half over clipped white: the clipped pixels carry nothing
// of the picture and keep the membrane (white), the rest is still inverted.
TEST(StillMark, ClippedWhiteUnderTheMarkKeepsTheMembrane) {
    const Scene s = make_scene(true);
    const auto d = learn(s);
    ASSERT_NE(d->model(0), nullptr);
    ASSERT_NE(d->describe(0).find(" still"), std::string::npos) << d->describe(0);
    core::RunState run;
    const cv::Rect white = SCORED & cv::Rect(0, 0, 92, FH);
    const cv::Rect sky = SCORED & cv::Rect(92, 0, FW - 92, FH);
    for (int i = 0; i < FRAMES; i += 8) {
        cv::Mat out = s.marked[i].clone();
        d->repair(out, 60, i / FPS, run);
        const cv::Mat plain = membrane_of(*d, s.marked[i]);
        // Within a grey level of the membrane's white, and no pixel there
        // further off than the membrane's own worst (no hole, no ghost).
        EXPECT_LE(rms(out, s.clean, white), rms(plain, s.clean, white) + 1.0) << i;
        EXPECT_LE(cv::norm(out(white), s.clean(white), cv::NORM_INF),
                  cv::norm(plain(white), s.clean(white), cv::NORM_INF) + 2.0)
            << i;
        EXPECT_LT(rms(out, s.clean, sky), rms(plain, s.clean, sky)) << i;
    }
}

}  // namespace
