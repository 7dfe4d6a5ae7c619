/*
 * Declares the subcommand entry points that main calls; each returns the exit status.
 */
#pragma once

#include <string>
#include <vector>

namespace cli {

int run_process_command(const std::vector<std::string>& args);
int run_batch_command(const std::vector<std::string>& args);
int run_detect_command(const std::vector<std::string>& args);

}  // namespace cli
