/*
 * Implements two input widgets that hold their own value: a grid of nine checkable cells and a
 * button that shows its colour. In both, a user's choice is stored before the changed signal goes
 * out, while set_value stores silently, so an owner can load settings without hearing them back.
 * Button ids in the grid are positions in GRID_ORDER, which ties key and cell together.
 */
#include "ui/panels/widgets.h"

#include <algorithm>

#include <QButtonGroup>
#include <QColor>
#include <QGridLayout>

#include "core/i18n/i18n.h"
#include "ui/base/dialogs.h"

namespace ui {

namespace {

int index_of(const QString& key) {
    const auto* end = std::end(GRID_ORDER);
    const auto* it = std::find_if(std::begin(GRID_ORDER), end,
                                  [&](const char* k) { return key == QLatin1String(k); });
    return it == end ? -1 : static_cast<int>(it - std::begin(GRID_ORDER));
}

}  // namespace

PositionGrid::PositionGrid(const QString& default_key, QWidget* parent)
    : QWidget(parent), _group(new QButtonGroup(this)) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(2);
    _group->setExclusive(true);
    for (int i = 0; i < 9; ++i) {
        const QString key = QLatin1String(GRID_ORDER[i]);
        auto* b = new QPushButton;
        b->setCheckable(true);
        b->setFixedSize(26, 26);
        b->setToolTip(core::tr(QStringLiteral("pos_") + key));
        _group->addButton(b, i);
        // Position 5, the key "cr", lands in row 1, column 2.
        grid->addWidget(b, i / 3, i % 3);
        // Uses clicked because setChecked does not raise it, which keeps set_value silent.
        connect(b, &QPushButton::clicked, this, [this, key] {
            _key = key;
            Q_EMIT changed(key);
        });
    }
    // The spare width goes to a fourth column, so the cells stay together at the left.
    grid->setColumnStretch(3, 1);
    // An unknown default becomes "br", so the lookup below always finds a button.
    _key = index_of(default_key) >= 0 ? default_key : QStringLiteral("br");
    _group->button(index_of(_key))->setChecked(true);
}

void PositionGrid::set_value(const QString& key) {
    const int i = index_of(key);
    if (i < 0) return;
    _key = key;
    _group->button(i)->setChecked(true);
}

QPushButton* PositionGrid::cell(const QString& key) const {
    const int i = index_of(key);
    return i < 0 ? nullptr : static_cast<QPushButton*>(_group->button(i));
}

ColorButton::ColorButton(const Rgb& rgb, QWidget* parent) : QPushButton(parent), _rgb(rgb) {
    setFixedSize(52, 26);
    _refresh();
    connect(this, &QPushButton::clicked, this, &ColorButton::_pick);
}

void ColorButton::set_value(const Rgb& rgb) {
    _rgb = rgb;
    _refresh();
}

void ColorButton::_refresh() {
    const QString hex = QColor(_rgb[0], _rgb[1], _rgb[2]).name(QColor::HexRgb).toUpper();
    // Weighted brightness from 0 to 255 picks readable text: pure red gives about 76 and white
    // text, pure green about 150 and black.
    const double luminance = 0.299 * _rgb[0] + 0.587 * _rgb[1] + 0.114 * _rgb[2];
    const QString fg = luminance > 140 ? QStringLiteral("#000000") : QStringLiteral("#FFFFFF");
    setText(hex);
    setStyleSheet(
        // The theme's button padding would leave the 52 pixels too little for the text.
        QStringLiteral("background-color:%1; color:%2; border:1px solid #888; padding:0px 1px;")
            .arg(hex, fg));
}

void ColorButton::_pick() {
    const QColor c =
        pick_color_dialog(this, QColor(_rgb[0], _rgb[1], _rgb[2]), core::tr("dlg_color"));
    // An invalid colour keeps the old value and emits nothing.
    if (!c.isValid()) return;
    _rgb = {c.red(), c.green(), c.blue()};
    _refresh();
    Q_EMIT changed(_rgb);
}

}  // namespace ui
