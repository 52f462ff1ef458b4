/*
 * Checks the conversion between ISO 639 and ISO 3166-1 code texts and their enum values. Sample
 * codes pin the numeric value of chosen entries, and a loop over each enum turns every value into
 * its text and parses it back. Texts that are no code must fail with an error that carries the
 * input, made into valid UTF-8. Languages and countries go through the same checks, with an error
 * code of their own.
 */
#include <string>

#include <gtest/gtest.h>

#include "kit/iso.h"

namespace dl {
namespace {

TEST(Iso, LanguageCodesSitAtTheirPositions) {
    struct Case {
        const char* code;
        int position;
    };
    // The order is not alphabetical by code: "ab" comes before "aa", and "zh" at 28 before "en" at
    // 40. An entry inserted or moved ahead of one of these shifts its number and fails here.
    const Case cases[] = {{"ab", 0}, {"aa", 1}, {"en", 40}, {"or", 120}, {"zh", 28}, {"zu", 182}};
    for (const auto& c : cases) {
        const auto r = parse_lang_code_iso639(c.code);
        ASSERT_TRUE(r.ok()) << c.code;
        EXPECT_EQ(static_cast<int>(*r), c.position) << c.code;
    }
    EXPECT_EQ(LangCodeISO639::En, static_cast<LangCodeISO639>(40));
    // The round trip also catches two values that share a text, since parsing can return only one
    // of them.
    for (std::size_t i = 0; i < kLangCodeISO639Count; ++i) {
        const auto lang = static_cast<LangCodeISO639>(i);
        EXPECT_EQ(*parse_lang_code_iso639(lang_code_iso639_code(lang)), lang);
    }
}

TEST(Iso, CountryCodesSitAtTheirPositions) {
    struct Case {
        const char* code;
        int position;
    };
    const Case cases[] = {{"AF", 0}, {"AX", 1}, {"DE", 83}, {"US", 235}, {"ZW", 248}};
    for (const auto& c : cases) {
        const auto r = parse_country_code_iso3166_1(c.code);
        ASSERT_TRUE(r.ok()) << c.code;
        EXPECT_EQ(static_cast<int>(*r), c.position) << c.code;
    }
    EXPECT_EQ(CountryCodeISO3166_1::US, static_cast<CountryCodeISO3166_1>(235));
    // Same round trip as for languages; a position without a text of its own could not come back
    // as itself.
    for (std::size_t i = 0; i < kCountryCodeISO3166_1Count; ++i) {
        const auto country = static_cast<CountryCodeISO3166_1>(i);
        EXPECT_EQ(*parse_country_code_iso3166_1(country_code_iso3166_1_code(country)), country);
    }
}

TEST(Iso, UnknownCodesCarryTheInputAsText) {
    struct Case {
        // std::string and not a C string, so that a case can hold a null byte, as "e\0" with
        // length 2 does.
        std::string code;
        std::string text;
    };
    // Matching is exact: no case folding, no trimming of spaces, no three-letter codes.
    const Case language_cases[] = {
            {"EN", "EN"},
            {"En", "En"},
            {"eng", "eng"},
            {"bh", "bh"},
            {"", ""},
            {"e", "e"},
            {" en", " en"},
            {"US", "US"},
            {std::string("e\0", 2), std::string("e\0", 2)},
            {"\xff\xfe", "\uFFFD\uFFFD"},  // two invalid bytes
            {"\xe2\x82", "\uFFFD"},        // one truncated sequence
            {"\xc3\xa9", "\u00e9"},        // valid UTF-8, but no code
    };
    for (const auto& c : language_cases) {
        const auto r = parse_lang_code_iso639(c.code);
        ASSERT_FALSE(r.ok()) << c.code;
        EXPECT_EQ(r.error().code(), ErrorCode::UnknownLanguageCode);
        EXPECT_EQ(r.error().text(), c.text);
    }
    // The last case gives two replacement characters: 0xC0 can never start a UTF-8 sequence, which
    // leaves 0x80 as a stray continuation byte.
    const Case country_cases[] = {{"us", "us"}, {"Us", "Us"}, {"USA", "USA"},
                                  {"", ""},     {"en", "en"}, {"\xc0\x80", "\uFFFD\uFFFD"}};
    for (const auto& c : country_cases) {
        const auto r = parse_country_code_iso3166_1(c.code);
        ASSERT_FALSE(r.ok()) << c.code;
        EXPECT_EQ(r.error().code(), ErrorCode::UnknownCountryCode);
        EXPECT_EQ(r.error().text(), c.text);
    }
    // text() holds the bare input; to_string() puts the description of the error kind before it.
    EXPECT_EQ(parse_lang_code_iso639("xx").error().to_string(), "Unknown language code: xx");
    EXPECT_EQ(parse_country_code_iso3166_1("XX").error().to_string(), "Unknown country code: XX");
}

}  // namespace
}  // namespace dl
