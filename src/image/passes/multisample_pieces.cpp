/*
 * Works out how four-sample drawing into a tiled texture is divided into smaller attachments, and
 * records the scissors, viewports, clears and copies that go with them. One route cuts every used
 * texture layer into horizontal bands: a size is chosen, pieces are listed, tiles are shifted into
 * a piece, and the resolved band is copied back. The other lays power-of-two squares over the
 * drawing in screen space, gathers the tiles under each square, and copies the resolved pixels to
 * where those tiles sit in the texture. Nothing is kept between calls, so tile indices stored in a
 * piece or square hold just for the target they were built from.
 */
#include "image/passes/multisample_pieces.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dl {

// The budget is in bytes and is spent on rows of four samples per pixel. A format with no known
// pixel size is counted as 4 bytes.
AttachmentSize attachment_size(const TiledTexture& target, std::uint64_t budget) {
    const std::uint32_t width = target.texture()->width(), height = target.texture()->height();
    const std::uint32_t texel = gpu::bytes_per_pixel(target.texture()->format());
    const std::uint64_t row_bytes = std::uint64_t{texel > 0 ? texel : 4} * 4 * width;
    // At least one row is kept even when a single row exceeds the budget, so the budget can be
    // overrun in that case.
    const std::uint64_t rows = std::clamp<std::uint64_t>(budget / row_bytes, 1, height);
    const std::uint64_t bands = (height + rows - 1) / rows;
    // Dividing the height again by the band count evens the bands out. With 1000 rows and room for
    // 400, there are 3 bands of 334 rows rather than 400, 400 and 200; the result never exceeds
    // the rows that fit.
    return {width, static_cast<std::uint32_t>((height + bands - 1) / bands)};
}

// Layers come in the order the tiles first name them, and bands run top to bottom within a layer.
// A layer without tiles gets no piece, but a band without tiles still does, with an empty tile
// list.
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
            // The last band may be shorter than the attachment: 1000 rows in bands of 334 end with
            // one of 332.
            piece.height = std::min(attachment.height, height - y);
            piece.whole_layer = whole;
            for (std::size_t i = 0; i < target.tiles().size(); ++i) {
                const Tile& t = target.tiles()[i];
                // A half-open overlap test, so a tile crossing a band edge is listed in both bands
                // and has to be drawn in both.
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

// Moving the origin down by the band's start moves the drawing up by as much inside the
// attachment. A tile at origin 0 and texture row 400, in a band starting at 334, lands on row 66.
// The texture start stays as it is, because it is unsigned and may be smaller than the band's
// start.
Tile tile_in_piece(const Tile& tile, const AttachmentPiece& piece) {
    Tile moved = tile;
    moved.origin_y = tile.origin_y + std::int32_t(piece.y);
    return moved;
}

Result<gpu::TextureView> piece_layer_view(const gpu::Device& device, WGPUTexture target, WGPUTextureFormat format,
                                          const AttachmentPiece& piece) {
    // A resolve target must match its attachment in size, so a band cannot resolve straight into
    // the layer. The empty view is a success, not an error: the caller has to resolve elsewhere
    // and use `copy_piece_into_layer`.
    if (!piece.whole_layer) return gpu::TextureView();
    WGPUTextureViewDescriptor view_desc = gpu::layer_view_descriptor(format, piece.layer);
    view_desc.label = gpu::string_view("Tiled Texture Render View");
    return device.create_texture_view(target, &view_desc);
}

// The tile must overlap the piece, as those in `piece.tiles` do; otherwise the unsigned y1 - y0
// wraps to a huge height.
void set_scissor_to_tile_in_piece(WGPURenderPassEncoder pass, const Tile& tile, const AttachmentPiece& piece) {
    const std::uint32_t y0 = std::max(tile.texture_start_y, piece.y);
    const std::uint32_t y1 = std::min(tile.texture_start_y + std::uint32_t(tile.height), piece.y + piece.height);
    wgpuRenderPassEncoderSetScissorRect(pass, tile.texture_start_x, y0 - piece.y, std::uint32_t(tile.width), y1 - y0);
}

namespace {

// The whole pixels a pixel beyond the drawing's bounds on every side (rounding may reach
// past them), or none when a bound is not finite.
struct PaddedBox {
    double x0, y0, x1, y1;
};

// Taking the smaller and larger of the two corners accepts bounds given in reverse. A span from
// 10.2 to 20.5 becomes 9 to 22.
std::optional<PaddedBox> padded_box(const Bounds2f& screen_bounds) {
    const double x0 = std::floor(double(std::fmin(screen_bounds.min.x, screen_bounds.max.x))) - 1;
    const double y0 = std::floor(double(std::fmin(screen_bounds.min.y, screen_bounds.max.y))) - 1;
    const double x1 = std::ceil(double(std::fmax(screen_bounds.min.x, screen_bounds.max.x))) + 1;
    const double y1 = std::ceil(double(std::fmax(screen_bounds.min.y, screen_bounds.max.y))) + 1;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return std::nullopt;
    return PaddedBox{x0, y0, x1, y1};
}

}  // namespace

std::optional<ClipSquare> clip_square_around(const Bounds2f& screen_bounds, std::uint32_t max_texture_dimension) {
    const std::optional<PaddedBox> box = padded_box(screen_bounds);
    if (!box) return std::nullopt;
    const auto [x0, y0, x1, y1] = *box;
    // Where the drawing lies does not matter, only that the map is exact: a position is a
    // float on the 1/256 grid or a coarser one (beyond 2^15 pixels every float is on it),
    // the square's corner a whole pixel, so (x - corner) * 2 / side - 1 needs at most 23
    // bits for a position inside the square, and the matrix's translation, corner * 2 /
    // side + 1, is exact while the corner lies within 2^22 pixels of the origin.
    constexpr double kReach = 1 << 22;
    if (x0 < -kReach || y0 < -kReach || x1 > kReach || y1 > kReach) return std::nullopt;
    // Doubles up to the largest power of two within the limit; comparing with half the limit stops
    // it before a doubling would pass it. A box 13 pixels wide takes a side of 16.
    std::uint32_t side = 1;
    while (side < max_texture_dimension / 2 + 1 && (side < x1 - x0 || side < y1 - y0)) side *= 2;
    // The loop also ends when the limit is reached, so a box still too large is turned down here.
    if (side > max_texture_dimension || side < x1 - x0 || side < y1 - y0) return std::nullopt;
    return ClipSquare{std::int32_t(x0), std::int32_t(y0), side};
}

// Unlike the single square, the side is given and the count grows to cover the box. It should be a
// power of two, as `clip_grid_side` returns, for the matrices to stay exact.
std::optional<ClipGrid> clip_grid_around(const Bounds2f& screen_bounds, std::uint32_t side) {
    // The corner as `clip_square_around` places it, a pixel beyond the drawing's bounds.
    const std::optional<PaddedBox> box = padded_box(screen_bounds);
    if (!box) return std::nullopt;
    const auto [x0, y0, x1, y1] = *box;
    // Every square's corner within 2^22 pixels of the origin: their matrices are exact.
    constexpr double kReach = 1 << 22;
    if (side == 0 || x0 < -kReach || y0 < -kReach || x1 > kReach || y1 > kReach) return std::nullopt;
    ClipGrid grid;
    grid.first = ClipSquare{std::int32_t(x0), std::int32_t(y0), side};
    // The padding makes the box at least 2 pixels wide, so there is at least one column. A box
    // from 9 to 22 with side 8 needs 2.
    grid.columns = std::uint32_t(std::ceil((x1 - x0) / side));
    grid.rows = std::uint32_t(std::ceil((y1 - y0) / side));
    return grid;
}

// Squares are returned row by row; a tile wholly outside the grid gives none.
std::vector<ClipSquare> clip_squares_meeting(const ClipGrid& grid, const Tile& tile) {
    const std::int64_t side = grid.first.side;
    // The grid's columns (or rows) that the tile's pixels [origin, origin + size) meet.
    auto span = [&](std::int64_t corner, std::int64_t origin, std::int64_t size, std::uint32_t count) {
        const std::int64_t start = origin - corner, end = origin + size - corner;
        const std::int64_t first = start > 0 ? start / side : 0;
        // The end is exclusive, so end - 1 keeps a tile that stops on a square's edge out of the
        // next square: with side 8, an end of 16 gives index 1, not 2. A tile ending before the
        // grid gives -1, which leaves the range empty.
        const std::int64_t last = std::min<std::int64_t>(std::int64_t(count) - 1, end > 0 ? (end - 1) / side : -1);
        return std::pair<std::int64_t, std::int64_t>(first, last);
    };
    const auto [i0, i1] = span(grid.first.x, tile.origin_x, tile.width, grid.columns);
    const auto [j0, j1] = span(grid.first.y, tile.origin_y, tile.height, grid.rows);
    std::vector<ClipSquare> squares;
    for (std::int64_t j = j0; j <= j1; ++j) {
        for (std::int64_t i = i0; i <= i1; ++i) {
            squares.push_back(ClipSquare{std::int32_t(grid.first.x + i * side), std::int32_t(grid.first.y + j * side),
                                         grid.first.side});
        }
    }
    return squares;
}

// The largest power-of-two side whose four-sample pixels fit in 2 MiB, within `max_side`. At 4 or
// 8 bytes per pixel that is 256, at 16 bytes it is 128.
std::uint32_t clip_grid_side(WGPUTextureFormat format, std::uint32_t max_side) {
    constexpr std::uint64_t kSquareBytes = std::uint64_t{2} << 20;
    const std::uint64_t sample_bytes = std::uint64_t{std::max<std::uint32_t>(gpu::bytes_per_pixel(format), 1)} * 4;
    std::uint32_t side = 1;
    while (std::uint64_t{side} * 2 <= max_side && std::uint64_t{side} * 2 * side * 2 * sample_bytes <= kSquareBytes) {
        side *= 2;
    }
    return side;
}

namespace {

// The part of `tile` in `square`, in screen pixels: x0, y0, x1, y1 (empty when they do not
// meet).
std::array<std::int64_t, 4> tile_part(const Tile& tile, const ClipSquare& square) {
    // Sums are made in 64 bits so that an origin near the 32-bit limit cannot overflow.
    return {std::max<std::int64_t>(tile.origin_x, square.x), std::max<std::int64_t>(tile.origin_y, square.y),
            std::min<std::int64_t>(std::int64_t(tile.origin_x) + tile.width, std::int64_t(square.x) + square.side),
            std::min<std::int64_t>(std::int64_t(tile.origin_y) + tile.height, std::int64_t(square.y) + square.side)};
}

}  // namespace

// Inverts the tile-to-square relation: one entry per square, listing the tiles it serves, in the
// order squares are first met. The corner alone identifies a square since all share the grid's
// side.
std::vector<GridSquare> grid_squares_meeting(const ClipGrid& grid, const TiledTexture& target) {
    std::vector<GridSquare> squares;
    for (std::size_t i = 0; i < target.tiles().size(); ++i) {
        for (const ClipSquare& square : clip_squares_meeting(grid, target.tiles()[i])) {
            const auto [x0, y0, x1, y1] = tile_part(target.tiles()[i], square);
            auto found = std::find_if(squares.begin(), squares.end(), [&](const GridSquare& d) {
                return d.square.x == square.x && d.square.y == square.y;
            });
            if (found == squares.end()) {
                squares.push_back(GridSquare{square, x0 - square.x, y0 - square.y, x1 - square.x, y1 - square.y, {}});
                // The push may have moved the vector's storage, so the iterator is taken afresh.
                found = squares.end() - 1;
            }
            // The box is kept relative to the square's corner and grows to enclose the parts of
            // all its tiles. Parts 0 to 3 and 3 to 8 join into 0 to 8; with a gap between tiles,
            // the box covers the gap too.
            found->x0 = std::min(found->x0, x0 - square.x);
            found->y0 = std::min(found->y0, y0 - square.y);
            found->x1 = std::max(found->x1, x1 - square.x);
            found->y1 = std::max(found->y1, y1 - square.y);
            found->tiles.push_back(i);
        }
    }
    return squares;
}

// Stands in for a real tile when drawing into a square's own attachment: the origin is the
// square's corner and the remaining fields are zero, so the corner lands on texel 0, 0.
Tile tile_at_square_corner(const ClipSquare& square) {
    return Tile{square.x, square.y, std::int32_t(square.side), std::int32_t(square.side), 0, 0, 0, 0};
}

void set_scissor_to_grid_square(WGPURenderPassEncoder pass, const GridSquare& square) {
    wgpuRenderPassEncoderSetScissorRect(pass, std::uint32_t(square.x0), std::uint32_t(square.y0),
                                        std::uint32_t(square.x1 - square.x0), std::uint32_t(square.y1 - square.y0));
    // The viewport spans the whole square, not the scissor's box, because `clip_square_matrix`
    // maps the full side onto clip space.
    wgpuRenderPassEncoderSetViewport(pass, 0.0f, 0.0f, float(square.square.side), float(square.square.side), 0.0f,
                                     1.0f);
}

// One copy per tile, since tiles side by side on screen may lie apart in the texture or on
// different layers. `target` must be the one given to `grid_squares_meeting`.
void copy_grid_square_into_tiles(WGPUCommandEncoder encoder, WGPUTexture resolved, const GridSquare& square,
                                 const TiledTexture& target) {
    for (std::size_t i : square.tiles) {
        const Tile& tile = target.tiles()[i];
        const auto [x0, y0, x1, y1] = tile_part(tile, square.square);
        WGPUTexelCopyTextureInfo from = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        from.texture = resolved;
        // The same screen pixel is expressed twice, from the square's corner here and from the
        // tile's texture start below. For a square at 9 and a tile at 12 starting at texel 256,
        // column 3 is copied to column 256.
        from.origin = {std::uint32_t(x0 - square.square.x), std::uint32_t(y0 - square.square.y), 0};
        WGPUTexelCopyTextureInfo to = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        to.texture = target.texture()->texture();
        to.origin = {std::uint32_t(tile.texture_start_x + (x0 - tile.origin_x)),
                     std::uint32_t(tile.texture_start_y + (y0 - tile.origin_y)), tile.layer};
        const WGPUExtent3D size{std::uint32_t(x1 - x0), std::uint32_t(y1 - y0), 1};
        wgpuCommandEncoderCopyTextureToTexture(encoder, &from, &to, &size);
    }
}

// One view per distinct layer, however many tiles share it. The first failed creation ends the
// call with its error.
Result<std::vector<gpu::TextureView>> tile_layer_views(const gpu::Device& device, const TiledTexture& target) {
    std::vector<std::uint32_t> layers;
    std::vector<gpu::TextureView> views;
    for (const Tile& tile : target.tiles()) {
        if (std::find(layers.begin(), layers.end(), tile.layer) != layers.end()) continue;
        layers.push_back(tile.layer);
        WGPUTextureViewDescriptor view_desc = gpu::layer_view_descriptor(target.texture()->format(), tile.layer);
        view_desc.label = gpu::string_view("Tiled Texture Render View");
        DL_TRY_ASSIGN(gpu::TextureView view, device.create_texture_view(target.texture()->texture(), &view_desc));
        views.push_back(std::move(view));
    }
    return views;
}

// The passes draw nothing; beginning them does the clearing. They must be recorded before copies
// into the same layers, which they would otherwise wipe.
void clear_tile_layers(WGPUCommandEncoder encoder, std::string_view label, const std::vector<gpu::TextureView>& views) {
    for (const gpu::TextureView& view : views) {
        gpu::RenderPassEncoder pass = gpu::begin_clearing_render_pass(encoder, label, view.get());
        wgpuRenderPassEncoderEnd(pass.get());
    }
}

std::array<float, 16> clip_square_matrix(const ClipSquare& square) {
    // Powers of two and whole pixels: every entry, and the map of a position on the
    // 1/256 grid, is exact.
    const double scale = 2.0 / square.side;
    std::array<float, 16> m{};
    m[0] = float(scale);
    m[5] = float(-scale);
    m[10] = 1.0f;
    // Puts the square's left edge at -1 and its right edge at 1. For a corner at 9 and side 16 the
    // scale is 0.125 and this entry -2.125, so 9 maps to -1 and 25 to 1. The y entries have
    // opposite signs because screen y runs down and clip y up.
    m[12] = float(-square.x * scale - 1.0);
    m[13] = float(square.y * scale + 1.0);
    m[15] = 1.0f;
    return m;
}

// Lets one square's matrix serve several tiles, with just the viewport changing. The square can
// reach past the tile, so the viewport alone does not keep drawing off its neighbours in the
// texture.
std::optional<Viewport> clip_square_viewport(const ClipSquare& square, const Tile& tile,
                                             std::uint32_t max_texture_dimension) {
    // The offset may be negative, which a viewport allows: a square at 0 and a tile at origin 300
    // starting at texel 0 give -300.
    const std::int64_t x = std::int64_t(square.x) + std::int64_t(tile.texture_start_x) - tile.origin_x;
    const std::int64_t y = std::int64_t(square.y) + std::int64_t(tile.texture_start_y) - tile.origin_y;
    // The device's bounds on a viewport: within twice its largest texture side.
    const std::int64_t reach = 2 * std::int64_t(max_texture_dimension);
    if (square.side > max_texture_dimension || x < -reach || y < -reach || x + square.side > reach - 1 ||
        y + square.side > reach - 1)
        return std::nullopt;
    return Viewport{float(x), float(y), float(square.side), float(square.side)};
}

// Replaces the band across its full width, including pixels between tiles, so the resolved texture
// must hold the right contents there too.
void copy_piece_into_layer(WGPUCommandEncoder encoder, WGPUTexture resolved, const AttachmentPiece& piece,
                           WGPUTexture target) {
    WGPUTexelCopyTextureInfo from = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    from.texture = resolved;
    WGPUTexelCopyTextureInfo to = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    to.texture = target;
    to.origin = {0, piece.y, piece.layer};
    // The piece's own height is used, not the attachment's, so a shorter last band does not run
    // past the layer's bottom.
    const WGPUExtent3D size{piece.width, piece.height, 1};
    wgpuCommandEncoderCopyTextureToTexture(encoder, &from, &to, &size);
}

}  // namespace dl
