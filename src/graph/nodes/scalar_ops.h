#pragma once
// The scalar operations of the Float and Int node kinds, one IEEE 754 single-precision
// or one wrapping 32-bit step each, kept apart from the node runs so that the exact
// rules (zeros, NaNs, overflow) sit in one place.

#include <bit>
#include <cmath>
#include <cstdint>

namespace dl::scalar_ops {

// The single-precision value nearest to pi (bit pattern 0x40490fdb).
inline constexpr float kPi = std::bit_cast<float>(std::uint32_t{0x40490fdbu});

// The value with its sign bit cleared (-0.0 gives +0.0, a NaN stays a NaN).
inline float clear_sign(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & 0x7fffffffu); }

// A NaN with its quiet bit set and its payload kept.
inline float quieted(float nan) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(nan) | 0x00400000u); }

// IEEE 754-2008 maxNum: a NaN on one side gives the other side, NaNs on both a quiet
// NaN; -0.0 orders below +0.0.
inline float max_num(float a, float b) {
    if (std::isnan(a)) return std::isnan(b) ? quieted(a) : b;
    if (std::isnan(b)) return a;
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

// IEEE 754-2008 minNum, the mirror of max_num.
inline float min_num(float a, float b) {
    if (std::isnan(a)) return std::isnan(b) ? quieted(a) : b;
    if (std::isnan(b)) return a;
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}

// float1 * (1 - x) + x * float2, each step rounded to single precision.
inline float lerp(float x, float float1, float float2) {
    const float t = 1.0f - x;
    const float p = float1 * t;
    const float q = x * float2;
    return p + q;
}

// sqrt(dx * dx + dy * dy) in single precision, without scaling against overflow.
inline float hypot_plain(float dx, float dy) {
    const float xx = dx * dx;
    const float yy = dy * dy;
    const float sum = xx + yy;
    return ::sqrtf(sum);
}

// 32-bit two's-complement arithmetic modulo 2^32, read back as signed.
inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) * static_cast<std::uint32_t>(b)));
}
// |a|, with -2147483648 staying itself.
inline std::int32_t wrapping_abs(std::int32_t a) { return a >= 0 ? a : wrapping_sub(0, a); }

}  // namespace dl::scalar_ops
