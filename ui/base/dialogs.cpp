#include "ui/base/dialogs.h"

#include <QColorDialog>
#include <QDesktopServices>
#include <QFileDialog>
#include <QPushButton>

#include "core/i18n/i18n.h"

namespace ui {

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
    return QMessageBox::NoIcon;
}

// Names the standard buttons from the catalog, so a box never mixes languages.
void name_buttons(QMessageBox& box) {
    for (const auto& [button, key] : {std::pair{QMessageBox::Yes, "btn_yes"},
                                      std::pair{QMessageBox::No, "btn_no"},
                                      std::pair{QMessageBox::Ok, "btn_ok"}})
        if (QAbstractButton* b = box.button(button)) b->setText(core::tr(key));
}

QMessageBox::StandardButton run_box(QWidget* parent, BoxKind kind, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) {
    QMessageBox box(icon_of(kind), title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    name_buttons(box);
    const int pressed = box.exec();
    return static_cast<QMessageBox::StandardButton>(pressed);
}

}  // namespace

QMessageBox::StandardButton show_message(QWidget* parent, BoxKind kind, const QString& title,
                                         const QString& text) {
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
    QPushButton* action =
        action_label.isEmpty() ? nullptr : box.addButton(action_label, QMessageBox::ActionRole);
    box.setDefaultButton(box.addButton(QMessageBox::Ok));
    name_buttons(box);
    box.exec();
    return action && box.clickedButton() == action;
}

bool show_message_with_action(QWidget* parent, const QString& title, const QString& text,
                              const QString& action_label) {
    if (dialog_hooks().message)
        return dialog_hooks().message(BoxKind::Information, title, text) == QMessageBox::Open;
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* action = box.addButton(action_label, QMessageBox::ActionRole);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    name_buttons(box);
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
