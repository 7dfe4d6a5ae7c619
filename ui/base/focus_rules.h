// The rule shared by the window's shortcuts and the mouse wheel: a control
// with the focus keeps the keys it uses, and a value control takes wheel turns
// only while it has the focus (otherwise the panel under it scrolls).
#pragma once

#include <Qt>

class QWidget;

namespace ui {

// True when `focus` uses `key` (pressed with `mods`) itself, so a window
// shortcut on the same key must leave it alone. Null uses nothing.
bool focus_uses_key(const QWidget* focus, int key, Qt::KeyboardModifiers mods);

// True for sliders, spin boxes and combo boxes: the controls a wheel turn changes.
bool is_value_control(const QWidget* w);

// A value control: Tab and a click give it the focus, a wheel turn does not.
void wheel_needs_focus(QWidget* w);
// The same for every value control inside `root`.
void wheel_needs_focus_inside(QWidget* root);

}  // namespace ui
