/*
 * Replaces, trims and quotes text held as bytes. The trimming functions return views into the
 * caller's text, which must outlive the result. Unicode trimming decodes one code point at a time
 * from either end through code_point_at, which stays within the text but does not check that the
 * bytes are well-formed.
 */
#include "kit/strings.h"

#include <cstddef>
#include <utility>

namespace dl {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    // The search resumes behind the inserted text, so replacing "a" with "aa" in "aba" ends, with
    // "aabaa".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string_view trim_ascii(std::string_view text, std::string_view leading, std::string_view trailing) {
    const std::size_t end = text.find_last_not_of(trailing);
    // Text made up wholly of trailing characters becomes empty here, and the search for a start
    // then finds nothing.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
    const std::size_t start = text.find_first_not_of(leading);
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The code point starting at `i` of UTF-8 text and its length in bytes, at most those
// left in the text (a code point cut short is read from the bytes it has).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    // The mask keeps the lead byte's payload bits, and each further byte adds six: C2 A0 gives
    // (0x02 << 6) | 0x20 = 0xA0.
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto [c, n] = code_point_at(text, start);
        if (!is_unicode_white_space(c)) break;
        start += n;
    }
    // Trailing: back to the first byte of each code point.
    std::size_t end = text.size();
    while (end > start) {
        // Continuation bytes have the form 10xxxxxx. From the last byte of E3 80 80 this steps
        // back two and decodes U+3000; it stops at `start`, so the leading part already trimmed is
        // not read again.
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        if (!is_unicode_white_space(code_point_at(text, lead).first)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

std::string quoted_for_display(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        // Unsigned, since with a signed char the bytes from 0x80 up would compare below 0x20 and
        // be escaped.
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\u{";
            if (b >= 0x10) out += hex[b >> 4];
            out += hex[b & 0xF];
            out += '}';
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace dl
