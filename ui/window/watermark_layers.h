// The added watermarks as the window previews them: layers rendered by the
// engine at the current video's size, and the settings a run stamps with the
// positions the preview shows.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <QPixmap>
#include <QString>

#include <opencv2/core.hpp>

namespace core {
struct AddWatermarkSettings;
}

namespace ui {

struct PreviewLayer {
    cv::Mat rgba;  // rendered without rotation
    double fx = 0.5;
    double fy = 0.5;
    double angle = 0;
};

// The centre of a layer as fractions of a vw x vh video: the grid cell's for
// grid positions, the given fractions otherwise.
std::pair<double, double> resolve_position(const std::string& pos_mode, const std::string& pos_key,
                                           double fx, double fy, const cv::Mat& layer, int vw,
                                           int vh);

// "text" and "image", each present when enabled and drawable on a vw x vh video.
// Rendered layers are kept per thread for the settings they were made with, so
// a change of position, angle or another layer does not render one again; a
// smaller vw x vh renders at that scale (the canvas's, during a drag).
std::map<QString, PreviewLayer> preview_layers(const core::AddWatermarkSettings& s, int vw, int vh);

// A text that differs whenever the layers a run stamps on a vw x vh video
// would: every field of the settings, the size, and the image file's size
// and modification time.
std::string watermark_key(const core::AddWatermarkSettings& s, int vw, int vh);

// What a run stamps: `s` with the positions resolved for a vw x vh video and
// the parts with nothing to draw left out; null when nothing is left.
std::shared_ptr<const core::AddWatermarkSettings> run_watermarks(
    const core::AddWatermarkSettings& s, int vw, int vh);

QPixmap rgba_to_pixmap(const cv::Mat& layer);

}  // namespace ui
