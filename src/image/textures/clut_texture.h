// The GPU textures of colour lookup tables: rgba32float, one layer, entry k of the table
// (in the table's own order) at column k mod width, row k div width, as (r, g, b, 0).
// The texels go up in one queue write whose rows start at multiples of 256 bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "color/clut.h"
#include "gpu/gpu.h"
#include "kit/result.h"

namespace dl {

class Context;

// The upload of `entries` into a `width` x `height` texture: each row padded to a
// multiple of 256 bytes with zeros. `bytes_per_row` is that padded size.
struct ClutUpload {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_row = 0;
    std::vector<std::byte> bytes;
};
// Fails with InvalidInput when the table does not hold width x height entries, or when
// the texture would exceed the device's maximum texture dimension `max_dimension`.
Result<ClutUpload> clut_upload(const std::vector<RGB>& entries, std::uint64_t width, std::uint64_t height,
                               std::uint32_t max_dimension);

// "CLUT Data Texture": n^2 x n texels for a grid of n points per input.
Result<gpu::Texture> make_clut_texture(const Context& context, const Clut& clut);
// "4 Channel CLUT Data Texture": g^2 x g^2 texels for a grid of g points per input.
Result<gpu::Texture> make_clut4_channel_to_3_channel_texture(const Context& context,
                                                             const Clut4ChannelTo3Channel& clut);

}  // namespace dl
