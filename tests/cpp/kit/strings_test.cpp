#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "kit/strings.h"

namespace dl {
namespace {

TEST(Strings, ReplaceAllReplacesEachOccurrenceOnce) {
    struct Case {
        std::string_view text, from, to, expected;
    };
    const Case cases[] = {
            {"a.b.c", ".", "::", "a::b::c"},
            {"aa", "a", "aa", "aaaa"},  // what is put in is not searched again
            {"aaa", "aa", "b", "ba"},   // left to right, without overlaps
            {"@@ID@@x@@ID@@", "@@ID@@", "", "x"},
            {"@@ID@@x@@ID@@", "@@ID@@", "7", "7x7"},
            {"abc", "d", "e", "abc"},
            {"abc", "", "x", "abc"},  // an empty text to replace replaces nothing
            {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replace_all(std::string(c.text), c.from, c.to), c.expected)
                << c.text << " / " << c.from << " / " << c.to;
    }
}

TEST(Strings, TrimAsciiTakesItsSetsFromEachEnd) {
    struct Case {
        std::string_view text, leading, trailing, expected;
    };
    const Case cases[] = {
            // The GPU layer's messages: space, tab, carriage return and line feed at both ends.
            {"\r\n\t message \n", " \t\r\n", " \t\r\n", "message"},
            {"\vmessage\f", " \t\r\n", " \t\r\n", "\vmessage\f"},
            {"a \n b", " \t\r\n", " \t\r\n", "a \n b"},
            {" \t\r\n", " \t\r\n", " \t\r\n", ""},
            {"", " \t\r\n", " \t\r\n", ""},
            // A quoted line of code: spaces and tabs that start it, any blankspace that ends it.
            {"\t  let x = 1;  \r\n", " \t", kAsciiSpace, "let x = 1;"},
            {"\n  x", " \t", kAsciiSpace, "\n  x"},
            {"x \v\f\r", " \t", kAsciiSpace, "x"},
            {" \t\v", " \t", kAsciiSpace, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_ascii(c.text, c.leading, c.trailing), c.expected) << '"' << c.text << '"';
        if (c.leading == c.trailing) {
            EXPECT_EQ(trim_ascii(c.text, c.leading), c.expected) << '"' << c.text << '"';
        }
    }
}

TEST(Strings, QuotedForDisplayEscapesQuotesBackslashesAndControls) {
    const std::pair<std::string_view, std::string_view> cases[] = {
            {"", "\"\""},
            {"http://h/a b", "\"http://h/a b\""},
            {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
            {std::string_view("a\0\n\x1f\x7f\xc3\xa9", 7), "\"a\\u{0}\\u{a}\\u{1f}\\u{7f}\xc3\xa9\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_for_display(text), quoted) << text;
}

TEST(Strings, UnicodeWhiteSpaceIsTheWhiteSpaceProperty) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                       0x2060, 0x2FFF, 0x3001, 0xFEFF}) {
        EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Strings, TrimUnicodeWhiteSpaceTakesWhiteCodePointsFromBothEnds) {
    struct Case {
        std::string_view text, expected;
    };
    const Case cases[] = {
            {"\xe3\x80\x80\xc2\xa0 #ff00ff\xe2\x80\xa9\n", "#ff00ff"},  // ideographic space, no-break space, U+2029
            {"\xc2\x85x\xc2\x85", "x"},                                 // next line
            {"\xe2\x80\x8b"
             "12",
             "\xe2\x80\x8b"
             "12"},                                      // a zero-width space is no white space
            {"caf\xc3\xa9 ", "caf\xc3\xa9"},             // stepping back over a code point of two bytes
            {" \xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},  // and of four
            {"a \xe2\x80\x80 b", "a \xe2\x80\x80 b"},    // inside, kept
            {"\xe2\x80\x80\xe2\x80\x8a", ""},
            {"\xe2\x85", ""},  // a next-line character cut short, read from the bytes it has
            {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace dl
