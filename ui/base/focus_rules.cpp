/*
 * Decides which keys a focused widget keeps for itself and which widgets count as wheel-adjustable
 * value controls. focus_uses_key sorts the widget by class, text entry first, and tests the key
 * against that class's set. The wheel functions share is_value_control and change only focus
 * policies.
 */
#include "ui/base/focus_rules.h"

#include <algorithm>
#include <initializer_list>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextEdit>

namespace ui {

namespace {

bool one_of(int key, std::initializer_list<int> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_text_entry(const QWidget* w) {
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) return true;
    // A read-only editor matches no later branch of focus_uses_key either, so it claims no keys.
    if (auto* e = qobject_cast<const QTextEdit*>(w)) return !e->isReadOnly();
    if (auto* e = qobject_cast<const QPlainTextEdit*>(w)) return !e->isReadOnly();
    if (auto* c = qobject_cast<const QComboBox*>(w)) return c->isEditable();
    return false;
}

// Keys that move within a list or a range.
bool is_navigation(int key) {
    return one_of(key, {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_Home,
                        Qt::Key_End, Qt::Key_PageUp, Qt::Key_PageDown});
}

bool is_printable(int key) {
    // Qt reports letters by their uppercase code whatever the case typed, so this ASCII range
    // covers type-ahead search. It includes Space.
    return key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde;
}

}  // namespace

bool focus_uses_key(const QWidget* focus, int key, Qt::KeyboardModifiers mods) {
    if (!focus) return false;
    const bool plain = !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (!plain) return false;  // no control here edits with Ctrl/Alt chords the window uses
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    // Comes before the combo box test, so an editable combo claims keys as a text field does, for
    // example Delete.
    if (is_text_entry(focus)) return key != Qt::Key_Escape && !(key >= Qt::Key_F1 && key <= Qt::Key_F35);
    if (qobject_cast<const QAbstractSlider*>(focus)) return is_navigation(key);
    if (qobject_cast<const QComboBox*>(focus))
        return key == Qt::Key_Space || enter || is_navigation(key) || is_printable(key);
    if (qobject_cast<const QAbstractItemView*>(focus))
        return enter || is_navigation(key) || is_printable(key);
    if (auto* b = qobject_cast<const QAbstractButton*>(focus)) {
        if (key == Qt::Key_Space || key == Qt::Key_Select || enter) return true;
        // Arrows move between the buttons of an exclusive group.
        return (qobject_cast<const QRadioButton*>(b) || b->autoExclusive()) && is_navigation(key);
    }
    return false;
}

bool is_value_control(const QWidget* w) {
    // QScrollBar derives from QAbstractSlider, so it must be ruled out before the test below.
    if (qobject_cast<const QScrollBar*>(w)) return false;  // a scroll bar is there to be wheeled
    return qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QComboBox*>(w);
}

void wheel_needs_focus(QWidget* w) {
    if (w && is_value_control(w)) w->setFocusPolicy(Qt::StrongFocus);
}

void wheel_needs_focus_inside(QWidget* root) {
    if (!root) return;
    // Searches all depths but not `root` itself, and only widgets that exist now; ones added later
    // need another call.
    for (QWidget* w : root->findChildren<QWidget*>()) wheel_needs_focus(w);
}

}  // namespace ui
