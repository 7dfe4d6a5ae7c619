// The video list and the boxes of each video, driven as a user drives them.
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>

#include "ui/panels/panels.h"
#include "ui/video/thumb_strip.h"
#include "window_fixture.h"

using namespace window_test;

namespace {

// Names come back in list order, so the tests can check order and content in one comparison. Only
// the name is kept, so two spellings of one path look alike here.
QStringList record_names(const ui::MainWindow& w) {
    QStringList out;
    for (const auto& r : w.videos().records()) out << QString::fromStdString(r.name);
    return out;
}

}  // namespace

// Feeds one call every kind of path: good clips, a wrong type, a missing file, a folder, an
// undecodable file and a repeat. Seven paths go in and two records come out, in the order given.
TEST_F(WindowTest, AddingFiltersDuplicatesAndLogsFailures) {
    const std::string a = clip("a.mp4");
    const std::string b = clip("b.mkv", 80, 60, 2.0);
    std::ofstream(dir.file("notes.txt")) << "x";
    std::ofstream(dir.file("broken.mp4")) << "not a video";
    // A folder with a video's suffix shows that the suffix alone does not get a path into the
    // list.
    fs::create_directories(dir.file("folder.mp4"));
    ui::MainWindow w;
    // The first clip stands at both ends of the batch, so duplicates must be caught within one
    // call as well as against videos already listed.
    w.add_files(qpaths({a, dir.file("notes.txt"), dir.file("missing.mp4"), dir.file("folder.mp4"),
                        dir.file("broken.mp4"), b, a}));
    EXPECT_EQ(record_names(w), QStringList({"a.mp4", "b.mkv"}));
    EXPECT_EQ(w.videos().records()[1].dims, std::make_pair(80, 60));
    EXPECT_NEAR(w.videos().records()[1].duration, 2.0, 0.1);
    EXPECT_EQ(w.videos().records()[0].size, static_cast<long long>(fs::file_size(a)));
    const QString log = log_text(w);
    // Only the prefix and file name are pinned, not the reason after the colon; the whole log is
    // printed if the check fails.
    EXPECT_TRUE(log.contains("[Import failed] broken.mp4: ")) << log.toStdString();
    // The summary must follow the failure lines, and it counts the videos added, not the seven
    // paths given.
    EXPECT_TRUE(log.endsWith("Added 2 videos"));
    // The first video is selected and shown.
    EXPECT_EQ(w.thumb_strip()->selected_path(), QString::fromStdString(a));
    EXPECT_EQ(w.player()->path(), QString::fromStdString(a));
    EXPECT_EQ(w.thumb_strip()->count(), 2);

    // Already listed: nothing happens, not even a log line. Another spelling
    // of the same file counts as another video.
    const QString before = log_text(w);
    w.add_files(qpaths({a, b}));
    EXPECT_EQ(log_text(w), before);
    // The extra "/./" makes a different string for the same file, so the count goes from 2 to 3.
    w.add_files(qpaths({dir.path().string() + "/./a.mp4"}));
    EXPECT_EQ(w.videos().records().size(), 3u);
    EXPECT_EQ(w.thumb_strip()->selected_path(), QString::fromStdString(a));  // selection unchanged
}

// The question depends on the total after the import: 95 passes silently, while 95 + 10 = 105 goes
// over 100 and asks.
TEST_F(WindowTest, LargeImportAsksFirst) {
    const std::string src = clip("src.mp4");
    std::vector<std::string> first, more;
    for (int i = 0; i < 95; ++i) {
        // Starting at 100 keeps every number three digits wide, so names sort the same as text and
        // as numbers. Copying one clip avoids encoding each file.
        first.push_back(dir.file("v" + std::to_string(100 + i) + ".mp4"));
        fs::copy_file(src, first.back());
    }
    for (int i = 0; i < 10; ++i) {
        more.push_back(dir.file("w" + std::to_string(100 + i) + ".mp4"));
        fs::copy_file(src, more.back());
    }
    ui::MainWindow w;
    w.add_files(qpaths(first));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(w.videos().records().size(), 95u);

    // The fixture's message hook returns this value, so it must be set before the call that asks.
    // No drops the whole batch, not just the part above 100.
    answer = QMessageBox::No;
    w.add_files(qpaths(more));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, ui::BoxKind::Question);
    EXPECT_EQ(boxes[0].title, "Large Import");
    EXPECT_EQ(boxes[0].text,
              "Total will exceed 100 videos, which may affect performance. Continue?");
    EXPECT_EQ(w.videos().records().size(), 95u);

    // The same ten paths are offered again, so a refused import must not leave them marked as
    // listed.
    answer = QMessageBox::Yes;
    w.add_files(qpaths(more));
    EXPECT_EQ(w.videos().records().size(), 105u);
    EXPECT_EQ(w.videos().records().back().name, "w109.mp4");  // the given order is kept
}

TEST_F(WindowTest, SortingIsStableAndAddedOrderKeepsTheCurrentOrder) {
    const std::string ten = clip("10.mp4", 64, 48, 1.0);
    const std::string two = clip("2.mp4", 64, 48, 3.0);
    const std::string big = clip("B.mp4", 64, 48, 2.0);
    const std::string small = clip("a.mp4", 64, 48, 2.0);
    ui::MainWindow w;
    // The lengths in this order are 3, 2, 1 and 2 seconds. The order matches neither sort, so each
    // sort has to move something.
    w.add_files(qpaths({two, small, ten, big}));
    EXPECT_EQ(record_names(w), QStringList({"2.mp4", "a.mp4", "10.mp4", "B.mp4"}));
    // Names compare as text without regard to case: "10" comes before "2" because '1' is less than
    // '2', and "a" comes before "B", which plain byte order would reverse.
    w.thumb_strip()->cmb_sort->setCurrentIndex(1);
    EXPECT_EQ(record_names(w), QStringList({"10.mp4", "2.mp4", "a.mp4", "B.mp4"}));
    w.thumb_strip()->cmb_sort->setCurrentIndex(
        2);  // longest first; a and B tie and keep their order
    EXPECT_EQ(record_names(w), QStringList({"2.mp4", "a.mp4", "B.mp4", "10.mp4"}));
    // Going back to index 0 does not restore the order of adding, which had 10.mp4 third; it
    // leaves the list as the last sort left it.
    w.thumb_strip()->cmb_sort->setCurrentIndex(0);
    EXPECT_EQ(record_names(w), QStringList({"2.mp4", "a.mp4", "B.mp4", "10.mp4"}));
    // The selection survives sorting.
    EXPECT_EQ(w.thumb_strip()->selected_path(), QString::fromStdString(two));
    // New videos arrive in name order while sorting by name.
    w.thumb_strip()->cmb_sort->setCurrentIndex(1);
    w.add_files(qpaths({clip("0.mp4")}));
    EXPECT_EQ(record_names(w).front(), "0.mp4");
}

// Checks that the list, the strip and the player agree after each removal, whether or not the
// removed video was the one shown.
TEST_F(WindowTest, RemovingAndClearing) {
    const std::string a = clip("a.mp4"), b = clip("b.mp4"), c = clip("c.mp4");
    ui::MainWindow w;
    w.add_files(qpaths({a, b, c}));
    w.remove_path(QString::fromStdString(c));  // not the selected one
    EXPECT_EQ(record_names(w), QStringList({"a.mp4", "b.mp4"}));
    EXPECT_EQ(w.thumb_strip()->selected_path(), QString::fromStdString(a));
    select(w, b);
    EXPECT_EQ(w.player()->path(), QString::fromStdString(b));
    w.remove_path(QString::fromStdString(b));  // the selected one: the first is loaded
    EXPECT_EQ(w.thumb_strip()->selected_path(), QString::fromStdString(a));
    EXPECT_EQ(w.player()->path(), QString::fromStdString(a));
    w.clear_all();
    EXPECT_TRUE(w.videos().records().empty());
    EXPECT_TRUE(w.videos().box_map().empty());
    EXPECT_EQ(w.thumb_strip()->count(), 0);
    // The size must be reset to an explicit zero; a default-constructed QSize is (-1, -1) and
    // would not match.
    EXPECT_EQ(w.player()->roi->video_size(), QSize(0, 0));
    EXPECT_TRUE(log_text(w).endsWith("Video list cleared"));
    const QString before = log_text(w);
    w.clear_all();  // already empty: nothing
    EXPECT_EQ(log_text(w), before);
}

TEST_F(WindowTest, DroppingFilesAndFolders) {
    const std::string a = clip("a.mp4");
    fs::create_directories(dir.path() / "sub");
    testing_support::make_clip((dir.path() / "sub" / "B.mov").string(), {});
    testing_support::make_clip((dir.path() / "sub" / "c.mp4").string(), {});
    std::ofstream(dir.path() / "sub" / "readme.txt") << "x";
    ui::MainWindow w;
    QMimeData mime;
    // The urls cover a repeat, a folder to expand and a web address. The folder's two clips follow
    // a.mp4 in name order, while its text file, the repeat and the web address are passed over
    // without a dialog.
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(a)),
                  QUrl::fromLocalFile(QString::fromStdString(a)),
                  QUrl::fromLocalFile(QString::fromStdString((dir.path() / "sub").string())),
                  QUrl("https://example.invalid/x.mp4")});
    // Qt hands a drop to the widget that accepted the drag-enter before it, so this event has to
    // be sent first. Both events only point at the mime data, which must outlive them.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    EXPECT_EQ(record_names(w), QStringList({"a.mp4", "B.mov", "c.mp4"}));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WindowTest, OneBoxPerDrawingShiftAddsDeleteLeavesAnEmptyEntry) {
    const std::string a = clip("a.mp4", 160, 90);
    const std::string b = clip("b.mp4", 80, 60);
    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({a, b}));
    // Drawing converts video points to widget points by dividing by this size, so the test stops
    // here if the first video is not loaded.
    ASSERT_EQ(w.player()->roi->video_size(), QSize(160, 90));
    const std::string key = a;

    draw(w, {10, 10}, {50, 40});
    ASSERT_EQ(w.videos().box_map().at(key).size(), 1u);
    const core::Region first = *w.videos().box_map().at(key)[0];
    // Points are rounded to whole widget pixels at both ends of the drag, so an edge may be off by
    // about one pixel and the width, 50 - 10 = 40, by two.
    EXPECT_NEAR(first.x, 10, 1);
    EXPECT_NEAR(first.w, 40, 2);
    EXPECT_EQ(w.player()->roi->selected(), 0);
    EXPECT_EQ(w.remove_panel()->_rows.size(), 1u);

    draw(w, {100, 20}, {150, 80});  // a plain drawing replaces the box
    ASSERT_EQ(w.videos().box_map().at(key).size(), 1u);
    EXPECT_NEAR(w.videos().box_map().at(key)[0]->x, 100, 1);
    EXPECT_EQ(w.player()->roi->regions().size(), 1u);
    EXPECT_EQ(w.player()->roi->selected(), -1);
    EXPECT_EQ(w.remove_panel()->_rows.size(), 1u);

    draw(w, {5, 5}, {30, 30}, Qt::ShiftModifier);  // Shift adds one
    ASSERT_EQ(w.videos().box_map().at(key).size(), 2u);
    EXPECT_EQ(w.remove_panel()->_rows.size(), 2u);
    // The menu button's text ends in a filled circle while the current video has boxes, and loses
    // it once the last one is deleted.
    EXPECT_TRUE(part<QPushButton>(w, "MenuRemove")->text().endsWith(QString::fromUtf8("\u25CF")));

    // The same objects are seen by the map, the overlay and the rows.
    EXPECT_EQ(w.videos().box_map().at(key)[0].get(), w.player()->roi->regions()[0].get());

    // Delete removes the selected box; removing every box leaves an empty entry.
    w.player()->roi->setFocus();
    QTest::keyClick(w.player()->roi, Qt::Key_Delete);
    EXPECT_EQ(w.videos().box_map().at(key).size(), 1u);
    // The remaining box is selected explicitly, so the second Delete does not depend on what the
    // first left selected.
    w.player()->roi->set_selected(0);
    QTest::keyClick(w.player()->roi, Qt::Key_Delete);
    // The key is checked before it is used, because at() throws for a missing one. An entry with
    // an empty list is not the same as no entry.
    ASSERT_TRUE(w.videos().box_map().count(key));
    EXPECT_TRUE(w.videos().box_map().at(key).empty());
    EXPECT_EQ(w.remove_panel()->_rows.size(), 0u);
    EXPECT_FALSE(part<QPushButton>(w, "MenuRemove")->text().endsWith(QString::fromUtf8("\u25CF")));

    // Switching videos shows the other video's (absent) boxes.
    select(w, b);
    EXPECT_TRUE(w.player()->roi->regions().empty());
    EXPECT_EQ(w.player()->roi->video_size(), QSize(80, 60));
}

TEST_F(WindowTest, RowsRemoveAndLocateBoxes) {
    const std::string a = clip("a.mp4", 160, 90, 3.0);
    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({a}));
    draw(w, {10, 10}, {50, 40});
    draw(w, {60, 10}, {120, 60}, Qt::ShiftModifier);
    // A reference into the window's own map, whose elements are shared with the rows, so the edit
    // below reaches the row's locate button.
    auto& regions = w.videos().box_map().at(a);
    ASSERT_EQ(regions.size(), 2u);
    regions[1]->start_sec = 1.5;
    // Locating selects the box and also seeks to its start: 1.5 seconds for this one, and 0 for
    // the first, whose start was left alone.
    w.remove_panel()->_rows[1]->btn_locate->click();
    EXPECT_EQ(w.player()->roi->selected(), 1);
    EXPECT_DOUBLE_EQ(w.player()->position(), 1.5);
    w.remove_panel()->_rows[0]->btn_locate->click();
    EXPECT_DOUBLE_EQ(w.player()->position(), 0.0);
    w.remove_panel()->_rows[0]->btn_remove->click();
    // The list is looked up afresh instead of through the earlier reference, so the check holds
    // even if removal replaced the stored list.
    ASSERT_EQ(w.videos().box_map().at(a).size(), 1u);
    EXPECT_EQ(w.player()->roi->regions().size(), 1u);
}

TEST_F(WindowTest, KeyboardDrivesThePlayerUnlessATextFieldHasFocus) {
    const std::string a = clip("a.mp4", 160, 90, 3.0);
    ui::MainWindow w;
    show(w);
    w.add_files(qpaths({a}));
    // A slow import shows a dialog for a moment; focus needs the window active again.
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    w.player()->setFocus();
    QTest::keyClick(w.player(), Qt::Key_Right);
    EXPECT_NEAR(w.player()->position(), 0.1, 1e-9);  // one frame at 10 fps
    QTest::keyClick(w.player(), Qt::Key_End);
    // End is compared with the duration the player reports, not the 3.0 asked for, since an
    // encoded clip can differ slightly.
    EXPECT_NEAR(w.player()->position(), w.player()->video_info()->duration, 1e-9);
    QTest::keyClick(w.player(), Qt::Key_Home);
    EXPECT_DOUBLE_EQ(w.player()->position(), 0.0);
    QTest::keyClick(w.player(), Qt::Key_Space);
    EXPECT_TRUE(w.player()->is_playing());
    QTest::keyClick(w.player(), Qt::Key_Space);
    EXPECT_FALSE(w.player()->is_playing());
    // Playback may have moved the position, so it is rewound; the later check for 0.0 then proves
    // that the field's keys did not reach the player.
    QTest::keyClick(w.player(), Qt::Key_Home);

    // Typing in the output folder field is typing.
    part<QLineEdit>(w, "OutDir")->setFocus();
    part<QLineEdit>(w, "OutDir")->setText("ab");
    // The cursor sits between the letters. Right moves it to the end and the space gives "ab ";
    // had the field missed the Right key, the text would be "a b".
    part<QLineEdit>(w, "OutDir")->setCursorPosition(1);
    QTest::keyClick(part<QLineEdit>(w, "OutDir"), Qt::Key_Right);
    QTest::keyClick(part<QLineEdit>(w, "OutDir"), Qt::Key_Space);
    EXPECT_EQ(part<QLineEdit>(w, "OutDir")->text(), "ab ");
    EXPECT_FALSE(w.player()->is_playing());
    EXPECT_DOUBLE_EQ(w.player()->position(), 0.0);

    // Delete removes the selected box wherever the focus is, but a text field.
    draw(w, {10, 10}, {50, 40});
    ASSERT_EQ(w.player()->roi->selected(), 0);
    part<QLineEdit>(w, "OutDir")->setFocus();
    QTest::keyClick(part<QLineEdit>(w, "OutDir"), Qt::Key_Delete);
    EXPECT_EQ(w.videos().box_map().at(a).size(), 1u);
    // A button takes focus but no text, so here Delete goes to the box, unlike in the field above.
    part<QPushButton>(w, "StartButton")->setFocus();
    QTest::keyClick(part<QPushButton>(w, "StartButton"), Qt::Key_Delete);
    EXPECT_TRUE(w.videos().box_map().at(a).empty());
}

TEST_F(WindowTest, NoChildOutlivesTheWindow) {
    const std::string a = clip("a.mp4", 160, 90, 3.0);
    {
        // The inner scope destroys the window before the processes are counted, and it is closed
        // while still playing, after a short wait that lets playback get going.
        ui::MainWindow w;
        show(w);
        w.add_files(qpaths({a}));
        w.player()->play();
        QTest::qWait(100);
        w.close();
    }
    // A child process may take a moment to exit, so the count is polled for up to five seconds
    // instead of being read once.
    EXPECT_TRUE(wait_until([] { return testing_support::child_process_count() == 0; }, 5000));
}
