#include "ui/video/roi_editor.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace ui {

namespace {

const QColor SELECTED_PEN("#4c8dff");
const QColor OTHER_PEN("#38c1c9");
constexpr double HIT_RADIUS = HANDLE_R + 3;

}  // namespace

Letterbox fit_letterbox(double src_w, double src_h, double dst_w, double dst_h) {
    if (src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return {};
    const double scale = std::min(dst_w / src_w, dst_h / src_h);
    return {(dst_w - src_w * scale) / 2.0, (dst_h - src_h * scale) / 2.0, scale};
}

QPointF video_to_widget(double x, double y, double video_w, double video_h, double widget_w,
                        double widget_h) {
    const Letterbox lb = fit_letterbox(video_w, video_h, widget_w, widget_h);
    return {lb.offset_x + x * lb.scale, lb.offset_y + y * lb.scale};
}

QPointF widget_to_video(double px, double py, double video_w, double video_h, double widget_w,
                        double widget_h) {
    const Letterbox lb = fit_letterbox(video_w, video_h, widget_w, widget_h);
    if (lb.scale <= 0) return {0.0, 0.0};
    return {(px - lb.offset_x) / lb.scale, (py - lb.offset_y) / lb.scale};
}

ROIOverlay::ROIOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::CrossCursor);
}

void ROIOverlay::set_video_size(int w, int h) {
    _video_w = w;
    _video_h = h;
    update();
}

void ROIOverlay::set_regions(const RegionList& regions) {
    _regions = regions;
    if (_selected >= int(_regions.size())) _selected = -1;
    // A resize or move in progress refers to the selected box; without one it ends.
    if (!_has_selection() && _drag.kind != DragKind::draw) _drag = {};
    update();
}

void ROIOverlay::set_selected(int idx) {
    const int next = (idx >= 0 && idx < int(_regions.size())) ? idx : -1;
    if (next != _selected && _drag.kind != DragKind::draw) _drag = {};
    _selected = next;
    update();
}

void ROIOverlay::set_editing(bool enabled) {
    _editing = enabled;
    if (!enabled) _drag = {};
    update();
}

bool ROIOverlay::delete_selected() {
    if (!_has_selection()) return false;
    _regions.erase(_regions.begin() + _selected);
    _selected = -1;
    if (_drag.kind != DragKind::draw) _drag = {};
    Q_EMIT sig_selected(-1);
    Q_EMIT sig_regions_changed(_regions);
    update();
    return true;
}

QPointF ROIOverlay::_to_video(const QPointF& p) const {
    return widget_to_video(p.x(), p.y(), _video_w, _video_h, width(), height());
}

QPointF ROIOverlay::_to_widget(double x, double y) const {
    return video_to_widget(x, y, _video_w, _video_h, width(), height());
}

QRectF ROIOverlay::widget_rect(const core::Region& r) const {
    return QRectF(_to_widget(r.x, r.y), _to_widget(double(r.x) + r.w, double(r.y) + r.h));
}

int ROIOverlay::_handle_at(const QPointF& p) const {
    if (!_has_selection()) return -1;
    const QRectF rc = widget_rect(*_regions[_selected]);
    const std::array<QPointF, 4> centres = {rc.topLeft(), rc.topRight(), rc.bottomLeft(),
                                            rc.bottomRight()};
    for (int i = 0; i < 4; ++i) {
        const QPointF d = centres[i] - p;
        if (d.x() * d.x() + d.y() * d.y() <= HIT_RADIUS * HIT_RADIUS) return i;
    }
    return -1;
}

bool ROIOverlay::_inside_selected(const QPointF& p) const {
    return _has_selection() && widget_rect(*_regions[_selected]).contains(p);
}

void ROIOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !_editing || _video_w <= 0 || _video_h <= 0) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF pos = event->position();
    const QPointF v = _to_video(pos);
    if (const int corner = _handle_at(pos); corner >= 0) {
        _drag = {};
        _drag.kind = DragKind::resize;
        _drag.corner = static_cast<Corner>(corner);
        _drag.origin = *_regions[_selected];
        return;
    }
    if (_inside_selected(pos)) {
        _drag = {};
        _drag.kind = DragKind::move;
        _drag.x0 = v.x();
        _drag.y0 = v.y();
        _drag.origin = *_regions[_selected];
        return;
    }
    _drag = {};
    _drag.kind = DragKind::draw;
    _drag.x0 = _drag.x1 = v.x();
    _drag.y0 = _drag.y1 = v.y();
    _drag.shift = event->modifiers().testFlag(Qt::ShiftModifier);
    _selected = -1;
    Q_EMIT sig_selected(-1);
    update();
}

void ROIOverlay::mouseMoveEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    if (_drag.kind == DragKind::none) {
        if (!_editing)
            setCursor(Qt::CrossCursor);
        else if (_handle_at(pos) >= 0)
            setCursor(Qt::SizeFDiagCursor);
        else if (_inside_selected(pos))
            setCursor(Qt::SizeAllCursor);
        else
            setCursor(Qt::CrossCursor);
        return;
    }
    const QPointF raw = _to_video(pos);
    if (_drag.kind == DragKind::move) {
        _move_to(raw.x(), raw.y());
        return;
    }
    const double vx = std::clamp(raw.x(), 0.0, double(_video_w));
    const double vy = std::clamp(raw.y(), 0.0, double(_video_h));
    if (_drag.kind == DragKind::draw) {
        _drag.x1 = vx;
        _drag.y1 = vy;
        update();
    } else {
        _resize_to(vx, vy);
    }
}

void ROIOverlay::_resize_to(double vx, double vy) {
    if (!_has_selection()) return;
    const core::Region& o = _drag.origin;
    double nx = o.x, ny = o.y, nw = 0, nh = 0;
    switch (_drag.corner) {
        case BR:
            nw = vx - o.x;
            nh = vy - o.y;
            break;
        case BL:
            nx = std::min(vx, double(o.x) + o.w - 1);
            nw = o.x + o.w - nx;
            nh = vy - o.y;
            break;
        case TR:
            ny = std::min(vy, double(o.y) + o.h - 1);
            nw = vx - o.x;
            nh = o.y + o.h - ny;
            break;
        case TL:
            nx = std::min(vx, double(o.x) + o.w - 1);
            ny = std::min(vy, double(o.y) + o.h - 1);
            nw = o.x + o.w - nx;
            nh = o.y + o.h - ny;
            break;
    }
    if (nw < 2 || nh < 2) return;
    core::Region& r = *_regions[_selected];
    r.x = core::trunc_to_int(nx);
    r.y = core::trunc_to_int(ny);
    r.w = core::trunc_to_int(nw);
    r.h = core::trunc_to_int(nh);
    update();
}

void ROIOverlay::_move_to(double vx, double vy) {
    if (!_has_selection()) return;
    const core::Region& o = _drag.origin;
    const int dx = core::trunc_to_int(vx - _drag.x0);
    const int dy = core::trunc_to_int(vy - _drag.y0);
    core::Region& r = *_regions[_selected];
    // The box keeps its size and stays wholly inside the video.
    const int nx = std::clamp(o.x + dx, 0, std::max(0, _video_w - o.w));
    const int ny = std::clamp(o.y + dy, 0, std::max(0, _video_h - o.h));
    if (nx == r.x && ny == r.y) return;
    r.x = nx;
    r.y = ny;
    update();
}

void ROIOverlay::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const Drag drag = _drag;
    _drag = {};
    if (drag.kind == DragKind::draw) {
        _finish_draw(drag, drag.shift || event->modifiers().testFlag(Qt::ShiftModifier));
    } else if (drag.kind == DragKind::resize || drag.kind == DragKind::move) {
        Q_EMIT sig_regions_changed(_regions);
    }
    update();
}

void ROIOverlay::_finish_draw(const Drag& d, bool shift) {
    const double x0 = std::min(d.x0, d.x1), y0 = std::min(d.y0, d.y1);
    const double x1 = std::max(d.x0, d.x1), y1 = std::max(d.y0, d.y1);
    _last_draw_added = shift;
    const QPointF a = _to_widget(x0, y0);
    const QPointF b = _to_widget(x1, y1);
    if (b.x() - a.x() < MIN_BOX || b.y() - a.y() < MIN_BOX) return;
    const core::Region box = core::Region(x0, y0, x1 - x0, y1 - y0).clamp(_video_w, _video_h);
    _regions.push_back(std::make_shared<core::Region>(box));
    _selected = int(_regions.size()) - 1;
    Q_EMIT sig_selected(_selected);
    Q_EMIT sig_regions_changed(_regions);
}

void ROIOverlay::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) &&
        delete_selected()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ROIOverlay::paintEvent(QPaintEvent*) {
    if (_video_w <= 0 || _video_h <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Letterbox lb = fit_letterbox(_video_w, _video_h, width(), height());
    const QColor bar(0, 0, 0, 110);
    if (lb.offset_y > 0.5) {
        p.fillRect(QRectF(0, 0, width(), lb.offset_y), bar);
        const double bottom = lb.offset_y + _video_h * lb.scale;
        p.fillRect(QRectF(0, bottom, width(), height() - bottom), bar);
    }
    if (lb.offset_x > 0.5) {
        p.fillRect(QRectF(0, 0, lb.offset_x, height()), bar);
        const double right = lb.offset_x + _video_w * lb.scale;
        p.fillRect(QRectF(right, 0, width() - right, height()), bar);
    }

    for (int i = 0; i < int(_regions.size()); ++i) {
        const bool sel = i == _selected;
        const QRectF rc = widget_rect(*_regions[i]);
        const QColor outline = sel ? SELECTED_PEN : OTHER_PEN;
        p.setPen(QPen(outline, sel ? 2.0 : 1.5));
        p.setBrush(QColor(76, 141, 255, sel ? 36 : 20));
        p.drawRect(rc);
        p.setPen(QPen(outline, 1));
        p.drawText(rc.translated(3, 1), Qt::AlignLeft | Qt::AlignTop, QString::number(i + 1));
        if (!sel) continue;
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(SELECTED_PEN);
        for (const QPointF& c : {rc.topLeft(), rc.topRight(), rc.bottomLeft(), rc.bottomRight()}) {
            p.drawEllipse(QRectF(std::trunc(c.x() - HANDLE_R / 2.0),
                                 std::trunc(c.y() - HANDLE_R / 2.0), HANDLE_R, HANDLE_R));
        }
    }

    if (_drag.kind == DragKind::draw) {
        QPen dashed(SELECTED_PEN, 1.5, Qt::DashLine);
        p.setPen(dashed);
        p.setBrush(QColor(76, 141, 255, 30));
        p.drawRect(
            QRectF(_to_widget(_drag.x0, _drag.y0), _to_widget(_drag.x1, _drag.y1)).normalized());
    }
}

}  // namespace ui
