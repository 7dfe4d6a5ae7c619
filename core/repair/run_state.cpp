/*
 * Stores and looks up texture measures by exact box, so a box shifted one pixel counts as another.
 */
#include "core/repair/run_state.h"

#include <utility>

#include "core/repair/deblend.h"
#include "core/repair/flow_fill.h"
#include "core/repair/temporal_fill.h"

namespace core {

std::optional<double> TextureMemory::m(int x, int y, int w, int h) const {
    const auto it = _m.find(BoxKey{x, y, w, h});
    if (it == _m.end()) return std::nullopt;
    return it->second;
}

void TextureMemory::set_m(int x, int y, int w, int h, double m) {
    _m[BoxKey{x, y, w, h}] = m;
}

RunState::RunState(Tuning t) : tuning(std::move(t)) {}
// Defaulted here because unique_ptr can delete only complete types, and the header merely
// forward-declares them.
RunState::~RunState() = default;

}  // namespace core
