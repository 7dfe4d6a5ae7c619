// Where a layer goes in a frame: the one rule the window's preview, the engine's
// run settings and the command line share.
#include <string>

#include <gtest/gtest.h>

#include "core/watermark/watermark.h"

using core::resolve_position;

TEST(ResolvePosition, GridCellsFollowTheVideoFreeCentresKeepTheirFractions) {
    struct Case {
        std::string mode;
        std::string key;
        int layer_w, layer_h, video_w, video_h;
        double fx, fy;  // expected
    };
    // A grid centre is the margin plus half the layer's share of the frame, measured from the near
    // edge. For "br" at 1920 x 1080 the layer takes 0.2 x 0.1, giving 1 - 0.04 - 0.1 = 0.86 and 1
    // - 0.06 - 0.05 = 0.89. In the portrait frame the same layer takes a larger share of the
    // width, so x drops to about 0.782.
    const Case cases[] = {
        {core::POS_GRID, "br", 384, 108, 1920, 1080, 0.86, 0.89},
        {core::POS_GRID, "br", 384, 108, 1080, 1920, 1 - 0.04 - 384.0 / 1080 / 2,
         1 - 0.06 - 108.0 / 1920 / 2},
        {core::POS_GRID, "", 384, 108, 1920, 1080, 0.86, 0.89},  // no key: the default cell
        {core::POS_GRID, "tl", 192, 108, 1920, 1080, 0.04 + 0.05, 0.06 + 0.05},
        {core::POS_GRID, "cc", 500, 500, 640, 360, 0.5, 0.5},
        {core::POS_GRID, "bc", 64, 36, 640, 360, 0.5, 1 - 0.06 - 0.05},
        {core::POS_CUSTOM, "br", 384, 108, 1080, 1920, 0.2, 0.3},  // the key is kept, not used
        {"free", "tl", 384, 108, 1920, 1080, 0.2, 0.3},            // anything but the grid
    };
    for (const Case& c : cases) {
        // The free centre (0.2, 0.3) is passed in every row: grid rows must ignore it, the others
        // must return it unchanged.
        const auto [fx, fy] =
            resolve_position(c.mode, c.key, 0.2, 0.3, c.layer_w, c.layer_h, c.video_w, c.video_h);
        EXPECT_NEAR(fx, c.fx, 1e-12) << c.mode << " " << c.key << " " << c.video_w;
        EXPECT_NEAR(fy, c.fy, 1e-12) << c.mode << " " << c.key << " " << c.video_w;
    }
    EXPECT_EQ(std::string(core::DEFAULT_GRID_KEY), core::TextWatermark{}.pos_key);
    EXPECT_EQ(std::string(core::POS_GRID), core::ImageWatermark{}.pos_mode);
}

TEST(ResolvePosition, RunSettingsUseTheSameRuleAsTheRenderedLayer) {
    core::AddWatermarkSettings s;
    s.text = core::TextWatermark{};
    s.text->enabled = true;
    s.text->content = "MARK";
    s.text->pos_key = "tr";
    const auto resolved = core::resolve_positions(s, 640, 360);
    ASSERT_TRUE(resolved);
    // The rule needs the layer's real size, so the text is rendered with the size the settings
    // imply: size_pct percent of the frame height, 360.
    const auto layer = core::render_text_layer("MARK", "", 360 * s.text->size_pct / 100.0,
                                               {255, 255, 255}, 100, 0);
    ASSERT_TRUE(layer);
    const auto [fx, fy] =
        resolve_position(core::POS_GRID, "tr", 0, 0, layer->cols, layer->rows, 640, 360);
    EXPECT_DOUBLE_EQ(resolved->text->fx, fx);
    EXPECT_DOUBLE_EQ(resolved->text->fy, fy);
    // "tr" must land in the right half and the top half; y grows downwards.
    EXPECT_GT(fx, 0.5);
    EXPECT_LT(fy, 0.5);
}
