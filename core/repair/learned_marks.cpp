/*
 * Ties the statistics of a learning pass to the file state and boxes they came from, and caches
 * them by source path. A pass takes its key first, then learns, and the result is shared as const.
 * A lookup compares that key with a freshly taken one before handing the entry out.
 */
#include "core/repair/learned_marks.h"

#include <filesystem>
#include <system_error>

#include "core/base/platform.h"
#include "core/media/video_info.h"
#include "core/repair/deblend.h"

namespace core {

LearnedKey learned_key(const std::string& source, const std::vector<Region>& boxes) {
    LearnedKey k;
    k.source = source;
    k.boxes = boxes;
    std::error_code ec;
    const std::filesystem::path p = platform::fs_path(source);
    // The error_code overloads report failure without throwing; a failed query leaves its field at
    // 0.
    const auto size = std::filesystem::file_size(p, ec);
    if (!ec) k.size = size;
    const auto time = std::filesystem::last_write_time(p, ec);
    if (!ec) k.modified = static_cast<std::int64_t>(time.time_since_epoch().count());
    return k;
}

LearnedMarks::LearnedMarks(LearnedKey key, std::unique_ptr<Deblender> learned)
    : _key(std::move(key)), _learned(std::move(learned)) {}

// Defined here because the header only forward-declares Deblender, and unique_ptr needs the
// complete type to delete it.
LearnedMarks::~LearnedMarks() = default;

bool LearnedMarks::fits(const std::string& source, const std::vector<Region>& boxes) const {
    // The boxes first: comparing them costs nothing, the file's time a call.
    return _learned && boxes == _key.boxes && source == _key.source &&
           learned_key(source, boxes) == _key;
}

std::unique_ptr<Deblender> LearnedMarks::make_deblender() const {
    return _learned ? _learned->clone() : nullptr;
}

int LearnedMarks::frames() const {
    return _learned ? _learned->frames_added() : 0;
}

std::shared_ptr<const LearnedMarks> learn_video_marks(
    const std::string& ffmpeg, const std::string& source, const VideoInfo& info,
    const std::vector<Region>& boxes, const std::atomic<bool>* cancel, LearnProgress progress) {
    // Taken before the pass reads the video: if the file is rewritten meanwhile, the key keeps the
    // old size and time, so a later fits() refuses the result.
    LearnedKey key = learned_key(source, boxes);
    auto d = learn_marks(ffmpeg, source, info, boxes, cancel, full_job_budget(),
                         std::move(progress));
    // A cancel set during the pass discards even a result that was returned.
    if (!d || (cancel && cancel->load())) return nullptr;
    d->set_progress({});  // the caller's callback does not outlive the call
    return std::make_shared<const LearnedMarks>(std::move(key), std::move(d));
}

void LearnedMarksCache::put(std::shared_ptr<const LearnedMarks> learned) {
    if (!learned) return;
    std::lock_guard<std::mutex> lock(_mutex);
    // The subscript reads the key before the assignment empties `learned`; an earlier entry for
    // the same path is replaced.
    _entries[learned->key().source] = std::move(learned);
}

std::shared_ptr<const LearnedMarks> LearnedMarksCache::find(const std::string& source,
                                                            const std::vector<Region>& boxes) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _entries.find(source);
    if (it == _entries.end()) return nullptr;
    if (!it->second->fits(source, boxes)) {
        _entries.erase(it);
        return nullptr;
    }
    // The caller shares ownership, so a later drop() or put() does not invalidate what it holds.
    return it->second;
}

void LearnedMarksCache::drop(const std::string& source) {
    std::lock_guard<std::mutex> lock(_mutex);
    _entries.erase(source);
}

std::size_t LearnedMarksCache::size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

}  // namespace core
