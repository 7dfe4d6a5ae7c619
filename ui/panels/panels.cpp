/*
 * Builds the panel that sets how boxes are removed from a video, with one row of controls per box.
 * A row writes its time span straight into the region object it shares, then signals the panel
 * with its own pointer; the panel looks up that pointer's index or turns the edit into the plain
 * changed signal. A row's place in the vector, its place in the layout and the number in its title
 * have to agree, so the methods that add or drop rows update them together. Calls that load or
 * select rows emit nothing from the panel; edits and clicks do.
 */
#include "ui/panels/panels.h"

#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include "core/i18n/i18n.h"
#include "ui/base/focus_rules.h"

namespace ui {

namespace {

// The object name in the selector keeps the rule on this box; a rule without a selector would also
// make the child widgets transparent.
QWidget* trans_box() {
    auto* box = new QWidget();
    box->setObjectName(QStringLiteral("TransBox"));
    box->setStyleSheet(QStringLiteral("#TransBox { background: transparent; }"));
    return box;
}

// The property is set before the button is first polished, so style rules that select on it apply
// without the re-polish that RegionRow::set_selected needs.
QPushButton* flat_button(const QString& text, const QString& tooltip) {
    auto* b = new QPushButton(text);
    b->setProperty("cssClass", QStringLiteral("flat"));
    b->setToolTip(tooltip);
    return b;
}

// Values are clamped to 0 through 86400 seconds, which is one day. One decimal place lets the box
// show a difference as small as MIN_SPAN.
QDoubleSpinBox* seconds_box() {
    auto* s = new QDoubleSpinBox();
    s->setRange(0.0, 86400.0);
    s->setDecimals(1);
    s->setSingleStep(1.0);
    s->setSuffix(QStringLiteral(" s"));
    return s;
}

constexpr double MIN_SPAN = 0.1;  // a custom span is never empty
// Three rows, the two gaps between them and the top and bottom margins of 4 each: 186 + 12 + 8 =
// 206 pixels. The gap and margins repeat the numbers set on _rows_layout, so change them together.
constexpr int ROWS_MIN_HEIGHT = 3 * 62 + 2 * 6 + 8;

}  // namespace

// The container comes back without a parent, so the caller has to put it in a layout, which then
// takes ownership.
SliderRow _slider_row(int slider_min, int slider_max, int value) {
    QWidget* box = trans_box();
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(slider_min, slider_max);
    slider->setValue(value);
    wheel_needs_focus(slider);
    // Reads the value back from the slider, which has clamped it: a start value of 150 in a range
    // of 0 to 100 shows as 100.
    auto* label = new QLabel(QString::number(slider->value()));
    label->setFixedWidth(36);
    QObject::connect(slider, &QSlider::valueChanged, label,
                     [label](int v) { label->setText(QString::number(v)); });
    h->addWidget(slider, 1);
    h->addWidget(label);
    return {box, slider, label};
}

BasePanel::BasePanel(QWidget* parent) : QWidget(parent) {
    // A plain QWidget subclass ignores style-sheet backgrounds and would be
    // painted with the light system palette under the dark theme's light text.
    setAttribute(Qt::WA_StyledBackground, true);
}

QCheckBox* BasePanel::_make_enable_box(const QString& text, bool checked_by_default) {
    auto* box = new QCheckBox(text);
    // Set before the connection below, so creating the box does not emit changed.
    box->setChecked(checked_by_default);
    box->setStyleSheet(QString::fromLatin1(_ENABLE_STYLE));
    connect(box, &QCheckBox::stateChanged, this, &BasePanel::_emit<int>);
    return box;
}

// ---------------------------------------------------------------------------

RegionRow::RegionRow(int index, std::shared_ptr<core::Region> region_, QWidget* parent)
    : QFrame(parent), region(std::move(region_)), _index(index) {
    setObjectName(QStringLiteral("RegionRow"));
    setAttribute(Qt::WA_StyledBackground, true);
    // Gives the property a value from the start, so a style rule for unselected rows matches
    // before the first set_selected call.
    setProperty("selected", false);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(8, 4, 8, 4);
    v->setSpacing(3);

    // Two lines: the title and coordinates; the time span with Locate and
    // remove. A custom span's seconds get a third line of their own.
    auto* head = new QHBoxLayout();
    lbl_title = new QLabel(core::tr("region_box", index + 1));
    lbl_title->setStyleSheet(QStringLiteral("font-weight:600; background:transparent;"));
    head->addWidget(lbl_title);
    lbl_coords = new QLabel();
    lbl_coords->setProperty("cssClass", QStringLiteral("dim"));
    lbl_coords->setStyleSheet(QStringLiteral("background:transparent;"));
    head->addWidget(lbl_coords, 1);
    v->addLayout(head);

    auto* line = new QHBoxLayout();
    cmb_time = new QComboBox();
    cmb_time->addItem(core::tr("time_full"), QStringLiteral("full"));
    cmb_time->addItem(core::tr("time_custom"), QStringLiteral("custom"));
    line->addWidget(cmb_time, 1);
    btn_locate = flat_button(core::tr("btn_locate"), core::tr("tip_locate"));
    btn_remove = flat_button(QString::fromUtf8("✕"), core::tr("tip_remove_region"));
    btn_remove->setFixedWidth(24);
    line->addWidget(btn_locate);
    line->addWidget(btn_remove);
    v->addLayout(line);
    auto* span = new QHBoxLayout();
    spn_start = seconds_box();
    lbl_arrow = new QLabel(QString::fromUtf8("→"));
    lbl_arrow->setProperty("cssClass", QStringLiteral("dim"));
    spn_end = seconds_box();
    span->addWidget(spn_start, 1);
    span->addWidget(lbl_arrow);
    span->addWidget(spn_end, 1);
    v->addLayout(span);

    // The stored span goes into the boxes before the mode takes effect, so
    // writing the span back keeps what the region had.
    const bool has_span = region && (region->start_sec || region->end_sec);
    if (has_span) {
        spn_start->setValue(region->start_sec.value_or(0.0));
        spn_end->setValue(region->end_sec.value_or(0.0));
    }
    // Index 1 is the custom item, added second above; a new item order has to be followed here.
    cmb_time->setCurrentIndex(has_span ? 1 : 0);
    for (QWidget* w : {static_cast<QWidget*>(cmb_time), static_cast<QWidget*>(spn_start),
                       static_cast<QWidget*>(spn_end)})
        wheel_needs_focus(w);

    // The signals carry the row rather than its index, because removing other rows shifts the
    // index; the panel looks up the current place when a signal arrives.
    connect(btn_remove, &QPushButton::clicked, this, [this] { Q_EMIT sig_remove(this); });
    connect(btn_locate, &QPushButton::clicked, this, [this] { Q_EMIT sig_focus(this); });
    // Connected only after the boxes are filled. While the combo box still stands on the full
    // item, a value change would run _write_span and clear the region's end before it had been
    // read.
    connect(cmb_time, &QComboBox::currentIndexChanged, this, &RegionRow::_apply_time_mode);
    connect(spn_start, &QDoubleSpinBox::valueChanged, this, &RegionRow::_write_span);
    connect(spn_end, &QDoubleSpinBox::valueChanged, this, &RegionRow::_write_span);

    // Called by hand because the mode was set before the connections existed. It emits
    // sig_time_changed, but the panel connects to a row only once it is built, so making rows does
    // not raise changed.
    _apply_time_mode();
    refresh_coords();
}

// Compares the item's data, since the visible text is translated.
bool RegionRow::_custom() const {
    return cmb_time->currentData().toString() == QLatin1String("custom");
}

// The layouts have already made the span widgets children of the row, so showing them here cannot
// open them as separate windows.
void RegionRow::_apply_time_mode() {
    const bool custom = _custom();
    spn_start->setVisible(custom);
    lbl_arrow->setVisible(custom);
    spn_end->setVisible(custom);
    _write_span();
}

// Copies the controls into the shared region. In full mode both ends are cleared, but the spin
// boxes keep their numbers, so going back to custom restores the span. In custom mode a start of
// 5.0 with an end of 3.0 is stored as 5.0 to 5.1.
void RegionRow::_write_span() {
    if (!region) return;
    if (_custom()) {
        const double start = spn_start->value();
        region->start_sec = start;
        // The end box is left as typed; only the stored span is kept non-empty.
        region->end_sec = std::max(spn_end->value(), start + MIN_SPAN);
    } else {
        region->start_sec.reset();
        region->end_sec.reset();
    }
    Q_EMIT sig_time_changed(this);
}

void RegionRow::refresh_coords() {
    if (!region) return;
    lbl_coords->setText(QStringLiteral("X:%1  Y:%2  %3×%4 px")
                            .arg(region->x)
                            .arg(region->y)
                            .arg(region->w)
                            .arg(region->h));
}

void RegionRow::set_selected(bool selected) {
    setProperty("selected", selected);
    // Property selectors are evaluated when a widget is polished, so the new value would not show
    // without this pair of calls.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

// Indexes count from zero and titles from one: index 0 is titled with the number 1.
void RegionRow::set_index(int index) {
    _index = index;
    lbl_title->setText(core::tr("region_box", index + 1));
}

// ---------------------------------------------------------------------------

RemovePanel::RemovePanel(QWidget* parent) : BasePanel(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* form = new QFormLayout();
    form->setContentsMargins(12, 12, 12, 6);
    form->setVerticalSpacing(9);
    form->setHorizontalSpacing(8);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    chk_enable = _make_enable_box(core::tr("enable_remove"), true);
    form->addRow(chk_enable);

    QWidget* modes = trans_box();
    auto* mv = new QVBoxLayout(modes);
    mv->setContentsMargins(0, 0, 0, 0);
    mv->setSpacing(3);
    rb_smart = new QRadioButton(core::tr("mode_smart"));
    rb_blur = new QRadioButton(core::tr("mode_blur"));
    rb_mosaic = new QRadioButton(core::tr("mode_mosaic"));
    mode_group = new QButtonGroup(this);
    mode_group->setExclusive(true);
    int id = 0;
    for (QRadioButton* rb : {rb_smart, rb_blur, rb_mosaic}) {
        mode_group->addButton(rb, id++);
        mv->addWidget(rb);
    }
    rb_smart->setChecked(true);
    // Connected after the default is set; each toggle (off and on) reports.
    for (QRadioButton* rb : {rb_smart, rb_blur, rb_mosaic})
        connect(rb, &QRadioButton::toggled, this, &RemovePanel::_emit<bool>);
    form->addRow(core::tr("lbl_mode"), modes);

    // The start values of the switch, strength and apply-to-all match the defaults in
    // RemoveSettings.
    const SliderRow strength = _slider_row(0, 100, 60);
    sld_strength = strength.slider;
    lbl_strength_value = strength.label;
    // Slots run in the order of connection, so the value label is already up to date when changed
    // goes out.
    connect(sld_strength, &QSlider::valueChanged, this, &RemovePanel::_emit<int>);
    form->addRow(core::tr("lbl_strength"), strength.container);

    chk_apply_all = new QCheckBox(core::tr("chk_apply_all"));
    chk_apply_all->setChecked(true);
    chk_apply_all->setToolTip(core::tr("tip_apply_all"));
    connect(chk_apply_all, &QCheckBox::stateChanged, this, &RemovePanel::_emit<int>);
    form->addRow(chk_apply_all);
    outer->addLayout(form);

    auto* title = new QLabel(core::tr("grp_regions"));
    title->setObjectName(QStringLiteral("PanelTitle"));
    outer->addWidget(title);

    auto* area = new QScrollArea();
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    QWidget* rows = trans_box();
    _rows_layout = new QVBoxLayout(rows);
    _rows_layout->setContentsMargins(10, 4, 10, 4);
    _rows_layout->setSpacing(6);
    // Takes the spare height, so the rows stay at the top. It has to be added before any row,
    // because _make_row inserts at count minus one: with two rows the count is 3 and the new row
    // goes to position 2.
    _rows_layout->addStretch(1);
    area->setWidget(rows);
    // Three whole-video rows stay in view; the list scrolls for more.
    area->setMinimumHeight(ROWS_MIN_HEIGHT);
    outer->addWidget(area, 1);

    auto* hint = new QLabel(core::tr("hint_draw_roi"));
    hint->setStyleSheet(QStringLiteral("color:#8a8f96; font-size:12px; background:transparent;"));
    hint->setWordWrap(true);
    hint->setContentsMargins(10, 2, 10, 0);
    outer->addWidget(hint);

    // Side by side, so both stay in view on a small screen.
    auto* actions = new QHBoxLayout();
    actions->setContentsMargins(10, 4, 10, 4);
    btn_detect = new QPushButton(core::tr("btn_detect"));
    btn_detect->setToolTip(core::tr("tip_detect"));
    connect(btn_detect, &QPushButton::clicked, this, &RemovePanel::sig_detect_clicked);
    actions->addWidget(btn_detect, 1);
    btn_preview5 = new QPushButton(core::tr("btn_preview5"));
    connect(btn_preview5, &QPushButton::clicked, this, &RemovePanel::sig_preview5_clicked);
    actions->addWidget(btn_preview5, 1);
    outer->addLayout(actions);
}

// Inserting the row in the layout gives it a parent that owns it; _rows holds plain pointers
// beside that.
RegionRow* RemovePanel::_make_row(int index, std::shared_ptr<core::Region> region) {
    auto* row = new RegionRow(index, std::move(region));
    connect(row, &RegionRow::sig_remove, this, &RemovePanel::_on_row_remove);
    connect(row, &RegionRow::sig_focus, this, &RemovePanel::_on_row_focus);
    connect(row, &RegionRow::sig_time_changed, this, &RemovePanel::_emit<RegionRow*>);
    _rows_layout->insertWidget(_rows_layout->count() - 1, row);  // before the stretch
    _rows.push_back(row);
    return row;
}

void RemovePanel::set_regions(const RegionList& regions) {
    for (RegionRow* row : _rows) {
        _rows_layout->removeWidget(row);
        // Deletion waits for the event loop, and until then the row is still a child that would be
        // painted.
        row->hide();
        row->deleteLater();
    }
    _rows.clear();
    for (std::size_t i = 0; i < regions.size(); ++i) _make_row(static_cast<int>(i), regions[i]);
    // Drops a selection past the new end: with three regions, a selected index of 3 becomes -1.
    if (_selected >= static_cast<int>(_rows.size())) _selected = -1;
}

void RemovePanel::add_region(std::shared_ptr<core::Region> region) {
    _make_row(static_cast<int>(_rows.size()), std::move(region));
}

// Leaves _selected alone; _on_row_remove corrects it after the call.
void RemovePanel::remove_region_at(int idx) {
    if (idx < 0 || idx >= static_cast<int>(_rows.size())) return;
    RegionRow* row = _rows[static_cast<std::size_t>(idx)];
    _rows.erase(_rows.begin() + idx);
    _rows_layout->removeWidget(row);
    row->hide();
    row->deleteLater();  // may be the sender of the click being handled
    for (std::size_t i = 0; i < _rows.size(); ++i) _rows[i]->set_index(static_cast<int>(i));
}

void RemovePanel::update_row_coords(int idx) {
    if (idx < 0 || idx >= static_cast<int>(_rows.size())) return;
    _rows[static_cast<std::size_t>(idx)]->refresh_coords();
}

void RemovePanel::update_all_coords(const RegionList& regions) {
    // With three rows and two regions, only rows 0 and 1 are updated and row 2 keeps its region.
    const std::size_t n = std::min(_rows.size(), regions.size());
    for (std::size_t i = 0; i < n; ++i) {
        _rows[i]->region = regions[i];
        _rows[i]->refresh_coords();
    }
}

// An index of -1 equals no row's index, so the same loop also clears the old highlight.
void RemovePanel::set_selected(int idx) {
    _selected = idx >= 0 && idx < static_cast<int>(_rows.size()) ? idx : -1;
    for (std::size_t i = 0; i < _rows.size(); ++i)
        _rows[i]->set_selected(static_cast<int>(i) == _selected);
}

bool RemovePanel::is_enabled() const {
    return chk_enable->isChecked();
}

// Smart is the fallback; the exclusive group keeps one button checked at a time.
std::string RemovePanel::mode() const {
    if (rb_blur->isChecked()) return std::string(core::MODE_BLUR);
    if (rb_mosaic->isChecked()) return std::string(core::MODE_MOSAIC);
    return std::string(core::MODE_SMART);
}

RemoveSettings RemovePanel::collect() const {
    // Filled by position, so the order has to follow the members of RemoveSettings.
    return {is_enabled(), mode(), sld_strength->value(), chk_apply_all->isChecked()};
}

// Compares pointers without following them, and gives -1 for a row that has already left the list.
int RemovePanel::_row_index(const RegionRow* row) const {
    const auto it = std::find(_rows.begin(), _rows.end(), row);
    return it == _rows.end() ? -1 : static_cast<int>(it - _rows.begin());
}

// The selection is corrected before the signals, so listeners read the new state. With row 3
// selected, removing row 1 makes it 2, removing row 3 makes it -1 and removing row 4 changes
// nothing. The index sent is the row's place before removal.
void RemovePanel::_on_row_remove(RegionRow* row) {
    const int idx = _row_index(row);
    if (idx < 0) return;
    remove_region_at(idx);
    if (_selected == idx)
        _selected = -1;
    else if (_selected > idx)
        --_selected;
    Q_EMIT changed();
    Q_EMIT sig_row_removed(idx);
}

// Only passes the index on; the selection does not change here.
void RemovePanel::_on_row_focus(RegionRow* row) {
    const int idx = _row_index(row);
    if (idx >= 0) Q_EMIT sig_row_focus(idx);
}

}  // namespace ui
