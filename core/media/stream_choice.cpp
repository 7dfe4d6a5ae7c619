/*
 * Picks the one video stream to use among those a file declares, and words that choice for the
 * log. Two searches share the same ranking: the first admits moving video only, the second runs
 * when the first finds nothing and admits stills that are not attached pictures. Results are
 * positions in the caller's vector, while the -map argument takes the absolute stream index, so
 * the two must not be mixed.
 */
#include "core/media/stream_choice.h"

#include <algorithm>
#include <string_view>

namespace core {

namespace {

// Codecs that store single pictures; a video stream of one of these with one
// frame is a picture. (MJPEG also makes real videos, which have many frames.)
constexpr std::string_view IMAGE_CODECS[] = {"png", "apng", "mjpeg", "jpegls",   "bmp",
                                             "gif", "tiff", "webp",  "jpeg2000", "ljpeg",
                                             "qoi", "ppm",  "pgm",   "pam",      "targa"};

bool image_codec(const std::string& codec) {
    return std::find(std::begin(IMAGE_CODECS), std::end(IMAGE_CODECS), codec) !=
           std::end(IMAGE_CODECS);
}

long long area(const VideoStreamDesc& s) {
    // Widened before multiplying so that large sizes do not overflow int; a negative side counts
    // as 0.
    return static_cast<long long>(std::max(0, s.width)) * std::max(0, s.height);
}

std::string describe(const VideoStreamDesc& s) {
    std::string d = std::to_string(s.index) + " (" + s.codec + " " + std::to_string(s.width) + "x" +
                    std::to_string(s.height);
    if (s.is_default) d += ", default";
    if (is_still_picture(s)) d += s.attached_pic ? ", attached picture" : ", still picture";
    return d + ")";
}

// Index in `streams` of the best among those `eligible` lets through.
template <typename Eligible>
int best_of(const std::vector<VideoStreamDesc>& streams, Eligible eligible) {
    int best = -1;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const VideoStreamDesc& s = streams[i];
        if (!eligible(s)) continue;
        if (best < 0) {
            best = static_cast<int>(i);
            continue;
        }
        const VideoStreamDesc& b = streams[static_cast<std::size_t>(best)];
        // The default mark outranks size, and size decides between equals in that mark. The strict
        // comparison keeps the earlier stream on a tie.
        if ((s.is_default && !b.is_default) || (s.is_default == b.is_default && area(s) > area(b)))
            best = static_cast<int>(i);
    }
    return best;
}

}  // namespace

bool is_still_picture(const VideoStreamDesc& s) {
    if (s.attached_pic || s.still_image) return true;
    if (!image_codec(s.codec)) return false;
    // Written as a negation so that a NaN rate counts as no rate.
    if (s.frames == 1 || !(s.rate > 0)) return true;
    // Containers that keep no frame count (Matroska) still say how long the
    // stream lasts: one frame's time or less.
    return s.frames < 0 && s.seconds >= 0 && s.seconds <= 1.5 / s.rate;
}

std::vector<std::string> stream_map_args(int video_index) {
    if (video_index < 0) return {};
    return {"-map", "0:" + std::to_string(video_index)};
}

int choose_video_stream(const std::vector<VideoStreamDesc>& streams) {
    const int moving = best_of(streams, [](const VideoStreamDesc& s) {
        return !is_still_picture(s) && s.width > 0 && s.height > 0;
    });
    // Any moving stream beats a still, even one marked default or larger.
    if (moving >= 0) return moving;
    return best_of(streams, [](const VideoStreamDesc& s) {
        return !s.attached_pic && s.width > 0 && s.height > 0;
    });
}

std::string stream_choice_note(const std::vector<VideoStreamDesc>& streams, int chosen) {
    // A choice of -1 or a position outside the vector gives an empty note.
    if (chosen < 0 || chosen >= static_cast<int>(streams.size())) return {};
    std::string note = "took video stream " + describe(streams[static_cast<std::size_t>(chosen)]) +
                       " of " + std::to_string(streams.size());
    std::string others;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (static_cast<int>(i) == chosen) continue;
        others += (others.empty() ? "" : ", ") + describe(streams[i]);
    }
    if (!others.empty()) note += "; passed over " + others;
    return note;
}

}  // namespace core
