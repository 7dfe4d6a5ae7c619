#include "ui/window/result_inputs.h"

#include <memory>
#include <string>

#include "core/repair/learned_marks.h"
#include "core/watermark/watermark.h"
#include "ui/panels/add_watermark_panel.h"
#include "ui/panels/panels.h"
#include "ui/video/player.h"
#include "ui/video/roi_editor.h"
#include "ui/window/main_window.h"
#include "ui/window/watermark_layers.h"

namespace ui {

namespace {

// The layers of the last settings seen: a step or a box change does not
// render the watermarks again.
struct LayerMemo {
    std::string key;
    std::shared_ptr<const std::vector<core::Layer>> layers;
};

}  // namespace

ResultSettings current_result_settings(const MainWindow& w) {
    ResultSettings s;
    const RemoveSettings removal = w.remove_panel()->collect();
    s.remove = removal.enabled;
    s.mode = removal.mode;
    s.strength = removal.strength;
    if (const auto& current = w.videos().current())
        for (const auto& box : w.videos().boxes(*current))
            if (box) s.boxes.push_back(*box);
    // Learned for this video's boxes as they are now; a moved box drops them.
    if (!s.boxes.empty() && !w.player()->path().isEmpty())
        s.learned = w.player()->learned_cache()->find(w.player()->path().toStdString(), s.boxes);
    const auto [vw, vh] = w.videos().current_dims();
    if (w.watermark_panel()->is_enabled() && vw > 0 && vh > 0) {
        // The same record a run stamps (grid positions resolved for this size).
        static thread_local LayerMemo memo;
        const core::AddWatermarkSettings panel = w.watermark_panel()->collect();
        const std::string key = watermark_key(panel, vw, vh);
        if (key != memo.key || !memo.layers) {
            const auto record = run_watermarks(panel, vw, vh);
            memo.layers = std::make_shared<const std::vector<core::Layer>>(
                core::build_layers(record.get(), vw, vh));
            memo.key = key;
        }
        s.layers = memo.layers;
    }
    return s;
}

void connect_result_view(MainWindow& w) {
    VideoPlayer* player = w.player();
    player->result_view()->set_settings_source([&w] { return current_result_settings(w); });
    QObject::connect(w.remove_panel(), &RemovePanel::changed, player, &VideoPlayer::refresh_result);
    // A changed time span changes what the learned marks were learned for.
    QObject::connect(w.remove_panel(), &RemovePanel::changed, player,
                     &VideoPlayer::update_learn_state);
    QObject::connect(w.watermark_panel(), &AddWatermarkPanel::changed, player,
                     &VideoPlayer::refresh_result);
}

}  // namespace ui
