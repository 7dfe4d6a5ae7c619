/*
 * Lets the user set up a text and an image watermark and turns the controls into engine settings.
 * Edits made in the controls end in changed(), while values written back through the setters stay
 * silent, so a listener is not called for its own update. Positions live in _pos rather than in a
 * control, one entry per layer, written by the position grids, set_pos and apply. collect reads
 * the controls and _pos into a settings record, and apply loads such a record back.
 */
#include "ui/panels/add_watermark_panel.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTextCursor>

#include "core/base/platform.h"
#include "core/i18n/i18n.h"
#include "ui/base/focus_rules.h"
#include "core/watermark/font_fallback.h"
#include "ui/base/dialogs.h"
#include "ui/panels/widgets.h"

namespace ui {

namespace {

constexpr char HINT_STYLE[] = "color:#8a8f96; font-size:12px; background:transparent;";

QSpinBox* make_spin(int lo, int hi, int value, const QString& suffix) {
    auto* s = new QSpinBox;
    s->setRange(lo, hi);
    s->setValue(value);
    s->setSuffix(suffix);
    return s;
}

// Nearest whole number, halves to the even neighbour; far-out values are kept
// finite so the control's own clamp can take them.
int round_even(double v) {
    // NaN passes through std::clamp unchanged, and converting it to int is undefined, so it is
    // caught first.
    if (std::isnan(v)) return 0;
    // With the default rounding mode 12.5 gives 12 and 13.5 gives 14. The clamp keeps the value
    // within int: 1e9 becomes 1000000, which a spin box ending at 40 then shows as 40.
    return static_cast<int>(std::nearbyint(std::clamp(v, -1e6, 1e6)));
}

std::string to_std(const QString& s) {
    return s.toUtf8().toStdString();
}

}  // namespace

int AddWatermarkPanel::_default_font_index(const std::vector<core::FontEntry>& fonts) {
    // The choice depends on the translated default text, so it can differ between interface
    // languages.
    return core::default_watermark_font_index(fonts, to_std(core::tr("default_wm_text")));
}

AddWatermarkPanel::AddWatermarkPanel(const std::vector<core::FontEntry>& fonts, QWidget* parent)
    : BasePanel(parent) {
    // Both entries must exist from the start, because pos_state looks them up with at(), which
    // throws on a missing key.
    _pos[QStringLiteral("text")] = WmPosition{};
    _pos[QStringLiteral("image")] = WmPosition{};

    auto* form = new QFormLayout(this);
    form->setContentsMargins(12, 12, 12, 12);
    form->setVerticalSpacing(9);
    form->setHorizontalSpacing(8);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The column is narrow: a long label puts its control on the next line
    // instead of pushing the controls out of view.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);

    // ---- text watermark
    chk_text = _make_enable_box(core::tr("enable_wm_text"), false);
    form->addRow(chk_text);

    edt_text = new QPlainTextEdit;
    edt_text->setMaximumHeight(56);
    // Tab moves on to the next control, as everywhere else in the panel.
    edt_text->setTabChangesFocus(true);
    edt_text->setPlaceholderText(core::tr("ph_wm_content"));
    // Filled in before textChanged is connected. Otherwise the default text would run
    // _on_text_changed, which switches the text watermark on for any text that is not blank.
    edt_text->setPlainText(core::tr("default_wm_text"));
    connect(edt_text, &QPlainTextEdit::textChanged, this, &AddWatermarkPanel::_on_text_changed);
    form->addRow(core::tr("lbl_wm_content"), edt_text);

    cmb_font = new QComboBox;
    // Long font names must not widen the column: the list shows them in full.
    cmb_font->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cmb_font->setMinimumContentsLength(8);
    // The item shows the font's name and carries its path as data; collect reads that path and
    // apply searches for it.
    for (const auto& [name, path] : fonts)
        cmb_font->addItem(QString::fromStdString(name), QString::fromStdString(path));
    // A negative index means there is nothing to select, and the box stays as it is.
    if (const int idx = _default_font_index(fonts); idx >= 0) cmb_font->setCurrentIndex(idx);
    connect(cmb_font, &QComboBox::currentIndexChanged, this, [this](int) { _emit(); });
    form->addRow(core::tr("lbl_wm_font"), cmb_font);

    spin_text_size = make_spin(2, 40, 8, QStringLiteral(" %"));
    spin_text_size->setToolTip(core::tr("tip_wm_size"));
    connect(spin_text_size, &QSpinBox::valueChanged, this, [this](int) { _emit(); });
    form->addRow(core::tr("lbl_wm_size"), spin_text_size);

    btn_text_color = new ColorButton({255, 255, 255});
    connect(btn_text_color, &ColorButton::changed, this, [this](const Rgb&) { _emit(); });
    form->addRow(core::tr("lbl_wm_color"), btn_text_color);

    const SliderRow text_opacity = _slider_row(0, 100, 100);
    sld_text_opacity = text_opacity.slider;
    connect(sld_text_opacity, &QSlider::valueChanged, this, [this](int) { _emit(); });
    form->addRow(core::tr("lbl_wm_opacity"), text_opacity.container);

    spin_text_rotation = make_spin(-180, 180, 0, QStringLiteral(" °"));
    connect(spin_text_rotation, &QSpinBox::valueChanged, this, [this](int) { _emit(); });
    form->addRow(core::tr("lbl_wm_rotation"), spin_text_rotation);

    // The starting cell matches the default key in WmPosition, so the grid and _pos agree before
    // the first click.
    grid_text = new PositionGrid(QStringLiteral("br"));
    connect(grid_text, &PositionGrid::changed, this,
            [this](const QString& key) { _on_grid(QStringLiteral("text"), key); });
    form->addRow(core::tr("lbl_wm_position"), grid_text);

    // ---- image watermark
    chk_image = _make_enable_box(core::tr("enable_wm_image"), false);
    form->addRow(chk_image);

    auto* source = new QWidget;
    source->setObjectName("TransBox");
    source->setStyleSheet("#TransBox { background: transparent; }");
    auto* src_row = new QHBoxLayout(source);
    src_row->setContentsMargins(0, 0, 0, 0);
    edt_image = new QLineEdit;
    // Read-only, so the path changes only through _browse, _clear_image and apply, and typing
    // needs no handler.
    edt_image->setReadOnly(true);
    edt_image->setPlaceholderText(core::tr("ph_wm_image"));
    btn_pick = new QPushButton(core::tr("btn_pick"));
    btn_clear = new QPushButton(core::tr("btn_clear"));
    connect(btn_pick, &QPushButton::clicked, this, &AddWatermarkPanel::_browse);
    connect(btn_clear, &QPushButton::clicked, this, &AddWatermarkPanel::_clear_image);
    src_row->addWidget(edt_image, 1);
    src_row->addWidget(btn_pick);
    src_row->addWidget(btn_clear);
    form->addRow(core::tr("lbl_wm_image_source"), source);

    const SliderRow scale = _slider_row(5, 100, 25);
    sld_image_scale = scale.slider;
    // This label is kept because set_size silences the slider and must then write the number
    // itself.
    lbl_image_scale = scale.label;
    connect(sld_image_scale, &QSlider::valueChanged, this, [this](int) { _emit(); });
    form->addRow(core::tr("lbl_wm_scale"), scale.container);

    const SliderRow image_opacity = _slider_row(0, 100, 100);
    sld_image_opacity = image_opacity.slider;
    connect(sld_image_opacity, &QSlider::valueChanged, this, [this](int) { _emit(); });
    form->addRow(core::tr("lbl_wm_opacity"), image_opacity.container);

    spin_image_rotation = make_spin(-180, 180, 0, QStringLiteral(" °"));
    connect(spin_image_rotation, &QSpinBox::valueChanged, this, [this](int) { _emit(); });
    form->addRow(core::tr("lbl_wm_rotation"), spin_image_rotation);

    grid_image = new PositionGrid(QStringLiteral("br"));
    connect(grid_image, &PositionGrid::changed, this,
            [this](const QString& key) { _on_grid(QStringLiteral("image"), key); });
    form->addRow(core::tr("lbl_wm_position"), grid_image);

    auto* hint = new QLabel(core::tr("hint_wm_canvas"));
    hint->setStyleSheet(HINT_STYLE);
    hint->setWordWrap(true);
    form->addRow(hint);
    wheel_needs_focus_inside(this);
}

void AddWatermarkPanel::_on_text_changed() {
    const QString text = edt_text->toPlainText();
    // The limit counts code points, not UTF-16 units: 60 emoji of one code point each take 120
    // units in the QString but still fit within 100. Cutting here also never splits a surrogate
    // pair.
    const QList<uint> ucs4 = text.toUcs4();
    if (ucs4.size() > MAX_WM_CHARS) {
        // Without the blocker, replacing the text would call this handler again from inside
        // itself.
        const QSignalBlocker block(edt_text);
        edt_text->setPlainText(
            QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.data()), MAX_WM_CHARS));
        // setPlainText puts the cursor back at the start, so typing past the limit would otherwise
        // continue in front of the text.
        edt_text->moveCursor(QTextCursor::End);
    }
    // This runs on each edit, so typing visible text turns a switched-off watermark back on.
    // Listeners then get changed() twice, once from the switch and once from the call below.
    if (core::_has_non_blank(to_std(edt_text->toPlainText())) && !chk_text->isChecked())
        chk_text->setChecked(true);  // emits through the switch
    _emit();
}

void AddWatermarkPanel::_on_grid(const QString& kind, const QString& key) {
    // Only the mode and key change; fx and fy keep the last free position, which does not count
    // while the mode is "grid".
    WmPosition& p = _pos_of(kind);
    p.mode = QStringLiteral("grid");
    p.key = key;
    _emit();
}

void AddWatermarkPanel::_browse() {
    const QString path =
        open_file_dialog(this, core::tr("dlg_pick_wm_image"), core::tr("filter_images"));
    // A cancelled dialog leaves the current image and its switch untouched.
    if (path.isEmpty()) return;
    edt_image->setText(path);
    chk_image->setChecked(true);
    // Needed even though the switch emits: if it was already on, setChecked does nothing and a
    // newly picked file would go unnoticed.
    _emit();
}

void AddWatermarkPanel::_clear_image() {
    edt_image->clear();
    chk_image->setChecked(false);
    _emit();
}

WmPosition& AddWatermarkPanel::_pos_of(const QString& kind) {
    // Any kind other than "text" means the image layer, so a misspelt kind changes the image and
    // adds no third entry.
    return _pos[kind == QLatin1String("text") ? QStringLiteral("text") : QStringLiteral("image")];
}

void AddWatermarkPanel::set_pos(const QString& kind, double fx, double fy) {
    WmPosition& p = _pos_of(kind);
    // The grid key is kept, and the grid control still shows its old cell while the custom
    // position applies.
    p.mode = QStringLiteral("custom");
    // Fractions are held to 0 to 1, so 1.3 becomes 1.0. NaN needs its own test because std::clamp
    // would let it through.
    p.fx = std::isnan(fx) ? 0.0 : std::clamp(fx, 0.0, 1.0);
    p.fy = std::isnan(fy) ? 0.0 : std::clamp(fy, 0.0, 1.0);
}

void AddWatermarkPanel::set_size(const QString& kind, double value) {
    const int v = round_even(value);
    if (kind == QLatin1String("text")) {
        // The blocker keeps the spin box from emitting, which would send changed() back to the
        // caller in the middle of a drag.
        const QSignalBlocker block(spin_text_size);
        spin_text_size->setValue(v);
    } else {
        const QSignalBlocker block(sld_image_scale);
        sld_image_scale->setValue(v);
        // The label normally follows valueChanged, which is blocked here. Reading the slider back
        // shows the clamped number: a value of 3 appears as 5, the slider's minimum.
        lbl_image_scale->setText(QString::number(sld_image_scale->value()));
    }
}

void AddWatermarkPanel::set_rotation(const QString& kind, double deg) {
    QSpinBox* spin = kind == QLatin1String("text") ? spin_text_rotation : spin_image_rotation;
    const QSignalBlocker block(spin);
    spin->setValue(round_even(deg));
}

int AddWatermarkPanel::snapshot_size(const QString& kind) const {
    // Gives the value as the control holds it, rounded and clamped: after set_size("text", 55)
    // this returns 40.
    return kind == QLatin1String("text") ? spin_text_size->value() : sld_image_scale->value();
}

WmPosition AddWatermarkPanel::pos_state(const QString& kind) const {
    // Returns a copy, so a caller can keep it as a snapshot while later drags change _pos.
    return _pos.at(kind == QLatin1String("text") ? QStringLiteral("text")
                                                 : QStringLiteral("image"));
}

bool AddWatermarkPanel::text_active() const {
    // The switch alone is not enough: text that is blank counts as inactive even when the box is
    // ticked.
    return chk_text->isChecked() && core::_has_non_blank(to_std(edt_text->toPlainText()));
}

bool AddWatermarkPanel::image_active() const {
    if (!chk_image->isChecked()) return false;
    const QString path = edt_image->text().trimmed();
    // The disk is checked on each call, so an image deleted after it was picked makes the layer
    // inactive without any signal.
    return !path.isEmpty() && QFileInfo::exists(path);
}

core::AddWatermarkSettings AddWatermarkPanel::collect() const {
    core::AddWatermarkSettings s;
    core::TextWatermark t;
    // Stores the effective state, not the tick: a ticked box over blank text is saved as disabled,
    // and apply will then untick it. The image layer below works the same way.
    t.enabled = text_active();
    t.content = to_std(edt_text->toPlainText());
    // An empty font list gives an empty path.
    t.font_path = cmb_font->count() > 0 ? to_std(cmb_font->currentData().toString()) : "";
    t.size_pct = spin_text_size->value();
    t.color = btn_text_color->value();
    t.opacity = sld_text_opacity->value();
    t.rotation = spin_text_rotation->value();
    const WmPosition tp = pos_state(QStringLiteral("text"));
    t.pos_mode = to_std(tp.mode);
    t.pos_key = to_std(tp.key);
    t.fx = tp.fx;
    t.fy = tp.fy;
    s.text = t;

    core::ImageWatermark im;
    im.enabled = image_active();
    // Trimmed as in image_active, so the stored path is the one whose existence was tested.
    im.path = to_std(edt_image->text().trimmed());
    im.scale_pct = sld_image_scale->value();
    im.opacity = sld_image_opacity->value();
    im.rotation = spin_image_rotation->value();
    const WmPosition ip = pos_state(QStringLiteral("image"));
    im.pos_mode = to_std(ip.mode);
    im.pos_key = to_std(ip.key);
    im.fx = ip.fx;
    im.fy = ip.fy;
    s.image = im;
    return s;
}

void AddWatermarkPanel::apply(const core::AddWatermarkSettings& settings) {
    // Blocks only the panel's own signal. The child controls still emit, which keeps the slider
    // labels in step, but their calls to _emit reach nobody, so the caller must refresh whatever
    // depends on the settings.
    const QSignalBlocker self(this);  // one load, no `changed` storm
    const auto position = [](const auto& entry) {
        WmPosition p;
        // Any mode other than "custom" is loaded as "grid".
        p.mode = entry.pos_mode == "custom" ? QStringLiteral("custom") : QStringLiteral("grid");
        p.key = QString::fromStdString(entry.pos_key);
        p.fx = std::clamp(entry.fx, 0.0, 1.0);
        p.fy = std::clamp(entry.fy, 0.0, 1.0);
        return p;
    };
    // A layer absent from the record leaves its controls and position as they are.
    if (const auto& t = settings.text) {
        {
            // Keeps _on_text_changed from running, so the length limit is applied here as well and
            // the switch is set only from the record.
            const QSignalBlocker block(edt_text);
            const QList<uint> ucs4 = QString::fromStdString(t->content).toUcs4();
            edt_text->setPlainText(
                QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.data()),
                                  std::min<qsizetype>(ucs4.size(), MAX_WM_CHARS)));
        }
        chk_text->setChecked(t->enabled);
        const int font = cmb_font->findData(QString::fromStdString(t->font_path));
        if (font >= 0) cmb_font->setCurrentIndex(font);
        spin_text_size->setValue(t->size_pct);
        btn_text_color->set_value(t->color);
        sld_text_opacity->setValue(t->opacity);
        spin_text_rotation->setValue(t->rotation);
        WmPosition p = position(*t);
        grid_text->set_value(p.key);
        p.key = grid_text->value();  // an unknown key keeps the checked cell
        // Stored after the grid has been set, so the record's mode and fractions stand whatever
        // _on_grid may have written in between.
        _pos[QStringLiteral("text")] = p;
    }
    if (const auto& im = settings.image) {
        edt_image->setText(QString::fromStdString(im->path));
        chk_image->setChecked(im->enabled);
        sld_image_scale->setValue(im->scale_pct);
        sld_image_opacity->setValue(im->opacity);
        spin_image_rotation->setValue(im->rotation);
        WmPosition p = position(*im);
        grid_image->set_value(p.key);
        // As for the text layer, the key is read back so that _pos names the cell the grid shows.
        p.key = grid_image->value();
        _pos[QStringLiteral("image")] = p;
    }
}

}  // namespace ui
