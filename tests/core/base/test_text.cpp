// Text printed where a terminal reads it.
#include <gtest/gtest.h>

#include "core/base/text.h"

TEST(Text, ControlCharactersArePrintedEscaped) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"plain name.mp4", "plain name.mp4"},
        {"\x1b]0;owned\x07.mp4", "\\x1b]0;owned\\x07.mp4"},
        {"two\nlines\r", "two\\x0alines\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "31m",
         "csi\\u009b31m"},  // U+009B, the one-character escape
        {"caf\xc3\xa9 \xe8\xa7\x86\xe9\xa2\x91", "caf\xc3\xa9 \xe8\xa7\x86\xe9\xa2\x91"},
        {"C:\\Videos\\a.mp4", "C:\\Videos\\a.mp4"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(core::escape_controls(in), out) << in;
}
