// The region overlay: a transparent widget over the player's canvas on which
// the user draws, selects, resizes, moves and deletes removal boxes. Boxes are
// kept in source-video pixels; the widget maps them through the letterbox.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "core/base/region.h"
#include "ui/base/records.h"

namespace ui {

// Diameter of a drawn corner handle; the pointer hits a handle within
// HANDLE_R + 3 px of its centre.
inline constexpr int HANDLE_R = 7;
// Smallest width and height, in widget pixels, of a newly drawn box.
inline constexpr int MIN_BOX = 6;

// How a source of src_w x src_h is shown letterboxed in dst_w x dst_h.
struct Letterbox {
    double offset_x = 0.0;
    double offset_y = 0.0;
    double scale = 1.0;
};

// Any size of 0 or less gives the identity mapping (no offset, scale 1).
Letterbox fit_letterbox(double src_w, double src_h, double dst_w, double dst_h);
QPointF video_to_widget(double x, double y, double video_w, double video_h, double widget_w,
                        double widget_h);
// The result may lie outside the video; callers clamp it.
QPointF widget_to_video(double px, double py, double video_w, double video_h, double widget_w,
                        double widget_h);

class ROIOverlay : public QWidget {
    Q_OBJECT

public:
    explicit ROIOverlay(QWidget* parent = nullptr);

    void set_video_size(int w, int h);
    QSize video_size() const { return QSize(_video_w, _video_h); }
    // Takes a copy of the list (the same box objects); emits nothing.
    void set_regions(const RegionList& regions);
    RegionList regions() const { return _regions; }
    void set_selected(int idx);
    int selected() const { return _selected; }
    void set_editing(bool enabled);
    bool editing() const { return _editing; }
    // True when the most recently finished draw had Shift held at its press or
    // release: the owner then keeps every box instead of only the new one.
    bool last_draw_added() const { return _last_draw_added; }
    // Removes the selected box and reports it; false when nothing is selected.
    bool delete_selected();

    // Widget rectangle of a box and its handle centres ("tl", "tr", "bl", "br").
    QRectF widget_rect(const core::Region& r) const;

Q_SIGNALS:
    void sig_regions_changed(ui::RegionList regions);
    void sig_selected(int idx);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class DragKind { none, draw, resize, move };
    enum Corner { TL, TR, BL, BR };
    struct Drag {
        DragKind kind = DragKind::none;
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // draw: start and current point (video px)
        Corner corner = BR;                     // resize
        core::Region origin;                    // resize and move: the box at the press
        bool shift = false;                     // draw: Shift held at the press
    };

    QPointF _to_video(const QPointF& p) const;
    QPointF _to_widget(double x, double y) const;
    bool _has_selection() const { return _selected >= 0 && _selected < int(_regions.size()); }
    int _handle_at(const QPointF& p) const;  // corner index or -1
    bool _inside_selected(const QPointF& p) const;
    void _resize_to(double vx, double vy);
    void _move_to(double vx, double vy);
    void _finish_draw(const Drag& d, bool shift);

    RegionList _regions;
    int _selected = -1;
    int _video_w = 0;
    int _video_h = 0;
    Drag _drag;
    bool _editing = true;
    bool _last_draw_added = false;
};

}  // namespace ui

Q_DECLARE_METATYPE(ui::RegionList)
