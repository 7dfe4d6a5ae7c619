// The window's side of the result view: the settings a run of the current
// video would use (its boxes, the removal mode and strength, the watermark
// layers), handed to the player's result view, and refreshes when they change.
#pragma once

#include "ui/video/result_view.h"

namespace ui {

class MainWindow;

// What a run of the current video would do to its frames now.
ResultSettings current_result_settings(const MainWindow& w);

// Points the player's result view at the window's settings; any change to
// the boxes or the panels computes the result again.
void connect_result_view(MainWindow& w);

}  // namespace ui
