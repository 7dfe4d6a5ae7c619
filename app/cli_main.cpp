// clearframe-cli: the engine from a terminal.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli_commands.h"
#include "core/base/allocator.h"
#include "core/base/constants.h"
#include "core/base/text.h"

namespace {

// Printed with fputs or as a %s argument, not as a format, so a percent sign in it would need no
// doubling.
constexpr const char* USAGE =
    "usage: clearframe-cli COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  process SRC DST ...   repair the boxes of one video (see: clearframe-cli process --help)\n"
    "  run INPUT...          process many videos as a batch (see: clearframe-cli run --help)\n"
    "  detect INPUT...       find each video's watermark boxes (see: clearframe-cli detect "
    "--help)\n"
    "\n"
    "  --version             print the version\n"
    "  -h, --help            print this help\n"
    "\n"
    "Exit status: 0 success, 1 a video failed, 2 wrong command or options, 130 cancelled.\n";

}  // namespace

// Handles help and the version itself and passes all else to a subcommand, whose return value
// becomes the exit status.
int main(int argc, char** argv) {
    core::platform::retain_freed_memory();
    std::vector<std::string> args(argv + 1, argv + argc);
    // The empty test must come first, because args[0] does not exist without arguments.
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        // Help that was asked for goes to stdout with status 0; a missing command is an error, so
        // the same text goes to stderr with status 2.
        std::fputs(USAGE, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        std::printf("clearframe-cli %s\n", core::APP_VERSION);
        return 0;
    }
    const std::string command = args[0];
    // Subcommands receive only their own arguments, without the command name.
    args.erase(args.begin());
    if (command == "process") return cli::run_process_command(args);
    if (command == "run") return cli::run_batch_command(args);
    if (command == "detect") return cli::run_detect_command(args);
    std::fprintf(stderr, "clearframe-cli: unknown command '%s'\n%s",
                 core::escape_controls(command).c_str(), USAGE);
    return 2;
}
