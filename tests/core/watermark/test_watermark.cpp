/*
 * Follows a watermark from its settings to pixels: text and image layers get their opacity and
 * rotation, build_layers collects them, and composite_layer blends them onto frames. Layers are
 * RGBA with straight alpha while frames are BGR, so expected colours swap channels between the
 * two. Small hand-made layers pin down truncation, rounding, clipping and grid placement. The
 * closing tests stamp a short generated clip, first in memory, where the result is exact, then
 * through process_video, where lossy encoding calls for a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <vector>

#include <QColor>
#include <QImage>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/pipeline/video_engine.h"
#include "core/watermark/watermark.h"
#include "support/jobs.h"
#include "support/test_media.h"
#include "watermark_test_util.h"

using core::_finish_layer;
using core::AddWatermarkSettings;
using core::build_layers;
using core::composite_layer;
using core::grid_center;
using core::ImageWatermark;
using core::render_image_layer;
using core::render_text_layer;
using core::TextWatermark;
using testing_support::TempDir;
using namespace watermark_test;

// ---- opacity and rotation ------------------------------------------------------

TEST(FinishLayer, OpacityScalesAlphaWithTruncation) {
    // The percentage is cut to a whole number and held within 0 to 100 before it scales alpha, and
    // the product is cut as well. So 33.9 counts as 33 and 255 x 0.33 = 84.15 gives 84, while 3 x
    // 0.5 = 1.5 gives 1. NaN counts as 0.
    struct Case {
        double opacity;
        uchar alpha_in;
        uchar alpha_out;
    } cases[] = {
        {50, 255, 127}, {50, 3, 1},      {100, 200, 200}, {0, 255, 0},   {150, 90, 90},
        {-5, 255, 0},   {33.9, 255, 84}, {99, 1, 0},      {NAN, 255, 0},
    };
    for (const auto& c : cases) {
        const cv::Mat out = _finish_layer(solid_rgba(3, 2, {9, 8, 7, c.alpha_in}), c.opacity, 0);
        ASSERT_EQ(out.size(), cv::Size(3, 2));
        // The colour must survive even where alpha drops to 0; opacity touches the fourth channel
        // only.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(out.at<cv::Vec4b>(y, x), cv::Vec4b(9, 8, 7, c.alpha_out)) << c.opacity;
    }
}

TEST(FinishLayer, TinyAnglesLeaveTheLayerUnrotated) {
    cv::Mat img(40, 100, CV_8UC4);
    // Random pixels make any resampling or shift visible in the comparison.
    cv::randu(img, 0, 256);
    // The limit is inclusive: 0.01 degrees in either direction still returns the pixels as they
    // were, while 0.02 below goes through the rotation.
    for (double deg : {0.0, 0.005, -0.01, 0.01})
        EXPECT_TRUE(same(_finish_layer(img, 100, deg), img));
    EXPECT_FALSE(same(_finish_layer(img, 100, 0.02), img));
}

TEST(FinishLayer, QuarterTurnClockwisePutsTheTopEdgeOnTheRight) {
    // A wide layer with one marked edge shows both the swap of width and height and the direction
    // of the turn.
    cv::Mat img = solid_rgba(100, 40, {0, 0, 255, 255});
    img.row(0).setTo(cv::Scalar(255, 0, 0, 255));  // red top edge
    const cv::Mat turned = _finish_layer(img, 100, 90);
    ASSERT_EQ(turned.size(), cv::Size(40, 100));
    for (int y = 0; y < 100; ++y) {
        // The exact colours also show that a quarter turn moves pixels without blending
        // neighbours: the one-pixel edge fills column 39 and nothing spreads into it.
        EXPECT_EQ(turned.at<cv::Vec4b>(y, 39), cv::Vec4b(255, 0, 0, 255));
        EXPECT_EQ(turned.at<cv::Vec4b>(y, 0), cv::Vec4b(0, 0, 255, 255));
    }
    // A negative angle turns anticlockwise, so the top edge ends up on the left.
    const cv::Mat left = _finish_layer(img, 100, -90);
    ASSERT_EQ(left.size(), cv::Size(40, 100));
    EXPECT_EQ(left.at<cv::Vec4b>(50, 0), cv::Vec4b(255, 0, 0, 255));
    // A half turn keeps the size and puts the top edge on the bottom row, 39.
    const cv::Mat half = _finish_layer(img, 100, 180);
    ASSERT_EQ(half.size(), cv::Size(100, 40));
    EXPECT_EQ(half.at<cv::Vec4b>(39, 50), cv::Vec4b(255, 0, 0, 255));
}

TEST(FinishLayer, OtherAnglesGrowTheCanvasToHoldTheTurnedCorners) {
    for (const auto& [w, h, deg] : {std::tuple{100, 40, 30.0},
                                    {101, 37, -45.0},
                                    {60, 60, 12.5},
                                    {7, 300, 170.0},
                                    {33, 33, -100.0}}) {
        const cv::Mat src = solid_rgba(w, h, {255, 0, 0, 255});
        const cv::Mat out = _finish_layer(src, 100, deg);
        // Corners turned clockwise about the centre, in pixel-edge coordinates.
        const double r = deg * M_PI / 180, c = std::cos(r), s = std::sin(r);
        // The limits start far outside any corner, so the first corner replaces them all.
        double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
        for (const auto& [px, py] :
             {std::pair{0.0, 0.0}, {1.0 * w, 0.0}, {1.0 * w, 1.0 * h}, {0.0, 1.0 * h}}) {
            const double dx = px - w / 2.0, dy = py - h / 2.0;
            // With y pointing down, this form turns clockwise. At 90 degrees the middle of the top
            // edge, dx = 0 and dy = -h / 2, moves to x = w / 2 + h / 2, which is to the right of
            // the centre.
            x0 = std::min(x0, w / 2.0 + c * dx - s * dy);
            x1 = std::max(x1, w / 2.0 + c * dx - s * dy);
            y0 = std::min(y0, h / 2.0 + s * dx + c * dy);
            y1 = std::max(y1, h / 2.0 + s * dx + c * dy);
        }
        // The bounds are rounded outwards so that no corner is cut off. For 100 x 40 at 30
        // degrees, x runs from -3.30 to 103.30, widened to -4 and 104, which makes 108 columns; y
        // runs from -22.32 to 62.32, which makes 86 rows.
        EXPECT_EQ(out.cols, static_cast<int>(std::ceil(x1) - std::floor(x0))) << deg;
        EXPECT_EQ(out.rows, static_cast<int>(std::ceil(y1) - std::floor(y0))) << deg;
        // The content stays centred and the corners of the canvas are transparent.
        const cv::Moments m = cv::moments(alpha_of(out));
        // The alpha-weighted mean gives the centre in pixel indexes, so the middle of n columns is
        // (n - 1) / 2. One pixel of slack covers the outward rounding of the canvas.
        EXPECT_NEAR(m.m10 / m.m00, (out.cols - 1) / 2.0, 1.0) << deg;
        EXPECT_NEAR(m.m01 / m.m00, (out.rows - 1) / 2.0, 1.0) << deg;
        EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0)) << deg;
        // The area of opaque ink is kept.
        EXPECT_NEAR(cv::sum(alpha_of(out))[0] / 255.0, w * h, 0.03 * w * h) << deg;
    }
}

TEST(FinishLayer, TurningDoesNotBleedTheColourOfTransparentPixels) {
    // Opaque red square on a transparent background whose hidden colour is green.
    cv::Mat img = solid_rgba(60, 60, {0, 255, 0, 0});
    img(cv::Rect(15, 15, 30, 30)).setTo(cv::Scalar(255, 0, 0, 255));
    // Interpolating straight colours would mix the hidden green into the square's edge pixels. The
    // checks below ask for nearly pure red even where alpha is only partial.
    const cv::Mat out = _finish_layer(img, 100, 33);
    int visible = 0;
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const cv::Vec4b p = out.at<cv::Vec4b>(y, x);
            if (p[3] < 8) continue;  // too faint for the colour to be meaningful
            ++visible;
            EXPECT_GE(p[0], 240) << x << ',' << y;
            EXPECT_LE(p[1], 15) << x << ',' << y;
        }
    // The square has 900 pixels, so this makes sure the loop above really checked most of it and
    // did not skip everything as too faint.
    EXPECT_GT(visible, 800);
}

// ---- compositing -------------------------------------------------------------

TEST(Composite, CentreRoundsHalvesToEven) {
    struct Case {
        int frame_w;
        double fx;
        int column;  // -1: off the frame
    } cases[] = {
        {101, 0.5, 50},                   // 50.5 -> 50
        {103, 0.5, 52},                   // 51.5 -> 52
        {100, 0.5, 50},  {8, 0.3125, 2},  // 2.5 -> 2
        {8, 0.4375, 4},                   // 3.5 -> 4
        {8, 0.9375, -1},                  // 7.5 -> 8, just past the last column
        {8, 0.3, 2},                      // 2.4 -> 2
    };
    for (const auto& c : cases) {
        cv::Mat frame(5, c.frame_w, CV_8UC3, cv::Scalar(0, 0, 0));
        // Half of a one-pixel layer is 0 in whole numbers, so the lit pixel marks the rounded
        // centre itself.
        composite_layer(frame, solid_rgba(1, 1, {255, 255, 255, 255}), c.fx, 0.5);
        // findNonZero takes a single channel, so the frame is reduced to grey first.
        cv::Mat gray;
        cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
        std::vector<cv::Point> hit;
        cv::findNonZero(gray, hit);
        if (c.column < 0) {
            EXPECT_TRUE(hit.empty()) << c.frame_w << ' ' << c.fx;
            continue;
        }
        ASSERT_EQ(hit.size(), 1u) << c.frame_w << ' ' << c.fx;
        EXPECT_EQ(hit[0].x, c.column) << c.frame_w << ' ' << c.fx;
        EXPECT_EQ(hit[0].y, 2);  // 0.5 x 5 = 2.5 -> 2
    }
}

TEST(Composite, LayerTopLeftIsCentreMinusHalfSize) {
    cv::Mat frame(20, 20, CV_8UC3, cv::Scalar(0, 0, 0));
    // The odd width shows that the half is a whole-number division: 5 / 2 = 2 puts the left edge
    // at 10 - 2 = 8, and 4 / 2 = 2 does the same for the top.
    composite_layer(frame, solid_rgba(5, 4, {255, 255, 255, 255}), 0.5, 0.5);
    std::vector<cv::Point> nz;
    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    cv::findNonZero(gray, nz);
    EXPECT_EQ(cv::boundingRect(nz), cv::Rect(10 - 2, 10 - 2, 5, 4));
}

TEST(Composite, BlendsInSinglePrecisionAndTruncates) {
    // Straight alpha, R G B order in the layer, B G R in the frame.
    const uchar r = 200, g = 101, b = 3;
    // Covers both ends, their neighbours and values between, where truncation shows.
    for (int alpha : {0, 1, 77, 128, 200, 254, 255}) {
        cv::Mat frame(3, 3, CV_8UC3, cv::Scalar(10, 20, 255));
        composite_layer(frame, solid_rgba(1, 1, {r, g, b, static_cast<uchar>(alpha)}), 0.5, 0.5);
        // Kept in float on purpose: a double sum could fall on the other side of a whole number
        // and truncate to a different byte.
        const float a = static_cast<float>(alpha) / 255.0f;
        // For alpha 128, layer red 200 over frame red 255 gives 100.39 + 127.0 = 227.39, so 227.
        const auto mix = [&](float c, float f) {
            return static_cast<uchar>(std::clamp(c * a + f * (1.0f - a), 0.0f, 255.0f));
        };
        // 0.5 x 3 = 1.5 rounds to 2.
        EXPECT_EQ(frame.at<cv::Vec3b>(2, 2), cv::Vec3b(mix(b, 10), mix(g, 20), mix(r, 255)))
            << alpha;
        // Only the overlap is touched.
        EXPECT_EQ(frame.at<cv::Vec3b>(1, 1), cv::Vec3b(10, 20, 255));
        EXPECT_EQ(frame.at<cv::Vec3b>(2, 1), cv::Vec3b(10, 20, 255));
    }
}

TEST(Composite, EveryAlphaOfAWideLayerBlendsByTheSameFormula) {
    // Wide rows take the vectorised path; every alpha and colour must still come
    // out exactly as the per-pixel formula says, up to the clipped edges.
    cv::Mat layer(7, 333, CV_8UC4);
    cv::randu(layer, 0, 256);
    // Row 3 steps through the alpha values in order. At fx = 0.5 the visible columns are 16 to
    // 316, which still include all 256 of them despite the clipping.
    for (int x = 0; x < layer.cols; ++x) layer.at<cv::Vec4b>(3, x)[3] = static_cast<uchar>(x % 256);
    layer.row(5).setTo(cv::Scalar(9, 9, 9, 0));  // a wholly transparent row
    for (double fx : {0.5, 0.02, 0.97}) {
        cv::Mat frame(9, 301, CV_8UC3);
        cv::randu(frame, 0, 256);
        // A deep copy is needed: copying a cv::Mat by assignment shares its pixels, and the blend
        // would then alter the reference too.
        const cv::Mat before = frame.clone();
        composite_layer(frame, layer, fx, 0.5);
        // Repeats the placement rule: centre rounded half to even, minus the whole-number half of
        // the layer. At fx = 0.5, 150.5 rounds to 150 and left is 150 - 166 = -16, so the layer
        // overhangs both sides.
        const int left = static_cast<int>(std::nearbyint(fx * 301)) - 333 / 2;
        // 4.5 rounds to 4, so top is 1 and the seven rows cover frame rows 1 to 7. Rows 0 and 8
        // must stay as they were.
        const int top = static_cast<int>(std::nearbyint(0.5 * 9)) - 7 / 2;
        for (int y = 0; y < frame.rows; ++y)
            for (int x = 0; x < frame.cols; ++x) {
                const int lx = x - left, ly = y - top;
                // Starts from the old pixel, which is also the final answer outside the layer.
                cv::Vec3b want = before.at<cv::Vec3b>(y, x);
                if (lx >= 0 && lx < layer.cols && ly >= 0 && ly < layer.rows) {
                    const cv::Vec4b p = layer.at<cv::Vec4b>(ly, lx);
                    const float a = static_cast<float>(p[3]) / 255.0f;
                    for (int c = 0; c < 3; ++c) {
                        // Index 2 - c maps the frame's B, G, R onto the layer's R, G, B.
                        const float v = static_cast<float>(p[2 - c]) * a +
                                        static_cast<float>(want[c]) * (1.0f - a);
                        want[c] = static_cast<uchar>(std::clamp(v, 0.0f, 255.0f));
                    }
                }
                ASSERT_EQ(frame.at<cv::Vec3b>(y, x), want) << fx << ": " << x << ',' << y;
            }
    }
}

TEST(Composite, LayersAreClippedAtTheFrameEdges) {
    // A 10-pixel-wide layer whose column i has red value 100 + i.
    cv::Mat layer(4, 10, CV_8UC4);
    // The red value names its column, so a frame pixel tells which part of the layer landed there.
    for (int x = 0; x < 10; ++x) layer.col(x).setTo(cv::Scalar(100 + x, 0, 0, 255));
    const cv::Mat blank(8, 30, CV_8UC3, cv::Scalar(1, 1, 1));

    cv::Mat left = blank.clone();
    // The centre is column 0 and the left edge is -5, so frame column 0 shows layer column 5, with
    // red 105.
    composite_layer(left, layer, 0.0, 0.5);  // only the right half shows
    for (int x = 0; x < 5; ++x) EXPECT_EQ(left.at<cv::Vec3b>(4, x)[2], 105 + x) << x;
    EXPECT_EQ(left.at<cv::Vec3b>(4, 5), cv::Vec3b(1, 1, 1));

    cv::Mat right = blank.clone();
    composite_layer(right, layer, 1.0, 0.5);  // centre 30: columns 25..29 get layer 0..4
    for (int x = 25; x < 30; ++x) EXPECT_EQ(right.at<cv::Vec3b>(4, x)[2], 100 + x - 25) << x;

    cv::Mat top = blank.clone();
    // The centre is row 0 and the top edge is -2, so layer rows 2 and 3 land on frame rows 0 and
    // 1. Column 15 is the centre column and shows layer column 5.
    composite_layer(top, layer, 0.5, 0.0);  // rows 0..1 get the lower half
    EXPECT_EQ(top.at<cv::Vec3b>(1, 15)[2], 105);
    EXPECT_EQ(top.at<cv::Vec3b>(2, 15), cv::Vec3b(1, 1, 1));

    // Centred beyond 1 + half its width (or far away): nothing shows.
    for (const auto& [fx, fy] : {std::pair{1.0 + 5.0 / 30 + 0.01, 0.5},
                                 {-0.2, 0.5},
                                 {0.5, 1.5},
                                 {0.5, -0.3},
                                 {1e12, 0.5},
                                 {NAN, 0.5},
                                 {0.5, INFINITY}}) {
        // The first pair is a near miss: 1.1767 x 30 = 35.3 rounds to 35, so the left edge is 30,
        // one past the last column. The huge, NaN and infinite centres do not fit an int and must
        // count as off the frame.
        cv::Mat f = blank.clone();
        composite_layer(f, layer, fx, fy);
        EXPECT_TRUE(same(f, blank)) << fx << ',' << fy;
    }
}

TEST(Composite, TransparentOrMissingLayersLeaveTheFrameUntouched) {
    cv::Mat frame(20, 20, CV_8UC3);
    cv::randu(frame, 0, 256);
    const cv::Mat before = frame.clone();
    // Strong red with zero alpha: colour alone must leave no trace. The next two calls cover an
    // empty image, passed directly and inside a default Layer.
    composite_layer(frame, solid_rgba(8, 8, {255, 0, 0, 0}), 0.5, 0.5);
    composite_layer(frame, cv::Mat(), 0.5, 0.5);
    composite_layer(frame, core::Layer{});
    EXPECT_TRUE(same(frame, before));
    // The Layer overload uses the layer's own placement.
    composite_layer(frame, core::Layer{solid_rgba(1, 1, {255, 255, 255, 255}), 0.1, 0.2});
    // 0.1 x 20 = 2 is the column and 0.2 x 20 = 4 the row; at() takes the row first.
    EXPECT_EQ(frame.at<cv::Vec3b>(4, 2), cv::Vec3b(255, 255, 255));
}

// ---- grid positions ------------------------------------------------------------

TEST(GridCenter, KeysPlaceTheLayerWithTheMargins) {
    // The centre's distance from the near edge is the margin plus half the layer's share: 0.14
    // across and 0.11 down. The far edges mirror it, so "br" is 0.86 and 0.89.
    const double hx = 0.04 + 0.1, hy = 0.06 + 0.05;  // layer 0.2 x 0.1 of the frame
    // The two axes are resolved separately, and one without a known letter falls back to the
    // middle: "bz" is at the bottom with x = 0.5, and "zr" is on the right with y = 0.5. Capitals
    // are not recognised, so "BR" is the centre.
    struct Case {
        std::string key;
        double fx;
        double fy;
    } cases[] = {
        {"tl", hx, hy},     {"tc", 0.5, hy},     {"tr", 1 - hx, hy},  {"cl", hx, 0.5},
        {"cc", 0.5, 0.5},   {"cr", 1 - hx, 0.5}, {"bl", hx, 1 - hy},  {"bc", 0.5, 1 - hy},
        {"br", 0.86, 0.89}, {"", 0.5, 0.5},      {"b", 0.5, 1 - hy},  {"t", 0.5, hy},
        {"xx", 0.5, 0.5},   {"bz", 0.5, 1 - hy}, {"zr", 1 - hx, 0.5}, {"BR", 0.5, 0.5},
    };
    for (const auto& c : cases) {
        const auto [fx, fy] = grid_center(c.key, 0.2, 0.1);
        EXPECT_NEAR(fx, c.fx, 1e-12) << '"' << c.key << '"';
        EXPECT_NEAR(fy, c.fy, 1e-12) << '"' << c.key << '"';
    }
    // Three rows by three columns.
    EXPECT_EQ(std::size(core::GRID_KEYS), 9u);
}

// ---- building the layers of a video ------------------------------------------------

TEST(BuildLayers, EngineDefaultsOfTheSettingsRecord) {
    // Both kinds start disabled and without content or path, so a fresh record gives no layer.
    // They differ in place: text starts in the middle, an image near the bottom.
    const TextWatermark t;
    EXPECT_FALSE(t.enabled);
    EXPECT_TRUE(t.content.empty());
    EXPECT_TRUE(t.font_path.empty());
    EXPECT_EQ(t.size_pct, 8);
    EXPECT_EQ(t.color, (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(t.opacity, 100);
    EXPECT_EQ(t.rotation, 0);
    EXPECT_EQ(t.fx, 0.5);
    EXPECT_EQ(t.fy, 0.5);
    const ImageWatermark i;
    EXPECT_FALSE(i.enabled);
    EXPECT_TRUE(i.path.empty());
    EXPECT_EQ(i.scale_pct, 25);
    EXPECT_EQ(i.opacity, 100);
    EXPECT_EQ(i.rotation, 0);
    EXPECT_EQ(i.fx, 0.5);
    EXPECT_EQ(i.fy, 0.9);
}

TEST(BuildLayers, OnlyEnabledUsableEntriesGiveLayersTextFirst) {
    TempDir dir;
    // The height of 301 does not divide evenly, so the scaled size checked below also tests
    // rounding: 301 x 160 / 400 = 120.4 gives 120.
    write_png(dir.file("logo.png"), solid_rgba(400, 301, {0, 0, 255, 255}));
    const std::string font = DEJAVU_DIR + "DejaVuSerif.ttf";

    // A null pointer and a record with neither text nor image both mean that there is nothing to
    // draw.
    EXPECT_TRUE(build_layers(nullptr, 640, 480).empty());
    AddWatermarkSettings s;
    EXPECT_TRUE(build_layers(&s, 640, 480).empty());

    s.text = TextWatermark{};
    s.text->content = "Clearframe";
    s.text->font_path = font;
    EXPECT_TRUE(build_layers(&s, 640, 480).empty());  // not enabled
    s.text->enabled = true;
    s.text->content = " \n\t ";
    EXPECT_TRUE(build_layers(&s, 640, 480).empty());  // blank content

    s.image = ImageWatermark{};
    s.image->enabled = true;
    // An image that cannot be read is left out of the result; it does not make the call fail.
    s.image->path = dir.file("missing.png");
    EXPECT_TRUE(build_layers(&s, 640, 480).empty());

    s.text->content = "Clearframe";
    s.text->size_pct = 8;
    s.text->fx = 0.2;
    s.text->fy = 0.3;
    s.text->opacity = 60;
    s.text->rotation = 10;
    s.image->path = dir.file("logo.png");
    s.image->fx = 0.7;
    s.image->fy = 0.8;
    // Width and height differ on purpose: text size follows the height and image scale the width,
    // so mixing them up would change the sizes checked below.
    const auto layers = build_layers(&s, 640, 1080);
    ASSERT_EQ(layers.size(), 2u);
    // Text first: 8 % of 1080 = 86.4 pixels.
    EXPECT_TRUE(same(layers[0].rgba, *render_text_layer("Clearframe", font, 86.4, WHITE, 60, 10)));
    EXPECT_EQ(layers[0].fx, 0.2);
    EXPECT_EQ(layers[0].fy, 0.3);
    // Then the image at 25 % of 640.
    EXPECT_EQ(layers[1].rgba.size(), cv::Size(160, 120));
    EXPECT_EQ(layers[1].fx, 0.7);
    EXPECT_EQ(layers[1].fy, 0.8);

    // Disabling the text leaves the image layer alone, so the two are independent.
    s.text->enabled = false;
    ASSERT_EQ(build_layers(&s, 640, 1080).size(), 1u);
}

// ---- a stamped clip ------------------------------------------------------------------

namespace {

// Checks that every frame shows the opaque logo colour (B, G, R) over `logo`
// and the text colour somewhere inside `text_area`, and that an area far from
// both still matches the unstamped source frame.
void expect_stamped(const std::vector<cv::Mat>& stamped, const std::vector<cv::Mat>& source,
                    cv::Rect logo, cv::Vec3b logo_bgr, cv::Rect text_area, int tolerance) {
    // An empty list would pass the loop below without checking a single frame.
    ASSERT_FALSE(stamped.empty());
    ASSERT_EQ(stamped.size(), source.size());
    for (std::size_t i = 0; i < stamped.size(); ++i) {
        const cv::Mat& f = stamped[i];
        for (int y = logo.y; y < logo.br().y; ++y)
            for (int x = logo.x; x < logo.br().x; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(f.at<cv::Vec3b>(y, x)[c], logo_bgr[c], tolerance)
                        << "frame " << i << " at " << x << ',' << y;
        cv::Mat white;
        // Counts nearly white pixels instead of matching glyph shapes, so the check does not
        // depend on the font in use.
        cv::inRange(f(text_area), cv::Scalar::all(255 - tolerance), cv::Scalar::all(255), white);
        EXPECT_GT(cv::countNonZero(white), 50) << "frame " << i;
        // The top-left corner lies clear of the text area, which starts at column 60 in the
        // callers, and of the logo.
        const cv::Rect far(0, 0, 40, 30);
        cv::Mat diff;
        cv::absdiff(f(far), source[i](far), diff);
        // Zero tolerance means no encoding took place, so even the largest difference must be
        // zero.
        if (tolerance == 0) {
            EXPECT_EQ(cv::norm(diff, cv::NORM_INF), 0) << "frame " << i;
        } else {  // after a lossy encode sharp edges may move a little; the mean may not
            const cv::Scalar m = cv::mean(diff);
            EXPECT_LE((m[0] + m[1] + m[2]) / 3, 3.0) << "frame " << i;
        }
    }
}

// For the 320 x 240 clips below, the text is 15 % of 240 = 36 pixels high and centred at (160,
// 48), away from the logo at (240, 180).
AddWatermarkSettings clip_settings(const std::string& logo_path) {
    AddWatermarkSettings s;
    s.text = TextWatermark{};
    s.text->enabled = true;
    s.text->content = "Stamped";
    s.text->size_pct = 15;
    s.text->fx = 0.5;
    s.text->fy = 0.2;
    s.image = ImageWatermark{};
    s.image->enabled = true;
    s.image->path = logo_path;
    s.image->scale_pct = 25;
    s.image->fx = 0.75;
    s.image->fy = 0.75;
    return s;
}

// A logo with a transparent border around an opaque blue core.
void write_logo(const std::string& path) {
    // The core leaves a border of 8 pixels on each side, (64 - 48) / 2.
    cv::Mat logo = solid_rgba(64, 64, {0, 0, 0, 0});
    // Given in R, G, B, A order, so the frames show it as B, G, R = (230, 40, 20).
    logo(cv::Rect(8, 8, 48, 48)).setTo(cv::Scalar(20, 40, 230, 255));
    write_png(path, logo);
}

}  // namespace

TEST(StampedClip, LayersBuiltOnceAreBlendedOntoEveryDecodedFrame) {
    TempDir dir;
    const std::string clip = dir.file("clip.mp4");
    testing_support::ClipSpec clip_opts;
    clip_opts.width = 320;
    clip_opts.height = 240;
    clip_opts.seconds = 0.5;
    clip_opts.rate = 10;
    testing_support::make_clip(clip, clip_opts);
    const std::string logo = dir.file("logo.png");
    write_logo(logo);

    const std::vector<cv::Mat> source = testing_support::decode_frames(clip);
    // 0.5 seconds at 10 frames a second make five frames.
    ASSERT_EQ(source.size(), 5u);
    const AddWatermarkSettings s = clip_settings(logo);
    const std::vector<core::Layer> layers = build_layers(&s, 320, 240);
    ASSERT_EQ(layers.size(), 2u);
    // The logo is 25 % of 320 = 80 pixels, centred at (240, 180); its opaque core
    // is 48 / 64 of it.
    ASSERT_EQ(layers[1].rgba.size(), cv::Size(80, 80));
    // The scaled logo starts at (240 - 40, 180 - 40) = (200, 140). Its core begins 10 pixels in
    // and is 60 wide; the checked square begins 16 in and is 48 wide, which keeps it 6 pixels
    // inside the core on each side.
    std::vector<cv::Mat> stamped;
    for (const cv::Mat& frame : source) {
        // Stamping a copy keeps the source frame intact for the later comparison.
        cv::Mat f = frame.clone();
        for (const core::Layer& layer : layers) composite_layer(f, layer);
        stamped.push_back(f);
    }
    // Away from the soft edge of the scaled logo its colour is exact.
    expect_stamped(stamped, source, cv::Rect(200 + 16, 140 + 16, 48, 48), cv::Vec3b(230, 40, 20),
                   cv::Rect(60, 10, 200, 80), 0);
}

// End to end through the pipeline: layers rendered once, stamped on every frame.
TEST(StampedClip, PipelineStampsTextAndLogoIntoTheOutput) {
    TempDir dir;
    const std::string clip = dir.file("clip.mp4");
    testing_support::ClipSpec clip_opts;
    clip_opts.width = 320;
    clip_opts.height = 240;
    clip_opts.seconds = 0.5;
    clip_opts.rate = 10;
    testing_support::make_clip(clip, clip_opts);
    const std::string logo = dir.file("logo.png");
    write_logo(logo);
    // The same clip size and settings as in the in-memory test, so the same areas of the frame can
    // be checked.
    const AddWatermarkSettings s = clip_settings(logo);
    const std::string out = dir.file("out.mp4");
    const core::Result r = core::process_video(testing_support::make_job(
        clip, out, {}, core::RemovalMode::blur, 50, core::Quality::high, std::nullopt,
        std::make_shared<const core::AddWatermarkSettings>(s)));
    // Stops here on failure, with the pipeline's own message, since there would be no finished
    // output to decode.
    ASSERT_TRUE(r.ok) << r.error;
    // H.264 at CRF 18 is lossy: allow a small error, and stay clear of the logo's
    // soft edge.
    expect_stamped(testing_support::decode_frames(out), testing_support::decode_frames(clip),
                   cv::Rect(200 + 16, 140 + 16, 48, 48), cv::Vec3b(230, 40, 20),
                   cv::Rect(60, 10, 200, 80), 24);
}
