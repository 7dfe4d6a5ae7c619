#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/media/child_process.h"
#include "core/media/ffpaths.h"
#include "core/media/video_info.h"
#include "core/media/yuv_frame.h"
#include "core/pipeline/video_engine.h"
#include "core/pipeline/video_engine_internal.h"
#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/remover.h"
#include "core/repair/run_state.h"
#include "support/jobs.h"
#include "support/scoped_env.h"
#include "support/test_media.h"

using core::Deblender;
using core::DeblendPath;
using core::Region;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

constexpr int FW = 200;
constexpr int FH = 120;
constexpr double FPS = 10;

// A mark of one colour with a per-pixel opacity, stamped at a fixed place.
struct Mark {
    cv::Rect box;     // where the user draws the box (a little larger than the mark)
    cv::Mat opacity;  // CV_32F, box-sized
    cv::Vec3f colour{255, 255, 255};
};

// A filled bar with a thicker block in it: two opacities, hard edges.
Mark bar_mark(cv::Rect box, float opacity) {
    Mark m;
    m.box = box;
    m.opacity = cv::Mat::zeros(box.size(), CV_32F);
    m.opacity(cv::Rect(4, 4, box.width - 8, box.height - 8)).setTo(opacity);
    m.opacity(cv::Rect(box.width / 3, 2, box.width / 4, box.height - 4))
        .setTo(opacity >= 1.0f ? 1.0f : std::min(0.8f, opacity + 0.1f));
    return m;
}

void stamp(cv::Mat& frame, const Mark& m) {
    for (int r = 0; r < m.box.height; ++r)
        for (int c = 0; c < m.box.width; ++c) {
            const float a = m.opacity.at<float>(r, c);
            if (a <= 0) continue;
            auto& p = frame.at<cv::Vec3b>(m.box.y + r, m.box.x + c);
            for (int k = 0; k < 3; ++k)
                p[k] = cv::saturate_cast<uchar>(p[k] * (1 - a) + m.colour[k] * a);
        }
}

// A large fixed texture seen through a window that pans a few pixels per
// frame: every pixel's picture keeps changing, as under a moving camera.
std::vector<cv::Mat> panning(int frames, unsigned seed = 7) {
    cv::Mat big(FH + 3 * frames + 20, FW + 4 * frames + 20, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(big, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(big, big, cv::Size(), 1.5);
    big.convertTo(big, CV_8UC3, 3.0, -256);  // spread the blurred noise back out
    std::vector<cv::Mat> out;
    for (int k = 0; k < frames; ++k) out.push_back(big(cv::Rect(4 * k, 3 * k, FW, FH)).clone());
    return out;
}

// A still horizontal gradient with a grey level of noise per frame.
// A still gradient under fresh noise of `sigma` grey levels in every frame.
std::vector<cv::Mat> still_smooth(int frames, double sigma = 1.0) {
    cv::Mat base(FH, FW, CV_8UC3);
    for (int r = 0; r < FH; ++r)
        for (int c = 0; c < FW; ++c)
            base.at<cv::Vec3b>(r, c) = cv::Vec3b(90 + c / 4, 110 + c / 5, 130 + r / 6);
    std::vector<cv::Mat> out;
    cv::RNG rng(3);
    for (int k = 0; k < frames; ++k) {
        cv::Mat noise(FH, FW, CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(sigma));
        cv::Mat f;
        base.convertTo(f, CV_16SC3);
        f += noise;
        f.convertTo(f, CV_8UC3);
        out.push_back(f);
    }
    return out;
}

std::vector<cv::Mat> stamped(const std::vector<cv::Mat>& clean, const Mark& m) {
    std::vector<cv::Mat> out;
    for (const auto& f : clean) {
        cv::Mat s = f.clone();
        stamp(s, m);
        out.push_back(s);
    }
    return out;
}

// A Deblender learned from every frame of `frames`, as the pipeline's first
// pass learns a clip this short.
Deblender learned(const std::vector<Region>& regions, const std::vector<cv::Mat>& frames) {
    Deblender d(regions, cv::Size(FW, FH), FPS, frames.size() / FPS);
    for (int n = 0; n < static_cast<int>(frames.size()); ++n)
        if (d.plan().takes(n)) d.add(frames[n](d.learn_rect()), n);
    d.finish();
    return d;
}

Region region_of(cv::Rect r) {
    return Region(r.x, r.y, r.width, r.height);
}

double mean_abs(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask = cv::Mat()) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar s = mask.empty() ? cv::mean(d) : cv::mean(d, mask);
    return (s[0] + s[1] + s[2]) / 3.0;
}

// The mark's own pixels in frame coordinates.
cv::Mat mark_mask(const Mark& m) {
    cv::Mat mask = cv::Mat::zeros(FH, FW, CV_8U);
    cv::Mat on;
    cv::compare(m.opacity, 0, on, cv::CMP_GT);
    on.copyTo(mask(m.box));
    return mask;
}

// Frame pixels the model's footprint does not cover.
cv::Mat outside_footprint(const core::MarkModel& model) {
    cv::Mat mask(FH, FW, CV_8U, cv::Scalar(255));
    mask(model.window).setTo(0, model.footprint);
    return mask;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(Deblend, LaplaceFillReproducesAPlaneAndKeepsKnownPixels) {
    cv::Mat plane(60, 90, CV_32FC3);
    for (int r = 0; r < plane.rows; ++r)
        for (int c = 0; c < plane.cols; ++c)
            plane.at<cv::Vec3f>(r, c) = cv::Vec3f(2.0f * c + r, 100 - 0.5f * r, 50.0f + c - r);
    cv::Mat unknown = cv::Mat::zeros(plane.size(), CV_8U);
    unknown(cv::Rect(10, 12, 70, 36)).setTo(255);
    cv::Mat scrambled = plane.clone();
    scrambled.setTo(cv::Scalar::all(999), unknown);
    cv::Mat filled = core::laplace_fill(scrambled, unknown);
    EXPECT_LT(cv::norm(filled, plane, cv::NORM_INF), 0.5);
    cv::Mat expected = plane.clone();
    EXPECT_TRUE(same(filled.setTo(0, unknown), expected.setTo(0, unknown)));
}

// The statistics are exact sums: counted here pixel by pixel in double, over
// runs broken where a frame does not follow, they must come out bit for bit.
TEST(Deblend, StatisticsAreTheExactSumsOverTheirRuns) {
    const cv::Size size(37, 23);
    const std::vector<bool> follows = {false, true, true, true,  false, true,
                                       true,  true, true, false, true,  true};
    cv::RNG rng(7);
    std::vector<cv::Mat> frames;
    core::MarkStats stats(size);
    cv::Mat sum(size, CV_64FC3, cv::Scalar::all(0));
    cv::Mat sum_sq(size, CV_64F, cv::Scalar(0));
    cv::Mat hp(size, CV_64F, cv::Scalar(0));
    int run = 0;
    int triples = 0;
    for (bool f : follows) {
        cv::Mat frame(size, CV_8UC3);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(frame);
        stats.add(frame, f);
        run = f ? run + 1 : 1;
        const std::size_t n = frames.size() - 1;
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                const cv::Vec3b p = frame.at<cv::Vec3b>(r, c);
                double sq = 0;
                double e = 0;
                for (int k = 0; k < 3; ++k) {
                    sum.at<cv::Vec3d>(r, c)[k] += p[k];
                    sq += double(p[k]) * p[k];
                    if (run < 3) continue;
                    const double d = frames[n - 1].at<cv::Vec3b>(r, c)[k] -
                                     0.5 * (frames[n - 2].at<cv::Vec3b>(r, c)[k] + p[k]);
                    e += d * d;
                }
                sum_sq.at<double>(r, c) += sq;
                hp.at<double>(r, c) += e;
            }
        if (run >= 3) ++triples;
    }
    const int n = static_cast<int>(frames.size());
    ASSERT_EQ(stats.frames(), n);
    ASSERT_EQ(stats.triples(), triples);
    ASSERT_EQ(triples, 6);
    cv::Mat mean;
    sum.convertTo(mean, CV_32FC3, 1.0 / n);
    EXPECT_TRUE(same(stats.mean(), mean));
    cv::Mat energy;
    hp.convertTo(energy, CV_32F, 1.0 / (3.0 * 1.5 * triples));
    EXPECT_TRUE(same(stats.energy(), energy));
    cv::Mat mean_sq;
    cv::Mat mean64 = sum / n;
    cv::multiply(mean64, mean64, mean_sq);
    std::vector<cv::Mat> ch;
    cv::split(mean_sq, ch);
    cv::Mat variance;
    cv::Mat(sum_sq / n - (ch[0] + ch[1] + ch[2])).convertTo(variance, CV_32F, 1.0 / 3);
    EXPECT_LT(cv::norm(stats.variance(), cv::max(variance, 0.0), cv::NORM_INF), 1e-3);
}

TEST(Deblend, RecoversTheMovingPictureUnderASemiTransparentMark) {
    struct Case {
        const char* name;
        cv::Rect box;
        float opacity;
    } cases[] = {
        {"middle 0.5", {90, 40, 64, 26}, 0.5f},
        {"middle 0.3", {90, 40, 64, 26}, 0.3f},
        {"middle 0.7", {90, 40, 64, 26}, 0.7f},
        {"top left corner", {0, 0, 60, 24}, 0.5f},
        {"bottom right corner", {FW - 60, FH - 24, 60, 24}, 0.5f},
    };
    const auto clean = panning(80);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mark m = bar_mark(c.box, c.opacity);
        const auto marked = stamped(clean, m);
        Deblender d = learned({region_of(c.box)}, marked);
        const core::MarkModel* model = d.model(0);
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->path, DeblendPath::deblend);
        const cv::Mat mark = mark_mask(m);
        const cv::Mat outside = outside_footprint(*model);
        // The footprint covers the whole mark.
        EXPECT_EQ(cv::countNonZero(mark & outside), 0);
        core::RunState run;
        for (int i : {5, 40, 74}) {
            cv::Mat out = marked[i].clone();
            d.repair(out, 60, i / FPS, run);
            EXPECT_GT(mean_abs(marked[i], clean[i], mark), 25.0) << i;
            // What is left is mostly the static part: the membrane under the
            // footprint stands for the mean of the picture over the frames.
            EXPECT_LT(mean_abs(out, clean[i], mark), 10.0) << i;
            // Nothing outside the footprint changes.
            cv::Mat diff;
            cv::absdiff(out, marked[i], diff);
            cv::Mat changed;
            cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
            EXPECT_EQ(cv::countNonZero(changed & outside), 0) << i;
        }
    }
}

// Boxes where the recovery cannot work take a spatial fill: over textured
// surroundings the Smart Fill exactly as it is without the recovery, flow
// smoothing included; over smooth ones the membrane from the box's border.
TEST(Deblend, OpaqueMarksAndStillScenesTakeTheSpatialFill) {
    const cv::Rect box(90, 40, 64, 26);
    struct Case {
        const char* name;
        std::vector<cv::Mat> clean;
        float opacity;
        DeblendPath path;
        bool smooth;
        // The mark over a still picture is inverted from the temporal mean
        // (still_mark.h) instead: the model's path is the recovery's.
        bool inverted = false;
    } cases[] = {
        {"opaque mark on texture", panning(30), 1.0f, DeblendPath::opaque, false},
        // Nothing changes under the semi-transparent mark: nothing to measure
        // it with. (Grain of a grey level would be: the gate weighs the
        // changes against the noise, not the camera's motion.) Its flat
        // colour over the still picture is inverted.
        {"still smooth scene", still_smooth(30, 0.0), 0.5f, DeblendPath::deblend, true, true},
        {"opaque mark on a still smooth scene", still_smooth(30), 1.0f, DeblendPath::still_scene,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mark m = bar_mark(box, c.opacity);
        const auto marked = stamped(c.clean, m);
        const std::vector<Region> regions = {region_of(box)};
        Deblender d = learned(regions, marked);
        const core::MarkModel* model = d.model(0);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->path, c.path);
        EXPECT_EQ(model->smooth, c.smooth);
        core::FlowSmoother old_smoother;
        core::RunState old_run;
        core::RunState new_run;
        new_run.smoother = std::make_unique<core::FlowSmoother>();
        std::vector<cv::Mat> expected;
        // The spatial fill of the box as grown to the mark's footprint: the
        // membrane where the surroundings are smooth or it won the trial,
        // else Smart Fill.
        const core::BoxChoice* choice = d.choice(0);
        ASSERT_NE(choice, nullptr);
        const bool membrane = choice->trial.choice == core::SpatialFill::membrane;
        if (c.smooth) {
            EXPECT_TRUE(membrane);
        }
        const std::vector<Region> filled = {region_of(choice->box + model->window.tl())};
        for (int i = 0; i < 6; ++i) {
            cv::Mat f = marked[i].clone();
            if (membrane) {
                cv::Mat win = f(model->window);
                core::membrane_fill(win, choice->box, choice->trial.vertical, choice->ring);
            } else {
                const cv::Mat untouched = f.clone();
                core::process_frame(f, filled, core::MODE_SMART, 60, i / FPS, &old_run);
                old_smoother.apply(f, untouched, filled, core::MODE_SMART, i / FPS);
            }
            expected.push_back(f);
        }
        EXPECT_EQ(d.describe(0).find(" still") != std::string::npos, c.inverted) << d.describe(0);
        for (int i = 0; i < 6; ++i) {
            cv::Mat f = marked[i].clone();
            d.repair(f, 60, i / FPS, new_run);
            if (c.inverted) {
                // At least as close to the clean picture as the spatial fill.
                EXPECT_LE(mean_abs(f, c.clean[i], mark_mask(m)),
                          mean_abs(expected[i], c.clean[i], mark_mask(m)) + 0.05)
                    << i;
            } else {
                EXPECT_TRUE(same(f, expected[i])) << i;
            }
            if (c.smooth) {
                // The whole mark is gone, and only the box grown by 2 changed.
                EXPECT_LT(mean_abs(f, c.clean[i], mark_mask(m)), 2.0) << i;
                cv::Mat outside(FH, FW, CV_8U, cv::Scalar(255));
                outside(cv::Rect(box.x - 2, box.y - 2, box.width + 4, box.height + 4)).setTo(0);
                cv::Mat diff;
                cv::absdiff(f, marked[i], diff);
                cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
                EXPECT_EQ(cv::countNonZero(diff & outside), 0) << i;
            }
        }
    }
}

TEST(Deblend, LearnsOnlyFromTheBoxActiveSpan) {
    const cv::Rect box(90, 40, 64, 26);
    const Mark m = bar_mark(box, 0.5f);
    auto frames = stamped(panning(30), m);
    // Outside 1.0 s .. 2.0 s the picture is something else entirely.
    for (int n = 0; n < 30; ++n)
        if (n < 10 || n >= 20) frames[n].setTo(cv::Scalar(0, 0, 255));
    const Region region(box.x, box.y, box.width, box.height, 1.0, 2.0);
    Deblender d = learned({region}, frames);
    EXPECT_EQ(d.plan().first, 10);
    EXPECT_EQ(d.plan().last, 19);
    const core::MarkModel* model = d.model(0);
    ASSERT_NE(model, nullptr);
    cv::Mat sum = cv::Mat::zeros(model->window.size(), CV_32FC3);
    for (int n = 10; n < 20; ++n) cv::accumulate(frames[n](model->window), sum);
    EXPECT_LT(cv::norm(model->mean, sum / 10.0, cv::NORM_INF), 1e-3);

    // The first pass asks the decoder for exactly those frames, and for an
    // even-aligned crop around the box with room for its growth.
    const auto args = core::_learn_args("/v/in.mp4", d.learn_rect(), d.plan(), FPS);
    const auto vf = std::find(args.begin(), args.end(), "-vf");
    ASSERT_NE(vf, args.end());
    EXPECT_EQ(*(vf + 1), "crop=100:62:72:22,select='between(n,10,19)'");
    const auto t = std::find(args.begin(), args.end(), "-t");
    ASSERT_NE(t, args.end());
    EXPECT_EQ(*(t + 1), "2.000");
    // The source is opened as every input is: plain file, accepted containers.
    const auto input = core::ffmpeg_input_args("/v/in.mp4");
    EXPECT_NE(std::search(args.begin(), args.end(), input.begin(), input.end()), args.end());

    // Outside its span the box is left alone.
    cv::Mat f = frames[25].clone();
    core::RunState run;
    d.repair(f, 60, 2.5, run);
    EXPECT_TRUE(same(f, frames[25]));
}

TEST(Deblend, LongSpansAreSampledInRunsOfConsecutiveFrames) {
    Deblender d({Region(10, 10, 40, 20)}, cv::Size(FW, FH), 30, 600);
    const core::SamplePlan& p = d.plan();
    EXPECT_EQ(p.first, 0);
    EXPECT_EQ(p.last, 17999);
    EXPECT_LT(p.run, p.period);
    EXPECT_LE(p.count(), 300);
    EXPECT_GE(p.count(), 280);
    EXPECT_TRUE(p.takes(0) && p.takes(p.run - 1) && !p.takes(p.run));
    const auto args = core::_learn_args("/v/in.mp4", d.learn_rect(), p, 30);
    const auto vf = std::find(args.begin(), args.end(), "-vf");
    ASSERT_NE(vf, args.end());
    EXPECT_NE((vf + 1)->find("*lt(mod(n-0," + std::to_string(p.period) + ")," +
                             std::to_string(p.run) + ")"),
              std::string::npos);
}

TEST(Deblend, RepairIsDeterministic) {
    const cv::Rect box(90, 40, 64, 26);
    const auto marked = stamped(panning(30), bar_mark(box, 0.5f));
    Deblender a = learned({region_of(box)}, marked);
    Deblender b = learned({region_of(box)}, marked);
    for (int i : {3, 17}) {
        cv::Mat fa = marked[i].clone();
        cv::Mat fb = marked[i].clone();
        core::RunState run_a;
        core::RunState run_b;
        a.repair(fa, 60, i / FPS, run_a);
        b.repair(fb, 60, i / FPS, run_b);
        EXPECT_TRUE(same(fa, fb));
        cv::Mat again = marked[i].clone();
        core::RunState run_again;
        a.repair(again, 60, i / FPS, run_again);
        EXPECT_TRUE(same(fa, again));
    }
}

// ---- through the pipeline ------------------------------------------------------

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DeblendPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::use_private_temp_dir(); }
    void SetUp() override { _children = testing_support::child_process_count(); }
    void TearDown() override { EXPECT_EQ(testing_support::child_process_count(), _children); }
    int _children = 0;

    // Grey with fresh grain on every frame, and the same frames with a
    // half-opaque white bar blended on in RGB, as a logo is composited before
    // a video is encoded.
    void make_clips(const TempDir& dir) {
        ASSERT_EQ(
            testing_support::run_ffmpeg(
                {"-f", "lavfi", "-i",
                 "color=c=0x708090:size=160x120:rate=10:duration=3,noise=alls=40:allf=t+u", "-c:v",
                 "libx264", "-crf", "4", "-pix_fmt", "yuv444p", dir.file("clean.mp4")}),
            0);
        const auto frames = testing_support::decode_frames(dir.file("clean.mp4"));
        ASSERT_EQ(frames.size(), 30u);
        core::ProcessOptions opts;
        opts.pipe_stdin = true;
        std::string err;
        auto enc = core::ChildProcess::start(*core::get_ffmpeg_exe(),
                                             {"-hide_banner", "-loglevel", "error",
                                              "-y",           "-f",        "rawvideo",
                                              "-pix_fmt",     "bgr24",     "-s",
                                              "160x120",      "-r",        "10",
                                              "-i",           "pipe:0",    "-c:v",
                                              "libx264",      "-crf",      "4",
                                              "-pix_fmt",     "yuv444p",   dir.file("marked.mp4")},
                                             opts, &err);
        ASSERT_TRUE(enc) << err;
        Mark m;
        m.box = MARK;
        m.opacity = cv::Mat(MARK.size(), CV_32F, cv::Scalar(0.5f));
        for (const auto& f : frames) {
            cv::Mat s = f.clone();
            stamp(s, m);
            ASSERT_TRUE(enc->write_all(s.data, s.total() * 3));
        }
        enc->close_stdin();
        ASSERT_EQ(enc->wait_for(std::chrono::seconds(60)), 0);
    }
    inline static const cv::Rect MARK{92, 14, 44, 14};
};

TEST_F(DeblendPipeline, SwitchedOffGivesTheSpatialSmartFillByteForByte) {
    TempDir dir;
    make_clips(dir);
    const std::vector<Region> regions = {Region(88, 10, 52, 22)};
    {
        // The old name of the switch, still accepted (benchmarks use it).
        ScopedEnv off("ZEPLO_DEBLEND", "0");
        const auto r = core::process_video(
            testing_support::make_job(dir.file("marked.mp4"), dir.file("off.mp4"), regions,
                                      core::RemovalMode::smart_fill, 60));
        ASSERT_TRUE(r.ok) << r.error;
    }
    // The same frames repaired by the spatial Smart Fill and its flow
    // smoothing, decoded and encoded as the pipeline does: the whole frame in
    // BGR, only changed pixels written back into the source's YUV.
    const auto info = core::probe(dir.file("marked.mp4"));
    ASSERT_TRUE(info.ok());
    const std::string rate = info.frame_rate.empty() ? "10" : info.frame_rate;
    const double fps = info.frame_rate_fps > 0 ? info.frame_rate_fps : info.fps;
    core::ProcessOptions dec_opts;
    dec_opts.pipe_stdout = true;
    std::string err;
    auto dec =
        core::ChildProcess::start(*core::get_ffmpeg_exe(),
                                  core::_decoder_args(dir.file("marked.mp4"), info.duration,
                                                      info.video_index, rate, info.full_range()),
                                  dec_opts, &err);
    ASSERT_TRUE(dec) << err;
    core::EncoderSetup setup;
    setup.out_w = 160;
    setup.out_h = 120;
    setup.rate = rate;
    setup.full_range = info.full_range();
    setup.color_primaries = info.color_primaries;
    setup.color_transfer = info.color_transfer;
    setup.color_space = info.color_space;
    setup.color_range = info.color_range;
    core::ProcessOptions opts;
    opts.pipe_stdin = true;
    auto enc = core::ChildProcess::start(
        *core::get_ffmpeg_exe(),
        core::_encoder_args(dir.file("marked.mp4"), dir.file("ref.mp4"), setup), opts, &err);
    ASSERT_TRUE(enc) << err;
    core::RunState run;
    core::FlowSmoother smoother;
    const core::YuvMatrix matrix = core::YuvMatrix::from_tags(info.color_space, info.full_range());
    core::YuvFrame yuv(160, 120);
    const cv::Rect whole(0, 0, 160, 120);
    cv::Mat before(120, 160, CV_8UC3), bgr(120, 160, CV_8UC3);
    int n = 0;
    while (dec->read_exact(yuv.data(), yuv.size()) == yuv.size()) {
        yuv.to_bgr(matrix, whole, before);
        before.copyTo(bgr);
        core::process_frame(bgr, regions, core::MODE_SMART, 60, n / fps, &run);
        smoother.apply(bgr, before, regions, core::MODE_SMART, n / fps);
        yuv.write_back(matrix, whole, before, bgr);
        ASSERT_TRUE(enc->write_all(yuv.data(), yuv.size()));
        ++n;
    }
    EXPECT_EQ(n, 30);
    enc->close_stdin();
    ASSERT_EQ(enc->wait_for(std::chrono::seconds(60)), 0);
    EXPECT_EQ(read_bytes(dir.file("off.mp4")), read_bytes(dir.file("ref.mp4")));
}

TEST_F(DeblendPipeline, RecoveryBringsBackTheGrainUnderTheMark) {
    TempDir dir;
    make_clips(dir);
    const std::vector<Region> regions = {Region(88, 10, 52, 22)};
    {
        ScopedEnv off("CLEARFRAME_DEBLEND", "0");
        ASSERT_TRUE(core::process_video(
                        testing_support::make_job(dir.file("marked.mp4"), dir.file("off.mp4"),
                                                  regions, core::RemovalMode::smart_fill, 60))
                        .ok);
    }
    ASSERT_TRUE(
        core::process_video(testing_support::make_job(dir.file("marked.mp4"), dir.file("on.mp4"),
                                                      regions, core::RemovalMode::smart_fill, 60))
            .ok);
    // The preview of the first second repairs it from the same statistics.
    ASSERT_TRUE(core::preview_clip(
                    testing_support::make_job(dir.file("marked.mp4"), dir.file("preview.mp4"),
                                              regions, core::RemovalMode::smart_fill, 60),
                    1)
                    .ok);
    const auto clean = testing_support::decode_frames(dir.file("clean.mp4"));
    const auto off = testing_support::decode_frames(dir.file("off.mp4"));
    const auto on = testing_support::decode_frames(dir.file("on.mp4"));
    const auto preview = testing_support::decode_frames(dir.file("preview.mp4"));
    ASSERT_EQ(on.size(), 30u);
    ASSERT_EQ(preview.size(), 10u);
    const cv::Rect mark = MARK;
    double err_on = 0;
    double err_off = 0;
    for (int i = 5; i < 30; ++i) {
        err_on += mean_abs(on[i](mark), clean[i](mark));
        err_off += mean_abs(off[i](mark), clean[i](mark));
    }
    EXPECT_LT(err_on, 0.5 * err_off);
    for (int i = 2; i < 10; ++i)
        EXPECT_LT(mean_abs(preview[i](mark), clean[i](mark)),
                  0.6 * mean_abs(off[i](mark), clean[i](mark)))
            << i;
}

}  // namespace
