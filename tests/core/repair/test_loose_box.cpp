// Loose boxes repaired as snug ones: over real footage, a box drawn loosely
// around a semi-transparent mark repairs the mark's own extent inside it.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/run_state.h"
#include "real_caption.h"
#include "support/test_media.h"

using core::Deblender;
using core::Region;

namespace {

double psnr(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b, cv::Rect area) {
    double se = 0;
    double n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double e = cv::norm(a[i](area), b[i](area), cv::NORM_L2);
        se += e * e;
        n += area.area() * 3.0;
    }
    return 10 * std::log10(255.0 * 255.0 / std::max(se / n, 1e-9));
}

// The first `count` frames repaired through `box`, learned on all `frames`.
std::vector<cv::Mat> repaired_through(cv::Rect box, const std::vector<cv::Mat>& frames, int count,
                                      std::string& path) {
    const cv::Size size = frames.front().size();
    Deblender d({Region(box.x, box.y, box.width, box.height)}, size, 30.0, frames.size() / 30.0);
    for (int n = 0; n < static_cast<int>(frames.size()); ++n)
        if (d.plan().takes(n)) d.add(frames[n](d.learn_rect()), n);
    d.finish();
    path = d.describe(0);
    core::RunState run;
    run.smoother = std::make_unique<core::FlowSmoother>(run.tuning.flow);
    std::vector<cv::Mat> out;
    for (int i = 0; i < count; ++i) {
        cv::Mat f = frames[i].clone();
        d.repair(f, 60, i / 30.0, run);
        out.push_back(f);
    }
    return out;
}

}  // namespace

// One real clip under the bench's caption, repaired through the loose and the
// snug box, scored on the caption's area over the first `n` frames.
struct LooseAndSnug {
    RealCaption rc;
    std::vector<cv::Mat> truth;
    std::vector<cv::Mat> loose;
    std::vector<cv::Mat> snug;
    std::string loose_path;
    std::string snug_path;
    double loose_psnr = 0;
    double snug_psnr = 0;
};

LooseAndSnug loose_and_snug(const std::vector<cv::Mat>& clean, int n) {
    LooseAndSnug r{real_caption(clean), {}, {}, {}, {}, {}, 0, 0};
    r.truth.assign(clean.begin(), clean.begin() + n);
    r.loose = repaired_through(r.rc.loose, r.rc.frames, n, r.loose_path);
    r.snug = repaired_through(r.rc.snug, r.rc.frames, n, r.snug_path);
    r.loose_psnr = psnr(r.loose, r.truth, r.rc.area);
    r.snug_psnr = psnr(r.snug, r.truth, r.rc.area);
    return r;
}

// The caption over the real marathon clip (a crowd and a swaying tree behind
// a still camera), through a loose box: estimated over the whole box, the
// mark's transmission came out low over its clean rim as well, 2.6 dB below
// the snug box. Repaired over the mark's own extent, the loose box comes
// within 0.5 dB of the snug one, and leaves the clean picture between the
// halo and its edge as it was.
TEST(SmartFillFloor, LooseCaptionOverACrowdDoesAsWellAsTheSnugBox) {
    SKIP_WITHOUT_MEDIA("marathon_city_street_960x540.mkv");
    const auto clean = testing_support::decode_frames(
        (testing_support::media_dir() / "marathon_city_street_960x540.mkv").string());
    ASSERT_GE(clean.size(), 60u);
    const int n = 20;
    const LooseAndSnug r = loose_and_snug(clean, n);
    const RealCaption& rc = r.rc;
    EXPECT_NEAR(r.loose_psnr, r.snug_psnr, 0.5) << r.loose_path << " / " << r.snug_path;
    // The pixels the loose box rewrites in any frame lie no farther from the
    // mark's body (5 % opacity and more) than the snug box's reach there,
    // 11 px: the clean picture between the halo and the box's edge (up to
    // 18 px away) keeps the decoded pixels.
    cv::Mat off_mark;
    cv::compare(rc.alpha, 0.05, off_mark, cv::CMP_LT);
    cv::Mat distance;
    cv::distanceTransform(off_mark, distance, cv::DIST_L2, 3);
    cv::Mat far;
    cv::compare(distance, 12.0, far, cv::CMP_GT);
    cv::Mat in_loose = cv::Mat::zeros(far.size(), CV_8U);
    in_loose(rc.loose).setTo(255);
    far &= in_loose;
    ASSERT_GT(cv::countNonZero(far), 0);
    for (int i = 0; i < n; ++i) {
        cv::Mat d;
        cv::absdiff(r.loose[i], rc.frames[i], d);
        cv::Mat changed;
        cv::transform(d, changed, cv::Matx13f(1, 1, 1));
        const cv::Mat stray = changed & far;
        const cv::Rect at = cv::boundingRect(stray);
        EXPECT_EQ(cv::countNonZero(stray), 0)
            << "frame " << i << " at " << at.x << "," << at.y << " " << at.width << "x" << at.height
            << ", " << r.loose_path;
    }
}

// The same caption on the real water clip, through a box drawn snugly around
// the letters: the outline and halo past the box dim the ring the letters'
// changes are compared with, and the mark, estimated against that ring, came
// out 1.4 dB below the loose box's. Estimated past the outline, the snug box
// does at least as well as the loose one.
TEST(SmartFillFloor, SnugCaptionOverWaterDoesAsWellAsTheLooseBox) {
    SKIP_WITHOUT_MEDIA("stream_of_water_480x360.mov");
    const auto clean = testing_support::decode_frames(
        (testing_support::media_dir() / "stream_of_water_480x360.mov").string());
    ASSERT_GE(clean.size(), 60u);
    const LooseAndSnug r = loose_and_snug(clean, 30);
    EXPECT_GE(r.snug_psnr, r.loose_psnr - 0.5) << r.loose_path << " / " << r.snug_path;
}

// The same caption on the real film clip (grain under a still camera),
// through a loose box: the halo's faint tail reaches the box's top and
// bottom edges, so the cut to the mark's extent kept them, and the mark,
// estimated over those clean rows too, came out 1.9 dB below the snug box.
// Repaired around the mark's solid part (letters and outline) as a snug box
// is, past its outline, the loose box comes within 0.5 dB of the snug one.
TEST(SmartFillFloor, LooseCaptionOverFilmGrainDoesAsWellAsTheSnugBox) {
    SKIP_WITHOUT_MEDIA("bw_film_dialogue_640x480.mp4");
    const auto clean = testing_support::decode_frames(
        (testing_support::media_dir() / "bw_film_dialogue_640x480.mp4").string());
    ASSERT_GE(clean.size(), 60u);
    const int n = 20;
    const LooseAndSnug r = loose_and_snug(clean, n);
    const RealCaption& rc = r.rc;
    const double marked_psnr =
        psnr(std::vector<cv::Mat>(rc.frames.begin(), rc.frames.begin() + n), r.truth, rc.area);
    EXPECT_GT(r.loose_psnr, marked_psnr + 8) << r.loose_path;
    EXPECT_NEAR(r.loose_psnr, r.snug_psnr, 0.5) << r.loose_path << " / " << r.snug_path;
    EXPECT_NE(r.loose_path.find("zone"), std::string::npos) << r.loose_path;
}
