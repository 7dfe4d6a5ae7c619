// The window as a user meets it: keys and the focus, the wheel over the
// panels, closing during a run, honest counts, remembered settings, a change
// of language and the fit on a 1366x768 screen.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>

#include "support/scoped_env.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/marks_learner.h"
#include "window_fixture.h"

using namespace window_test;

namespace {

// Uses the main window as a person would, with key presses, wheel turns, clicks, closing, resizing
// and a change of language, and checks the focus, messages, files and layout that follow. Tests
// about focus or geometry show the window first and wait for it to settle or become active, since
// Qt reports focus and final sizes only then. Questions are answered by replacing the question
// hook in ui::dialog_hooks(), which lives outside the window, while notices are collected in the
// fixture's boxes. Runs are followed through the progress bar, the worker, the Start button or the
// summary box. boxes_of copies plain regions into the shared ones the window takes.
ui::RegionList boxes_of(std::initializer_list<core::Region> list) {
    ui::RegionList out;
    for (const auto& r : list) out.push_back(std::make_shared<core::Region>(r));
    return out;
}

}  // namespace

TEST_F(WindowTest, FocusedControlKeepsItsKeyAndThePlayerTakesTheRest) {
    const std::string a = clip("a.mp4", 160, 120, 2.0);
    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({a}));
    // The video is opened in the background, and the player has no position to hold or change
    // until its details are known.
    ASSERT_TRUE(wait_until([&] { return w.player()->video_info().has_value(); }));
    // A slow probe shows its progress dialog, which takes the activation with it
    // (the offscreen platform hands nothing back when it closes).
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 10000));
    ui::RemovePanel* panel = w.remove_panel();
    struct Case {
        const char* what;
        QWidget* control;
        Qt::Key key;
        std::function<bool()> acted;  // the control did its own thing
    };
    // The starting values are noted before the cases run, because the checks below compare against
    // them.
    const int strength = panel->sld_strength->value();
    const bool apply_all = panel->chk_apply_all->isChecked();
    auto* log_toggle = part<QPushButton>(w, "LogToggle");
    auto* quality = part<QComboBox>(w, "Quality");
    auto* outdir = part<QLineEdit>(w, "OutDir");
    // The order matters, as some cases build on the one before. Right takes the slider from
    // strength to strength + 1 and Left brings it back; Space switches the log button on and Enter
    // switches it off again.
    const std::vector<Case> cases{
        {"slider Right", panel->sld_strength, Qt::Key_Right,
         [&] { return panel->sld_strength->value() == strength + 1; }},
        {"slider Left", panel->sld_strength, Qt::Key_Left,
         [&] { return panel->sld_strength->value() == strength; }},
        {"check box Space", panel->chk_apply_all, Qt::Key_Space,
         [&] { return panel->chk_apply_all->isChecked() != apply_all; }},
        {"radio Space", panel->rb_blur, Qt::Key_Space, [&] { return panel->rb_blur->isChecked(); }},
        {"button Space", log_toggle, Qt::Key_Space, [&] { return log_toggle->isChecked(); }},
        {"button Enter", log_toggle, Qt::Key_Return, [&] { return !log_toggle->isChecked(); }},
        {"combo Space", quality, Qt::Key_Space, [&] { return quality->view()->isVisible(); }},
        {"text field Right", outdir, Qt::Key_Right, [&] { return outdir->cursorPosition() == 1; }},
    };
    // Puts the cursor at the start, so one press of Right lands on position 1. The field must hold
    // some text for that.
    outdir->setCursorPosition(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Noted before the key press, so any step the player takes because of it shows up.
        const double at = w.player()->position();
        c.control->setFocus();
        ASSERT_TRUE(wait_until([&] { return c.control->hasFocus(); }, 2000));
        QTest::keyClick(c.control, c.key);
        EXPECT_TRUE(wait_until(c.acted, 2000));
        // Gives a key that was wrongly passed on time to reach the player before its state is
        // read.
        QTest::qWait(50);
        EXPECT_FALSE(w.player()->is_playing());
        EXPECT_EQ(w.player()->position(), at);
        // An open list would hold the keyboard and take the key meant for the next case.
        if (quality->view()->isVisible()) quality->hidePopup();
    }
    // With the focus on no control that uses them, the keys drive the player.
    w.player()->roi->setFocus();
    QTest::keyClick(w.player()->roi, Qt::Key_Right);
    // The new position arrives some time after the key press, so it is waited for.
    EXPECT_TRUE(wait_until([&] { return w.player()->position() > 0; }, 5000));
    QTest::keyClick(w.player()->roi, Qt::Key_Space);
    EXPECT_TRUE(w.player()->is_playing());
    QTest::keyClick(w.player()->roi, Qt::Key_Space);
    EXPECT_FALSE(w.player()->is_playing());
}

TEST_F(WindowTest, TabLeavesTheWatermarkTextAndShortcutsReachTheirCommands) {
    ui::MainWindow w;
    show(w);
    // Brings up the watermark page; a hidden text field could not take the focus.
    part<QPushButton>(w, "MenuAdd")->click();
    QPlainTextEdit* text = w.watermark_panel()->edt_text;
    const QString before = text->toPlainText();
    text->setFocus();
    ASSERT_TRUE(wait_until([&] { return text->hasFocus(); }, 2000));
    // A plain text edit inserts a tab character by default, which would trap keyboard users in the
    // field. Here the focus has to move on and the text must stay the same.
    QTest::keyClick(text, Qt::Key_Tab);
    EXPECT_FALSE(text->hasFocus());
    EXPECT_EQ(text->toPlainText(), before);

    int opened_files = 0, opened_folders = 0;
    // The hooks stand in for the file dialogs. They count their calls and return nothing, as a
    // cancelled dialog does, so the list is still empty when Start is tried below.
    ui::dialog_hooks().open_files = [&](const QString&, const QString&) {
        ++opened_files;
        return QStringList();
    };
    ui::dialog_hooks().open_folder = [&](const QString&, const QString&) {
        ++opened_folders;
        return QString();
    };
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&w, Qt::Key_Return, Qt::ControlModifier);  // Start: no videos yet
    QTest::keyClick(&w, Qt::Key_F1);
    // Exactly one call each shows that Ctrl+Shift+O does not set off Ctrl+O as well.
    EXPECT_EQ(opened_files, 1);
    EXPECT_EQ(opened_folders, 1);
    // One message from Ctrl+Enter and one from F1, in the order of the keys.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Please add videos first.");
    EXPECT_EQ(boxes[1].title, "About");
}

TEST_F(WindowTest, WheelOverAnUnfocusedValueControlScrollsThePanel) {
    ui::MainWindow w;
    // The low height makes the page longer than its column, so there is something to scroll.
    show(w, QSize(1000, 600));
    part<QPushButton>(w, "MenuAdd")->click();
    ui::AddWatermarkPanel* panel = w.watermark_panel();
    // A scroll area places its content inside a viewport, so the area is the page's grandparent.
    // The cast gives null if the nesting changes, and the next line then stops the test.
    auto* area = qobject_cast<QScrollArea*>(panel->parentWidget()->parentWidget());
    ASSERT_NE(area, nullptr);
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0);  // the page is taller than the column
    const std::vector<QWidget*> controls{panel->sld_text_opacity, panel->cmb_font,
                                         panel->spin_text_size};
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->metaObject()->className());
        // This policy takes the focus by Tab or click but not by the wheel.
        EXPECT_EQ(control->focusPolicy(), Qt::StrongFocus);
        area->verticalScrollBar()->setValue(0);
        // The page starts from the top for each control and moves just far enough to show it. The
        // position is noted afterwards, so what is measured below comes from the wheel alone.
        area->ensureWidgetVisible(control, 0, 0);
        const int scrolled = area->verticalScrollBar()->value();
        // Sliders and spin boxes have a value property and combo boxes do not, so the combo's
        // current index is read instead. That lets one loop serve the three kinds.
        const QString value = control->property("value").isValid()
                                  ? control->property("value").toString()
                                  : control->property("currentIndex").toString();
        const QPoint at = control->rect().center();
        // An angle of -120 is one wheel notch towards the user, which scrolls down and so raises
        // the scroll bar's value.
        QWheelEvent wheel(at, control->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent returns after the event has been handled, so the results can be read without a
        // wait.
        QApplication::sendEvent(control, &wheel);
        const QString after = control->property("value").isValid()
                                  ? control->property("value").toString()
                                  : control->property("currentIndex").toString();
        EXPECT_EQ(after, value);
        EXPECT_GT(area->verticalScrollBar()->value(), scrolled);
        EXPECT_FALSE(control->hasFocus());
    }
}

TEST_F(WindowTest, ClosingDuringARunAsksStopsAndLeavesNothing) {
    std::vector<std::string> srcs;
    // Eight seconds per clip keep the batch busy while the window is closed twice.
    for (const char* n : {"a.mp4", "b.mp4"}) srcs.push_back(clip(n, 320, 240, 8.0));
    const std::string out = dir.file("out");
    // Held by pointer, so the window can be destroyed before the last checks.
    auto w = std::make_unique<ui::MainWindow>();
    show(*w);
    w->add_files(qpaths(srcs));
    set_current_boxes(*w, boxes_of({core::Region(10, 10, 60, 40)}));
    part<QLineEdit>(*w, "OutDir")->setText(QString::fromStdString(out));
    w->start_processing();
    // The first close should meet a run that is under way, not one still starting up.
    ASSERT_TRUE(wait_until([&] { return part<QProgressBar>(*w, "Progress")->value() > 0; }));
    QString asked;
    ui::dialog_hooks().question = [&](const QString&, const QString& text,
                                      QMessageBox::StandardButton) {
        asked = text;
        return QMessageBox::No;
    };
    // close returns false when the window refuses to close.
    EXPECT_FALSE(w->close());  // No: the run goes on
    EXPECT_EQ(asked, "A batch is running. Stop it and quit?");
    EXPECT_TRUE(w->runs().batch_running());
    ui::dialog_hooks().question = [&](const QString&, const QString&, QMessageBox::StandardButton) {
        return QMessageBox::Yes;
    };
    EXPECT_TRUE(w->close());
    // Closing has to wait for the worker to stop: by the time close returns, either it is gone or
    // it no longer runs.
    EXPECT_FALSE(w->runs().batch_worker() && w->runs().batch_worker()->isRunning());
    QTest::qWait(300);  // anything queued by the ending run is delivered now
    // Destroying the window comes before the checks, so they also cover anything its destruction
    // might show or leave running.
    w.reset();
    EXPECT_TRUE(boxes.empty());  // no summary
    EXPECT_EQ(testing_support::child_process_count(), 0);
    // Both outcomes are fine: the folder was not created or has been emptied.
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));  // the unfinished output is gone
}

// The run ends while the quit question is open: quitting shows nothing more;
// staying shows the summary once, after the answer.
TEST_F(WindowTest, RunEndingWhileTheQuitQuestionIsOpen) {
    for (const auto reply : {QMessageBox::Yes, QMessageBox::No}) {
        SCOPED_TRACE(reply == QMessageBox::Yes ? "quit" : "stay");
        const std::string src = clip("short.mp4", 160, 120, 1.0);
        // A folder for each reply, so the second turn does not meet the first one's output.
        const std::string out = dir.file(reply == QMessageBox::Yes ? "out_quit" : "out_stay");
        auto w = std::make_unique<ui::MainWindow>();
        show(*w);
        w->add_files(qpaths({src}));
        set_current_boxes(*w, boxes_of({core::Region(10, 10, 40, 30)}));
        part<QLineEdit>(*w, "OutDir")->setText(QString::fromStdString(out));
        boxes.clear();
        w->start_processing();
        ASSERT_TRUE(w->runs().batch_running());
        // Stays at -1 if the question is never asked, so the check for 0 below also proves that
        // the hook ran.
        int summaries_while_asked = -1;
        // Waiting inside the hook keeps events flowing, as an open dialog does. The end of the run
        // is thus handled while close is still waiting for its answer.
        ui::dialog_hooks().question = [&](const QString&, const QString&,
                                          QMessageBox::StandardButton) {
            // The person reads the question while the run ends behind it.
            EXPECT_TRUE(wait_until([&] { return !w->runs().batch_running(); }));
            // Time for a summary to appear if nothing held it back.
            QTest::qWait(200);
            summaries_while_asked = static_cast<int>(boxes.size());
            return reply;
        };
        EXPECT_EQ(w->close(), reply == QMessageBox::Yes);
        EXPECT_EQ(summaries_while_asked, 0);  // nothing stacked over the question
        QTest::qWait(200);
        // After staying, the summary that was held back appears exactly once. After quitting there
        // is none.
        EXPECT_EQ(boxes.size(), reply == QMessageBox::Yes ? 0u : 1u);
        w.reset();
        // The hook refers to variables of this turn, which are about to go out of scope, so it
        // must not outlive them.
        ui::dialog_hooks().question = nullptr;
    }
}

TEST_F(WindowTest, SkippedVideosAreWarnedCountedAndMarked) {
    const std::string a = clip("a.mp4"), b = clip("b.mp4"), c = clip("c.mp4");
    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({a, b, c}));
    // The box goes to b, then a becomes current. As a has no boxes to hand on, both a and c are
    // left without one: 2 of 3.
    select(w, b);
    set_current_boxes(w, boxes_of({core::Region(4, 4, 20, 10)}));
    select(w, a);  // apply-to-all now takes a's boxes: none
    part<QLineEdit>(w, "OutDir")->setText(QString::fromStdString(dir.file("out")));
    std::vector<QString> questions;
    // The hook reads this variable by reference, so changing it later changes the answer without a
    // new hook.
    QMessageBox::StandardButton reply = QMessageBox::No;
    ui::dialog_hooks().question = [&](const QString&, const QString& text,
                                      QMessageBox::StandardButton) {
        questions.push_back(text);
        return reply;
    };
    w.start_processing();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].startsWith("2 of 3 videos have no removal box"))
        << questions[0].toStdString();
    EXPECT_TRUE(questions[0].contains("(a.mp4)"));
    EXPECT_FALSE(w.runs().batch_running());  // No: back to the window

    reply = QMessageBox::Yes;
    w.start_processing();
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 60000));
    EXPECT_EQ(boxes[0].title, "Done");
    // The counts add up: 3 in total are 1 success, 2 skipped and 0 failed.
    EXPECT_EQ(boxes[0].text, core::tr("dlg_done_msg", 3, 1, 2, 0));
    EXPECT_TRUE(log_text(w).contains("Skipped: 2"));
    const std::map<std::string, core::VideoOutcome> want{{a, core::VideoOutcome::skipped},
                                                         {b, core::VideoOutcome::done},
                                                         {c, core::VideoOutcome::skipped}};
    // The outcome is marked on each card, and its caption must still contain the file name.
    for (const auto& [path, outcome] : want) {
        ui::ThumbCard* card = w.thumb_strip()->card(QString::fromStdString(path));
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->outcome(), outcome) << path;
        EXPECT_TRUE(card->lbl_caption->text().contains(
            QString::fromStdString(fs::path(path).filename().string())));
    }
}

TEST_F(WindowTest, ProgressLabelNamesTheVideoBeingProcessed) {
    std::vector<std::string> srcs;
    for (const char* n : {"a.mp4", "b.mp4", "c.mp4"}) srcs.push_back(clip(n, 320, 240, 4.0));
    ui::MainWindow w;
    w.add_files(qpaths(srcs));
    set_current_boxes(w, boxes_of({core::Region(10, 10, 60, 40)}));
    const std::string out = dir.file("out");
    part<QLineEdit>(w, "OutDir")->setText(QString::fromStdString(out));
    w.start_processing();
    // Read before any event is handled, so the first video must be named by the time
    // start_processing returns.
    EXPECT_TRUE(part<QProgressBar>(w, "Progress")->format().startsWith("1 / 3  a.mp4"));
    auto* bar = part<QProgressBar>(w, "Progress");
    // The value below 100 makes sure that b is still being worked on when the folder is looked at.
    ASSERT_TRUE(wait_until(
        [&] { return bar->format().startsWith("2 / 3  b.mp4") && bar->value() < 100; }, 60000));
    // While b runs, a is written and b is not.
    EXPECT_TRUE(fs::exists(out + "/a_processed.mp4"));
    // The output may not appear under its final name before the video is finished.
    EXPECT_FALSE(fs::exists(out + "/b_processed.mp4"));
    // Lets the batch run to its end, so the window is not destroyed in the middle of it.
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }, 60000));
}

TEST_F(WindowTest, StartClickedHandsTheFocusToCancelAndBack) {
    const std::string a = clip("a.mp4", 160, 120, 3.0);
    // Both a wide and a narrow window are tried, as the focus has to move the same way in either.
    for (const QSize size : {QSize(1366, 768), QSize(1000, 640)}) {
        SCOPED_TRACE(size.width());
        // The width is part of the name, out1366 and out1000, so the second run starts without the
        // first one's output.
        const std::string out = dir.file("out" + std::to_string(size.width()));
        ui::MainWindow w;
        show(w, size);
        w.add_files(qpaths({a}));
        ASSERT_TRUE(wait_until([&] { return w.player()->video_info().has_value(); }));
        w.activateWindow();
        // A control reports the focus only while its window is the active one.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 10000));
        set_current_boxes(w, boxes_of({core::Region(10, 10, 60, 40)}));
        auto* outdir = part<QLineEdit>(w, "OutDir");
        outdir->setText(QString::fromStdString(out));
        auto* start = part<QPushButton>(w, "StartButton");
        auto* cancel = part<QPushButton>(w, "CancelButton");
        // A real click gives Start the focus, and the run then disables it. Qt moves the focus off
        // a disabled control to the next in the tab order, which could be a text field whose
        // content gets selected.
        QTest::mouseClick(start, Qt::LeftButton);
        ASSERT_FALSE(start->isEnabled());
        // The output folder is not left looking edited, and Space reaches Cancel.
        EXPECT_TRUE(cancel->hasFocus());
        EXPECT_FALSE(outdir->hasFocus());
        EXPECT_FALSE(outdir->hasSelectedText());
        // The button being enabled again is the sign that the run has ended.
        ASSERT_TRUE(wait_until([&] { return start->isEnabled(); }, 60000));
        // Cancel is of no more use now, so the focus goes back to where the user left it.
        EXPECT_TRUE(start->hasFocus());
        EXPECT_TRUE(fs::exists(out + "/a_processed.mp4"));
    }
}

TEST_F(WindowTest, LearnMarksSaysWhenTheMarksOfTheBoxesDrawnAreLearned) {
    const std::string a = clip("a.mp4", 160, 120, 2.0);
    const std::string b = clip("b.mp4", 160, 120, 2.0);
    const QString learned = "Marks Learned \u2713";
    for (const QSize size : {QSize(1366, 768), QSize(1000, 640)}) {
        SCOPED_TRACE(size.width());
        ui::MainWindow w;
        show(w, size);
        w.add_files(qpaths({a, b}));
        ASSERT_TRUE(wait_until([&] { return w.player()->video_info().has_value(); }));
        QPushButton* learn = w.player()->btn_learn;
        draw(w, {20, 20}, {90, 60});
        // The drawing must have reached the list, or there would be no box whose marks could be
        // learned.
        ASSERT_EQ(w.videos().boxes(a).size(), 1u);
        EXPECT_EQ(learn->text(), "Learn Marks");
        QTest::mouseClick(learn, Qt::LeftButton);
        // Learning runs in the background. The button's text is read once it has stopped.
        ASSERT_TRUE(wait_until([&] { return !w.player()->learning()->running(); }, 30000));
        EXPECT_EQ(learn->text(), learned);
        // Another video has learned nothing; back on the first, its marks are still at hand.
        select(w, b);
        // The switch is complete when the player holds the other video's path, and the button's
        // text depends on the current video.
        ASSERT_TRUE(wait_until([&] { return w.player()->path() == QString::fromStdString(b); }));
        EXPECT_EQ(learn->text(), "Learn Marks");
        select(w, a);
        ASSERT_TRUE(wait_until([&] { return w.player()->path() == QString::fromStdString(a); }));
        EXPECT_EQ(learn->text(), learned);
        // A box drawn anew was not learned: the button offers to learn again.
        draw(w, {30, 30}, {120, 90});
        // The first box began at x = 20 and the new one begins at 30. A bound of 25 tells them
        // apart even if the drawn edge is off by a few pixels, and shows that the plain drawing
        // replaced the first box.
        ASSERT_GT(w.videos().boxes(a).front()->x, 25);
        EXPECT_TRUE(wait_until([&] { return learn->text() == "Learn Marks"; }, 2000));
    }
}

TEST_F(WindowTest, SettingsSurviveANewWindow) {
    testing_support::TempDir config;
    // With APPDATA unset and XDG_CONFIG_HOME set to a temporary folder, the settings are kept out
    // of the real user's folder. Both variables are scoped to this test.
    testing_support::ScopedEnv no_appdata("APPDATA", std::nullopt);
    testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    const QString out = QString::fromStdString(dir.file("chosen"));
    {
        // The first window is closed and destroyed before the second is built, so the second can
        // learn the values only from what was saved.
        ui::MainWindow w;
        show(w, QSize(1100, 700));
        part<QLineEdit>(w, "OutDir")->setText(out);
        // The choices are set by index here and checked further down by the data they carry: index
        // 2 of Naming, for instance, comes back as "sequence".
        part<QComboBox>(w, "Naming")->setCurrentIndex(2);
        part<QComboBox>(w, "Format")->setCurrentIndex(1);
        part<QComboBox>(w, "Quality")->setCurrentIndex(2);
        part<QComboBox>(w, "IfExists")->setCurrentIndex(2);
        w.remove_panel()->rb_mosaic->click();
        w.remove_panel()->sld_strength->setValue(33);
        w.remove_panel()->chk_apply_all->setChecked(false);
        EXPECT_TRUE(w.close());
    }
    EXPECT_TRUE(fs::exists(config.path() / "BrenvoyClearframe" / "window.json"));
    ui::MainWindow w;
    EXPECT_EQ(part<QLineEdit>(w, "OutDir")->text(), out);
    EXPECT_EQ(part<QComboBox>(w, "Naming")->currentData().toString(), "sequence");
    EXPECT_EQ(part<QComboBox>(w, "Format")->currentData().toString(), "mp4");
    EXPECT_EQ(part<QComboBox>(w, "Quality")->currentData().toString(), "low");
    EXPECT_EQ(part<QComboBox>(w, "IfExists")->currentData().toString(), "skip");
    EXPECT_EQ(w.remove_panel()->mode(), "mosaic");
    EXPECT_EQ(w.remove_panel()->sld_strength->value(), 33);
    EXPECT_FALSE(w.remove_panel()->chk_apply_all->isChecked());
    // The restored choice must reach the video list as well as the check box, as the list is what
    // applies the boxes.
    EXPECT_FALSE(w.videos().apply_all());
    // The second window is not shown, so its size has to be restored while it is being built.
    EXPECT_EQ(w.size(), QSize(1100, 700));
}

TEST_F(WindowTest, LanguageChangeKeepsTheListBoxesAndSettings) {
    const std::string a = clip("a.mp4"), b = clip("b.mp4");
    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({a, b}));
    draw(w, {10, 10}, {40, 30});
    w.remove_panel()->rb_blur->click();
    // Index 1 is checked as "medium" after the change, so the choice is compared by its data and
    // not by its translated label.
    part<QComboBox>(w, "Quality")->setCurrentIndex(1);
    w.log("before the change");
    w.switch_language("zh");
    EXPECT_TRUE(boxes.empty());  // no restart to confirm
    EXPECT_EQ(core::get_language(), "zh");
    EXPECT_EQ(part<QPushButton>(w, "StartButton")->text(), core::tr("btn_start"));
    // Without this the line above would also pass if the text had stayed English throughout. Parts
    // are looked up by name again after the change, so the test relies on no control surviving it.
    EXPECT_NE(part<QPushButton>(w, "StartButton")->text(), "Start Processing");
    EXPECT_EQ(w.videos().size(), 2u);
    EXPECT_EQ(w.thumb_strip()->count(), 2);
    ASSERT_EQ(w.videos().box_map().at(a).size(), 1u);
    ASSERT_EQ(w.remove_panel()->_rows.size(), 1u);
    // Compares the shared pointers, not the numbers: the row must hold the very region that the
    // list holds, so that an edit in the row reaches it.
    EXPECT_EQ(w.remove_panel()->_rows[0]->region, w.videos().box_map().at(a)[0]);
    EXPECT_EQ(w.player()->roi->regions().size(), 1u);
    EXPECT_EQ(w.remove_panel()->mode(), "blur");
    EXPECT_EQ(part<QComboBox>(w, "Quality")->currentData().toString(), "medium");
    EXPECT_TRUE(log_text(w).contains("before the change"));
    // The language belongs to the session and not to the window, so it is set back for the tests
    // that read English texts.
    w.switch_language("en");
    EXPECT_EQ(part<QPushButton>(w, "StartButton")->text(), "Start Processing");
}

TEST_F(WindowTest, EveryRemovePageControlIsInViewAt1366x768) {
    const std::string a = clip("a.mp4", 320, 240, 1.0);
    ui::MainWindow w;
    // The screen's area less a title bar: what a 1366x768 screen leaves the window.
    show(w, QSize(1366, 768 - 32));
    w.add_files(qpaths({a}));
    ui::RemovePanel* panel = w.remove_panel();
    // Three rows, as three Shift-drawn boxes give (a plain drawing keeps one).
    panel->set_regions(boxes_of(
        {core::Region(4, 4, 20, 10), core::Region(40, 40, 20, 10), core::Region(80, 80, 20, 10)}));
    // Lets the layout settle with the new rows before sizes are read.
    QTest::qWait(100);
    auto* column = qobject_cast<QScrollArea*>(panel->parentWidget()->parentWidget());
    ASSERT_NE(column, nullptr);
    // A maximum of 0 means the column has nothing to scroll, so the page fits.
    EXPECT_EQ(column->verticalScrollBar()->maximum(), 0);
    const QRect shown = column->viewport()->rect();
    for (QWidget* c : panel->findChildren<QWidget*>()) {
        // Skips hidden controls and the pieces inside scroll bars.
        if (!c->isVisible() || c->parentWidget()->inherits("QScrollBar")) continue;
        // Buttons, sliders, combo boxes and labels are what a user reads or operates. Plain
        // containers are passed over, as their size says nothing about that.
        if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QSlider*>(c) &&
            !qobject_cast<QComboBox*>(c) && !qobject_cast<QLabel*>(c))
            continue;
        // Moves the control's rectangle into the viewport's coordinates, the ones used by shown.
        const QRect r(c->mapTo(column->viewport(), QPoint(0, 0)), c->size());
        EXPECT_TRUE(shown.contains(r))
            << c->metaObject()->className() << " " << c->objectName().toStdString();
    }
    // Three rows in view without scrolling the list.
    ASSERT_EQ(panel->_rows.size(), 3u);
    // From a row upwards come the list's content, the viewport and then the scroll area, hence
    // three steps. The cast below gives null if that nesting changes.
    auto* list = panel->_rows[0]->parentWidget()->parentWidget()->parentWidget();
    auto* list_area = qobject_cast<QScrollArea*>(list);
    ASSERT_NE(list_area, nullptr);
    for (ui::RegionRow* row : panel->_rows) {
        // Measured against the list's own viewport: a row can lie within the page and still be
        // scrolled out of the list.
        const QRect r(row->mapTo(list_area->viewport(), QPoint(0, 0)), row->size());
        EXPECT_TRUE(list_area->viewport()->rect().contains(r));
    }
    // The hint is whole and names Shift.
    bool hint_seen = false;
    // The hint is found by its text. hint_seen makes the test fail if no label matches, where the
    // loop alone would pass without a single check.
    for (QLabel* l : panel->findChildren<QLabel*>())
        if (l->text() == core::tr("hint_draw_roi")) {
            hint_seen = true;
            EXPECT_TRUE(l->wordWrap());
            // heightForWidth is the height the wrapped text needs at the label's present width. A
            // lower label would cut off its last line.
            EXPECT_GE(l->height(), l->heightForWidth(l->width()));
            EXPECT_TRUE(l->text().contains("Shift"));
        }
    EXPECT_TRUE(hint_seen);
    EXPECT_TRUE(part<QWidget>(w, "StatusText")->isVisible());
}

TEST_F(WindowTest, OpeningTheLogKeepsTheCanvasHeightOnAShortScreen) {
    const std::string a = clip("a.mp4", 320, 240, 1.0);
    struct Case {
        QSize size;
        bool strip_stays;
    };
    // The low window has no room for log, strip and canvas together, so the strip gives way there.
    // The tall one keeps it.
    for (const Case& c : {Case{QSize(1366, 768 - 32), false}, Case{QSize(1600, 1000), true}}) {
        ui::MainWindow w;
        show(w, c.size);
        w.add_files(qpaths({a}));
        QTest::qWait(50);
        // Noted with the log closed, as the height to keep and to come back to.
        const int canvas = w.player()->roi->height();
        auto* toggle = part<QPushButton>(w, "LogToggle");
        QTest::mouseClick(toggle, Qt::LeftButton);
        // The new heights are valid once the layout has been worked out again.
        QTest::qWait(50);
        EXPECT_TRUE(part<QWidget>(w, "LogText")->isVisible());
        EXPECT_EQ(part<QWidget>(w, "ThumbArea")->isVisible(), c.strip_stays) << c.size.height();
        if (!c.strip_stays) {
            // Checked where the strip gives way: the room it frees must cover the log, so the
            // canvas does not shrink. In the tall window the canvas may give up some height while
            // the log is open.
            EXPECT_GE(w.player()->roi->height(), canvas);
        }
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTest::qWait(50);
        EXPECT_FALSE(part<QWidget>(w, "LogText")->isVisible());
        EXPECT_TRUE(part<QWidget>(w, "ThumbArea")->isVisible());
        // Closing the log must bring back the exact height in both windows, so opening and closing
        // it repeatedly cannot shrink the canvas bit by bit.
        EXPECT_EQ(w.player()->roi->height(), canvas);
    }
}
