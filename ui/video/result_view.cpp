#include "ui/video/result_view.h"

#include <chrono>
#include <exception>

#include "core/repair/deblend.h"
#include "core/repair/fill_trial.h"
#include "core/repair/learned_marks.h"
#include "core/repair/remover.h"
#include "core/repair/run_state.h"
#include "core/repair/tuning.h"

namespace ui {

namespace {

// Runs repair with the recovery unless the environment turns it off.
bool with_recovery() {
    const auto tuning = core::Tuning::from_environment();
    return tuning && tuning->deblend;
}

}  // namespace

cv::Mat compute_result(const cv::Mat& source, double at_sec, const ResultSettings& s) {
    if (source.empty() || source.type() != CV_8UC3) return {};
    cv::Mat out = source.clone();
    std::unique_ptr<core::Deblender> learned;
    if (s.learned && s.mode == core::MODE_SMART && s.learned->key().boxes == s.boxes)
        learned = s.learned->make_deblender();
    if (s.remove && !s.boxes.empty() && learned) {
        // As the run repairs: the recovery where the mark lets the picture
        // through, the fill the learning chose elsewhere (one frame: no flow).
        core::RunState run;
        learned->repair(out, s.strength, at_sec, run);
    } else if (s.remove && !s.boxes.empty() && s.mode == core::MODE_SMART && with_recovery()) {
        // Nothing learned yet: the fill a run falls back to where nothing can
        // be recovered, not the plain texture fill the run no longer uses.
        core::fill_one_frame(out, s.boxes, s.strength, at_sec);
    } else if (s.remove && !s.boxes.empty()) {
        core::process_frame(out, s.boxes, s.mode, s.strength, at_sec, nullptr);
    }
    if (s.layers)
        for (const core::Layer& l : *s.layers) core::composite_layer(out, l);
    return out;
}

ResultView::ResultView(QObject* parent) : QThread(parent) {}

ResultView::~ResultView() {
    stop();
    wait();
}

void ResultView::set_settings_source(std::function<ResultSettings()> source) {
    _source = std::move(source);
}

void ResultView::request(long long serial, const cv::Mat& frame, double at_sec) {
    Job job{serial, frame, at_sec, _source ? _source() : ResultSettings{}};
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _pending = std::move(job);
        _busy = true;
        _wake.notify_all();
    }
    if (!isRunning()) start();
}

void ResultView::stop() {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
    _pending.reset();
    _wake.notify_all();
}

void ResultView::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [&] { return _stop || _pending; });
            if (_stop) break;
            job = std::move(*_pending);
            _pending.reset();
        }
        const auto t0 = std::chrono::steady_clock::now();
        cv::Mat result;
        try {
            result = compute_result(job.frame, job.at_sec, job.settings);
        } catch (const std::exception&) {
            result.release();  // shown as the source; the run reports such failures
        }
        _last_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stop) break;
        }
        Q_EMIT sig_ready(job.serial, result);
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_pending) _busy = false;
    }
    _busy = false;
}

}  // namespace ui
