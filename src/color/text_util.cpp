/*
 * Encodes code points as UTF-8, validates UTF-8 and converts big-endian UTF-16. The validator
 * advances by the sequence lengths it is given and stops at the first negative one. The UTF-16
 * converter joins surrogate pairs and passes only whole code points to the encoder, which checks
 * nothing itself.
 */
#include "color/text_util.h"

#include "kit/utf8.h"

namespace dl::color_text {

// The caller must pass a code point up to 0x10FFFF that is not a surrogate. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

// Length of the valid UTF-8 sequence at i, or the length of the maximal invalid prefix
// (at least 1) negated.
long sequence_at(std::span<const uint8_t> b, size_t i) {
    const uint8_t c = b[i];
    if (c < 0x80) return 1;
    size_t need;
    // These bounds apply to the second byte only; later bytes may be anything from 0x80 to 0xBF.
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2;
        // A smaller second byte would be an overlong form of a value below 0x800.
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC) {
        need = 2;
    } else if (c == 0xED) {
        need = 2;
        // A larger second byte would encode a surrogate, D800 to DFFF.
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF) {
        need = 2;
    } else if (c == 0xF0) {
        need = 3;
        // A smaller second byte would encode a value below 0x10000, which fits in three bytes.
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3;
        // A larger second byte would go past 0x10FFFF.
        hi = 0x8F;
    } else {
        return -1;
    }
    for (size_t k = 1; k <= need; ++k) {
        // Input that ends early counts the bytes that were good: E2 82 at the end gives -2.
        if (i + k >= b.size()) return -static_cast<long>(k);
        const uint8_t cc = b[i + k];
        const uint8_t l = k == 1 ? lo : 0x80;
        const uint8_t h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) return -static_cast<long>(k);
    }
    return static_cast<long>(need + 1);
}

}  // namespace

std::string utf8_lossy(std::span<const uint8_t> bytes) {
    return dl::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_valid_utf8(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const long n = sequence_at(bytes, i);
        if (n <= 0) return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> utf16be_to_utf8(std::span<const uint8_t> bytes) {
    std::string out;
    const size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        const char32_t u = (char32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            const char32_t v = (char32_t{bytes[2 * i + 2]} << 8) | bytes[2 * i + 3];
            if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
            // Skips the low surrogate, which the next round would otherwise reject as unpaired.
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace dl::color_text
