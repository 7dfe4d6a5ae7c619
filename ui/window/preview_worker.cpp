/*
 * Renders a short clip of one video on a background thread and reports how it went. The
 * constructor fixes the settings before the thread starts; run() turns them into a core::Job, lets
 * the engine write the clip into the preview folder and tells the outcome through sig_done. The
 * atomic cancel flag is shared with the creator, so either side can stop the render.
 */
#include "ui/window/preview_worker.h"

#include <exception>

#include "core/base/constants.h"
#include "core/base/platform.h"
#include "core/pipeline/video_engine.h"
#include "core/watermark/watermark.h"

namespace ui {

namespace {
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}
}  // namespace

std::optional<std::string> preview_folder(std::string& error) {
    const auto dir = core::platform::private_user_dir(std::string(core::APP_ID) + "_preview");
    if (!dir) {
        error = dir.error();
        return std::nullopt;
    }
    return core::platform::utf8(*dir);
}

// Only the last extension is dropped: "a.b.mov" gives "a.b_preview5.mp4" inside the folder.
std::string preview_clip_path(const std::string& folder, const std::string& source) {
    namespace p = core::platform;
    const std::string stem = p::utf8(p::fs_path(source).stem());
    return p::utf8(p::fs_path(folder) / p::fs_path(stem + "_preview5.mp4"));
}

PreviewWorker::PreviewWorker(std::string source, std::vector<core::Region> regions,
                             core::RemovalMode mode, int strength,
                             std::shared_ptr<std::atomic<bool>> cancel_flag,
                             std::shared_ptr<const core::AddWatermarkSettings> add_wm,
                             std::optional<core::VideoInfo> probed, QObject* parent)
    : QThread(parent),
      _source(std::move(source)),
      _regions(std::move(regions)),
      _mode(mode),
      _strength(strength),
      _cancel(std::move(cancel_flag)),
      _add_wm(std::move(add_wm)),
      _probed(std::move(probed)) {}

// run() uses the members and a QThread must not be destroyed while running, so the thread is
// stopped and waited for first.
PreviewWorker::~PreviewWorker() {
    cancel();
    wait();
}

// Only raises the flag and returns at once; the render ends when the engine reads it.
void PreviewWorker::cancel() {
    if (_cancel) *_cancel = true;
}

void PreviewWorker::run() {
    try {
        std::string error;
        const auto folder = preview_folder(error);
        if (!folder) {
            Q_EMIT sig_done(false, false, QString(), qs("cannot use the preview folder: " + error));
            return;
        }
        const std::string clip = preview_clip_path(*folder, _source);
        core::Job job;
        job.source = _source;
        job.destination = clip;
        job.boxes = _regions;
        job.mode = _mode;
        job.strength = _strength;
        job.watermark = _add_wm;
        job.replace_existing = true;  // the last preview of this video, in our own folder
        // Probing a long file again costs a good part of the wait; a file
        // changed since is probed anew by the run.
        if (_probed && core::probe_still_fits(*_probed, _source))
            job.probed = std::make_shared<const core::VideoInfo>(*_probed);
        core::RunObserver observer;
        observer.on_progress = [this](int frame, int total) { Q_EMIT sig_progress(frame, total); };
        // A plain pointer is enough, as _cancel keeps the flag alive for the whole call.
        observer.cancel = _cancel.get();
        const core::Result r = core::preview_clip(job, core::PREVIEW_SECONDS, observer);
        // Tested before ok, so a stopped render is reported without an error text.
        if (r.cancelled)
            Q_EMIT sig_done(false, true, QString(), QString());
        else if (r.ok)
            Q_EMIT sig_done(true, false, qs(clip), QString());
        else
            Q_EMIT sig_done(false, false, QString(), qs(r.error));
    } catch (const std::exception& e) {
        // An exception leaving run() would end the whole program, so it becomes a failed result.
        Q_EMIT sig_done(false, false, QString(), QString::fromUtf8(e.what()));
    }
}

}  // namespace ui
