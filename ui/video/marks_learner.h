// Learning Smart Fill's mark statistics of the current video on request, in
// the background: a worker thread running the first pass with progress, and
// the button beside Show Result that starts and cancels it. What is learned
// goes into a cache the result view and the batch run of that video read.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QThread>

#include "core/base/region.h"
#include "core/media/video_info.h"

class QPushButton;

namespace core {
class LearnedMarks;
class LearnedMarksCache;
}  // namespace core

namespace ui {

// Runs the first pass over `boxes` of one video on its own thread.
class MarksLearner : public QThread {
    Q_OBJECT

public:
    MarksLearner(QString path, core::VideoInfo info, std::vector<core::Region> boxes,
                 QObject* parent = nullptr);
    ~MarksLearner() override;
    // Stops the pass (its child is killed within one frame's read); does not wait.
    void cancel() { _cancel = true; }
    // What was learned; null until the thread ends, and when it failed or was cancelled.
    std::shared_ptr<const core::LearnedMarks> result() const { return _result; }

Q_SIGNALS:
    void sig_progress(int done, int total);

protected:
    void run() override;

private:
    QString _path;
    core::VideoInfo _info;
    std::vector<core::Region> _boxes;
    std::atomic<bool> _cancel{false};
    std::shared_ptr<const core::LearnedMarks> _result;
};

// The learn button's behaviour: a click starts learning (or cancels it while
// it runs); the button shows the progress.
class MarksLearning : public QObject {
    Q_OBJECT

public:
    MarksLearning(QPushButton* button, std::shared_ptr<core::LearnedMarksCache> cache,
                  QObject* parent = nullptr);
    ~MarksLearning() override;
    void start(const QString& path, const core::VideoInfo& info,
               const std::vector<core::Region>& boxes);
    // Stops a running pass and waits a bounded time for its thread.
    void cancel();
    bool running() const { return _worker != nullptr; }
    // Whether the cache holds marks for the video's boxes as they are now; the idle button says
    // so, since learning ends with nothing else on screen to show that it did.
    void show_learned(bool learned);
    bool shows_learned() const { return _learned; }
    const std::shared_ptr<core::LearnedMarksCache>& cache() const { return _cache; }

Q_SIGNALS:
    // New statistics are in the cache.
    void sig_learned();

private:
    void _on_finished();
    void _show_idle();

    QPushButton* _button = nullptr;
    std::shared_ptr<core::LearnedMarksCache> _cache;
    MarksLearner* _worker = nullptr;
    bool _learned = false;
};

}  // namespace ui
