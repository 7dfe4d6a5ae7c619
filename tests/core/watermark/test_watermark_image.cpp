/*
 * Checks how a picture file turns into a watermark layer. Small files are generated in a TempDir
 * and handed to render_image_layer with a target width, an opacity in percent and a rotation in
 * degrees; the result is an RGBA matrix, or nothing when the file is refused. Size rules and
 * header parsing are also tested directly, through _image_target_size and _image_header, so a
 * failure there can be told apart from one in decoding or scaling. OpenCV writes its files from B
 * G R data while layers are R G B, so expected colours appear reversed. The Linux part loads the
 * decoder module itself and compares it with cv::imdecode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <vector>

#include <QColor>
#include <QImage>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/watermark/watermark.h"
#include "core/watermark/watermark_internal.h"
#include "support/test_media.h"
#include "watermark_test_util.h"

using core::_finish_layer;
using core::AddWatermarkSettings;
using core::build_layers;
using core::composite_layer;
using core::grid_center;
using core::ImageWatermark;
using core::render_image_layer;
using core::render_text_layer;
using core::TextWatermark;
using testing_support::TempDir;
using namespace watermark_test;

// ---- image layers ----------------------------------------------------------------

TEST(ImageLayer, TargetSizeFollowsTheWidthRules) {
    // The height follows from the width after its minimum is applied: 3.2 becomes 8, and 300 x 8 /
    // 400 gives 6. The last case shows that enlarging is allowed, 10 to 30 wide taking 1000 to
    // 3000 high.
    struct Case {
        int src_w, src_h;
        double target;
        cv::Size out;
    } cases[] = {
        {400, 301, 640 * 25 / 100.0, {160, 120}},  // height x 0.4 = 120.4, truncated
        {400, 300, 3.2, {8, 6}},                   // at least 8 wide
        {1000, 1, 100.7, {100, 1}},                // at least 1 high
        {10, 1000, 30, {30, 3000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::_image_target_size(c.src_w, c.src_h, c.target), c.out) << c.target;

    // The same numbers again through a real file, to show that the renderer obeys the size rule.
    // Matrix access is row first, so (60, 80) is the centre of the 160 x 120 layer.
    TempDir dir;
    write_png(dir.file("logo.png"), solid_rgba(400, 301, {10, 20, 30, 255}));
    const auto layer = render_image_layer(dir.file("logo.png"), 160, 100, 0);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->size(), cv::Size(160, 120));
    EXPECT_EQ(layer->at<cv::Vec4b>(60, 80), cv::Vec4b(10, 20, 30, 255));
}

TEST(ImageLayer, FormatsDecodeToRgbaKeepingTransparency) {
    TempDir dir;
    // Opaque formats: every pixel becomes fully opaque, colours in R G B order.
    cv::Mat bgr(20, 30, CV_8UC3, cv::Scalar(200, 100, 50));
    ASSERT_TRUE(cv::imwrite(dir.file("pic.bmp"), bgr));
    ASSERT_TRUE(cv::imwrite(dir.file("pic.jpg"), bgr));
    ASSERT_TRUE(cv::imwrite(dir.file("pic.png"), bgr));
    cv::Mat gray(20, 30, CV_8U, cv::Scalar(90));
    ASSERT_TRUE(cv::imwrite(dir.file("gray.png"), gray));
    // Red is 50 and blue 200 here because the source scalar is in B G R order; swapped channels
    // would fail both checks. The tolerance of 3 leaves room for JPEG loss.
    for (const char* name : {"pic.bmp", "pic.jpg", "pic.png"}) {
        const auto layer = render_image_layer(dir.file(name), 30, 100, 0);
        ASSERT_TRUE(layer) << name;
        EXPECT_EQ(cv::countNonZero(alpha_of(*layer) != 255), 0) << name;
        const cv::Vec4b p = layer->at<cv::Vec4b>(10, 15);
        EXPECT_NEAR(p[0], 50, 3) << name;
        EXPECT_NEAR(p[2], 200, 3) << name;
    }
    EXPECT_EQ(render_image_layer(dir.file("gray.png"), 30, 100, 0)->at<cv::Vec4b>(5, 5),
              cv::Vec4b(90, 90, 90, 255));

    // A palette picture whose transparent entry must stay transparent.
    QImage pal(16, 16, QImage::Format_Indexed8);
    // Index 0 is fully transparent and index 1 opaque red, painted as an 8 x 8 square in the
    // middle. The target width equals the picture's own, so no scaling blends the two.
    pal.setColorTable({qRgba(0, 0, 0, 0), qRgba(255, 0, 0, 255)});
    pal.fill(0);
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x) pal.setPixel(x, y, 1);
    ASSERT_TRUE(pal.save(QString::fromStdString(dir.file("pal.png")), "PNG"));
    const auto pl = render_image_layer(dir.file("pal.png"), 16, 100, 0);
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->at<cv::Vec4b>(0, 0)[3], 0);
    EXPECT_EQ(pl->at<cv::Vec4b>(8, 8), cv::Vec4b(255, 0, 0, 255));

    // Straight alpha of an RGBA PNG is kept at the same size.
    cv::Mat rgba = solid_rgba(12, 12, {0, 255, 0, 90});
    // The green must stay 255 beside alpha 90; a layer left premultiplied would hold about 90 in
    // both.
    write_png(dir.file("alpha.png"), rgba);
    const auto al = render_image_layer(dir.file("alpha.png"), 12, 100, 0);
    ASSERT_TRUE(al);
    EXPECT_EQ(al->at<cv::Vec4b>(6, 6), cv::Vec4b(0, 255, 0, 90));
}

TEST(ImageLayer, UnusableFilesGiveNoLayer) {
    TempDir dir;
    cv::Mat bgr(64, 64, CV_8UC3);
    // Random pixels hardly compress, so half of the file still holds the header but cuts the pixel
    // data short.
    cv::randu(bgr, 0, 256);
    ASSERT_TRUE(cv::imwrite(dir.file("full.png"), bgr));
    const std::string png = read_file(dir.file("full.png"));
    write_file(dir.file("truncated.png"), png.substr(0, png.size() / 2));
    write_file(dir.file("garbage.png"), "this is not a picture");
    write_file(dir.file("empty.jpg"), "");
    // The whole file must give a layer first, otherwise the refusals below would prove nothing
    // about the damage. The list also covers a missing file, a directory and an empty path.
    ASSERT_TRUE(render_image_layer(dir.file("full.png"), 64, 100, 0));
    for (const std::string& path :
         {dir.file("truncated.png"), dir.file("garbage.png"), dir.file("empty.jpg"),
          dir.file("missing.png"), dir.path().string(), std::string()})
        EXPECT_FALSE(render_image_layer(path, 64, 100, 0)) << path;
}

TEST(ImageLayer, LanczosScalingIsPremultipliedAndFiltersFineDetail) {
    TempDir dir;
    // Left half opaque red, right half transparent with a hidden green colour.
    cv::Mat img = solid_rgba(200, 100, {0, 255, 0, 0});
    img(cv::Rect(0, 0, 100, 100)).setTo(cv::Scalar(255, 0, 0, 255));
    write_png(dir.file("half.png"), img);
    // Two widths shrink the 200-pixel picture and one enlarges it. Halfway across the edge,
    // scaling straight colours would mix red and hidden green to about (127, 127, 0); weighting by
    // alpha first leaves the red pure, so green must stay within 10.
    for (double target : {37.0, 64.0, 450.0}) {
        const auto layer = render_image_layer(dir.file("half.png"), target, 100, 0);
        ASSERT_TRUE(layer);
        for (int y = 0; y < layer->rows; ++y)
            for (int x = 0; x < layer->cols; ++x) {
                const cv::Vec4b p = layer->at<cv::Vec4b>(y, x);
                // Almost invisible pixels are left out, since their colour barely shows.
                if (p[3] < 8) continue;
                EXPECT_LE(p[1], 10) << target << ": " << x << ',' << y;
            }
    }
    // One-pixel stripes shrunk about four times become an even grey, not a
    // moire of black and white bands.
    cv::Mat stripes(64, 256, CV_8UC4);
    for (int x = 0; x < 256; ++x)
        stripes.col(x).setTo(x % 2 ? cv::Scalar(255, 255, 255, 255) : cv::Scalar(0, 0, 0, 255));
    write_png(dir.file("stripes.png"), stripes);
    const auto small = render_image_layer(dir.file("stripes.png"), 60, 100, 0);
    ASSERT_TRUE(small);
    cv::Mat red;
    cv::extractChannel(*small, red, 0);
    cv::Scalar mean, dev;
    // The layer is 60 x 15, and the crop drops 4 columns and 2 rows at each border, where the
    // filter has no full neighbourhood. Equal parts of 0 and 255 average to 127.5, and a small
    // deviation rules out remaining bands.
    cv::meanStdDev(red(cv::Rect(4, 2, 52, red.rows - 4)), mean, dev);
    EXPECT_NEAR(mean[0], 127.5, 3);
    EXPECT_LT(dev[0], 3);
}

TEST(ImageLayer, OpacityAndRotationAreApplied) {
    TempDir dir;
    write_png(dir.file("logo.png"), solid_rgba(100, 40, {1, 2, 3, 255}));
    // A quarter turn swaps 100 x 40 to 40 x 100. Half of alpha 255 is 127.5, stored as 127, while
    // the colour itself must not change.
    const auto layer = render_image_layer(dir.file("logo.png"), 100, 50, 90);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->size(), cv::Size(40, 100));
    EXPECT_EQ(layer->at<cv::Vec4b>(50, 20), cv::Vec4b(1, 2, 3, 127));
}

TEST(ImageLayer, OnlyPngJpegBmpAndWebpAreDecoded) {
    TempDir dir;
    cv::Mat bgr(20, 30, CV_8UC3, cv::Scalar(200, 100, 50));
    struct Case {
        const char* ext;
        const char* format;  // nullptr: refused
    };
    const std::vector<Case> table = {
        {".png", "png"},   {".jpg", "jpeg"},   {".bmp", "bmp"},
        {".webp", "webp"}, {".tiff", nullptr}, {".ppm", nullptr},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.ext);
        if (!cv::haveImageWriter(c.ext)) continue;  // this OpenCV cannot make one
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(c.ext, bgr, bytes));
        // The format comes from the encoded bytes, not the extension, and must be recognised
        // before any decoding. The same bytes then go to disk, so both checks see one input.
        const auto header = core::_image_header(bytes);
        const std::string path = dir.file(std::string("pic") + c.ext);
        write_file(path, std::string(bytes.begin(), bytes.end()));
        if (c.format) {
            ASSERT_TRUE(header);
            EXPECT_EQ(header->format, c.format);
            EXPECT_EQ(header->width, 30);
            EXPECT_EQ(header->height, 20);
            EXPECT_TRUE(render_image_layer(path, 30, 100, 0));
        } else {
            EXPECT_FALSE(header);
            EXPECT_FALSE(render_image_layer(path, 30, 100, 0));  // OpenCV could decode it
        }
    }
    // WebP's lossless and extended headers, whatever this OpenCV writes.
    std::vector<uchar> vp8l = {'R', 'I', 'F', 'F', 0, 0,    0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
                               'L', 0,   0,   0,   0, 0x2f, 0, 0, 0,   0,   0,   0,   0,   0,   0};
    // Both sizes are stored minus one in 14 bits each, width lowest: 29 | 19 << 14 is 0x4C01D,
    // written low byte first as 1D C0 04 00 from index 21, just after the 0x2f signature byte.
    const std::uint32_t bits = (30 - 1) | ((20 - 1) << 14);
    for (int i = 0; i < 4; ++i) vp8l[21 + i] = static_cast<uchar>(bits >> (8 * i));
    ASSERT_TRUE(core::_image_header(vp8l));
    EXPECT_EQ(core::_image_header(vp8l)->width, 30);
    EXPECT_EQ(core::_image_header(vp8l)->height, 20);
    // Reuses the 30-byte buffer with another chunk name; only four characters are copied, leaving
    // out the string's terminator. Width and height are now three bytes each, again minus one and
    // low byte first: 0x00012B is 299, hence 300.
    std::vector<uchar> vp8x = vp8l;
    const char x[] = "VP8X";
    std::copy(x, x + 4, vp8x.begin() + 12);
    vp8x[24] = 99;  // canvas 100 x 300
    vp8x[25] = vp8x[26] = 0;
    vp8x[27] = 0x2b;
    vp8x[28] = 0x01;
    vp8x[29] = 0;
    ASSERT_TRUE(core::_image_header(vp8x));
    EXPECT_EQ(core::_image_header(vp8x)->width, 100);
    EXPECT_EQ(core::_image_header(vp8x)->height, 300);
}

TEST(ImageLayer, PicturesBeyondTheCapsAreNotDecoded) {
    TempDir dir;
    cv::Mat bgr(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", bgr, png));
    // The header claims 5000 x 5000 (25 Mpx): refused from the header alone.
    std::vector<uchar> huge = png;
    // A PNG keeps its width at byte 16 and its height at byte 20, high byte first, so 5000 becomes
    // 0, 0, 0x13, 0x88. The pixel data still describes 8 x 8.
    for (int at : {16, 20}) {
        huge[at] = 0;
        huge[at + 1] = 0;
        huge[at + 2] = 5000 >> 8;
        huge[at + 3] = 5000 & 255;
    }
    ASSERT_TRUE(core::_image_header(huge));
    EXPECT_GT(core::_image_header(huge)->width * core::_image_header(huge)->height,
              core::MAX_LOGO_PIXELS);
    write_file(dir.file("huge.png"), std::string(huge.begin(), huge.end()));
    EXPECT_FALSE(render_image_layer(dir.file("huge.png"), 64, 100, 0));
    // A usable picture in a file larger than the byte cap is not read.
    write_file(dir.file("padded.png"), std::string(png.begin(), png.end()));
    // Rendered once before padding, so that the later refusal can only come from the size. The
    // file then grows to one byte over the cap, with the picture at its start unchanged.
    ASSERT_TRUE(render_image_layer(dir.file("padded.png"), 8, 100, 0));
    std::filesystem::resize_file(dir.file("padded.png"), core::MAX_LOGO_FILE_BYTES + 1);
    EXPECT_FALSE(render_image_layer(dir.file("padded.png"), 8, 100, 0));
}

#ifdef __linux__
#include <dlfcn.h>

#include <filesystem>

#include "core/watermark/imdecode_module.h"

// On Linux logos are decoded by the module of our own that links OpenCV's
// image codecs, found by its path and its C entry point: it gives exactly
// what cv::imdecode gives, for every logo format, and nothing for junk.
TEST(LogoDecoderModule, FoundByItsStableNameAndDecodesAsOpenCvDoes) {
    const std::vector<std::string> paths = core::_imdecode_module_paths();
    ASSERT_FALSE(paths.empty());
    void* lib = nullptr;
    // Paths are tried in order and the first that exists and loads wins. A failed dlopen leaves
    // lib null, so the loop goes on to the next one.
    for (const std::string& p : paths)
        if (std::filesystem::exists(p) && (lib = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
    ASSERT_NE(lib, nullptr) << "no module at " << paths.back();
    // The cast cannot be checked by the compiler: the exported function must really have the
    // ImdecodeFn signature.
    const auto decode = reinterpret_cast<ImdecodeFn>(::dlsym(lib, IMDECODE_SYMBOL));
    ASSERT_NE(decode, nullptr);
    cv::Mat logo(24, 32, CV_8UC4);
    cv::randu(logo, cv::Scalar::all(0), cv::Scalar::all(256));
    for (const char* ext : {".png", ".jpg", ".bmp", ".webp"}) {
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(ext, logo, bytes))
            << ext;
        cv::Mat out;
        EXPECT_EQ(decode(bytes.data(), bytes.size(), cv::IMREAD_UNCHANGED, &out), 1) << ext;
        // Both decoders read the same encoded bytes, so even lossy JPEG must match exactly. Size
        // and type are asserted first because cv::norm needs matching matrices; a NORM_INF of 0
        // means no channel of any pixel differs.
        const cv::Mat expected = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(out.size(), expected.size()) << ext;
        ASSERT_EQ(out.type(), expected.type()) << ext;
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0) << ext;
    }
    const std::vector<uchar> junk(64, 0x5a);
    // Starts out non-empty, so the check below proves that a failed decode clears the output
    // instead of leaving old pixels in it.
    cv::Mat out(2, 2, CV_8U);
    EXPECT_EQ(decode(junk.data(), junk.size(), cv::IMREAD_UNCHANGED, &out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(decode(nullptr, 0, cv::IMREAD_UNCHANGED, &out), 0);
    ::dlclose(lib);
}
#endif
