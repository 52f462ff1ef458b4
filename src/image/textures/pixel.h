#pragma once
// The seven pixel types of CPU textures. Channels are ordered R, G, B, A and hold the
// numbers the GPU stored (read back little-endian). `write_bytes` serialises a pixel
// for file writers: 8-bit channels as they are, wider channels big-endian (half and
// single floats by their bit patterns). `from_rgba` makes a pixel from normalised RGBA;
// `rgba` gives it back normalised.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/half.h"

namespace dl {

// IEEE half-precision bits to single precision (exact), and single to half, rounding
// to nearest even (overflow to infinity, NaN kept a NaN).
inline float half_to_float(std::uint16_t half) noexcept { return codec::half_to_float(half); }
std::uint16_t float_to_half(float value) noexcept;

namespace pixel_detail {
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}
inline void put_f32(std::vector<std::uint8_t>& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}
// Clamped to 0..1 (NaN and negatives to 0), scaled, rounded half away from zero.
inline std::uint8_t unorm8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(std::round(v * 255.0f));
}
inline std::uint16_t unorm16(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    return static_cast<std::uint16_t>(std::round(v * 65535.0f));
}
}  // namespace pixel_detail

struct PixelR8 {
    std::uint8_t v = 0;
    void write_bytes(std::vector<std::uint8_t>& out) const { out.push_back(v); }
    // The red channel: a grey pixel gives back its own value.
    static PixelR8 from_rgba(float r, float, float, float) { return {pixel_detail::unorm8(r)}; }
    std::array<float, 4> rgba() const {
        const float g = v / 255.0f;
        return {g, g, g, 1.0f};
    }
    friend bool operator==(const PixelR8&, const PixelR8&) = default;
};

struct PixelRGBU8 {
    std::uint8_t r = 0, g = 0, b = 0;
    void write_bytes(std::vector<std::uint8_t>& out) const { out.insert(out.end(), {r, g, b}); }
    static PixelRGBU8 from_rgba(float r, float g, float b, float) {
        return {pixel_detail::unorm8(r), pixel_detail::unorm8(g), pixel_detail::unorm8(b)};
    }
    std::array<float, 4> rgba() const { return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f}; }
    friend bool operator==(const PixelRGBU8&, const PixelRGBU8&) = default;
};

struct PixelRGBU16 {
    std::uint16_t r = 0, g = 0, b = 0;
    void write_bytes(std::vector<std::uint8_t>& out) const {
        for (std::uint16_t c : {r, g, b}) pixel_detail::put_u16(out, c);
    }
    static PixelRGBU16 from_rgba(float r, float g, float b, float) {
        return {pixel_detail::unorm16(r), pixel_detail::unorm16(g), pixel_detail::unorm16(b)};
    }
    std::array<float, 4> rgba() const { return {r / 65535.0f, g / 65535.0f, b / 65535.0f, 1.0f}; }
    friend bool operator==(const PixelRGBU16&, const PixelRGBU16&) = default;
};

struct PixelRGBAU8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    void write_bytes(std::vector<std::uint8_t>& out) const { out.insert(out.end(), {r, g, b, a}); }
    static PixelRGBAU8 from_rgba(float r, float g, float b, float a) {
        return {pixel_detail::unorm8(r), pixel_detail::unorm8(g), pixel_detail::unorm8(b), pixel_detail::unorm8(a)};
    }
    std::array<float, 4> rgba() const { return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f}; }
    friend bool operator==(const PixelRGBAU8&, const PixelRGBAU8&) = default;
};

struct PixelRGBAU16 {
    std::uint16_t r = 0, g = 0, b = 0, a = 0;
    void write_bytes(std::vector<std::uint8_t>& out) const {
        for (std::uint16_t c : {r, g, b, a}) pixel_detail::put_u16(out, c);
    }
    // Each channel clamped to 0..1 (negatives and NaN to 0), times 65535, rounded half
    // away from zero.
    static PixelRGBAU16 from_rgba(float r, float g, float b, float a) {
        return {pixel_detail::unorm16(r), pixel_detail::unorm16(g), pixel_detail::unorm16(b), pixel_detail::unorm16(a)};
    }
    std::array<float, 4> rgba() const { return {r / 65535.0f, g / 65535.0f, b / 65535.0f, a / 65535.0f}; }
    friend bool operator==(const PixelRGBAU16&, const PixelRGBAU16&) = default;
};

// Half floats by their bits.
struct PixelRGBAF16 {
    std::uint16_t r = 0, g = 0, b = 0, a = 0;
    void write_bytes(std::vector<std::uint8_t>& out) const {
        for (std::uint16_t c : {r, g, b, a}) pixel_detail::put_u16(out, c);
    }
    static PixelRGBAF16 from_rgba(float r, float g, float b, float a) {
        return {float_to_half(r), float_to_half(g), float_to_half(b), float_to_half(a)};
    }
    std::array<float, 4> rgba() const {
        return {half_to_float(r), half_to_float(g), half_to_float(b), half_to_float(a)};
    }
    friend bool operator==(const PixelRGBAF16&, const PixelRGBAF16&) = default;
};

struct PixelRGBAF32 {
    float r = 0, g = 0, b = 0, a = 0;
    void write_bytes(std::vector<std::uint8_t>& out) const {
        for (float c : {r, g, b, a}) pixel_detail::put_f32(out, c);
    }
    static PixelRGBAF32 from_rgba(float r, float g, float b, float a) { return {r, g, b, a}; }
    std::array<float, 4> rgba() const { return {r, g, b, a}; }
    // Bit for bit (a NaN equals the same NaN).
    friend bool operator==(const PixelRGBAF32& x, const PixelRGBAF32& y) { return std::memcmp(&x, &y, sizeof x) == 0; }
};

static_assert(sizeof(PixelR8) == 1 && sizeof(PixelRGBU8) == 3 && sizeof(PixelRGBU16) == 6 && sizeof(PixelRGBAU8) == 4 &&
              sizeof(PixelRGBAU16) == 8 && sizeof(PixelRGBAF16) == 8 && sizeof(PixelRGBAF32) == 16);

}  // namespace dl
