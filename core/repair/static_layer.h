// The static layer under a semi-transparent mark: the part of the picture
// that never changes, recovered from the temporal mean instead of guessed.
//
// A mark blends every frame as out = t * picture + (1 - t) * colour, so the
// temporal mean is M = t * S + (1 - t) * C, S the static picture. Time alone
// cannot tell S from C (both are still), but a mark is made of a few flat
// colours with an opacity flat inside its shapes: there the mark adds a
// constant, and the detail of S shows through M attenuated by t alone. The
// layer is rebuilt as the membrane from the ring plus the solution of a
// Poisson equation whose guide is that detail divided by t inside the mark's
// flat parts, and smooth (the membrane's) across its edges, where the mark's
// own steps would be taken for picture.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace core {

// What recover_static_layer found of the mark (for tests and logs).
struct StaticLayerFit {
    int colours = 0;                // flat colours the mark was split into
    int interior = 0;               // pixels whose detail was recovered
    std::vector<float> t;           // transmission of each colour's flat part (0: none)
    std::vector<cv::Vec3f> colour;  // each colour (BGR, 0..255)
    // Colours whose least squares fell past 0..255: their t was fitted again
    // to the mean with the colour at the bound.
    std::vector<bool> bounded;
    // `t` with the pixels of a bounded colour's part at that part's t (CV_32F).
    cv::Mat transmission;
};

// The static layer over `footprint` (CV_8U, window coordinates): `membrane`
// (CV_32FC3, the membrane of the temporal mean from around the footprint)
// corrected by the detail of `mean` (CV_32FC3) that shows through the flat
// parts of the mark of transmission `t` (CV_32F). Outside the footprint the
// membrane is returned unchanged. Deterministic.
cv::Mat recover_static_layer(const cv::Mat& mean, const cv::Mat& t, const cv::Mat& footprint,
                             const cv::Mat& membrane, StaticLayerFit* fit = nullptr);

}  // namespace core
