/*
 * Serialises a glyph's identity into 24 bytes of fixed order and hashes them, so equal inputs give
 * equal keys on hosts of either endianness.
 */
#include "text/glyph_key.h"

#include <bit>
#include <cstring>

#include <xxhash.h>

namespace dl {

void key_bytes(u128 key, unsigned char out[16]) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &key, 16);
    } else {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(key >> (8 * i));
    }
}

u128 glyph_outline_key(std::uint32_t glyph_id, UniqueId font, float size) {
    unsigned char bytes[24];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(glyph_id >> (8 * i));
    key_bytes(font._internal, bytes + 4);
    // The bit pattern is hashed, not the numeric value, so 0.0f and -0.0f give different keys.
    const std::uint32_t size_bits = std::bit_cast<std::uint32_t>(size);
    for (int i = 0; i < 4; ++i) bytes[20 + i] = static_cast<unsigned char>(size_bits >> (8 * i));
    const XXH128_hash_t h = XXH3_128bits(bytes, sizeof bytes);
    return (static_cast<u128>(h.high64) << 64) | h.low64;
}

}  // namespace dl
