// Filling an opaque mark with the picture seen in other frames. Under an
// opaque mark nothing of the picture survives in the frame itself, but when
// the camera or the scene moves, what the mark hides now was visible a few
// frames earlier or will be a few frames later. A Propagator follows the
// region around one mark through a sliding window of frames: it measures the
// motion around the mark (dense flow on the region, with the mark hidden from
// it), completes it inside the mark by an affine fit on a ring around it, and
// traces every hidden pixel along that motion to the nearest frame where the
// point lies outside the mark. A ring textured one way only (a wire across a
// flat sky) gives the motion across that texture and the flow's guess along
// it: a trace crosses a few such links at most. A cut (a ring that does not
// match the next frame's) stops the trace; so does a source frame whose
// warped ring no longer correlates with the current frame's, and the
// exposure's drift between the two is taken out of what it gives. The hidden
// points are kept as one interval of columns per row, so a frame costs its
// rows, plus the points it gives.
//
// It keeps only crops of the region: the last 2K + 1 frames pushed, K being
// the lookahead. Each costs its area times 4.25 bytes (BGR, the luma and a
// half-size luma), so a 200 x 80 box (hole 204 x 84, region 372 x 252) at
// K = 90 holds 181 x 398.5 kB = 72 MB, at K = 150 301 x 398.5 kB = 120 MB.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace cv {
class DISOpticalFlow;
}

namespace core {

struct PropagationSettings {
    int lookahead = 150;  // K: frames traced each way
    // The affine motion inside the mark is fitted on flow sampled this far
    // outside it (pixels), with RANSAC inliers within `ransac_px`.
    int ring_in = 6;
    int ring_out = 22;
    double ransac_px = 0.5;
    // A traced point counts as visible this far outside the mark.
    double exit_px = 2.0;
    // Bytes of crops one propagator may hold; a larger region gets a shorter lookahead.
    std::size_t max_bytes = std::size_t(256) << 20;
};

// The region of interest around `hole` (frame coordinates): grown by
// max(48 px, its height), clipped to the frame.
cv::Rect propagation_roi(cv::Rect hole, cv::Size frame);

// A 2 x 3 affine map (x' = a x + b y + c, y' = d x + e y + f).
struct Affine {
    double m[6] = {1, 0, 0, 0, 1, 0};
    cv::Point2d operator()(cv::Point2d p) const {
        return {m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]};
    }
    // this after `first`
    Affine after(const Affine& first) const;
};

// The affine map taking `from` to `to`, by RANSAC with inliers within
// `threshold` pixels and a least-squares refit on them. Deterministic.
// Absent when fewer than a quarter of the points (or fewer than 12) agree.
struct AffineFit {
    Affine map;
    int inliers = 0;
    bool ok = false;
};
AffineFit fit_affine(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                     double threshold);

// What was found of the hidden pixels of one frame, region coordinates.
struct Recovery {
    cv::Rect roi;    // the region, frame coordinates
    cv::Rect hole;   // the mark, region coordinates
    cv::Mat values;  // CV_8UC3: the recovered pixels
    cv::Mat mask;    // CV_8U: 255 where recovered
    cv::Mat offset;  // CV_32S: the source frame relative to this one (0: none)
    // This frame's points in the previous frame, when the two are linked
    // (the same scene, the motion measured).
    Affine to_prev;
    bool prev_ok = false;
    int recovered = 0;
    int hidden = 0;  // pixels of the hole
    double share() const { return hidden > 0 ? double(recovered) / hidden : 0.0; }
};

class Propagator {
public:
    // `roi` and `hole` in frame coordinates; `hole` inside `roi`.
    Propagator(cv::Rect roi, cv::Rect hole, PropagationSettings settings = {});
    ~Propagator();
    Propagator(const Propagator&) = delete;
    Propagator& operator=(const Propagator&) = delete;

    cv::Rect roi() const { return _roi; }
    cv::Rect hole() const { return _hole + _roi.tl(); }
    // The lookahead actually used (shortened to keep within max_bytes).
    int lookahead() const { return _k; }

    // The next frame's crop of the region (8-bit BGR, the region's size).
    void push(const cv::Mat& crop);
    // The next frames' crops, in order: the same as pushing each, with the
    // motion between them measured side by side on OpenCV's threads (a
    // backlog of frames, as at the start of a run, need not link one by one).
    void push(const std::vector<cv::Mat>& crops);
    // Frames pushed so far; the next one has this index.
    long long pushed() const { return _pushed; }
    // Frames held now, and their bytes.
    std::size_t held() const { return _frames.size(); }
    std::size_t memory() const;

    // The crop pushed as frame `t`, while held (else null).
    const cv::Mat* crop(long long t) const {
        const Frame* f = frame(t);
        return f ? &f->bgr : nullptr;
    }

    // The hidden pixels of frame `t`, traced through the frames held (those
    // from t - K to t + K). Frame t must be held.
    Recovery recover(long long t) const;

private:
    struct Frame {
        cv::Mat bgr;     // CV_8UC3 crop as pushed
        cv::Mat luma;    // CV_8U
        cv::Mat half;    // CV_8U at half size, the hole hidden by the membrane of its ring
        Affine to_next;  // this frame's points in the next frame
        Affine to_prev;  // this frame's points in the previous frame
        bool next_ok = false;
        bool prev_ok = false;
        // The link's motion was measured across a one-way texture only.
        bool next_weak = false;
        bool prev_weak = false;
    };
    const Frame* frame(long long i) const;
    // The crop as held: the BGR copy and the luma planes.
    Frame planes(const cv::Mat& crop) const;
    // Measures the motion both ways between consecutive frames `a` and `b`
    // with `dis` (its results depend on the two frames only).
    void link(Frame& a, Frame& b, cv::DISOpticalFlow& dis) const;
    void keep(Frame f);
    // How the ring of `a` (every `stride`-th pixel) matches `b` under `map`.
    struct RingMatch {
        int n = 0;           // ring pixels landing visible in b
        double err = 0;      // mean absolute luma difference
        double ncc = 0;      // correlation
        double shift = 0;    // mean of a minus mean of b
    };
    RingMatch match(const Frame& a, const Frame& b, const Affine& map, int stride) const;
    static bool agrees(const RingMatch& m, double ncc, double shift);
    cv::Rect _roi;
    cv::Rect _hole;  // region coordinates
    PropagationSettings _s;
    int _k = 0;
    long long _pushed = 0;
    std::deque<Frame> _frames;            // frames _pushed - size .. _pushed - 1
    std::vector<cv::Point> _fit_ring;     // flow samples for the affine fit
    std::vector<cv::Point> _verify_ring;  // visible pixels next to the hole
    cv::Ptr<cv::DISOpticalFlow> _dis;
};

// The previous frame's fill, to steady what is guessed: the membrane between
// the recovered pixels moves with them from frame to frame, and flickers.
struct FillPrior {
    cv::Mat bgr;     // CV_8UC3, the region's size: the previous frame's output over `area`
    cv::Rect area;   // region coordinates
    Affine to_prev;  // this frame's points in the previous frame (Recovery::to_prev)
    // Weight of the previous fill, carried along the motion, deep in the
    // guessed part; it falls to 0 at `reach` px from the nearest known pixel.
    double weight = 0;
    double reach = 1;
    // Its weight over the recovered pixels.
    double recovered_weight = 0;
};

// Fills `hole` (window coordinates) of `window` (8-bit BGR) from `rec`: the
// recovered pixels, and a membrane over the rest with the ring and the
// recovered pixels as its boundary, blended with the previous frame's fill
// carried along the motion when `prior` is given and the frame has recovered
// pixels. Pixels outside the hole are not touched. Without any recovered
// pixel this is membrane_fill's result exactly.
// `window_at`: the window's top-left in frame coordinates.
void fill_from_recovery(cv::Mat& window, cv::Point window_at, const Recovery& rec,
                        const FillPrior* prior = nullptr);

}  // namespace core
