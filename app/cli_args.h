// Option parsing shared by the subcommands of clearframe-cli.
#pragma once

#include <optional>
#include <string>

#include "core/remover.h"

namespace cli {

// "X,Y,W,H[,START,END]"; an empty START or END means no limit on that side.
std::optional<core::Region> parse_region(const std::string& text, std::string* error);

std::optional<double> parse_number(const std::string& text);

}  // namespace cli
