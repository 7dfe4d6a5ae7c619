// Snug boxes grown to the mark's footprint, the scored trial between the
// membrane and the texture fill, and the recovery under a still camera.
#include "floor_fixtures.h"

// A box drawn around the letters leaves the halo outside it: the box grows to
// cover the halo, and the repair comes out as good as through a loose box.
TEST(SmartFillFloor, SnugBoxGrowsOverTheHaloAndMatchesTheLooseBox) {
    const HaloMark m = halo_mark();
    const auto clean = panning(40);
    const auto frames = marked(clean, m);
    const SnugGrowth grown = grow_snug(m.ink, frames);
    const cv::Rect snug = grown.snug;
    const core::FootprintGrowth& g = grown.growth;
    // The halo (4 px past the ink, softened) is covered on every side, and
    // the box never shrinks.
    EXPECT_GE(g.left, 4);
    EXPECT_GE(g.top, 4);
    EXPECT_GE(g.right, 4);
    EXPECT_GE(g.bottom, 4);
    EXPECT_EQ(g.box & snug, snug);

    const cv::Rect loose(m.ink.x - 7, m.ink.y - 7, m.ink.width + 14, m.ink.height + 14);
    Deblender ds = learned(m.ink, frames);
    Deblender dl = learned(loose, frames);
    const cv::Rect scored(loose.x - 4, loose.y - 4, loose.width + 8, loose.height + 8);
    const int n = 12;
    const std::vector<cv::Mat> truth(clean.begin(), clean.begin() + n);
    const double p_snug = psnr(repaired(ds, frames, n), truth, scored);
    const double p_loose = psnr(repaired(dl, frames, n), truth, scored);
    const double p_marked =
        psnr(std::vector<cv::Mat>(frames.begin(), frames.begin() + n), truth, scored);
    EXPECT_GT(p_loose, p_marked + 6);
    // The snug box recovers the picture too; it trails the loose box by about
    // 1.5 dB here (the grown box keeps a narrower ring to compare with).
    EXPECT_GT(p_snug, p_marked + 6);
    EXPECT_GT(p_snug, p_loose - 2.0) << ds.describe(0) << " / " << dl.describe(0);
}

// A loose box around a semi-transparent mark over texture (a moving one, a
// still one with grain) is repaired as the snug box drawn around the same
// mark is: the mark's own extent inside it, grown to its halo, while the
// clean picture between the mark and the box's edge keeps its pixels.
TEST(SmartFillFloor, LooseBoxRepairsTheMarkAsTheSnugBoxDoes) {
    const HaloMark m = halo_mark();
    const cv::Rect loose(m.ink.x - 16, m.ink.y - 16, m.ink.width + 32, m.ink.height + 32);
    const cv::Rect scored(loose.x - 4, loose.y - 4, loose.width + 8, loose.height + 8);
    cv::Mat on;
    cv::compare(m.alpha, 0.004, on, cv::CMP_GT);
    const cv::Rect extent = cv::boundingRect(on);
    // Beyond the mark's reach, with room for the repair's own rim.
    cv::Mat far(FH, FW, CV_8U, cv::Scalar(0));
    far(loose).setTo(255);
    far(cv::Rect(extent.x - 4, extent.y - 4, extent.width + 8, extent.height + 8)).setTo(0);
    const struct {
        const char* name;
        std::vector<cv::Mat> clean;
    } cases[] = {{"panning", panning(40)}, {"still grain", still_grain(40, 10.0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = marked(c.clean, m);
        Deblender ds = learned(m.ink, frames);
        Deblender dl = learned(loose, frames);
        const int n = 12;
        const std::vector<cv::Mat> truth(c.clean.begin(), c.clean.begin() + n);
        const auto out_loose = repaired(dl, frames, n);
        const double p_snug = psnr(repaired(ds, frames, n), truth, scored);
        const double p_loose = psnr(out_loose, truth, scored);
        const double p_marked =
            psnr(std::vector<cv::Mat>(frames.begin(), frames.begin() + n), truth, scored);
        EXPECT_GT(p_loose, p_marked + 6) << dl.describe(0);
        // At least as good as the snug box (which trails a box with a wider
        // ring here, see above).
        EXPECT_GE(p_loose, p_snug - 0.5) << dl.describe(0) << " / " << ds.describe(0);
        // The box repaired lies inside the loose box and covers the mark's ink.
        const core::BoxChoice* choice = dl.choice(0);
        ASSERT_NE(choice, nullptr);
        const cv::Rect repaired_box = choice->box + dl.model(0)->window.tl();
        EXPECT_EQ(repaired_box & loose, repaired_box);
        EXPECT_EQ(repaired_box & m.ink, m.ink);
        EXPECT_LT(repaired_box.area(), loose.area());
        for (int i = 0; i < n; ++i) {
            cv::Mat d;
            cv::absdiff(out_loose[i], frames[i], d);
            cv::Mat changed;
            cv::transform(d, changed, cv::Matx13f(1, 1, 1));
            EXPECT_EQ(cv::countNonZero(changed & far), 0) << "frame " << i;
        }
    }
}

// A loose box whose mark has a part of the picture's own colour beside the
// letters (a disc at 50 % in the still picture's mean colour): the mean under
// that part stands off nothing, but the grain's changes are halved there. The
// box's cut to the mark keeps the disc and repairs it.
TEST(SmartFillFloor, LooseBoxCutKeepsAPartOfThePicturesColour) {
    HaloMark m = halo_mark();
    const auto clean = still_grain(40, 10.0);
    cv::Mat mean = cv::Mat::zeros(FH, FW, CV_32FC3);
    for (const auto& f : clean) cv::accumulate(f, mean);
    mean /= static_cast<double>(clean.size());
    const cv::Rect disc(m.ink.x - 30, m.ink.y, 20, 20);
    cv::Mat ring = cv::Mat::zeros(FH, FW, CV_8U);
    cv::circle(ring, (disc.tl() + disc.br()) / 2, 10, cv::Scalar(255), cv::FILLED);
    m.alpha.setTo(0.5f, ring);
    mean.copyTo(m.colour, ring);
    const cv::Rect loose(disc.x - 16, m.ink.y - 16, m.ink.br().x + 16 - (disc.x - 16),
                         m.ink.height + 32);
    const auto frames = marked(clean, m);
    Deblender d = learned(loose, frames);
    const core::BoxChoice* choice = d.choice(0);
    ASSERT_NE(choice, nullptr);
    const cv::Rect repaired_box = choice->box + d.model(0)->window.tl();
    EXPECT_EQ(repaired_box & disc, disc) << d.describe(0);
    // The disc's grain comes back: its change from frame to frame near the clean one's.
    const int n = 12;
    const auto out = repaired(d, frames, n);
    double change_out = 0;
    double change_clean = 0;
    for (int i = 1; i < n; ++i) {
        change_out += cv::norm(out[i](disc), out[i - 1](disc), cv::NORM_L2SQR);
        change_clean += cv::norm(clean[i](disc), clean[i - 1](disc), cv::NORM_L2SQR);
    }
    EXPECT_GT(change_out, 0.6 * change_clean) << d.describe(0);
}

// A loose box around a mark has nothing of it at its edge: it keeps its size,
// over a moving picture and over a still one with grain alike.
TEST(SmartFillFloor, LooseBoxDoesNotGrow) {
    const HaloMark m = halo_mark();
    const cv::Rect loose(m.ink.x - 8, m.ink.y - 8, m.ink.width + 16, m.ink.height + 16);
    const struct {
        const char* name;
        std::vector<cv::Mat> clean;
    } cases[] = {{"panning", panning(40)}, {"still grain", still_grain(40, 8.0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Rect window;
        const core::MarkStats stats = stats_of(loose, marked(c.clean, m), window);
        const int margin = core::footprint_margin(loose.size());
        ASSERT_GT(margin, 0);
        const core::FootprintGrowth g = core::grow_to_footprint(stats, loose - window.tl(), margin);
        EXPECT_FALSE(g.grew()) << g.left << "," << g.top << "," << g.right << "," << g.bottom;
        EXPECT_EQ(g.box, loose - window.tl());
    }
}

// Over a flat gradient the membrane misses the hidden band less than the
// texture fill; the trial gives the same figures every time.
TEST(SmartFillFloor, GradientTakesTheMembraneAndTheTrialIsDeterministic) {
    const auto frames = gradient(6);
    const cv::Rect box(60, 30, 50, 24);
    const core::FillTrial a = core::trial_fill(frames, box);
    const core::FillTrial b = core::trial_fill(frames, box);
    EXPECT_EQ(a.choice, core::SpatialFill::membrane);
    EXPECT_LT(a.membrane_error, a.texture_error);
    EXPECT_EQ(a.frames, 6);
    EXPECT_EQ(a.choice, b.choice);
    EXPECT_EQ(a.membrane_error, b.membrane_error);
    EXPECT_EQ(a.texture_error, b.texture_error);
    // No frames, nothing to try: the texture fill stays.
    EXPECT_EQ(core::trial_fill({}, box).choice, core::SpatialFill::texture);
}

// One frame and nothing learned (the player before the first pass): over a
// gradient the box takes the membrane a run would fall back to, not the
// texture fill; across a sharp edge, which the texture fill keeps, that fill as
// before. A
// box not active at that time is left alone.
TEST(SmartFillFloor, OneFrameWithNothingLearnedTakesTheTrialsFill) {
    const cv::Rect box(60, 30, 50, 24);
    const Region region(box.x, box.y, box.width, box.height);
    const cv::Rect window(box.x - core::DEBLEND_WINDOW_MARGIN, box.y - core::DEBLEND_WINDOW_MARGIN,
                          box.width + 2 * core::DEBLEND_WINDOW_MARGIN,
                          box.height + 2 * core::DEBLEND_WINDOW_MARGIN);

    const cv::Mat smooth = gradient(1).front();
    cv::Mat membrane = smooth.clone();
    cv::Mat win = membrane(window);
    core::membrane_fill(win, box - window.tl());
    cv::Mat out = smooth.clone();
    core::fill_one_frame(out, {region}, 60, 0.0);
    EXPECT_EQ(cv::norm(out, membrane, cv::NORM_INF), 0.0);
    cv::Mat old = smooth.clone();
    core::process_frame(old, {region}, core::MODE_SMART, 60, 0.0);
    EXPECT_LT(cv::norm(out, smooth, cv::NORM_L2), cv::norm(old, smooth, cv::NORM_L2));

    // A sharp level edge through the box: the membrane blurs it.
    cv::Mat edge(FH, FW, CV_8UC3, cv::Scalar::all(60));
    edge.rowRange(42, FH).setTo(cv::Scalar::all(200));
    ASSERT_EQ(core::trial_fill({edge(window).clone()}, box - window.tl()).choice,
              core::SpatialFill::texture);
    cv::Mat textured = edge.clone();
    core::fill_one_frame(textured, {region}, 60, 0.0);
    cv::Mat texture_fill = edge.clone();
    core::process_frame(texture_fill, {region}, core::MODE_SMART, 60, 0.0);
    EXPECT_EQ(cv::norm(textured, texture_fill, cv::NORM_INF), 0.0);

    cv::Mat later = smooth.clone();
    core::fill_one_frame(later, {Region(box.x, box.y, box.width, box.height, 5.0, 8.0)}, 60, 1.0);
    EXPECT_EQ(cv::norm(later, smooth, cv::NORM_INF), 0.0);
}

// A still camera over grain: the grain's changes measure the mark, and the
// recovery brings the picture back well under the marked error.
TEST(SmartFillFloor, StillSceneWithGrainRecovers) {
    const HaloMark m = halo_mark();
    const auto clean = still_grain(40, 10.0);
    const auto frames = marked(clean, m);
    const cv::Rect box(m.ink.x - 6, m.ink.y - 6, m.ink.width + 12, m.ink.height + 12);
    Deblender d = learned(box, frames);
    ASSERT_NE(d.model(0), nullptr);
    EXPECT_EQ(d.model(0)->path, core::DeblendPath::deblend) << d.describe(0);
    const int n = 10;
    const std::vector<cv::Mat> truth(clean.begin(), clean.begin() + n);
    const double p_marked =
        psnr(std::vector<cv::Mat>(frames.begin(), frames.begin() + n), truth, box);
    EXPECT_GT(psnr(repaired(d, frames, n), truth, box), p_marked + 6);
}
