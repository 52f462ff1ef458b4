/*
 * Describes images as tiles over a pooled texture, makes the uniform buffer that tells shaders
 * about them, and can turn such an image back into one plain texture. Render targets go from float
 * bounds through `bounds2f_to_2i_for_texture` and `layout_for_screen_bounds` to a pooled texture,
 * then to `create`, which checks the tile count and makes the buffer. The cutting and copying
 * methods are const: they return another TiledTexture that shares the texture or holds a new one.
 * `restricted_to`, the region copy and `untile` cut tiles through `clip_tile`, so they agree on
 * which pixels a tile really holds. `untile` only records commands, so a texture it fills has its
 * pixels once the render's encoder has run.
 */
#include "image/textures/tiled_texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "image/textures/render_recording.h"

namespace dl {

namespace {

// Both limits fit exactly in a double's 53-bit mantissa, so the comparisons in `saturate_i32` are
// exact.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Float to i32, saturating; NaN gives 0.
std::int32_t saturate_i32(double v) {
    // NaN has to go first: it fails both comparisons below and would reach the final cast, which
    // is undefined for it.
    if (std::isnan(v)) return 0;
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined. 3e9 gives 2147483647, and the infinities end at the limits too.
    if (v <= static_cast<double>(kI32Min)) return static_cast<std::int32_t>(kI32Min);
    if (v >= static_cast<double>(kI32Max)) return static_cast<std::int32_t>(kI32Max);
    return static_cast<std::int32_t>(v);
}

// Negative extents become 0, which `untile` then raises to 1; extents above 32 bits stay at the
// maximum.
std::uint32_t saturate_u32(std::int64_t v) {
    if (v <= 0) return 0;
    if (v >= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(v);
}

Result<TrackedBuffer> make_tiles_buffer(const Context& context, std::span<const Tile> tiles,
                                        const Transform2& transform) {
    // Tiles past the 64th would be dropped here without an error, which is why `create` checks the
    // count before calling.
    const TilesUniform uniform = make_tiles_uniform(tiles, transform);
    DL_TRY_ASSIGN(gpu::Buffer buffer,
                  context.device().create_buffer_with_data(
                          "Tiles Buffer", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, uniform_bytes(uniform)));
    return TrackedBuffer(std::move(buffer), "Tiles Buffer", __FILE__, __LINE__);
}

// An integer rectangle [x0, x1) x [y0, y1) in 64 bits.
struct Rect {
    // 64 bits hold every i32 origin plus size and every difference of two i32 bounds: from
    // -2147483648 to 2147483647 the width is 4294967295, which no i32 can hold.
    std::int64_t x0, y0, x1, y1;
};

// The parts of [0, width) x [0, height) that no rectangle of `covered` reaches, as
// disjoint rectangles (horizontal bands between the covered rectangles' edges,
// vertically merged where a gap continues unchanged).
std::vector<Rect> uncovered_rects(std::int64_t width, std::int64_t height, const std::vector<Rect>& covered) {
    // Cutting at every covered top and bottom edge leaves bands that a rectangle either crosses in
    // full or doesn't touch. Take a 10 x 10 area with [2, 5) x [3, 6) covered: the edges 0, 3, 6,
    // 10 give a full-width gap for rows 0 to 3, the gaps [0, 2) and [5, 10) for rows 3 to 6, and a
    // full-width gap for rows 6 to 10, four rectangles in all.
    std::vector<std::int64_t> ys{0, height};
    for (const Rect& r : covered) {
        ys.push_back(r.y0);
        ys.push_back(r.y1);
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

    std::vector<Rect> out;
    std::vector<std::size_t> open;  // indexes in `out` of gaps ending at the current band's top
    for (std::size_t b = 0; b + 1 < ys.size(); ++b) {
        const std::int64_t ya = ys[b];
        const std::int64_t yb = ys[b + 1];
        // Covered edges outside the area only add bands outside it. As 0 and `height` are edges
        // themselves, no band straddles the border.
        if (ya < 0 || yb > height || ya >= yb) continue;
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        for (const Rect& r : covered) {
            if (r.y0 <= ya && r.y1 >= yb) spans.emplace_back(r.x0, r.x1);
        }
        // Sorted by left edge, the spans can be swept once from left to right, with `x` as the end
        // of what is covered so far.
        std::sort(spans.begin(), spans.end());
        std::vector<std::size_t> next_open;
        std::int64_t x = 0;
        auto gap = [&](std::int64_t x0, std::int64_t x1) {
            for (std::size_t i : open) {
                // A gap grows downwards only when its left and right edges are unchanged and it
                // ends where this band starts. `open` holds indexes and not pointers, because the
                // push_back below can move the elements of `out`.
                if (out[i].x0 == x0 && out[i].x1 == x1 && out[i].y1 == ya) {
                    out[i].y1 = yb;
                    next_open.push_back(i);
                    return;
                }
            }
            out.push_back(Rect{x0, ya, x1, yb});
            next_open.push_back(out.size() - 1);
        };
        for (const auto& [s0, s1] : spans) {
            if (s0 > x) gap(x, std::min(s0, width));
            // A span can lie inside an earlier one, so `x` must not step back: after [0, 8), the
            // span [2, 4) leaves it at 8, where taking 4 would report a false gap.
            x = std::max(x, s1);
            if (x >= width) break;
        }
        if (x < width) gap(x, width);
        // Replaced even when this band has no gap, so a gap interrupted by a fully covered band
        // starts a new rectangle below it.
        open = std::move(next_open);
    }
    return out;
}

// Zero bytes per copy of the transparent fill at most (a few rows at a time).
constexpr std::uint64_t kZeroChunkBytes = 4u << 20;

}  // namespace

TilesUniform make_tiles_uniform(std::span<const Tile> tiles, const Transform2& screen_to_texture_transform) {
    TilesUniform u;
    // `tile_count` and the loop use the same capped number, so neither the array write nor a
    // shader's walk over the tiles goes past the 64 slots.
    const std::size_t n = std::min(tiles.size(), kMaxTiles);
    u.tile_count = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        u.tiles[i] = tiles[i];
        u.tiles[i]._pad0 = 0;
    }
    u.screen_to_texture_transform = screen_to_texture_transform.forward.to_std140_columns();
    return u;
}

Bounds2i bounds2f_to_2i_for_texture(const Bounds2f& bounds) {
    // NaN counts as 0; each axis is ordered first, so reversed corners round outward too.
    auto value = [](float v) { return std::isnan(v) ? 0.0 : static_cast<double>(v); };
    // With x corners 2.5 and 0.5, ordering gives floor(0.5) = 0 and ceil(2.5) = 3. Rounding them
    // as they stand would give 2 and 1, a single column instead of three.
    const double ax = value(bounds.min.x), bx = value(bounds.max.x);
    const double ay = value(bounds.min.y), by = value(bounds.max.y);
    const double min_x = std::min(ax, bx), max_x = std::max(ax, bx);
    const double min_y = std::min(ay, by), max_y = std::max(ay, by);
    const std::int32_t x0 = saturate_i32(std::floor(min_x));
    const std::int32_t y0 = saturate_i32(std::floor(min_y));
    const std::int32_t x1 = saturate_i32(std::ceil(max_x));
    const std::int32_t y1 = saturate_i32(std::ceil(max_y));
    return Bounds2i(Point2i(std::min(x0, x1), std::min(y0, y1)), Point2i(std::max(x0, x1), std::max(y0, y1)));
}

std::uint32_t screen_parity(std::int32_t origin, std::int64_t extent, std::uint32_t max_dimension) {
    // The unsigned cast keeps the lowest bit of negative origins, so -3 counts as odd.
    const std::uint32_t odd = static_cast<std::uint32_t>(origin) & 1u;
    // Origin 5 with extent 100 and a limit of 8192 gives 1. With extent 8192 the extra texel
    // doesn't fit, so the result is 0 and parity is given up instead of the texture failing.
    return extent + odd <= max_dimension ? odd : 0;
}

Result<ScreenBoundsLayout> layout_for_screen_bounds(const Bounds2f& bounds, std::uint32_t max_dimension,
                                                    bool on_quads) {
    // Bounds (1.2, 2) to (10.5, 8) widen to [1, 11) x [2, 8), a 10 x 6 tile. With `on_quads` it
    // starts at texel (1, 0) of an 11 x 6 texture, without it at (0, 0) of a 10 x 6 one.
    const Bounds2i widened = bounds2f_to_2i_for_texture(bounds);
    const std::int64_t width = static_cast<std::int64_t>(widened.max.x) - widened.min.x;
    const std::int64_t height = static_cast<std::int64_t>(widened.max.y) - widened.min.y;
    ScreenBoundsLayout layout;
    // Tested after widening, so bounds with no width can still get a pixel column: x from 0.5 to
    // 0.5 becomes [0, 1), while x from 2 to 2 stays empty.
    if (width <= 0 || height <= 0) return layout;  // empty: no tile, a 1 x 1 texture
    // The parity texel isn't counted here. `screen_parity` leaves it out when it would pass the
    // limit, so `on_quads` can't turn a layout that fits into an error.
    if (width > max_dimension || height > max_dimension) {
        return Error::TextureTooLarge(max_dimension, saturate_u32(width), saturate_u32(height));
    }
    Tile tile;
    tile.origin_x = widened.min.x;
    tile.origin_y = widened.min.y;
    tile.width = static_cast<std::int32_t>(width);
    tile.height = static_cast<std::int32_t>(height);
    // For a shader that takes derivatives, each pixel on a texel of its own parity (a
    // texel column left free before an odd first column, where the device allows it): the
    // 2 x 2 quads they are taken over pair the same screen pixels whatever region is drawn.
    if (on_quads) {
        tile.texture_start_x = screen_parity(widened.min.x, width, max_dimension);
        tile.texture_start_y = screen_parity(widened.min.y, height, max_dimension);
    }
    layout.tiles.push_back(tile);
    // The free texel before an odd start enlarges the texture but not the tile, which still
    // describes exactly the widened rectangle.
    layout.texture_width = static_cast<std::uint32_t>(width + tile.texture_start_x);
    layout.texture_height = static_cast<std::uint32_t>(height + tile.texture_start_y);
    return layout;
}

// ---------------------------------------------------------------------------
// Construction

Result<TiledTexture> TiledTexture::create(const Context& context, SharedTexture texture, std::vector<Tile> tiles,
                                          const Transform2& screen_to_texture_transform) {
    // The other methods use `texture_` without a null check and rely on this one.
    if (!texture) return Error::NullPointer();
    if (tiles.size() > kMaxTiles) {
        return Error::InvalidInput("a tiled texture holds at most 64 tiles, got " + std::to_string(tiles.size()));
    }
    // Tile's == compares the padding as well, and `cut_tiles` produces tiles with zero padding.
    // Clearing it here lets an uncut tile compare equal, which is how `restricted_to` and the
    // region copy notice that nothing changed.
    for (Tile& t : tiles) t._pad0 = 0;
    // Made before `tiles` is moved from on the next line; if it fails, no TiledTexture comes into
    // being.
    DL_TRY_ASSIGN(TrackedBuffer buffer, make_tiles_buffer(context, tiles, screen_to_texture_transform));
    return TiledTexture(std::move(texture), std::move(tiles), std::move(buffer), screen_to_texture_transform);
}

// Unlike `create`, this checks nothing and clears no padding: the caller must pass a non-null
// texture and at most 64 tiles.
TiledTexture TiledTexture::from_parts(SharedTexture texture, std::vector<Tile> tiles, TrackedBuffer tiles_buffer,
                                      const Transform2& screen_to_texture_transform) {
    return TiledTexture(std::move(texture), std::move(tiles), std::move(tiles_buffer), screen_to_texture_transform);
}

Result<TiledTexture> TiledTexture::transparent(const Context& context) {
    // The texture is there because `create` refuses null. No tile refers to its one texel, so its
    // content doesn't matter under the tile rule.
    DL_TRY_ASSIGN(TextureHandle handle,
                  context.get_texture_exact(1, 1, 1, WGPUTextureFormat_RGBA16Float, TextureKind::Render(1)));
    return create(context, share_texture(std::move(handle)), {}, Transform2::identity());
}

Result<TiledTexture> TiledTexture::new_for_raster_image(const Context& context, SharedTexture texture,
                                                        const Transform2& screen_to_texture_transform) {
    return new_raster_at_origin(context, std::move(texture), screen_to_texture_transform, Point2i(0, 0));
}

Result<TiledTexture> TiledTexture::new_raster_at_origin(const Context& context, SharedTexture texture,
                                                        const Transform2& screen_to_texture_transform, Point2i origin) {
    // `create` checks for null too, but the width and height are read from the texture before it
    // is called.
    if (!texture) return Error::NullPointer();
    Tile tile;
    tile.origin_x = origin.x;
    tile.origin_y = origin.y;
    tile.width = static_cast<std::int32_t>(texture->width());
    tile.height = static_cast<std::int32_t>(texture->height());
    return create(context, std::move(texture), {tile}, screen_to_texture_transform);
}

namespace {

// The layout of `bounds` over a texture from `get` (width, height, layers, format, kind).
template <class Get>
Result<TiledTexture> rendered_in_screen_bounds(const Context& context, const Bounds2f& bounds, TextureFormat format,
                                               TextureKind kind, Get&& get, bool on_quads = false) {
    // The context's own maximum goes first; the device's limit stands in when the context has
    // none.
    const std::uint32_t max_dimension =
            context.max_texture_dimensions().value_or(context.device().max_texture_dimension_2d());
    // Laid out before a texture is asked for, so a rectangle that is too large fails without
    // taking one. An empty rectangle still gets the 1 x 1 texture and a valid image without tiles.
    DL_TRY_ASSIGN(ScreenBoundsLayout layout, layout_for_screen_bounds(bounds, max_dimension, on_quads));
    DL_TRY_ASSIGN(TextureHandle handle,
                  get(layout.texture_width, layout.texture_height, std::uint32_t{1}, to_wgpu_format(format), kind));
    return TiledTexture::create(context, share_texture(std::move(handle)), std::move(layout.tiles),
                                Transform2::identity());
}

}  // namespace

Result<TiledTexture> TiledTexture::new_to_render_in_screen_bounds(const Context& context, const Bounds2f& bounds,
                                                                  TextureFormat format, TextureKind kind) {
    // `on_quads` stays false on this path, so the tile starts at texel (0, 0) whatever the parity
    // of its origin.
    return rendered_in_screen_bounds(context, bounds, format, kind,
                                     [&](auto... args) { return context.get_texture_bigger_than(args...); });
}

Result<TiledTexture> TiledTexture::new_to_render_in_screen_bounds(RenderRecording& render, const Bounds2f& bounds,
                                                                  TextureFormat format, TextureKind kind,
                                                                  bool size_independent, bool on_quads) {
    return rendered_in_screen_bounds(
            render.context(), bounds, format, kind,
            [&](auto... args) { return render.texture_for_new_content(args..., size_independent); }, on_quads);
}

Result<TiledTexture> TiledTexture::new_to_draw_in_screen_bounds(RenderRecording& render, const Bounds2f& bounds,
                                                                TextureFormat format, TextureKind kind, bool on_quads) {
    return rendered_in_screen_bounds(
            render.context(), bounds, format, kind,
            [&](auto... args) { return render.texture_at_pooled_size(args...); }, on_quads);
}

Result<TiledTexture> TiledTexture::clone_with_screen_to_texture_transform(const Context& context,
                                                                          const Transform2& transform) const {
    // The transform is part of the buffer's content, so it needs a new buffer, while this object's
    // buffer keeps serving its own transform. Pixels written to the shared texture later show
    // through both images.
    return create(context, texture_, tiles_, transform);
}

Result<TiledTexture> TiledTexture::copy_for_invariant_transformation(const Context& context, TextureFormat format,
                                                                     TextureKind kind) const {
    // Only the layout carries over: no pixel is copied, and a pass still has to draw the content.
    // The tiles stay valid as they are because the new texture is asked for with the same sides
    // and layers.
    DL_TRY_ASSIGN(TextureHandle handle,
                  context.get_texture_bigger_than(texture_->width(), texture_->height(), texture_->layers(),
                                                  to_wgpu_format(format), kind));
    return create(context, share_texture(std::move(handle)), tiles_, screen_to_texture_transform_);
}

Result<TiledTexture> TiledTexture::copy_for_invariant_transformation(RenderRecording& render, TextureFormat format,
                                                                     TextureKind kind, bool size_independent) const {
    // The region overload also ends up here when cutting changes no tile and parity holds.
    DL_TRY_ASSIGN(TextureHandle handle,
                  render.texture_for_new_content(texture_->width(), texture_->height(), texture_->layers(),
                                                 to_wgpu_format(format), kind, size_independent));
    return create(render.context(), share_texture(std::move(handle)), tiles_, screen_to_texture_transform_);
}

// ---------------------------------------------------------------------------
// Bind groups

WGPUTextureViewDimension TiledTexture::input_view_dimension() const noexcept {
    // WebGPU requires a view's dimension to match the one its bind group layout declares, so the
    // layout of a pass must be chosen by this same value.
    return texture_->layers() < 2 ? WGPUTextureViewDimension_2D : WGPUTextureViewDimension_2DArray;
}

Result<gpu::BindGroup> TiledTexture::make_tile_bind_group_with_dimension(
        const Context& context, WGPUBindGroupLayout layout, WGPUTextureViewDimension view_dimension) const {
    WGPUTextureViewDescriptor view_desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
    view_desc.format = texture_->format();
    view_desc.dimension = view_dimension;
    view_desc.baseMipLevel = 0;
    view_desc.mipLevelCount = WGPU_MIP_LEVEL_COUNT_UNDEFINED;
    view_desc.baseArrayLayer = 0;
    // Left undefined, the count resolves to one layer for a 2-D view and to all layers for a 2-D
    // array view. A 2-D view of a layered texture would therefore show layer 0 only.
    view_desc.arrayLayerCount = WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
    view_desc.aspect = WGPUTextureAspect_All;
    DL_TRY_ASSIGN(gpu::TextureView view, context.device().create_texture_view(texture_->texture(), &view_desc));

    return context.device().create_bind_group("Tiled texture input", layout,
                                              {gpu::texture_entry(0, view.get()), gpu::buffer_entry(1, tiles_buffer_)});
}

Result<gpu::BindGroup> TiledTexture::make_render_output_bind_group(const Context& context, WGPUBindGroupLayout layout,
                                                                   std::uint32_t layer) const {
    // Each call makes a small uniform buffer of its own for the layer number. The tiles sit at
    // binding 0 here but at binding 1 in the input group, so the two layouts can't stand in for
    // each other.
    DL_TRY_ASSIGN(TrackedBuffer layer_buffer,
                  create_uniform_buffer(context.device(), "Layer Buffer", uniform_bytes(layer)));
    return context.device().create_bind_group(
            "Tiled texture input", layout, {gpu::buffer_entry(0, tiles_buffer_), gpu::buffer_entry(1, layer_buffer)});
}

// ---------------------------------------------------------------------------
// Queries and conversion

std::optional<Bounds2f> TiledTexture::working_space_bounds_for_tiles() const {
    // Starts without a value, not as a zero box, which would pull the origin in: a single tile
    // over [5, 8) has to give a minimum of 5, not 0.
    std::optional<Bounds2f> out;
    for (const Tile& t : tiles_) {
        const float x0 = static_cast<float>(t.origin_x);
        const float y0 = static_cast<float>(t.origin_y);
        // Added in 64 bits so that origin plus size can't overflow. A float is exact for integers
        // only up to 16777216, so edges beyond that may be rounded.
        const float x1 = static_cast<float>(static_cast<std::int64_t>(t.origin_x) + t.width);
        const float y1 = static_cast<float>(static_cast<std::int64_t>(t.origin_y) + t.height);
        const Bounds2f b(Point2f(std::min(x0, x1), std::min(y0, y1)), Point2f(std::max(x0, x1), std::max(y0, y1)));
        if (!out) {
            out = b;
        } else {
            out = Bounds2f(Point2f(std::min(out->min.x, b.min.x), std::min(out->min.y, b.min.y)),
                           Point2f(std::max(out->max.x, b.max.x), std::max(out->max.y, b.max.y)));
        }
    }
    return out;
}

namespace {

// The part of a tile inside `bounds` that its texture holds: screen rectangle
// [x0, x1) x [y0, y1) and where it starts in the texture; none when nothing is left.
struct ClippedTile {
    std::int64_t x0, y0, x1, y1;
    std::int64_t texture_x, texture_y;
};

std::optional<ClippedTile> clip_tile(const Tile& t, const Bounds2i& bounds, const TextureHandle& source) {
    // A tile of negative size is turned round first: origin 10 with width -4 covers [6, 10).
    const std::int64_t qx0 = std::min<std::int64_t>(t.origin_x, static_cast<std::int64_t>(t.origin_x) + t.width);
    const std::int64_t qy0 = std::min<std::int64_t>(t.origin_y, static_cast<std::int64_t>(t.origin_y) + t.height);
    const std::int64_t qx1 = std::max<std::int64_t>(t.origin_x, static_cast<std::int64_t>(t.origin_x) + t.width);
    const std::int64_t qy1 = std::max<std::int64_t>(t.origin_y, static_cast<std::int64_t>(t.origin_y) + t.height);
    const std::int64_t ox0 = std::max<std::int64_t>(qx0, bounds.min.x);
    const std::int64_t oy0 = std::max<std::int64_t>(qy0, bounds.min.y);
    std::int64_t ox1 = std::min<std::int64_t>(qx1, bounds.max.x);
    std::int64_t oy1 = std::min<std::int64_t>(qy1, bounds.max.y);
    // Rectangles that only touch don't overlap. The same test drops tiles without area and
    // everything when `bounds` is empty or reversed.
    if (ox1 <= ox0 || oy1 <= oy0) return std::nullopt;
    // The texel moves along with the cut edge. A tile at 10 of width 20 that starts at texel 3,
    // cut to [15, 40), covers [15, 30) and starts at texel 15 - 10 + 3 = 8.
    const std::int64_t sx = ox0 - qx0 + t.texture_start_x;
    const std::int64_t sy = oy0 - qy0 + t.texture_start_y;
    // A tile reaching past its texture keeps only what the texture holds.
    if (t.layer >= source.layers() || sx >= source.width() || sy >= source.height()) return std::nullopt;
    // In that example a source 20 texels wide has 12 left from texel 8, so the tile ends at 15 +
    // 12 = 27. The start was just found to lie inside the texture, so at least one texel remains
    // and the result is never empty.
    ox1 = std::min<std::int64_t>(ox1, ox0 + (static_cast<std::int64_t>(source.width()) - sx));
    oy1 = std::min<std::int64_t>(oy1, oy0 + (static_cast<std::int64_t>(source.height()) - sy));
    return ClippedTile{ox0, oy0, ox1, oy1, sx, sy};
}

// The tiles cut to `bounds`, each also to what its texture holds; those left empty go.
std::vector<Tile> cut_tiles(const std::vector<Tile>& tiles, const Bounds2i& bounds, const TextureHandle& source) {
    // The list order is kept, as it decides which tile wins where they overlap.
    std::vector<Tile> cut;
    for (const Tile& t : tiles) {
        const std::optional<ClippedTile> c = clip_tile(t, bounds, source);
        if (!c) continue;
        Tile tile;
        // The casts lose nothing: the corner lies inside i32 bounds, and the size is at most that
        // of the source texture.
        tile.origin_x = static_cast<std::int32_t>(c->x0);
        tile.origin_y = static_cast<std::int32_t>(c->y0);
        tile.width = static_cast<std::int32_t>(c->x1 - c->x0);
        tile.height = static_cast<std::int32_t>(c->y1 - c->y0);
        tile.layer = t.layer;
        tile.texture_start_x = static_cast<std::uint32_t>(c->texture_x);
        tile.texture_start_y = static_cast<std::uint32_t>(c->texture_y);
        cut.push_back(tile);
    }
    return cut;
}

}  // namespace

Result<TiledTexture> TiledTexture::restricted_to(const Context& context, const Bounds2i& bounds) const {
    std::vector<Tile> cut = cut_tiles(tiles_, bounds, *texture_);
    // Returning a copy of this object avoids making another tiles buffer.
    if (cut == tiles_) return *this;
    // The pixels stay where they are, and cutting doesn't change the texel of a position: for a
    // tile at 10 starting at texel 3, position 16 is texel 9, and after the cut to origin 15 and
    // texel 8 it is still 16 - 15 + 8 = 9.
    return create(context, texture_, std::move(cut), screen_to_texture_transform_);
}

Result<TiledTexture> TiledTexture::copy_for_invariant_transformation(RenderRecording& render, TextureFormat format,
                                                                     TextureKind kind, bool size_independent,
                                                                     const Bounds2i& region) const {
    std::vector<Tile> cut = cut_tiles(tiles_, region, *texture_);
    // One tile off its pixels' parity is laid out again below.
    auto on_parity = [](const Tile& t) {
        // The exclusive or leaves the lowest bit set when just one of the two is odd: start 1 with
        // origin 5 agrees, start 0 with origin 5 doesn't.
        return ((t.texture_start_x ^ std::uint32_t(t.origin_x)) & 1u) == 0 &&
               ((t.texture_start_y ^ std::uint32_t(t.origin_y)) & 1u) == 0;
    };
    // Several tiles count as kept because they aren't moved below. A single tile off its parity
    // goes on even when the cut changed nothing, so that it gets a new start.
    const bool parity_kept = cut.size() != 1 || on_parity(cut[0]);
    if (cut == tiles_ && parity_kept) return copy_for_invariant_transformation(render, format, kind, size_independent);
    // The sizes for two or more tiles: these keep their layers and starts from the source, so the
    // new texture must be as large as the source and have as many layers.
    std::uint32_t width = texture_->width(), height = texture_->height(), layers = texture_->layers();
    if (cut.size() <= 1) {
        // One rectangle (or none): a texture of its size holds it from texel (0, 0), or
        // from texel 1 on an axis where it starts at an odd position (`screen_parity`).
        const Context& context = render.context();
        const std::uint32_t max_dimension =
                context.max_texture_dimensions().value_or(context.device().max_texture_dimension_2d());
        for (Tile& t : cut) {
            t.layer = 0;
            t.texture_start_x = screen_parity(t.origin_x, t.width, max_dimension);
            t.texture_start_y = screen_parity(t.origin_y, t.height, max_dimension);
        }
        // A tile cut to origin 15 and width 12 starts at texel 1 and needs a texture 13 wide. With
        // no tile left the side is 1, since a texture can't have a side of 0.
        width = cut.empty() ? 1 : static_cast<std::uint32_t>(cut[0].width) + cut[0].texture_start_x;
        height = cut.empty() ? 1 : static_cast<std::uint32_t>(cut[0].height) + cut[0].texture_start_y;
        layers = 1;
    }
    // No pixel is copied here either. A position may now lie on a different texel than in the
    // source, so a pass has to read through the source's tiles and write through these.
    DL_TRY_ASSIGN(TextureHandle handle, render.texture_for_new_content(width, height, layers, to_wgpu_format(format),
                                                                       kind, size_independent));
    return create(render.context(), share_texture(std::move(handle)), std::move(cut), screen_to_texture_transform_);
}

Result<SharedTexture> TiledTexture::untile(RenderRecording& render, const Bounds2i& bounds) const {
    const TextureHandle& source = *texture_;
    // The texture is already exactly the image of `bounds`: one tile at the bounds'
    // minimum over the whole of a one-layer texture of their size.
    const std::int64_t bounds_width = static_cast<std::int64_t>(bounds.max.x) - bounds.min.x;
    const std::int64_t bounds_height = static_cast<std::int64_t>(bounds.max.y) - bounds.min.y;
    // The sides are compared before the tile, so the casts to i32 in the tile comparison see only
    // sizes the texture really has. The equality also demands layer 0 and a start at texel (0, 0).
    if (source.layers() == 1 && bounds_width == source.width() && bounds_height == source.height() &&
        tiles_.size() == 1 &&
        tiles_[0] == Tile{bounds.min.x, bounds.min.y, static_cast<std::int32_t>(bounds_width),
                          static_cast<std::int32_t>(bounds_height), 0, 0, 0, 0}) {
        // On this path nothing is recorded, and the caller shares this image's own texture.
        return texture_;
    }

    const Context& context = render.context();
    const std::int64_t bw = static_cast<std::int64_t>(bounds.max.x) - bounds.min.x;
    const std::int64_t bh = static_cast<std::int64_t>(bounds.max.y) - bounds.min.y;
    // Empty or reversed bounds give a side of 1. No tile survives `clip_tile` then, so the whole
    // texture becomes one gap and is filled transparent.
    const std::uint32_t width = std::max<std::uint32_t>(1, saturate_u32(bw));
    const std::uint32_t height = std::max<std::uint32_t>(1, saturate_u32(bh));
    // Takes the source's format because copies between textures don't convert.
    DL_TRY_ASSIGN(TextureHandle made,
                  context.get_texture_exact(width, height, 1, source.format(), TextureKind::Storage()));
    SharedTexture destination = share_texture(std::move(made));

    struct Copy {
        WGPUOrigin3D from;
        Rect to;
    };
    std::vector<Copy> copies;
    std::vector<Rect> covered;
    for (const Tile& t : tiles_) {
        const std::optional<ClippedTile> c = clip_tile(t, bounds, source);
        if (!c) continue;
        const std::int64_t ox0 = c->x0, oy0 = c->y0, ox1 = c->x1, oy1 = c->y1, sx = c->texture_x, sy = c->texture_y;
        const Rect to{ox0 - bounds.min.x, oy0 - bounds.min.y, ox1 - bounds.min.x, oy1 - bounds.min.y};
        copies.push_back(
                Copy{WGPUOrigin3D{static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy), t.layer}, to});
        // Holds the clipped rectangle, so what a tile claims beyond its texture is left to the
        // transparent fill: with the tile ending at 27 in bounds [15, 40), columns 0 to 12 are
        // copied and 12 to 25 become a gap.
        covered.push_back(to);
    }
    const std::vector<Rect> gaps = uncovered_rects(width, height, covered);

    // The transparent fill copies from a zeroed buffer (new buffers are zero-filled).
    const std::uint32_t bpp = gpu::bytes_per_pixel(source.format());
    std::uint64_t zero_size = 0;
    for (const Rect& g : gaps) {
        // WebGPU wants the row pitch of a buffer copy to be a multiple of 256. At 8 bytes a pixel,
        // a gap 1000 wide takes 8000 bytes a row, aligned to 8192, so 512 rows fit in a 4 MiB
        // chunk.
        const std::uint64_t row = gpu::align_bytes_per_row(static_cast<std::uint64_t>(g.x1 - g.x0) * bpp);
        const std::uint64_t rows = std::max<std::uint64_t>(1, kZeroChunkBytes / row);
        // One buffer serves all gaps and takes the largest need among them, limited to a gap's
        // real height, so small gaps make a small buffer.
        zero_size = std::max(zero_size, row * std::min<std::uint64_t>(rows, static_cast<std::uint64_t>(g.y1 - g.y0)));
    }
    TrackedBuffer zeros;
    // Without gaps no buffer is made; `zeros` stays empty and the fill loop below doesn't run.
    if (zero_size > 0) {
        if (bpp == 0) return Error::UnsupportedTextureFormat();
        DL_TRY_ASSIGN(gpu::Buffer buffer,
                      context.device().create_buffer("Untile Transparent Buffer", zero_size, WGPUBufferUsage_CopySrc));
        zeros = TrackedBuffer(std::move(buffer), "Untile Transparent Buffer", __FILE__, __LINE__);
    }

    // Asked for after the destination and the zero buffer exist, so a failure to make either
    // leaves none of these copies on the encoder.
    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render.command_encoder());
    render.keep_until_submitted(*this);  // the copies read it when the render runs
    DL_TRY(context.device().scoped("untile", [&] {
        for (const Rect& g : gaps) {
            const std::uint32_t w = static_cast<std::uint32_t>(g.x1 - g.x0);
            const std::uint32_t row = static_cast<std::uint32_t>(gpu::align_bytes_per_row(std::uint64_t(w) * bpp));
            // Counted again from the final buffer size, which may come from another gap: a gap 100
            // wide has rows of 1024 bytes and gets 4096 of them from 4 MiB. The buffer holds at
            // least one row of every gap, so a chunk never reads past its end.
            const std::uint32_t chunk = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, zero_size / row));
            // A gap 2000 rows high in chunks of 512 takes copies of 512, 512, 512 and 464 rows.
            for (std::int64_t y = g.y0; y < g.y1; y += chunk) {
                const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::int64_t>(chunk, g.y1 - y));
                WGPUTexelCopyBufferInfo from = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
                from.buffer = zeros.get();
                // Every copy reads from the start again, since all the bytes are the same zeros.
                from.layout.offset = 0;
                from.layout.bytesPerRow = row;
                from.layout.rowsPerImage = rows;
                // Gaps and tile rectangles don't overlap, so the fill can't wipe out tile pixels.
                destination->copy_buffer_to_texture(
                        encoder, from, 0,
                        WGPUOrigin3D{static_cast<std::uint32_t>(g.x0), static_cast<std::uint32_t>(y), 0},
                        WGPUTextureAspect_All, WGPUExtent3D{w, rows, 1});
            }
        }
        // Later tiles first, so that where tiles overlap the first one's pixels stay.
        for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
            const Rect& to = it->to;
            // Each rectangle was clipped to the bounds and to the source texture, so the copy
            // stays inside both, as WebGPU requires. `from` carries the tile's layer, while the
            // destination has layer 0 only.
            TextureHandle::copy_texture_to_texture(
                    encoder, source, it->from, *destination,
                    WGPUOrigin3D{static_cast<std::uint32_t>(to.x0), static_cast<std::uint32_t>(to.y0), 0},
                    WGPUExtent3D{static_cast<std::uint32_t>(to.x1 - to.x0), static_cast<std::uint32_t>(to.y1 - to.y0),
                                 1});
        }
    }));
    // The pixels arrive when the encoder's commands run. Work recorded later on the same encoder
    // can already read them, but a separate submission made before the render's can't.
    return destination;
}

}  // namespace dl
