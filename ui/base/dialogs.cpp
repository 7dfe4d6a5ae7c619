/*
 * Shows message boxes, file, folder and colour dialogs, and opens URLs with the desktop, each
 * answerable from code. A request function first looks for its hook in the one shared DialogHooks
 * object and, if it is set, returns the hook's answer without creating a widget. Otherwise message
 * boxes and file dialogs are built on the stack and block until closed. Boxes get their buttons
 * first and then go through name_buttons; file dialogs run through exec_file_dialog, which sizes
 * them and schedules the column fitting.
 */
#include "ui/base/dialogs.h"

#include <QColorDialog>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>

#include "core/i18n/i18n.h"

namespace ui {

// Created on the first call and returned by reference, so a hook assigned through it stays in
// force for later calls until it is cleared.
DialogHooks& dialog_hooks() {
    static DialogHooks hooks;
    return hooks;
}

namespace {

QMessageBox::Icon icon_of(BoxKind kind) {
    switch (kind) {
        case BoxKind::Information:
            return QMessageBox::Information;
        case BoxKind::Warning:
            return QMessageBox::Warning;
        case BoxKind::Critical:
            return QMessageBox::Critical;
        case BoxKind::Question:
            return QMessageBox::Question;
    }
    // Reached only by a value outside the four enumerators. With no default label above, the
    // compiler can warn when a new kind lacks a case.
    return QMessageBox::NoIcon;
}

// Names the standard buttons from the catalog, so a box never mixes languages.
void name_buttons(QMessageBox& box) {
    // box.button() gives null for a button the box does not have, so one table serves every box.
    // It only finds buttons already added, so call this after the last addButton.
    for (const auto& [button, key] : {std::pair{QMessageBox::Yes, "btn_yes"},
                                      std::pair{QMessageBox::No, "btn_no"},
                                      std::pair{QMessageBox::Ok, "btn_ok"}})
        if (QAbstractButton* b = box.button(button)) b->setText(core::tr(key));
}

QMessageBox::StandardButton run_box(QWidget* parent, BoxKind kind, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) {
    QMessageBox box(icon_of(kind), title, text, buttons, parent);
    // Without this Qt guesses the format, and a text or path containing something like <b> could
    // be rendered as markup instead of shown literally.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    name_buttons(box);
    const int pressed = box.exec();
    // The cast holds because run_box adds standard buttons only. Closing a Yes/No box with Escape
    // counts as No, and an Ok-only box returns Ok.
    return static_cast<QMessageBox::StandardButton>(pressed);
}

// Runs a file dialog. Where the desktop offers no dialog of its own, Qt's widget dialog opens
// so narrow that the Size, Type and Date columns are cut off: give it room and fit them.
bool exec_file_dialog(QFileDialog& dialog) {
    QSize size(960, 580);
    // Limits each dimension to 95% of the top-level window: an 800x500 window gives 760x475, while
    // a 1920x1080 one leaves 960x580 unchanged.
    if (QWidget* parent = dialog.parentWidget())
        size = size.boundedTo(parent->window()->size() * 0.95);
    dialog.resize(size);
    // exec() blocks, so the fitting is queued first and runs inside its event loop. Passing the
    // dialog as context cancels the call if the dialog is destroyed, which keeps the captured
    // reference valid.
    QTimer::singleShot(0, &dialog, [&dialog] { fit_file_dialog_columns(dialog); });
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace

void fit_file_dialog_columns(QFileDialog& dialog) {
    // "treeView" is the object name Qt gives the detail view in its widget dialog; the lookup
    // depends on that name.
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!tree) return;  // the desktop's own dialog
    QHeaderView* header = tree->header();
    // Otherwise the last column would also stretch and share the spare width with column 0.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}

QMessageBox::StandardButton show_message(QWidget* parent, BoxKind kind, const QString& title,
                                         const QString& text) {
    // Questions prefer the question hook, told that Yes is the default. With only the message hook
    // set they fall through to it, with their kind still Question.
    if (kind == BoxKind::Question && dialog_hooks().question)
        return dialog_hooks().question(title, text, QMessageBox::Yes);
    if (dialog_hooks().message) return dialog_hooks().message(kind, title, text);
    if (kind == BoxKind::Question)
        return run_box(parent, kind, title, text, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Yes);
    return run_box(parent, kind, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool no_is_default) {
    const QMessageBox::StandardButton def = no_is_default ? QMessageBox::No : QMessageBox::Yes;
    // Only an exact Yes counts as true; No, NoButton or anything else is false. The message hook
    // below has no parameter for the default, so it never learns `def`.
    if (dialog_hooks().question) return dialog_hooks().question(title, text, def) == QMessageBox::Yes;
    if (dialog_hooks().message)
        return dialog_hooks().message(BoxKind::Question, title, text) == QMessageBox::Yes;
    return run_box(parent, BoxKind::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                   def) == QMessageBox::Yes;
}

bool show_copyable(QWidget* parent, BoxKind kind, const QString& title, const QString& text,
                   const QString& copyable, const QString& action_label) {
    if (dialog_hooks().message)
        return dialog_hooks().message(kind, title, text + QLatin1Char('\n') + copyable) ==
               QMessageBox::Open;
    // The path on a line of its own, whole, and selectable for copying.
    QMessageBox box(icon_of(kind), title, text + QStringLiteral("\n\n") + copyable,
                    QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Stays null without a label, and the box then has Ok alone.
    QPushButton* action =
        action_label.isEmpty() ? nullptr : box.addButton(action_label, QMessageBox::ActionRole);
    // Ok is the default, so pressing Enter on opening does not trigger the action.
    box.setDefaultButton(box.addButton(QMessageBox::Ok));
    name_buttons(box);
    box.exec();
    // A custom button has no StandardButton value, so the pointer is compared instead of the
    // result of exec(). The null test keeps a box without an action from matching a null
    // clickedButton().
    return action && box.clickedButton() == action;
}

bool show_message_with_action(QWidget* parent, const QString& title, const QString& text,
                              const QString& action_label) {
    if (dialog_hooks().message)
        return dialog_hooks().message(BoxKind::Information, title, text) == QMessageBox::Open;
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* action = box.addButton(action_label, QMessageBox::ActionRole);
    // Kept out of the constructor's button set so the pointer is at hand for setDefaultButton.
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    name_buttons(box);
    box.exec();
    return box.clickedButton() == action;
}

QStringList open_files_dialog(QWidget* parent, const QString& title, const QString& filter) {
    if (dialog_hooks().open_files) return dialog_hooks().open_files(title, filter);
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    // selectedFiles() can name the current folder even when nothing was chosen, so it is read only
    // after acceptance.
    return exec_file_dialog(dialog) ? dialog.selectedFiles() : QStringList();
}

QString open_folder_dialog(QWidget* parent, const QString& title, const QString& start) {
    if (dialog_hooks().open_folder) return dialog_hooks().open_folder(title, start);
    QFileDialog dialog(parent, title, start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // value(0) yields an empty string for an empty list, where indexing would be out of range.
    return exec_file_dialog(dialog) ? dialog.selectedFiles().value(0) : QString();
}

bool open_with_desktop(const QUrl& url) {
    if (dialog_hooks().open_url) return dialog_hooks().open_url(url);
    // True means the desktop accepted the request, not that the target has finished opening.
    return QDesktopServices::openUrl(url);
}

QString save_file_dialog(QWidget* parent, const QString& title, const QString& proposed,
                         const QString& filter) {
    if (dialog_hooks().save_file) return dialog_hooks().save_file(title, proposed, filter);
    // `proposed` may include a file name: "/v/out.mp4" starts in /v with out.mp4 filled in.
    QFileDialog dialog(parent, title, proposed, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile permits a name that does not exist yet; in save mode Qt asks before replacing one
    // that does.
    dialog.setFileMode(QFileDialog::AnyFile);
    return exec_file_dialog(dialog) ? dialog.selectedFiles().value(0) : QString();
}

QString open_file_dialog(QWidget* parent, const QString& title, const QString& filter) {
    if (dialog_hooks().open_file) return dialog_hooks().open_file(title, filter);
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return exec_file_dialog(dialog) ? dialog.selectedFiles().value(0) : QString();
}

QColor pick_color_dialog(QWidget* parent, const QColor& initial, const QString& title) {
    if (dialog_hooks().pick_color) return dialog_hooks().pick_color(initial, title);
    return QColorDialog::getColor(initial, parent, title);
}

}  // namespace ui
