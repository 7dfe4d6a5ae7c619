// Renders the first five seconds of one video with the current settings on a
// thread of its own, into the user's private preview folder.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QThread>

#include "core/base/region.h"
#include "core/media/video_info.h"

namespace core {
struct AddWatermarkSettings;
}

namespace ui {

// The folder preview clips go to (created readable by the owner only), or
// absent with the reason in `error`.
std::optional<std::string> preview_folder(std::string& error);
// <folder>/<source name without extension>_preview5.mp4
std::string preview_clip_path(const std::string& folder, const std::string& source);

class PreviewWorker : public QThread {
    Q_OBJECT

public:
    PreviewWorker(std::string source, std::vector<core::Region> regions, core::RemovalMode mode,
                  int strength, std::shared_ptr<std::atomic<bool>> cancel_flag,
                  std::shared_ptr<const core::AddWatermarkSettings> add_wm,
                  std::optional<core::VideoInfo> probed = std::nullopt,
                  QObject* parent = nullptr);
    ~PreviewWorker() override;
    void cancel();

Q_SIGNALS:
    void sig_progress(int frame, int total);
    // `cancelled`: stopped on request (not ok, no error to show).
    void sig_done(bool ok, bool cancelled, const QString& out_path, const QString& err);

protected:
    void run() override;

private:
    const std::string _source;
    const std::vector<core::Region> _regions;
    const core::RemovalMode _mode;
    const int _strength;
    std::shared_ptr<std::atomic<bool>> _cancel;
    std::shared_ptr<const core::AddWatermarkSettings> _add_wm;
    // The window's probe of the source: used while the file is unchanged.
    const std::optional<core::VideoInfo> _probed;
};

}  // namespace ui
