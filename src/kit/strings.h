// Small text helpers that layers above the kit share: replacing every occurrence of a
// text, trimming ASCII blankspace or Unicode white space from the ends of a text, and
// quoting a text for an error message.
#pragma once

#include <string>
#include <string_view>

namespace dl {

// `text` with every occurrence of `from` replaced by `to`, left to right; the text put
// in is not searched again. An empty `from` replaces nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The characters C's isspace takes in the "C" locale: space, tab, line feed, vertical
// tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the characters of `leading` that start it and those of `trailing` that
// end it (each a set of single bytes).
std::string_view trim_ascii(std::string_view text, std::string_view leading, std::string_view trailing);
// The same with one set for both ends.
inline std::string_view trim_ascii(std::string_view text, std::string_view both) {
    return trim_ascii(text, both, both);
}

// Whether the code point has Unicode's White_Space property (tab to carriage return,
// space, next line, no-break space, the Ogham space mark, the spaces U+2000 to U+200A,
// the line and paragraph separators, the narrow no-break and medium mathematical spaces,
// the ideographic space).
bool is_unicode_white_space(char32_t c);

// `text`, UTF-8, without the White_Space code points that start and end it. A code
// point cut short by the end of the text counts by the bytes it has.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` between double quotes as error texts show it: quotes and backslashes escaped with
// a backslash, control bytes (below 0x20, and 0x7F) as `\u{<hex>}`, the rest as it is.
std::string quoted_for_display(std::string_view text);

}  // namespace dl
