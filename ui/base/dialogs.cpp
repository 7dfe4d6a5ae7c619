#include "ui/base/dialogs.h"

#include <QColorDialog>
#include <QDesktopServices>
#include <QFileDialog>
#include <QPushButton>

namespace ui {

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
    return show_message(parent, BoxKind::Question, title, text) == QMessageBox::Yes;
}

bool show_message_with_action(QWidget* parent, const QString& title, const QString& text,
                              const QString& action_label) {
    if (dialog_hooks().message)
        return dialog_hooks().message(BoxKind::Information, title, text) == QMessageBox::Open;
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    QPushButton* action = box.addButton(action_label, QMessageBox::ActionRole);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.exec();
    return box.clickedButton() == action;
}

QStringList open_files_dialog(QWidget* parent, const QString& title, const QString& filter) {
    if (dialog_hooks().open_files) return dialog_hooks().open_files(title, filter);
    return QFileDialog::getOpenFileNames(parent, title, QString(), filter);
}

QString open_folder_dialog(QWidget* parent, const QString& title, const QString& start) {
    if (dialog_hooks().open_folder) return dialog_hooks().open_folder(title, start);
    return QFileDialog::getExistingDirectory(parent, title, start);
}

bool open_with_desktop(const QUrl& url) {
    if (dialog_hooks().open_url) return dialog_hooks().open_url(url);
    return QDesktopServices::openUrl(url);
}

QString save_file_dialog(QWidget* parent, const QString& title, const QString& proposed,
                         const QString& filter) {
    if (dialog_hooks().save_file) return dialog_hooks().save_file(title, proposed, filter);
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

QString open_file_dialog(QWidget* parent, const QString& title, const QString& filter) {
    if (dialog_hooks().open_file) return dialog_hooks().open_file(title, filter);
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

QColor pick_color_dialog(QWidget* parent, const QColor& initial, const QString& title) {
    if (dialog_hooks().pick_color) return dialog_hooks().pick_color(initial, title);
    return QColorDialog::getColor(initial, parent, title);
}

}  // namespace ui
