// The application's dark theme: colours, the style sheet, the check-mark image
// and the player's playback icons, all made at run time.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QApplication;

namespace ui {

inline constexpr char C_BG[] = "#202225";
inline constexpr char C_BG_TOP[] = "#1b1d20";
inline constexpr char C_PANEL[] = "#26292d";
inline constexpr char C_CARD[] = "#2f3338";
inline constexpr char C_INPUT[] = "#22252a";
inline constexpr char C_BORDER[] = "#3c4148";
inline constexpr char C_BORDER_LT[] = "#4a505a";
inline constexpr char C_TEXT[] = "#e6e8eb";
inline constexpr char C_TEXT_DIM[] = "#9aa0a8";
inline constexpr char C_ACCENT[] = "#4c8dff";
inline constexpr char C_ACCENT_D[] = "#3d7fe0";
inline constexpr char C_ACCENT_H[] = "#5f9dff";
inline constexpr char C_DANGER[] = "#e5534b";

// Sets the application font and style sheet; called once at start-up.
void apply_theme(QApplication& app);
QString build_stylesheet();
// Resource path (":/...") of the check-mark image, drawn in memory on first use.
QString _ensure_check_icon();
// Resource path of one of the small triangle images, "combo_down", "spin_up"
// or "spin_down" (each with an "@2x" twin), drawn in memory on first use.
QString _ensure_arrow_icon(const QString& name);
// "prev", "play", "pause" or "next", `size` logical pixels, drawn at 4x.
QIcon make_media_icon(const QString& kind, int size = 18, const QColor& color = QColor(C_TEXT));

}  // namespace ui
