// Sources made to hurt: files that pull in other files, headers that declare
// pictures or rates no camera makes, durations that lie. Each is refused
// quickly, with its name in the message, and without the memory it asks for.
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/detect/detector.h"
#include "core/media/video_info.h"
#include "core/pipeline/video_engine.h"
#include "support/jobs.h"
#include "support/test_media.h"

using core::Region;
using testing_support::ClipSpec;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::size_t find(const std::vector<unsigned char>& bytes,
                 std::initializer_list<unsigned char> tag) {
    const auto it = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    EXPECT_NE(it, bytes.end()) << "tag not found in the generated file";
    return static_cast<std::size_t>(it - bytes.begin());
}

void put_le32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_be(std::vector<unsigned char>& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}

// A tiny raw-video AVI whose headers are rewritten to declare 16000 x 16000.
void make_huge_avi(const TempDir& dir, const std::string& name) {
    ClipSpec c;
    c.width = 16;
    c.height = 16;
    c.rate = 10;
    c.seconds = 1;
    c.extra_output_args = {"-c:v", "rawvideo", "-pix_fmt", "yuv420p"};
    testing_support::make_clip(dir.file("small.avi"), c);
    auto b = read_bytes(dir.file("small.avi"));
    const std::size_t avih = find(b, {'a', 'v', 'i', 'h'});
    put_le32(b, avih + 8 + 32, 16000);  // dwWidth, dwHeight
    put_le32(b, avih + 8 + 36, 16000);
    const std::size_t strf = find(b, {'s', 't', 'r', 'f'});
    put_le32(b, strf + 8 + 4, 16000);  // biWidth, biHeight
    put_le32(b, strf + 8 + 8, 16000);
    write_bytes(dir.file(name), b);
}

// A two-frame Matroska file whose track declares `frame_ns` per frame and
// whose segment declares `duration_ms`.
void make_lying_mkv(const TempDir& dir, const std::string& name, std::uint32_t frame_ns,
                    double duration_ms) {
    ClipSpec c;
    c.rate = 10;
    c.seconds = 0.2;
    testing_support::make_clip(dir.file("two.mkv"), c);
    auto b = read_bytes(dir.file("two.mkv"));
    const std::size_t dd = find(b, {0x23, 0xE3, 0x83});  // DefaultDuration, 4 bytes
    ASSERT_EQ(b[dd + 3], 0x84);
    put_be(b, dd + 4, frame_ns, 4);
    const std::size_t du = find(b, {0x44, 0x89});  // Duration, an 8-byte float
    ASSERT_EQ(b[du + 2], 0x88);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &duration_ms, 8);
    put_be(b, du + 3, bits, 8);
    write_bytes(dir.file(name), b);
}

long peak_self_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long peak_children_kib() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_maxrss;
}

struct Crafted {
    const char* label;
    const char* name;
    std::function<void(const TempDir&, const std::string&)> make;
    const char* reason;  // words the refusal must hold
    bool probe_refuses;  // the probe alone tells (the rest needs the packet count)
};

}  // namespace

TEST(UntrustedMedia, CraftedSourcesAreRefusedQuicklyWithBoundedMemory) {
    testing_support::use_private_temp_dir();
    TempDir dir;
    testing_support::make_clip(dir.file("secret.mp4"), ClipSpec{});
    const std::string secret = fs::absolute(dir.file("secret.mp4")).string();
    const std::vector<Crafted> table = {
        {"HLS playlist naming another file", "list.mp4",
         [&](const TempDir& d, const std::string& n) {
             write_text(d.file(n), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" + secret +
                                       "\n#EXT-X-ENDLIST\n");
         },
         "\"hls\" file, not a video container", true},
        {"ffconcat script pulling in a neighbour", "funny_cat.mp4",
         [](const TempDir& d, const std::string& n) {
             write_text(d.file(n), "ffconcat version 1.0\nfile 'secret.mp4'\n");
         },
         "\"concat\" file, not a video container", true},
        {"AVI declaring 16000x16000", "huge.avi", make_huge_avi, "16000x16000 picture", true},
        {"Matroska declaring 1-ns frames", "fast.mkv",
         [](const TempDir& d, const std::string& n) { make_lying_mkv(d, n, 1, 3600e3); },
         "30000 frames per second", true},
        {"Matroska declaring an hour of 30 fps in two frames", "long.mkv",
         [](const TempDir& d, const std::string& n) { make_lying_mkv(d, n, 33333333, 3600e3); },
         "timing is not believable", false},
    };
    for (const Crafted& c : table) c.make(dir, c.name);
    const long self_before = peak_self_kib();

    for (const Crafted& c : table) {
        SCOPED_TRACE(c.label);
        const auto start = std::chrono::steady_clock::now();
        // A large Smart Fill box: the run would size its work by the declared picture.
        const core::Result r = core::process_video(testing_support::make_job(
            dir.file(c.name), dir.file(std::string("out_") + c.name + ".mkv"),
            {Region(0, 0, 12000, 12000)}, core::RemovalMode::smart_fill, 60));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.cancelled);
        EXPECT_NE(r.error.find(c.name), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        EXPECT_LT(seconds, 10.0);
        EXPECT_FALSE(fs::exists(dir.file(std::string("out_") + c.name + ".mkv")));
        // The probe alone gives the same refusal (the window and the CLI probe first).
        const core::VideoInfo info = core::probe(dir.file(c.name));
        if (c.probe_refuses) {
            EXPECT_FALSE(info.ok());
            EXPECT_NE(info.error.find(c.reason), std::string::npos) << info.error;
        }
    }
    // Peak memory: this process grew by little, and no child (ffprobe, or a
    // decoder had one started) held a declared picture's worth.
    EXPECT_LT(peak_self_kib() - self_before, 100L * 1024);
    EXPECT_LT(peak_children_kib(), 300L * 1024);
}

TEST(UntrustedMedia, DetectorKeepsBoundedFramesOfAFileLyingAboutItsDuration) {
    testing_support::use_private_temp_dir();
    TempDir dir;
    // 30 s of 640x480 whose segment claims 1 s: the one-pass sampler lets
    // nearly every frame through (740 frames, 225 MB of gray pictures).
    ClipSpec c;
    c.width = 640;
    c.height = 480;
    c.rate = 25;
    c.seconds = 30;
    c.extra_output_args = {"-c:v", "mpeg4", "-q:v", "20"};
    testing_support::make_clip(dir.file("long.mkv"), c);
    auto b = read_bytes(dir.file("long.mkv"));
    const std::size_t du = find(b, {0x44, 0x89});
    ASSERT_EQ(b[du + 2], 0x88);
    const double one_second_ms = 1000;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &one_second_ms, 8);
    put_be(b, du + 3, bits, 8);
    write_bytes(dir.file("short.mkv"), b);
    const core::VideoInfo info = core::probe(dir.file("short.mkv"));
    ASSERT_TRUE(info.ok()) << info.error;
    ASSERT_LT(info.duration, 2.0);  // the lie is believed by the probe

    const long before = peak_self_kib();
    const auto frames = core::sample_frames(dir.file("short.mkv"), info.duration, info.fps,
                                            info.width, info.height, core::DETECT_SAMPLES, nullptr);
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ(static_cast<int>(frames->size()), core::DETECT_SAMPLES);
    // 2 x 40 frames of 307 KB are 25 MB; every frame would be 225 MB.
    EXPECT_LT(peak_self_kib() - before, 60L * 1024);
    // The whole detector reads it too, and analyses the same number of samples.
    const core::DetectionResult r = core::detect_watermarks(dir.file("short.mkv"));
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.frames, core::DETECT_SAMPLES);
}
