#pragma once
// Little-endian byte writers for feeding values into a streaming XXH3 state.
//
// XXH3_64bits_update and XXH3_128bits_update update the state identically, so a
// state fed through these helpers can be finished with either digest.

#include <bit>
#include <cstdint>
#include <string_view>

#include <xxhash.h>

namespace dl::hash_bytes {

inline void write_u8(XXH3_state_t* state, std::uint8_t value) { XXH3_128bits_update(state, &value, 1); }

// One byte, 1 or 0.
inline void write_bool(XXH3_state_t* state, bool value) { write_u8(state, value ? 1 : 0); }

inline void write_u16(XXH3_state_t* state, std::uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    XXH3_128bits_update(state, bytes, sizeof bytes);
}

inline void write_u64(XXH3_state_t* state, std::uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    XXH3_128bits_update(state, bytes, sizeof bytes);
}

inline void write_u32(XXH3_state_t* state, std::uint32_t value) {
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    XXH3_128bits_update(state, bytes, sizeof bytes);
}

inline void write_i32(XXH3_state_t* state, std::int32_t value) { write_u32(state, static_cast<std::uint32_t>(value)); }

// The IEEE bit pattern as it is: -0 and NaN payloads are kept.
inline void write_f32(XXH3_state_t* state, float value) { write_u32(state, std::bit_cast<std::uint32_t>(value)); }

// 16 bytes, low byte first.
inline void write_u128(XXH3_state_t* state, unsigned __int128 value) {
    write_u64(state, static_cast<std::uint64_t>(value));
    write_u64(state, static_cast<std::uint64_t>(value >> 64));
}

// A text: its UTF-8 bytes followed by one 0xFF byte.
inline void write_text(XXH3_state_t* state, std::string_view text) {
    XXH3_128bits_update(state, text.data(), text.size());
    const unsigned char end = 0xFF;
    XXH3_128bits_update(state, &end, 1);
}

}  // namespace dl::hash_bytes
