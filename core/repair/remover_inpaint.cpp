// Origin: the arithmetic and the fast-marching order follow OpenCV 4.6,
// modules/photo/src/inpaint.cpp (Copyright (C) 2000, Intel Corporation, and the
// OpenCV contributors; BSD-style OpenCV licence, whose terms require keeping this
// notice with redistributed derived code). See "Third-party code" in README.md.
//
// Navier-Stokes and Telea inpainting of 8-bit BGR images, producing exactly the
// bytes of OpenCV's cv::inpaint (the same fast-marching order, the same float
// and double arithmetic in the same order, the same border quirks).
//
// What differs is only the bookkeeping:
// - OpenCV keeps its narrow band in a sorted linked list and finds each
//   insertion point by walking it. Here the band is a binary heap ordered by
//   (arrival time, arrival order), which pops in the very order the sorted list
//   does (the list puts a new entry after every entry of equal time).
// - OpenCV recomputes, for every pixel of every disk and per colour, weights
//   that are the same for the three colours and gradients of known pixels that
//   do not change until a neighbour is filled. Here the weights are computed
//   once per neighbour, the gradients are kept per pixel and refreshed when a
//   neighbour is filled, and the three colours are summed side by side in
//   vector lanes with the same single-precision operations.
// - The known neighbours of a disk row are found with one 16-byte load.
// - Only the part of the image within reach of the hole is processed.
// The scratch buffers are kept per thread.
//
// Everything works on OpenCV's extended grid: the image with a one-pixel frame
// around it, where grid (i, j) is image (i - 1, j - 1).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/photo.hpp>

#include "core/repair/remover_internal.h"

namespace core {

namespace {

// Pixel states of the fast marching.
constexpr uchar KNOWN = 0;
constexpr uchar BAND = 1;
constexpr uchar INSIDE = 2;
constexpr uchar CHANGE = 3;

// The 4-neighbours as (row, column) steps, in OpenCV's order: up, left, down, right.
constexpr std::pair<int, int> NEIGHBOURS[4] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};

constexpr float FAR_AWAY = 1.0e6f;  // arrival time of pixels not reached yet

// Pops the smallest arrival time first and, among equal times, the earliest push.
// Each entry has one unique 64-bit key: the time mapped to an unsigned integer of the
// same order (times are never NaN; -0 is taken as +0, which it equals), then
// the push number.
class BandQueue {
public:
    void clear() {
        _heap.clear();
        _seq = 0;
    }
    void push(int row, int col, float time) {
        const Node node{(static_cast<std::uint64_t>(ordered_bits(time)) << 32) | _seq++, row, col};
        std::size_t k = _heap.size();
        _heap.push_back(node);
        while (k > 0) {
            const std::size_t parent = (k - 1) / 2;
            if (_heap[parent].key <= node.key) break;
            _heap[k] = _heap[parent];
            k = parent;
        }
        _heap[k] = node;
    }
    bool pop(int& row, int& col) {
        if (_heap.empty()) return false;
        row = _heap.front().row;
        col = _heap.front().col;
        const Node last = _heap.back();
        _heap.pop_back();
        const std::size_t n = _heap.size();
        if (n == 0) return true;
        // Move the gap at the root down to a leaf along the smaller children, then
        // let the last entry rise from there: fewer unpredictable branches than
        // comparing it on the way down (the keys are unique, so any valid heap
        // pops the same sequence).
        std::size_t k = 0;
        for (;;) {
            std::size_t c = 2 * k + 1;
            if (c + 1 < n)
                c += _heap[c + 1].key < _heap[c].key;
            else if (c >= n)
                break;
            _heap[k] = _heap[c];
            k = c;
        }
        while (k > 0) {
            const std::size_t parent = (k - 1) / 2;
            if (_heap[parent].key <= last.key) break;
            _heap[k] = _heap[parent];
            k = parent;
        }
        _heap[k] = last;
        return true;
    }

private:
    struct Node {
        std::uint64_t key;
        int row;
        int col;
    };
    static std::uint32_t ordered_bits(float time) {
        std::uint32_t bits;
        const float t = time + 0.0f;  // -0 becomes +0
        std::memcpy(&bits, &t, sizeof bits);
        return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    }
    std::vector<Node> _heap;
    std::uint32_t _seq = 0;
};

// One neighbour of the inpainting disk, relative to the pixel being filled.
struct alignas(16) DiskOffset {
    cv::v_float32x4 rx4;  // rx and ry in every lane
    cv::v_float32x4 ry4;
    int dk;    // grid row offset
    int dl;    // grid column offset
    int dp;    // grid index offset
    float rx;  // the offset vector r as the method defines it
    float ry;
    float len2;   // |r|^2
    float w_dst;  // distance weight: Telea's 1 / |r|^3, or Navier-Stokes' 1 / (|r|^4 + 1)
};

// What a known pixel contributes to its neighbours' fills, per colour: its
// value and its image gradient (Telea: signed differences; Navier-Stokes:
// sums of absolute differences, x negated, and the squared length). Four
// lanes, so that the three colours are summed side by side with the same
// single-precision operations as one by one; the fourth lane of `v` is 1 (it
// sums Telea's weights), the other fourth lanes are ignored.
struct alignas(16) PixelTerms {
    float v[4];
    float gx[4];
    float gy[4];
    float g2[4];
};

struct Scratch {
    std::vector<uchar> f;     // states of the grid (INSIDE on the hole)
    std::vector<uchar> ring;  // states of Telea's outward march
    std::vector<float> t;     // arrival times
    std::vector<int> count;   // dilation helper
    std::vector<DiskOffset> disk;
    // For radii up to ROW_SPAN_MAX: the disk as rows of 16 slots (slot = column
    // offset + range), the slots of each row in the disk, and each slot's entry.
    std::vector<std::uint32_t> row_slots;
    std::vector<DiskOffset> slot_entry;
    // Terms of the pixels away from the grid's outer rows and columns, kept
    // up to date as the hole fills: a pixel's terms change only when it or one
    // of its 4-neighbours leaves the hole (known pixels never change value).
    std::vector<PixelTerms> terms;
    BandQueue heap;
    BandQueue out_heap;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

inline float min2(float a, float b) {
    return a > b ? b : a;
}

inline float min4(float a, float b, float c, float d) {
    a = min2(a, b);
    c = min2(c, d);
    return min2(a, c);
}

// Arrival time through the two neighbours a and b (grid indices), in double
// precision as OpenCV computes it.
inline float solve(const uchar* f, const float* t, int a, int b) {
    double sol;
    const double a11 = t[a];
    const double a22 = t[b];
    const double m12 = a11 > a22 ? a22 : a11;
    if (f[a] != INSIDE) {
        if (f[b] != INSIDE) {
            if (std::fabs(a11 - a22) >= 1.0)
                sol = 1 + m12;
            else
                sol = (a11 + a22 + std::sqrt(2 - (a11 - a22) * (a11 - a22))) * 0.5;
        } else {
            sol = 1 + a11;
        }
    } else if (f[b] != INSIDE) {
        sol = 1 + a22;
    } else {
        sol = 1 + m12;
    }
    return static_cast<float>(sol);
}

inline float arrival(const uchar* f, const float* t, int n, int stride) {
    const int up = n - stride;
    const int down = n + stride;
    return min4(solve(f, t, up, n - 1), solve(f, t, down, n - 1), solve(f, t, up, n + 1),
                solve(f, t, down, n + 1));
}

// Radii whose disk rows fit one 16-byte load of states.
constexpr int ROW_SPAN_MAX = 7;

// The disk of radius `range` in row-major order (the order of the sums),
// without its centre, which is always still inside the hole when visited.
void build_disk(Scratch& s, int range, int cols, bool telea) {
    std::vector<DiskOffset>& disk = s.disk;
    disk.clear();
    for (int dk = -range; dk <= range; ++dk) {
        for (int dl = -range; dl <= range; ++dl) {
            if (dk * dk + dl * dl > range * range || (dk == 0 && dl == 0)) continue;
            DiskOffset o{};
            o.dk = dk;
            o.dl = dl;
            o.dp = dk * cols + dl;
            // Telea's r points from the neighbour to the pixel, Navier-Stokes' the other way.
            o.rx = static_cast<float>(telea ? -dl : dl);
            o.ry = static_cast<float>(telea ? -dk : dk);
            o.rx4 = cv::v_setall_f32(o.rx);
            o.ry4 = cv::v_setall_f32(o.ry);
            o.len2 = o.rx * o.rx + o.ry * o.ry;
            if (telea)
                o.w_dst =
                    static_cast<float>(1. / (o.len2 * std::sqrt(static_cast<double>(o.len2))));
            else
                o.w_dst = 1 / (o.len2 * o.len2 + 1);
            disk.push_back(o);
        }
    }
    s.row_slots.assign(2 * range + 1, 0);
    s.slot_entry.assign((2 * range + 1) * 16, DiskOffset{});
    if (range > ROW_SPAN_MAX) return;
    for (const DiskOffset& o : disk) {
        s.row_slots[o.dk + range] |= 1u << (o.dl + range);
        s.slot_entry[(o.dk + range) * 16 + o.dl + range] = o;
    }
}

// Marks `dst` INSIDE wherever `src` has an INSIDE pixel within chessboard
// distance `range` (a (2 range + 1)-square dilation).
void dilate_square(const std::vector<uchar>& src, std::vector<uchar>& dst, int rows, int cols,
                   int range, std::vector<int>& count) {
    // Column counts over the vertical window, then a sliding sum along each row.
    count.assign(static_cast<std::size_t>(rows) * cols, 0);
    for (int j = 0; j < cols; ++j) {
        int run = 0;
        for (int i = 0; i < rows + range; ++i) {
            if (i < rows && src[static_cast<std::size_t>(i) * cols + j] == INSIDE) ++run;
            const int out = i - 2 * range - 1;
            if (out >= 0 && src[static_cast<std::size_t>(out) * cols + j] == INSIDE) --run;
            const int at = i - range;
            if (at >= 0) count[static_cast<std::size_t>(at) * cols + j] = run;
        }
    }
    for (int i = 0; i < rows; ++i) {
        const int* c = &count[static_cast<std::size_t>(i) * cols];
        uchar* d = &dst[static_cast<std::size_t>(i) * cols];
        int run = 0;
        for (int j = 0; j < cols + range; ++j) {
            if (j < cols) run += c[j];
            const int out = j - 2 * range - 1;
            if (out >= 0) run -= c[out];
            const int at = j - range;
            if (at >= 0) d[at] = run > 0 ? INSIDE : KNOWN;
        }
    }
}

// The terms of the known grid pixel p (row k, column l), anywhere in the grid.
// The image rows and columns read follow OpenCV, including its clamping on the
// image's outer rows and columns (km, kp, lm, lp), and only pixels known at
// this moment are read except through that clamping.
void pixel_terms(const uchar* f, const cv::Mat& out, int p, int k, int l, int rows, int cols,
                 bool telea, PixelTerms& pt) {
    const int km = k - 1 + (k == 1);
    const int kp = k - 1 - (k == rows - 2);
    const int lm = 3 * (l - 1 + (l == 1));
    const int lp = 3 * (l - 1 - (l == cols - 2));
    const bool known_r = f[p + 1] != INSIDE;
    const bool known_l = f[p - 1] != INSIDE;
    const bool known_d = f[p + cols] != INSIDE;
    const bool known_u = f[p - cols] != INSIDE;
    const uchar* m = out.ptr<uchar>(km);
    const uchar* m1 = out.ptr<uchar>(km - 1);
    const uchar* q = out.ptr<uchar>(kp);
    const uchar* q1 = out.ptr<uchar>(kp + 1);
    for (int c = 0; c < 3; ++c) {
        pt.v[c] = static_cast<float>(m[lm + c]);
        if (telea) {
            float gx = 0;
            float gy = 0;
            if (known_r)
                gx = known_l ? static_cast<float>(m[lp + 3 + c] - m[lm - 3 + c]) * 2.0f
                             : static_cast<float>(m[lp + 3 + c] - m[lm + c]);
            else if (known_l)
                gx = static_cast<float>(m[lp + c] - m[lm - 3 + c]);
            if (known_d)
                gy = known_u ? static_cast<float>(q1[lm + c] - m1[lm + c]) * 2.0f
                             : static_cast<float>(q1[lm + c] - m[lm + c]);
            else if (known_u)
                gy = static_cast<float>(q[lm + c] - m1[lm + c]);
            pt.gx[c] = gx;
            pt.gy[c] = gy;
        } else {
            // Navier-Stokes' "x" gradient runs down the column, its "y" one along the row.
            float gx = 0;
            float gy = 0;
            if (known_d)
                gx = known_u ? static_cast<float>(std::abs(q1[lm + c] - q[lm + c]) +
                                                  std::abs(q[lm + c] - m1[lm + c]))
                             : static_cast<float>(std::abs(q1[lm + c] - q[lm + c])) * 2.0f;
            else if (known_u)
                gx = static_cast<float>(std::abs(q[lm + c] - m1[lm + c])) * 2.0f;
            if (known_r)
                gy = known_l ? static_cast<float>(std::abs(m[lp + 3 + c] - m[lm + c]) +
                                                  std::abs(m[lm + c] - m[lm - 3 + c]))
                             : static_cast<float>(std::abs(m[lp + 3 + c] - m[lm + c])) * 2.0f;
            else if (known_l)
                gy = static_cast<float>(std::abs(m[lm + c] - m[lm - 3 + c])) * 2.0f;
            gx = -gx;
            pt.gx[c] = gx;
            pt.gy[c] = gy;
            pt.g2[c] = gx * gx + gy * gy;
        }
    }
    pt.v[3] = 1;
    pt.gx[3] = pt.gy[3] = pt.g2[3] = 0;
}

// Weights that turn the four neighbours' knowledge into the one-sided or
// central differences above: a difference = a * next + b * previous + c * own,
// indexed by (next known) * 2 + (previous known). The values are small whole
// numbers, so every sum is exact in single precision and equals the direct one.
struct DiffWeights {
    float next;
    float prev;
    float own;
};
// Telea: central difference doubled, forward, backward, none.
constexpr DiffWeights TELEA_DIFF[4] = {{0, 0, 0}, {0, -1, 1}, {1, 0, -1}, {2, -2, 0}};
// Navier-Stokes, on |next - own| and |own - prev|: both, doubled forward,
// doubled backward, none.
constexpr DiffWeights NS_DIFF[4] = {{0, 0, 0}, {0, 2, 0}, {2, 0, 0}, {1, 1, 0}};

// Sets the value lanes of grid pixel p's terms from the image (row k - 1,
// column l - 1); the fourth lane is 1.
inline void set_value(PixelTerms& pt, const cv::Mat& out, int k, int l) {
    const uchar* px = out.ptr<uchar>(k - 1) + 3 * (l - 1);
    pt.v[0] = px[0];
    pt.v[1] = px[1];
    pt.v[2] = px[2];
    pt.v[3] = 1;
}

// pixel_terms for a pixel off the grid's two outer rows and columns, where no
// clamping applies, without branches. The values come from the value lanes of
// the pixel's and its 4-neighbours' terms, which must be current.
void deep_gradients(const uchar* f, PixelTerms* terms, int p, int cols, bool telea) {
    PixelTerms& pt = terms[p];
    const cv::v_float32x4 own = cv::v_load(pt.v);
    const cv::v_float32x4 right = cv::v_load(terms[p + 1].v);
    const cv::v_float32x4 left = cv::v_load(terms[p - 1].v);
    const cv::v_float32x4 down = cv::v_load(terms[p + cols].v);
    const cv::v_float32x4 up = cv::v_load(terms[p - cols].v);
    const int hx = (f[p + 1] != INSIDE) * 2 + (f[p - 1] != INSIDE);
    const int hy = (f[p + cols] != INSIDE) * 2 + (f[p - cols] != INSIDE);
    const auto diff = [](const DiffWeights& d, const cv::v_float32x4& a, const cv::v_float32x4& b,
                         const cv::v_float32x4& c) {
        return cv::v_setall_f32(d.next) * a + cv::v_setall_f32(d.prev) * b +
               cv::v_setall_f32(d.own) * c;
    };
    if (telea) {
        cv::v_store(pt.gx, diff(TELEA_DIFF[hx], right, left, own));
        cv::v_store(pt.gy, diff(TELEA_DIFF[hy], down, up, own));
    } else {
        const cv::v_float32x4 zero = cv::v_setzero_f32();
        // "x" runs down the column and is negated (a sign flip, as -x is); "y"
        // runs along the row.
        const cv::v_float32x4 sign = cv::v_reinterpret_as_f32(cv::v_setall_u32(0x80000000u));
        const cv::v_float32x4 gx =
            diff(NS_DIFF[hy], cv::v_abs(down - own), cv::v_abs(own - up), zero) ^ sign;
        const cv::v_float32x4 gy =
            diff(NS_DIFF[hx], cv::v_abs(right - own), cv::v_abs(own - left), zero);
        cv::v_store(pt.gx, gx);
        cv::v_store(pt.gy, gy);
        cv::v_store(pt.g2, gx * gx + gy * gy);
    }
}

// fabs(x) <= 0.01 in double for a float x, as a float comparison.
const float DIR_EPS = static_cast<double>(0.01f) <= 0.01 ? 0.01f : std::nextafter(0.01f, 0.0f);

// Telea's gradient of the arrival time at grid pixel n, the same for every colour.
cv::Point2f time_gradient(const uchar* f, const float* t, int n, int cols) {
    cv::Point2f g;
    if (f[n + 1] != INSIDE) {
        if (f[n - 1] != INSIDE)
            g.x = static_cast<float>(t[n + 1] - t[n - 1]) * 0.5f;
        else
            g.x = static_cast<float>(t[n + 1] - t[n]);
    } else {
        g.x = f[n - 1] != INSIDE ? static_cast<float>(t[n] - t[n - 1]) : 0;
    }
    if (f[n + cols] != INSIDE) {
        if (f[n - cols] != INSIDE)
            g.y = static_cast<float>(t[n + cols] - t[n - cols]) * 0.5f;
        else
            g.y = static_cast<float>(t[n + cols] - t[n]);
    } else {
        g.y = f[n - cols] != INSIDE ? static_cast<float>(t[n] - t[n - cols]) : 0;
    }
    return g;
}

// The sums over one pixel's disk, neighbour by neighbour.
template <bool TELEA>
struct DiskSum {
    cv::Point2f grad_t;  // Telea's gradient of the arrival time at the pixel
    float tn;            // the pixel's arrival time
    // Telea sums the weights in the fourth lane of `ia` (the terms' value there is 1).
    cv::v_float32x4 ia = TELEA ? cv::v_float32x4(0, 0, 0, 1.0e-20f) : cv::v_setzero_f32();
    cv::v_float32x4 jx = cv::v_setzero_f32();
    cv::v_float32x4 jy = cv::v_setzero_f32();
    cv::v_float32x4 sum = cv::v_setall_f32(1.0e-20f);

    // Adds the known neighbour at offset o, with its terms and arrival time.
    CV_ALWAYS_INLINE void add(const DiskOffset& o, const PixelTerms& pt, float tp) {
        if (TELEA) {
            const float lev = static_cast<float>(1. / (1 + std::fabs(tp - tn)));
            float dir = o.rx * grad_t.x + o.ry * grad_t.y;
            dir = std::fabs(dir) <= DIR_EPS ? 0.000001f : dir;
            const cv::v_float32x4 w = cv::v_setall_f32(std::fabs(o.w_dst * lev * dir));
            ia = ia + w * cv::v_load(pt.v);
            jx = jx - w * (cv::v_load(pt.gx) * o.rx4);
            jy = jy - w * (cv::v_load(pt.gy) * o.ry4);
        } else {
            const cv::v_float32x4 gx = cv::v_load(pt.gx);
            const cv::v_float32x4 gy = cv::v_load(pt.gy);
            const cv::v_float32x4 dir = o.rx4 * gx + o.ry4 * gy;
            const cv::v_float32x4 slanted =
                cv::v_abs(dir / cv::v_sqrt(cv::v_setall_f32(o.len2) * cv::v_load(pt.g2)));
            const cv::v_float32x4 tilted = cv::v_abs(dir) <= cv::v_setall_f32(DIR_EPS);
            const cv::v_float32x4 w = cv::v_setall_f32(o.w_dst) *
                                      cv::v_select(tilted, cv::v_setall_f32(0.000001f), slanted);
            ia = ia + w * cv::v_load(pt.v);
            sum = sum + w;
        }
    }

    // The pixel's colour from the sums.
    void write(uchar* px) const {
        float ia_[4];
        float jx_[4];
        float jy_[4];
        float sum_[4];
        cv::v_store(ia_, ia);
        cv::v_store(jx_, jx);
        cv::v_store(jy_, jy);
        cv::v_store(sum_, sum);
        for (int c = 0; c < 3; ++c) {
            if (TELEA) {
                const float sat =
                    ia_[c] / ia_[3] +
                    (jx_[c] + jy_[c]) / (std::sqrt(jx_[c] * jx_[c] + jy_[c] * jy_[c]) + 1.0e-20f) +
                    0.5f;
                px[c] = cv::saturate_cast<uchar>(sat);
            } else {
                px[c] = cv::saturate_cast<uchar>(static_cast<double>(ia_[c]) / sum_[c]);
            }
        }
    }
};

// Sums over the disk of grid pixel n (row i, column j) and writes its colour.
// The neighbours are summed in the disk's row-major order, as OpenCV does.
template <bool TELEA>
void fill_pixel(Scratch& s, cv::Mat& out, int n, int i, int j, int rows, int cols, int range) {
    const uchar* f = s.f.data();
    const float* t = s.t.data();
    DiskSum<TELEA> acc;
    acc.grad_t = TELEA ? time_gradient(f, t, n, cols) : cv::Point2f();
    acc.tn = t[n];
    // Away from the grid's outer rows and columns no bound can be crossed and
    // no clamping applies, so the kept terms serve.
    const bool deep =
        i - range >= 2 && i + range <= rows - 3 && j - range >= 2 && j + range <= cols - 3;
    if (deep && range <= ROW_SPAN_MAX) {
        // Row by row: one 16-byte load of states gives the known slots of a disk row.
        const cv::v_uint8x16 inside = cv::v_setall_u8(INSIDE);
        const PixelTerms* terms = s.terms.data();
        for (int dk = -range; dk <= range; ++dk) {
            const uchar* states = f + n + dk * cols - range;
            const auto in_hole = static_cast<std::uint32_t>(
                cv::v_signmask(cv::v_reinterpret_as_s8(cv::v_load(states) == inside)));
            std::uint32_t known = s.row_slots[dk + range] & ~in_hole;
            const DiskOffset* slots = &s.slot_entry[(dk + range) * 16];
            while (known) {
                const DiskOffset& o = slots[std::countr_zero(known)];
                acc.add(o, terms[n + o.dp], t[n + o.dp]);
                known &= known - 1;
            }
        }
    } else {
        PixelTerms direct;
        for (const DiskOffset& o : s.disk) {
            const int k = i + o.dk;
            const int l = j + o.dl;
            if (k <= 0 || l <= 0 || k >= rows - 1 || l >= cols - 1) continue;
            const int p = n + o.dp;
            if (f[p] == INSIDE) continue;
            if (deep) {
                acc.add(o, s.terms[p], t[p]);
            } else {
                pixel_terms(f, out, p, k, l, rows, cols, TELEA, direct);
                acc.add(o, direct, t[p]);
            }
        }
    }
    acc.write(out.ptr<uchar>(i - 1) + (j - 1) * 3);
}

// The fill itself, on `out` (a copy of the image, or the part of it around the
// hole) with its mask.
void inpaint_area(const cv::Mat& mask, cv::Mat& out, int range, bool telea) {
    const int rows = out.rows + 2;
    const int cols = out.cols + 2;
    const std::size_t n_grid = static_cast<std::size_t>(rows) * cols;

    Scratch& s = scratch();
    s.f.assign(n_grid + 16, KNOWN);  // the tail lets a 16-byte row load run past the end
    for (int i = 0; i < out.rows; ++i) {
        const uchar* m = mask.ptr<uchar>(i);
        uchar* f = &s.f[static_cast<std::size_t>(i + 1) * cols + 1];
        for (int j = 0; j < out.cols; ++j)
            if (m[j]) f[j] = INSIDE;
    }

    // The narrow band: known interior pixels next to the hole, queued row-major
    // at time 0.
    s.t.assign(n_grid, FAR_AWAY);
    s.heap.clear();
    s.out_heap.clear();
    const uchar* f = s.f.data();
    for (int i = 1; i < rows - 1; ++i) {
        for (int j = 1; j < cols - 1; ++j) {
            const int n = i * cols + j;
            if (f[n] == INSIDE) continue;
            if (f[n - cols] == INSIDE || f[n - 1] == INSIDE || f[n + 1] == INSIDE ||
                f[n + cols] == INSIDE) {
                s.t[n] = 0;
                s.heap.push(i, j, 0);
                if (telea) s.out_heap.push(i, j, 0);
            }
        }
    }

    if (telea) {
        // Arrival times outside the hole, up to `range` away, marched outward
        // from the band and stored negated.
        s.ring.assign(n_grid, KNOWN);
        dilate_square(s.f, s.ring, rows, cols, range, s.count);
        for (std::size_t n = 0; n < n_grid; ++n)
            if (f[n] == INSIDE || s.t[n] == 0) s.ring[n] = KNOWN;
        for (int j = 0; j < cols; ++j) {
            s.ring[j] = KNOWN;
            s.ring[n_grid - cols + j] = KNOWN;
        }
        for (int i = 0; i < rows; ++i) {
            s.ring[static_cast<std::size_t>(i) * cols] = KNOWN;
            s.ring[static_cast<std::size_t>(i) * cols + cols - 1] = KNOWN;
        }
        uchar* ring = s.ring.data();
        float* t = s.t.data();
        int ni = 0;
        int nj = 0;
        while (s.out_heap.pop(ni, nj)) {
            ring[ni * cols + nj] = CHANGE;
            for (const auto& [di, dj] : NEIGHBOURS) {
                const int q = (ni + di) * cols + nj + dj;
                if (ring[q] != INSIDE) continue;
                const float dist = arrival(ring, t, q, cols);
                t[q] = dist;
                ring[q] = BAND;
                s.out_heap.push(ni + di, nj + dj, dist);
            }
        }
        for (std::size_t p = 0; p < n_grid; ++p)
            if (ring[p] == CHANGE) t[p] = -t[p];
    }

    build_disk(s, range, cols, telea);
    if (s.terms.size() < n_grid) s.terms.resize(n_grid);
    // Terms of every pixel a disk can reach, the hole's bounding box grown by
    // `range`, from the values of that box grown by one more. Pixels of the
    // hole get theirs again when they are filled.
    int top = rows;
    int bottom = -1;
    int left = cols;
    int right = -1;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (f[static_cast<std::size_t>(i) * cols + j] == INSIDE) {
                top = std::min(top, i);
                bottom = std::max(bottom, i);
                left = std::min(left, j);
                right = std::max(right, j);
            }
    PixelTerms* terms = s.terms.data();
    for (int i = std::max(1, top - range - 1); i <= std::min(rows - 2, bottom + range + 1); ++i)
        for (int j = std::max(1, left - range - 1); j <= std::min(cols - 2, right + range + 1); ++j)
            set_value(terms[i * cols + j], out, i, j);
    for (int i = std::max(2, top - range); i <= std::min(rows - 3, bottom + range); ++i)
        for (int j = std::max(2, left - range); j <= std::min(cols - 3, right + range); ++j)
            deep_gradients(f, terms, i * cols + j, cols, telea);
    uchar* fm = s.f.data();
    float* t = s.t.data();
    const auto deep = [&](int k, int l) {
        return k >= 2 && k <= rows - 3 && l >= 2 && l <= cols - 3;
    };
    int ni = 0;
    int nj = 0;
    while (s.heap.pop(ni, nj)) {
        fm[ni * cols + nj] = KNOWN;
        for (const auto& [di, dj] : NEIGHBOURS) {
            const int i = ni + di;
            const int j = nj + dj;
            const int q = i * cols + j;
            if (fm[q] != INSIDE) continue;
            const float dist = arrival(fm, t, q, cols);
            t[q] = dist;
            if (telea)
                fill_pixel<true>(s, out, q, i, j, rows, cols, range);
            else
                fill_pixel<false>(s, out, q, i, j, rows, cols, range);
            fm[q] = BAND;
            // q is known from now on, with its new colour: its own and its known
            // neighbours' terms change (those still in the hole get theirs when filled).
            set_value(terms[q], out, i, j);
            if (deep(i, j)) deep_gradients(fm, terms, q, cols, telea);
            for (const auto& [ei, ej] : NEIGHBOURS) {
                const int p = q + ei * cols + ej;
                if (fm[p] != INSIDE && deep(i + ei, j + ej))
                    deep_gradients(fm, terms, p, cols, telea);
            }
            s.heap.push(i, j, dist);
        }
    }
}

}  // namespace

void _inpaint(const cv::Mat& src, const cv::Mat& mask, cv::Mat& dst, double radius, int flags) {
    const bool supported = src.type() == CV_8UC3 && mask.type() == CV_8U &&
                           mask.size() == src.size() && src.rows >= 2 && src.cols >= 2 &&
                           (flags == cv::INPAINT_NS || flags == cv::INPAINT_TELEA);
    if (!supported) {
        cv::inpaint(src, mask, dst, radius, flags);
        return;
    }
    const int range = std::clamp(cvRound(radius), 1, 100);
    cv::Mat out = src.clone();
    const cv::Rect hole = cv::boundingRect(mask);
    if (!hole.empty()) {
        // Nothing farther than range + 1 from the hole is read, so the fill can
        // run on the part of the image around it. Where that part ends inside
        // the image, its frame and OpenCV's clamping at the image's edge lie
        // beyond anything read; where it reaches the image's edge, they are the
        // image's own.
        const int margin = range + 2;
        const cv::Rect area = cv::Rect(hole.x - margin, hole.y - margin, hole.width + 2 * margin,
                                       hole.height + 2 * margin) &
                              cv::Rect(0, 0, src.cols, src.rows);
        cv::Mat part = out(area);
        inpaint_area(mask(area), part, range, flags == cv::INPAINT_TELEA);
    }
    dst = out;
}

}  // namespace core
