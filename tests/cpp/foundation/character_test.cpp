/*
 * Checks that a character is exactly one grapheme cluster held in NFC form, and that splitting a
 * text yields such characters in order. Creation refuses empty text and text of several clusters
 * with one and the same error.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/character.h"

namespace dl {
namespace {

TEST(Character, CreateAcceptsExactlyOneCluster) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        std::string held;  // the normalised text, when accepted
    };
    // Clusters, not code points, are counted: a flag is two code points but one cluster, and CR LF
    // is one where LF CR is two. An invalid byte is replaced by U+FFFD and accepted. Strings with
    // a nul are built with a length, since a plain literal would end at it.
    const Case cases[] = {
            {"letter", "a", true, "a"},
            {"composed by NFC", "e\u0301", true, "\u00e9"},
            {"already composed", "\u00e9", true, "\u00e9"},
            {"hangul jamo compose", "\u1100\u1161", true, "\uac00"},
            {"flag", "\U0001F1EB\U0001F1F7", true, "\U0001F1EB\U0001F1F7"},
            {"emoji zwj sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467", true,
             "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
            {"cr lf", "\r\n", true, "\r\n"},
            {"nul", std::string(1, '\0'), true, std::string(1, '\0')},
            {"invalid utf-8 byte", "\xff", true, "\uFFFD"},
            {"empty", "", false, ""},
            {"two letters", "ab", false, ""},
            {"two flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", false, ""},
            {"lf cr", "\n\r", false, ""},
            {"letter then nul", std::string("a\0", 2), false, ""},
    };
    for (const auto& c : cases) {
        const Result<Character> r = Character::create(c.text);
        // Must stop the test on a mismatch, because the branches below read either the value or
        // the error.
        ASSERT_EQ(r.ok(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(r->as_str(), c.held) << c.name;
        } else {
            EXPECT_EQ(r.error().code(), ErrorCode::UserInputError) << c.name;
            EXPECT_EQ(r.error().to_string(), "User input error: expected exactly one character") << c.name;
        }
    }
}

TEST(Character, SplitNormalisesEachClusterAlone) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> pieces;
    };
    // In the last case U+0344 becomes U+0308 and U+0301; the a takes up the first as U+00E4, and
    // the second stays separate because no composed form exists. The piece is still one cluster of
    // two code points.
    const Case cases[] = {
            {"empty", "", {}},
            {"combining mark", "e\u0301a", {"\u00e9", "a"}},
            {"two flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", {"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA"}},
            {"emoji and crlf", "x\U0001F469\u200D\U0001F4BB\r\ny", {"x", "\U0001F469\u200D\U0001F4BB", "\r\n", "y"}},
            // U+0344 decomposes into two marks, the first of which composes with the a.
            {"decomposing mark", "a\u0344", {"\u00e4\u0301"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const Character& ch : Character::split(c.text)) got.push_back(ch.as_str());
        EXPECT_EQ(got, c.pieces) << c.name;
    }
}

}  // namespace
}  // namespace dl
