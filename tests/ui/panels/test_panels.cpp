/*
 * Exercises the watermark removal panel as a user would, laid out in a scroll area, and checks its
 * settings, its rows and the signals it sends. Rows and callers share the same region objects, so
 * an edit in a row is seen at once through the caller's list. User actions send signals, while
 * calls from the owner such as set_regions and remove_region_at change the rows silently. Layout
 * and row deletion finish in later event rounds, so tests let events run before clicking or
 * counting widgets.
 */
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include "ui/base/theme.h"
#include "ui/panels/panels.h"

namespace {

using ui::RegionList;
using ui::RegionRow;
using ui::RemovePanel;

// Only x and the times vary, so x tells the boxes apart in the tests. Leaving out both times means
// the whole video.
std::shared_ptr<core::Region> box(int x, std::optional<double> start = std::nullopt,
                                  std::optional<double> end = std::nullopt) {
    return std::make_shared<core::Region>(x, 20, 30, 40, start, end);
}

class Panels : public ::testing::Test {
protected:
    // argc and argv are static because QApplication goes on referring to them. The theme is
    // applied along with it, and the colour checks at the end depend on that.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_panels";
        static char* argv[] = {name, nullptr};
        if (!qApp) {
            new QApplication(argc, argv);
            ui::apply_theme(*qApp);
        }
    }
    // The panel shown in a resizable scroll area of the given size, as the
    // window's left column holds it, so clicks land on laid-out buttons.
    struct Hosted {
        // The scroll area takes ownership of the panel once setWidget is called, so the raw
        // pointer stays valid exactly as long as the area lives and must not be deleted
        // separately.
        std::unique_ptr<QScrollArea> area = std::make_unique<QScrollArea>();
        RemovePanel* panel = new RemovePanel();
        RemovePanel* operator->() const { return panel; }
        RemovePanel* get() const { return panel; }
        RemovePanel& operator*() const { return *panel; }
    };
    static Hosted shown_panel(QSize size = {300, 600}) {
        Hosted h;
        h.area->setWidgetResizable(true);
        h.area->setWidget(h.panel);
        h.area->resize(size);
        h.area->show();
        // Without this the buttons might not have their final places yet, and a click computed
        // from their geometry could miss.
        settle();
        return h;
    }
    // Runs pending events, deferred deletions included. A new row's layout
    // request travels up through the nested scroll areas one event round at a
    // time, so a few rounds are run.
    static void settle() {
        for (int round = 0; round < 4; ++round) {
            QCoreApplication::processEvents();
            // Deferred deletions are requested by name because processEvents does not deliver them
            // when no event loop is running, as is the case in a test body.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    static QStringList titles(const RemovePanel& p) {
        QStringList out;
        for (RegionRow* r : p._rows) out << r->lbl_title->text();
        return out;
    }
    // Clicks a button where a user would: check and radio buttons on their
    // indicator at the left, push buttons in the middle.
    static void click(QAbstractButton* b) {
        ASSERT_TRUE(b->isVisible());
        const bool indicator = qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b);
        // A check box or radio button can be laid out wider than its indicator and text, and a
        // click in the empty middle of it would do nothing.
        const QPoint at = indicator ? QPoint(8, b->height() / 2) : b->rect().center();
        QTest::mouseClick(b, Qt::LeftButton, {}, at);
    }
    // Types a value into a spin box as a user would: select all, type, Enter.
    static void type_into(QDoubleSpinBox* s, const QString& text) {
        s->setFocus();
        s->selectAll();
        QTest::keyClicks(s, text);
        // Enter commits the typed text even when the box is set to report values only once editing
        // is finished.
        QTest::keyClick(s, Qt::Key_Return);
    }
};

}  // namespace

TEST_F(Panels, SliderRowLabelFollowsValue) {
    const ui::SliderRow row = ui::_slider_row(0, 100, 60);
    // Nothing else owns the container in this test, so the pointer frees it at the end.
    std::unique_ptr<QWidget> owner(row.container);
    EXPECT_EQ(row.container->objectName(), "TransBox");
    EXPECT_EQ(row.slider->minimum(), 0);
    EXPECT_EQ(row.slider->maximum(), 100);
    EXPECT_EQ(row.label->text(), "60");
    // Equal minimum and maximum fix the width, so going from two digits to three does not shift
    // the slider beside it.
    EXPECT_EQ(row.label->minimumWidth(), 36);
    EXPECT_EQ(row.label->maximumWidth(), 36);
    row.slider->setFocus();
    QTest::keyClick(row.slider, Qt::Key_End);
    EXPECT_EQ(row.label->text(), "100");
    QTest::keyClick(row.slider, Qt::Key_Left);
    EXPECT_EQ(row.label->text(), "99");
}

TEST_F(Panels, CollectDefaultsAndControls) {
    auto p = shown_panel();
    // Read before anything is touched, so these are the values a fresh panel hands out.
    const ui::RemoveSettings s = p->collect();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.mode, "smart_fill");
    EXPECT_EQ(s.strength, 60);
    EXPECT_TRUE(s.apply_all);
    EXPECT_EQ(p->chk_enable->text(), "Enable watermark removal");
    EXPECT_EQ(p->chk_enable->styleSheet(), ui::_ENABLE_STYLE);
    EXPECT_EQ(p->chk_apply_all->toolTip(),
              "Regions are scaled proportionally to each video's resolution");
    EXPECT_EQ(p->btn_preview5->text(), "Preview 5s Effect");
    EXPECT_TRUE(p->_rows.empty());
    EXPECT_EQ(p->selected(), -1);

    QSignalSpy changed(p.get(), &RemovePanel::changed);
    click(p->chk_enable);
    click(p->chk_apply_all);
    // One notice for each of the two clicks; both boxes start checked, so the clicks turn them
    // off.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(p->is_enabled());
    EXPECT_FALSE(p->collect().apply_all);

    QSignalSpy preview(p.get(), &RemovePanel::sig_preview5_clicked);
    click(p->btn_preview5);
    EXPECT_EQ(preview.count(), 1);
}

TEST_F(Panels, AnotherModeEmitsChangedTwice) {
    for (QSize size : {QSize(300, 600), QSize(420, 900)}) {
        auto p = shown_panel(size);
        settle();
        const struct {
            QRadioButton* button;
            const char* mode;
        } cases[] = {{p->rb_blur, "blur"}, {p->rb_mosaic, "mosaic"}, {p->rb_smart, "smart_fill"}};
        // Smart fill is checked at the start, so it comes last; in this order each click really
        // changes the mode.
        for (const auto& c : cases) {
            QSignalSpy changed(p.get(), &RemovePanel::changed);
            click(c.button);
            // In an exclusive group one click toggles two buttons, the old one off and the new one
            // on, and listeners must cope with two notices.
            EXPECT_EQ(changed.count(), 2) << c.mode;
            EXPECT_EQ(p->mode(), c.mode);
            EXPECT_EQ(p->collect().mode, c.mode);
        }
        QSignalSpy changed(p.get(), &RemovePanel::changed);
        click(p->rb_smart);  // already checked: nothing changes
        EXPECT_EQ(changed.count(), 0);
    }
}

TEST_F(Panels, StrengthByKeyboard) {
    auto p = shown_panel();
    QSignalSpy changed(p.get(), &RemovePanel::changed);
    p->sld_strength->setFocus();
    QTest::keyClick(p->sld_strength, Qt::Key_Home);
    EXPECT_EQ(p->collect().strength, 0);
    EXPECT_EQ(p->lbl_strength_value->text(), "0");
    // Home jumps from 60 straight to 0, which is a single value change and so a single notice.
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(Panels, RowsFollowSetRegions) {
    auto p = shown_panel();
    QSignalSpy changed(p.get(), &RemovePanel::changed);
    RegionList regions{box(10), box(11, 2.5, 8.0)};
    p->set_regions(regions);
    ASSERT_EQ(p->_rows.size(), 2u);
    EXPECT_EQ(titles(*p), QStringList({"Box 1", "Box 2"}));
    EXPECT_EQ(p->_rows[0]->lbl_coords->text(), QString::fromUtf8("X:10  Y:20  30×40 px"));
    // Compares pointers, not contents: a copy with equal numbers would fail, and edits made in the
    // row would not reach the caller.
    EXPECT_EQ(p->_rows[1]->region, regions[1]);  // the same shared object
    EXPECT_EQ(p->_rows[0]->cmb_time->currentData().toString(), "full");
    // Asks isHidden and not isVisible, because it tells whether the box itself was hidden,
    // whatever the state of the widgets around it.
    EXPECT_TRUE(p->_rows[0]->spn_start->isHidden());
    EXPECT_TRUE(p->_rows[0]->spn_end->isHidden());
    EXPECT_EQ(p->_rows[0]->btn_locate->text(), "Locate");
    EXPECT_EQ(p->_rows[0]->btn_locate->property("cssClass").toString(), "flat");
    EXPECT_EQ(p->_rows[0]->btn_remove->text(), QString::fromUtf8("✕"));
    EXPECT_EQ(changed.count(), 0);  // rebuilding says nothing

    p->set_selected(1);
    EXPECT_TRUE(p->_rows[1]->property("selected").toBool());
    p->add_region(box(12));
    EXPECT_EQ(titles(*p), QStringList({"Box 1", "Box 2", "Box 3"}));

    // Fewer boxes: rows rebuilt, the selection beyond them dropped, new rows unselected.
    p->set_selected(2);
    p->set_regions({box(5)});
    // The old rows are deleted later, not at once; without the event rounds findChildren could
    // still count them.
    settle();
    ASSERT_EQ(p->_rows.size(), 1u);
    EXPECT_EQ(p->selected(), -1);
    EXPECT_FALSE(p->_rows[0]->property("selected").toBool());
    EXPECT_EQ(p->findChildren<RegionRow*>().size(), 1);  // the old rows are gone

    p->set_regions({});
    settle();
    EXPECT_TRUE(p->_rows.empty());
    EXPECT_TRUE(p->findChildren<RegionRow*>().isEmpty());
}

TEST_F(Panels, CoordinatesRefreshInPlace) {
    auto p = shown_panel();
    RegionList regions{box(1), box(2)};
    p->set_regions(regions);
    RegionRow* first = p->_rows[0];
    // The row holds the same object, but a plain field write tells nobody, so the label changes
    // only after the explicit refresh.
    regions[0]->x = 99;
    p->update_row_coords(0);
    p->update_row_coords(7);  // ignored
    EXPECT_EQ(first->lbl_coords->text(), QString::fromUtf8("X:99  Y:20  30×40 px"));

    // Three boxes for two rows: the rows take the first two and no third row appears, since this
    // call refreshes and does not rebuild.
    RegionList moved{box(300), box(400), box(500)};
    p->update_all_coords(moved);
    ASSERT_EQ(p->_rows.size(), 2u);
    // Keeping the same row widget matters while a box is being dragged, as the row then keeps its
    // place and its focus.
    EXPECT_EQ(p->_rows[0], first);  // not rebuilt
    EXPECT_EQ(first->region, moved[0]);
    EXPECT_EQ(p->_rows[1]->lbl_coords->text(), QString::fromUtf8("X:400  Y:20  30×40 px"));
}

TEST_F(Panels, RowBuiltFromStoredSpan) {
    struct Case {
        std::optional<double> start, end;
        const char* mode;
        double shown_start, shown_end;
        std::optional<double> stored_start, stored_end;
    };
    // Building the row already writes to the region. With a start of 4.0 and no end, the end box
    // shows 0.0 but the region gets 4.1, a tenth past the start; with just an end of 3.0 the start
    // is stored as 0.0. With neither time the region stays untouched.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "full", 0.0, 0.0, std::nullopt, std::nullopt},
        {2.5, 8.0, "custom", 2.5, 8.0, 2.5, 8.0},
        {4.0, std::nullopt, "custom", 4.0, 0.0, 4.0, 4.1},
        {std::nullopt, 3.0, "custom", 0.0, 3.0, 0.0, 3.0},
    };
    for (const Case& c : cases) {
        auto region = box(0, c.start, c.end);
        RegionRow row(0, region);
        EXPECT_EQ(row.cmb_time->currentData().toString(), c.mode);
        // The row is never shown, so isVisible would be false in every case; isHidden still tells
        // the two modes apart.
        EXPECT_EQ(row.spn_start->isHidden(), std::string(c.mode) == "full");
        EXPECT_DOUBLE_EQ(row.spn_start->value(), c.shown_start);
        EXPECT_DOUBLE_EQ(row.spn_end->value(), c.shown_end);
        EXPECT_EQ(region->start_sec, c.stored_start);
        ASSERT_EQ(region->end_sec.has_value(), c.stored_end.has_value());
        if (c.stored_end) {
            // A tolerance is needed because 4.0 plus 0.1 is not exact in binary floating point.
            EXPECT_NEAR(*region->end_sec, *c.stored_end, 1e-9);
        }
    }
}

TEST_F(Panels, EditingATimeSpanWritesTheSharedBox) {
    auto p = shown_panel();
    auto region = box(7);
    // Copying the list copies pointers, not boxes, so reading through held shows whether the row
    // wrote to the shared object.
    const RegionList held{region};  // what the window's region map holds
    p->set_regions(held);
    RegionRow* row = p->_rows[0];
    QSignalSpy changed(p.get(), &RemovePanel::changed);

    // Whole video -> custom, by keyboard on the combo.
    row->cmb_time->setFocus();
    QTest::keyClick(row->cmb_time, Qt::Key_Down);
    EXPECT_EQ(row->cmb_time->currentData().toString(), "custom");
    EXPECT_FALSE(row->spn_start->isHidden());
    EXPECT_FALSE(row->spn_end->isHidden());
    // Both spin boxes still stand at 0.0, so the region gets 0.0 as start and the least allowed
    // end, a tenth of a second later.
    EXPECT_EQ(held[0]->start_sec, 0.0);
    EXPECT_NEAR(held[0]->end_sec.value(), 0.1, 1e-9);
    EXPECT_GE(changed.count(), 1);

    // Start 5.0 and end 3.0: stored 5.0 to 5.1, the end box keeps 3.0.
    type_into(row->spn_start, "5.0");
    type_into(row->spn_end, "3.0");
    EXPECT_DOUBLE_EQ(row->spn_end->value(), 3.0);
    EXPECT_EQ(held[0]->start_sec, 5.0);
    EXPECT_NEAR(held[0]->end_sec.value(), 5.1, 1e-9);

    type_into(row->spn_end, "9.5");
    // 9.5 lies past the start of 5.0, so it is stored as typed, without the correction seen above.
    EXPECT_EQ(held[0]->end_sec, 9.5);
    // How many notices typing causes is left open, so the count is taken here and just the next
    // single step is measured.
    const int before = changed.count();
    QTest::keyClick(row->spn_end, Qt::Key_Up);  // one step of 1.0
    EXPECT_EQ(held[0]->end_sec, 10.5);
    EXPECT_EQ(changed.count(), before + 1);

    // Custom -> whole video clears both times; back writes the boxes again.
    row->cmb_time->setFocus();
    QTest::keyClick(row->cmb_time, Qt::Key_Up);
    EXPECT_EQ(row->cmb_time->currentData().toString(), "full");
    EXPECT_FALSE(held[0]->start_sec.has_value());
    EXPECT_FALSE(held[0]->end_sec.has_value());
    EXPECT_TRUE(row->spn_start->isHidden());
    QTest::keyClick(row->cmb_time, Qt::Key_Down);
    // The hidden spin boxes kept 5.0 and 10.5 while the region had no times, so going back to
    // custom restores the span.
    EXPECT_EQ(held[0]->start_sec, 5.0);
    EXPECT_EQ(held[0]->end_sec, 10.5);
}

TEST_F(Panels, RemovingARowRenumbersAndFixesTheSelection) {
    // The second size is narrower and much lower, so the remove buttons must also work where the
    // rows have little room.
    for (QSize size : {QSize(300, 600), QSize(260, 300)}) {
        auto p = shown_panel(size);
        RegionList regions{box(1), box(2), box(3)};
        p->set_regions(regions);
        p->set_selected(2);
        settle();
        QSignalSpy changed(p.get(), &RemovePanel::changed);
        QSignalSpy removed(p.get(), &RemovePanel::sig_row_removed);
        // Remembers the widget itself, to show later that the surviving rows are renumbered and
        // not built anew.
        RegionRow* third = p->_rows[2];
        click(p->_rows[0]->btn_remove);
        settle();
        ASSERT_EQ(p->_rows.size(), 2u);
        EXPECT_EQ(titles(*p), QStringList({"Box 1", "Box 2"}));
        EXPECT_EQ(p->_rows[0]->region, regions[1]);
        EXPECT_EQ(p->_rows[1]->_index, 1);
        // The selection follows its row: with row 0 gone, the selected third row moves from index
        // 2 to 1.
        EXPECT_EQ(p->selected(), 1);
        EXPECT_EQ(p->_rows[1], third);
        EXPECT_TRUE(third->property("selected").toBool());
        EXPECT_EQ(changed.count(), 1);
        ASSERT_EQ(removed.count(), 1);
        // The signal carries the index the row had before removal, which is what the owner needs
        // to drop the same entry from its own list.
        EXPECT_EQ(removed[0][0].toInt(), 0);
        EXPECT_EQ(regions.size(), 3u);  // the owner's list is the owner's business

        // Removing the selected row leaves none selected.
        click(p->_rows[1]->btn_remove);
        settle();
        EXPECT_EQ(p->selected(), -1);
        // The second notice gives 1, the row's number after the first removal and not its original
        // 2.
        EXPECT_EQ(removed[1][0].toInt(), 1);
        EXPECT_EQ(titles(*p), QStringList({"Box 1"}));
    }
}

TEST_F(Panels, LocateEmitsTheRowIndex) {
    auto p = shown_panel();
    // The middle row has a time span and so shows its spin boxes, which puts rows of different
    // make-up above and below the buttons clicked.
    p->set_regions({box(1), box(2, 12.5, 20.0), box(3)});
    settle();
    QSignalSpy focus(p.get(), &RemovePanel::sig_row_focus);
    click(p->_rows[1]->btn_locate);
    click(p->_rows[2]->btn_locate);
    ASSERT_EQ(focus.count(), 2);
    EXPECT_EQ(focus[0][0].toInt(), 1);
    EXPECT_EQ(focus[1][0].toInt(), 2);
}

TEST_F(Panels, OutOfRangeIndexesAreIgnored) {
    auto p = shown_panel();
    p->set_regions({box(1), box(2)});
    QSignalSpy changed(p.get(), &RemovePanel::changed);
    QSignalSpy removed(p.get(), &RemovePanel::sig_row_removed);
    // With two rows the valid indexes are 0 and 1, so -1 and 2 are the nearest wrong ones on
    // either side.
    p->remove_region_at(-1);
    p->remove_region_at(2);
    EXPECT_EQ(p->_rows.size(), 2u);
    p->remove_region_at(1);  // by the owner: renumbers, says nothing
    EXPECT_EQ(p->_rows.size(), 1u);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    p->set_selected(0);
    p->set_selected(5);
    // An index past the end is not simply skipped: it clears the selection that was on row 0,
    // along with that row's highlight.
    EXPECT_EQ(p->selected(), -1);
    EXPECT_FALSE(p->_rows[0]->property("selected").toBool());
}

TEST_F(Panels, ThemeReachesThePanel) {
    auto p = shown_panel();
    p->set_regions({box(1)});
    settle();
    auto* title = p->findChild<QLabel*>("PanelTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Watermark Regions");
    // The panel rule colours its labels, which only works when the class is matched.
    EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor("#9aa0a8"));
    QLabel* row_title = p->_rows[0]->lbl_title;
    EXPECT_EQ(p->_rows[0]->lbl_coords->palette().color(QPalette::WindowText), QColor("#9aa0a8"));
    // The row's title has a colour of its own, which shows that the general label rule does not
    // override the more specific one.
    EXPECT_EQ(row_title->palette().color(QPalette::WindowText), QColor("#c3c8cf"));
    // A plain QWidget subclass does not paint a background from a style sheet unless this
    // attribute is set.
    EXPECT_TRUE(p->testAttribute(Qt::WA_StyledBackground));
}
