// The video list model: adding rules, order, boxes per video and the
// apply-to-all rule that turns the list into batch jobs.
#include <fstream>

#include <gtest/gtest.h>

#include "core/batch/video_list.h"
#include "core/media/video_info.h"
#include "support/test_media.h"

using core::Region;
using core::RegionList;
using core::VideoList;
using core::VideoRecord;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Uses the path as the name too, so names() returns exactly the strings passed in here. The size
// is 0 because no file stands behind these records.
VideoRecord rec(const std::string& path, int w, int h, double duration = 1.0) {
    return {path, path, 0, {w, h}, duration};
}

// Copies each region into its own shared object, so changing a box later through one list does not
// touch the Region it was made from.
RegionList list(std::initializer_list<Region> regions) {
    RegionList out;
    for (const Region& r : regions) out.push_back(std::make_shared<Region>(r));
    return out;
}

std::vector<std::string> names(const VideoList& v) {
    std::vector<std::string> out;
    for (const auto& r : v.records()) out.push_back(r.name);
    return out;
}

}  // namespace

// Each row builds a list of two videos: the current one, 1920x1080 with one drawn box, and another
// whose size and own boxes vary. The current video's job must carry the drawn box unchanged in
// every row.
TEST(VideoList, ApplyToAllTable) {
    const Region drawn(384, 100, 384, 200, 1.0, 2.5);
    struct Case {
        const char* what;
        std::pair<int, int> dims;
        // nullopt means that set_boxes is never called for the video, so it may receive copies. An
        // empty list is an entry of its own and keeps the copies away.
        std::optional<RegionList> own;
        bool apply_all;
        std::vector<Region> expected;
    };
    // The "other shape" row takes its expected box from scaled_to, so it checks that jobs() scales
    // in the same way, not the resulting numbers themselves.
    const std::vector<Case> cases = {
        // 1920 -> 960 halves every coordinate; the time span stays.
        {"half size", {960, 540}, std::nullopt, true, {Region(192, 50, 192, 100, 1.0, 2.5)}},
        {"same size", {1920, 1080}, std::nullopt, true, {drawn}},
        {"other shape",
         {1080, 1920},
         std::nullopt,
         true,
         {drawn.scaled_to(1920, 1080, 1080, 1920)}},
        {"own boxes win", {960, 540}, list({Region(1, 2, 30, 40)}), true, {Region(1, 2, 30, 40)}},
        {"emptied entry: no copies", {960, 540}, RegionList{}, true, {}},
        {"apply-to-all off", {960, 540}, std::nullopt, false, {}},
        {"own boxes, apply-to-all off",
         {960, 540},
         list({Region(5, 5, 9, 9)}),
         false,
         {Region(5, 5, 9, 9)}},
    };
    for (const Case& c : cases) {
        VideoList v;
        v.add(
            {rec("/v/current.mp4", 1920, 1080), rec("/v/other.mp4", c.dims.first, c.dims.second)});
        v.set_current("/v/current.mp4");
        v.set_boxes("/v/current.mp4", list({drawn}));
        if (c.own) v.set_boxes("/v/other.mp4", *c.own);
        v.set_apply_all(c.apply_all);
        const auto jobs = v.jobs();
        ASSERT_EQ(jobs.size(), 2u) << c.what;
        EXPECT_EQ(jobs[0].path, "/v/current.mp4");
        EXPECT_EQ(jobs[0].regions, std::vector<Region>({drawn})) << c.what;
        EXPECT_EQ(jobs[1].path, "/v/other.mp4");
        EXPECT_EQ(jobs[1].regions, c.expected) << c.what;
    }
}

// Sharing starts from the current video only: a.mp4 has a box, but while b.mp4 is current it is
// not handed on, although it stays in the job of a.mp4 itself.
TEST(VideoList, NothingToShareWithoutCurrentBoxes) {
    VideoList v;
    v.add({rec("/v/a.mp4", 1920, 1080), rec("/v/b.mp4", 960, 540), rec("/v/c.mp4", 960, 540)});
    v.set_boxes("/v/a.mp4", list({Region(10, 10, 20, 20)}));
    // The current video has no boxes: the others get none.
    v.set_current("/v/b.mp4");
    auto jobs = v.jobs();
    EXPECT_EQ(jobs[0].regions.size(), 1u);
    EXPECT_TRUE(jobs[1].regions.empty());
    EXPECT_TRUE(jobs[2].regions.empty());
    // No current video at all: the same.
    v.set_current(std::nullopt);
    jobs = v.jobs();
    EXPECT_TRUE(jobs[2].regions.empty());
    // An unlisted path makes nothing current.
    v.set_current("/v/elsewhere.mp4");
    // Setting an unlisted path clears the current video instead of keeping the former one, and the
    // size then reads 0x0.
    EXPECT_FALSE(v.current());
    EXPECT_EQ(v.current_dims(), std::make_pair(0, 0));
}

// The first argument points to the video's own boxes, or is null if it has none and takes the
// shared ones. A size of 0x0 stands for unknown, and the shared boxes then pass unscaled. From
// 1920 to 960 the width 384 becomes 384 * 960 / 1920 = 192.
TEST(VideoList, JobBoxesScaleOnlyBetweenKnownSizes) {
    const std::vector<Region> shared = {Region(384, 0, 384, 108)};
    const std::vector<Region> own = {Region(1, 1, 5, 5)};
    EXPECT_EQ(core::job_boxes(nullptr, shared, {1920, 1080}, {960, 540})[0].w, 192);
    EXPECT_EQ(core::job_boxes(nullptr, shared, {0, 0}, {960, 540}), shared);    // no reference
    EXPECT_EQ(core::job_boxes(nullptr, shared, {1920, 1080}, {0, 0}), shared);  // not probed
    EXPECT_EQ(core::job_boxes(&own, shared, {1920, 1080}, {960, 540}), own);
    // A pointer to an empty vector is not the same as null: the boxes were removed on purpose, so
    // the shared ones must not come back.
    const std::vector<Region> emptied;
    EXPECT_TRUE(core::job_boxes(&emptied, shared, {1920, 1080}, {960, 540}).empty());
}

TEST(VideoList, BoxesAreSharedObjectsAndEntriesOutliveTheirBoxes) {
    VideoList v;
    v.add({rec("/v/a.mp4", 100, 100)});
    const RegionList boxes = list({Region(1, 1, 10, 10), Region(50, 50, 10, 10)});
    v.set_boxes("/v/a.mp4", boxes);
    // Compares addresses, not values: the list has to hand out the very objects it was given, or
    // the edit below would not reach the jobs.
    EXPECT_EQ(v.boxes("/v/a.mp4")[0].get(), boxes[0].get());
    boxes[1]->x = 60;  // an edit through the overlay reaches the jobs
    v.set_current("/v/a.mp4");
    EXPECT_EQ(v.jobs()[0].regions[1].x, 60);
    EXPECT_TRUE(v.any_box());
    v.remove_box("/v/a.mp4", 5);  // out of range: nothing
    EXPECT_EQ(v.boxes("/v/a.mp4").size(), 2u);
    // Index 0 twice empties the list, because the second box moves up after the first removal. The
    // entry itself stays, which is what has_own_boxes reports.
    v.remove_box("/v/a.mp4", 0);
    v.remove_box("/v/a.mp4", 0);
    EXPECT_TRUE(v.has_own_boxes("/v/a.mp4"));
    EXPECT_TRUE(v.boxes("/v/a.mp4").empty());
    EXPECT_FALSE(v.any_box());
    EXPECT_FALSE(v.has_own_boxes("/v/b.mp4"));
    EXPECT_TRUE(v.boxes("/v/b.mp4").empty());
}

// Kept are existing regular files with a supported extension, in the order given and once each.
// The content is not looked at, so broken.mp4 passes here although it holds just one letter.
TEST(VideoList, NewPathsDropDuplicatesAndNonVideosButNotOtherSpellings) {
    TempDir dir;
    for (const char* name : {"a.mp4", "b.MKV", "notes.txt", "broken.mp4"})
        std::ofstream(dir.file(name)) << "x";
    fs::create_directories(dir.file("folder.mp4"));
    const std::string a = dir.file("a.mp4"), b = dir.file("b.MKV");
    // Names the same file through "/./". Paths are compared as text, so this counts as a new
    // video, though the same spelling twice still counts once.
    const std::string a_again = dir.path().string() + "/./a.mp4";
    VideoList v;
    EXPECT_EQ(v.new_paths({a, "", dir.file("notes.txt"), dir.file("missing.mp4"),
                           dir.file("folder.mp4"), dir.file("broken.mp4"), b, a}),
              std::vector<std::string>({a, dir.file("broken.mp4"), b}));
    // Only a is added. new_paths itself stores nothing, so b is reported as new again in the next
    // call.
    v.add({rec(a, 10, 10)});
    // Listed already: left out. Another spelling of the same file is another video.
    EXPECT_EQ(v.new_paths({b, a, a_again, a_again}), std::vector<std::string>({b, a_again}));
}

// The limit counts listed and coming videos together: 95 + 5 = 100 is still accepted without
// asking, 101 is not.
TEST(VideoList, ManyVideosAskFirst) {
    VideoList v;
    std::vector<VideoRecord> records;
    for (int i = 0; i < 95; ++i) records.push_back(rec("/v/" + std::to_string(i) + ".mp4", 8, 8));
    v.add(records);
    EXPECT_FALSE(v.too_many_with(5));
    EXPECT_TRUE(v.too_many_with(6));
}

TEST(VideoList, OrderIsStableAndKeptOrderKeepsTheCurrentOne) {
    VideoList v;
    v.add({rec("2.mp4", 8, 8, 3.0), rec("a.mp4", 8, 8, 2.0), rec("10.mp4", 8, 8, 1.0),
           rec("B.mp4", 8, 8, 2.0)});
    EXPECT_EQ(names(v), std::vector<std::string>({"2.mp4", "a.mp4", "10.mp4", "B.mp4"}));
    // Names compare character by character, so "10" comes before "2", and without regard to case,
    // so "a" comes before "B".
    v.set_order(VideoList::Order::Name);
    EXPECT_EQ(names(v), std::vector<std::string>({"10.mp4", "2.mp4", "a.mp4", "B.mp4"}));
    v.set_order(VideoList::Order::LongestFirst);  // a and B tie and keep their order
    EXPECT_EQ(names(v), std::vector<std::string>({"2.mp4", "a.mp4", "B.mp4", "10.mp4"}));
    // Kept does not go back to the order of adding; it leaves the videos as the last sort placed
    // them.
    v.set_order(VideoList::Order::Kept);
    EXPECT_EQ(names(v), std::vector<std::string>({"2.mp4", "a.mp4", "B.mp4", "10.mp4"}));
    // New videos take their place in the order in use.
    v.set_order(VideoList::Order::Name);
    v.add({rec("0.mp4", 8, 8)});
    EXPECT_EQ(names(v).front(), "0.mp4");
}

// Removing a video must also drop its boxes and, if it was current, the current mark; otherwise
// both would point to a path no longer listed.
TEST(VideoList, RemovingAndClearing) {
    VideoList v;
    v.add({rec("/v/a.mp4", 8, 8), rec("/v/b.mp4", 8, 8)});
    v.set_boxes("/v/b.mp4", list({Region(1, 1, 4, 4)}));
    v.set_current("/v/b.mp4");
    EXPECT_FALSE(v.remove("/v/c.mp4"));
    EXPECT_TRUE(v.remove("/v/b.mp4"));
    EXPECT_EQ(names(v), std::vector<std::string>({"/v/a.mp4"}));
    EXPECT_FALSE(v.has_own_boxes("/v/b.mp4"));
    EXPECT_FALSE(v.current());
    v.set_current("/v/a.mp4");
    // Even an empty list creates an entry, so the box_map check below shows that clear() removes
    // entries and not just boxes.
    v.set_boxes("/v/a.mp4", {});
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(v.box_map().empty());
    EXPECT_FALSE(v.current());
}

// The size is read from the file on disk, five bytes here, while dimensions and duration come from
// the given info. The file need not be a real video.
TEST(VideoList, RecordOfAProbedVideo) {
    TempDir dir;
    std::ofstream(dir.file("clip.mp4")) << "12345";
    core::VideoInfo info;
    info.width = 640;
    info.height = 360;
    info.duration = 4.5;
    const VideoRecord r = VideoList::make_record(dir.file("clip.mp4"), info);
    EXPECT_EQ(r.path, dir.file("clip.mp4"));
    EXPECT_EQ(r.name, "clip.mp4");
    EXPECT_EQ(r.size, 5);
    EXPECT_EQ(r.dims, std::make_pair(640, 360));
    EXPECT_DOUBLE_EQ(r.duration, 4.5);
}
