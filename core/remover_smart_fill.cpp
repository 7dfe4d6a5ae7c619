// Smart Fill structure reconstruction (in progress).
#include "core/remover.h"

namespace core {

void _smart_fill_region(cv::Mat&, int, int, int, int, int) {}

}  // namespace core
