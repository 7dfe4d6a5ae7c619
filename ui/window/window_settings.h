// The window's remembered choices (output, removal, window geometry), kept in
// window.json beside the language setting, so the next window starts with them.
#pragma once

#include <filesystem>
#include <optional>

#include <QByteArray>
#include <QString>

namespace ui {

// Empty texts and absent values keep the window's defaults.
struct WindowSettings {
    QString out_dir;
    QString naming;  // the output combos' item data
    QString format;
    QString quality;
    QString dup_policy;
    QString mode;  // a removal mode name
    std::optional<int> strength;
    std::optional<bool> apply_all;
    QByteArray geometry;  // QWidget::saveGeometry
};

std::filesystem::path window_settings_path();
// Missing or unreadable files give empty settings.
WindowSettings load_window_settings();
// Written beside the file and renamed over it; false when that fails.
bool save_window_settings(const WindowSettings& settings);

}  // namespace ui
