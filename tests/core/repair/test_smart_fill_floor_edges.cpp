// Snug boxes over outlines, halos' faint tails and drop shadows, and the
// membrane's direction and border beside clean edges.
#include "floor_fixtures.h"

namespace {

// Caption-like letters (bars, only every fourth as tall as the box) with a
// dark 3-px outline at 50 % and a soft halo beyond it: the snug box touches
// the mark at its top only at the tall letters, and the outline runs on past
// every side.
HaloMark outlined_caption() {
    HaloMark m;
    cv::Mat letters = cv::Mat::zeros(FH, FW, CV_32F);
    for (int k = 0, x = m.ink.x; x + 4 <= m.ink.x + m.ink.width; ++k, x += 8) {
        const int h = k % 4 == 0 ? m.ink.height : 14;
        letters(cv::Rect(x, m.ink.br().y - h, 4, h)).setTo(1.0f);
    }
    cv::Mat outline;
    cv::dilate(letters, outline, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
    cv::Mat halo;
    cv::GaussianBlur(outline, halo, cv::Size(), 2.0);
    const cv::Mat l60 = 0.6 * letters;
    const cv::Mat o50 = 0.5 * outline;
    const cv::Mat h30 = 0.3 * halo;
    m.alpha = cv::max(cv::max(l60, o50), h30);
    cv::merge(std::vector<cv::Mat>(3, letters * 255.0), m.colour);
    return m;
}

// A level horizon: bright sky over darker ground, with grain.
std::vector<cv::Mat> horizon(int frames, int row) {
    std::vector<cv::Mat> out;
    cv::RNG rng(5);
    for (int k = 0; k < frames; ++k) {
        cv::Mat f(FH, FW, CV_8UC3, cv::Scalar(205, 200, 190));
        f(cv::Rect(0, row, FW, FH - row)).setTo(cv::Scalar(70, 100, 120));
        cv::Mat noise(FH, FW, CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(1.5));
        cv::Mat g;
        f.convertTo(g, CV_16SC3);
        g += noise;
        g.convertTo(f, CV_8UC3);
        out.push_back(f);
    }
    return out;
}

}  // namespace

// A snug box around outlined letters that reach its top at a few places only:
// every side grows over the outline, and over a still gradient the repair
// comes out as the loose box's, with nothing of the dark outline left.
TEST(SmartFillFloor, SnugBoxGrowsOverAnOutlineThatCrossesItsEdgeAtAFewLetters) {
    const HaloMark m = outlined_caption();
    const auto clean = gradient(40);
    const auto frames = marked(clean, m);
    const SnugGrowth grown = grow_snug(m.ink, frames);
    const core::FootprintGrowth& g = grown.growth;
    EXPECT_GE(g.left, 3);
    EXPECT_GE(g.top, 3);
    EXPECT_GE(g.right, 3);
    EXPECT_GE(g.bottom, 3);

    const cv::Rect loose(m.ink.x - 10, m.ink.y - 10, m.ink.width + 20, m.ink.height + 20);
    Deblender ds = learned(m.ink, frames);
    Deblender dl = learned(loose, frames);
    const cv::Rect scored(loose.x - 4, loose.y - 4, loose.width + 8, loose.height + 8);
    const int n = 8;
    const std::vector<cv::Mat> truth(clean.begin(), clean.begin() + n);
    const auto out_snug = repaired(ds, frames, n);
    const double p_snug = psnr(out_snug, truth, scored);
    const double p_loose = psnr(repaired(dl, frames, n), truth, scored);
    EXPECT_GT(p_snug, p_loose - 1.5) << ds.describe(0) << " / " << dl.describe(0);
    // The outline darkened the gradient by up to half: a trace of it left in
    // the repair would stand far off the truth.
    for (int i = 0; i < n; ++i) {
        cv::Mat d;
        cv::absdiff(out_snug[i](scored), truth[i](scored), d);
        double worst = 0;
        cv::minMaxLoc(d.reshape(1), nullptr, &worst);
        EXPECT_LT(worst, 24) << "frame " << i << ": " << ds.describe(0);
    }
}

// The membrane's direction: a level horizon crossing the box makes it follow
// the rows, the same horizon turned upright the columns, a plain gradient
// neither; the same frames give the same answer. Over the horizon the rows'
// membrane repairs a box with half the error of the plain one.
TEST(SmartFillFloor, MembraneFollowsALevelHorizonAcrossTheBox) {
    const cv::Rect box(40, 40, 110, 40);
    const auto level = horizon(6, 72);
    const float rows = core::fill_direction(level, box);
    EXPECT_LT(rows, 1.0f);
    EXPECT_EQ(rows, core::fill_direction(level, box));
    std::vector<cv::Mat> upright;
    for (const auto& f : horizon(6, 72)) {
        cv::Mat t;
        cv::transpose(f(cv::Rect(0, 0, FH, FH)), t);
        upright.push_back(t);
    }
    EXPECT_GT(core::fill_direction(upright, cv::Rect(40, 20, 40, 80)), 1.0f);
    EXPECT_EQ(core::fill_direction(gradient(6), box), 1.0f);

    const cv::Rect hole(box.x - 2, box.y - 2, box.width + 4, box.height + 4);
    double miss_rows = 0;
    double miss_plain = 0;
    for (const auto& f : level) {
        cv::Mat a = f.clone();
        cv::Mat b = f.clone();
        core::membrane_fill(a, box, rows);
        core::membrane_fill(b, box);
        miss_rows += std::pow(cv::norm(a(hole), f(hole), cv::NORM_L2), 2);
        miss_plain += std::pow(cv::norm(b(hole), f(hole), cv::NORM_L2), 2);
    }
    EXPECT_LT(miss_rows, 0.5 * miss_plain);
}

// The direction is not taken on the average alone: over frames where a level
// horizon alternates with one stepped between the box's sides (water, people
// passing), the average still looks level, but every other frame says
// otherwise, and a directed membrane would smear those. A flat moment says
// nothing either way.
TEST(SmartFillFloor, MembraneDirectionMustHoldInEveryFrameThatCanJudgeIt) {
    const cv::Rect box(40, 40, 110, 40);
    const auto level = horizon(6, 60);
    std::vector<cv::Mat> mixed;
    for (int k = 0; k < 6; ++k) {
        cv::Mat f = level[static_cast<std::size_t>(k)].clone();
        if (k % 2 == 1) {
            // The horizon at row 52 on the left, 68 on the right.
            f(cv::Rect(0, 52, FW / 2, 8)).setTo(cv::Scalar(70, 100, 120));
            f(cv::Rect(FW / 2, 60, FW - FW / 2, 8)).setTo(cv::Scalar(205, 200, 190));
        }
        mixed.push_back(f);
    }
    EXPECT_LT(core::fill_direction(level, box), 1.0f);
    EXPECT_EQ(core::fill_direction(mixed, box), 1.0f);
    std::vector<cv::Mat> with_flat = level;
    with_flat.push_back(cv::Mat(FH, FW, CV_8UC3, cv::Scalar(128, 128, 128)));
    EXPECT_EQ(core::fill_direction(with_flat, box), core::fill_direction(level, box));
}

// A loose box over a smooth picture: its edge runs over clean picture, so the
// membrane rewrites the box alone and every pixel beside it stays the
// decoder's, which misses the truth less than rewriting a 2-px ring. A snug
// box keeps the ring on every side it grew over the mark.
TEST(SmartFillFloor, MembraneKeepsThePictureBesideACleanEdge) {
    const HaloMark m = halo_mark();
    const auto clean = gradient(30);
    const auto frames = marked(clean, m);
    const cv::Rect loose(m.ink.x - 10, m.ink.y - 10, m.ink.width + 20, m.ink.height + 20);
    Deblender dl = learned(loose, frames);
    const core::BoxChoice* choice = dl.choice(0);
    ASSERT_NE(choice, nullptr);
    ASSERT_EQ(choice->trial.choice, core::SpatialFill::membrane) << dl.describe(0);
    for (int side = 0; side < 4; ++side) EXPECT_EQ(choice->ring[side], 0) << side;
    const int n = 6;
    const auto out = repaired(dl, frames, n);
    cv::Mat outside(FH, FW, CV_8U, cv::Scalar(255));
    outside(loose).setTo(0);
    const cv::Rect scored(loose.x - 4, loose.y - 4, loose.width + 8, loose.height + 8);
    std::vector<cv::Mat> ringed;
    for (int i = 0; i < n; ++i) {
        cv::Mat diff;
        cv::absdiff(out[i], frames[i], diff);
        cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(cv::countNonZero(diff & outside), 0) << i;
        cv::Mat f = frames[i].clone();
        core::membrane_fill(f, loose);
        ringed.push_back(f);
    }
    const std::vector<cv::Mat> truth(clean.begin(), clean.begin() + n);
    EXPECT_GT(psnr(out, truth, scored), psnr(ringed, truth, scored));

    Deblender ds = learned(m.ink, marked(clean, outlined_caption()));
    const core::BoxChoice* snug = ds.choice(0);
    ASSERT_NE(snug, nullptr);
    for (int side = 0; side < 4; ++side) {
        if (snug->grown[side] > 0) {
            // At least the anti-aliased rim; more where the halo's faint
            // tail runs on past the growth over this smooth picture.
            EXPECT_GE(snug->ring[side], 2) << side;
            EXPECT_LE(snug->ring[side], 2 + core::footprint_margin(m.ink.size())) << side;
        }
    }
    EXPECT_GT(snug->grown[0] + snug->grown[1] + snug->grown[2] + snug->grown[3], 0);
}

// Lettering in the ring on one side of a snug box (a timestamp below a
// badge) raises the fine detail there, not the bar on the other sides: the
// box still grows over the outline where it runs past its left and right.
TEST(SmartFillFloor, DetailOnOneSideDoesNotHideTheRimOnTheOthers) {
    const HaloMark m = outlined_caption();
    auto clean = gradient(40);
    cv::Mat text(6, FW, CV_8UC3);
    cv::RNG rng(13);
    rng.fill(text, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(2));
    text = text * 230;  // black and near-white specks, fixed like burnt-in text
    for (auto& f : clean) text.copyTo(f(cv::Rect(0, 80, FW, 6)));
    const auto frames = marked(clean, m);
    const SnugGrowth grown = grow_snug(m.ink, frames);
    const core::FootprintGrowth& g = grown.growth;
    EXPECT_GE(g.left, 3);
    EXPECT_GE(g.right, 3);
}

// A caption whose soft dark halo fades over many pixels past its outline,
// over a smooth still picture (an overcast sky): the snug box follows the
// halo's faint tail, so that what is left of it past the box stays within a
// few grey levels.
TEST(SmartFillFloor, SnugBoxFollowsAHalosFaintTail) {
    HaloMark m;
    m.ink = cv::Rect(50, 27, 100, 66);  // room to grow by 10 px
    cv::Mat letters = cv::Mat::zeros(FH, FW, CV_32F);
    for (int x = m.ink.x; x + 4 <= m.ink.x + m.ink.width; x += 8)
        letters(cv::Rect(x, m.ink.y, 4, m.ink.height)).setTo(1.0f);
    cv::Mat outline;
    cv::dilate(letters, outline, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
    cv::Mat halo;
    cv::GaussianBlur(outline, halo, cv::Size(), 4.0);
    const cv::Mat l60 = 0.6 * letters;
    const cv::Mat o50 = 0.5 * outline;
    const cv::Mat h40 = 0.4 * halo;
    m.alpha = cv::max(cv::max(l60, o50), h40);
    cv::merge(std::vector<cv::Mat>(3, letters * 255.0), m.colour);
    std::vector<cv::Mat> clean;
    for (int k = 0; k < 30; ++k) clean.emplace_back(FH, FW, CV_8UC3, cv::Scalar(200, 196, 190));
    const auto frames = marked(clean, m);
    const SnugGrowth grown = grow_snug(m.ink, frames);
    const cv::Rect window = grown.window;
    const core::FootprintGrowth& g = grown.growth;
    // The halo darkens the picture by 10 grey levels about 7 px past the
    // ink; its tail reaches the margin.
    EXPECT_GE(g.left, 9);
    EXPECT_GE(g.top, 9);
    EXPECT_GE(g.right, 9);
    EXPECT_GE(g.bottom, 9);
    // What the halo darkens the picture by on each side past the grown box.
    cv::Mat left_over = cv::Mat::zeros(FH, FW, CV_8U);
    left_over.setTo(255);
    left_over(g.box + window.tl()).setTo(0);
    double worst = 0;
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c)
            if (left_over.at<uchar>(r, c)) worst = std::max(worst, 200.0 * m.alpha.at<float>(r, c));
    EXPECT_LT(worst, 3.5);
}

// An opaque bright plate with dark lettering and a soft drop shadow, over a
// bright smooth gradient (a hazy sky), through a box drawn around the plate:
// the plate's own edge looks like the sky, so nothing of the mark shows on
// the box's last lines, while the shadow stands out just past them. The box
// grows over the shadow all the same (the growth leaves no more than a faint
// tail of it).
TEST(SmartFillFloor, SnugBoxOverAPlateGrowsOverItsDropShadow) {
    HaloMark m;
    m.ink = cv::Rect(40, 25, 100, 50);  // room to grow by 8 px
    cv::Mat plate = cv::Mat::zeros(FH, FW, CV_32F);
    plate(m.ink).setTo(1.0f);
    cv::Mat shadow = cv::Mat::zeros(FH, FW, CV_32F);
    shadow(m.ink + cv::Point(2, 2)).setTo(1.0f);
    cv::GaussianBlur(shadow, shadow, cv::Size(), 4.0);
    cv::Mat letters = cv::Mat::zeros(FH, FW, CV_32F);
    for (int x = m.ink.x + 10; x + 4 <= m.ink.x + m.ink.width - 10; x += 12)
        letters(cv::Rect(x, m.ink.y + 10, 4, m.ink.height - 20)).setTo(1.0f);
    const cv::Mat s60 = 0.6 * shadow;
    m.alpha = cv::max(plate, s60);
    const cv::Mat grey = plate.mul(235.0 - 200.0 * letters);
    cv::merge(std::vector<cv::Mat>(3, grey), m.colour);
    std::vector<cv::Mat> clean;
    cv::RNG rng(5);
    for (int k = 0; k < 30; ++k) {
        cv::Mat f(FH, FW, CV_8UC3);
        for (int r = 0; r < FH; ++r)
            for (int c = 0; c < FW; ++c)
                f.at<cv::Vec3b>(r, c) =
                    cv::Vec3b(cv::saturate_cast<uchar>(236 + c * 0.02 + rng.gaussian(1)),
                              cv::saturate_cast<uchar>(232 + r * 0.03),
                              cv::saturate_cast<uchar>(238 - c * 0.02));
        clean.push_back(f);
    }
    const auto frames = marked(clean, m);
    const SnugGrowth grown = grow_snug(m.ink, frames);
    const core::FootprintGrowth& g = grown.growth;
    ASSERT_EQ(g.margin, 8);
    // The shadow darkens the sky by over 10 grey levels up to about 7 px
    // past the plate on the right and below.
    EXPECT_GE(g.right, 7) << g.left << "," << g.top << "," << g.right << "," << g.bottom;
    EXPECT_GE(g.bottom, 7) << g.left << "," << g.top << "," << g.right << "," << g.bottom;
    EXPECT_EQ(g.box & grown.snug, grown.snug);
    // What the shadow darkens the sky by past the grown box.
    cv::Mat left_over(FH, FW, CV_8U, cv::Scalar(255));
    left_over(g.box + grown.window.tl()).setTo(0);
    double worst = 0;
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c)
            if (left_over.at<uchar>(r, c)) worst = std::max(worst, 226.0 * m.alpha.at<float>(r, c));
    EXPECT_LT(worst, 12.0) << g.left << "," << g.top << "," << g.right << "," << g.bottom;
}

// An opaque plate with a soft drop shadow (the marks bench's opaque mark) on
// the real water clip, through a loose box: the rocks and glare beside the
// box's left and top sides pass in part for mark in this still scene, but
// that evidence runs on past the box where a mark's rim would end at it. The
// membrane keeps the picture beside every side; rewriting a 2-px ring over
// it there cost 1.7 dB.
TEST(SmartFillFloor, LooseBoxOverStillTextureKeepsThePictureBesideItsSides) {
    SKIP_WITHOUT_MEDIA("stream_of_water_480x360.mov");
    const auto clean = testing_support::decode_frames(
        (testing_support::media_dir() / "stream_of_water_480x360.mov").string());
    ASSERT_GE(clean.size(), 60u);
    const cv::Size size = clean.front().size();
    const int s = static_cast<int>(std::lround(size.height * 0.08));
    const int pad = std::max(4, s / 5);
    const cv::Size msize(2 * s + 2 * pad, s + 2 * pad);
    cv::Mat plate = cv::Mat::zeros(msize, CV_8U);
    cv::rectangle(plate, cv::Point(pad, pad), cv::Point(pad + 2 * s - 3, pad + s - 3), 255,
                  cv::FILLED, cv::LINE_AA);
    cv::Mat shadow8 = cv::Mat::zeros(msize, CV_8U);
    cv::rectangle(shadow8, cv::Point(pad + 2, pad + 2), cv::Point(pad + 2 * s - 1, pad + s - 1),
                  255, cv::FILLED);
    cv::Mat letters8 = cv::Mat::zeros(msize, CV_8U);
    cv::putText(letters8, "HD+", cv::Point(pad + s / 6, pad + 3 * s / 4), cv::FONT_HERSHEY_DUPLEX,
                s / 30.0, 255, 1, cv::LINE_AA);
    cv::Mat p;
    cv::Mat sh;
    cv::Mat l;
    plate.convertTo(p, CV_32F, 1.0 / 255);
    shadow8.convertTo(sh, CV_32F, 1.0 / 255);
    letters8.convertTo(l, CV_32F, 1.0 / 255);
    cv::GaussianBlur(sh, sh, cv::Size(), pad / 2.5);
    const cv::Mat s60 = 0.6 * sh;
    const cv::Mat alpha = cv::max(p, s60);
    const cv::Mat grey = p.mul(235.0 - 200.0 * l);
    const cv::Point at(static_cast<int>(std::lround(size.width * 0.04)),
                       static_cast<int>(std::lround(size.height * 0.05)));
    std::vector<cv::Mat> frames;
    for (const cv::Mat& c : clean) {
        cv::Mat f = c.clone();
        for (int r = 0; r < msize.height; ++r)
            for (int x = 0; x < msize.width; ++x) {
                const float a = alpha.at<float>(r, x);
                if (a <= 0) continue;
                auto& px = f.at<cv::Vec3b>(at.y + r, at.x + x);
                for (int k = 0; k < 3; ++k)
                    px[k] = cv::saturate_cast<uchar>(px[k] * (1.0f - a) + grey.at<float>(r, x) * a);
            }
        frames.push_back(f);
    }
    cv::Mat on;
    cv::compare(alpha, 0.004, on, cv::CMP_GT);
    const cv::Rect extent = cv::boundingRect(on) + at;
    const cv::Rect loose(extent.x - 3, extent.y - 3, extent.width + 6, extent.height + 6);
    Deblender d({Region(loose.x, loose.y, loose.width, loose.height)}, size, 30.0,
                frames.size() / 30.0);
    for (int n = 0; n < static_cast<int>(frames.size()); ++n)
        if (d.plan().takes(n)) d.add(frames[n](d.learn_rect()), n);
    d.finish();
    const core::BoxChoice* choice = d.choice(0);
    ASSERT_NE(choice, nullptr);
    ASSERT_EQ(choice->trial.choice, core::SpatialFill::membrane) << d.describe(0);
    for (int side = 0; side < 4; ++side) EXPECT_EQ(choice->ring[side], 0) << side;
    const int n = 10;
    const auto out = repaired(d, frames, n);
    std::vector<cv::Mat> ringed;
    for (int i = 0; i < n; ++i) {
        cv::Mat f = frames[i].clone();
        core::membrane_fill(f, loose);
        ringed.push_back(f);
    }
    const cv::Rect area = cv::Rect(loose.x - 4, loose.y - 4, loose.width + 8, loose.height + 8) &
                          cv::Rect(cv::Point(), size);
    const std::vector<cv::Mat> truth(clean.begin(), clean.begin() + n);
    EXPECT_GT(psnr(out, truth, area), psnr(ringed, truth, area) + 1.0) << d.describe(0);
}

// Over a smooth picture a snug box's growth stops at its margin while a soft
// halo's faint tail reaches on past it: the membrane then takes its border
// beyond the tail, as a loose box's does, and the snug box's fill comes out
// as good as the loose box's.
TEST(SmartFillFloor, SnugBoxOverASmoothPictureFollowsTheHalosTailPastTheMargin) {
    const HaloMark m = wide_halo_mark();
    const auto clean = gradient(40);
    const auto frames = marked(clean, m);
    const SnugGrowth grown = grow_snug(m.ink, frames);
    const core::FootprintGrowth& g = grown.growth;
    // Every side grew to the margin; the tail reaches on past it.
    for (int side = 0; side < 4; ++side) EXPECT_GT(g.tail[side], 0) << "side " << side;
    cv::Mat on;
    cv::compare(m.alpha, 0.004, on, cv::CMP_GT);
    const cv::Rect extent = cv::boundingRect(on);
    const cv::Rect loose(extent.x - 3, extent.y - 3, extent.width + 6, extent.height + 6);
    const cv::Rect scored(loose.x - 4, loose.y - 4, loose.width + 8, loose.height + 8);
    Deblender ds = learned(m.ink, frames);
    Deblender dl = learned(loose, frames);
    const int n = 12;
    const std::vector<cv::Mat> truth(clean.begin(), clean.begin() + n);
    const double p_snug = psnr(repaired(ds, frames, n), truth, scored);
    const double p_loose = psnr(repaired(dl, frames, n), truth, scored);
    // Stopped at the margin, the membrane's border on the tail cost 3 dB here.
    EXPECT_GT(p_snug, p_loose - 0.5) << ds.describe(0) << " / " << dl.describe(0);
}
