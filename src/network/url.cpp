/*
 * Parses absolute URLs into normalised parts and writes them back as text. UrlParser::run walks
 * the input byte by byte as a state machine, following the URL standard, and stores each part
 * already percent-encoded; hosts go through parse_host, which reduces them to one canonical
 * spelling. The Url methods then mostly join or drop stored parts without encoding them again.
 * Failures are nullopt, with no reason given. Nothing here keeps state between calls.
 */
#include "network/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

namespace dl {

namespace {

// Escapes are written in upper case, while is_hex and hex_value accept both cases on input.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex; any other gives a meaningless number. 'b' gives 11.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Changes ASCII letters only and ignores the locale, so bytes of multi-byte UTF-8 characters pass
// unchanged.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets of the URL standard, as predicates over one byte.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// True when the byte must be escaped. Control bytes and all bytes above 0x7E are escaped in every
// set, so a non-ASCII character becomes one escape per UTF-8 byte. '%' is in no set: an existing
// "%20" stays as it is and does not turn into "%2520".
bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::Query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case EncodeSet::SpecialQuery: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
        case EncodeSet::Path:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '^' || b == '`' ||
                   b == '{' || b == '}';
        case EncodeSet::Userinfo:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '^' || b == '`' ||
                   b == '{' || b == '}' || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' ||
                   b == '\\' || b == ']' || b == '|';
    }
    return true;
}

// Splits the byte into its high and low four bits: 0xE9 gives 'E' and '9', so "%E9".
void percent_encode_byte(std::string& out, unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

void encode_into(std::string& out, std::string_view text, EncodeSet set) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (in_set(b, set)) {
            percent_encode_byte(out, b);
        } else {
            out += c;
        }
    }
}

// Makes one pass and copies malformed escapes as they stand: "%41%zz" gives "A%zz", and "%2541"
// gives "%41", not "A". The result may hold NUL or invalid UTF-8, so callers check it for their
// own use.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a trailing "%4" is copied literally.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Decodes UTF-8 into code points; nullopt when the bytes are not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        // The lead byte fixes the length and the first bits. C0 and C1 could only begin overlong
        // forms and F5 upwards lies beyond U+10FFFF, so these fall to the last branch, as do stray
        // continuation bytes.
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            cp = b0 & 0x1F;
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cp = b0 & 0x0F;
            len = 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cp = b0 & 0x07;
            len = 4;
        } else {
            return std::nullopt;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Catches what the lead byte cannot show: overlong forms (E0 80 80 decodes to 0), values
        // above U+10FFFF, and surrogates (ED A0 80 decodes to U+D800).
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        out += cp;
        i += len;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Stricter than the host set because it runs after percent-decoding: a '%' still present then is
// not a valid escape of anything. "a%2Fb" decodes to "a/b" and is refused for its slash.
bool is_forbidden_domain_code_point(char c) {
    auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// RFC 3492 Punycode encoding of one label's code points.
std::optional<std::string> punycode_encode(const std::u32string& input) {
    // The parameters fixed by the RFC; other values would produce names that no DNS software
    // decodes.
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    // Chooses the bias for the next number from the size of the last delta. The first delta tends
    // to be large, so it is divided by 700 instead of 2.
    auto adapt = [&](std::uint32_t delta, std::uint32_t numpoints, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / numpoints;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    // Digits 0..25 are 'a'..'z' and 26..35 are '0'..'9'.
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };

    std::string out;
    // ASCII characters come first, in order, followed by '-' if there were any. The rest is
    // encoded after that as insert positions.
    for (char32_t c : input) {
        if (c < 0x80) out += static_cast<char>(c);
    }
    // b stays the count of ASCII characters, while h counts all characters handled so far and ends
    // the loop when it reaches the input's length.
    std::uint32_t b = static_cast<std::uint32_t>(out.size());
    std::uint32_t h = b;
    if (b > 0) out += '-';
    std::uint32_t n = 128, delta = 0, bias = 72;
    while (h < input.size()) {
        // Finds the smallest code point not yet handled. The start value is one past the largest
        // code point, and since h is below the input's length, a real one is always found.
        std::uint32_t m = 0x10FFFF + 1;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // Tests by division before multiplying, so that the step below cannot overflow 32 bits.
        if ((m - n) > (0xFFFFFFFFu - delta) / (h + 1)) return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : input) {
            // Each smaller character is one more position to skip; a wrap to 0 means overflow and
            // fails the label.
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                // Writes delta as a variable-length base-36 number. For "bücher", delta is (252 -
                // 128) * 6 + 1 = 745. The first threshold is 1, giving digit 1 + 744 % 35 = 10,
                // 'k', and leaving 21; the next gives 21, 'v', and leaves 0, which is below the
                // third threshold 26 and is written as 'a'. The label becomes "bcher-kva".
                std::uint32_t q = delta;
                for (std::uint32_t k = base;; k += base) {
                    std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
                    if (q < t) break;
                    out += digit(t + (q - t) % (base - t));
                    q = (q - t) / (base - t);
                }
                out += digit(q);
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        // Moves past the code point just handled, so that the next round searches above it.
        ++delta;
        ++n;
    }
    return out;
}

// Domain to ASCII: ASCII letters are lower-cased; a label holding other characters is
// written in its Punycode form with the "xn--" prefix.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Pure ASCII names take the short way and are not split into labels; a name already in "xn--"
    // form passes through lower-cased.
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string result;
    if (ascii) {
        result.reserve(domain.size());
        for (char c : domain) result += to_lower(c);
    } else {
        auto cps = decode_utf8(domain);
        if (!cps) return std::nullopt;
        std::u32string label;
        // Appends the collected label to the result and empties it. Encoding works per label, so
        // "bücher.example" changes its first label and leaves the second alone.
        auto flush = [&]() -> bool {
            bool label_ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
            if (label_ascii) {
                for (char32_t c : label) result += static_cast<char>(c);
            } else {
                auto encoded = punycode_encode(label);
                if (!encoded) return false;
                result += "xn--";
                result += *encoded;
            }
            label.clear();
            return true;
        };
        for (char32_t c : *cps) {
            // The ideographic, fullwidth and halfwidth full stops separate labels like '.' and are
            // written as '.'.
            if (c == U'.' || c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61') {
                if (!flush()) return std::nullopt;
                result += '.';
            } else if (c == 0xFFFD) {
                // U+FFFD is the replacement character, which stands for text that could not be
                // decoded.
                return std::nullopt;
            } else {
                label += (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
            }
        }
        if (!flush()) return std::nullopt;
    }
    // Checked on the finished text, after decoding and conversion, so that no spelling of the
    // input can bring in a forbidden character.
    if (result.empty()) return std::nullopt;
    if (std::any_of(result.begin(), result.end(), is_forbidden_domain_code_point)) return std::nullopt;
    return result;
}

// Parses one part of an IPv4 address ("0x7f", "017", "127"). nullopt on failure; values
// beyond 2^32 are clamped (they fail the range checks anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part is an error, which makes "1..2" fail.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // "0x7f" is hexadecimal (127) and "017" octal (15). A lone "0" is too short for either prefix
    // and is read as decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Reached with nothing after the prefix: "0x" counts as 0.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) {
            d = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            d = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            d = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Keeps long digit strings from overflowing: from at most 2^40, the next step stays near
        // 2^44. The clamped value is still above the largest limit in parse_ipv4, which is 2^32.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// Returns at least one part, so callers may use back() without a check: "" gives one empty part
// and "a." gives "a" and "". The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

bool ends_in_a_number(std::string_view s) {
    auto parts = split(s, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split(s, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The limit depends on the count: 2^32 for one part, 2^24 for two, 2^16 for three and 2^8 for
    // four.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i > 0) out += '.';
    }
    return out;
}

// Takes the text between the brackets. `piece` is the next of the eight slots to fill, and
// `compress` is the slot right after a "::", with everything from there on moved to the end later.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Returns -1 past the end, so the code below can look ahead without bounds checks.
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

    // A leading colon is allowed only as part of "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        // A number consumes the colon after it, so a colon seen here completes a "::". A second
        // "::" would leave the lengths undetermined and is refused. The skipped slot means "::"
        // stands for at least one zero piece.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // What was read as hex digits is the first decimal part of an embedded IPv4 address,
            // so it is read again from its start. The address fills two pieces, hence the limit of
            // 6.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    std::uint32_t number = static_cast<std::uint32_t>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // A second digit after a leading 0 is refused: "01" is not accepted here,
                        // unlike in a plain IPv4 host.
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal parts share one piece: 1 and 2 give 0x0102. The index moves on after
                // the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // An address must not end in a single colon; "1:" stops here.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, swapping zeros into their place.
        // "1::2" leaves 2 in slot 2 with compress 2 and piece 3, so one swap puts it in slot 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a single zero piece written as "0", and the strict comparison below
    // keeps the first of two equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    // Set while the zeros of the compressed run are being skipped.
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            // Elsewhere than at the start, the piece before has already written one colon, so one
            // more completes the pair: 1, six zeros, 2 gives "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // A piece has at most four hex digits, so the conversion cannot fail for lack of room. It
        // writes lower case without leading zeros.
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof(buf), a[i], 16);
        out.append(buf, r.ptr);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Brackets mean IPv6 in any scheme. Otherwise an opaque host is only checked and escaped, while a
// host of a special scheme is decoded, converted to ASCII and, if it ends in a number, rewritten
// as IPv4.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return std::nullopt;
        return serialize_ipv6(*a);
    }
    if (is_opaque) {
        if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) return std::nullopt;
        std::string out;
        encode_into(out, input, EncodeSet::C0Control);
        return out;
    }
    auto domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// Schemes without an entry, "file" among them, give nullopt, and for those an explicit port is
// kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes treat '\' like '/', and their hosts are parsed as domains or addresses. Expects
// a lower-case scheme, which the parser provides.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Also accepts dots written as "%2e" in either case, since such segments would otherwise survive
// normalisation and still climb a level elsewhere.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string lower;
    for (char c : s) lower += to_lower(c);
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser, without a base URL and without a state override.

class UrlParser {
public:
    static std::optional<Url> run(std::string_view raw);
};

// Reads the input once, one state per position. `buffer` collects the current part until its end
// is seen, then the state stores it and chooses the next. Each refusal returns directly, so a
// partly filled Url never leaves this function.
std::optional<Url> UrlParser::run(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
    // The code points are thrown away; the call just guarantees valid UTF-8, after which the
    // states can treat the input as plain bytes.
    if (!decode_utf8(input)) return std::nullopt;

    enum class State {
        SchemeStart,
        Scheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment
    };

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
    constexpr int kEof = -1;

    // A state that does not use up its character steps p back, and the increment then shows the
    // same character to the next state. The loop also runs at p == n with kEof, so that the last
    // part gets stored.
    for (std::ptrdiff_t p = 0;; ++p) {
        // The unsigned cast keeps all bytes in 0..255, apart from the -1 that marks the end.
        const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
        const char ch = static_cast<char>(c);
        // Worked out anew each round because the scheme becomes known midway; before that it is
        // empty and counts as not special.
        const bool special = is_special_scheme(url.scheme_);
        auto remaining_starts_with = [&](char x) { return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == x; };

        switch (state) {
            case State::SchemeStart:
                if (c != kEof && is_alpha(ch)) {
                    buffer += to_lower(ch);
                    state = State::Scheme;
                } else {
                    return std::nullopt;  // no scheme, and there is no base URL
                }
                break;

            case State::Scheme:
                if (c != kEof && (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
                    buffer += to_lower(ch);
                } else if (c == ':') {
                    url.scheme_ = std::move(buffer);
                    buffer.clear();
                    if (url.scheme_ == "file") {
                        state = State::File;
                    } else if (is_special_scheme(url.scheme_)) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        // Uses up the slash that was just seen ahead.
                        ++p;
                    } else {
                        // Without a slash after the colon, as in "mailto:a@b", the rest is one
                        // opaque text without segments or a host.
                        url.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return std::nullopt;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // An earlier '@' turned out to belong to the credentials, so it is put back in
                    // escaped form. In "a:b@c@h" the password becomes "b%40c" and the host is "h".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first colon separates user name and password; later colons are part
                        // of the password and get escaped.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_into(password_token_seen ? url.password_ : url.username_, std::string_view(&b, 1),
                                    EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += ch;
                }
                break;

            case State::Host:
                // Inside brackets a colon belongs to an IPv6 address and does not begin a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host_ = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += ch;
                }
                break;

            case State::Port:
                if (c != kEof && is_digit(ch)) {
                    buffer += ch;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Tested after every digit, so the number cannot overflow however long
                            // the digits run.
                            if (port > 65535) return std::nullopt;
                        }
                        auto def = default_port(url.scheme_);
                        if (def && *def == port) {
                            url.port_.reset();
                        } else {
                            url.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::File:
                url.host_ = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer and becomes the first segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host_ = std::string();
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        // "localhost" means the same as no host for file URLs, and to_file_path
                        // requires an empty one.
                        if (*host == "localhost") host->clear();
                        url.host_ = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += ch;
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // Dot segments are resolved as each segment ends: "/a/../b" keeps just "b". A
                    // ".." at the root has nothing to remove and is ignored.
                    if (is_double_dot(buffer)) {
                        // Shorten the path, keeping a file URL's drive letter.
                        if (!url.path_.empty() && !(url.scheme_ == "file" && url.path_.size() == 1 &&
                                                    is_normalized_windows_drive_letter(url.path_[0]))) {
                            url.path_.pop_back();
                        }
                        // A final ".." leaves an empty segment, which keeps the trailing slash:
                        // "/a/b/.." becomes "/a/".
                        if (!slash) url.path_.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        // The same for a final ".": "/a/." becomes "/a/". A "." followed by a
                        // slash adds nothing.
                        url.path_.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
                            // The old form "C|" is stored as "C:", the form that the ".." rule
                            // above recognises.
                            buffer[1] = ':';
                        }
                        url.path_.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query_ = std::string();
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::Fragment;
                    }
                } else {
                    // Escaped as it is collected, so the stored segments need no further encoding.
                    // "%2e" stays intact and is still recognised as a dot.
                    encode_into(buffer, std::string_view(&ch, 1), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    encode_into(url.opaque_, std::string_view(&ch, 1), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    // The query is collected raw and escaped at its end. Special schemes also
                    // escape the apostrophe.
                    encode_into(*url.query_, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer += ch;
                }
                break;

            case State::Fragment:
                if (c != kEof) encode_into(*url.fragment_, std::string_view(&ch, 1), EncodeSet::Fragment);
                break;
        }
        // Tested after the state has run, because a state that stepped back from the end must let
        // its successor see the end too.
        if (p >= n) break;
    }
    return url;
}

std::optional<Url> Url::parse(std::string_view input) { return UrlParser::run(input); }

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

// The stored segments are already escaped. No segments give "", while one empty segment gives "/".
std::string Url::path() const {
    if (opaque_path_) return opaque_;
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += *host_;
        if (port_) out += ":" + std::to_string(*port_);
    }
    // Without a host, a path that begins with an empty segment would be written as "//" and read
    // back as a host. The "/." in front prevents this: "foo:/.//p" stays a path.
    if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    out += path();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::redacted() const {
    Url copy = *this;
    copy.username_.clear();
    copy.password_.clear();
    copy.query_.reset();
    copy.fragment_.reset();
    return copy.href();
}

// Compares text, which is enough because the parser has already reduced the addresses of special
// schemes to one form.
bool Url::is_loopback() const noexcept {
    if (!host_) return false;
    const std::string& h = *host_;
    if (h == "localhost" || h == "[::1]") return true;
    // A serialised IPv4 host is four dotted decimal numbers.
    if (h.rfind("127.", 0) == 0) {
        // The prefix alone is not proof: "127.example.com" is an ordinary domain name, so all four
        // parts must be digits.
        auto parts = split(h, '.');
        return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](std::string_view s) {
                   return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
               });
    }
    return false;
}

// Adds to the stored query without touching the fragment. "a=1" with name "b" and value "c d"
// becomes "a=1&b=c+d"; an empty or missing query gets no leading '&'.
void Url::append_query_pair(std::string_view name, std::string_view value) {
    std::string pair = form_urlencode(name) + "=" + form_urlencode(value);
    if (query_ && !query_->empty()) {
        *query_ += "&" + pair;
    } else {
        query_ = std::move(pair);
    }
}

// Gives a decoded path for file URLs without a remote host. Decoding happens per segment, after
// dot segments were resolved.
std::optional<std::string> Url::to_file_path() const {
    if (scheme_ != "file" || opaque_path_) return std::nullopt;
    if (host_ && !host_->empty()) return std::nullopt;
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += percent_decode(segment);
    }
    if (out.empty()) out = "/";
    // System calls end a path at NUL, so the file opened would differ from the one named.
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// The encoding of HTML forms, not that of the path or query sets: a space becomes '+', so a real
// '+' has to become "%2B". Other bytes are escaped singly, "é" giving "%C3%A9".
std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            percent_encode_byte(out, b);
        }
    }
    return out;
}

std::string redact_url(std::string_view url) {
    if (auto parsed = Url::parse(url)) return parsed->redacted();
    // Text that does not parse is cut at the first '?' or '#'; with neither present, find_first_of
    // gives npos and the whole text is returned.
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

}  // namespace dl
