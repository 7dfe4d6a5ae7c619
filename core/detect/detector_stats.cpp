// The temporal statistics of the sampled frames that the persistent-edge cue
// reads: per-pixel medians of the signed gradients, persistence, motion and
// spread, and the masks (hysteresis, long lines) drawn from them.

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/detect/detector_edges.h"

namespace core::detect_detail {

// Reorders `v` in place, so a caller that still needs the order must copy first; `n` has to be at
// least 1. For an even count, nth_element leaves the lower half before `mid`, and its largest
// value is the other middle one: {4, 1, 3, 2} gives upper 3, lower 2, result 2.5.
float median_of(float* v, int n) {
    const int mid = n / 2;
    std::nth_element(v, v + mid, v + n);
    const float upper = v[mid];
    if (n % 2) return upper;
    return 0.5f * (*std::max_element(v, v + mid) + upper);
}

// Needs at least one frame, since the first one sets the size of every map; the others must match
// it.
Stats temporal_stats(const std::vector<cv::Mat>& gray) {
    const int n = static_cast<int>(gray.size());
    const cv::Size size = gray[0].size();
    std::vector<cv::Mat> gx(n), gy(n), f(n);
    cv::Mat mean_mag = cv::Mat::zeros(size, CV_32F);
    for (int t = 0; t < n; ++t) {
        gray[t].convertTo(f[t], CV_32F);
        cv::GaussianBlur(f[t], f[t], cv::Size(3, 3), 0);
        // One side of the 3 x 3 Sobel kernel adds up to 4, so the factor 0.25 keeps gradients in
        // gray levels: an unblurred step of 40 reads as 40.
        cv::Sobel(f[t], gx[t], CV_32F, 1, 0, 3, 0.25);
        cv::Sobel(f[t], gy[t], CV_32F, 0, 1, 3, 0.25);
        cv::Mat mag;
        cv::magnitude(gx[t], gy[t], mag);
        mean_mag += mag;
    }
    mean_mag /= n;

    Stats s;
    s.med_mag.create(size, CV_32F);
    s.med_gx.create(size, CV_32F);
    s.med_gy.create(size, CV_32F);
    s.motion.create(size, CV_32F);
    s.spread.create(size, CV_32F);
    s.revealed = cv::Mat::zeros(size, CV_8U);
    s.steady.create(size, CV_32F);
    // Rows in parallel; each row's samples laid out pixel by pixel so that the
    // per-pixel medians read contiguous memory.
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
        // Allocated inside the lambda so that each parallel range has its own scratch space; the
        // output maps are shared, but a range writes only its own rows.
        std::vector<float> a(static_cast<std::size_t>(n) * size.width);
        std::vector<float> b(a.size());
        std::vector<float> c(a.size());
        std::vector<float> ka(static_cast<std::size_t>(n)), kb(ka.size());
        for (int y = rows.start; y < rows.end; ++y) {
            for (int t = 0; t < n; ++t) {
                const float* px = gx[t].ptr<float>(y);
                const float* py = gy[t].ptr<float>(y);
                const float* pf = f[t].ptr<float>(y);
                for (int x = 0; x < size.width; ++x) {
                    // With n = 8, the samples of pixel 3 fill slots 24 to 31.
                    a[static_cast<std::size_t>(x) * n + t] = px[x];
                    b[static_cast<std::size_t>(x) * n + t] = py[x];
                    c[static_cast<std::size_t>(x) * n + t] = pf[x];
                }
            }
            float* out = s.med_mag.ptr<float>(y);
            float* out_x = s.med_gx.ptr<float>(y);
            float* out_y = s.med_gy.ptr<float>(y);
            float* moved = s.motion.ptr<float>(y);
            float* spread = s.spread.ptr<float>(y);
            unsigned char* shown = s.revealed.ptr<unsigned char>(y);
            float* steady = s.steady.ptr<float>(y);
            for (int x = 0; x < size.width; ++x) {
                float* pa = &a[static_cast<std::size_t>(x) * n];
                float* pb = &b[static_cast<std::size_t>(x) * n];
                float* pc = &c[static_cast<std::size_t>(x) * n];
                // Before the medians reorder the samples: the frames in which
                // the pixel holds an edge at all, and how alike they are.
                double sx = 0, sy = 0, sm = 0;
                // `clipped` counts only frames without an edge. With n = 20 and 6 active frames,
                // 14 are left, and at least 12 of them must be clipped for the 80 per cent test.
                int active = 0, clipped = 0;
                for (int t = 0; t < n; ++t) {
                    const float m2 = pa[t] * pa[t] + pb[t] * pb[t];
                    if (m2 < REVEAL_ACTIVE * REVEAL_ACTIVE) {
                        clipped += pc[t] >= REVEAL_CLIP_BRIGHT || pc[t] <= REVEAL_CLIP_DARK;
                        continue;
                    }
                    const float m = std::sqrt(m2);
                    // Summed as vectors, gradients that agree keep their full length and opposed
                    // ones cancel: (10, 0) and (0, 10) give 14.1 against a magnitude sum of 20, a
                    // likeness of 0.71.
                    sx += pa[t];
                    sy += pb[t];
                    sm += m;
                    ++active;
                }
                // Hidden the rest of the time because the picture there is
                // clipped at an end of the range, where a semi-transparent
                // mark over it shows no more than the picture does.
                shown[x] = active >= REVEAL_FRAMES && active * 2 <= n &&
                                   clipped * 10 >= (n - active) * 8 &&
                                   std::hypot(sx, sy) >= REVEAL_ALIKE * sm
                               ? 255
                               : 0;
                // median_of shuffles each array on its own, which would break the pairing of x and
                // y gradients by frame that the `along` count relies on.
                std::copy(pa, pa + n, ka.begin());
                std::copy(pb, pb + n, kb.begin());
                // Signed medians drop edges that come and go or flip: 0, 0, 0, 40, -40 has median
                // 0, though its mean magnitude is 16.
                out_x[x] = median_of(pa, n);
                out_y[x] = median_of(pb, n);
                out[x] = std::hypot(out_x[x], out_y[x]);
                // A frame counts when its gradient, projected on the median one, reaches at least
                // half the median's length. Where the median is zero every frame passes, so
                // `steady` is 1 on flat pixels too.
                const float m2 = out_x[x] * out_x[x] + out_y[x] * out_y[x];
                int along = 0;
                for (int t = 0; t < n; ++t)
                    along += ka[t] * out_x[x] + kb[t] * out_y[x] >= 0.5f * m2;
                steady[x] = static_cast<float>(along) / n;
                double sum = 0, sq = 0;
                for (int t = 0; t < n; ++t) {
                    sum += pc[t];
                    sq += static_cast<double>(pc[t]) * pc[t];
                }
                const double m = sum / n;
                // Rounding can push the variance of a constant pixel slightly below zero, which
                // the clamp keeps out of the square root.
                spread[x] = static_cast<float>(std::sqrt(std::max(0.0, sq / n - m * m)));
                const float usual = median_of(pc, n);
                int changed = 0;
                for (int t = 0; t < n; ++t) changed += std::abs(pc[t] - usual) > CHANGE;
                moved[x] = static_cast<float>(changed) / n;
            }
        }
    });
    // The 0.5 avoids dividing by zero and holds faint edges down: a constant magnitude of 1 gives
    // 0.67, one of 40 gives 0.99.
    s.persist = s.med_mag / (mean_mag + 0.5f);
    s.textured = mean_mag > TEXTURE;
    return s;
}

// Keeps whole 8-connected patches of `weak` that contain at least one `strong` pixel. Both are
// 8-bit masks of the same size.
cv::Mat hysteresis(const cv::Mat& weak, const cv::Mat& strong) {
    cv::Mat labels;
    const int count = cv::connectedComponents(weak, labels, 8, CV_32S);
    std::vector<unsigned char> keep(static_cast<std::size_t>(count), 0);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            if (strong.at<unsigned char>(y, x)) keep[labels.at<int>(y, x)] = 1;
    // Label 0 is the background; a strong pixel outside `weak` would otherwise mark all of it as
    // kept.
    keep[0] = 0;
    cv::Mat out(weak.size(), CV_8U);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            out.at<unsigned char>(y, x) = keep[labels.at<int>(y, x)] ? 255 : 0;
    return out;
}

cv::Mat long_lines(const cv::Mat& mask) {
    // Opening with a bar one pixel thick erases runs shorter than the bar: at 640 columns,
    // horizontal runs under 160 pixels go.
    const int lh = std::max(24, mask.cols / 4);
    const int lv = std::max(24, mask.rows / 4);
    cv::Mat h, v;
    cv::morphologyEx(mask, h, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {lh, 1}));
    cv::morphologyEx(mask, v, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {1, lv}));
    cv::Mat lines = h | v;
    // Slanted ones too: lane markings seen from a moving car keep their place.
    std::vector<cv::Vec4i> segments;
    const int min_len = std::max(48, mask.cols / 4);
    // `min_len` serves as both the vote threshold and the shortest segment; gaps of up to 2 pixels
    // are bridged.
    cv::HoughLinesP(mask, segments, 1, CV_PI / 180, min_len, min_len, 2);
    for (const cv::Vec4i& l : segments)
        cv::line(lines, {l[0], l[1]}, {l[2], l[3]}, cv::Scalar(255), 1);
    cv::dilate(lines, lines, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    return lines;
}

// The intersection clips at the frame: x = 3, width 10, grown by 5 spans -2 to 18 and becomes 0 to
// 18.
cv::Rect grown(const cv::Rect& r, int by, const cv::Size& frame) {
    return cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by) &
           cv::Rect(0, 0, frame.width, frame.height);
}

// Expects float `values` and an 8-bit `mask` of the same size. The comparison is strict, and an
// empty mask gives 0 rather than a division by zero.
double fraction_above(const cv::Mat& values, const cv::Mat& mask, float threshold) {
    int total = 0, above = 0;
    for (int y = 0; y < values.rows; ++y)
        for (int x = 0; x < values.cols; ++x)
            if (mask.at<unsigned char>(y, x)) {
                ++total;
                above += values.at<float>(y, x) > threshold;
            }
    return total ? static_cast<double>(above) / total : 0.0;
}

}  // namespace core::detect_detail
