#include "core/base/constants.h"

// All three come from the build configuration; see core/CMakeLists.txt.
#if !defined(CLEARFRAME_VERSION) || !defined(CLEARFRAME_OFFICIAL_WEBSITE) || \
    !defined(CLEARFRAME_SUPPORT_EMAIL)
#error \
    "CLEARFRAME_VERSION, CLEARFRAME_OFFICIAL_WEBSITE and CLEARFRAME_SUPPORT_EMAIL must be defined by the build"
#endif

namespace core {

const char APP_VERSION[] = CLEARFRAME_VERSION;
const char OFFICIAL_WEBSITE[] = CLEARFRAME_OFFICIAL_WEBSITE;
const char SUPPORT_EMAIL[] = CLEARFRAME_SUPPORT_EMAIL;

}  // namespace core
