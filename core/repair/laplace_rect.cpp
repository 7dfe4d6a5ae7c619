#include "core/repair/laplace_rect.h"

#include <cmath>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

namespace core {

namespace {

// Solves the fill of an h x w hole whose rows are the first axis (the sine
// transform runs across the h rows). `ring(i, j)` reads the padded block
// (h + 2) x (w + 2) x cn; the result is written back into its interior.
// `across` weighs the coupling across the rows against the coupling along
// them (1: the plain Laplace equation).
void solve_rows(cv::Mat& block, int cn, float across) {
    const int h = block.rows - 2;
    const int w = block.cols - 2;
    const int n = w * cn;  // floats per row of the hole
    const double pi = std::acos(-1.0);

    // Orthogonal, symmetric sine basis and the second difference's eigenvalues.
    std::vector<float> basis(static_cast<std::size_t>(h) * h);
    std::vector<double> lambda(static_cast<std::size_t>(h));
    const double norm = std::sqrt(2.0 / (h + 1));
    for (int i = 0; i < h; ++i)
        for (int k = 0; k < h; ++k)
            basis[static_cast<std::size_t>(i) * h + k] =
                static_cast<float>(norm * std::sin(pi * (i + 1) * (k + 1) / (h + 1)));
    for (int k = 0; k < h; ++k) lambda[k] = across * (2.0 - 2.0 * std::cos(pi * (k + 1) / (h + 1)));

    // The right-hand side is the ring alone: the top and bottom rows enter
    // every mode through the basis' first and last rows, the left and right
    // columns only the first and last pixel of each mode.
    std::vector<float> modes(static_cast<std::size_t>(h) * n, 0.0f);
    const float* top = block.ptr<float>(0) + cn;
    const float* bottom = block.ptr<float>(h + 1) + cn;
    for (int k = 0; k < h; ++k) {
        float* m = modes.data() + static_cast<std::size_t>(k) * n;
        const float s_top = across * basis[k];
        const float s_bottom = across * basis[static_cast<std::size_t>(h - 1) * h + k];
        for (int x = 0; x < n; ++x) m[x] = s_top * top[x] + s_bottom * bottom[x];
        for (int i = 0; i < h; ++i) {
            const float s = basis[static_cast<std::size_t>(i) * h + k];
            const float* row = block.ptr<float>(i + 1);
            for (int c = 0; c < cn; ++c) {
                m[c] += s * row[c];
                m[n - cn + c] += s * row[(w + 1) * cn + c];
            }
        }
    }

    // Each mode: (lambda + second difference along the row) u = rhs, a
    // tridiagonal system with -1 off the diagonal (Thomas' algorithm).
    std::vector<double> upper(static_cast<std::size_t>(w));
    std::vector<double> pivot(static_cast<std::size_t>(w));
    std::vector<double> work(static_cast<std::size_t>(n));
    for (int k = 0; k < h; ++k) {
        const double d = 2.0 + lambda[k];
        double den = d;
        for (int j = 0; j < w; ++j) {
            if (j > 0) den = d + upper[j - 1];  // d - (-1) * upper
            pivot[j] = 1.0 / den;
            upper[j] = -pivot[j];
        }
        float* m = modes.data() + static_cast<std::size_t>(k) * n;
        for (int c = 0; c < cn; ++c) {
            double prev = 0;
            for (int j = 0; j < w; ++j) {
                prev = (m[j * cn + c] + prev) * pivot[j];
                work[j * cn + c] = prev;
            }
            double next = 0;
            for (int j = w - 1; j >= 0; --j) {
                next = work[j * cn + c] - upper[j] * next;
                m[j * cn + c] = static_cast<float>(next);
            }
        }
    }

    // Back from the modes: each row of the hole is the basis' mix of them,
    // every value summed over the modes in order (so vector lanes side by
    // side give the scalar sums exactly).
    for (int i = 0; i < h; ++i) {
        const float* s = basis.data() + static_cast<std::size_t>(i) * h;
        float* row = block.ptr<float>(i + 1) + cn;
        int x = 0;
#if CV_SIMD128
        constexpr int LANES = 4;
        constexpr int STRIPE = 4 * LANES;
        for (; x + STRIPE <= n; x += STRIPE) {
            cv::v_float32x4 a0 = cv::v_setzero_f32();
            cv::v_float32x4 a1 = a0;
            cv::v_float32x4 a2 = a0;
            cv::v_float32x4 a3 = a0;
            for (int k = 0; k < h; ++k) {
                const cv::v_float32x4 sk = cv::v_setall_f32(s[k]);
                const float* m = modes.data() + static_cast<std::size_t>(k) * n + x;
                a0 = a0 + sk * cv::v_load(m);
                a1 = a1 + sk * cv::v_load(m + LANES);
                a2 = a2 + sk * cv::v_load(m + 2 * LANES);
                a3 = a3 + sk * cv::v_load(m + 3 * LANES);
            }
            cv::v_store(row + x, a0);
            cv::v_store(row + x + LANES, a1);
            cv::v_store(row + x + 2 * LANES, a2);
            cv::v_store(row + x + 3 * LANES, a3);
        }
#endif
        for (; x < n; ++x) {
            float acc = 0.0f;
            for (int k = 0; k < h; ++k) acc += s[k] * modes[static_cast<std::size_t>(k) * n + x];
            row[x] = acc;
        }
    }
}

}  // namespace

bool _fill_rect_exact(cv::Mat& values, cv::Rect hole, float vertical) {
    if (values.depth() != CV_32F || hole.width < 1 || hole.height < 1 || !(vertical > 0))
        return false;
    const cv::Rect ring(hole.x - 1, hole.y - 1, hole.width + 2, hole.height + 2);
    if ((ring & cv::Rect(cv::Point(), values.size())) != ring) return false;
    if (std::min(hole.width, hole.height) > EXACT_FILL_MAX_SIDE) return false;
    const int cn = values.channels();
    cv::Mat view = values(ring);
    if (hole.height <= hole.width) {
        cv::Mat block = view.clone();
        solve_rows(block, cn, vertical);
        block(cv::Rect(1, 1, hole.width, hole.height)).copyTo(values(hole));
    } else {
        // The transform runs across the shorter side.
        cv::Mat block;
        cv::transpose(view, block);
        solve_rows(block, cn, 1.0f / vertical);
        cv::Mat back;
        cv::transpose(block(cv::Rect(1, 1, hole.height, hole.width)), back);
        back.copyTo(values(hole));
    }
    return true;
}

}  // namespace core
