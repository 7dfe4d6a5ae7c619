// Application-wide names, versions and addresses.
#pragma once

#include <array>

namespace core {

inline constexpr char APP_NAME[] = "Brenvoy Clearframe";
// Windows taskbar identity, name of the settings folder and stem of the preview folder.
inline constexpr char APP_ID[] = "BrenvoyClearframe";
// Earlier settings folder names, read as fallbacks in this order.
inline constexpr std::array<const char*, 2> LEGACY_APP_IDS{"Clearframe", "BrenvoyScrubline"};
inline constexpr char APP_TAGLINE_EN[] = "Batch Video Watermark Remover";
inline constexpr char APP_TAGLINE_ZH[] = "批量视频去水印工具";
// Version of the FFmpeg executables shipped in the program's ffmpeg folder.
inline constexpr char FFMPEG_BUNDLED_VERSION[] = "N-126303-g9f35e220ff-20260827";

// The project's version, as CMake's project() declares it.
extern const char APP_VERSION[];

// Deployment settings, chosen at build time (CMake cache variables
// CLEARFRAME_OFFICIAL_WEBSITE and CLEARFRAME_SUPPORT_EMAIL).
extern const char OFFICIAL_WEBSITE[];
extern const char SUPPORT_EMAIL[];

}  // namespace core
