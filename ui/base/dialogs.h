// Message boxes and file dialogs go through these functions, so tests can
// answer them instead of a person. With no hook installed the real dialogs show.
#pragma once

#include <functional>

#include <QColor>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

class QFileDialog;
class QWidget;

namespace ui {

enum class BoxKind { Information, Warning, Critical, Question };

struct DialogHooks {
    // Receives every box; returns the button "pressed".
    std::function<QMessageBox::StandardButton(BoxKind, const QString& title, const QString& text)>
        message;
    // Receives every save-file request; returns the chosen path or empty for cancel.
    std::function<QString(const QString& title, const QString& proposed, const QString& filter)>
        save_file;
    // Receives every multi-file open request; returns the chosen paths (empty: cancel).
    std::function<QStringList(const QString& title, const QString& filter)> open_files;
    // Receives every folder request; returns the chosen folder or empty for cancel.
    std::function<QString(const QString& title, const QString& start)> open_folder;
    // Receives every request to open a file, folder or address with the desktop's
    // default application; returns whether it was opened.
    std::function<bool(const QUrl& url)> open_url;
    // Receives every open-one-existing-file request; returns the chosen path or empty.
    std::function<QString(const QString& title, const QString& filter)> open_file;
    // Receives Yes/No questions with the button that is the default; when
    // unset, questions go to `message`.
    std::function<QMessageBox::StandardButton(const QString& title, const QString& text,
                                              QMessageBox::StandardButton default_button)>
        question;
    // Receives every colour request; returns the chosen colour or an invalid one for cancel.
    std::function<QColor(const QColor& initial, const QString& title)> pick_color;
};

DialogHooks& dialog_hooks();

// Every box's buttons speak the interface language, whatever Qt's own translation.
QMessageBox::StandardButton show_message(QWidget* parent, BoxKind kind, const QString& title,
                                         const QString& text);
// Yes/No question, Yes the default unless `no_is_default`; true for Yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                bool no_is_default = false);
// A box whose `copyable` part (a path, an address) shows whole on a line of its
// own and can be selected; with an `action_label`, true when that button was
// pressed. A hook receives `text` + "\n" + `copyable` through `message` and
// answers the action with QMessageBox::Open.
bool show_copyable(QWidget* parent, BoxKind kind, const QString& title, const QString& text,
                   const QString& copyable, const QString& action_label = QString());
// Information box with an extra action button; true when that button was pressed.
// A hook answers it through `message`, with QMessageBox::Open standing for the action.
bool show_message_with_action(QWidget* parent, const QString& title, const QString& text,
                              const QString& action_label);
QStringList open_files_dialog(QWidget* parent, const QString& title, const QString& filter);
QString open_folder_dialog(QWidget* parent, const QString& title, const QString& start);
bool open_with_desktop(const QUrl& url);
QString save_file_dialog(QWidget* parent, const QString& title, const QString& proposed,
                         const QString& filter);
// One existing file, starting in the dialog's default folder; empty for cancel.
QString open_file_dialog(QWidget* parent, const QString& title, const QString& filter);
// Qt's own file dialog: the name column takes the spare width, the others fit their contents.
// Does nothing to a dialog that has no widgets of its own (the desktop's dialog).
void fit_file_dialog_columns(QFileDialog& dialog);
// The platform colour dialog; an invalid colour for cancel.
QColor pick_color_dialog(QWidget* parent, const QColor& initial, const QString& title);

}  // namespace ui
