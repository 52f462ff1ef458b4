/*
 * Splits the layers of a tiled texture into horizontal bands so that a render attachment can stay
 * within a byte budget. attachment_size picks the band height, and attachment_pieces lists the
 * bands of each used layer with the tiles they touch. For each piece, the remaining functions
 * shift tiles and scissor rectangles into the band's own rows. A piece covering its whole layer
 * gets a view of that layer, while a shorter one is copied into place by copy_piece_into_layer.
 */
#include "image/gpu/multisample_pieces.h"

#include <algorithm>

namespace dl {

AttachmentSize attachment_size(const TiledTexture& target, std::uint64_t budget) {
    const std::uint32_t width = target.texture()->width(), height = target.texture()->height();
    const std::uint32_t texel = gpu::bytes_per_pixel(target.texture()->format());
    // Computed in 64 bits so that wide textures do not overflow; a format reporting 0 bytes per
    // pixel is counted as 4.
    const std::uint64_t row_bytes = std::uint64_t{texel > 0 ? texel : 4} * 4 * width;
    // At least one row is used even when the budget is smaller than a row.
    const std::uint64_t rows = std::clamp<std::uint64_t>(budget / row_bytes, 1, height);
    const std::uint64_t bands = (height + rows - 1) / rows;
    // Evens out the bands: height 1000 with room for 300 rows needs 4 bands, so each is 250 high,
    // not three of 300 and one of 100.
    return {width, static_cast<std::uint32_t>((height + bands - 1) / bands)};
}

// Layers come in the order the tiles first name them, and a layer without tiles gets no piece.
// attachment.height must be above 0 or the row loop would not advance.
std::vector<AttachmentPiece> attachment_pieces(const TiledTexture& target, AttachmentSize attachment) {
    const std::uint32_t width = target.texture()->width(), height = target.texture()->height();
    const bool whole = attachment.height >= height;
    std::vector<std::uint32_t> layer_order;
    for (const Tile& tile : target.tiles()) {
        if (std::find(layer_order.begin(), layer_order.end(), tile.layer) == layer_order.end()) {
            layer_order.push_back(tile.layer);
        }
    }
    std::vector<AttachmentPiece> pieces;
    for (std::uint32_t layer : layer_order) {
        for (std::uint32_t y = 0; y < height; y += attachment.height) {
            AttachmentPiece piece;
            piece.layer = layer;
            piece.y = y;
            piece.width = width;
            // The last band may be shorter: height 10 in bands of 4 gives 4, 4 and 2.
            piece.height = std::min(attachment.height, height - y);
            piece.whole_layer = whole;
            for (std::size_t i = 0; i < target.tiles().size(); ++i) {
                const Tile& t = target.tiles()[i];
                // Half-open overlap test, so a tile crossing a boundary is listed in each band it
                // touches. With bands of 250, rows 200 to 300 fall in the first two, while a tile
                // ending at row 250 stays out of the second.
                if (t.layer == layer && t.texture_start_y < y + piece.height &&
                    t.texture_start_y + std::uint32_t(t.height) > y) {
                    piece.tiles.push_back(i);
                }
            }
            pieces.push_back(std::move(piece));
        }
    }
    return pieces;
}

// Only origin_y moves; texture_start_y stays in layer rows, which set_scissor_to_tile_in_piece
// expects.
Tile tile_in_piece(const Tile& tile, const AttachmentPiece& piece) {
    Tile moved = tile;
    moved.origin_y = tile.origin_y + std::int32_t(piece.y);
    return moved;
}

Result<gpu::TextureView> piece_layer_view(const gpu::Device& device, WGPUTexture target, WGPUTextureFormat format,
                                          const AttachmentPiece& piece) {
    // An empty view here is a success, not an error, so callers must check whole_layer before
    // using it.
    if (!piece.whole_layer) return gpu::TextureView();
    WGPUTextureViewDescriptor view_desc = gpu::layer_view_descriptor(format, piece.layer);
    view_desc.label = gpu::string_view("Tiled Texture Render View");
    return device.create_texture_view(target, &view_desc);
}

// The tile must overlap the piece, as those in piece.tiles do, or the unsigned y1 - y0 would wrap.
// A tile on rows 200 to 300 in the piece at 250 gets y 0 and height 50.
void set_scissor_to_tile_in_piece(WGPURenderPassEncoder pass, const Tile& tile, const AttachmentPiece& piece) {
    const std::uint32_t y0 = std::max(tile.texture_start_y, piece.y);
    const std::uint32_t y1 = std::min(tile.texture_start_y + std::uint32_t(tile.height), piece.y + piece.height);
    wgpuRenderPassEncoderSetScissorRect(pass, tile.texture_start_x, y0 - piece.y, std::uint32_t(tile.width), y1 - y0);
}

// Reads from the top left of `resolved` and writes at the band's row and layer. It must be encoded
// after the render pass has ended, as WebGPU allows no copy inside an open pass.
void copy_piece_into_layer(WGPUCommandEncoder encoder, WGPUTexture resolved, const AttachmentPiece& piece,
                           WGPUTexture target) {
    WGPUTexelCopyTextureInfo from = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    from.texture = resolved;
    WGPUTexelCopyTextureInfo to = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    to.texture = target;
    to.origin = {0, piece.y, piece.layer};
    const WGPUExtent3D size{piece.width, piece.height, 1};
    wgpuCommandEncoderCopyTextureToTexture(encoder, &from, &to, &size);
}

}  // namespace dl
