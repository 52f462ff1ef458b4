// Passes that draw through a 4-sample attachment and resolve it into a tiled target. The
// attachment holds 4 samples a texel (32 bytes of RGBA16Float), so it holds at most
// kMultisampleAttachmentBytes: a layer larger than that is drawn in bands of whole rows,
// each band resolved into a single-sample texture of the attachment's size and copied
// into its place in the layer. A layer that fits is resolved into directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/gpu/tiled_texture.h"
#include "kit/gpu.h"
#include "kit/result.h"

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

// Records the copy of a piece resolved into `resolved` (from its corner) to its place in
// `target`'s layer.
void copy_piece_into_layer(WGPUCommandEncoder encoder, WGPUTexture resolved, const AttachmentPiece& piece,
                           WGPUTexture target);

}  // namespace dl
