#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <vector>

#include <QColor>
#include <QImage>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/watermark/font_fallback.h"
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

// ---- text layers -------------------------------------------------------------

TEST(TextLayer, SurroundingNewlinesAreDroppedAndBlankTextGivesNoLayer) {
    const auto plain = render_text_layer("ABC", "", 40, WHITE, 100, 0);
    ASSERT_TRUE(plain);
    const auto wrapped = render_text_layer("\nABC\n", "", 40, WHITE, 100, 0);
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(same(*plain, *wrapped));

    for (const char* blank : {"", "\n", "  \n \n  ", "\t\r\n", "\xE3\x80\x80" /* U+3000 */})
        EXPECT_FALSE(render_text_layer(blank, "", 40, WHITE, 100, 0)) << '"' << blank << '"';
}

TEST(TextLayer, PixelSizeAndOutlineWidthFollowTheSizeRules) {
    struct Case {
        double font_px;
        int px;
        int stroke;
    } cases[] = {
        {1080 * 8 / 100.0, 86, 1},  // 86.4 on a 1080-high video
        {1080 * 40 / 100.0, 432, 7},
        {240 * 2 / 100.0, 8, 1},  // 4.8: raised to the minimum
        {8, 8, 1},
        {119.9, 119, 1},
        {120, 120, 2},
        {-5, 8, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::_text_pixel_size(c.font_px), c.px) << c.font_px;
        EXPECT_EQ(core::_stroke_width(c.px), c.stroke) << c.px;
    }
    // The rules act on the rendering itself: sizes that round to the same pixel
    // size give the same layer, and the minimum applies.
    const std::string font = DEJAVU_DIR + "DejaVuSerif.ttf";
    EXPECT_TRUE(same(*render_text_layer("Hi", font, 86.4, WHITE, 100, 0),
                     *render_text_layer("Hi", font, 86, WHITE, 100, 0)));
    EXPECT_TRUE(same(*render_text_layer("Hi", font, 4.8, WHITE, 100, 0),
                     *render_text_layer("Hi", font, 8, WHITE, 100, 0)));
    EXPECT_FALSE(same(*render_text_layer("Hi", font, 9, WHITE, 100, 0),
                      *render_text_layer("Hi", font, 8, WHITE, 100, 0)));
}

TEST(TextLayer, InkSitsThreePixelsPlusOutlineInsideTheCanvasOnEverySide) {
    const std::array<int, 3> colour{250, 128, 3};
    for (double font_px : {20.0, 86.4, 150.0, 432.0}) {
        const int margin = 3 + core::_stroke_width(core::_text_pixel_size(font_px));
        for (const char* text : {"Watermark", "gy\nAj", "."}) {
            const auto layer = render_text_layer(text, "", font_px, colour, 100, 0);
            ASSERT_TRUE(layer);
            ASSERT_EQ(layer->type(), CV_8UC4);
            const cv::Rect box = ink_box(*layer);
            EXPECT_EQ(box.x, margin) << font_px << ' ' << text;
            EXPECT_EQ(box.y, margin) << font_px << ' ' << text;
            EXPECT_EQ(layer->cols - box.br().x, margin) << font_px << ' ' << text;
            EXPECT_EQ(layer->rows - box.br().y, margin) << font_px << ' ' << text;
            // Every visible pixel carries the text colour; the rest is transparent black.
            for (int y = 0; y < layer->rows; ++y)
                for (int x = 0; x < layer->cols; ++x) {
                    const cv::Vec4b p = layer->at<cv::Vec4b>(y, x);
                    const cv::Vec4b want =
                        p[3] ? cv::Vec4b(250, 128, 3, p[3]) : cv::Vec4b(0, 0, 0, 0);
                    ASSERT_EQ(p, want) << x << ',' << y;
                }
            // Anti-aliased: the edges hold partial coverage.
            EXPECT_GT(cv::countNonZero((alpha_of(*layer) > 0) & (alpha_of(*layer) < 255)), 0);
        }
    }
}

TEST(TextLayer, LinesStackWithTheExtraGapAndAreCentred) {
    const auto one = render_text_layer("HHHHHH", "", 40, WHITE, 100, 0);
    const auto two = render_text_layer("HHHHHH\nH", "", 40, WHITE, 100, 0);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->cols, one->cols);  // the wide line sets the width
    // A capital H has no descender or accent, so the second line adds exactly
    // one line pitch, which includes the 4 extra pixels.
    const int pitch = two->rows - one->rows;
    const auto blank_between = render_text_layer("HHHHHH\n\nH", "", 40, WHITE, 100, 0);
    EXPECT_EQ(blank_between->rows - two->rows, pitch);
    EXPECT_EQ(pitch, core::_usual_line_pitch("", 40) + 4);
    EXPECT_GE(core::_usual_line_pitch("", 40), 40);
    // The short line's ink is centred under the long one.
    const cv::Rect lower = ink_box((*two)(cv::Rect(0, one->rows, two->cols, pitch)));
    const double centre = lower.x + lower.width / 2.0;
    EXPECT_NEAR(centre, two->cols / 2.0, 1.5);
}

TEST(TextLayer, UnusableFontFilesFallBackToTheBuiltInFont) {
    TempDir dir;
    const std::string garbage = dir.file("garbage.ttf");
    write_file(garbage, std::string(5000, '\x7f'));
    const std::string truncated = dir.file("truncated.ttf");
    write_file(truncated, read_file(DEJAVU_DIR + "DejaVuSerif.ttf").substr(0, 4000));
    const std::string empty = dir.file("empty.otf");
    write_file(empty, "");

    const auto builtin = render_text_layer("Fallback 123", "", 50, WHITE, 100, 0);
    ASSERT_TRUE(builtin);
    for (const std::string& path :
         {dir.file("missing.ttf"), garbage, truncated, empty, dir.path().string()}) {
        const auto layer = render_text_layer("Fallback 123", path, 50, WHITE, 100, 0);
        ASSERT_TRUE(layer) << path;
        EXPECT_TRUE(same(*layer, *builtin)) << path;
    }
    // A usable font is really used.
    const auto serif =
        render_text_layer("Fallback 123", DEJAVU_DIR + "DejaVuSerif.ttf", 50, WHITE, 100, 0);
    ASSERT_TRUE(serif);
    EXPECT_FALSE(same(*serif, *builtin));
}

TEST(TextLayer, AFontFileBeyondTheSizeCapIsNotRead) {
    TempDir dir;
    // A real font with zeros after it: usable, were it read.
    const std::string padded = dir.file("padded.ttf");
    write_file(padded, read_file(DEJAVU_DIR + "DejaVuSerif.ttf"));
    std::filesystem::resize_file(padded, core::MAX_FONT_FILE_BYTES + 1);  // sparse
    const auto builtin = render_text_layer("Fallback 123", "", 50, WHITE, 100, 0);
    const auto layer = render_text_layer("Fallback 123", padded, 50, WHITE, 100, 0);
    ASSERT_TRUE(builtin && layer);
    EXPECT_TRUE(same(*layer, *builtin));
    // Within the cap the same bytes are the serif font.
    std::filesystem::resize_file(padded, core::MAX_FONT_FILE_BYTES);
    const auto serif = render_text_layer("Fallback 123", padded, 50, WHITE, 100, 0);
    ASSERT_TRUE(serif);
    EXPECT_FALSE(same(*serif, *builtin));
}

TEST(TextLayer, CharactersTheFontLacksComeFromTheBuiltInFont) {
    // This font has Latin and Greek letters but no Cyrillic ones.
    const std::string latin_only = DEJAVU_DIR + "DejaVuMathTeXGyre.ttf";
    const auto borrowed = render_text_layer("\xD0\x96", latin_only, 60, WHITE, 100, 0);  // Ж
    const auto builtin = render_text_layer("\xD0\x96", "", 60, WHITE, 100, 0);
    ASSERT_TRUE(borrowed && builtin);
    EXPECT_TRUE(same(*borrowed, *builtin));
}

TEST(TextLayer, RenderingFromSeveralThreadsGivesTheSameLayers) {
    const std::string font = DEJAVU_DIR + "DejaVuSerif.ttf";
    const auto expected = render_text_layer("Thread\nsafe", font, 70, WHITE, 80, 15);
    ASSERT_TRUE(expected);
    std::vector<std::future<std::optional<cv::Mat>>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            std::optional<cv::Mat> last;
            for (int k = 0; k < 5; ++k)
                last = render_text_layer("Thread\nsafe", font, 70, WHITE, 80, 15);
            return last;
        }));
    for (auto& r : runs) {
        const auto layer = r.get();
        ASSERT_TRUE(layer);
        EXPECT_TRUE(same(*layer, *expected));
    }
}

// ---- characters outside the chosen font ----------------------------------------

// A drawn "一" (one horizontal stroke) is far wider than tall; the empty box a
// font shows for a character it lacks is taller than wide.
bool looks_like_yi(const cv::Mat& layer) {
    const cv::Rect ink = ink_box(layer);
    return ink.width > 3 * ink.height;
}

TEST(TextLayer, ChineseTextWithTheDefaultFontsDrawsRealGlyphs) {
    const auto installed = core::default_text_font("\xE6\xB0\xB4\xE5\x8D\xB0");  // 水印
    ASSERT_TRUE(installed) << "no installed font draws Chinese (scripts/deps.sh installs one)";
    EXPECT_TRUE(core::missing_glyphs("\xE6\xB0\xB4\xE5\x8D\xB0", *installed).empty());
    // The font the window and the command line choose, and no font at all (the
    // built-in one, which has no Chinese).
    for (const std::string& font : {*installed, std::string()}) {
        const auto yi = render_text_layer("\xE4\xB8\x80", font, 80, WHITE, 100, 0);     // 一
        const auto water = render_text_layer("\xE6\xB0\xB4", font, 80, WHITE, 100, 0);  // 水
        const auto fire = render_text_layer("\xE7\x81\xAB", font, 80, WHITE, 100, 0);   // 火
        ASSERT_TRUE(yi && water && fire) << font;
        EXPECT_TRUE(looks_like_yi(*yi)) << font << " " << ink_box(*yi);
        EXPECT_FALSE(same(*water, *fire)) << font;
        // A real glyph covers a good part of its box; an empty box only its rim.
        const cv::Rect box = ink_box(*water);
        const double coverage = cv::countNonZero(alpha_of(*water)(box)) / double(box.area());
        EXPECT_GT(coverage, 0.25) << font;
    }
}

TEST(TextLayer, LatinOnlyFontTakesChineseGlyphsFromAnInstalledFont) {
    const std::string latin = DEJAVU_DIR + "DejaVuSerif.ttf";
    const auto mixed = render_text_layer("AB\xE4\xB8\x80", latin, 80, WHITE, 100, 0);  // AB一
    const auto ab = render_text_layer("AB", latin, 80, WHITE, 100, 0);
    const auto yi = render_text_layer("\xE4\xB8\x80", latin, 80, WHITE, 100, 0);
    ASSERT_TRUE(mixed && ab && yi);
    EXPECT_TRUE(looks_like_yi(*yi)) << ink_box(*yi);
    EXPECT_GT(mixed->cols, ab->cols + 40);
    // The Latin letters still come from the chosen font: column by column, the
    // left part of the mixed line holds the same ink as "AB" alone.
    const cv::Rect ab_ink = ink_box(*ab), mixed_ink = ink_box(*mixed);
    const int cols = ab_ink.width * 4 / 5;
    cv::Mat ab_profile, mixed_profile;
    cv::reduce(alpha_of(*ab)(cv::Rect(ab_ink.x, 0, cols, ab->rows)), ab_profile, 0, cv::REDUCE_SUM,
               CV_32S);
    cv::reduce(alpha_of(*mixed)(cv::Rect(mixed_ink.x, 0, cols, mixed->rows)), mixed_profile, 0,
               cv::REDUCE_SUM, CV_32S);
    EXPECT_TRUE(same(ab_profile, mixed_profile));
    EXPECT_TRUE(core::missing_glyphs("AB\xE4\xB8\x80", latin).empty());
}

TEST(MissingGlyphs, NamesOnlyTheCharactersNoFontHasEachOnce) {
    // U+10FFFD lies in a private-use plane that no installed font fills.
    const std::string text = "A \xE6\xB0\xB4\n\xF4\x8F\xBF\xBD x \xF4\x8F\xBF\xBD";
    EXPECT_EQ(core::missing_glyphs(text, ""), std::u32string(U"\U0010FFFD"));
    EXPECT_EQ(core::missing_glyphs(text, DEJAVU_DIR + "DejaVuSerif.ttf"),
              std::u32string(U"\U0010FFFD"));
    EXPECT_TRUE(core::missing_glyphs(" \n\t", "").empty());
    EXPECT_FALSE(core::default_text_font("\xF4\x8F\xBF\xBD"));
}

TEST(DefaultTextFont, IsAnInstalledFontOfAPreferredChineseFamily) {
    const auto font = core::default_text_font("\xC2\xA9 All Rights Reserved");
    ASSERT_TRUE(font);
    EXPECT_TRUE(std::filesystem::is_regular_file(*font)) << *font;
    // Its glyphs really come from it: Latin text differs from the built-in font's.
    const auto own = render_text_layer("Rights", *font, 60, WHITE, 100, 0);
    const auto builtin = render_text_layer("Rights", "", 60, WHITE, 100, 0);
    ASSERT_TRUE(own && builtin);
    EXPECT_FALSE(same(*own, *builtin));
}
