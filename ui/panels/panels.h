// The removal panel (switch, mode, strength, apply-to-all, one row per box of
// the current video, the 5-second preview button) and the pieces the
// add-watermark panel shares with it: the panel base class and the slider row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QFrame>
#include <QWidget>

#include "core/repair/remover.h"
#include "ui/base/records.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QVBoxLayout;

namespace ui {

// The look of the feature switches (check boxes) of both parameter panels.
inline constexpr char _ENABLE_STYLE[] = "font-weight:600; color:#6aa3ff; background:transparent;";

struct SliderRow {
    QWidget* container;
    QSlider* slider;
    QLabel* label;  // shows the slider's value, follows every change
};
// A horizontal slider with the given range and value beside a 36-pixel label of its value.
SliderRow _slider_row(int slider_min, int slider_max, int value);

// Base of both parameter panels: one argument-less `changed()` signal for every
// edit, and a style-sheet background (the theme makes it transparent).
class BasePanel : public QWidget {
    Q_OBJECT

public:
    explicit BasePanel(QWidget* parent = nullptr);

Q_SIGNALS:
    void changed();

protected:
    // Emits `changed`, whatever the signal it is connected to carries.
    template <typename... Args>
    void _emit(const Args&...) {
        Q_EMIT changed();
    }
    QCheckBox* _make_enable_box(const QString& text, bool checked_by_default);
};

// One box of the current video: title, Locate and remove buttons, its
// coordinates and its time span (whole video, or a custom start and end).
class RegionRow : public QFrame {
    Q_OBJECT

public:
    RegionRow(int index, std::shared_ptr<core::Region> region, QWidget* parent = nullptr);

    // Shows the region's current coordinates.
    void refresh_coords();
    // Sets the "selected" property and re-applies the style sheet.
    void set_selected(bool selected);
    // Takes a new position in the list and renames the title after it.
    void set_index(int index);

    // The box shown; shared with the region map and the overlay.
    std::shared_ptr<core::Region> region;
    int _index = 0;

    QLabel* lbl_title = nullptr;
    QPushButton* btn_locate = nullptr;
    QPushButton* btn_remove = nullptr;
    QLabel* lbl_coords = nullptr;
    QComboBox* cmb_time = nullptr;  // item data "full" or "custom"
    QDoubleSpinBox* spn_start = nullptr;
    QLabel* lbl_arrow = nullptr;
    QDoubleSpinBox* spn_end = nullptr;

Q_SIGNALS:
    void sig_remove(ui::RegionRow* row);
    void sig_focus(ui::RegionRow* row);
    void sig_time_changed(ui::RegionRow* row);

private:
    bool _custom() const;
    void _apply_time_mode();
    void _write_span();
};

// What the removal panel hands to a run.
struct RemoveSettings {
    bool enabled = true;
    std::string mode;  // "smart_fill", "blur" or "mosaic"
    int strength = 60;
    bool apply_all = true;
};

class RemovePanel : public BasePanel {
    Q_OBJECT

public:
    explicit RemovePanel(QWidget* parent = nullptr);

    // Rebuilds every row from the list; emits nothing.
    void set_regions(const RegionList& regions);
    // Appends a row for the region, numbered after the existing ones.
    void add_region(std::shared_ptr<core::Region> region);
    // Removes the row at idx and renumbers the rest; out-of-range indexes are
    // ignored. Emits nothing.
    void remove_region_at(int idx);
    void update_row_coords(int idx);
    // Points the existing rows at the boxes of the same index and refreshes
    // their coordinates without rebuilding them, so an edited spin box keeps its focus.
    void update_all_coords(const RegionList& regions);
    // Selects idx when it is a row index, else nothing.
    void set_selected(int idx);
    int selected() const { return _selected; }

    bool is_enabled() const;
    std::string mode() const;
    RemoveSettings collect() const;

    QCheckBox* chk_enable = nullptr;
    QRadioButton* rb_smart = nullptr;
    QRadioButton* rb_blur = nullptr;
    QRadioButton* rb_mosaic = nullptr;
    QButtonGroup* mode_group = nullptr;
    QSlider* sld_strength = nullptr;
    QLabel* lbl_strength_value = nullptr;
    QCheckBox* chk_apply_all = nullptr;
    QPushButton* btn_preview5 = nullptr;
    QPushButton* btn_detect = nullptr;  // finds the current video's marks by itself
    std::vector<RegionRow*> _rows;

Q_SIGNALS:
    void sig_preview5_clicked();
    void sig_detect_clicked();
    void sig_row_removed(int index);
    void sig_row_focus(int index);

private:
    RegionRow* _make_row(int index, std::shared_ptr<core::Region> region);
    int _row_index(const RegionRow* row) const;
    void _on_row_remove(RegionRow* row);
    void _on_row_focus(RegionRow* row);

    QVBoxLayout* _rows_layout = nullptr;  // rows go before its trailing stretch
    int _selected = -1;
};

}  // namespace ui
