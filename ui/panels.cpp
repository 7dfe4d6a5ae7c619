/*
 * Builds the slider rows and switches that the parameter panels share. A switch reports to its
 * panel's signal by itself, whereas a slider row updates only its own label, so the panel must
 * connect the slider too.
 */
#include "ui/panels.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

namespace ui {

SliderRow _slider_row(int slider_min, int slider_max, int value) {
    SliderRow row;
    row.container = new QWidget;
    row.container->setObjectName("TransBox");
    row.container->setStyleSheet("#TransBox { background: transparent; }");
    auto* h = new QHBoxLayout(row.container);
    h->setContentsMargins(0, 0, 0, 0);
    row.slider = new QSlider(Qt::Horizontal);
    // The range goes first: a new slider ends at 99, so an initial 100 would be cut to 99.
    row.slider->setRange(slider_min, slider_max);
    row.slider->setValue(value);
    row.label = new QLabel(QString::number(row.slider->value()));
    row.label->setFixedWidth(36);
    QLabel* label = row.label;
    QObject::connect(row.slider, &QSlider::valueChanged, label,
                     [label](int v) { label->setText(QString::number(v)); });
    h->addWidget(row.slider, 1);
    h->addWidget(row.label);
    return row;
}

BasePanel::BasePanel(QWidget* parent) : QWidget(parent) {
    // Without this a plain subclass ignores the theme's background rule.
    setAttribute(Qt::WA_StyledBackground, true);
}

QCheckBox* BasePanel::_make_enable_box(const QString& text, bool default_checked) {
    auto* box = new QCheckBox(text);
    // Set before the connection is made, so building the box emits nothing.
    box->setChecked(default_checked);
    box->setStyleSheet(_ENABLE_STYLE);
    connect(box, &QCheckBox::stateChanged, this, [this](int) { _emit(); });
    return box;
}

}  // namespace ui
