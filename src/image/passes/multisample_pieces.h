// Passes that draw through a 4-sample attachment and resolve it into a tiled target. The
// attachment holds 4 samples a texel (32 bytes of RGBA16Float), so it holds at most
// kMultisampleAttachmentBytes: a layer larger than that is drawn in bands of whole rows,
// each band resolved into a single-sample texture of the attachment's size and copied
// into its place in the layer. A layer that fits is resolved into directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "image/textures/tiled_texture.h"
#include "gpu/gpu.h"
#include "kit/result.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

inline constexpr std::uint64_t kMultisampleAttachmentBytes = std::uint64_t{64} << 20;

// The texels of one layer that one render pass covers: the whole layer, or one band of
// its rows (the last one may be shorter). Row y of the layer is the attachment's first.
struct AttachmentPiece {
    std::uint32_t layer = 0;
    std::uint32_t y = 0, width = 0, height = 0;
    bool whole_layer = true;
    std::vector<std::size_t> tiles;  // the target's tiles on the layer that meet the piece
};

struct AttachmentSize {
    std::uint32_t width = 0, height = 0;
};

// The 4-sample attachment for `target`: its layers' size, or, when that would hold more
// than `budget` bytes, the layers' width and as many rows as the budget allows (at least
// one), spread evenly over the fewest bands.
AttachmentSize attachment_size(const TiledTexture& target, std::uint64_t budget = kMultisampleAttachmentBytes);

// The pieces of every layer holding tiles, layer by layer in the order of the layers'
// first tiles, top to bottom. Every texel of such a layer lies in one piece, so the
// pieces' resolves write the whole layer, as one resolve would.
std::vector<AttachmentPiece> attachment_pieces(const TiledTexture& target, AttachmentSize attachment);

// The tile as drawn into the piece's attachment: its origin moved down by the piece's first
// row, so that a clip matrix made for an attachment of the piece's size places it there.
Tile tile_in_piece(const Tile& tile, const AttachmentPiece& piece);

// The view a whole-layer piece resolves into: its layer of `target`; none for a band,
// which resolves into a texture of the attachment's size.
Result<gpu::TextureView> piece_layer_view(const gpu::Device& device, WGPUTexture target, WGPUTextureFormat format,
                                          const AttachmentPiece& piece);

// Restricts the pass to the part of the tile that lies in the piece.
void set_scissor_to_tile_in_piece(WGPURenderPassEncoder pass, const Tile& tile, const AttachmentPiece& piece);

// The clip space of a multisampled draw, fixed in screen space: a square of whole pixels
// whose side is a power of two, around everything the draw may cover. Its clip matrix and
// the viewport that places it in any attachment (`clip_square_viewport`) are then exact
// for screen positions on a 1/256 grid (the draw's shader snaps them there): every vertex
// lands on the same texel position, up to whole pixels, in every tile, band or crop a
// drawing is asked for, and what is clipped is clipped alike, so the pixels along the
// edges do not depend on the region drawn, wherever the drawing lies. None when the
// drawing is not finite, larger than a viewport may be (`max_side`, a power of two at most
// the device's largest texture side) or beyond 2^22 pixels from the origin: such a draw
// takes its tile's clip space, or is drawn square by square of a grid (`clip_grid_around`).
struct ClipSquare {
    std::int32_t x = 0, y = 0;
    std::uint32_t side = 0;
};
std::optional<ClipSquare> clip_square_around(const Bounds2f& screen_bounds, std::uint32_t max_texture_dimension);

// The clip squares of a drawing larger than one square may be: squares of `side` (a power
// of two), `columns` across and `rows` down from `first`, whose corner lies where
// `clip_square_around` places its square's, the others moved from it by whole sides. Their
// places depend on the drawing alone. Drawn with each square's corner at the same texel
// of an attachment of its size (`paint_into` does so), every vertex and every vertex the
// rasterizer makes where a triangle crosses a square's edge lands on the same texel
// position in every tile, band or crop asked for: pixels do not depend on the region
// drawn however far the drawing reaches. None when the drawing is not finite or beyond
// 2^22 pixels from the origin.
struct ClipGrid {
    ClipSquare first;
    std::uint32_t columns = 1, rows = 1;
};
std::optional<ClipGrid> clip_grid_around(const Bounds2f& screen_bounds, std::uint32_t side);

// The squares of the grid that meet the tile's pixels (from its origin), row by row.
std::vector<ClipSquare> clip_squares_meeting(const ClipGrid& grid, const Tile& tile);

// The side of a grid's squares for an attachment of `format`: the largest power of two
// whose square of 4 samples takes at most 2 MiB (256 for RGBA16Float, 512 for R16Float), at
// most `max_side`. The squares a window meets then cost little more to clear and resolve
// than the window. It depends on the format alone, so the squares do not depend on the
// region drawn nor on an attachment budget asked for.
std::uint32_t clip_grid_side(WGPUTextureFormat format, std::uint32_t max_side);

// A square of a grid that a target's tiles meet: those tiles, and the bounds of their
// parts of it (x0, y0 to x1, y1) in the square's texels.
struct GridSquare {
    ClipSquare square;
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<std::size_t> tiles;
};

// The squares of the grid that the target's tiles meet, each once, in the order the tiles
// meet them. Each is drawn into an attachment of its size, its corner at texel (0, 0) (see
// `tile_at_square_corner`), under `set_scissor_to_grid_square`, resolved, and its tiles'
// parts copied into place (`copy_grid_square_into_tiles`); what no square holds stays as
// the layers were cleared (`clear_tile_layers`).
std::vector<GridSquare> grid_squares_meeting(const ClipGrid& grid, const TiledTexture& target);

// The tile whose texel (0, 0) is the square's corner, the size of the square.
Tile tile_at_square_corner(const ClipSquare& square);

// A viewport of the square's size at texel (0, 0), and the scissor around its tiles' parts.
void set_scissor_to_grid_square(WGPURenderPassEncoder pass, const GridSquare& square);

// Records the copies of the tiles' parts of a square resolved into `resolved` (its corner
// at texel (0, 0)) to their places in `target`.
void copy_grid_square_into_tiles(WGPUCommandEncoder encoder, WGPUTexture resolved, const GridSquare& square,
                                 const TiledTexture& target);

// Views of the target's layers that hold tiles, in the order of their first tiles.
Result<std::vector<gpu::TextureView>> tile_layer_views(const gpu::Device& device, const TiledTexture& target);

// Records a pass clearing each view to transparent.
void clear_tile_layers(WGPUCommandEncoder encoder, std::string_view label, const std::vector<gpu::TextureView>& views);

// The square's 4x4 matrix, column-major: screen (x, y) to
// ((x - square.x) * 2 / side - 1, 1 - (y - square.y) * 2 / side), z and w passed through.
std::array<float, 16> clip_square_matrix(const ClipSquare& square);

// Where the square lies in an attachment drawing `tile` (as `tile_in_piece` gives it):
// x, y, width and height of the viewport. None when the device does not take that
// viewport (more than twice its largest texture side away from the attachment).
struct Viewport {
    float x = 0, y = 0, width = 0, height = 0;
};
std::optional<Viewport> clip_square_viewport(const ClipSquare& square, const Tile& tile,
                                             std::uint32_t max_texture_dimension);

// Records the copy of a piece resolved into `resolved` (from its corner) to its place in
// `target`'s layer.
void copy_piece_into_layer(WGPUCommandEncoder encoder, WGPUTexture resolved, const AttachmentPiece& piece,
                           WGPUTexture target);

}  // namespace dl
