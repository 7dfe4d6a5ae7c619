// A loose box around an opaque plate over a moving picture, repaired as the
// pipeline does (the learning pass, then the fill from other frames): the
// plate is filled, and the clean picture between the plate and the box's
// edge keeps the decoded pixels.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/base/region.h"
#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/run_state.h"
#include "core/repair/temporal_fill.h"

using core::Region;

namespace {

constexpr int FW = 240;
constexpr int FH = 160;
constexpr int FRAMES = 36;
constexpr double FPS = 10;
const cv::Rect PLATE(96, 64, 48, 22);
// How loosely the box is drawn around the plate.
constexpr int LOOSE = 16;

// A textured random world panned 3 px per frame: the clean frames.
std::vector<cv::Mat> clean_pan() {
    cv::Mat noise(FH + 40, FW + 3 * FRAMES + 40, CV_8UC3);
    cv::RNG rng(23);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat world;
    cv::GaussianBlur(noise, world, cv::Size(), 1.5);
    cv::normalize(world, world, 0, 255, cv::NORM_MINMAX);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < FRAMES; ++i)
        frames.push_back(world(cv::Rect(20 + 3 * i, 20, FW, FH)).clone());
    return frames;
}

struct Plate {
    const char* name;
    cv::Scalar colour;
    bool letters;
};

}  // namespace

// A bright plate with dark lettering, and a flat plate in the picture's own
// mean colour (its temporal mean stands off nothing around it: only its
// stillness gives it away), each through a box drawn 16 px loose.
TEST(OpaqueLooseBox, FillsThePlateAndKeepsThePictureAroundIt) {
    const std::vector<cv::Mat> clean = clean_pan();
    cv::Scalar mean_colour = cv::Scalar::all(0);
    for (const cv::Mat& f : clean) mean_colour += cv::mean(f) / double(FRAMES);
    for (const Plate& plate : {Plate{"bright lettered", cv::Scalar(30, 220, 250), true},
                               Plate{"scene-coloured", mean_colour, false}}) {
        SCOPED_TRACE(plate.name);
        std::vector<cv::Mat> marked;
        for (const cv::Mat& f : clean) {
            marked.push_back(f.clone());
            marked.back()(PLATE).setTo(plate.colour);
            if (plate.letters)
                cv::putText(marked.back(), "TV", PLATE.tl() + cv::Point(8, 18),
                            cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(20, 20, 20), 2);
        }
        const cv::Rect loose(PLATE.x - LOOSE, PLATE.y - LOOSE, PLATE.width + 2 * LOOSE,
                             PLATE.height + 2 * LOOSE);
        const std::vector<Region> regions = {Region(loose.x, loose.y, loose.width, loose.height)};
        core::Deblender d(regions, cv::Size(FW, FH), FPS, FRAMES / FPS);
        for (int n = 0; n < FRAMES; ++n)
            if (d.plan().takes(n)) d.add(marked[n](d.learn_rect()), n);
        d.finish();
        const std::string path = d.describe(0);
        core::RunState run;
        run.smoother = std::make_unique<core::FlowSmoother>(run.tuning.flow);
        run.temporal = core::TemporalFill::create(d, regions, cv::Size(FW, FH), FPS, 30);
        ASSERT_TRUE(run.temporal) << path;
        core::TemporalFill& tf = *run.temporal;

        // Pixels of the box this far from the plate are clean picture.
        cv::Mat away = cv::Mat::zeros(FH, FW, CV_8U);
        away(loose).setTo(255);
        away(cv::Rect(PLATE.x - 6, PLATE.y - 6, PLATE.width + 12, PLATE.height + 12)).setTo(0);
        double error = 0;
        double marked_error = 0;
        for (int n = 0; n < FRAMES; ++n) {
            while (tf.pushed() <= n + tf.lookahead() && tf.pushed() < FRAMES)
                tf.push(marked[static_cast<std::size_t>(tf.pushed())](tf.feed_rect()));
            tf.prepare(n);
            cv::Mat out = marked[n].clone();
            d.repair(out, 60, n / FPS, run);
            cv::Mat diff;
            cv::absdiff(out, marked[n], diff);
            cv::Mat changed;
            cv::transform(diff, changed, cv::Matx13f(1, 1, 1));
            ASSERT_EQ(cv::countNonZero(changed & away), 0) << "frame " << n << ", " << path;
            const cv::Scalar e = cv::mean(cv::abs(out(PLATE) - clean[n](PLATE)) +
                                          cv::abs(clean[n](PLATE) - out(PLATE)));
            const cv::Scalar m = cv::mean(cv::abs(marked[n](PLATE) - clean[n](PLATE)) +
                                          cv::abs(clean[n](PLATE) - marked[n](PLATE)));
            error += (e[0] + e[1] + e[2]) / 3 / FRAMES;
            marked_error += (m[0] + m[1] + m[2]) / 3 / FRAMES;
        }
        // Under the plate the picture comes back from the frames around.
        EXPECT_LT(error, 6.0) << path;
        EXPECT_LT(error, 0.25 * marked_error) << path;
    }
}

// The plate wears a faint tab on its top (30 % opaque): the box as a whole
// is judged opaque, but the tab lets the picture's changes through too much
// for its transmission to call it opaque, and a cut to the opaque part would
// leave it. Its temporal mean stands off the picture around it: that side of
// the box stays uncut, and the tab goes with the plate.
TEST(OpaqueLooseBox, LeavesNoFaintPartOfTheMark) {
    const std::vector<cv::Mat> clean = clean_pan();
    const cv::Rect tab(PLATE.x - 4, PLATE.y - 10, PLATE.width + 8, 10);
    std::vector<cv::Mat> marked;
    for (const cv::Mat& f : clean) {
        cv::Mat m = f.clone();
        m(PLATE).setTo(cv::Scalar(30, 220, 250));
        cv::Mat over(tab.size(), CV_8UC3, cv::Scalar(30, 140, 240));
        cv::addWeighted(m(tab), 0.7, over, 0.3, 0, m(tab));
        marked.push_back(m);
    }
    const cv::Rect loose(PLATE.x - LOOSE, PLATE.y - LOOSE, PLATE.width + 2 * LOOSE,
                         PLATE.height + 2 * LOOSE);
    const std::vector<Region> regions = {Region(loose.x, loose.y, loose.width, loose.height)};
    core::Deblender d(regions, cv::Size(FW, FH), FPS, FRAMES / FPS);
    for (int n = 0; n < FRAMES; ++n)
        if (d.plan().takes(n)) d.add(marked[n](d.learn_rect()), n);
    d.finish();
    const std::string path = d.describe(0);
    core::RunState run;
    run.smoother = std::make_unique<core::FlowSmoother>(run.tuning.flow);
    run.temporal = core::TemporalFill::create(d, regions, cv::Size(FW, FH), FPS, 30);
    double error = 0;
    double marked_error = 0;
    for (int n = 0; n < FRAMES; ++n) {
        cv::Mat out = marked[n].clone();
        if (run.temporal) {
            core::TemporalFill& tf = *run.temporal;
            while (tf.pushed() <= n + tf.lookahead() && tf.pushed() < FRAMES)
                tf.push(marked[static_cast<std::size_t>(tf.pushed())](tf.feed_rect()));
            tf.prepare(n);
        }
        d.repair(out, 60, n / FPS, run);
        cv::Mat e;
        cv::absdiff(out(tab), clean[n](tab), e);
        cv::Mat m;
        cv::absdiff(marked[n](tab), clean[n](tab), m);
        const cv::Scalar es = cv::mean(e);
        const cv::Scalar ms = cv::mean(m);
        error += (es[0] + es[1] + es[2]) / 3 / FRAMES;
        marked_error += (ms[0] + ms[1] + ms[2]) / 3 / FRAMES;
    }
    EXPECT_LT(error, 0.25 * marked_error) << path << ": " << error << " of " << marked_error;
}
