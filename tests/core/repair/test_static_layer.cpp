// The static layer under a semi-transparent mark: the still picture's detail
// that shows through the mark's flat parts comes back.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/run_state.h"
#include "core/repair/static_layer.h"
#include "two_colour_badge.h"

namespace {

constexpr double FPS = 10;
const cv::Rect BOX(50, 30, 104, 56);  // the user's box around the badge

// A still textured picture: stones of a few grey levels, slanted stripes and
// a slow gradient (CV_32FC3, 0..255).
cv::Mat static_pattern() {
    cv::Mat noise(FH, FW, CV_32F);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(), 1.2);
    cv::Mat s(FH, FW, CV_32FC3);
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c) {
            const float stripes = 18.0f * std::sin(0.45f * c + 0.3f * r);
            const float grain = 60.0f * noise.at<float>(r, c);
            const float v = 110.0f + 0.2f * c + stripes + grain;
            s.at<cv::Vec3f>(r, c) = cv::Vec3f(v - 10, v, v + 15);
        }
    return cv::min(cv::max(s, 0.0), 255.0);
}

// The badge's flat insides: full opacity, away from every edge of its shapes.
cv::Mat flat_inside(const cv::Mat& opacity) {
    cv::Mat on;
    cv::compare(opacity, 0.495, on, cv::CMP_GE);
    cv::erode(on, on, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
    return on;
}

double rms(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Mat d = a - b;
    cv::Mat d2 = d.mul(d);
    const cv::Scalar m = cv::mean(d2, mask);
    return std::sqrt((m[0] + m[1] + m[2]) / 3);
}

// The static layer from the mean alone, given the mark's transmission: the
// flat colours are found and the pattern under them comes back, where the
// membrane from the ring only guesses it.
TEST(StaticLayer, RecoversTheStillPatternUnderATwoColourBadge) {
    const cv::Mat still = static_pattern();
    cv::Mat colour;
    cv::Mat opacity;
    badge(colour, opacity);
    const cv::Mat mean = blend(still, colour, opacity);
    const cv::Mat t = 1.0f - opacity;
    cv::Mat footprint;
    cv::compare(opacity, 0.01, footprint, cv::CMP_GT);
    cv::dilate(footprint, footprint, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    const cv::Mat membrane = core::laplace_fill(mean, footprint);

    core::StaticLayerFit fit;
    const cv::Mat layer = core::recover_static_layer(mean, t, footprint, membrane, &fit);
    const cv::Mat inside = flat_inside(opacity);
    ASSERT_GT(cv::countNonZero(inside), 400);
    const double guessed = rms(membrane, still, inside);
    const double recovered = rms(layer, still, inside);
    EXPECT_GT(guessed, 15.0);  // the pattern is strong: a guess misses it
    EXPECT_LT(recovered, 0.45 * guessed) << "membrane " << guessed;
    // Both colours were told apart, each found close to its own.
    ASSERT_GE(fit.colours, 2);
    for (const cv::Vec3f& want : {cv::Vec3f(30, 140, 240), cv::Vec3f(200, 110, 30)}) {
        double best = 1e9;
        for (const cv::Vec3f& got : fit.colour) best = std::min(best, cv::norm(got - want));
        EXPECT_LT(best, 40.0) << want;
    }
    // Outside the footprint nothing changes; the same input gives the same bytes.
    EXPECT_EQ(cv::norm(layer, membrane, cv::NORM_INF, ~footprint), 0.0);
    const cv::Mat again = core::recover_static_layer(mean, t, footprint, membrane);
    EXPECT_EQ(cv::norm(layer, again, cv::NORM_INF), 0.0);
}

// A mark with no flat part (thin strokes only) leaves the membrane as it is:
// nothing of the strokes' own steps is taken for the picture.
TEST(StaticLayer, ThinStrokesKeepTheMembrane) {
    const cv::Mat still = static_pattern();
    cv::Mat strokes = cv::Mat::zeros(FH, FW, CV_8U);
    for (int x = 60; x < 150; x += 8) cv::line(strokes, {x, 35}, {x + 4, 80}, 255, 1);
    cv::Mat opacity;
    strokes.convertTo(opacity, CV_32F, 0.6 / 255);
    const cv::Mat colour(FH, FW, CV_32FC3, cv::Scalar::all(255));
    const cv::Mat mean = blend(still, colour, opacity);
    cv::Mat footprint;
    cv::compare(opacity, 0.01, footprint, cv::CMP_GT);
    cv::dilate(footprint, footprint, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    const cv::Mat membrane = core::laplace_fill(mean, footprint);
    core::StaticLayerFit fit;
    const cv::Mat layer =
        core::recover_static_layer(mean, 1.0f - opacity, footprint, membrane, &fit);
    EXPECT_EQ(fit.interior, 0);
    EXPECT_EQ(cv::norm(layer, membrane, cv::NORM_INF), 0.0);
}

// Through the whole recovery on a still camera: grain changes every frame, a
// pattern never does. The recovery's output, averaged over the frames, gives
// back the pattern under the badge within a few grey levels, and twice the
// same learning repairs to the same bytes.
TEST(StaticLayer, StillCameraWithGrainGetsThePatternBack) {
    const cv::Mat still = static_pattern();
    cv::Mat colour;
    cv::Mat opacity;
    badge(colour, opacity);
    constexpr int FRAMES = 90;
    std::vector<cv::Mat> clean;
    std::vector<cv::Mat> marked;
    cv::RNG rng(5);
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat grain(FH, FW, CV_32FC3);
        rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(14));
        const cv::Mat picture = still + grain;
        cv::Mat c8;
        cv::Mat m8;
        picture.convertTo(c8, CV_8UC3);
        blend(picture, colour, opacity).convertTo(m8, CV_8UC3);
        clean.push_back(c8);
        marked.push_back(m8);
    }
    const auto learn = [&] {
        auto d = std::make_unique<core::Deblender>(
            std::vector<core::Region>{core::Region(BOX.x, BOX.y, BOX.width, BOX.height)},
            cv::Size(FW, FH), FPS, FRAMES / FPS);
        for (int n = 0; n < FRAMES; ++n)
            if (d->plan().takes(n)) d->add(marked[n](d->learn_rect()), n);
        d->finish();
        return d;
    };
    const auto d = learn();
    ASSERT_NE(d->model(0), nullptr);
    ASSERT_EQ(d->model(0)->path, core::DeblendPath::deblend) << d->describe(0);
    const auto d2 = learn();
    cv::Mat sum_out = cv::Mat::zeros(FH, FW, CV_32FC3);
    cv::Mat sum_clean = cv::Mat::zeros(FH, FW, CV_32FC3);
    core::RunState run;
    core::RunState run2;
    for (int i = 0; i < FRAMES; i += 3) {
        cv::Mat out = marked[i].clone();
        d->repair(out, 60, i / FPS, run);
        cv::Mat out2 = marked[i].clone();
        d2->repair(out2, 60, i / FPS, run2);
        EXPECT_EQ(cv::norm(out, out2, cv::NORM_INF), 0.0) << i;
        cv::accumulate(out, sum_out);
        cv::accumulate(clean[i], sum_clean);
    }
    const cv::Mat inside = flat_inside(opacity);
    const cv::Mat out_mean = sum_out / (FRAMES / 3);
    const cv::Mat clean_mean = sum_clean / (FRAMES / 3);
    // The guess a membrane makes of the still picture under the mark.
    cv::Mat foot;
    cv::compare(opacity, 0.01, foot, cv::CMP_GT);
    const double guessed = rms(core::laplace_fill(clean_mean, foot), clean_mean, inside);
    const double left = rms(out_mean, clean_mean, inside);
    EXPECT_GT(guessed, 15.0);
    EXPECT_LT(left, 0.5 * guessed) << "membrane " << guessed;
    std::printf("left %.2f guessed %.2f\n", left, guessed);
}

// A white caption on a still shot where something moves under part of it (a
// darker disc swinging to and fro under the first letters): there the
// changes are livelier than the ring they are compared with, so the temporal
// estimate takes those letters for more transparent than they are (0.53 for
// 0.4 here), and the recovery, dividing the disc's
// motion by too high a t, leaves them as a ghost over it (the film clip's
// caption on the marks bench). The white's mean then asks for a colour above
// white; held at white, its transmission is fitted to the mean.
TEST(StaticLayer, WhiteCaptionOverAMovingPartOfAStillShotLeavesNoGhost) {
    constexpr int FRAMES = 120;
    constexpr float OPACITY = 0.6f;
    cv::Mat ink = cv::Mat::zeros(FH, FW, CV_8U);
    cv::putText(ink, "MARK", cv::Point(56, 72), cv::FONT_HERSHEY_DUPLEX, 1.4, 255, 5, cv::LINE_AA);
    cv::Mat opacity;
    ink.convertTo(opacity, CV_32F, OPACITY / 255);
    const cv::Mat white(FH, FW, CV_32FC3, cv::Scalar::all(255));
    std::vector<cv::Mat> clean;
    std::vector<cv::Mat> marked;
    cv::RNG rng(9);
    cv::Mat ground(FH, FW, CV_32FC3);
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c) ground.at<cv::Vec3f>(r, c) = cv::Vec3f::all(90.0f + 0.3f * c);
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat picture = ground.clone();
        const int x = 80 + static_cast<int>(std::lround(18 * std::sin(0.25 * i)));
        cv::circle(picture, cv::Point(x, 58), 15, cv::Scalar::all(100), cv::FILLED, cv::LINE_AA);
        cv::Mat grain(FH, FW, CV_32FC3);
        rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(4));
        picture += grain;
        cv::Mat c8;
        cv::Mat m8;
        picture.convertTo(c8, CV_8UC3);
        cv::Mat cf;
        c8.convertTo(cf, CV_32FC3);
        blend(cf, white, opacity).convertTo(m8, CV_8UC3);
        clean.push_back(c8);
        marked.push_back(m8);
    }
    core::Deblender d({core::Region(BOX.x, BOX.y, BOX.width, BOX.height)}, cv::Size(FW, FH), FPS,
                      FRAMES / FPS);
    for (int n = 0; n < FRAMES; ++n)
        if (d.plan().takes(n)) d.add(marked[n](d.learn_rect()), n);
    d.finish();
    const core::MarkModel* model = d.model(0);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->path, core::DeblendPath::deblend) << d.describe(0);
    // The letters' flat strokes where the disc passes, and where it never does.
    cv::Mat strokes;
    cv::compare(opacity, 0.98 * OPACITY, strokes, cv::CMP_GE);
    cv::Mat swept = cv::Mat::zeros(FH, FW, CV_8U);
    swept(cv::Rect(58, 40, 44, 36)).setTo(255);
    const cv::Mat over = strokes & swept;
    ASSERT_GT(cv::countNonZero(over), 150);
    cv::Mat t(FH, FW, CV_32F, cv::Scalar(1.0f));
    (model->fitted.empty() ? model->transmission : model->fitted).copyTo(t(model->window));
    EXPECT_NEAR(cv::mean(t, over)[0], 1.0 - OPACITY, 0.05);
    // The recovery over the disc's path leaves no more error on the letters
    // than one told the mark's true transmission: no ghost of them is left.
    core::MarkModel told = *model;
    told.fitted = 1.0f - opacity(model->window);
    double se_model = 0;
    double se_told = 0;
    for (int i = 0; i < FRAMES; i += 2) {
        cv::Mat clean_f;
        clean[i].convertTo(clean_f, CV_32FC3);
        const auto error = [&](const core::MarkModel& m) {
            cv::Mat out = marked[i].clone();
            cv::Mat win = out(m.window);
            core::apply_mark_model(m, win);
            cv::Mat o;
            out.convertTo(o, CV_32FC3);
            return std::pow(rms(o, clean_f, over), 2);
        };
        se_model += error(*model);
        se_told += error(told);
    }
    EXPECT_LT(std::sqrt(se_model), 1.15 * std::sqrt(se_told));
}

}  // namespace
