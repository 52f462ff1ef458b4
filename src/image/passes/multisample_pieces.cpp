#include "image/passes/multisample_pieces.h"

#include <algorithm>
#include <cmath>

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
            piece.height = std::min(attachment.height, height - y);
            piece.whole_layer = whole;
            for (std::size_t i = 0; i < target.tiles().size(); ++i) {
                const Tile& t = target.tiles()[i];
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

Tile tile_in_piece(const Tile& tile, const AttachmentPiece& piece) {
    Tile moved = tile;
    moved.origin_y = tile.origin_y + std::int32_t(piece.y);
    return moved;
}

Result<gpu::TextureView> piece_layer_view(const gpu::Device& device, WGPUTexture target, WGPUTextureFormat format,
                                          const AttachmentPiece& piece) {
    if (!piece.whole_layer) return gpu::TextureView();
    WGPUTextureViewDescriptor view_desc = gpu::layer_view_descriptor(format, piece.layer);
    view_desc.label = gpu::string_view("Tiled Texture Render View");
    return device.create_texture_view(target, &view_desc);
}

void set_scissor_to_tile_in_piece(WGPURenderPassEncoder pass, const Tile& tile, const AttachmentPiece& piece) {
    const std::uint32_t y0 = std::max(tile.texture_start_y, piece.y);
    const std::uint32_t y1 = std::min(tile.texture_start_y + std::uint32_t(tile.height), piece.y + piece.height);
    wgpuRenderPassEncoderSetScissorRect(pass, tile.texture_start_x, y0 - piece.y, std::uint32_t(tile.width), y1 - y0);
}

std::optional<ClipSquare> clip_square_around(const Bounds2f& screen_bounds, std::uint32_t max_texture_dimension) {
    // A pixel beyond the drawing's bounds on every side: rounding may reach past them.
    const double x0 = std::floor(double(std::fmin(screen_bounds.min.x, screen_bounds.max.x))) - 1;
    const double y0 = std::floor(double(std::fmin(screen_bounds.min.y, screen_bounds.max.y))) - 1;
    const double x1 = std::ceil(double(std::fmax(screen_bounds.min.x, screen_bounds.max.x))) + 1;
    const double y1 = std::ceil(double(std::fmax(screen_bounds.min.y, screen_bounds.max.y))) + 1;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return std::nullopt;
    // Where the drawing lies does not matter, only that the map is exact: a position is a
    // float on the 1/256 grid or a coarser one (beyond 2^15 pixels every float is on it),
    // the square's corner a whole pixel, so (x - corner) * 2 / side - 1 needs at most 23
    // bits for a position inside the square, and the matrix's translation, corner * 2 /
    // side + 1, is exact while the corner lies within 2^22 pixels of the origin.
    constexpr double kReach = 1 << 22;
    if (x0 < -kReach || y0 < -kReach || x1 > kReach || y1 > kReach) return std::nullopt;
    std::uint32_t side = 1;
    while (side < max_texture_dimension / 2 + 1 && (side < x1 - x0 || side < y1 - y0)) side *= 2;
    if (side > max_texture_dimension || side < x1 - x0 || side < y1 - y0) return std::nullopt;
    return ClipSquare{std::int32_t(x0), std::int32_t(y0), side};
}

std::array<float, 16> clip_square_matrix(const ClipSquare& square) {
    // Powers of two and whole pixels: every entry, and the map of a position on the
    // 1/256 grid, is exact.
    const double scale = 2.0 / square.side;
    std::array<float, 16> m{};
    m[0] = float(scale);
    m[5] = float(-scale);
    m[10] = 1.0f;
    m[12] = float(-square.x * scale - 1.0);
    m[13] = float(square.y * scale + 1.0);
    m[15] = 1.0f;
    return m;
}

std::optional<Viewport> clip_square_viewport(const ClipSquare& square, const Tile& tile,
                                             std::uint32_t max_texture_dimension) {
    const std::int64_t x = std::int64_t(square.x) + std::int64_t(tile.texture_start_x) - tile.origin_x;
    const std::int64_t y = std::int64_t(square.y) + std::int64_t(tile.texture_start_y) - tile.origin_y;
    // The device's bounds on a viewport: within twice its largest texture side.
    const std::int64_t reach = 2 * std::int64_t(max_texture_dimension);
    if (square.side > max_texture_dimension || x < -reach || y < -reach || x + square.side > reach - 1 ||
        y + square.side > reach - 1)
        return std::nullopt;
    return Viewport{float(x), float(y), float(square.side), float(square.side)};
}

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
