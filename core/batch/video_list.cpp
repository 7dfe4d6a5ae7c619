/*
 * Keeps the videos in a vector in display order and their boxes in a map, joined only by path. An
 * import runs through new_paths, then make_record for each probed video, then add, which does not
 * look for duplicates itself. Whether a path has a map entry matters as much as what the entry
 * holds, because jobs() treats a missing entry and an empty list differently. Pointers from find()
 * point into the vector, so adding, sorting, removing or clearing can invalidate them.
 */
#include "core/batch/video_list.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <QString>

#include "core/base/platform.h"
#include "core/media/video_info.h"

namespace core {

namespace {

// Copies the boxes by value, so a job does not follow later edits to the shared objects. Each
// pointer is dereferenced unchecked and must not be null.
std::vector<Region> copies(const RegionList& regions) {
    std::vector<Region> out;
    out.reserve(regions.size());
    for (const auto& r : regions) out.push_back(*r);
    return out;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as not a regular file
    // instead of throwing.
    return std::filesystem::is_regular_file(platform::fs_path(path), ec);
}

// Case-insensitive the way the strip has always sorted names (Unicode-aware).
QString sort_key(const std::string& name) {
    return QString::fromStdString(name).toLower();
}

}  // namespace

std::vector<Region> job_boxes(const std::vector<Region>* own, const std::vector<Region>& shared,
                              std::pair<int, int> from, std::pair<int, int> to) {
    if (own) return *own;
    const bool known = from.first > 0 && from.second > 0 && to.first > 0 && to.second > 0;
    if (!known) return shared;
    std::vector<Region> out;
    out.reserve(shared.size());
    for (const Region& r : shared)
        out.push_back(r.scaled_to(from.first, from.second, to.first, to.second));
    return out;
}

std::vector<std::string> VideoList::new_paths(const std::vector<std::string>& paths) const {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const VideoRecord& r : _records) seen.insert(r.path);
    for (const std::string& path : paths) {
        if (path.empty() || !is_supported_video(path) || !is_regular_file(path)) continue;
        // One set covers both listed and repeated paths: with a listed, the input a, b, b yields
        // only b.
        if (!seen.insert(path).second) continue;
        kept.push_back(path);
    }
    return kept;
}

bool VideoList::too_many_with(std::size_t count) const {
    // Reaching the limit is still fine: 98 videos plus 2 is not too many, 98 plus 3 is.
    return _records.size() + count > static_cast<std::size_t>(MANY);
}

VideoRecord VideoList::make_record(const std::string& path, const VideoInfo& info) {
    const std::filesystem::path fp = platform::fs_path(path);
    std::error_code ec;
    const auto size = std::filesystem::file_size(fp, ec);
    return {path,
            platform::utf8(fp.filename()),
            ec ? 0LL : static_cast<long long>(size),
            {info.width, info.height},
            info.duration,
            info.video_index};
}

void VideoList::add(std::vector<VideoRecord> records) {
    for (VideoRecord& r : records) _records.push_back(std::move(r));
    // Sorting again puts the new videos in their places; under Kept they stay at the end.
    set_order(_order);
}

void VideoList::set_order(Order order) {
    _order = order;
    if (order == Order::Name) {
        // Names differing only in case compare equal and keep their relative order.
        std::stable_sort(_records.begin(), _records.end(),
                         [](const VideoRecord& a, const VideoRecord& b) {
                             return sort_key(a.name) < sort_key(b.name);
                         });
    } else if (order == Order::LongestFirst) {
        // The comparison must stay strict: with >=, equal durations would break the ordering the
        // sort requires.
        std::stable_sort(
            _records.begin(), _records.end(),
            [](const VideoRecord& a, const VideoRecord& b) { return a.duration > b.duration; });
    }
}

bool VideoList::remove(const std::string& path) {
    const auto it = std::find_if(_records.begin(), _records.end(),
                                 [&](const VideoRecord& r) { return r.path == path; });
    if (it == _records.end()) return false;
    _records.erase(it);
    _boxes.erase(path);
    if (_current == path) _current.reset();
    return true;
}

void VideoList::clear() {
    _records.clear();
    _boxes.clear();
    _current.reset();
}

const VideoRecord* VideoList::find(const std::string& path) const {
    for (const VideoRecord& r : _records)
        if (r.path == path) return &r;
    return nullptr;
}

void VideoList::set_current(const std::optional<std::string>& path) {
    // No path and an unlisted path both end as no current video.
    _current = path && find(*path) ? path : std::nullopt;
}

std::pair<int, int> VideoList::current_dims() const {
    const VideoRecord* r = _current ? find(*_current) : nullptr;
    return r ? r->dims : std::pair{0, 0};
}

RegionList VideoList::boxes(const std::string& path) const {
    // Looks up without operator[], which would create an empty entry and so cut the video off from
    // the shared boxes.
    const auto it = _boxes.find(path);
    return it != _boxes.end() ? it->second : RegionList{};
}

void VideoList::set_boxes(const std::string& path, RegionList boxes) {
    _boxes[path] = std::move(boxes);
}

void VideoList::remove_box(const std::string& path, int index) {
    // Creates the entry when there is none, so even a call that drops nothing stops the video from
    // taking the shared boxes.
    RegionList& regions = _boxes[path];
    if (index >= 0 && index < static_cast<int>(regions.size()))
        regions.erase(regions.begin() + index);
}

bool VideoList::any_box() const {
    return std::any_of(_boxes.begin(), _boxes.end(),
                       [](const auto& entry) { return !entry.second.empty(); });
}

std::vector<BatchJob> VideoList::jobs() const {
    std::vector<Region> shared;
    // Stays empty when apply-to-all is off or no video is current; videos without an entry then
    // get a job with no boxes.
    if (_apply_all && _current) shared = copies(boxes(*_current));
    const std::pair<int, int> from = current_dims();
    std::vector<BatchJob> jobs;
    jobs.reserve(_records.size());
    for (const VideoRecord& rec : _records) {
        const auto it = _boxes.find(rec.path);
        // The optional keeps "no entry" (null, takes the shared boxes) apart from "empty list"
        // (non-null, gets none).
        std::optional<std::vector<Region>> own;
        if (it != _boxes.end()) own = copies(it->second);
        jobs.push_back({rec.path, job_boxes(own ? &*own : nullptr, shared, from, rec.dims)});
    }
    return jobs;
}

}  // namespace core
