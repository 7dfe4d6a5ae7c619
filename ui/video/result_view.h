// The repaired frame on the canvas: the frame shown, with every active box
// repaired by the current mode and strength and the watermark layers stamped,
// as a run would write it. Computed on a thread of its own; a newer request
// replaces one not yet started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QThread>

#include <opencv2/core.hpp>

#include "core/base/region.h"
#include "core/watermark/watermark.h"
#include "ui/video/mat_metatype.h"

namespace core {
class LearnedMarks;
}

namespace ui {

struct ResultSettings {
    bool remove = true;  // repair the boxes (the removal panel is on)
    std::string mode{core::MODE_SMART};
    double strength = 60;
    std::vector<core::Region> boxes;  // in source pixels
    // Watermark layers rendered at the video's size; null or empty: none.
    std::shared_ptr<const std::vector<core::Layer>> layers;
    // Smart Fill's statistics learned for this video and these boxes; null:
    // the fill works from the one frame.
    std::shared_ptr<const core::LearnedMarks> learned;
};

// `source` (8-bit BGR) as a run writes frame time `at_sec`: boxes active then
// repaired (Smart Fill from this one frame, or with the marks' learned
// statistics when `s.learned` was learned for exactly these boxes), then the
// layers stamped.
cv::Mat compute_result(const cv::Mat& source, double at_sec, const ResultSettings& s);

class ResultView : public QThread {
    Q_OBJECT

public:
    explicit ResultView(QObject* parent = nullptr);
    ~ResultView() override;

    // Where the settings come from, asked on the GUI thread at each request.
    void set_settings_source(std::function<ResultSettings()> source);
    bool has_settings_source() const { return static_cast<bool>(_source); }
    // The settings of this moment (empty without a source).
    ResultSettings settings_now() const { return _source ? _source() : ResultSettings{}; }
    // Computes the result of `frame` (shared, not copied: the caller never
    // writes to it) with the settings of this moment.
    void request(long long serial, const cv::Mat& frame, double at_sec);
    // A request is waiting or being computed.
    bool busy() const { return _busy; }
    // Milliseconds the last result took, measured on the worker.
    double last_ms() const { return _last_ms; }
    void stop();

Q_SIGNALS:
    // An empty result when the computation failed.
    void sig_ready(long long serial, cv::Mat result);

protected:
    void run() override;

private:
    struct Job {
        long long serial = 0;
        cv::Mat frame;
        double at_sec = 0;
        ResultSettings settings;
    };

    std::function<ResultSettings()> _source;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::optional<Job> _pending;
    bool _stop = false;
    std::atomic<bool> _busy{false};
    std::atomic<double> _last_ms{0.0};
};

}  // namespace ui
