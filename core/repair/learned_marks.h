// What the first pass learned about one video's marks, kept so that later
// uses of the same boxes (the result view, then the batch run of that video)
// repair with it instead of reading the video again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/region.h"

namespace core {

class Deblender;
struct VideoInfo;

// The video (path, size and modification time, so a rewritten file does not
// match) and the boxes with their spans that statistics were learned for.
struct LearnedKey {
    std::string source;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;
    std::vector<Region> boxes;
    bool operator==(const LearnedKey&) const = default;
};

// The key of `source` as the file is now, with `boxes`.
LearnedKey learned_key(const std::string& source, const std::vector<Region>& boxes);

// A finished first pass, shared read-only; each user repairs with its own copy.
class LearnedMarks {
public:
    LearnedMarks(LearnedKey key, std::unique_ptr<Deblender> learned);
    ~LearnedMarks();
    const LearnedKey& key() const { return _key; }
    // Learned for this file as it is now and exactly these boxes and spans.
    bool fits(const std::string& source, const std::vector<Region>& boxes) const;
    // A Deblender of its own for one run (repairs keep scratch memory).
    std::unique_ptr<Deblender> make_deblender() const;
    // Frames the first pass read.
    int frames() const;

private:
    LearnedKey _key;
    std::unique_ptr<Deblender> _learned;
};

// Called with the frames read so far and the frames the pass reads in all.
using LearnProgress = std::function<void(int done, int total)>;

// The first pass of a Smart Fill run over `boxes` of `source`, on its own.
// Null when there is nothing to learn, the pass cannot run, or `cancel` was set.
std::shared_ptr<const LearnedMarks> learn_video_marks(const std::string& ffmpeg,
                                                      const std::string& source,
                                                      const VideoInfo& info,
                                                      const std::vector<Region>& boxes,
                                                      const std::atomic<bool>* cancel = nullptr,
                                                      LearnProgress progress = {});

// Learned statistics per video, one entry each. Safe from any thread.
class LearnedMarksCache {
public:
    void put(std::shared_ptr<const LearnedMarks> learned);
    // The statistics of `source` if they fit `boxes` now; an entry that no
    // longer fits (a box moved, a span changed, the file was rewritten) is
    // dropped.
    std::shared_ptr<const LearnedMarks> find(const std::string& source,
                                             const std::vector<Region>& boxes);
    void drop(const std::string& source);
    std::size_t size() const;

private:
    mutable std::mutex _mutex;
    std::map<std::string, std::shared_ptr<const LearnedMarks>> _entries;
};

}  // namespace core
