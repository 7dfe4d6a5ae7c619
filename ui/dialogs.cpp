/*
 * Opens the message, file and colour dialogs for the rest of the program. Each helper first checks
 * one shared set of hooks and, if the matching one is set, returns its answer without opening a
 * window. Otherwise it runs the modal Qt dialog and returns what the user chose.
 */
#include "ui/dialogs.h"

#include <QColorDialog>
#include <QFileDialog>

namespace ui {

// Handed out by reference, so a hook assigned here affects later calls until it is cleared.
DialogHooks& dialog_hooks() {
    static DialogHooks hooks;
    return hooks;
}

QMessageBox::StandardButton show_message(QWidget* parent, BoxKind kind, const QString& title,
                                         const QString& text) {
    if (dialog_hooks().message) return dialog_hooks().message(kind, title, text);
    switch (kind) {
        case BoxKind::Information:
            return QMessageBox::information(parent, title, text);
        case BoxKind::Warning:
            return QMessageBox::warning(parent, title, text);
        case BoxKind::Critical:
            return QMessageBox::critical(parent, title, text);
        case BoxKind::Question:
            return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::Yes);
    }
    return QMessageBox::NoButton;
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    // Anything but Yes counts as no, including a NoButton answer from a hook.
    return show_message(parent, BoxKind::Question, title, text) == QMessageBox::Yes;
}

QString save_file_dialog(QWidget* parent, const QString& title, const QString& proposed,
                         const QString& filter) {
    if (dialog_hooks().save_file) return dialog_hooks().save_file(title, proposed, filter);
    // Cancelling gives an empty string, which callers must check for.
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

QString open_file_dialog(QWidget* parent, const QString& title, const QString& filter) {
    if (dialog_hooks().open_file) return dialog_hooks().open_file(title, filter);
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

QColor pick_color_dialog(QWidget* parent, const QColor& initial, const QString& title) {
    if (dialog_hooks().pick_color) return dialog_hooks().pick_color(initial, title);
    // Cancelling gives an invalid QColor, so test isValid() before using the result.
    return QColorDialog::getColor(initial, parent, title);
}

}  // namespace ui
