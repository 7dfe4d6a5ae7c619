// The window's video list without the window: the videos in display order, the
// boxes each video was given, the current video and the apply-to-all rule that
// turns them into batch jobs. The command line builds its jobs with the same rule.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/region.h"
#include "core/batch/tasks.h"

namespace core {

struct VideoInfo;

// One video of the list.
struct VideoRecord {
    std::string path;
    std::string name;
    long long size = 0;
    std::pair<int, int> dims{0, 0};
    double duration = 0;
    int video_index = -1;  // the stream probing chose; -1 leaves the pick to ffmpeg
};

// The boxes of one video. Boxes are shared objects, since the window's overlay
// and its rows edit them in place; lists are copied.
using RegionList = std::vector<std::shared_ptr<Region>>;

// The boxes one video runs with. `own` is the video's own list when it has
// one, even an empty one (its boxes were deleted: it gets no copies).
// Otherwise it takes `shared`, drawn on a video of size `from`, scaled to its
// own size `to`; unscaled when either size is unknown (not positive).
std::vector<Region> job_boxes(const std::vector<Region>* own, const std::vector<Region>& shared,
                              std::pair<int, int> from, std::pair<int, int> to);

class VideoList {
public:
    // The strip's sort choices, in its order. Sorting is stable and in place,
    // so `Kept` keeps whatever order the list has now.
    enum class Order { Kept = 0, Name = 1, LongestFirst = 2 };

    // An import that would make the list longer than this asks first.
    static constexpr int MANY = 100;

    // Of `paths`, the ones an import adds, in the given order: non-empty paths
    // of supported videos that are regular files, not listed yet and not
    // repeated. Paths compare as written: two spellings of one file are two videos.
    std::vector<std::string> new_paths(const std::vector<std::string>& paths) const;
    // True when `count` more videos would make the list longer than MANY.
    bool too_many_with(std::size_t count) const;
    // The record of a probed video: its file name and its size on disk.
    static VideoRecord make_record(const std::string& path, const VideoInfo& info);

    // Appends, then sorts by the order in use.
    void add(std::vector<VideoRecord> records);
    void set_order(Order order);
    Order order() const { return _order; }
    // Drops the video and its boxes; a removed current video leaves none current.
    bool remove(const std::string& path);
    void clear();

    bool empty() const { return _records.empty(); }
    std::size_t size() const { return _records.size(); }
    const std::vector<VideoRecord>& records() const { return _records; }
    // The listed video with this path, or null.
    const VideoRecord* find(const std::string& path) const;

    // A path that is not listed makes no video current.
    void set_current(const std::optional<std::string>& path);
    const std::optional<std::string>& current() const { return _current; }
    // The current video's size, (0, 0) without one.
    std::pair<int, int> current_dims() const;

    // Every video that was given boxes, even if all of them were deleted since.
    const std::map<std::string, RegionList>& box_map() const { return _boxes; }
    bool has_own_boxes(const std::string& path) const { return _boxes.count(path) > 0; }
    // The video's own boxes; empty without.
    RegionList boxes(const std::string& path) const;
    void set_boxes(const std::string& path, RegionList boxes);
    // Drops box `index` of the video (an out-of-range index drops nothing);
    // the video has a box list afterwards either way.
    void remove_box(const std::string& path, int index);
    // True when any video has a box.
    bool any_box() const;

    void set_apply_all(bool on) { _apply_all = on; }
    bool apply_all() const { return _apply_all; }
    // One job per video in list order: its own boxes, or with apply-to-all on,
    // the current video's boxes scaled to its size (see job_boxes).
    std::vector<BatchJob> jobs() const;

private:
    std::vector<VideoRecord> _records;
    std::map<std::string, RegionList> _boxes;
    std::optional<std::string> _current;
    Order _order = Order::Kept;
    bool _apply_all = true;
};

}  // namespace core
