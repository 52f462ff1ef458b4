#include "image/gpu/multisample_pieces.h"

#include <algorithm>

namespace dl {

AttachmentSize attachment_size(const TiledTexture& target, std::uint64_t budget) {
    const std::uint32_t width = target.texture()->width(), height = target.texture()->height();
    const std::uint32_t texel = gpu::bytes_per_pixel(target.texture()->format());
    const std::uint64_t row_bytes = std::uint64_t{texel > 0 ? texel : 4} * 4 * width;
    const std::uint64_t rows = std::clamp<std::uint64_t>(budget / row_bytes, 1, height);
    const std::uint64_t bands = (height + rows - 1) / rows;
    return {width, static_cast<std::uint32_t>((height + bands - 1) / bands)};
}

std::vector<AttachmentPiece> attachment_pieces(const TiledTexture& target, AttachmentSize attachment) {
    const std::uint32_t width = target.texture()->width(), height = target.texture()->height();
    const bool whole = attachment.width >= width && attachment.height >= height;
    std::vector<std::uint32_t> layer_order;
    for (const Tile& tile : target.tiles()) {
        if (std::find(layer_order.begin(), layer_order.end(), tile.layer) == layer_order.end()) {
            layer_order.push_back(tile.layer);
        }
    }
    std::vector<AttachmentPiece> pieces;
    for (std::uint32_t layer : layer_order) {
        for (std::uint32_t y = 0; y < height; y += attachment.height) {
            for (std::uint32_t x = 0; x < width; x += attachment.width) {
                AttachmentPiece piece;
                piece.layer = layer;
                piece.x = x;
                piece.y = y;
                piece.width = std::min(attachment.width, width - x);
                piece.height = std::min(attachment.height, height - y);
                piece.whole_layer = whole;
                for (std::size_t i = 0; i < target.tiles().size(); ++i) {
                    const Tile& t = target.tiles()[i];
                    const bool meets = t.layer == layer && t.texture_start_x < x + piece.width &&
                                       t.texture_start_x + std::uint32_t(t.width) > x &&
                                       t.texture_start_y < y + piece.height &&
                                       t.texture_start_y + std::uint32_t(t.height) > y;
                    if (meets) piece.tiles.push_back(i);
                }
                pieces.push_back(std::move(piece));
            }
        }
    }
    return pieces;
}

Tile tile_in_piece(const Tile& tile, const AttachmentPiece& piece) {
    Tile moved = tile;
    moved.origin_x = tile.origin_x + std::int32_t(piece.x);
    moved.origin_y = tile.origin_y + std::int32_t(piece.y);
    return moved;
}

void set_scissor_to_tile_in_piece(WGPURenderPassEncoder pass, const Tile& tile, const AttachmentPiece& piece) {
    const std::uint32_t x0 = std::max(tile.texture_start_x, piece.x);
    const std::uint32_t y0 = std::max(tile.texture_start_y, piece.y);
    const std::uint32_t x1 = std::min(tile.texture_start_x + std::uint32_t(tile.width), piece.x + piece.width);
    const std::uint32_t y1 = std::min(tile.texture_start_y + std::uint32_t(tile.height), piece.y + piece.height);
    wgpuRenderPassEncoderSetScissorRect(pass, x0 - piece.x, y0 - piece.y, x1 - x0, y1 - y0);
}

void copy_piece_into_layer(WGPUCommandEncoder encoder, WGPUTexture resolved, const AttachmentPiece& piece,
                           WGPUTexture target) {
    WGPUTexelCopyTextureInfo from = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    from.texture = resolved;
    WGPUTexelCopyTextureInfo to = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    to.texture = target;
    to.origin = {piece.x, piece.y, piece.layer};
    const WGPUExtent3D size{piece.width, piece.height, 1};
    wgpuCommandEncoderCopyTextureToTexture(encoder, &from, &to, &size);
}

}  // namespace dl
