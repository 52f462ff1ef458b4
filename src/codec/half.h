// IEEE 754 binary16 ("half float") conversions, rounding to nearest, ties to even.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace dl::codec {

// The half nearest to a double (correctly rounded; overflow gives infinity, NaN a quiet NaN).
constexpr uint16_t half_from_double(double value) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000u);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FFu);
    const uint64_t mantissa = bits & 0xFFFFFFFFFFFFFull;
    if (exponent == 0x7FF) return static_cast<uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u : 0u));
    const int e = exponent - 1023;  // unbiased
    if (e > 15) return static_cast<uint16_t>(sign | 0x7C00u);
    // The value as a 53-bit significand with its implicit bit (zero and subnormal
    // doubles are far below the smallest half subnormal and round to zero).
    if (exponent == 0) return sign;
    const uint64_t significand = mantissa | (1ull << 52);
    // Half keeps 10 fraction bits for normals (e >= -14); below, fewer.
    const int shift = e >= -14 ? 42 : 42 + (-14 - e);
    if (shift > 53 + 1) return sign;  // below half the smallest subnormal
    const uint64_t kept = significand >> shift;
    const uint64_t rest = significand & ((1ull << shift) - 1);
    const uint64_t halfway = 1ull << (shift - 1);
    uint64_t rounded = kept + ((rest > halfway || (rest == halfway && (kept & 1u))) ? 1u : 0u);
    if (e >= -14) {
        // rounded holds the implicit bit at position 10; a carry to bit 11 raises the exponent.
        uint32_t biased = static_cast<uint32_t>(e + 15);
        if (rounded >> 11) {
            rounded >>= 1;
            ++biased;
        }
        if (biased >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
        return static_cast<uint16_t>(sign | (biased << 10) | (rounded & 0x3FFu));
    }
    // Subnormal: a carry into bit 10 gives the smallest normal, which the same bits encode.
    return static_cast<uint16_t>(sign | rounded);
}

// The half nearest to a float.
constexpr uint16_t half_from_float(float value) { return half_from_double(static_cast<double>(value)); }

// The exact value of a half.
constexpr float half_to_float(uint16_t h) {
    const uint32_t sign = (h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    if (exponent == 0) {
        if (mantissa == 0) return std::bit_cast<float>(sign);
        // Subnormal: mantissa x 2^-24, exact in float.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return sign ? -magnitude : magnitude;
    }
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

}  // namespace dl::codec
