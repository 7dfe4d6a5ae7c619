/*
 * Opens the real modal file dialog inside a window of a given size and checks that the columns
 * right of the name are wide enough, that the width suits the window, and that the clicked file
 * comes back. The dialog call blocks, so a timer callback armed beforehand plays the user from
 * within its event loop. What the callback notices travels back through a Seen record, which the
 * test reads once the call has returned.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include "support/test_media.h"
#include "ui/base/dialogs.h"
#include "ui/base/theme.h"

namespace {

using testing_support::TempDir;

class FileDialogs : public ::testing::TestWithParam<QSize> {
protected:
    // QApplication keeps referring to argc and argv for its whole life, so they are static. The
    // qApp check keeps a second instance from being created.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_dialogs";
        static char* argv[] = {name, nullptr};
        if (!qApp) {
            new QApplication(argc, argv);
            ui::apply_theme(*qApp);
        }
    }
};

struct Seen {
    bool dialog = false;
    QSize size;
    bool columns_fit = false;
};

// Answers the next modal file dialog as a user would: looks at it, picks `file` and accepts.
void answer_file_dialog(const QString& folder, const QString& file, Seen& seen) {
    // Must be armed before the blocking dialog call. The strings are copied because this function
    // returns before the callback runs; seen is a reference, so the caller's record has to outlive
    // the dialog.
    QTimer::singleShot(50, [=, &seen] {
        QFileDialog* dialog = nullptr;
        (void)QTest::qWaitFor([&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible()) dialog = d;
            return dialog != nullptr;
        });
        if (!dialog) return;
        seen.dialog = true;
        seen.size = dialog->size();
        dialog->setDirectory(folder);
        auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        // The file model fills in the background; measuring before both test files are listed
        // would judge an empty or partial view.
        if (tree && QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) >= 2; })) {
            QTest::qWait(50);
            QHeaderView* header = tree->header();
            // Starts from the column count, and one narrow column then turns it false. Hidden
            // columns are not measured.
            seen.columns_fit = header->count() >= 4;
            const QModelIndex root = tree->rootIndex();
            for (int column = 1; column < header->count(); ++column) {
                if (!header->isSectionHidden(column) &&
                    header->sectionSize(column) < header->sectionSizeHint(column))
                    seen.columns_fit = false;
                for (int row = 0; row < tree->model()->rowCount(root); ++row) {
                    const QModelIndex cell = tree->model()->index(row, column, root);
                    if (!header->isSectionHidden(column) &&
                        header->sectionSize(column) < tree->sizeHintForIndex(cell).width())
                        seen.columns_fit = false;
                }
            }
        }
        if (tree) {
            const QModelIndex root = tree->rootIndex();
            for (int row = 0; row < tree->model()->rowCount(root); ++row) {
                const QModelIndex name = tree->model()->index(row, 0, root);
                if (name.data().toString() == file)
                    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                                      tree->visualRect(name).center());
            }
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QPushButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
        if (open) QTest::mouseClick(open, Qt::LeftButton);
        // Closes a dialog that is still open, otherwise the blocked call would never return and
        // the test would hang.
        if (dialog->isVisible()) QMetaObject::invokeMethod(dialog, "reject");
    });
}

TEST_P(FileDialogs, OpenFilesShowsEveryColumnWholeAndReturnsThePick) {
    TempDir dir;
    const std::string long_name = "holiday clip from the summer trip to the lake with the whole family and the dog, camera two, part 01.mp4";
    std::ofstream(dir.file(long_name)) << std::string(123456, 'x');
    std::ofstream(dir.file("b.mp4")) << "x";
    QWidget window;
    window.resize(GetParam());
    window.show();

    Seen seen;
    const QString folder = QString::fromStdString(dir.path().string());
    answer_file_dialog(folder, QString::fromStdString(long_name), seen);
    const QStringList picked = ui::open_files_dialog(&window, "Open", "Videos (*.mp4)");

    ASSERT_TRUE(seen.dialog);
    EXPECT_TRUE(seen.columns_fit);
    EXPECT_LE(seen.size.width(), GetParam().width());
    // The lower bound is the smaller of 900 and nine tenths of the window: 1366 gives 1229, so 900
    // applies, while 800 gives 720.
    EXPECT_GE(seen.size.width(), std::min(900, GetParam().width() * 9 / 10));
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.front(), QString::fromStdString(dir.file(long_name)));
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, FileDialogs, ::testing::Values(QSize(1366, 768), QSize(800, 600)));

}  // namespace
