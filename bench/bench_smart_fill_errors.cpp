// Where the recovery's error lies in a box: the squared error of Smart Fill's
// output against the clean clip, split by the part of the box a pixel belongs
// to and into a static part (the error of the output's temporal mean) and a
// moving part, with the error of its change from frame to frame (what the
// temporal PSNR scores), beside oracle runs that swap in the true
// transmission or the true static picture.
#include "bench/bench_smart_fill_common.h"

namespace sfbench {

namespace {

struct Part {
    const char* name;
    double total = 0;  // squared error over the frames, summed over channels
    double stat = 0;   // of it, the error of the temporal mean
    double moving = 0; // squared error of the change from the frame before
    long pixels = 0;
};

double psnr_of(double se, double count) {
    return 10 * std::log10(255.0 * 255.0 / std::max(se / count, 1e-9));
}

// Squared error of `frames` against `clean` over `area`.
double error_of(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& clean,
                cv::Rect area) {
    double se = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double e = cv::norm(frames[i](area), clean[i](area), cv::NORM_L2);
        se += e * e;
    }
    return se;
}

// Grey image of `m` (CV_32F) mapped from lo..hi to 0..255, enlarged 3 times.
cv::Mat grey_map(const cv::Mat& m, double lo, double hi) {
    cv::Mat g;
    m.convertTo(g, CV_8U, 255.0 / (hi - lo), -255.0 * lo / (hi - lo));
    cv::cvtColor(g, g, cv::COLOR_GRAY2BGR);
    cv::resize(g, g, cv::Size(), 3, 3, cv::INTER_NEAREST);
    return g;
}

cv::Mat colour_map(const cv::Mat& bgr32) {
    cv::Mat g;
    bgr32.convertTo(g, CV_8UC3);
    cv::resize(g, g, cv::Size(), 3, 3, cv::INTER_NEAREST);
    return g;
}

// The model of a box beside the truth, as images in `keep`: the transmission
// (estimated, true, and their difference, 0.5 grey = none), the static layer
// (estimated, the clean clip's mean, difference x4 around grey), and the
// mark's colour (implied by the model, (M - t * S) / (1 - t), and true, from
// the clean and marked means), each with the footprint drawn in red.
void dump_model(const core::MarkModel& model, const cv::Mat& clean_mean, const cv::Mat& true_t,
                const std::vector<cv::Mat>& marked, const fs::path& keep,
                const std::string& label) {
    const cv::Rect win = model.window;
    cv::Mat marked_mean = cv::Mat::zeros(win.size(), CV_32FC3);
    for (const cv::Mat& f : marked) cv::accumulate(f(win), marked_mean);
    marked_mean /= static_cast<double>(marked.size());
    const auto implied = [](const cv::Mat& mean, const cv::Mat& t, const cv::Mat& s) {
        cv::Mat out(mean.size(), CV_32FC3, cv::Scalar::all(128));
        for (int r = 0; r < mean.rows; ++r)
            for (int c = 0; c < mean.cols; ++c) {
                const float a = 1.0f - t.at<float>(r, c);
                if (a < 0.1f) continue;
                out.at<cv::Vec3f>(r, c) =
                    (mean.at<cv::Vec3f>(r, c) - t.at<float>(r, c) * s.at<cv::Vec3f>(r, c)) / a;
            }
        return out;
    };
    // The transmission the recovery divides by.
    const cv::Mat& est_t = model.fitted.empty() ? model.transmission : model.fitted;
    cv::Mat dt = est_t - true_t;
    cv::Mat still_diff = (model.still - clean_mean) * 4 + cv::Scalar::all(128);
    const std::vector<cv::Mat> rows[3] = {
        {grey_map(est_t, 0, 1), grey_map(true_t, 0, 1), grey_map(dt, -0.5, 0.5)},
        {colour_map(model.still), colour_map(clean_mean), colour_map(still_diff)},
        {colour_map(implied(model.mean, est_t, model.still)),
         colour_map(implied(marked_mean, true_t, clean_mean)), colour_map(marked_mean)}};
    cv::Mat foot;
    cv::resize(model.footprint, foot, cv::Size(), 3, 3, cv::INTER_NEAREST);
    cv::Mat edge;
    cv::morphologyEx(foot, edge, cv::MORPH_GRADIENT, cv::Mat::ones(3, 3, CV_8U));
    std::vector<cv::Mat> lines;
    for (const auto& row : rows) {
        std::vector<cv::Mat> cells;
        for (cv::Mat cell : row) {
            cell.setTo(cv::Scalar(0, 0, 255), edge);
            cells.push_back(cell);
            cells.push_back(cv::Mat(cell.rows, 6, CV_8UC3, cv::Scalar(60, 60, 60)));
        }
        cv::Mat line;
        cv::hconcat(cells, line);
        lines.push_back(line);
        lines.push_back(cv::Mat(6, line.cols, CV_8UC3, cv::Scalar(60, 60, 60)));
    }
    cv::Mat sheet;
    cv::vconcat(lines, sheet);
    std::string nm = label + "_model.png";
    std::replace(nm.begin(), nm.end(), ' ', '_');
    cv::imwrite((keep / nm).string(), sheet);
}

}  // namespace

void diagnose_errors(const core::Deblender& d, const std::vector<cv::Mat>& clean_all,
                     const std::vector<cv::Mat>& marked, const std::vector<cv::Mat>& out,
                     const cv::Mat& alpha, cv::Rect metric, const std::string& label,
                     const std::optional<fs::path>& keep) {
    const core::MarkModel* model = d.model(0);
    const core::BoxChoice* choice = d.choice(0);
    if (!model || !choice) return;
    const int n = static_cast<int>(out.size());
    const cv::Rect win = model->window;
    const cv::Rect repaired = choice->box + win.tl();
    // Per-pixel sums over the scored frames.
    cv::Mat se = cv::Mat::zeros(metric.size(), CV_64F);
    cv::Mat sd = cv::Mat::zeros(metric.size(), CV_64FC3);
    // The temporal error: the output's change from the frame before against the clean one's.
    cv::Mat te = cv::Mat::zeros(metric.size(), CV_64F);
    for (int i = 1; i < n; ++i) {
        cv::Mat a0, a1, b0, b1;
        out[i - 1](metric).convertTo(a0, CV_64FC3);
        out[i](metric).convertTo(a1, CV_64FC3);
        clean_all[i - 1](metric).convertTo(b0, CV_64FC3);
        clean_all[i](metric).convertTo(b1, CV_64FC3);
        const cv::Mat diff = (a1 - a0) - (b1 - b0);
        cv::Mat d2 = diff.mul(diff);
        cv::Mat s;
        cv::transform(d2, s, cv::Matx13d(1, 1, 1));
        te += s;
    }
    for (int i = 0; i < n; ++i) {
        cv::Mat a;
        cv::Mat b;
        out[i](metric).convertTo(a, CV_64FC3);
        clean_all[i](metric).convertTo(b, CV_64FC3);
        const cv::Mat diff = a - b;
        sd += diff;
        cv::Mat d2 = diff.mul(diff);
        cv::Mat s;
        cv::transform(d2, s, cv::Matx13d(1, 1, 1));
        se += s;
    }
    Part parts[6] = {{"recovered"},        {"gated"}, {"patch"},
                     {"box, not rebuilt"}, {"ring"},  {"outside"}};
    const bool deblend = model->path == core::DeblendPath::deblend;
    for (int r = 0; r < metric.height; ++r)
        for (int c = 0; c < metric.width; ++c) {
            const cv::Point p(c + metric.x, r + metric.y);
            const cv::Point w = p - win.tl();
            int k = 5;
            const bool in_win = cv::Rect(cv::Point(), win.size()).contains(w);
            if (deblend && in_win && model->footprint.at<uchar>(w)) {
                const float g = model->gate.at<float>(w);
                k = g >= 0.999f ? 0 : (g >= 0.5f ? 1 : 2);
            } else if (repaired.contains(p)) {
                k = 3;
            } else if ((cv::Rect(repaired.x - 2, repaired.y - 2, repaired.width + 4,
                                 repaired.height + 4))
                           .contains(p)) {
                k = 4;
            }
            const cv::Vec3d m = sd.at<cv::Vec3d>(r, c) / n;
            parts[k].total += se.at<double>(r, c);
            parts[k].stat += n * m.dot(m);
            parts[k].moving += te.at<double>(r, c);
            ++parts[k].pixels;
        }
    double total = 0;
    double moving = 0;
    for (const Part& p : parts) {
        total += p.total;
        moving += p.moving;
    }
    const double count = 3.0 * n * metric.area();
    std::printf(
        "\n%s: %s, PSNR %.2f over %dx%d, error by part (share of the squared error, "
        "its static share, pixels, part's own PSNR; share of the temporal error, its PSNR):\n",
        label.c_str(), d.describe(0).c_str(), psnr_of(total, count), metric.width, metric.height);
    for (const Part& p : parts) {
        if (p.pixels == 0) continue;
        std::printf("  %-17s %5.1f %%  static %5.1f %%  %6ld px  %6.2f dB  | temporal %5.1f %%  %6.2f dB\n",
                    p.name, 100 * p.total / total, p.total > 0 ? 100 * p.stat / p.total : 0.0,
                    p.pixels, psnr_of(p.total, 3.0 * n * p.pixels),
                    moving > 0 ? 100 * p.moving / moving : 0.0,
                    psnr_of(p.moving, 3.0 * (n - 1) * p.pixels));
    }
    // Mark pixels (true alpha above 0.02) left outside the rebuilt area.
    {
        int left = 0;
        int all = 0;
        for (int r = 0; r < metric.height; ++r)
            for (int c = 0; c < metric.width; ++c) {
                const cv::Point p(c + metric.x, r + metric.y);
                if (alpha.at<float>(p) <= 0.02f) continue;
                ++all;
                const cv::Point w = p - win.tl();
                const bool rebuilt = deblend ? cv::Rect(cv::Point(), win.size()).contains(w) &&
                                                   model->footprint.at<uchar>(w) != 0
                                             : repaired.contains(p);
                if (!rebuilt) ++left;
            }
        std::printf("  mark pixels (alpha > 0.02) not rebuilt: %d of %d\n", left, all);
    }
    if (!deblend) return;

    // Oracles, without the pixels found in other frames (as the model alone repairs).
    const int learn = static_cast<int>(clean_all.size());
    cv::Mat clean_mean = cv::Mat::zeros(win.size(), CV_32FC3);
    for (int i = 0; i < learn; ++i) cv::accumulate(clean_all[i](win), clean_mean);
    clean_mean /= learn;
    cv::Mat true_t(win.size(), CV_32F);
    for (int r = 0; r < win.height; ++r)
        for (int c = 0; c < win.width; ++c)
            true_t.at<float>(r, c) = 1.0f - alpha.at<float>(r + win.y, c + win.x);
    // Each oracle's middle frame, for a strip of crops beside the model's and the clean one.
    std::vector<cv::Mat> middles = {clean_all[n / 2](metric).clone(), out[n / 2](metric).clone()};
    const auto run = [&](const core::MarkModel& m) {
        std::vector<cv::Mat> res;
        for (int i = 0; i < n; ++i) {
            cv::Mat f = marked[i].clone();
            cv::Mat w = f(win);
            core::apply_mark_model(m, w);
            res.push_back(f);
        }
        middles.push_back(res[n / 2](metric).clone());
        return psnr_of(error_of(res, clean_all, metric), count);
    };
    core::MarkModel with_t = *model;
    with_t.transmission = true_t.clone();
    with_t.fitted = cv::Mat();
    core::MarkModel with_bg = *model;
    with_bg.background = clean_mean.clone();
    with_bg.still = model->still.clone();
    clean_mean.copyTo(with_bg.still, model->footprint);
    core::MarkModel both = with_bg;
    both.transmission = true_t.clone();
    both.fitted = cv::Mat();
    core::MarkModel open = *model;  // no spatial patch: every footprint pixel recovered
    open.patch = cv::Mat::zeros(model->patch.size(), CV_8U);
    core::MarkModel open_both = both;
    open_both.patch = open.patch;
    // One after the other, so that the strip of frames keeps this order.
    const double oracle[6] = {run(*model), run(with_t), run(with_bg),
                              run(both),   run(open),   run(open_both)};
    std::printf(
        "  oracles (no frames found): model %.2f, true t %.2f, true static %.2f, both "
        "%.2f; no patch %.2f, no patch + both %.2f\n",
        oracle[0], oracle[1], oracle[2], oracle[3], oracle[4], oracle[5]);
    if (keep) {
        // Clean, output, then the oracles: model, true t, true static, both, ...
        cv::Mat strip;
        cv::vconcat(middles, strip);
        cv::resize(strip, strip, cv::Size(), 3, 3, cv::INTER_NEAREST);
        std::string nm = label + "_oracles.png";
        std::replace(nm.begin(), nm.end(), ' ', '_');
        cv::imwrite((*keep / nm).string(), strip);
    }
    const cv::Mat& divisor = model->fitted.empty() ? model->transmission : model->fitted;
    // The static layer's error on the footprint, against the clean clip's mean.
    {
        double e = 0;
        int k = 0;
        for (int r = 0; r < win.height; ++r)
            for (int c = 0; c < win.width; ++c) {
                if (!model->footprint.at<uchar>(r, c)) continue;
                const cv::Vec3f d = model->background.at<cv::Vec3f>(r, c) -
                                    clean_mean.at<cv::Vec3f>(r, c);
                e += d.dot(d) / 3;
                ++k;
            }
        if (k > 0)
            std::printf("  static layer on the footprint: rms error %.2f grey levels\n",
                        std::sqrt(e / k));
    }
    // The transmission's error on the footprint.
    {
        double e = 0;
        double bias = 0;
        int k = 0;
        for (int r = 0; r < win.height; ++r)
            for (int c = 0; c < win.width; ++c) {
                if (!model->footprint.at<uchar>(r, c)) continue;
                const double dt = divisor.at<float>(r, c) - true_t.at<float>(r, c);
                e += dt * dt;
                bias += dt;
                ++k;
            }
        if (k > 0)
            std::printf("  transmission on the footprint: rms error %.3f, mean error %+.3f\n",
                        std::sqrt(e / k), bias / k);
    }
    // The static layer's and the transmission's bias on the footprint, by how
    // marked a pixel truly is: flat inside (opacity at least 0.9 of the
    // mark's most), its soft rim, and not marked at all.
    {
        double top = 0;
        cv::minMaxLoc(alpha(win), nullptr, &top);
        const char* names[3] = {"inside", "rim", "unmarked"};
        cv::Vec3d bias[3] = {};
        double tb[3] = {};
        double ta[3] = {};
        int cnt[3] = {};
        for (int r = 0; r < win.height; ++r)
            for (int c = 0; c < win.width; ++c) {
                if (!model->footprint.at<uchar>(r, c)) continue;
                const float a = alpha.at<float>(r + win.y, c + win.x);
                const int k = a >= 0.9 * top ? 0 : (a > 0.02f ? 1 : 2);
                const cv::Vec3f d =
                    model->background.at<cv::Vec3f>(r, c) - clean_mean.at<cv::Vec3f>(r, c);
                bias[k] += cv::Vec3d(d[0], d[1], d[2]);
                const double dt = divisor.at<float>(r, c) - true_t.at<float>(r, c);
                tb[k] += dt;
                ta[k] += std::abs(dt);
                ++cnt[k];
            }
        for (int k = 0; k < 3; ++k)
            if (cnt[k] > 0)
                std::printf("  %-8s %5d px: static bias BGR %+6.1f %+6.1f %+6.1f, t bias %+.3f "
                            "(mean |error| %.3f)\n",
                            names[k], cnt[k], bias[k][0] / cnt[k], bias[k][1] / cnt[k],
                            bias[k][2] / cnt[k], tb[k] / cnt[k], ta[k] / cnt[k]);
    }
    // The membrane's boundary: the pixels next to the footprint and the
    // box's doubtful pixels, and how marked they truly are.
    {
        cv::Mat unknown = model->footprint | (model->transmission < 0.97f);
        cv::Mat ring;
        cv::dilate(unknown, ring, cv::Mat::ones(3, 3, CV_8U));
        ring &= ~unknown;
        cv::Mat marked_mean = cv::Mat::zeros(win.size(), CV_32FC3);
        for (const cv::Mat& f : marked) cv::accumulate(f(win), marked_mean);
        marked_mean /= static_cast<double>(marked.size());
        double a_sum = 0;
        double a_max = 0;
        cv::Vec3d tint(0, 0, 0);
        int cnt = 0;
        for (int r = 0; r < win.height; ++r)
            for (int c = 0; c < win.width; ++c) {
                if (!ring.at<uchar>(r, c)) continue;
                const double a = alpha.at<float>(r + win.y, c + win.x);
                a_sum += a;
                a_max = std::max(a_max, a);
                const cv::Vec3f d =
                    marked_mean.at<cv::Vec3f>(r, c) - clean_mean.at<cv::Vec3f>(r, c);
                tint += cv::Vec3d(d[0], d[1], d[2]);
                ++cnt;
            }
        if (cnt > 0)
            std::printf("  membrane boundary %d px: true opacity mean %.3f, max %.3f; mark's "
                        "tint BGR %+5.1f %+5.1f %+5.1f\n",
                        cnt, a_sum / cnt, a_max, tint[0] / cnt, tint[1] / cnt, tint[2] / cnt);
    }
    if (keep) dump_model(*model, clean_mean, true_t, marked, *keep, label);
    if (keep) {
        cv::Mat rms;
        cv::sqrt(se / (3.0 * n), rms);
        cv::Mat heat8;
        rms.convertTo(heat8, CV_8U, 255.0 / 40.0);  // 40 grey levels rms is white hot
        cv::Mat heat;
        cv::applyColorMap(heat8, heat, cv::COLORMAP_INFERNO);
        cv::resize(heat, heat, cv::Size(), 3, 3, cv::INTER_NEAREST);
        std::string nm = label + "_error.png";
        std::replace(nm.begin(), nm.end(), ' ', '_');
        cv::imwrite((*keep / nm).string(), heat);
    }
}

}  // namespace sfbench
