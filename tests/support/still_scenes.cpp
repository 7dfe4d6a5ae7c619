/*
 * Renders runs of gray frames from a still camera, built up in layers: a fixed window of a
 * textured picture, an optional panning band, moving discs, grain, and finally a caption or badge.
 * The picture and the mark's layers are prepared once and shared by all runs. Grain continues from
 * the generator that drew the picture, while discs use a separate one, both with fixed seeds. The
 * caption's box is measured from the same letter coverage that the renderer blends.
 */
#include "support/still_scenes.h"

#include <opencv2/imgproc.hpp>

namespace testing_support {

namespace {

// Coverage (0..1, CV_32F) of the scene's caption letters.
cv::Mat caption_cover(const StillScene& sc) {
    cv::Mat cover = cv::Mat::zeros(StillScene::H, StillScene::W, CV_8U);
    cv::putText(cover, sc.caption, {sc.mark.x, sc.mark.y + sc.mark.height},
                cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(255), 2, cv::LINE_AA);
    cv::Mat f;
    cover.convertTo(f, CV_32F, 1.0 / 255);
    return f;
}

}  // namespace

cv::Rect caption_box(const StillScene& sc) {
    cv::Mat cover;
    // The coverage is taken before the scene's alpha is applied, so a faint caption has the same
    // box as an opaque one. The threshold of 20 out of 255 drops the palest edge pixels.
    caption_cover(sc).convertTo(cover, CV_8U, 255);
    return cv::boundingRect(cover > 20);
}

std::vector<std::vector<cv::Mat>> render_still(const StillScene& sc) {
    constexpr int W = StillScene::W, H = StillScene::H;
    cv::RNG rng(7);
    // The margins of 400 and 200 leave room for the panning band: its window starts at x 383 at
    // most and ends at 703, within 720.
    cv::Mat world(H + 200, W + 400, CV_32F);
    cv::Mat coarse(world.rows / 12, world.cols / 12, CV_32F);
    rng.fill(coarse, cv::RNG::UNIFORM, 40, 200);
    cv::resize(coarse, world, world.size(), 0, 0, cv::INTER_CUBIC);
    for (int i = 0; i < 300; ++i)
        cv::circle(world, {rng.uniform(0, world.cols), rng.uniform(0, world.rows)},
                   rng.uniform(3, 14), cv::Scalar(rng.uniform(20, 235)), cv::FILLED);
    cv::Mat ink = cv::Mat::zeros(H, W, CV_32F);
    if (!sc.mark.empty()) {
        // A light plate with a dark bar, of one opacity throughout.
        ink(sc.mark).setTo(230);
        // For a 60 x 30 mark the bar starts 20 right and 10 down, and measures 30 x 7.
        const cv::Rect bar(sc.mark.x + sc.mark.width / 3, sc.mark.y + sc.mark.height / 3,
                           sc.mark.width / 2, sc.mark.height / 4);
        ink(bar).setTo(30);
    }
    // When a caption is set it replaces the badge, even if `mark` has a size.
    const cv::Mat letters = sc.caption.empty() ? cv::Mat() : caption_cover(sc) * sc.alpha;
    std::vector<std::vector<cv::Mat>> runs;
    // Counts on across runs, so the panning band does not start over with each run.
    int frame = 0;
    // Discs passing over the still picture (people, traffic): each run places
    // its own, which move a few pixels from frame to frame. Drawn from a
    // generator of their own, so that the rest of the scene stays the same.
    struct Blob {
        cv::Point2f at, step;
        int radius;
        double gray;
    };
    cv::RNG blob_rng(23);
    for (int r = 0; r < sc.runs; ++r) {
        std::vector<Blob> blobs;
        for (int b = 0; b < sc.blobs; ++b)
            blobs.push_back({{blob_rng.uniform(0.f, float(W)), blob_rng.uniform(0.f, float(H))},
                             {blob_rng.uniform(-6.f, 6.f), blob_rng.uniform(-3.f, 3.f)},
                             blob_rng.uniform(6, 16), blob_rng.uniform(30.0, 220.0)});
        std::vector<cv::Mat> run;
        for (int k = 0; k < sc.run_length; ++k, ++frame) {
            cv::Mat f = world(cv::Rect(4, 4, W, H)).clone();
            if (!sc.moving_rows.empty()) {
                // The band moves 5 pixels across and 3 down per frame, wrapping after 76 and 60
                // frames. Frame 4, the first of the second run by default, reads from x 24.
                const cv::Rect from(4 + (frame * 5) % 380, 4 + (frame * 3) % 180 + sc.moving_rows.y,
                                    W, sc.moving_rows.height);
                world(from & cv::Rect(0, 0, world.cols, world.rows)).copyTo(f(sc.moving_rows));
            }
            for (const Blob& b : blobs)
                cv::circle(f, b.at + b.step * static_cast<float>(k), b.radius,
                           cv::Scalar(b.gray), cv::FILLED, cv::LINE_AA);
            cv::Mat n(f.size(), CV_32F);
            // Grain is added before the mark, so the mark dims it together with the picture.
            rng.fill(n, cv::RNG::NORMAL, 0, sc.grain);
            f += n;
            // Over a gray of 100 at alpha 0.5, a letter gives 177.5, the plate 165 and its bar 65.
            if (!letters.empty())
                f = f.mul(1 - letters) + letters * 255;
            else if (!sc.mark.empty())
                f(sc.mark) = f(sc.mark) * (1 - sc.alpha) + ink(sc.mark) * sc.alpha;
            cv::Mat g;
            f.convertTo(g, CV_8U);
            run.push_back(g);
        }
        runs.push_back(run);
    }
    return runs;
}

std::vector<cv::Mat> first_frames(const std::vector<std::vector<cv::Mat>>& runs) {
    std::vector<cv::Mat> out;
    // Empty runs are skipped, so the result can be shorter than `runs`. The frames share their
    // pixels with the runs, so drawing on one changes both.
    for (const auto& r : runs)
        if (!r.empty()) out.push_back(r[0]);
    return out;
}

}  // namespace testing_support
