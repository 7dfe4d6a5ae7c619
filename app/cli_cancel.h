// Ctrl-C (and SIGTERM) set a flag that the running job polls, so the job ends
// cleanly: children stopped, partial output deleted.
#pragma once

#include <atomic>

namespace cli {

std::atomic<bool>& cancel_flag();
void install_cancel_handler();

}  // namespace cli
