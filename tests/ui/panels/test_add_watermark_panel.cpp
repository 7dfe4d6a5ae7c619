/*
 * Drives the watermark panel and its two small widgets through their real controls and checks the
 * settings record that comes out. Edits reach the panel by mouse, keyboard or setter, a signal spy
 * counts the change notices, and collect() shows the resulting state. User edits must notify,
 * while writes made by the program (apply, set_size, set_rotation, set_pos) must stay silent. File
 * and colour dialogs are replaced by hooks in shared state, which the fixture resets after each
 * test.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include "core/i18n/i18n.h"
#include "core/watermark/font_fallback.h"
#include "support/test_media.h"
#include "ui/base/dialogs.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/widgets.h"

using testing_support::TempDir;
using ui::AddWatermarkPanel;

namespace {

class Panel : public ::testing::Test {
protected:
    // The session language is fixed to English because the tests compare visible text such as
    // tooltips and dialog titles. argc and argv are static because QApplication goes on referring
    // to them.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_add_watermark_panel";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
        core::use_language_for_session(QStringLiteral("en"));
    }
    // The hooks outlive a test, but the lambdas put into them capture that test's locals by
    // reference. Clearing them here keeps a later dialog from calling into a dead stack frame.
    void TearDown() override { ui::dialog_hooks() = {}; }

    // Builds a list with made-up paths under /fonts, so tests that use it depend on names and
    // order and not on installed fonts.
    static std::vector<core::FontEntry> fonts(const std::vector<std::string>& files) {
        std::vector<core::FontEntry> out;
        for (const auto& f : files) out.emplace_back("name of " + f, "/fonts/" + f);
        return out;
    }
};

// A failed ASSERT leaves just this helper, not the calling test, and it needs a void return type.
void write_png(const std::string& path) {
    QImage img(40, 20, QImage::Format_ARGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(QString::fromStdString(path)));
}

}  // namespace

TEST_F(Panel, ControlsStartWithTheirRangesAndDefaults) {
    AddWatermarkPanel p(fonts({"a.ttf", "b.ttf"}));
    // The expected numbers come first and the ones read from the control last, so a row reads as
    // label, wanted low, high and start value, then the actual three.
    struct Range {
        const char* name;
        int lo, hi, value;
        int min, max, now;
    };
    const Range ranges[] = {
        {"text size", 2, 40, 8, p.spin_text_size->minimum(), p.spin_text_size->maximum(),
         p.spin_text_size->value()},
        {"text opacity", 0, 100, 100, p.sld_text_opacity->minimum(), p.sld_text_opacity->maximum(),
         p.sld_text_opacity->value()},
        {"text rotation", -180, 180, 0, p.spin_text_rotation->minimum(),
         p.spin_text_rotation->maximum(), p.spin_text_rotation->value()},
        {"image width", 5, 100, 25, p.sld_image_scale->minimum(), p.sld_image_scale->maximum(),
         p.sld_image_scale->value()},
        {"image opacity", 0, 100, 100, p.sld_image_opacity->minimum(),
         p.sld_image_opacity->maximum(), p.sld_image_opacity->value()},
        {"image rotation", -180, 180, 0, p.spin_image_rotation->minimum(),
         p.spin_image_rotation->maximum(), p.spin_image_rotation->value()},
    };
    for (const Range& r : ranges) {
        EXPECT_EQ(r.min, r.lo) << r.name;
        EXPECT_EQ(r.max, r.hi) << r.name;
        EXPECT_EQ(r.now, r.value) << r.name;
    }
    EXPECT_EQ(p.spin_text_size->suffix(), " %");
    EXPECT_EQ(p.spin_text_rotation->suffix(), " °");
    EXPECT_EQ(p.lbl_image_scale->text(), "25");
    EXPECT_FALSE(p.chk_text->isChecked());
    EXPECT_FALSE(p.chk_image->isChecked());
    EXPECT_EQ(p.edt_text->toPlainText(), "© All Rights Reserved");
    EXPECT_TRUE(p.edt_image->isReadOnly());
    EXPECT_EQ(p.grid_text->value(), "br");
    EXPECT_EQ(p.grid_image->value(), "br");
    EXPECT_EQ(p.btn_text_color->value(), (ui::Rgb{255, 255, 255}));
    EXPECT_FALSE(p.is_enabled());

    // The record must agree with the untouched controls. It holds both a grid key and free
    // coordinates: pos_mode says "grid", yet fx 0.5 and fy 0.9 are already filled in.
    const core::AddWatermarkSettings s = p.collect();
    ASSERT_TRUE(s.text && s.image);
    EXPECT_FALSE(s.text->enabled);
    EXPECT_EQ(s.text->content, "© All Rights Reserved");
    EXPECT_EQ(s.text->font_path, "/fonts/a.ttf");
    EXPECT_EQ(s.text->size_pct, 8);
    EXPECT_EQ(s.text->color, (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(s.text->opacity, 100);
    EXPECT_EQ(s.text->pos_mode, "grid");
    EXPECT_EQ(s.text->pos_key, "br");
    EXPECT_DOUBLE_EQ(s.text->fx, 0.5);
    EXPECT_DOUBLE_EQ(s.text->fy, 0.9);
    EXPECT_FALSE(s.image->enabled);
    EXPECT_EQ(s.image->path, "");
    EXPECT_EQ(s.image->scale_pct, 25);
    EXPECT_EQ(s.image->pos_mode, "grid");
    EXPECT_DOUBLE_EQ(s.image->fy, 0.9);
}

TEST_F(Panel, EveryUserEditEmitsChanged) {
    AddWatermarkPanel p(fonts({"a.ttf", "b.ttf"}));
    // Attached after construction, so signals sent while the panel is being built are not counted.
    QSignalSpy spy(&p, &AddWatermarkPanel::changed);
    p.cmb_font->setCurrentIndex(1);
    p.spin_text_size->setValue(9);
    p.sld_text_opacity->setValue(50);
    p.spin_text_rotation->setValue(5);
    p.sld_image_scale->setValue(30);
    p.sld_image_opacity->setValue(40);
    p.spin_image_rotation->setValue(-5);
    p.chk_image->setChecked(true);
    // Eight edits, one signal each. Every value above differs from its default, since a Qt control
    // does not report being set to the value it already has.
    EXPECT_EQ(spy.count(), 8);
    EXPECT_EQ(p.lbl_image_scale->text(), "30");
}

TEST_F(Panel, ContentIsCutToAHundredCodePoints) {
    AddWatermarkPanel p(fonts({}));
    p.show();
    p.chk_text->setChecked(true);
    // 100 characters outside the basic plane: 200 UTF-16 units, still 100 characters.
    QString emoji;
    for (int i = 0; i < 100; ++i) emoji += QString::fromUcs4(U"\U0001F600", 1);
    p.edt_text->setPlainText(emoji);
    EXPECT_EQ(p.edt_text->toPlainText(), emoji);

    // 99 letters plus the line break make exactly 100 characters, so the break counts towards the
    // limit and the next key is one too many.
    p.edt_text->setPlainText(QString(99, QLatin1Char('a')) + "\n");
    p.edt_text->moveCursor(QTextCursor::End);
    // Created after the text is filled in, so the spy sees the key press alone.
    QSignalSpy spy(&p, &AddWatermarkPanel::changed);
    QTest::keyClick(p.edt_text, Qt::Key_B);  // the 101st character
    EXPECT_EQ(p.edt_text->toPlainText(), QString(99, QLatin1Char('a')) + "\n");
    // The rejected key is inserted and cut again, but listeners must hear of it once and not once
    // per internal step.
    EXPECT_EQ(spy.count(), 1);
    // The size here is in bytes; it equals the character count because this text is plain ASCII.
    EXPECT_EQ(p.collect().text->content.size(), 100u);
}

TEST_F(Panel, TypingTurnsTheTextSwitchOnAndBlankTextIsInactive) {
    AddWatermarkPanel p(fonts({}));
    p.show();
    // The box starts with default text, so it is emptied first. Emptying is an edit too, and it
    // must not turn the switch on.
    p.edt_text->clear();
    EXPECT_FALSE(p.chk_text->isChecked());
    QTest::keyClicks(p.edt_text, "Hi");
    EXPECT_TRUE(p.chk_text->isChecked());
    EXPECT_TRUE(p.text_active());
    EXPECT_TRUE(p.is_enabled());
    p.edt_text->clear();
    EXPECT_TRUE(p.chk_text->isChecked());  // emptying does not switch it off
    EXPECT_FALSE(p.text_active());
    p.edt_text->setPlainText("  \n \t\n ");
    EXPECT_FALSE(p.text_active());
    EXPECT_FALSE(p.collect().text->enabled);
    // Whitespace decides whether the text is active, but the record keeps what was typed, so
    // collecting does not alter the user's content.
    EXPECT_EQ(p.collect().text->content, "  \n \t\n ");  // untrimmed
}

TEST_F(Panel, BrowsedImageTurnsOnAndAVanishedFileIsInactive) {
    TempDir dir;
    const std::string logo = dir.file("logo.png");
    write_png(logo);
    AddWatermarkPanel p(fonts({}));
    QString asked_title, asked_filter;
    QString answer;
    // Stands in for the file dialog. It captures by reference, so assigning answer later changes
    // what the next click receives, and the title and filter can be checked after the click.
    ui::dialog_hooks().open_file = [&](const QString& title, const QString& filter) {
        asked_title = title;
        asked_filter = filter;
        return answer;
    };
    QSignalSpy spy(&p, &AddWatermarkPanel::changed);
    QTest::mouseClick(p.btn_pick, Qt::LeftButton);  // cancelled
    EXPECT_EQ(asked_title, "Choose watermark image");
    EXPECT_EQ(asked_filter, "Images (*.png *.jpg *.jpeg *.bmp)");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(p.chk_image->isChecked());

    answer = QString::fromStdString(logo);
    QTest::mouseClick(p.btn_pick, Qt::LeftButton);
    EXPECT_EQ(p.edt_image->text(), answer);
    EXPECT_TRUE(p.chk_image->isChecked());
    // Just a lower bound: one pick changes both the path and the switch, so more than one notice
    // is acceptable.
    EXPECT_GE(spy.count(), 1);
    EXPECT_TRUE(p.image_active());
    EXPECT_TRUE(p.collect().image->enabled);
    EXPECT_EQ(p.collect().image->path, logo);

    // Deleting the file sends nothing to the panel, so the checks below pass only if the file is
    // looked up again on each query and not remembered from the time of the pick.
    std::filesystem::remove(logo);
    EXPECT_TRUE(p.chk_image->isChecked());  // the switch stays on
    EXPECT_FALSE(p.image_active());
    EXPECT_FALSE(p.is_enabled());
    EXPECT_FALSE(p.collect().image->enabled);

    spy.clear();
    QTest::mouseClick(p.btn_clear, Qt::LeftButton);
    EXPECT_EQ(p.edt_image->text(), "");
    EXPECT_FALSE(p.chk_image->isChecked());
    EXPECT_GE(spy.count(), 1);
}

TEST_F(Panel, EnabledMarkFollowsTheActiveRules) {
    TempDir dir;
    const std::string logo = dir.file("logo.png");
    write_png(logo);
    // One combination of switches and contents with the expected overall mark. The panel is
    // enabled when at least one half is active, and a half needs both its switch and usable
    // content.
    struct Case {
        bool text_on;
        const char* content;
        bool image_on;
        std::string path;
        bool enabled;
    };
    const Case cases[] = {
        {false, "Hello", false, "", false},
        {true, "Hello", false, "", true},
        {true, " \n ", false, "", false},
        {false, "", true, logo, true},
        {false, "", true, "  " + logo + " ", true},  // trimmed
        {false, "", true, dir.file("gone.png"), false},
        {false, "", false, logo, false},
        {true, "\t", true, logo, true},
    };
    for (const Case& c : cases) {
        AddWatermarkPanel p(fonts({}));
        // Content goes in before the switch because entering text can turn the switch on. Setting
        // the switch last makes the case's own value win, as in the first row, where "Hello" is
        // present but the switch must be off.
        p.edt_text->setPlainText(c.content);
        p.chk_text->setChecked(c.text_on);
        p.edt_image->setText(QString::fromStdString(c.path));
        p.chk_image->setChecked(c.image_on);
        EXPECT_EQ(p.is_enabled(), c.enabled) << c.content << " " << c.path;
        // The enabled flags in the record must be the active state and not the bare switch: with
        // the text switch on and blank content the flag is false.
        EXPECT_EQ(p.collect().text->enabled, p.text_active());
        EXPECT_EQ(p.collect().image->enabled, p.image_active());
    }
}

TEST_F(Panel, CanvasWriteBacksRoundClampAndStaySilent) {
    AddWatermarkPanel p(fonts({}));
    QSignalSpy spy(&p, &AddWatermarkPanel::changed);
    struct SizeCase {
        const char* kind;
        double in;
        int out;
    };
    // Halves round to the even neighbour, so 2.5 gives 2, 3.5 gives 4 and 62.5 gives 62. Results
    // are then held to the control's range: text 45 becomes 40, image 3 becomes 5 and 1e9 becomes
    // 100.
    for (const SizeCase& c :
         {SizeCase{"text", 2.5, 2}, SizeCase{"text", 3.5, 4}, SizeCase{"text", 45, 40},
          SizeCase{"text", 12.0, 12}, SizeCase{"image", 3, 5}, SizeCase{"image", 62.5, 62},
          SizeCase{"image", 1e9, 100}}) {
        p.set_size(c.kind, c.in);
        EXPECT_EQ(p.snapshot_size(c.kind), c.out) << c.kind << " " << c.in;
    }
    // The label shows the stored value, not the requested one. The last image case asked for 1e9
    // and was held at 100.
    EXPECT_EQ(p.lbl_image_scale->text(), "100");
    p.set_size("image", 3);
    EXPECT_EQ(p.lbl_image_scale->text(), "5");
    struct RotCase {
        const char* kind;
        double in;
        int out;
    };
    // Same rule for angles: 0.5 goes to 0 and 1.5 to 2, while -180.6 and 200 end at the limits
    // -180 and 180.
    for (const RotCase& c :
         {RotCase{"text", -180.6, -180}, RotCase{"text", 37.6, 38}, RotCase{"image", 0.5, 0},
          RotCase{"image", 1.5, 2}, RotCase{"image", 200, 180}}) {
        p.set_rotation(c.kind, c.in);
        const int got =
            QString(c.kind) == "text" ? p.collect().text->rotation : p.collect().image->rotation;
        EXPECT_EQ(got, c.out) << c.kind << " " << c.in;
    }
    // These setters carry values from the canvas back into the panel; a notice here could send the
    // same change round again.
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(Panel, FreePositionsAndGridClicks) {
    AddWatermarkPanel p(fonts({}));
    p.show();
    QSignalSpy spy(&p, &AddWatermarkPanel::changed);
    // Both coordinates are fractions held to 0 to 1, so 1.3 becomes 1.0 and -0.2 becomes 0.0.
    p.set_pos("text", 1.3, -0.2);
    ui::WmPosition t = p.pos_state("text");
    EXPECT_EQ(t.mode, "custom");
    EXPECT_DOUBLE_EQ(t.fx, 1.0);
    EXPECT_DOUBLE_EQ(t.fy, 0.0);
    EXPECT_EQ(t.key, "br");  // kept for a later return to the grid
    EXPECT_EQ(p.grid_text->value(), "br");
    EXPECT_EQ(p.pos_state("image").mode, "grid");  // the other kind is untouched
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(p.collect().text->pos_mode, "custom");
    EXPECT_DOUBLE_EQ(p.collect().text->fx, 1.0);

    // A click on the checked cell returns to the grid.
    QTest::mouseClick(p.grid_text->cell("br"), Qt::LeftButton);
    EXPECT_EQ(p.pos_state("text").mode, "grid");
    // The cell was already checked, so the grid's value stays "br"; the click still counts as a
    // change because the mode goes from custom back to grid.
    EXPECT_EQ(spy.count(), 1);
    QTest::mouseClick(p.grid_image->cell("tl"), Qt::LeftButton);
    EXPECT_EQ(p.pos_state("image").key, "tl");
    EXPECT_EQ(p.collect().image->pos_key, "tl");
    // Each kind keeps its own position, so the click in the image grid leaves the text key alone.
    EXPECT_EQ(p.pos_state("text").key, "br");
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(Panel, DefaultFontIsTheLastMsyhFileElseAChineseCapableOneElseTheFirst) {
    struct Case {
        std::vector<std::string> files;
        int index;
    };
    // The match ignores case (MSYH.TTC, index 3) and the last match wins (index 2, not 0). The
    // whole name before the last extension must be equal: "msyhbd" and "a.b.msyh" do not qualify,
    // so the third list falls back to its first entry.
    const Case cases[] = {
        {{"a.ttf", "b.ttf", "c.otf", "MSYH.TTC", "d.ttf"}, 3},
        {{"msyh.ttf", "x.ttf", "Msyh.otf"}, 2},
        {{"msyhbd.ttc", "arial.ttf"}, 0},
        {{"a.b.msyh.ttf", "msyh"}, 1},  // no extension: the whole name counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddWatermarkPanel::_default_font_index(fonts(c.files)), c.index)
            << c.files.front();
    // An empty list has no valid index. A panel built from one must still work and report an empty
    // font path.
    EXPECT_EQ(AddWatermarkPanel::_default_font_index({}), -1);
    AddWatermarkPanel empty(fonts({}));
    EXPECT_EQ(empty.cmb_font->count(), 0);
    EXPECT_EQ(empty.collect().text->font_path, "");

    // Without msyh, an installed Chinese-capable font in the list is preferred.
    const auto cjk = core::default_text_font("© All Rights Reserved");
    // Needs a suitable font on the machine running the test; without one the test stops here and
    // does not dereference an empty result.
    ASSERT_TRUE(cjk);
    // The capable font is placed second, so index 1 can't be confused with the fallback to the
    // first entry.
    const std::vector<core::FontEntry> list{{"Latin", "/fonts/latin.ttf"}, {"CJK", *cjk}};
    AddWatermarkPanel p(list);
    EXPECT_EQ(p.cmb_font->currentIndex(), 1);
    EXPECT_EQ(p.collect().text->font_path, *cjk);
}

TEST_F(Panel, ApplyThenCollectGivesTheRecordBack) {
    TempDir dir;
    const std::string logo = dir.file("logo.png");
    write_png(logo);
    AddWatermarkPanel p(fonts({"a.ttf", "b.ttf"}));
    core::AddWatermarkSettings in;
    // Values differ from the defaults so that a field left unapplied shows up. The font path must
    // be one of the panel's entries, and b.ttf is not the one selected at the start.
    in.text = core::TextWatermark{true, "水印\nline", "/fonts/b.ttf", 13,   {10, 20, 30}, 70,
                                  -45,  "custom",     "tc",           0.25, 0.75};
    // The logo has to exist on disk, since collect() reports the image as enabled only while its
    // file is there.
    in.image = core::ImageWatermark{true, logo, 40, 55, 90, "grid", "cl", 0.5, 0.9};
    QSignalSpy spy(&p, &AddWatermarkPanel::changed);
    p.apply(in);
    EXPECT_EQ(spy.count(), 0);
    const core::AddWatermarkSettings out = p.collect();
    ASSERT_TRUE(out.text && out.image);
    const auto& t = *out.text;
    // Tying the fields compares them in one go without needing an equality operator on the record.
    // A field added to the record has to be added on both sides here, or it goes unchecked.
    EXPECT_EQ(std::tie(t.enabled, t.content, t.font_path, t.size_pct, t.color, t.opacity,
                       t.rotation, t.pos_mode, t.pos_key, t.fx, t.fy),
              std::tie(in.text->enabled, in.text->content, in.text->font_path, in.text->size_pct,
                       in.text->color, in.text->opacity, in.text->rotation, in.text->pos_mode,
                       in.text->pos_key, in.text->fx, in.text->fy));
    const auto& im = *out.image;
    EXPECT_EQ(std::tie(im.enabled, im.path, im.scale_pct, im.opacity, im.rotation, im.pos_mode,
                       im.pos_key, im.fx, im.fy),
              std::tie(in.image->enabled, in.image->path, in.image->scale_pct, in.image->opacity,
                       in.image->rotation, in.image->pos_mode, in.image->pos_key, in.image->fx,
                       in.image->fy));
    EXPECT_EQ(p.grid_image->value(), "cl");
    // The button's text is the colour in two-digit upper-case hex: 10, 20, 30 become 0A, 14, 1E.
    EXPECT_EQ(p.btn_text_color->text(), "#0A141E");
}

// ---- the small widgets --------------------------------------------------------------

TEST_F(Panel, ColorButtonShowsItsColourAndPicksThroughTheDialog) {
    struct Look {
        ui::Rgb rgb;
        const char* text;
        const char* fg;
    };
    // The lettering turns from white to black between grey 140 and grey 141. Pure blue still gets
    // white although one channel is at 255, so the brightest channel alone does not decide.
    for (const Look& l :
         {Look{{140, 140, 140}, "#8C8C8C", "#FFFFFF"}, Look{{255, 255, 255}, "#FFFFFF", "#000000"},
          Look{{0, 0, 255}, "#0000FF", "#FFFFFF"}, Look{{141, 141, 141}, "#8D8D8D", "#000000"}}) {
        ui::ColorButton b(l.rgb);
        EXPECT_EQ(b.text(), l.text);
        EXPECT_TRUE(b.styleSheet().contains(QStringLiteral("color:%1;").arg(l.fg)))
            << b.styleSheet().toStdString();
        EXPECT_TRUE(b.styleSheet().contains(QStringLiteral("background-color:%1;").arg(l.text)));
    }
    ui::ColorButton b;
    EXPECT_EQ(b.value(), (ui::Rgb{255, 255, 255}));
    EXPECT_EQ(b.size(), QSize(52, 26));
    // A default-constructed QColor is invalid, which is how the colour dialog reports a cancel.
    // The hook returns whatever this holds at the time of the click.
    QColor answer;  // invalid: cancelled
    QString title;
    ui::dialog_hooks().pick_color = [&](const QColor& initial, const QString& t) {
        EXPECT_EQ(initial, QColor(255, 255, 255));
        title = t;
        return answer;
    };
    QSignalSpy spy(&b, &ui::ColorButton::changed);
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(title, "Pick a color");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(b.value(), (ui::Rgb{255, 255, 255}));
    answer = QColor(1, 2, 3);
    QTest::mouseClick(&b, Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    // The first index picks the emission, the second its argument, so the signal itself carries
    // the new colour.
    EXPECT_EQ(spy.at(0).at(0).value<ui::Rgb>(), (ui::Rgb{1, 2, 3}));
    EXPECT_EQ(b.text(), "#010203");
    b.set_value({9, 9, 9});
    // Still one: setting the colour from code updates the text but sends no notice.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(b.text(), "#090909");
}

TEST_F(Panel, PositionGridHasNineCellsWithTooltipsAndOneChecked) {
    ui::PositionGrid g;
    EXPECT_EQ(g.value(), "br");
    // Listed row by row in the same order as GRID_ORDER, since both are read with the same index.
    const char* tips[] = {"Top-Left",     "Top-Center",  "Top-Right",     "Center-Left", "Center",
                          "Center-Right", "Bottom-Left", "Bottom-Center", "Bottom-Right"};
    for (int i = 0; i < 9; ++i) {
        QPushButton* cell = g.cell(ui::GRID_ORDER[i]);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->toolTip(), tips[i]);
        EXPECT_EQ(cell->size(), QSize(26, 26));
        // Index 8 is the last cell, bottom right, which matches the default "br".
        EXPECT_EQ(cell->isChecked(), i == 8);
    }
    QSignalSpy spy(&g, &ui::PositionGrid::changed);
    g.set_value("cc");
    g.set_value("zz");  // unknown: ignored
    EXPECT_EQ(g.value(), "cc");
    EXPECT_TRUE(g.cell("cc")->isChecked());
    EXPECT_FALSE(g.cell("br")->isChecked());
    EXPECT_EQ(spy.count(), 0);
    QTest::mouseClick(g.cell("cc"), Qt::LeftButton);
    QTest::mouseClick(g.cell("tr"), Qt::LeftButton);
    // Two clicks give two notices, although the first hit the cell that was already checked. The
    // panel relies on this to return from a free position to the grid.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), "cc");
    EXPECT_EQ(spy.at(1).at(0).toString(), "tr");
    EXPECT_EQ(g.value(), "tr");
    EXPECT_EQ(ui::PositionGrid("tc").value(), "tc");
}
