// The static layer under a semi-transparent mark: see static_layer.h.
#include "core/repair/static_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace core {

namespace {

// Opacity from which a pixel's colour says which of the mark's colours it is:
// below, the colour (M - t * membrane) / opacity is mostly the picture's own
// detail amplified.
constexpr float COLOUR_OPACITY = 0.15f;
// At most this many flat colours; a colour more is taken while it removes
// this share of the squared spread left.
constexpr int MAX_COLOURS = 5;
constexpr double SPLIT_GAIN = 0.6;
constexpr int KMEANS_ROUNDS = 10;
// A pixel whose colour lies this far from its colour's (grey levels, over the
// channels) belongs to no flat part: an anti-aliased step between two of the
// mark's colours, or a colour too rare to have its own.
constexpr float COLOUR_FAR = 80.0f;
// Fewest pixels of a flat part whose transmission is measured.
constexpr int MIN_PART = 24;
// Detail is divided by at least this; a part more transmissive is no part.
constexpr float MIN_T = 0.2f;
constexpr float MAX_T = 0.9f;
constexpr int CLASS_ROUNDS = 3;
// Grey levels a part's colour may lie past 0..255 before its transmission
// counts as misjudged: the colour's least squares carry the membrane's error,
// and a picture clipped white under a white mark pushes them past the bound
// too (a slack of 4 refitted a 40-frame sample of such a clip and lost 1 dB
// against the same sample read otherwise; the film caption's colours lay
// 22-25 past it).
constexpr float COLOUR_SLACK = 12.0f;
// Pixels of a part's rim left out of its inside.
constexpr int RIM = 2;
// Pixels beside another of the mark's colours left out of a part's inside.
constexpr int COLOUR_RIM = 4;
constexpr int CG_ROUNDS = 600;
constexpr double CG_TOLERANCE = 1e-6;

double dist2(const cv::Vec3f& a, const cv::Vec3f& b) {
    const cv::Vec3f d = a - b;
    return static_cast<double>(d.dot(d));
}

struct Clusters {
    std::vector<cv::Vec3f> centres;
    double spread = 0;  // weighted squared distances to the nearest centre
};

int nearest(const std::vector<cv::Vec3f>& centres, const cv::Vec3f& p) {
    int best = 0;
    double bd = std::numeric_limits<double>::max();
    for (std::size_t k = 0; k < centres.size(); ++k) {
        const double d = dist2(centres[k], p);
        if (d < bd) {
            bd = d;
            best = static_cast<int>(k);
        }
    }
    return best;
}

// Weighted Lloyd rounds from `centres`, in a fixed order: deterministic.
Clusters lloyd(const std::vector<cv::Vec3f>& pts, const std::vector<float>& w,
               std::vector<cv::Vec3f> centres) {
    for (int round = 0; round < KMEANS_ROUNDS; ++round) {
        std::vector<cv::Vec3d> sum(centres.size(), cv::Vec3d(0, 0, 0));
        std::vector<double> ws(centres.size(), 0.0);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const int k = nearest(centres, pts[i]);
            sum[k] += cv::Vec3d(pts[i][0], pts[i][1], pts[i][2]) * static_cast<double>(w[i]);
            ws[k] += w[i];
        }
        for (std::size_t k = 0; k < centres.size(); ++k)
            if (ws[k] > 0)
                centres[k] = cv::Vec3f(static_cast<float>(sum[k][0] / ws[k]),
                                       static_cast<float>(sum[k][1] / ws[k]),
                                       static_cast<float>(sum[k][2] / ws[k]));
    }
    Clusters c;
    c.centres = std::move(centres);
    for (std::size_t i = 0; i < pts.size(); ++i)
        c.spread +=
            w[i] * dist2(c.centres[static_cast<std::size_t>(nearest(c.centres, pts[i]))], pts[i]);
    return c;
}

// Splits the points nearest centre `k` in two along their widest direction
// (the principal axis of their weighted spread): the seeds of one colour more.
std::vector<cv::Vec3f> split_seeds(const std::vector<cv::Vec3f>& pts, const std::vector<float>& w,
                                   const std::vector<cv::Vec3f>& centres, int k) {
    cv::Matx33d cov = cv::Matx33d::zeros();
    double ws = 0;
    const cv::Vec3f c = centres[static_cast<std::size_t>(k)];
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (nearest(centres, pts[i]) != k) continue;
        const cv::Vec3d d(pts[i][0] - c[0], pts[i][1] - c[1], pts[i][2] - c[2]);
        cov += w[i] * (d * d.t());
        ws += w[i];
    }
    std::vector<cv::Vec3f> seeds = centres;
    if (ws <= 0) return seeds;
    cv::Mat values;
    cv::Mat vectors;
    cv::eigen(cv::Mat(cov), values, vectors);
    const cv::Vec3d axis(vectors.at<double>(0, 0), vectors.at<double>(0, 1),
                         vectors.at<double>(0, 2));
    cv::Vec3d lo(0, 0, 0);
    cv::Vec3d hi(0, 0, 0);
    double wl = 0;
    double wh = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (nearest(centres, pts[i]) != k) continue;
        const cv::Vec3d p(pts[i][0], pts[i][1], pts[i][2]);
        const cv::Vec3d d(p[0] - c[0], p[1] - c[1], p[2] - c[2]);
        if (d.dot(axis) < 0) {
            lo += w[i] * p;
            wl += w[i];
        } else {
            hi += w[i] * p;
            wh += w[i];
        }
    }
    if (wl <= 0 || wh <= 0) return seeds;
    const auto f = [](const cv::Vec3d& v, double s) {
        return cv::Vec3f(static_cast<float>(v[0] / s), static_cast<float>(v[1] / s),
                         static_cast<float>(v[2] / s));
    };
    seeds[static_cast<std::size_t>(k)] = f(lo, wl);
    seeds.push_back(f(hi, wh));
    return seeds;
}

// The mark's flat colours: weighted k-means, the colour of the widest spread
// split in two while that pays.
std::vector<cv::Vec3f> flat_colours(const std::vector<cv::Vec3f>& pts,
                                    const std::vector<float>& w) {
    cv::Vec3d mean(0, 0, 0);
    double ws = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        mean += cv::Vec3d(pts[i][0], pts[i][1], pts[i][2]) * static_cast<double>(w[i]);
        ws += w[i];
    }
    if (ws <= 0) return {};
    Clusters best =
        lloyd(pts, w,
              {cv::Vec3f(static_cast<float>(mean[0] / ws), static_cast<float>(mean[1] / ws),
                         static_cast<float>(mean[2] / ws))});
    while (static_cast<int>(best.centres.size()) < MAX_COLOURS) {
        std::vector<double> spread(best.centres.size(), 0.0);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const int k = nearest(best.centres, pts[i]);
            spread[static_cast<std::size_t>(k)] +=
                w[i] * dist2(best.centres[static_cast<std::size_t>(k)], pts[i]);
        }
        const int widest =
            static_cast<int>(std::max_element(spread.begin(), spread.end()) - spread.begin());
        Clusters next = lloyd(pts, w, split_seeds(pts, w, best.centres, widest));
        if (next.spread >= SPLIT_GAIN * best.spread) break;
        best = std::move(next);
    }
    return best.centres;
}

// Solves L d = b on the pixels `index` numbers (4-neighbours; pixels not
// numbered are 0, the window's edge has no neighbour): conjugate gradients
// with a diagonal preconditioner, in a fixed order.
std::vector<double> solve_poisson(const cv::Mat& index, int n, const std::vector<double>& b) {
    std::vector<int> nb(static_cast<std::size_t>(4 * n), -1);
    std::vector<double> diag(static_cast<std::size_t>(n), 0.0);
    const int dr[4] = {-1, 1, 0, 0};
    const int dc[4] = {0, 0, -1, 1};
    for (int r = 0; r < index.rows; ++r)
        for (int c = 0; c < index.cols; ++c) {
            const int i = index.at<int>(r, c);
            if (i < 0) continue;
            for (int k = 0; k < 4; ++k) {
                const int rr = r + dr[k];
                const int cc = c + dc[k];
                if (rr < 0 || cc < 0 || rr >= index.rows || cc >= index.cols) continue;
                diag[static_cast<std::size_t>(i)] += 1;
                nb[static_cast<std::size_t>(4 * i + k)] = index.at<int>(rr, cc);
            }
        }
    const auto apply = [&](const std::vector<double>& x, std::vector<double>& y) {
        for (int i = 0; i < n; ++i) {
            double v = diag[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
            for (int k = 0; k < 4; ++k) {
                const int j = nb[static_cast<std::size_t>(4 * i + k)];
                if (j >= 0) v -= x[static_cast<std::size_t>(j)];
            }
            y[static_cast<std::size_t>(i)] = v;
        }
    };
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> x(N, 0.0), r = b, z(N), p(N), q(N);
    double bb = 0;
    for (double v : b) bb += v * v;
    if (bb <= 0) return x;
    for (std::size_t i = 0; i < N; ++i) z[i] = r[i] / std::max(diag[i], 1.0);
    p = z;
    double rz = 0;
    for (std::size_t i = 0; i < N; ++i) rz += r[i] * z[i];
    for (int round = 0; round < CG_ROUNDS; ++round) {
        apply(p, q);
        double pq = 0;
        for (std::size_t i = 0; i < N; ++i) pq += p[i] * q[i];
        if (pq <= 0) break;
        const double alpha = rz / pq;
        double rr = 0;
        for (std::size_t i = 0; i < N; ++i) {
            x[i] += alpha * p[i];
            r[i] -= alpha * q[i];
            rr += r[i] * r[i];
        }
        if (rr <= CG_TOLERANCE * CG_TOLERANCE * bb) break;
        double rz2 = 0;
        for (std::size_t i = 0; i < N; ++i) {
            z[i] = r[i] / std::max(diag[i], 1.0);
            rz2 += r[i] * z[i];
        }
        const double beta = rz2 / rz;
        rz = rz2;
        for (std::size_t i = 0; i < N; ++i) p[i] = z[i] + beta * p[i];
    }
    return x;
}

}  // namespace

cv::Mat recover_static_layer(const cv::Mat& mean, const cv::Mat& t, const cv::Mat& footprint,
                             const cv::Mat& membrane, StaticLayerFit* fit) {
    CV_Assert(mean.type() == CV_32FC3 && t.type() == CV_32F && footprint.type() == CV_8U &&
              membrane.type() == CV_32FC3 && mean.size() == t.size() &&
              mean.size() == footprint.size() && mean.size() == membrane.size());
    cv::Mat out = membrane.clone();
    if (fit) *fit = StaticLayerFit{};
    const cv::Size size = mean.size();

    // Each marked pixel's colour, were its static picture the membrane's.
    std::vector<cv::Vec3f> pts;
    std::vector<float> weights;
    std::vector<cv::Point> where;
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
            if (!footprint.at<uchar>(r, c)) continue;
            const float tt = t.at<float>(r, c);
            const float a = 1.0f - tt;
            if (a < COLOUR_OPACITY) continue;
            const cv::Vec3f m = mean.at<cv::Vec3f>(r, c);
            const cv::Vec3f b = membrane.at<cv::Vec3f>(r, c);
            pts.push_back((m - tt * b) / a);
            weights.push_back(a * a);
            where.emplace_back(c, r);
        }
    if (static_cast<int>(pts.size()) < MIN_PART) return out;
    const std::vector<cv::Vec3f> colours = flat_colours(pts, weights);
    const int K = static_cast<int>(colours.size());

    // Each colour's first pixels: those near it.
    std::vector<cv::Vec3f> colour = colours;
    cv::Mat label(size, CV_32S, cv::Scalar(-1));
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const int k = nearest(colours, pts[i]);
        if (dist2(colours[static_cast<std::size_t>(k)], pts[i]) <=
            static_cast<double>(COLOUR_FAR * COLOUR_FAR))
            label.at<int>(where[i]) = k;
    }
    // Rounds of a flat part's transmission (the median of the temporal
    // estimate over it, which is noisy pixel by pixel but not over a part),
    // its colour (least squares against the membrane), and every footprint
    // pixel given to the part (or to the picture unmarked) that explains its
    // mean best.
    std::vector<float> part_t(static_cast<std::size_t>(K), 0.0f);
    std::vector<bool> bounded(static_cast<std::size_t>(K), false);
    for (int round = 0; round < CLASS_ROUNDS; ++round) {
        std::vector<std::vector<float>> ts(static_cast<std::size_t>(K));
        std::vector<cv::Vec3d> cs(static_cast<std::size_t>(K), cv::Vec3d(0, 0, 0));
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                const int k = label.at<int>(r, c);
                if (k >= 0) ts[static_cast<std::size_t>(k)].push_back(t.at<float>(r, c));
            }
        for (int k = 0; k < K; ++k) {
            auto& v = ts[static_cast<std::size_t>(k)];
            if (static_cast<int>(v.size()) < MIN_PART) {
                part_t[static_cast<std::size_t>(k)] = 0;
                continue;
            }
            const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
            std::nth_element(v.begin(), mid, v.end());
            part_t[static_cast<std::size_t>(k)] = std::clamp(*mid, MIN_T, MAX_T);
        }
        std::vector<double> cw(static_cast<std::size_t>(K), 0.0);
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                const int k = label.at<int>(r, c);
                if (k < 0 || part_t[static_cast<std::size_t>(k)] <= 0) continue;
                const float tk = part_t[static_cast<std::size_t>(k)];
                const cv::Vec3f v =
                    (mean.at<cv::Vec3f>(r, c) - tk * membrane.at<cv::Vec3f>(r, c)) / (1.0f - tk);
                cs[static_cast<std::size_t>(k)] += cv::Vec3d(v[0], v[1], v[2]);
                cw[static_cast<std::size_t>(k)] += 1;
            }
        for (int k = 0; k < K; ++k) {
            bounded[static_cast<std::size_t>(k)] = false;
            if (cw[static_cast<std::size_t>(k)] <= 0) continue;
            const cv::Vec3d v = cs[static_cast<std::size_t>(k)] / cw[static_cast<std::size_t>(k)];
            cv::Vec3f& col = colour[static_cast<std::size_t>(k)];
            for (int ch = 0; ch < 3; ++ch) {
                col[ch] = std::clamp(static_cast<float>(v[ch]), 0.0f, 255.0f);
                if (std::abs(col[ch] - static_cast<float>(v[ch])) > COLOUR_SLACK)
                    bounded[static_cast<std::size_t>(k)] = true;
            }
        }
        // A colour beyond what a pixel can show says the part's transmission
        // is off: where the picture under the mark changes more than the ring
        // the energies were compared with (an actor's head under a caption on
        // a still shot), the changes pass it brighter and t comes out high, and
        // a white part then needs a colour above white to explain its mean.
        // Such a part's t is fitted again to its mean with the colour held at
        // the bound: M - C = t * (membrane - C), least squares over the part.
        std::vector<double> num(static_cast<std::size_t>(K), 0.0);
        std::vector<double> den(static_cast<std::size_t>(K), 0.0);
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                const int k = label.at<int>(r, c);
                if (k < 0 || !bounded[static_cast<std::size_t>(k)]) continue;
                const cv::Vec3f col = colour[static_cast<std::size_t>(k)];
                const cv::Vec3f dm = mean.at<cv::Vec3f>(r, c) - col;
                const cv::Vec3f ds = membrane.at<cv::Vec3f>(r, c) - col;
                num[static_cast<std::size_t>(k)] += dm.dot(ds);
                den[static_cast<std::size_t>(k)] += ds.dot(ds);
            }
        for (int k = 0; k < K; ++k)
            if (bounded[static_cast<std::size_t>(k)] && den[static_cast<std::size_t>(k)] > 0)
                part_t[static_cast<std::size_t>(k)] = std::clamp(
                    static_cast<float>(num[static_cast<std::size_t>(k)] /
                                       den[static_cast<std::size_t>(k)]),
                    MIN_T, MAX_T);
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                if (!footprint.at<uchar>(r, c)) continue;
                const cv::Vec3f m = mean.at<cv::Vec3f>(r, c);
                const cv::Vec3f b = membrane.at<cv::Vec3f>(r, c);
                double best = dist2(m, b);
                int bk = -1;
                for (int k = 0; k < K; ++k) {
                    const float tk = part_t[static_cast<std::size_t>(k)];
                    if (tk <= 0) continue;
                    const double d =
                        dist2(m, tk * b + (1.0f - tk) * colour[static_cast<std::size_t>(k)]);
                    if (d < best) {
                        best = d;
                        bk = k;
                    }
                }
                label.at<int>(r, c) = bk;
            }
    }
    // The parts' flat insides: their rims (anti-aliased steps, soft edges)
    // left out.
    cv::Mat part(size, CV_32S, cv::Scalar(-1));
    const cv::Mat kernel =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * RIM + 1, 2 * RIM + 1));
    const cv::Mat colour_kernel =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * COLOUR_RIM + 1, 2 * COLOUR_RIM + 1));
    int interior = 0;
    for (int k = 0; k < K; ++k) {
        if (part_t[static_cast<std::size_t>(k)] <= 0) continue;
        cv::Mat mask;
        cv::compare(label, k, mask, cv::CMP_EQ);
        cv::erode(mask, mask, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
        // A step between two of the mark's colours is the mark's strongest
        // edge, and the pixels of its soft ramp go to either colour: a wider
        // margin keeps it out.
        cv::Mat other;
        cv::compare(label, 0, other, cv::CMP_GE);
        cv::Mat same;
        cv::compare(label, k, same, cv::CMP_EQ);
        other &= ~same;
        cv::dilate(other, other, colour_kernel);
        mask &= ~other;
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c)
                if (mask.at<uchar>(r, c)) {
                    part.at<int>(r, c) = k;
                    ++interior;
                }
    }
    if (fit) {
        fit->colours = K;
        fit->interior = interior;
        fit->t = part_t;
        fit->colour = colour;
        fit->bounded = bounded;
        // The transmission the recovery divides by: a part whose colour the
        // bound fixed takes its fitted t on every pixel given to it, as the
        // temporal estimate there carries the bias the bound revealed.
        fit->transmission = t.clone();
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                const int k = label.at<int>(r, c);
                if (k >= 0 && bounded[static_cast<std::size_t>(k)])
                    fit->transmission.at<float>(r, c) = part_t[static_cast<std::size_t>(k)];
            }
    }
    if (interior == 0) return out;

    // The Poisson equation of the correction to the membrane: zero on the
    // footprint's boundary, its guide the mean's detail over t between two
    // pixels of one flat part, nothing elsewhere.
    cv::Mat index(size, CV_32S, cv::Scalar(-1));
    int n = 0;
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c)
            if (footprint.at<uchar>(r, c)) index.at<int>(r, c) = n++;
    std::vector<double> b[3];
    for (auto& v : b) v.assign(static_cast<std::size_t>(n), 0.0);
    const int dr[4] = {-1, 1, 0, 0};
    const int dc[4] = {0, 0, -1, 1};
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
            const int i = index.at<int>(r, c);
            const int k = part.at<int>(r, c);
            if (i < 0 || k < 0) continue;
            const float inv = 1.0f / part_t[static_cast<std::size_t>(k)];
            const cv::Vec3f m = mean.at<cv::Vec3f>(r, c);
            for (int d = 0; d < 4; ++d) {
                const int rr = r + dr[d];
                const int cc = c + dc[d];
                if (rr < 0 || cc < 0 || rr >= size.height || cc >= size.width) continue;
                if (part.at<int>(rr, cc) != k) continue;
                const cv::Vec3f g = (m - mean.at<cv::Vec3f>(rr, cc)) * inv;
                for (int ch = 0; ch < 3; ++ch) b[ch][static_cast<std::size_t>(i)] += g[ch];
            }
        }
    for (int ch = 0; ch < 3; ++ch) {
        const std::vector<double> d = solve_poisson(index, n, b[ch]);
        for (int r = 0; r < size.height; ++r)
            for (int c = 0; c < size.width; ++c) {
                const int i = index.at<int>(r, c);
                if (i >= 0)
                    out.at<cv::Vec3f>(r, c)[ch] +=
                        static_cast<float>(d[static_cast<std::size_t>(i)]);
            }
    }
    return out;
}

}  // namespace core
