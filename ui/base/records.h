// Types the window's widgets exchange: one entry of the video list, and the
// box list of one video (boxes are shared objects, lists are copied).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/region.h"

namespace ui {

struct VideoRecord {
    std::string path;
    std::string name;
    long long size = 0;
    std::pair<int, int> dims{0, 0};
    double duration = 0;
};

using RegionList = std::vector<std::shared_ptr<core::Region>>;

}  // namespace ui
