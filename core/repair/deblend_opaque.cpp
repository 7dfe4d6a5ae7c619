// A loose box around an opaque mark: the mark's footprint inside it is
// filled, the clean picture between the mark and the box's edge keeps the
// source's pixels. Filled whole, that rim took the guess (the other frames'
// pixels and the membrane between) in place of the picture itself: on the
// marks bench the snug box beat the loose one by 2.6-5.8 dB.
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "core/repair/deblend.h"
#include "core/repair/footprint.h"
#include "core/repair/rect_grow.h"

namespace core {

namespace {

// Transmission below this is the opaque mark: it never changes while the
// picture around it does. Specks and still patches of the picture (clipped
// sky, a wall behind a still camera) pass too; a looser bar (0.9) took in so
// much of them beside the bench's plates that the cut lost 0.5-2 dB of its
// gain. The mark's temporal mean against the membrane around it is no
// footprint here: over texture it covers most of a loose box.
constexpr float OPAQUE_CORE_T = 0.5f;
// Parts of the footprint smaller than this share of its largest are specks.
constexpr double OPAQUE_SPECK_SHARE = 0.05;
// Pixels kept past the footprint: the estimate's smoothing, the mark's
// anti-aliased rim and the faint tail of its soft edge or drop shadow. A
// membrane from a ring still on that tail carries it across the whole box, a
// dim rectangle over a smooth picture: the bench's dashcam plate (its sky)
// scored 31.4 dB with 2 px, 32.0 with 3 and 36.1 with 4 (the snug box 35.0);
// over texture 4 px cost up to 1.2 dB against 2 (the flower clip).
constexpr int OPAQUE_SAFETY = 4;
// A side is cut only where the footprint lies this far inside it.
constexpr int OPAQUE_MIN_CUT = 4;
// A strip cut off this still, or this much the mark's evidence, is kept
// (see cut_opaque).
constexpr double OPAQUE_BLIND_NOISE = 4.0;
constexpr double OPAQUE_BLIND_SHARE = 0.5;
constexpr double OPAQUE_EVIDENCE_SHARE = 0.25;

// The bounding rectangle (window coordinates of the statistics) of the opaque
// mark inside `user`: the pixels whose transmission (`t`, covering `win`)
// says opaque, specks apart, grown by OPAQUE_SAFETY within `user`. The
// transmission finds a plate in the picture's own colour, whose temporal mean
// stands off nothing around it, as well as any other. Empty when nothing is
// found.
cv::Rect opaque_extent(const cv::Mat& t, cv::Rect win, cv::Rect user) {
    const cv::Rect in_t = user & win;
    if (in_t.empty()) return {};
    cv::Mat marked;
    cv::compare(t(in_t - win.tl()), OPAQUE_CORE_T, marked, cv::CMP_LT);
    cv::Mat labels;
    cv::Mat st;
    cv::Mat centroids;
    const int n = cv::connectedComponentsWithStats(marked, labels, st, centroids, 8, CV_32S);
    int largest = 0;
    for (int i = 1; i < n; ++i) largest = std::max(largest, st.at<int>(i, cv::CC_STAT_AREA));
    cv::Rect extent;
    for (int i = 1; i < n; ++i) {
        if (st.at<int>(i, cv::CC_STAT_AREA) < OPAQUE_SPECK_SHARE * largest) continue;
        const cv::Rect part(st.at<int>(i, cv::CC_STAT_LEFT), st.at<int>(i, cv::CC_STAT_TOP),
                            st.at<int>(i, cv::CC_STAT_WIDTH), st.at<int>(i, cv::CC_STAT_HEIGHT));
        extent = extent.empty() ? part : (extent | part);
    }
    if (extent.empty()) return {};
    return grow(extent + in_t.tl(), OPAQUE_SAFETY) & user;
}

}  // namespace

bool Deblender::cut_opaque(const MarkStats& stats, cv::Rect user, const FootprintGrowth& growth,
                           Decision& d) {
    const MarkModel& whole = *d.model;
    const cv::Rect ext = opaque_extent(whole.transmission, whole.window, user);
    if (ext.empty()) return false;
    // Only the sides that did not grow: past a grown side the mark runs on.
    int left = user.x;
    int top = user.y;
    int right = user.br().x;
    int bottom = user.br().y;
    if (growth.left == 0 && ext.x - user.x >= OPAQUE_MIN_CUT) left = ext.x;
    if (growth.top == 0 && ext.y - user.y >= OPAQUE_MIN_CUT) top = ext.y;
    if (growth.right == 0 && user.br().x - ext.br().x >= OPAQUE_MIN_CUT) right = ext.br().x;
    if (growth.bottom == 0 && user.br().y - ext.br().y >= OPAQUE_MIN_CUT) bottom = ext.br().y;
    // A cut side is kept where the strip it cuts off may hold a part of the
    // mark that the transmission cannot call opaque: the picture behind it
    // hardly changes (OPAQUE_BLIND_SHARE of it changes less than
    // OPAQUE_BLIND_NOISE times the marked frames' noise: a still sky, where
    // a plate leaves its transmission near 1), or the mark's temporal mean
    // stands off the picture around on much of it (a semi-transparent badge
    // judged opaque as a whole, its disc letting the changes through by
    // half). Cut there,
    // the bench's sky badge kept slivers of its disc and glow. On the bench's
    // opaque plates the strips cut off are under 0.02 still and under 0.14
    // evidence; the sky badge's 0.53-1.0 still, or 0.58 evidence.
    {
        const cv::Mat energy = stats.energy();
        const cv::Mat ev = mark_evidence(stats, user, 0);
        const double floor = OPAQUE_BLIND_NOISE * whole.noise;
        const auto keep = [&](cv::Rect strip) {
            strip &= user;
            if (strip.empty()) return false;
            int still = 0;
            for (int r = strip.y; r < strip.br().y; ++r) {
                const float* e = energy.ptr<float>(r);
                for (int c = strip.x; c < strip.br().x; ++c) still += e[c] < floor;
            }
            const double area = strip.area();
            return still >= OPAQUE_BLIND_SHARE * area ||
                   cv::countNonZero(ev(strip)) >= OPAQUE_EVIDENCE_SHARE * area;
        };
        if (left > user.x && keep({user.x, user.y, left - user.x, user.height})) left = user.x;
        if (top > user.y && keep({user.x, user.y, user.width, top - user.y})) top = user.y;
        if (right < user.br().x && keep({right, user.y, user.br().x - right, user.height}))
            right = user.br().x;
        if (bottom < user.br().y && keep({user.x, bottom, user.width, user.br().y - bottom}))
            bottom = user.br().y;
    }
    // The sides that grew keep their growth.
    if (growth.left > 0) left = growth.box.x;
    if (growth.top > 0) top = growth.box.y;
    if (growth.right > 0) right = growth.box.br().x;
    if (growth.bottom > 0) bottom = growth.box.br().y;
    const cv::Rect inner(left, top, right - left, bottom - top);
    if (inner == growth.box || inner.empty()) return false;
    // Not grown back to the footprint's evidence: over texture it took in
    // nearly the whole box again (the dashcam plate's box came back to 2-3 px
    // from the user's edges: 30.8 dB against 31.4 without, at 2 px of
    // safety), and the safety margin covers the soft edge.
    FootprintGrowth g;
    g.box = inner;
    Decision di = decide(stats, user, inner, g);
    // The cut box must not pass for one to recover: what was found would then
    // be the part of the mark that lets something through.
    if (di.model->path == DeblendPath::deblend) return false;
    // The sides' growth past the user's box, as the whole box had it.
    di.choice.grown[0] = growth.left;
    di.choice.grown[1] = growth.top;
    di.choice.grown[2] = growth.right;
    di.choice.grown[3] = growth.bottom;
    d = std::move(di);
    return true;
}

}  // namespace core
