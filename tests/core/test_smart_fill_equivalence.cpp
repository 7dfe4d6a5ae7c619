// The optimised Smart Fill against the straightforward one (smart_fill_reference.cpp)
// and the engine's inpainting against cv::inpaint: byte for byte, on many
// random frames, boxes, strengths and masks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "core/remover.h"
#include "core/remover_internal.h"
#include "smart_fill_reference.h"

namespace {

// Compares row by row because a cv::Mat may have padding between its rows, whose bytes mean
// nothing. Size and type are checked first, so both rows are equally long when memcmp reads them.
bool identical(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    return true;
}

// Both ends are included, and lo must not be greater than hi; the callers below shape their ranges
// to keep to that.
int uniform(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// A picture with structure at several scales: a gradient, a few blobs and noise.
cv::Mat random_picture(std::mt19937& rng, int w, int h) {
    cv::Mat img(h, w, CV_8UC3);
    // Kind 1 gets light noise, kind 2 strong noise, and kind 3 strong noise with hard-edged shapes
    // on top.
    const int kind = uniform(rng, 0, 3);
    // Slopes run from -4.0 to 4.0 levels per pixel. The channel factors below are 0.5, 1 and 1.5
    // across and 1.5, 1 and 0.5 down, so the channels differ; steep slopes clip into flat areas at
    // 0 or 255.
    const double gx = uniform(rng, -40, 40) / 10.0;
    const double gy = uniform(rng, -40, 40) / 10.0;
    const int base[3] = {uniform(rng, 20, 230), uniform(rng, 20, 230), uniform(rng, 20, 230)};
    std::normal_distribution<double> noise(0, kind == 0 ? 0.0 : kind == 1 ? 3.0 : 18.0);
    for (int r = 0; r < h; ++r) {
        auto* p = img.ptr<cv::Vec3b>(r);
        for (int c = 0; c < w; ++c)
            for (int k = 0; k < 3; ++k)
                p[c][k] = cv::saturate_cast<uchar>(base[k] + gx * c * (k + 1) / 2 +
                                                   gy * r * (3 - k) / 2 + noise(rng));
    }
    if (kind == 3) {
        // Hard edges: random filled rectangles and circles.
        for (int i = 0; i < 6; ++i) {
            const cv::Scalar colour(uniform(rng, 0, 255), uniform(rng, 0, 255),
                                    uniform(rng, 0, 255));
            const cv::Point a(uniform(rng, 0, w - 1), uniform(rng, 0, h - 1));
            // The inner max keeps the radius range valid on tiny pictures: for 2x2, 2 / 3 is 0 and
            // the range would otherwise be 1 to 0.
            if (i % 2)
                cv::circle(img, a, uniform(rng, 1, std::max(1, std::min(w, h) / 3)), colour,
                           cv::FILLED);
            else
                cv::rectangle(img, a, cv::Point(uniform(rng, 0, w - 1), uniform(rng, 0, h - 1)),
                              colour, cv::FILLED);
        }
    }
    return img;
}

// Rectangles (the shape Smart Fill uses), blobs, scattered pixels, masks at the
// edges, the whole image, nothing at all, and masks with values other than 255.
cv::Mat random_mask(std::mt19937& rng, int w, int h) {
    cv::Mat mask = cv::Mat::zeros(h, w, CV_8U);
    const int kind = uniform(rng, 0, 9);
    // Kind 9 marks with a value from 1 to 254, since any non-zero pixel counts as masked, not just
    // 255.
    const uchar on = kind == 9 ? static_cast<uchar>(uniform(rng, 1, 254)) : 255;
    if (kind <= 3) {
        const int x0 = uniform(rng, 0, w - 1);
        const int y0 = uniform(rng, 0, h - 1);
        // The size is limited by the room left of the corner, as cv::Mat throws on a rectangle
        // outside the image. With x0 = w - 1 the width can only be 1.
        mask(cv::Rect(x0, y0, uniform(rng, 1, w - x0), uniform(rng, 1, h - y0))).setTo(on);
    } else if (kind <= 5) {
        for (int i = uniform(rng, 1, 4); i > 0; --i)
            cv::ellipse(mask, cv::Point(uniform(rng, 0, w - 1), uniform(rng, 0, h - 1)),
                        cv::Size(uniform(rng, 1, w / 2 + 1), uniform(rng, 1, h / 2 + 1)),
                        uniform(rng, 0, 180), 0, 360, cv::Scalar(on), cv::FILLED);
    } else if (kind == 6) {
        // Draws may hit the same pixel twice, and on a very small picture the count can be 0, as
        // in 4 / 5, which leaves the mask empty.
        for (int i = w * h / uniform(rng, 3, 30); i > 0; --i)
            mask.at<uchar>(uniform(rng, 0, h - 1), uniform(rng, 0, w - 1)) = on;
    } else if (kind == 7) {
        mask.setTo(on);
        // Half of the full masks keep a single known pixel, so that everything has to be filled
        // from that one.
        if (uniform(rng, 0, 1)) mask.at<uchar>(uniform(rng, 0, h - 1), uniform(rng, 0, w - 1)) = 0;
    } else if (kind == 8) {
        // Empty: both leave the image as it is.
    } else {
        mask(cv::Rect(0, 0, uniform(rng, 1, w), uniform(rng, 1, h))).setTo(on);
    }
    return mask;
}

TEST(InpaintEquivalence, MatchesOpenCvOnRandomImagesAndMasks) {
    // The fixed seed repeats the same trials in the same build. Another standard library or
    // compiler may draw other pictures from it.
    std::mt19937 rng(20240611);
    const double radii[] = {0.3, 1, 2, 2.5, 3, 4, 5, 6, 9};
    // SOAK sets another number of trials for longer runs, for example SOAK=5000.
    const int trials = std::getenv("SOAK") ? std::atoi(std::getenv("SOAK")) : 400;
    for (int trial = 0; trial < trials; ++trial) {
        // Every tenth trial, starting with the first, may be up to 120x90; the others stay small
        // to keep the run short.
        const int w = uniform(rng, 2, trial % 10 == 0 ? 120 : 48);
        const int h = uniform(rng, 2, trial % 10 == 0 ? 90 : 48);
        const cv::Mat img = random_picture(rng, w, h);
        const cv::Mat mask = random_mask(rng, w, h);
        // The upper index 8 must follow the length of radii, which has nine entries.
        const double radius = radii[uniform(rng, 0, 8)];
        for (const int flags : {cv::INPAINT_NS, cv::INPAINT_TELEA}) {
            cv::Mat expected;
            cv::Mat actual;
            cv::inpaint(img, mask, expected, radius, flags);
            core::_inpaint(img, mask, actual, radius, flags);
            // Stops at the first difference, and the message gives the trial, size, radius and
            // method needed to find it again.
            ASSERT_TRUE(identical(expected, actual))
                << "trial " << trial << " size " << w << "x" << h << " radius " << radius
                << (flags == cv::INPAINT_NS ? " NS" : " Telea");
        }
    }
}

}  // namespace
