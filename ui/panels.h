// The parameter panels of the left column share a base: one argument-less
// `changed()` signal and the helpers that build their common controls.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QSlider;

namespace ui {

// The look of the feature switches (check boxes) of both panels.
inline constexpr char _ENABLE_STYLE[] = "font-weight:600; color:#6aa3ff; background:transparent;";

// A horizontal slider with a label that shows its value, in a transparent row.
struct SliderRow {
    QWidget* container = nullptr;
    QSlider* slider = nullptr;
    QLabel* label = nullptr;
};
SliderRow _slider_row(int slider_min, int slider_max, int value);

class BasePanel : public QWidget {
    Q_OBJECT

public:
    explicit BasePanel(QWidget* parent = nullptr);

Q_SIGNALS:
    void changed();

protected:
    // Every value change of a panel's controls ends here, whatever it carries.
    template <typename... Args>
    void _emit(Args&&...) {
        Q_EMIT changed();
    }
    QCheckBox* _make_enable_box(const QString& text, bool default_checked);
};

}  // namespace ui
