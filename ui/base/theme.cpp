/*
 * Gives the application its look: font, style sheet, and the small images both the sheet and the
 * media buttons need. apply_theme sets the font and then the text from build_stylesheet, which
 * fills placeholders in a template with colours and image paths. Asking for an image path first
 * draws the theme images and registers them as in-memory resources, once per process.
 * make_media_icon stands apart and paints its icon directly. All the drawing uses QPixmap, so a
 * QApplication must exist before the first call.
 */
#include "ui/base/theme.h"

#include <QApplication>
#include <QBuffer>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "ui/base/memory_resources.h"

namespace ui {

namespace {

// Where the theme's images live: Qt resources registered from memory, so no
// file in a shared folder (which another account could plant or replace) is
// ever read.
constexpr char IMAGE_ROOT[] = "/clearframe-theme";

// Encodes through a QBuffer that writes straight into the local array, so no temporary file is
// involved. PNG keeps the alpha channel, which the transparent surroundings of the tick and arrows
// rely on.
QByteArray png_bytes(const QPixmap& pm) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pm.save(&buffer, "PNG");
    return bytes;
}

// Draws the tick 24 pixels square, while the style sheet's check box indicator is 16. Scaled to
// that size, the 4-pixel pen comes to about 2.7 pixels.
QPixmap draw_check() {
    QPixmap pm(24, 24);
    // A new pixmap has undefined contents, so it is cleared before the painter opens on it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(Qt::white), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    // With 2 pixels of pen on either side, these points cover 3 to 21 across and 4 to 20 down, so
    // the round ends are not clipped by the 24-pixel square.
    tick.moveTo(5, 13);
    tick.lineTo(10, 18);
    tick.lineTo(19, 6);
    p.drawPath(tick);
    // The return value is made before local objects are destroyed, so the painter is closed by
    // hand to finish with the pixmap first.
    p.end();
    return pm;
}

// Draws a filled triangle that touches all four edges of a w by h pixmap. The caller gets the
// double-density twin by passing doubled sizes, not by scaling a finished image.
QPixmap draw_arrow(int w, int h, bool down) {
    QPixmap pm(w, h);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(C_TEXT_DIM));
    // Doubles keep the tip centred at odd widths: W / 2 is 2.5 for a width of 5, where integers
    // would give 2.
    const double W = w, H = h;
    // y grows downwards. A 10x6 down arrow has corners (0,0), (10,0) and (5,6); an 8x5 up arrow
    // has (0,5), (8,5) and (4,0).
    const QPointF down_pts[] = {{0, 0}, {W, 0}, {W / 2, H}};
    const QPointF up_pts[] = {{0, H}, {W, H}, {W / 2, 0}};
    p.drawPolygon(down ? down_pts : up_pts, 3);
    p.end();
    return pm;
}

// The leading ":" tells Qt to look in its resources. It is added here and not in IMAGE_ROOT
// because registration takes the root without it.
QString image_path(const QString& file) {
    return QStringLiteral(":") + QLatin1String(IMAGE_ROOT) + QLatin1Char('/') + file;
}

// Draws every theme image once per process and registers them.
void register_theme_images() {
    // The static initialiser runs the lambda on the first call only, and C++ makes other threads
    // wait for it. The result is stored even when it is false, so a refused registration is not
    // tried again.
    static const bool done = [] {
        std::vector<std::pair<QString, QByteArray>> files{
            {QStringLiteral("check.png"), png_bytes(draw_check())}};
        // Qt's style sheets draw a box of transparent borders as a plain
        // rectangle, not as the triangle it makes in browsers, so the arrows
        // are small images too, with a double-density twin for high-density screens.
        const struct {
            // Base names, completed with ".png" or "@2x.png" below. Width and height match the
            // arrow sizes written in the style sheet, 10x6 for the combo box and 8x5 for the spin
            // boxes, so change both together.
            const char* name;
            int w, h;
            bool down;
        } arrows[] = {
            {"combo_down", 10, 6, true}, {"spin_up", 8, 5, false}, {"spin_down", 8, 5, true}};
        // Three arrows at two densities make six files, seven with the tick.
        for (const auto& a : arrows) {
            const QString name = QString::fromLatin1(a.name);
            files.emplace_back(name + QStringLiteral(".png"),
                               png_bytes(draw_arrow(a.w, a.h, a.down)));
            // Qt picks the "@2x" file by itself when the screen's pixel ratio calls for it, so the
            // style sheet names only the plain one. The combo arrow's twin is 20x12 pixels.
            files.emplace_back(name + QStringLiteral("@2x.png"),
                               png_bytes(draw_arrow(2 * a.w, 2 * a.h, a.down)));
        }
        // Should Qt refuse the bundle, checked boxes show their colour without a tick.
        return register_memory_resources(QLatin1String(IMAGE_ROOT), files);
    }();
    (void)done;
}

}  // namespace

QString _ensure_check_icon() {
    register_theme_images();
    return image_path(QStringLiteral("check.png"));
}

// Takes a base name without extension, which must be one from the arrow table. Any other name
// still yields a path, but one with no image behind it.
QString _ensure_arrow_icon(const QString& name) {
    register_theme_images();
    return image_path(name + QStringLiteral(".png"));
}

// The region rows' seconds boxes are QDoubleSpinBox, which no QSpinBox rule
// reaches; without rules of their own they keep the light system look under
// the theme's light text.
// Style sheets match a class in a namespace by its name with "::" spelled "--":
// the parameter panels' base class is ui::BasePanel, hence "ui--BasePanel".
QString build_stylesheet() {
    const QString check = _ensure_check_icon();
    // A template, not finished CSS: the C_ names and the quoted CHECK_PATH and ARROW_ words are
    // plain text here and are replaced after the literal. Selectors with [cssClass=...] or
    // [selected=...] match dynamic properties; Qt does not re-evaluate them when the property
    // changes on a styled widget, so the widget must be polished again. The radio button's dot is
    // a radial gradient whose narrow step from 0.45 to 0.55 of the radius gives it a soft edge.
    QString css = QStringLiteral(R"CSS(
QWidget { color: C_TEXT; font-family: "Segoe UI", "Microsoft YaHei UI", "PingFang SC", "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif; font-size: 13px; }
QMainWindow, QDialog, QMessageBox { background: C_BG; }
QStatusBar { background: C_BG_TOP; color: C_TEXT_DIM; border-top: 1px solid #30343a; }
QToolTip { background: #33373d; color: C_TEXT; border: 1px solid C_BORDER_LT; padding: 6px 8px; }
QSplitter::handle { background: #1a1c1f; }
QSplitter::handle:horizontal { width: 2px; }
QSplitter::handle:vertical { height: 2px; }
#TopBar { background: C_BG_TOP; border-bottom: 1px solid #30343a; }
#LeftPanel { background: C_PANEL; border-right: 1px solid #30343a; }
#ThumbArea { background: C_PANEL; border-top: 1px solid #30343a; }
#PanelTitle { color: C_TEXT_DIM; font-size: 12px; font-weight: 600; letter-spacing: 1px; padding: 2px 4px; }
QPushButton { background: C_CARD; border: 1px solid C_BORDER_LT; border-radius: 6px; padding: 7px 14px; }
QPushButton:hover { background: #3a3f46; border-color: #596069; }
QPushButton:pressed { background: #2b2f34; }
QPushButton:disabled { background: #2a2d31; color: #6d7278; border-color: #363a40; }
QPushButton:checked { background: C_ACCENT_D; border-color: C_ACCENT_D; color: #fff; }
QPushButton[cssClass="primary"] { background: C_ACCENT_D; border: 1px solid C_ACCENT_D; color: #ffffff; font-weight: 600; padding: 8px 26px; }
QPushButton[cssClass="primary"]:hover { background: C_ACCENT_H; border-color: C_ACCENT_H; }
QPushButton[cssClass="primary"]:pressed { background: #336fc9; }
QPushButton[cssClass="primary"]:disabled { background: #2c3a52; border-color: #2c3a52; color: #8195b3; }
QPushButton[cssClass="flat"] { background: transparent; border: 1px solid transparent; color: C_TEXT_DIM; }
QPushButton[cssClass="flat"]:hover { background: #33373d; color: C_TEXT; }
QPushButton[cssClass="menu"] { text-align: left; padding: 10px 12px; background: transparent; border: none; border-radius: 6px; color: #c6cbd2; font-weight: 500; }
QPushButton[cssClass="menu"]:hover { background: #31353b; }
QPushButton[cssClass="menu"]:checked { background: #33404f; color: #ffffff; border-left: 3px solid C_ACCENT; }
QLineEdit, QPlainTextEdit, QSpinBox, QComboBox { background: C_INPUT; border: 1px solid C_BORDER; border-radius: 5px; padding: 5px 8px; selection-background-color: C_ACCENT_D; }
QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QComboBox:focus { border-color: C_ACCENT; }
QLineEdit:disabled, QPlainTextEdit:disabled, QSpinBox:disabled, QComboBox:disabled { color: #6d7278; background: #25282c; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox::down-arrow { image: url("ARROW_COMBO"); width: 10px; height: 6px; margin-right: 7px; }
QComboBox QAbstractItemView { background: #2f3338; color: C_TEXT; border: 1px solid C_BORDER_LT; selection-background-color: C_ACCENT_D; selection-color: #fff; outline: none; }
QSpinBox::up-button, QSpinBox::down-button { width: 16px; background: #2f3338; border: none; }
QSpinBox::up-arrow { image: url("ARROW_SPIN_UP"); width: 8px; height: 5px; }
QSpinBox::down-arrow { image: url("ARROW_SPIN_DOWN"); width: 8px; height: 5px; }
QDoubleSpinBox { background: C_INPUT; border: 1px solid C_BORDER; border-radius: 5px; padding: 3px 6px; selection-background-color: C_ACCENT_D; }
QDoubleSpinBox:focus { border-color: C_ACCENT; }
QDoubleSpinBox:disabled { color: #6d7278; background: #25282c; }
QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { width: 16px; background: #2f3338; border: none; }
QDoubleSpinBox::up-arrow { image: url("ARROW_SPIN_UP"); width: 8px; height: 5px; }
QDoubleSpinBox::down-arrow { image: url("ARROW_SPIN_DOWN"); width: 8px; height: 5px; }
QCheckBox { spacing: 6px; background: transparent; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid #565c66; background: C_INPUT; }
QCheckBox::indicator:hover { border-color: C_ACCENT; }
QCheckBox::indicator:checked { background: C_ACCENT_D; border-color: C_ACCENT_D; image: url("CHECK_PATH"); }
QRadioButton::indicator { width: 14px; height: 14px; border-radius: 8px; border: 1px solid #565c66; background: C_INPUT; }
QRadioButton::indicator:hover { border-color: C_ACCENT; }
QRadioButton::indicator:checked { border-color: C_ACCENT; background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, stop:0 C_ACCENT, stop:0.45 C_ACCENT, stop:0.55 C_INPUT, stop:1 C_INPUT); }
QCheckBox::indicator:checked:disabled { background: #2c3a52; border-color: #2c3a52; }
QSlider::groove:horizontal { height: 4px; background: #43474d; border-radius: 2px; }
QSlider::sub-page:horizontal { background: C_ACCENT_D; border-radius: 2px; }
QSlider::handle:horizontal { width: 16px; height: 16px; border-radius: 8px; margin: -7px 0; background: #eceff3; border: 1px solid #9aa0a8; }
QSlider::handle:horizontal:hover { background: #ffffff; border-color: C_ACCENT; }
QSlider::handle:horizontal:disabled { background: #6d7278; }
QGroupBox { background: #282b2f; border: 1px solid #363a40; border-radius: 8px; margin-top: 14px; padding: 12px 8px 8px 8px; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; top: 3px; padding: 0 6px; color: C_TEXT_DIM; font-weight: 600; }
QProgressBar { background: C_INPUT; border: 1px solid #363a40; border-radius: 5px; text-align: center; color: C_TEXT; height: 16px; min-height: 16px; max-height: 16px; }
QProgressBar::chunk { background: C_ACCENT_D; border-radius: 4px; }
QScrollArea { background: transparent; border: none; }
#qt_scrollarea_viewport { background: C_PANEL; }
ui--BasePanel { background: transparent; }
ui--BasePanel QLabel, QGroupBox QLabel { color: #c3c8cf; }
QScrollBar:vertical, QScrollBar:horizontal { background: transparent; margin: 2px; }
QScrollBar:vertical { width: 10px; }
QScrollBar:horizontal { height: 10px; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal { background: #494f58; border-radius: 5px; }
QScrollBar::handle:vertical { min-height: 30px; }
QScrollBar::handle:horizontal { min-width: 30px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: #5b626d; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QLabel { background: transparent; }
QLabel[cssClass="dim"] { color: C_TEXT_DIM; }
QLabel[cssClass="title"] { font-size: 15px; font-weight: 700; }
QMenu { background: #2f3338; color: C_TEXT; border: 1px solid C_BORDER_LT; padding: 4px; }
QMenu::item { padding: 7px 24px 7px 14px; border-radius: 4px; }
QMenu::item:selected { background: C_ACCENT_D; color: #fff; }
#ThumbCard { background: #2b2f34; border: 2px solid transparent; border-radius: 8px; }
#ThumbCard[selected="true"] { border: 2px solid C_ACCENT; background: #33383f; }
#ThumbDel { background: rgba(24, 26, 29, 220); color: #fff; border: none; border-radius: 9px; font-size: 11px; font-weight: 700; padding: 0; }
#ThumbDel:hover { background: C_DANGER; }
#RegionRow { background: #2b2f34; border: 1px solid #363a40; border-radius: 6px; }
#RegionRow[selected="true"] { border-color: C_ACCENT; }
QFileDialog QListView, QFileDialog QTreeView { background: C_INPUT; color: C_TEXT; border: 1px solid C_BORDER; border-radius: 5px; selection-background-color: C_ACCENT_D; selection-color: #fff; alternate-background-color: #272a2f; outline: none; }
QFileDialog QListView::item:hover, QFileDialog QTreeView::item:hover { background: #30343a; }
QFileDialog QListView::item:selected, QFileDialog QTreeView::item:selected { background: C_ACCENT_D; color: #fff; }
QFileDialog #sidebar { background: C_PANEL; }
QFileDialog QHeaderView { background: #2f3338; border: none; }
QFileDialog QHeaderView::section { background: #2f3338; color: C_TEXT_DIM; border: none; border-right: 1px solid C_BORDER; border-bottom: 1px solid C_BORDER; padding: 4px 8px; }
QFileDialog QToolButton { background: C_CARD; border: 1px solid C_BORDER_LT; border-radius: 5px; padding: 3px; }
QFileDialog QToolButton:hover { background: #3a3f46; }
QFileDialog QToolButton:checked { background: C_ACCENT_D; border-color: C_ACCENT_D; }
QFileDialog QToolButton:disabled { background: #2a2d31; border-color: #363a40; }
)CSS");
    // Longest names first, so C_BG does not eat into C_BG_TOP.
    const std::pair<const char*, const char*> colours[] = {{"C_BORDER_LT", C_BORDER_LT},
                                                           {"C_TEXT_DIM", C_TEXT_DIM},
                                                           {"C_ACCENT_D", C_ACCENT_D},
                                                           {"C_ACCENT_H", C_ACCENT_H},
                                                           {"C_BG_TOP", C_BG_TOP},
                                                           {"C_BORDER", C_BORDER},
                                                           {"C_ACCENT", C_ACCENT},
                                                           {"C_DANGER", C_DANGER},
                                                           {"C_PANEL", C_PANEL},
                                                           {"C_INPUT", C_INPUT},
                                                           {"C_CARD", C_CARD},
                                                           {"C_TEXT", C_TEXT},
                                                           {"C_BG", C_BG}};
    // Each pass replaces text everywhere in the sheet, with no notion of word ends. If C_ACCENT
    // ran before C_ACCENT_D, the latter would become a colour followed by "_D", which is not valid
    // CSS. A new placeholder needs a row in the table, placed ahead of any shorter name it begins
    // with.
    for (const auto& [name, value] : colours)
        css.replace(QLatin1String(name), QLatin1String(value));
    // None of these four words is the beginning of another, so unlike the colours they can be
    // replaced in any order. The spin arrows occur twice in the sheet, for QSpinBox and
    // QDoubleSpinBox, and replace() handles both.
    css.replace(QLatin1String("CHECK_PATH"), check);
    css.replace(QLatin1String("ARROW_COMBO"), _ensure_arrow_icon(QStringLiteral("combo_down")));
    css.replace(QLatin1String("ARROW_SPIN_UP"), _ensure_arrow_icon(QStringLiteral("spin_up")));
    css.replace(QLatin1String("ARROW_SPIN_DOWN"), _ensure_arrow_icon(QStringLiteral("spin_down")));
    return css;
}

void apply_theme(QApplication& app) {
    // On widgets the sheet's QWidget rule, 13px with its own family list, takes precedence over
    // this font. The 10-point size remains for text that uses the application font directly.
    QFont font(QStringLiteral("Segoe UI"), 10);
    // The Chinese families of the style sheet, Linux ones included, so headings
    // in Chinese keep their weight where Segoe UI is missing.
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei UI"),
                      QStringLiteral("PingFang SC"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("WenQuanYi Micro Hei")});
    // If none of the listed families is installed, this steers Qt's substitute towards a
    // sans-serif face.
    font.setStyleHint(QFont::SansSerif);
    app.setFont(font);
    // Replaces any style sheet the application already had, and restyles existing widgets as well
    // as later ones.
    app.setStyleSheet(build_stylesheet());
}

// Paints a play, pause, prev or next symbol in one colour on a transparent square. Positions are
// fractions of the side, so the shapes scale with `size`. An unknown kind raises no error and
// gives a fully transparent icon.
QIcon make_media_icon(const QString& kind, int size, const QColor& color) {
    // Four times the pixels keeps edges sharp on dense screens. For size 20 the pixmap is 80
    // pixels wide and s is 80, which puts the play symbol's tip at (60.8, 40).
    const int px = size * 4;
    const double s = px;
    QPixmap pm(px, px);
    pm.fill(Qt::transparent);
    {
        // The enclosing block destroys the painter before the pixmap's ratio is changed and the
        // icon copies it.
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        auto triangle = [&](QPointF a, QPointF b, QPointF c) {
            const QPointF pts[] = {a, b, c};
            p.drawPolygon(pts, 3);
        };
        // Draws the upright stroke of prev and next. It switches the pen on and then off again,
        // because the triangle drawn afterwards would otherwise gain an outline as thick as the
        // bar.
        auto bar = [&](double x) {
            QPen pen(color, 0.075 * s, Qt::SolidLine, Qt::RoundCap);
            p.setPen(pen);
            // The casts drop fractions: with s at 80 the line runs from y 20 to 59. The 6-pixel
            // pen's round caps add 3 more at each end.
            p.drawLine(QPoint(static_cast<int>(x * s), static_cast<int>(0.26 * s)),
                       QPoint(static_cast<int>(x * s), static_cast<int>(0.74 * s)));
            p.setPen(Qt::NoPen);
        };
        if (kind == QLatin1String("play")) {
            triangle({0.33 * s, 0.22 * s}, {0.76 * s, 0.5 * s}, {0.33 * s, 0.78 * s});
        } else if (kind == QLatin1String("pause")) {
            // The bars span 0.31 to 0.415 and 0.585 to 0.69 of the width, which mirror each other
            // around 0.5. The corner radius 0.05 is nearly half the bar width of 0.105, so the
            // ends look almost semicircular.
            for (double left : {0.31, 0.585})
                p.drawRoundedRect(QRectF(left * s, 0.25 * s, 0.105 * s, 0.5 * s), 0.05 * s,
                                  0.05 * s);
        } else if (kind == QLatin1String("prev")) {
            bar(0.265);
            // Points left. Its x values 0.72 and 0.395 and those of next, 0.28 and 0.605, add up
            // to 1, so the two triangles are mirror images. Both have the bar's height range, 0.26
            // to 0.74.
            triangle({0.72 * s, 0.26 * s}, {0.395 * s, 0.5 * s}, {0.72 * s, 0.74 * s});
        } else if (kind == QLatin1String("next")) {
            bar(0.665);
            triangle({0.28 * s, 0.26 * s}, {0.605 * s, 0.5 * s}, {0.28 * s, 0.74 * s});
        }
    }
    // Must match the factor in px: 80 pixels at ratio 4 count as 20 logical ones, so the icon
    // reports the requested size.
    pm.setDevicePixelRatio(4);
    // The icon holds this one pixmap for all states; Qt derives the greyed look of a disabled
    // button from it.
    return QIcon(pm);
}

}  // namespace ui
