/*
 * Turns SIGINT and SIGTERM into one process-wide atomic flag, because a signal handler may do
 * little more than a lock-free store.
 */
#include "app/cli_cancel.h"

#include <csignal>

namespace cli {

namespace {
std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "flag is set from a signal handler");

extern "C" void on_signal(int) { g_cancel.store(true); }
}  // namespace

std::atomic<bool>& cancel_flag() { return g_cancel; }

void install_cancel_handler() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}

}  // namespace cli
