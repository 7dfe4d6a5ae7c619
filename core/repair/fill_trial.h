// The floor under Smart Fill's spatial fill. Where nothing can be recovered
// under a mark, two guesses compete: the membrane (harmonic interpolation from
// the box's border) and the texture fill. A band of known pixels around the
// box is hidden, both fill it from what remains, and the texture fill takes
// the box only when it misses the hidden pixels clearly less (it flickers
// from frame to frame where the membrane holds still). Flat and gradient surroundings then take
// the membrane; texture keeps the texture fill only where that wins. The
// band's detail of each is kept beside, for the benchmark's notes.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "core/base/region.h"

namespace core {

enum class SpatialFill {
    texture,   // Smart Fill's structure and texture fill
    membrane,  // the harmonic fill from the box's border
};
const char* spatial_fill_name(SpatialFill fill);

struct FillTrial {
    SpatialFill choice = SpatialFill::texture;
    double texture_error = 0;    // mean squared error per channel on the hidden band
    double membrane_error = 0;   // the same for the membrane
    double texture_detail = 0;   // band detail of the texture fill over the truth's
    double membrane_detail = 0;  // the same for the membrane
    // The membrane's vertical coupling against its horizontal (1: the plain
    // membrane). A horizon or a roof line across the box stays level only
    // when the fill follows the rows.
    float vertical = 1.0f;
    int band = 0;    // width of the hidden band in pixels
    int frames = 0;  // frames the trial ran on
};

// What a box of Smart Fill is repaired as, beside the recovery's model.
struct BoxChoice {
    cv::Rect user;                // the user's box, window coordinates
    cv::Rect box;                 // the box repaired: the user's, grown to the mark's footprint
    int grown[4] = {0, 0, 0, 0};  // growth of the left, top, right and bottom sides
    // How far past each side the membrane rewrites the picture: Smart Fill's
    // hole grows 2 px over the mark's anti-aliased rim, but beside a side
    // whose edge runs over clean picture those pixels are the truth.
    int ring[4] = {2, 2, 2, 2};
    FillTrial trial;              // the spatial fill where nothing is recovered
};

// Smart Fill strength the trial's texture fill runs at (the app's default).
inline constexpr int TRIAL_STRENGTH = 60;

// Runs the trial for `box` (window coordinates) on `frames` (8-bit BGR
// pictures of one window over time). Deterministic: the same frames give the
// same choice. Without frames or room for a band the texture fill is kept.
// Without `texture` the membrane is taken (smooth surroundings) and only its
// direction is chosen.
FillTrial trial_fill(const std::vector<cv::Mat>& frames, cv::Rect box,
                     int strength = TRIAL_STRENGTH, bool texture = true);

// The membrane's vertical weight for `box` (window coordinates) in `frames`:
// below 1 when the rings left and right of the box bend alike and the top
// and bottom ones do not (a level horizon or roof line crosses the box),
// above 1 the other way round, else 1. Deterministic.
float fill_direction(const std::vector<cv::Mat>& frames, cv::Rect box);

// Smart Fill of one frame (8-bit BGR) with nothing learned, in place: each box
// active at `at_sec` takes the spatial fill a trial on this frame picks, as a
// run repairs a box where nothing can be recovered (the membrane, or the
// texture fill at `strength` where it clearly wins). What a paused player
// shows before the first pass has run. Deterministic.
void fill_one_frame(cv::Mat& frame, const std::vector<Region>& regions, double strength,
                    double at_sec);

}  // namespace core
