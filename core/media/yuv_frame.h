// 8-bit YUV 4:2:0 frames as the pipeline carries them, and the conversion of
// windows of them to and from BGR for the repair and the stamping.
//
// The pipeline keeps every frame in the source's own YUV, so pixels that no
// repair or layer touches leave exactly as the decoder gave them. Only the
// windows that the pixel work reads are turned into BGR, and only the pixels
// it changed are turned back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace core {

// How YUV relates to RGB: the luma weights of red and blue, and the range.
struct YuvMatrix {
    double kr = 0.299;
    double kb = 0.114;
    bool full_range = false;

    // From ffprobe's "color_space" and "color_range" (or a yuvj pixel format).
    // Unknown or missing matrices are BT.601, as FFmpeg itself assumes.
    static YuvMatrix from_tags(std::string_view color_space, bool full_range);
};

// A planar 4:2:0 frame: W x H luma, then ceil(W/2) x ceil(H/2) of U and of V.
class YuvFrame {
public:
    YuvFrame(int width, int height);

    static std::size_t byte_size(int width, int height);

    int width() const { return _w; }
    int height() const { return _h; }
    int chroma_width() const { return _cw; }
    int chroma_height() const { return _ch; }
    std::uint8_t* data() { return _bytes.data(); }
    const std::uint8_t* data() const { return _bytes.data(); }
    std::size_t size() const { return _bytes.size(); }

    std::uint8_t* y_row(int r) { return _bytes.data() + static_cast<std::size_t>(r) * _w; }
    std::uint8_t* u_row(int r) {
        return _bytes.data() + _y_size + static_cast<std::size_t>(r) * _cw;
    }
    std::uint8_t* v_row(int r) {
        return _bytes.data() + _y_size + _c_size + static_cast<std::size_t>(r) * _cw;
    }
    const std::uint8_t* y_row(int r) const { return const_cast<YuvFrame*>(this)->y_row(r); }
    const std::uint8_t* u_row(int r) const { return const_cast<YuvFrame*>(this)->u_row(r); }
    const std::uint8_t* v_row(int r) const { return const_cast<YuvFrame*>(this)->v_row(r); }

    // Fills `bgr(area)` of a frame-sized 8-bit BGR image from this frame (each
    // pixel takes the chroma of its 2x2 block).
    void to_bgr(const YuvMatrix& m, const cv::Rect& area, cv::Mat& bgr) const;
    // `area` (inside the frame) alone: an image of its size, the same pixels.
    cv::Mat crop_bgr(const YuvMatrix& m, const cv::Rect& area) const;

    // Writes back the pixels of `area` whose BGR differs between `before` and
    // `after` (both frame-sized): their luma, and the chroma of every 2x2 block
    // in which any pixel changed, from the mean of the block's converted BGR.
    // `area` must start on even coordinates, so that its blocks are whole.
    void write_back(const YuvMatrix& m, const cv::Rect& area, const cv::Mat& before,
                    const cv::Mat& after);

    // The top-left `out_w` x `out_h` (both even) as a frame of its own.
    void crop_into(int out_w, int out_h, YuvFrame& out) const;

private:
    // `a` into `bgr`, whose top-left is the frame's `at`.
    void convert(const YuvMatrix& m, const cv::Rect& a, cv::Mat& bgr, cv::Point at) const;
    int _w;
    int _h;
    int _cw;
    int _ch;
    std::size_t _y_size;
    std::size_t _c_size;
    std::vector<std::uint8_t> _bytes;
};

// `r` grown to even left/top and to even right/bottom (or the frame's edge),
// cut to the frame: the smallest area of whole 2x2 blocks that contains it.
cv::Rect even_aligned(const cv::Rect& r, int frame_w, int frame_h);

}  // namespace core
