// A transparent layer over the player's canvas that shows the text and image
// watermarks where they will land on the video and lets the user move, scale
// and rotate them. Positions and sizes are fractions of the video size.
#pragma once

#include <array>
#include <map>
#include <optional>

#include <QColor>
#include <QPixmap>
#include <QPointF>
#include <QString>
#include <QWidget>

namespace ui {

class WatermarkOverlay : public QWidget {
    Q_OBJECT

public:
    static inline const QColor ACCENT{76, 141, 255};
    static inline const QColor FRAME_IDLE{255, 255, 255, 70};
    static constexpr double HANDLE_R = 6;          // drawn handle radius, px
    static constexpr double ROT_HANDLE_DIST = 26;  // centre to rotation handle, px
    static constexpr double HIT_TOL = 10;          // half side of a handle's hit square, px
    static constexpr double MIN_FACTOR = 0.05;     // smallest scale factor of one drag
    static constexpr double MIN_START_DIST = 8.0;  // start distance of a scale drag, px
    // Hit-test order: the image is drawn over the text, so it is hit first.
    static inline const char* const _HIT_ORDER[] = {"image", "text"};

    // Where and how a layer is drawn.
    struct Geom {
        double fx = 0.5, fy = 0.5;      // centre, fractions of the video size
        double w_frac = 0, h_frac = 0;  // unrotated size, fractions of the video size
        double angle = 0;               // degrees, positive = clockwise on screen
    };
    enum class Mode { None, Move, Resize, Rotate };

    explicit WatermarkOverlay(QWidget* parent = nullptr);

    void set_video_size(int w, int h);
    void set_editing(bool enabled);
    // A null pixmap removes the kind's picture and geometry (and its selection).
    void set_pixmap(const QString& kind, const std::optional<QPixmap>& pm);
    void set_geom(const QString& kind, double fx, double fy, double w_frac, double h_frac,
                  double angle);
    void set_selected(const QString& kind);
    void clear_all();

    bool editing() const { return _editing; }
    QString selected() const { return _selected; }  // empty for none
    Mode mode() const { return _mode; }
    std::optional<Geom> geom(const QString& kind) const;
    bool has_pixmap(const QString& kind) const { return _pixmaps.count(kind) != 0; }

    // Screen geometry, for the owner and tests (widget pixels).
    QPointF layer_center(const QString& kind) const;
    // Corners top-left, top-right, bottom-right, bottom-left, turned by the angle.
    std::array<QPointF, 4> layer_corners(const QString& kind) const;
    QPointF rotation_handle(const QString& kind) const;
    // The topmost layer whose body holds the point; empty for none.
    QString layer_at(const QPointF& p) const;

Q_SIGNALS:
    void sig_selected(const QString& kind);  // empty: selection cleared
    void sig_drag_begin(const QString& kind);
    void sig_move_live(const QString& kind, double fx, double fy);
    void sig_resize_live(const QString& kind, double factor);
    void sig_rotate_live(const QString& kind, double angle);
    void sig_edit_end();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    struct Letterbox {
        double ox = 0, oy = 0, scale = 1;
    };
    Letterbox _letterbox() const;
    bool _drawable(const QString& kind) const;
    bool _body_hit(const QString& kind, const QPointF& p) const;
    void _update_cursor(const QPointF& p);
    void _end_drag();

    int _video_w = 0, _video_h = 0;
    std::map<QString, QPixmap> _pixmaps;
    std::map<QString, Geom> _geom;
    QString _selected;
    Mode _mode = Mode::None;
    QPointF _grab;           // move: pointer minus layer centre
    QPointF _press_center;   // resize: layer centre at the press
    double _start_dist = 0;  // resize: pointer distance from the centre at the press
    bool _editing = true;
};

}  // namespace ui
