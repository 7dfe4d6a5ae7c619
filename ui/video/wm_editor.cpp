/*
 * Draws the "text" and "image" watermark layers over the video and turns mouse drags into new
 * positions, sizes and angles. A layer needs both a pixmap and a Geom, which holds its centre and
 * size as fractions of the video and its angle in degrees, clockwise on screen. Drawing and hit
 * tests go through the same letterbox mapping, so they agree at whatever size the widget has. A
 * press chooses the drag mode, moves apply it and a release ends it, with signals for each stage.
 * Moving and rotating update the stored Geom directly; resizing just reports a factor, and the
 * size changes when set_geom is called.
 */
#include "ui/video/wm_editor.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

#include "ui/video/roi_editor.h"

namespace ui {

namespace {

// The letterbox mapping with its offsets and scale worked out once.
QPointF mapped_to_widget(double x, double y, double ox, double oy, double scale) {
    return {ox + x * scale, oy + y * scale};
}

// Exact inverse of mapped_to_widget: with an offset of 10 and a scale of 0.5, video x 100 maps to
// 10 + 50 = 60, and (60 - 10) / 0.5 gives 100 again. The scale must not be 0.
QPointF mapped_to_video(const QPointF& p, double ox, double oy, double scale) {
    return {(p.x() - ox) / scale, (p.y() - oy) / scale};
}

constexpr double DEG = M_PI / 180.0;

// The hit area is a square reaching HIT_TOL to each side of the handle, edges included.
bool near(const QPointF& p, const QPointF& h) {
    return std::abs(p.x() - h.x()) <= WatermarkOverlay::HIT_TOL &&
           std::abs(p.y() - h.y()) <= WatermarkOverlay::HIT_TOL;
}

}  // namespace

WatermarkOverlay::WatermarkOverlay(QWidget* parent) : QWidget(parent) {
    // Without tracking, move events come only while a button is held, and _update_cursor could not
    // react to hovering. Click focus lets keyPressEvent receive Escape.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

WatermarkOverlay::Letterbox WatermarkOverlay::_letterbox() const {
    // Worked out afresh on each call from the current widget size, so there is no stored mapping
    // to update after a resize.
    const ui::Letterbox lb = fit_letterbox(_video_w, _video_h, width(), height());
    return {lb.offset_x, lb.offset_y, lb.scale};
}

void WatermarkOverlay::set_video_size(int w, int h) {
    _video_w = w;
    _video_h = h;
    update();
}

void WatermarkOverlay::set_editing(bool enabled) {
    _editing = enabled;
    // Drops a drag in progress, so later moves no longer change the layer. sig_edit_end is left to
    // the button release.
    if (!enabled) _end_drag();
    update();
}

// A new pixmap leaves the layer's geometry alone; passing nothing removes the pixmap, the geometry
// and, if it was this layer, the selection.
void WatermarkOverlay::set_pixmap(const QString& kind, const std::optional<QPixmap>& pm) {
    if (pm) {
        _pixmaps[kind] = *pm;
    } else {
        _pixmaps.erase(kind);
        _geom.erase(kind);
        if (_selected == kind) _selected.clear();
    }
    update();
}

void WatermarkOverlay::set_geom(const QString& kind, double fx, double fy, double w_frac,
                                double h_frac, double angle) {
    // May come before the pixmap: the layer stays undrawn until both are there. Values are stored
    // as given, without clamping.
    _geom[kind] = Geom{fx, fy, w_frac, h_frac, angle};
    update();
}

void WatermarkOverlay::set_selected(const QString& kind) {
    // A kind without a pixmap clears the selection. No signal is sent, unlike for a selection made
    // with the mouse.
    _selected = has_pixmap(kind) ? kind : QString();
    update();
}

void WatermarkOverlay::clear_all() {
    _pixmaps.clear();
    _geom.clear();
    _selected.clear();
    update();
}

std::optional<WatermarkOverlay::Geom> WatermarkOverlay::geom(const QString& kind) const {
    const auto it = _geom.find(kind);
    if (it == _geom.end()) return std::nullopt;
    return it->second;
}

QPointF WatermarkOverlay::layer_center(const QString& kind) const {
    const Geom g = geom(kind).value_or(Geom{});
    const Letterbox lb = _letterbox();
    return mapped_to_widget(g.fx * _video_w, g.fy * _video_h, lb.ox, lb.oy, lb.scale);
}

// Returns the corners in widget pixels, in the order top left, top right, bottom right, bottom
// left of the unrotated layer. paintEvent relies on that order to join neighbours and to find the
// top edge. An unknown kind falls back to a default Geom.
std::array<QPointF, 4> WatermarkOverlay::layer_corners(const QString& kind) const {
    const Geom g = geom(kind).value_or(Geom{});
    const Letterbox lb = _letterbox();
    const QPointF c = layer_center(kind);
    // Half the layer's width on screen: a fraction of 0.25 of a 1920 px video at scale 0.5 gives
    // 480 * 0.5 / 2 = 120.
    const double hw = g.w_frac * _video_w * lb.scale / 2;
    const double hh = g.h_frac * _video_h * lb.scale / 2;
    const double ca = std::cos(g.angle * DEG), sa = std::sin(g.angle * DEG);
    const double offsets[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    std::array<QPointF, 4> out;
    for (int i = 0; i < 4; ++i) {
        const double dx = offsets[i][0], dy = offsets[i][1];
        // As y grows downwards, a positive angle turns clockwise: at 90 degrees the top left
        // offset (-hw, -hh) becomes (hh, -hw), now at the top right.
        out[static_cast<std::size_t>(i)] = {c.x() + dx * ca - dy * sa, c.y() + dx * sa + dy * ca};
    }
    return out;
}

QPointF WatermarkOverlay::rotation_handle(const QString& kind) const {
    const Geom g = geom(kind).value_or(Geom{});
    const QPointF c = layer_center(kind);
    // Measured from the centre, not the edge, and in widget pixels, so layer size and zoom do not
    // change the distance. At 0 degrees the handle is straight above the centre, at 90 degrees to
    // its right.
    return {c.x() + std::sin(g.angle * DEG) * ROT_HANDLE_DIST,
            c.y() - std::cos(g.angle * DEG) * ROT_HANDLE_DIST};
}

bool WatermarkOverlay::_drawable(const QString& kind) const {
    return _geom.count(kind) && _pixmaps.count(kind);
}

// Turns the point by the opposite angle about the centre, so a rotated layer can be tested as an
// upright box. Points on the edge count as hits.
bool WatermarkOverlay::_body_hit(const QString& kind, const QPointF& p) const {
    const Geom g = geom(kind).value_or(Geom{});
    const Letterbox lb = _letterbox();
    const QPointF c = layer_center(kind);
    const double hw = g.w_frac * _video_w * lb.scale / 2;
    const double hh = g.h_frac * _video_h * lb.scale / 2;
    const double dx = p.x() - c.x(), dy = p.y() - c.y();
    const double a = -g.angle * DEG;  // back into the layer's own axes
    const double lx = dx * std::cos(a) - dy * std::sin(a);
    const double ly = dx * std::sin(a) + dy * std::cos(a);
    return std::abs(lx) <= hw && std::abs(ly) <= hh;
}

QString WatermarkOverlay::layer_at(const QPointF& p) const {
    // Where layers overlap, the first hit in _HIT_ORDER wins.
    for (const char* k : _HIT_ORDER) {
        const QString kind = QLatin1String(k);
        if (_drawable(kind) && _body_hit(kind, p)) return kind;
    }
    return {};
}

void WatermarkOverlay::paintEvent(QPaintEvent*) {
    if (_video_w == 0 && _video_h == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const Letterbox lb = _letterbox();
    // Painted in this order, the image layer covers the text layer where they overlap.
    for (const char* k : {"text", "image"}) {
        const QString kind = QLatin1String(k);
        if (!_drawable(kind)) continue;
        const Geom& g = _geom.at(kind);
        const double w_view = g.w_frac * _video_w * lb.scale;
        const double h_view = g.h_frac * _video_h * lb.scale;
        const QPointF c = layer_center(kind);
        p.save();
        p.translate(c);
        p.rotate(g.angle);
        // At least 1x1, since scaling to an empty size would give a null pixmap.
        const QSize fit(static_cast<int>(std::max(1.0, w_view)),
                        static_cast<int>(std::max(1.0, h_view)));
        p.drawPixmap(QPointF(-w_view / 2, -h_view / 2),
                     _pixmaps.at(kind).scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        // The corners and the handle are already rotated widget coordinates, so the painter must
        // be back in its plain state before they are drawn.
        p.restore();
        if (!_editing) continue;
        const auto corners = layer_corners(kind);
        if (kind == _selected) {
            p.setPen(QPen(ACCENT, 1.6));
            p.setBrush(Qt::NoBrush);
            for (std::size_t i = 0; i < 4; ++i) p.drawLine(corners[i], corners[(i + 1) % 4]);
            p.setPen(QPen(Qt::white, 1));
            p.setBrush(ACCENT);
            for (const QPointF& c4 : corners) p.drawEllipse(c4, HANDLE_R, HANDLE_R);
            const QPen stem(ACCENT, 1.4);
            p.setPen(stem);
            const QPointF top_mid = (corners[0] + corners[1]) / 2;
            const QPointF handle = rotation_handle(kind);
            p.drawLine(top_mid, handle);
            p.setBrush(ACCENT);
            p.drawEllipse(handle, HANDLE_R, HANDLE_R);
        } else {
            p.setPen(QPen(FRAME_IDLE, 1, Qt::DashLine));
            p.setBrush(Qt::NoBrush);
            p.drawPolygon(corners.data(), 4);
        }
    }
}

void WatermarkOverlay::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !_editing || (_video_w == 0 && _video_h == 0)) {
        QWidget::mousePressEvent(e);
        return;
    }
    const QPointF pos = e->position();
    // The selected layer is tried before layer_at, so its handles work even outside its body or
    // over another layer. Rotation handle, corners and body are tested in that order, which
    // decides where their areas overlap.
    if (!_selected.isEmpty() && _geom.count(_selected)) {
        if (near(pos, rotation_handle(_selected))) {
            _mode = Mode::Rotate;
            Q_EMIT sig_drag_begin(_selected);
            return;
        }
        for (const QPointF& corner : layer_corners(_selected)) {
            if (!near(pos, corner)) continue;
            _mode = Mode::Resize;
            _press_center = layer_center(_selected);
            // The lower bound keeps mouseMoveEvent from dividing by a distance near zero when the
            // layer is tiny.
            _start_dist = std::max(MIN_START_DIST, std::hypot(pos.x() - _press_center.x(),
                                                              pos.y() - _press_center.y()));
            Q_EMIT sig_drag_begin(_selected);
            return;
        }
        if (_body_hit(_selected, pos)) {
            _mode = Mode::Move;
            // Remembers where inside the layer it was grabbed, so the centre does not jump to the
            // pointer on the first move.
            _grab = pos - layer_center(_selected);
            Q_EMIT sig_drag_begin(_selected);
            return;
        }
    }
    const QString hit = layer_at(pos);
    if (hit.isEmpty()) return;  // empty space keeps the selection
    _selected = hit;
    Q_EMIT sig_selected(hit);
    // The press that selects a layer also starts moving it, so no second click is needed.
    _mode = Mode::Move;
    _grab = pos - layer_center(hit);
    Q_EMIT sig_drag_begin(hit);
    update();
}

void WatermarkOverlay::mouseMoveEvent(QMouseEvent* e) {
    const QPointF pos = e->position();
    if (_mode == Mode::None || _selected.isEmpty()) {
        _update_cursor(pos);
        return;
    }
    const auto it = _geom.find(_selected);
    if (it == _geom.end()) return;
    Geom& g = it->second;
    const Letterbox lb = _letterbox();
    if (_mode == Mode::Move) {
        const QPointF v = mapped_to_video(pos - _grab, lb.ox, lb.oy, lb.scale);
        // Clamping applies to the centre, so a layer may hang over the edge of the video but its
        // centre stays inside.
        g.fx = std::clamp(v.x() / _video_w, 0.0, 1.0);
        g.fy = std::clamp(v.y() / _video_h, 0.0, 1.0);
        Q_EMIT sig_move_live(_selected, g.fx, g.fy);
    } else if (_mode == Mode::Resize) {
        const double d = std::hypot(pos.x() - _press_center.x(), pos.y() - _press_center.y());
        // The factor is relative to the press, not to the previous move: pressed 50 px from the
        // centre and now at 75 px gives 1.5. A receiver must apply it to the size the layer had at
        // sig_drag_begin.
        Q_EMIT sig_resize_live(_selected, std::max(MIN_FACTOR, d / _start_dist));
    } else {
        const QPointF c = layer_center(_selected);
        const double dx = pos.x() - c.x(), dy = pos.y() - c.y();
        // Exactly on the centre there is no direction, so the old angle is kept.
        if (dx != 0 || dy != 0) {
            // atan2 gives 0 for a pointer to the right, while the handle points up at 0, hence the
            // 90. Adding 180 before the remainder and taking it off afterwards brings the result
            // into -180 up to, but not including, 180: right gives 270 and then 90, straight down
            // gives 360, then 0, then -180.
            double angle = std::fmod(std::atan2(dy, dx) / DEG + 90 + 180, 360.0);
            if (angle < 0) angle += 360;
            angle -= 180;
            g.angle = angle;
            Q_EMIT sig_rotate_live(_selected, angle);
        }
    }
    update();
}

void WatermarkOverlay::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || _mode == Mode::None) {
        QWidget::mouseReleaseEvent(e);
        return;
    }
    // The drag state is reset before the signal, so a handler already finds the overlay idle.
    _end_drag();
    Q_EMIT sig_edit_end();
}

void WatermarkOverlay::keyPressEvent(QKeyEvent* e) {
    // With nothing selected, Escape goes on to the base class, so a parent can still use it.
    if (e->key() == Qt::Key_Escape && !_selected.isEmpty()) {
        _selected.clear();
        Q_EMIT sig_selected(QString());
        update();
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

void WatermarkOverlay::_end_drag() {
    _mode = Mode::None;
    _grab = {};
    _press_center = {};
    _start_dist = 0;
}

// Tests in the same order as mousePressEvent, so the cursor announces what a press at this point
// would start. Change the two together.
void WatermarkOverlay::_update_cursor(const QPointF& p) {
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (!_selected.isEmpty() && _geom.count(_selected)) {
        const auto corners = layer_corners(_selected);
        if (near(p, rotation_handle(_selected)))
            shape = Qt::CrossCursor;
        else if (std::any_of(corners.begin(), corners.end(),
                             [&](const QPointF& c) { return near(p, c); }))
            shape = Qt::SizeFDiagCursor;
        else if (_body_hit(_selected, p))
            shape = Qt::SizeAllCursor;
    }
    // Reached with the arrow when the selected layer was not hit; another layer under the pointer
    // can still be grabbed and moved.
    if (shape == Qt::ArrowCursor && !layer_at(p).isEmpty()) shape = Qt::SizeAllCursor;
    setCursor(shape);
}

}  // namespace ui
