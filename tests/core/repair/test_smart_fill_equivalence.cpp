// The optimised Smart Fill against the straightforward one (smart_fill_reference.cpp)
// and the engine's inpainting against cv::inpaint: byte for byte, on many
// random frames, boxes, strengths and masks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "core/media/video_info.h"
#include "core/repair/remover.h"
#include "core/repair/remover_internal.h"
#include "smart_fill_reference.h"
#include "support/test_media.h"

namespace {

// CLEARFRAME_EQUIVALENCE_SOAK=N multiplies the number of random trials by N
// for a long run by hand.
int soak_trials(int normal) {
    const char* soak = std::getenv("CLEARFRAME_EQUIVALENCE_SOAK");
    return soak ? normal * std::max(1, std::atoi(soak)) : normal;
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    return true;
}

int uniform(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// A picture with structure at several scales: a gradient, a few blobs and noise.
cv::Mat random_picture(std::mt19937& rng, int w, int h) {
    cv::Mat img(h, w, CV_8UC3);
    const int kind = uniform(rng, 0, 3);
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
    const uchar on = kind == 9 ? static_cast<uchar>(uniform(rng, 1, 254)) : 255;
    if (kind <= 3) {
        const int x0 = uniform(rng, 0, w - 1);
        const int y0 = uniform(rng, 0, h - 1);
        mask(cv::Rect(x0, y0, uniform(rng, 1, w - x0), uniform(rng, 1, h - y0))).setTo(on);
    } else if (kind <= 5) {
        for (int i = uniform(rng, 1, 4); i > 0; --i)
            cv::ellipse(mask, cv::Point(uniform(rng, 0, w - 1), uniform(rng, 0, h - 1)),
                        cv::Size(uniform(rng, 1, w / 2 + 1), uniform(rng, 1, h / 2 + 1)),
                        uniform(rng, 0, 180), 0, 360, cv::Scalar(on), cv::FILLED);
    } else if (kind == 6) {
        for (int i = w * h / uniform(rng, 3, 30); i > 0; --i)
            mask.at<uchar>(uniform(rng, 0, h - 1), uniform(rng, 0, w - 1)) = on;
    } else if (kind == 7) {
        mask.setTo(on);
        if (uniform(rng, 0, 1)) mask.at<uchar>(uniform(rng, 0, h - 1), uniform(rng, 0, w - 1)) = 0;
    } else if (kind == 8) {
        // Empty: both leave the image as it is.
    } else {
        mask(cv::Rect(0, 0, uniform(rng, 1, w), uniform(rng, 1, h))).setTo(on);
    }
    return mask;
}

TEST(InpaintEquivalence, MatchesOpenCvOnRandomImagesAndMasks) {
    std::mt19937 rng(20240611);
    const double radii[] = {0.3, 1, 2, 2.5, 3, 4, 5, 6, 9};
    const int trials = soak_trials(400);
    for (int trial = 0; trial < trials; ++trial) {
        const int w = uniform(rng, 2, trial % 10 == 0 ? 120 : 48);
        const int h = uniform(rng, 2, trial % 10 == 0 ? 90 : 48);
        const cv::Mat img = random_picture(rng, w, h);
        const cv::Mat mask = random_mask(rng, w, h);
        const double radius = radii[uniform(rng, 0, 8)];
        for (const int flags : {cv::INPAINT_NS, cv::INPAINT_TELEA}) {
            cv::Mat expected;
            cv::Mat actual;
            cv::inpaint(img, mask, expected, radius, flags);
            core::_inpaint(img, mask, actual, radius, flags);
            ASSERT_TRUE(identical(expected, actual))
                << "trial " << trial << " size " << w << "x" << h << " radius " << radius
                << (flags == cv::INPAINT_NS ? " NS" : " Telea");
        }
    }
}

// Random frames of one scene: a picture with a stamped "logo" and a little
// frame-to-frame noise, so that consecutive frames differ as video does.
std::vector<cv::Mat> random_clip(std::mt19937& rng, int w, int h, int frames, cv::Rect logo) {
    const cv::Mat scene = random_picture(rng, w, h);
    std::vector<cv::Mat> out;
    for (int i = 0; i < frames; ++i) {
        cv::Mat f = scene.clone();
        cv::Mat jitter(h, w, CV_8UC3);
        cv::randu(jitter, cv::Scalar::all(0), cv::Scalar::all(uniform(rng, 1, 6)));
        cv::add(f, jitter, f);
        cv::rectangle(f, logo, cv::Scalar(250, 250, 250), cv::FILLED);
        out.push_back(f);
    }
    return out;
}

// Boxes anywhere: inside, on each edge, in the corners, tiny, thin, the whole frame.
cv::Rect random_box(std::mt19937& rng, int w, int h) {
    const int kind = uniform(rng, 0, 9);
    if (kind == 0) return {uniform(rng, 0, w - 1), uniform(rng, 0, h - 1), 1, 1};
    if (kind == 1) return {0, 0, w, h};
    const int bw = uniform(rng, 1, std::min(w, kind == 2 ? 12 : 130));
    const int bh = uniform(rng, 1, std::min(h, kind == 3 ? 12 : 90));
    int bx = uniform(rng, 0, w - bw);
    int by = uniform(rng, 0, h - bh);
    if (kind == 4) bx = 0;
    if (kind == 5) by = h - bh;
    if (kind == 6) {
        bx = w - bw;
        by = 0;
    }
    return {bx, by, bw, bh};
}

TEST(SmartFillEquivalence, MatchesTheStraightforwardVersionFrameByFrame) {
    std::mt19937 rng(777);
    const long long pads[] = {0, 0, 0, 0, 1, 3, 6, 30};
    // How often each branch ran: flat (no plane, no texture), Telea, no Telea.
    int flat = 0;
    int telea = 0;
    int busy = 0;
    const int sf_trials = soak_trials(60);
    for (int trial = 0; trial < sf_trials; ++trial) {
        const int w = uniform(rng, 24, trial % 6 == 0 ? 360 : 220);
        const int h = uniform(rng, 16, trial % 6 == 0 ? 240 : 160);
        const cv::Rect box = random_box(rng, w, h);
        const int strength = uniform(rng, 0, 100);
        const std::vector<cv::Mat> clip = random_clip(rng, w, h, 3, box);
        core::Tuning tuning;
        tuning.pad = pads[uniform(rng, 0, 7)];
        tuning.notex = uniform(rng, 0, 7) == 0;
        // Three frames in a row: the smoothed texture measure and the per-box
        // plans carry over from frame to frame.
        std::vector<cv::Mat> expected;
        core::RunState reference_run(tuning);
        for (const cv::Mat& f : clip) {
            expected.push_back(f.clone());
            reference::smart_fill_region(expected.back(), box.x, box.y, box.width, box.height,
                                         strength, reference_run);
        }
        core::RunState run(tuning);
        for (std::size_t i = 0; i < clip.size(); ++i) {
            cv::Mat actual = clip[i].clone();
            core::_smart_fill_region(actual, box.x, box.y, box.width, box.height, strength, &run);
            ASSERT_TRUE(identical(expected[i], actual))
                << "trial " << trial << " frame " << i << " " << w << "x" << h << " box " << box
                << " strength " << strength;
            const double m = run.texture.m(box.x, box.y, box.width, box.height).value();
            flat += m <= 0.02;
            telea += m < 0.8;
            busy += m >= 0.8;
        }
    }
    EXPECT_GE(flat, 5);
    EXPECT_GE(telea, 20);
    EXPECT_GE(busy, 20);
}

TEST(SmartFillEquivalence, SeveralBoxesTakeTurnsInOneFrame) {
    // More boxes than the per-thread plan cache holds, visited in turns.
    std::mt19937 rng(4242);
    const cv::Mat scene = random_picture(rng, 320, 200);
    std::vector<cv::Rect> boxes;
    for (int i = 0; i < 7; ++i) boxes.push_back(random_box(rng, 320, 200));
    boxes.push_back(boxes[2]);  // the same box twice: its m is blended twice
    cv::Mat expected = scene.clone();
    cv::Mat actual = scene.clone();
    core::RunState reference_run;
    for (int round = 0; round < 2; ++round)
        for (const cv::Rect& b : boxes)
            reference::smart_fill_region(expected, b.x, b.y, b.width, b.height, 70, reference_run);
    core::RunState run;
    for (int round = 0; round < 2; ++round)
        for (const cv::Rect& b : boxes)
            core::_smart_fill_region(actual, b.x, b.y, b.width, b.height, 70, &run);
    EXPECT_TRUE(identical(expected, actual));
}

TEST(SmartFillEquivalence, MatchesOnRealFootageWithTheBenchmarkBoxes) {
    // The boxes of the speed benchmark on real 1080p sky and on foliage, two
    // frames each.
    testing_support::TempDir dir;
    struct Case {
        const char* clip;
        std::vector<cv::Size> boxes;
    } cases[] = {
        {"overcast_sky_pine_1920x1080_hevc.mp4", {{40, 40}, {200, 80}, {400, 120}}},
        {"hikers_forest_trail_640x480.mp4", {{40, 40}, {200, 80}, {400, 120}}},
    };
    for (const Case& c : cases) {
        const std::string src = (testing_support::media_dir() / c.clip).string();
        const core::VideoInfo info = core::probe(src);
        ASSERT_TRUE(info.ok()) << info.error;
        const std::string raw = dir.file(std::string(c.clip) + ".bgr");
        ASSERT_EQ(testing_support::run_ffmpeg(
                      {"-i", src, "-frames:v", "2", "-f", "rawvideo", "-pix_fmt", "bgr24", raw}),
                  0);
        std::ifstream in(raw, std::ios::binary);
        std::vector<cv::Mat> frames;
        for (int i = 0; i < 2; ++i) {
            cv::Mat f(info.height, info.width, CV_8UC3);
            in.read(reinterpret_cast<char*>(f.data), static_cast<std::streamsize>(f.total() * 3));
            ASSERT_TRUE(in) << c.clip;
            frames.push_back(f);
        }
        for (const cv::Size box : c.boxes) {
            const int x = frames[0].cols - box.width - 60;
            core::RunState reference_run;
            std::vector<cv::Mat> expected;
            for (const cv::Mat& f : frames) {
                expected.push_back(f.clone());
                reference::smart_fill_region(expected.back(), x, 60, box.width, box.height, 60,
                                             reference_run);
            }
            core::RunState run;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                cv::Mat actual = frames[i].clone();
                core::_smart_fill_region(actual, x, 60, box.width, box.height, 60, &run);
                EXPECT_TRUE(identical(expected[i], actual)) << c.clip << " box " << box;
            }
        }
    }
}

TEST(SmartFillEquivalence, TransferTextureMatchesOnRandomWindows) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 120; ++trial) {
        const int cw = uniform(rng, 8, 120);
        const int ch = uniform(rng, 8, 90);
        const int rw = uniform(rng, 1, cw);
        const int rh = uniform(rng, 1, ch);
        const int rx = uniform(rng, 0, cw - rw);
        const int ry = uniform(rng, 0, ch - rh);
        const cv::Mat filled = random_picture(rng, cw, ch);
        cv::Mat mask = cv::Mat::zeros(ch, cw, CV_8U);
        mask(cv::Rect(rx, ry, rw, rh)).setTo(255);
        const cv::Mat prefilled = uniform(rng, 0, 2) ? random_picture(rng, cw, ch) : cv::Mat();
        std::optional<double> m;
        if (uniform(rng, 0, 2)) m = uniform(rng, 0, 1000) / 1000.0;
        cv::Mat unknown;
        std::optional<core::RealBounds> bounds;
        if (uniform(rng, 0, 2)) {
            core::RealBounds b{uniform(rng, 0, ry), uniform(rng, ry + rh - 1, ch - 1),
                               uniform(rng, 0, rx), uniform(rng, rx + rw - 1, cw - 1)};
            bounds = b;
            unknown = cv::Mat(ch, cw, CV_8U, cv::Scalar(255));
            unknown(cv::Rect(b.left, b.top, b.right - b.left + 1, b.bottom - b.top + 1)).setTo(0);
            unknown(cv::Rect(rx, ry, rw, rh)).setTo(255);
        }
        const cv::Mat crop = uniform(rng, 0, 1) ? filled : cv::Mat();
        const cv::Mat expected = reference::transfer_texture(crop, filled, mask, rx, ry, rw, rh,
                                                             prefilled, m, unknown, bounds);
        const cv::Mat actual = core::_transfer_texture(crop, filled, mask, rx, ry, rw, rh,
                                                       prefilled, m, unknown, bounds);
        ASSERT_TRUE(identical(expected, actual)) << "trial " << trial;
    }
}

TEST(SmartFillEquivalence, PlaneFitMatchesOnRandomMasks) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 150; ++trial) {
        const int w = uniform(rng, 2, 80);
        const int h = uniform(rng, 2, 60);
        const cv::Mat crop = random_picture(rng, w, h);
        const cv::Mat mask = random_mask(rng, w, h);
        ASSERT_TRUE(
            identical(reference::plane_fit_hole(crop, mask), core::_plane_fit_hole(crop, mask)))
            << "trial " << trial;
    }
}

}  // namespace
