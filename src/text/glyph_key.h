#pragma once
// Keys of glyph outlines in a Context's cache.

#include <cstdint>

#include "kit/ints.h"
#include "kit/unique_id.h"

namespace dl {

// XXH3-128 (seed 0, default secret) of the glyph id (4 bytes), the font's id (16 bytes)
// and the size's bit pattern (4 bytes), all little-endian.
u128 glyph_outline_key(std::uint32_t glyph_id, UniqueId font, float size);

// The 16 little-endian bytes of a 128-bit key.
void key_bytes(u128 key, unsigned char out[16]);

}  // namespace dl
