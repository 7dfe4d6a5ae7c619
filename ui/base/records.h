// Types the window's widgets exchange: one entry of the video list, and the
// box list of one video (boxes are shared objects, lists are copied). Both
// belong to the list model in core.
#pragma once

#include "core/batch/video_list.h"

namespace ui {

using VideoRecord = core::VideoRecord;
using RegionList = core::RegionList;

}  // namespace ui
