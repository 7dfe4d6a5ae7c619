// The add-watermark page of the left column: a text and an image (logo)
// watermark, each with its own switch, look and position, collected into the
// engine's add-watermark settings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <QString>

#include "core/watermark/fonts.h"
#include "core/watermark/watermark.h"
#include "ui/panels/panels.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QSpinBox;

namespace ui {

class ColorButton;
class PositionGrid;

// Longest text watermark, in Unicode code points.
inline constexpr int MAX_WM_CHARS = 100;

// Where one layer sits: anchored at a grid cell, or a free centre from the canvas.
struct WmPosition {
    QString mode = QStringLiteral("grid");  // "grid" or "custom"
    QString key = QStringLiteral("br");
    double fx = 0.5;
    double fy = 0.9;
};

class AddWatermarkPanel : public BasePanel {
    Q_OBJECT

public:
    explicit AddWatermarkPanel(const std::vector<core::FontEntry>& fonts,
                               QWidget* parent = nullptr);

    // Written back from the canvas while the user drags; none emits `changed`.
    void set_pos(const QString& kind, double fx, double fy);
    void set_size(const QString& kind, double value);
    void set_rotation(const QString& kind, double deg);

    // The text size percentage for "text", the image width percentage otherwise.
    int snapshot_size(const QString& kind) const;
    WmPosition pos_state(const QString& kind) const;
    bool text_active() const;
    bool image_active() const;
    bool is_enabled() const { return text_active() || image_active(); }
    core::AddWatermarkSettings collect() const;
    // Loads a record into the controls (the inverse of collect) without emitting
    // `changed`. A font path not in the list leaves the font choice alone; the
    // switches take each entry's "enabled".
    void apply(const core::AddWatermarkSettings& settings);

    // Controls, public for the window (feature switching) and tests.
    QCheckBox* chk_text = nullptr;
    QPlainTextEdit* edt_text = nullptr;
    QComboBox* cmb_font = nullptr;
    QSpinBox* spin_text_size = nullptr;
    ColorButton* btn_text_color = nullptr;
    QSlider* sld_text_opacity = nullptr;
    QSpinBox* spin_text_rotation = nullptr;
    PositionGrid* grid_text = nullptr;
    QCheckBox* chk_image = nullptr;
    QLineEdit* edt_image = nullptr;
    QPushButton* btn_pick = nullptr;
    QPushButton* btn_clear = nullptr;
    QSlider* sld_image_scale = nullptr;
    QLabel* lbl_image_scale = nullptr;
    QSlider* sld_image_opacity = nullptr;
    QSpinBox* spin_image_rotation = nullptr;
    PositionGrid* grid_image = nullptr;

    // The font-list index selected at start: the last file named msyh (any case,
    // any extension), else an installed font that draws Chinese, else the first.
    static int _default_font_index(const std::vector<core::FontEntry>& fonts);

private:
    void _on_text_changed();
    void _on_grid(const QString& kind, const QString& key);
    void _browse();
    void _clear_image();
    WmPosition& _pos_of(const QString& kind);

    std::map<QString, WmPosition> _pos;
};

}  // namespace ui
