// The user's own text and logo watermarks: rendered once per video into RGBA
// layers, then alpha-blended onto every frame where they overlap it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace core {

// Margins of the grid positions, as fractions of the frame width and height.
inline constexpr double GRID_MARGIN_X = 0.04;
inline constexpr double GRID_MARGIN_Y = 0.06;
// The nine grid keys: row letter (t, c, b) then column letter (l, c, r).
inline constexpr std::string_view GRID_KEYS[] = {"tl", "tc", "tr", "cl", "cc",
                                                 "cr", "bl", "bc", "br"};
// How a layer is placed: in a grid cell, or at a free centre (fx, fy).
inline constexpr char POS_GRID[] = "grid";
inline constexpr char POS_CUSTOM[] = "custom";
// The grid cell of a layer that names none.
inline constexpr char DEFAULT_GRID_KEY[] = "br";

// The "text" entry of the add-watermark settings. Member defaults are the values
// the engine assumes for fields the caller left out (the panel has its own).
struct TextWatermark {
    bool enabled = false;
    std::string content;                      // may hold newlines
    std::string font_path;                    // empty: the built-in font
    int size_pct = 8;                         // font size, % of the frame height
    std::array<int, 3> color{255, 255, 255};  // R, G, B
    int opacity = 100;                        // %
    int rotation = 0;                         // degrees, positive = clockwise
    std::string pos_mode = POS_GRID;          // POS_GRID or POS_CUSTOM; not read here
    std::string pos_key = DEFAULT_GRID_KEY;   // grid cell; not read here
    double fx = 0.5;                          // centre, fraction of the frame width
    double fy = 0.5;                          // centre, fraction of the frame height
};

// The "image" entry of the add-watermark settings, with the engine's defaults.
struct ImageWatermark {
    bool enabled = false;
    std::string path;    // PNG, JPEG, BMP or WebP file
    int scale_pct = 25;  // layer width, % of the frame width
    int opacity = 100;
    int rotation = 0;
    std::string pos_mode = POS_GRID;
    std::string pos_key = DEFAULT_GRID_KEY;
    double fx = 0.5;
    double fy = 0.9;
};

// The add-watermark settings record: either entry may be absent.
struct AddWatermarkSettings {
    std::optional<TextWatermark> text;
    std::optional<ImageWatermark> image;

    bool empty() const { return !text && !image; }
};

// A rendered watermark: R, G, B, A bytes (CV_8UC4, not premultiplied) and its
// centre as fractions of the frame width and height.
struct Layer {
    cv::Mat rgba;
    double fx = 0.5;
    double fy = 0.5;
};

// Renders text (lines split at '\n', each centred) in `font_path` at `font_px`
// pixels per em, outlined in the same colour. An unreadable font falls back to
// the built-in one. Absent when the text is blank.
std::optional<cv::Mat> render_text_layer(std::string_view content, const std::string& font_path,
                                         double font_px, const std::array<int, 3>& color_rgb,
                                         double opacity_pct, double rotation_deg);

// The characters of UTF-8 `text` that no font can draw: neither `font_path`, nor
// the built-in font, nor any installed font (as the system's font configuration
// knows them). Each listed once, in order; blanks never count.
std::u32string missing_glyphs(const std::string& text, const std::string& font_path);

// Loads a PNG, JPEG, BMP or WebP file and scales it to `target_w_px` wide.
// Absent when the file is missing, of another format, larger than
// MAX_LOGO_FILE_BYTES or MAX_LOGO_PIXELS, or cannot be decoded or resized.
std::optional<cv::Mat> render_image_layer(const std::string& path, double target_w_px,
                                          double opacity_pct, double rotation_deg);

// Applies opacity and clockwise rotation (canvas grown to hold the turned image)
// to an RGBA image.
cv::Mat _finish_layer(const cv::Mat& layer_rgba, double opacity_pct, double rotation_deg);

// Blends `layer_rgba` onto the BGR frame in place, centred at (fx, fy) in
// fractions of the frame size; only the overlap is touched. An empty layer
// leaves the frame alone.
cv::Mat& composite_layer(cv::Mat& frame_bgr, const cv::Mat& layer_rgba, double fx, double fy);
cv::Mat& composite_layer(cv::Mat& frame_bgr, const Layer& layer);
// The part of a frame of the given size that composite_layer may change.
cv::Rect layer_bounds(const Layer& layer, int frame_w, int frame_h);

// Centre (fx, fy) of a layer of the given relative size in a grid cell. Missing
// letters of `key` count as "c"; unknown letters give 0.5.
std::pair<double, double> grid_center(std::string_view key, double layer_w_frac,
                                      double layer_h_frac);

// Centre (fx, fy) of a layer of layer_w x layer_h pixels in a video of video_w x
// video_h: its grid cell's centre when `pos_mode` is POS_GRID (an empty key counts
// as DEFAULT_GRID_KEY), else the free centre (fx, fy) as given.
std::pair<double, double> resolve_position(std::string_view pos_mode, std::string_view pos_key,
                                           double fx, double fy, int layer_w, int layer_h,
                                           int video_w, int video_h);

// The layers for a video of the given size, text first, so the image is drawn
// over it. Unexpected rendering errors (such as running out of memory) are thrown;
// unusable inputs just yield fewer layers.
std::vector<Layer> build_layers(const AddWatermarkSettings* add_wm, int video_w, int video_h);

// The record a run carries: grid positions resolved into fixed centres for a
// video of the given size (the same fractions then serve every video of the
// run). Layers are rendered without rotation for this, so turning a layer never
// moves its grid position. Absent when no layer can be rendered.
std::optional<AddWatermarkSettings> resolve_positions(const AddWatermarkSettings& settings,
                                                      int video_w, int video_h);

// Sizes derived from the settings, exposed so their rules can be checked.
// Pixel size of the font: max(8, trunc(font_px)).
int _text_pixel_size(double font_px);
// Outline width for a pixel size: max(1, px // 60).
int _stroke_width(int pixel_size);
// The rasteriser's own line pitch for a font at a size, in pixels (the font that
// is really used, after any fallback); lines are stacked 4 pixels further apart.
int _usual_line_pitch(const std::string& font_path, double font_px);
// Layer size for a source image scaled to `target_w_px` wide.
cv::Size _image_target_size(int src_w, int src_h, double target_w_px);
// True when the UTF-8 text holds a character other than white space.
bool _has_non_blank(std::string_view utf8);

}  // namespace core
