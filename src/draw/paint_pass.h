#pragma once
// The paint pass: draws a painter into a new RGBA16Float tiled texture (or an R16Float one,
// a coverage mask holding each colour's red), one 4-sample render pass per layer (or per
// band of a large one), each illustration's instances with their fill and brush.

#include "draw/painter.h"
#include "image/passes/multisample_pieces.h"
#include "image/textures/tiled_texture.h"
#include "image/render_context.h"
#include "kit/result.h"

namespace dl {

// `screen_transform` maps screen pixels to painter coordinates; `screen_bounds` is the
// screen area to cover. Every error arises before the first render pass is recorded.
Result<TiledTexture> paint(RenderContext& render_context, const Painter& painter, const Transform2& screen_transform,
                           const Bounds2f& screen_bounds, TextureFormat format = TextureFormat::RGBA16Float);

// Draws the painter into every tile of an existing RGBA16Float or R16Float target (its
// tiles may lie on several layers); each tile is cleared first, and so is every texel of
// a layer holding tiles. `attachment_bytes` lowers the 4-sample attachment's budget (tests).
Result<void> paint_into(RenderContext& render_context, const Painter& painter, const Transform2& screen_transform,
                        const TiledTexture& target, std::uint64_t attachment_bytes = kMultisampleAttachmentBytes);

// The 4x4 clip matrix of a tile: screen (x, y) to (2(x + tx)/W - 1, 1 - 2(y + ty)/H),
// column-major, with (tx, ty) = texture start - origin and W x H the array texture.
std::array<float, 16> painter_tile_clip_matrix(const Tile& tile, std::uint32_t texture_width,
                                               std::uint32_t texture_height);

}  // namespace dl
