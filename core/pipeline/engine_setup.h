// A run's set-up, shared by the video engine's files: the plan drawn from the
// probe, the frame cap counted beside the start, the partial output and the
// two children.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/expected.h"
#include "core/base/platform.h"
#include "core/media/child_process.h"
#include "core/media/video_info.h"
#include "core/media/yuv_frame.h"
#include "core/pipeline/video_engine.h"
#include "core/repair/tuning.h"

namespace core::engine_detail {

// Deletes its files when the run ends, however it ends.
struct FileCleanup {
    std::vector<std::filesystem::path> files;
    FileCleanup() = default;
    FileCleanup(const FileCleanup&) = delete;
    FileCleanup& operator=(const FileCleanup&) = delete;
    FileCleanup(FileCleanup&& other) noexcept : files(std::move(other.files)) {
        other.files.clear();
    }
    FileCleanup& operator=(FileCleanup&&) = delete;
    ~FileCleanup() {
        for (const auto& f : files) platform::remove_quietly(f);
    }
};

// What the probe says about the source and what the run derives from it.
struct Plan {
    std::string ffmpeg;
    VideoInfo info;
    double duration = 0;   // seconds to process
    bool limited = false;  // only the first `duration` seconds
    int width = 0;         // the decoded frames
    int height = 0;
    int out_w = 0;  // the encoded frames (even sizes)
    int out_h = 0;
    double fps = 0;
    std::string rate;
    int total = 0;            // frames expected
    long long frame_cap = 0;  // frames the source can honestly give
    Tuning tuning;
    YuvMatrix matrix;
};

// A path's file name for a message, its control characters escaped.
std::string file_name(const std::string& path);

// The packet count on a thread of its own: ffprobe reads the whole file
// (0.2-0.4 s for 6 s of 1080p, a process start included), which need not
// hold up the decoder, the encoder and the first pass. The run takes its cap
// (or its refusal) before the first frame is repaired, so what is written
// is the same; a refused source has its children stopped instead of never
// started. Leaving early stops the count and waits for it.
class PacketCount {
public:
    PacketCount(const std::string& src, const Plan& plan);
    PacketCount(const PacketCount&) = delete;
    PacketCount& operator=(const PacketCount&) = delete;
    ~PacketCount() {
        _stop = true;
        if (_result.valid()) _result.wait();
    }
    // The cap, once counted; `cancel` (polled meanwhile) stops the count.
    Expected<long long> take(const std::atomic<bool>* cancel) {
        while (_result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            if (cancel && cancel->load()) _stop = true;
        return _result.get();
    }

private:
    std::atomic<bool> _stop{false};
    std::future<Expected<long long>> _result;
};

// The plan of `job`'s run, or why it cannot run.
Expected<Plan> make_plan(const Job& job);

// The temporary output beside the destination and the two children's logs,
// all deleted on every path out unless the output is moved into place. The
// output is made inside a private folder of its own, so nobody who may
// rename entries of the destination's folder can slip a link under it.
struct PartialOutput {
    FileCleanup cleanup;
    std::unique_ptr<platform::PrivateDir> dir;
    std::string name;    // the output's name inside `dir`
    std::string output;  // the path the encoder writes to
    std::filesystem::path dec_log;
    std::filesystem::path enc_log;
};

Expected<PartialOutput> create_partial_output(const std::string& dst);

struct Children {
    std::unique_ptr<ChildProcess> decoder;
    std::unique_ptr<ChildProcess> encoder;
};

// The decoder and the encoder of a run, started on the plan's command lines.
Expected<Children> start_children(const Plan& plan, const Job& job, const PartialOutput& out);

}  // namespace core::engine_detail
