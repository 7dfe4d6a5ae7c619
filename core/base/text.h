// Small text helpers shared by the engine: UTF-8 clean-up and locale-free numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// Decodes UTF-8 and drops every invalid byte sequence.
std::string utf8_drop_invalid(std::string_view bytes);

// Reads a whole decimal number (surrounding white space allowed, as are a
// leading sign, exponents, "inf" and "nan"); absent when the text is anything else.
std::optional<double> parse_real(std::string_view text);
std::optional<long long> parse_integer(std::string_view text);

// Fixed-point text with `decimals` digits after the point, whatever the locale.
std::string fixed_decimals(double value, int decimals);

// ASCII letters lowered; every other byte kept (file extensions, option values).
std::string to_lower_ascii(std::string_view text);

// Text safe to print on a terminal or in a log line: control characters
// (C0, DEL, and the C1 range of UTF-8) become visible escapes such as "\x1b"
// or "\u009b"; other UTF-8 is kept (for display only: not reversible).
std::string escape_controls(std::string_view text);

}  // namespace core
