// Passes that move pixels without filtering them: the orientation pass (flips, rotations
// by multiples of 90 degrees, transpositions) and the blit pass (a rendered image drawn
// into a destination texture, fitted with its aspect ratio kept).
#pragma once

#include <cstdint>
#include <optional>

#include "image/textures/render_recording.h"
#include "image/textures/tiled_texture.h"
#include "kit/result.h"
#include "gpu/texture_pool.h"
#include "linalg/bounds.h"

namespace dl {

class RenderContext;

// The input (content from the origin, of extent `input_bounds` rounded half away from
// zero) oriented by `code` (0 to 6) into a new texture of the input's format whose
// screen bounds start at the origin; its screen-to-texture transform is the identity.
// With `drawn`, only the part of the result inside it is made (the result's tiles cover
// those bounds, rounded outward, within the whole result's), and only the input texels
// it shows are read.
Result<TiledTexture> modify_orientation(RenderContext& render_context, const TiledTexture& input, std::uint8_t code,
                                        const Bounds2f& input_bounds,
                                        const std::optional<Bounds2f>& drawn = std::nullopt);

// The clip-space half extents (X, Y) of the quad a content of W x H is drawn with into a
// destination of the given size.
struct BlitFit {
    float x, y;
};
BlitFit blit_fit(std::uint32_t content_width, std::uint32_t content_height, std::uint32_t destination_width,
                 std::uint32_t destination_height);
// The content size of a tiled input: the largest origin + size over its tiles, from (0, 0).
std::pair<std::int32_t, std::int32_t> blit_content_size(const TiledTexture& input);

// Draws `input` into `destination` (any size and format), centred and fitted with its
// aspect ratio kept, nearest texel; the rest of the destination is opaque black.
Result<void> blit(RenderContext& render_context, const TiledTexture& input, const TextureHandle& destination);

}  // namespace dl
