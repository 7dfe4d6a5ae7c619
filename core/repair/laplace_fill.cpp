// The harmonic (membrane) fill of arbitrary unknown regions: an exact solve
// for full rectangles, multigrid Gauss-Seidel otherwise.
#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/laplace_rect.h"

namespace core {

namespace {

// One level of the fill: Gauss-Seidel sweeps with over-relaxation over the
// unknown pixels, each taking the mean of its neighbours inside the image.
void relax(cv::Mat& v, const cv::Mat& unknown, int sweeps) {
    const int rows = v.rows;
    const int cols = v.cols;
    const int cn = v.channels();
    struct Cell {
        int at;
        int nb[4];
        int k;
    };
    std::vector<Cell> cells;
    for (int r = 0; r < rows; ++r) {
        const uchar* u = unknown.ptr<uchar>(r);
        for (int c = 0; c < cols; ++c) {
            if (!u[c]) continue;
            Cell cell{(r * cols + c) * cn, {0, 0, 0, 0}, 0};
            if (r > 0) cell.nb[cell.k++] = ((r - 1) * cols + c) * cn;
            if (r + 1 < rows) cell.nb[cell.k++] = ((r + 1) * cols + c) * cn;
            if (c > 0) cell.nb[cell.k++] = (r * cols + c - 1) * cn;
            if (c + 1 < cols) cell.nb[cell.k++] = (r * cols + c + 1) * cn;
            if (cell.k > 0) cells.push_back(cell);
        }
    }
    float* d = v.ptr<float>();
    const float omega = 1.8f;
    if (cn == 3) {
        // The colour fill of every frame: the three channels of a cell side by
        // side, the same sums in the same order as below.
        for (int s = 0; s < sweeps; ++s) {
            for (const Cell& cell : cells) {
                const float inv = 1.0f / static_cast<float>(cell.k);
                float s0 = 0;
                float s1 = 0;
                float s2 = 0;
                for (int i = 0; i < cell.k; ++i) {
                    const float* n = d + cell.nb[i];
                    s0 += n[0];
                    s1 += n[1];
                    s2 += n[2];
                }
                float* x = d + cell.at;
                x[0] += omega * (s0 * inv - x[0]);
                x[1] += omega * (s1 * inv - x[1]);
                x[2] += omega * (s2 * inv - x[2]);
            }
        }
        return;
    }
    for (int s = 0; s < sweeps; ++s) {
        for (const Cell& cell : cells) {
            const float inv = 1.0f / static_cast<float>(cell.k);
            for (int ch = 0; ch < cn; ++ch) {
                float sum = 0;
                for (int i = 0; i < cell.k; ++i) sum += d[cell.nb[i] + ch];
                float& x = d[cell.at + ch];
                x += omega * (sum * inv - x);
            }
        }
    }
}

cv::Mat fill_level(const cv::Mat& values, const cv::Mat& unknown, int depth) {
    cv::Mat out = values.clone();
    const int n_unknown = cv::countNonZero(unknown);
    if (n_unknown == 0 || n_unknown == static_cast<int>(unknown.total())) return out;

    const bool coarse = std::min(values.rows, values.cols) >= 8 && n_unknown > 64 && depth < 12;
    if (coarse) {
        // Known values averaged over 2x2 blocks; a block without any stays unknown.
        const cv::Size half((values.cols + 1) / 2, (values.rows + 1) / 2);
        cv::Mat known;
        cv::compare(unknown, 0, known, cv::CMP_EQ);
        known.convertTo(known, CV_32F, 1.0 / 255);
        cv::Mat weighted;
        if (values.channels() == 1) {
            weighted = values.mul(known);
        } else {
            cv::Mat k3;
            cv::merge(std::vector<cv::Mat>(values.channels(), known), k3);
            weighted = values.mul(k3);
        }
        cv::Mat pad_w;
        cv::Mat pad_k;
        const int br = half.height * 2 - values.rows;
        const int bc = half.width * 2 - values.cols;
        cv::copyMakeBorder(weighted, pad_w, 0, br, 0, bc, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::copyMakeBorder(known, pad_k, 0, br, 0, bc, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::Mat sum_w;
        cv::Mat sum_k;
        cv::resize(pad_w, sum_w, half, 0, 0, cv::INTER_AREA);
        cv::resize(pad_k, sum_k, half, 0, 0, cv::INTER_AREA);
        cv::Mat small_unknown;
        cv::compare(sum_k, 1e-6, small_unknown, cv::CMP_LE);
        cv::Mat den = cv::max(sum_k, 1e-6);
        cv::Mat small;
        if (values.channels() == 1) {
            cv::divide(sum_w, den, small);
        } else {
            cv::Mat d3;
            cv::merge(std::vector<cv::Mat>(values.channels(), den), d3);
            cv::divide(sum_w, d3, small);
        }
        const cv::Mat small_filled = fill_level(small, small_unknown, depth + 1);
        cv::Mat up;
        cv::resize(small_filled, up, cv::Size(half.width * 2, half.height * 2), 0, 0,
                   cv::INTER_LINEAR);
        up(cv::Rect(0, 0, values.cols, values.rows)).copyTo(out, unknown);
        relax(out, unknown, 40);
    } else {
        // Small enough to solve from a flat start.
        cv::Mat known;
        cv::compare(unknown, 0, known, cv::CMP_EQ);
        out.setTo(cv::mean(values, known), unknown);
        relax(out, unknown, std::max(60, 4 * std::max(values.rows, values.cols)));
    }
    return out;
}

}  // namespace

cv::Mat laplace_fill(const cv::Mat& values, const cv::Mat& unknown) {
    CV_Assert(values.depth() == CV_32F && unknown.type() == CV_8U &&
              unknown.size() == values.size());
    // A rectangle with known pixels all round (a box's membrane, every frame)
    // has an exact solve several times cheaper than the iterative one.
    const cv::Rect rect = cv::boundingRect(unknown);
    if (!rect.empty() && cv::countNonZero(unknown(rect)) == rect.area()) {
        cv::Mat out = values.clone();
        if (_fill_rect_exact(out, rect)) return out;
    }
    return fill_level(values, unknown, 0);
}

}  // namespace core
