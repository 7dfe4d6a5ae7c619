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

// The marks bench's caption (white letters, a dark outline and a soft halo,
// at 60 %) stamped at its place on `clean` frames, with the boxes a user
// draws around it: snug around the letters, loose around all it reaches.
struct RealCaption {
    std::vector<cv::Mat> frames;
    cv::Mat alpha;  // frame-sized
    cv::Rect snug;
    cv::Rect loose;
    cv::Rect area;  // the loose box + 4 px, where the bench scores
};

RealCaption real_caption(const std::vector<cv::Mat>& clean) {
    RealCaption rc;
    const cv::Size size = clean.front().size();
    const double scale = std::max(0.5, size.height * 0.055 / 22.0);
    const int thick = std::max(1, static_cast<int>(std::lround(scale * 1.6)));
    const int border = std::max(2, thick);
    const int halo = 2 * border;
    int base = 0;
    const cv::Size ts =
        cv::getTextSize("ClearMark", cv::FONT_HERSHEY_DUPLEX, scale, thick + 2 * border, &base);
    const cv::Point at(
        size.width - static_cast<int>(std::lround(size.width * 0.04)) - (ts.width + 2 * halo + 4),
        static_cast<int>(std::lround(size.height * 0.05)));
    const cv::Point org = at + cv::Point(halo + 2, halo + 2 + ts.height);
    cv::Mat outline8 = cv::Mat::zeros(size, CV_8U);
    cv::Mat fill8 = cv::Mat::zeros(size, CV_8U);
    cv::putText(outline8, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick + 2 * border,
                cv::LINE_AA);
    cv::putText(fill8, "ClearMark", org, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick, cv::LINE_AA);
    cv::Mat f;
    cv::Mat o;
    fill8.convertTo(f, CV_32F, 1.0 / 255);
    outline8.convertTo(o, CV_32F, 1.0 / 255);
    cv::Mat h;
    cv::GaussianBlur(o, h, cv::Size(), halo / 2.0);
    const cv::Mat o85 = 0.85 * o;
    const cv::Mat h60 = 0.6 * h;
    rc.alpha = cv::max(cv::max(f, o85), h60) * 0.6;
    cv::Mat on;
    cv::compare(rc.alpha, 0.004, on, cv::CMP_GT);
    const cv::Rect extent = cv::boundingRect(on);
    for (const cv::Mat& c : clean) {
        cv::Mat s;
        c.convertTo(s, CV_32FC3);
        for (int r = 0; r < size.height; ++r)
            for (int x = 0; x < size.width; ++x) {
                const float a = rc.alpha.at<float>(r, x);
                if (a <= 0) continue;
                s.at<cv::Vec3f>(r, x) = s.at<cv::Vec3f>(r, x) * (1 - a) +
                                        cv::Vec3f::all(255.0f * f.at<float>(r, x) * a);
            }
        s.convertTo(s, CV_8UC3);
        rc.frames.push_back(s);
    }
    cv::Mat ink;
    cv::compare(fill8, 128, ink, cv::CMP_GE);
    rc.loose = cv::Rect(extent.x - 3, extent.y - 3, extent.width + 6, extent.height + 6);
    rc.snug = cv::boundingRect(ink);
    rc.area = cv::Rect(rc.loose.x - 4, rc.loose.y - 4, rc.loose.width + 8, rc.loose.height + 8) &
              cv::Rect(cv::Point(), size);
    return rc;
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
    const RealCaption rc = real_caption(clean);
    const int n = 20;
    const std::vector<cv::Mat> truth(clean.begin(), clean.begin() + n);
    std::string loose_path;
    std::string snug_path;
    const auto out_loose = repaired_through(rc.loose, rc.frames, n, loose_path);
    const auto out_snug = repaired_through(rc.snug, rc.frames, n, snug_path);
    const double loose_psnr = psnr(out_loose, truth, rc.area);
    const double snug_psnr = psnr(out_snug, truth, rc.area);
    EXPECT_NEAR(loose_psnr, snug_psnr, 0.5) << loose_path << " / " << snug_path;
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
        cv::absdiff(out_loose[i], rc.frames[i], d);
        cv::Mat changed;
        cv::transform(d, changed, cv::Matx13f(1, 1, 1));
        const cv::Mat stray = changed & far;
        const cv::Rect at = cv::boundingRect(stray);
        EXPECT_EQ(cv::countNonZero(stray), 0)
            << "frame " << i << " at " << at.x << "," << at.y << " " << at.width << "x"
            << at.height << ", " << loose_path;
    }
}
