// Small widgets of the add-watermark panel: the 3 x 3 anchor picker and a
// button that shows and picks a colour.
#pragma once

#include <array>

#include <QPushButton>
#include <QString>
#include <QWidget>

class QButtonGroup;

namespace ui {

// The grid keys row by row, as the picker shows them.
inline constexpr const char* GRID_ORDER[] = {"tl", "tc", "tr", "cl", "cc", "cr", "bl", "bc", "br"};

using Rgb = std::array<int, 3>;

class PositionGrid : public QWidget {
    Q_OBJECT

public:
    explicit PositionGrid(const QString& default_key = QStringLiteral("br"),
                          QWidget* parent = nullptr);

    // Checks the cell of a known key without emitting; unknown keys are ignored.
    void set_value(const QString& key);
    QString value() const { return _key; }
    // The cell of a key (for the owner's tests and styling); null when unknown.
    QPushButton* cell(const QString& key) const;

Q_SIGNALS:
    // Every click of a cell, the checked one included.
    void changed(const QString& key);

private:
    QButtonGroup* _group = nullptr;
    QString _key;
};

class ColorButton : public QPushButton {
    Q_OBJECT

public:
    explicit ColorButton(const Rgb& rgb = {255, 255, 255}, QWidget* parent = nullptr);

    Rgb value() const { return _rgb; }
    // Stores the colour and refreshes the look without emitting.
    void set_value(const Rgb& rgb);

Q_SIGNALS:
    // Only after the user picked a colour.
    void changed(const ui::Rgb& rgb);

private:
    void _refresh();
    void _pick();
    Rgb _rgb;
};

}  // namespace ui
