/*
 * Cleans, parses, formats and escapes text, going byte by byte for UTF-8 and through charconv for
 * numbers, so the decimal point does not depend on the locale. Both parsers trim first, insist on
 * using up the whole text and report failure as an absent value. The public functions return owned
 * strings or plain values and keep no state between calls.
 */
#include "core/base/text.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace core {

std::string utf8_drop_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    // The bounds check comes first, so a sequence cut off at the end of the text counts as
    // incomplete and is not read past.
    auto cont = [&](std::size_t k) {
        return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
    };
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Stays 0 for stray continuation bytes, for the lead bytes C0, C1 and F5 to FF, and for
        // sequences that fail a check below.
        std::size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (cont(i + 1) && cont(i + 2)) {
                const auto c1 = static_cast<unsigned char>(s[i + 1]);
                // E0 followed by a byte under A0 spells a value that fits in two bytes; ED
                // followed by A0 or more spells a UTF-16 surrogate.
                const bool overlong = c == 0xE0 && c1 < 0xA0;
                const bool surrogate = c == 0xED && c1 >= 0xA0;
                len = (overlong || surrogate) ? 0 : 3;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
                const auto c1 = static_cast<unsigned char>(s[i + 1]);
                const bool overlong = c == 0xF0 && c1 < 0x90;
                // F4 followed by 90 or more would exceed U+10FFFF, the last code point.
                const bool too_big = c == 0xF4 && c1 >= 0x90;
                len = (overlong || too_big) ? 0 : 4;
            }
        }
        if (len == 0) {
            // Only one byte goes, so valid text right behind it survives: from E2 41 the "A" is
            // kept.
            ++i;  // drop the offending byte and resynchronise
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

namespace {

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
}

}  // namespace

std::optional<double> parse_real(std::string_view text) {
    std::string_view t = trimmed(text);
    // from_chars accepts a leading minus but no plus, so a single plus is removed here; "++5" is
    // still refused.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Both tests are needed: "12px" parses as 12 but stops at the "p", while a number out of range
    // reports through ec.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<long long> parse_integer(std::string_view text) {
    std::string_view t = trimmed(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::string fixed_decimals(double value, int decimals) {
    char buf[64];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string escape_controls(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: terminals take some of them as escape introducers.
            const auto d = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += HEX[d >> 4];
            out += HEX[d & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace core
