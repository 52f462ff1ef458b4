/*
 * Converts two-letter language and country codes to enum values and back through two constant
 * tables, where an entry's index is the numeric value of its enumerator. Parsing scans a table for
 * the text and casts the index found to the enum; the reverse direction indexes the same table
 * with the enum value. Both directions therefore depend on each table listing its codes in exactly
 * the order of the enum in the header.
 */
#include "kit/iso.h"

#include "kit/utf8.h"

#include <array>
#include <string>

namespace dl {

namespace {

// Not sorted by code ("sq" follows "ak"), so a binary search would miss entries. Inserting or
// moving a code means the same change in the enum, and a new one also raises the count: too many
// initializers fail to compile, while too few leave empty views at the end.
constexpr std::array<std::string_view, kLangCodeISO639Count> kLangCodes = {
        "ab", "aa", "af", "ak", "sq", "am", "ar", "an", "hy", "as", "av", "ae", "ay", "az", "bm", "ba", "eu",
        "be", "bn", "bi", "bs", "br", "bg", "my", "ca", "ch", "ce", "ny", "zh", "cu", "cv", "kw", "co", "cr",
        "hr", "cs", "da", "dv", "nl", "dz", "en", "eo", "et", "ee", "fo", "fj", "fi", "fr", "fy", "ff", "gd",
        "gl", "lg", "ka", "de", "el", "kl", "gn", "gu", "ht", "ha", "he", "hz", "hi", "ho", "hu", "is", "io",
        "ig", "id", "ia", "ie", "iu", "ik", "ga", "it", "ja", "jv", "kn", "kr", "ks", "kk", "km", "ki", "rw",
        "ky", "kv", "kg", "ko", "kj", "ku", "lo", "la", "lv", "li", "ln", "lt", "lu", "lb", "mk", "mg", "ms",
        "ml", "mt", "gv", "mi", "mr", "mh", "mn", "na", "nv", "nd", "nr", "ng", "ne", "no", "nb", "nn", "oc",
        "oj", "or", "om", "os", "pi", "ps", "fa", "pl", "pt", "pa", "qu", "ro", "rm", "rn", "ru", "se", "sm",
        "sg", "sa", "sc", "sr", "sn", "sd", "si", "sk", "sl", "so", "st", "es", "su", "sw", "ss", "sv", "tl",
        "ty", "tg", "ta", "tt", "te", "th", "bo", "ti", "to", "ts", "tn", "tr", "tk", "tw", "ug", "uk", "ur",
        "uz", "ve", "vi", "vo", "wa", "cy", "wo", "xh", "ii", "yi", "yo", "za", "zu",
};

// The last index is 248, which still fits the enum's 8-bit underlying type; that type has room for
// 256 positions in all.
constexpr std::array<std::string_view, kCountryCodeISO3166_1Count> kCountryCodes = {
        "AF", "AX", "AL", "DZ", "AS", "AD", "AO", "AI", "AQ", "AG", "AR", "AM", "AW", "AU", "AT", "AZ", "BS", "BH",
        "BD", "BB", "BY", "BE", "BZ", "BJ", "BM", "BT", "BO", "BQ", "BA", "BW", "BV", "BR", "IO", "BN", "BG", "BF",
        "BI", "CV", "KH", "CM", "CA", "KY", "CF", "TD", "CL", "CN", "CX", "CC", "CO", "KM", "CG", "CD", "CK", "CR",
        "CI", "HR", "CU", "CW", "CY", "CZ", "DK", "DJ", "DM", "DO", "EC", "EG", "SV", "GQ", "ER", "EE", "SZ", "ET",
        "FK", "FO", "FJ", "FI", "FR", "GF", "PF", "TF", "GA", "GM", "GE", "DE", "GH", "GI", "GR", "GL", "GD", "GP",
        "GU", "GT", "GG", "GN", "GW", "GY", "HT", "HM", "VA", "HN", "HK", "HU", "IS", "IN", "ID", "IR", "IQ", "IE",
        "IM", "IL", "IT", "JM", "JP", "JE", "JO", "KZ", "KE", "KI", "KP", "KR", "KW", "KG", "LA", "LV", "LB", "LS",
        "LR", "LY", "LI", "LT", "LU", "MO", "MG", "MW", "MY", "MV", "ML", "MT", "MH", "MQ", "MR", "MU", "YT", "MX",
        "FM", "MD", "MC", "MN", "ME", "MS", "MA", "MZ", "MM", "NA", "NR", "NP", "NL", "NC", "NZ", "NI", "NE", "NG",
        "NU", "NF", "MK", "MP", "NO", "OM", "PK", "PW", "PS", "PA", "PG", "PY", "PE", "PH", "PN", "PL", "PT", "PR",
        "QA", "RE", "RO", "RU", "RW", "BL", "SH", "KN", "LC", "MF", "PM", "VC", "WS", "SM", "ST", "SA", "SN", "RS",
        "SC", "SL", "SG", "SX", "SK", "SI", "SB", "SO", "ZA", "GS", "SS", "ES", "LK", "SD", "SR", "SJ", "SE", "CH",
        "SY", "TW", "TJ", "TZ", "TH", "TL", "TG", "TK", "TO", "TT", "TN", "TR", "TM", "TC", "TV", "UG", "UA", "AE",
        "GB", "US", "UM", "UY", "UZ", "VU", "VE", "VN", "VG", "VI", "WF", "EH", "YE", "ZM", "ZW",
};

// The position of `code` in `table`, or -1; byte-for-byte comparison.
template <std::size_t Count>
int find_code(const std::array<std::string_view, Count>& table, std::string_view code) {
    // Count is deduced from the table passed in, so one template serves both lengths.
    for (std::size_t i = 0; i < Count; ++i) {
        if (table[i] == code) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// "en" is found at index 40 and becomes En, the enumerator with value 40; "EN" matches nothing and
// gives the error.
Result<LangCodeISO639> parse_lang_code_iso639(std::string_view code) {
    const int position = find_code(kLangCodes, code);
    if (position >= 0) return static_cast<LangCodeISO639>(position);
    return Error::UnknownLanguageCode(utf8_lossy(code));
}

// Case separates the two code sets: "AR" is country 10 here, while "ar" is language 6 in the other
// table.
Result<CountryCodeISO3166_1> parse_country_code_iso3166_1(std::string_view code) {
    const int position = find_code(kCountryCodes, code);
    if (position >= 0) return static_cast<CountryCodeISO3166_1>(position);
    return Error::UnknownCountryCode(utf8_lossy(code));
}

// The view refers to a string literal, so it stays valid for the whole run. The value must be a
// listed enumerator, because the index is not range-checked.
std::string_view lang_code_iso639_code(LangCodeISO639 lang) { return kLangCodes[static_cast<std::size_t>(lang)]; }

std::string_view country_code_iso3166_1_code(CountryCodeISO3166_1 country) {
    return kCountryCodes[static_cast<std::size_t>(country)];
}

}  // namespace dl
