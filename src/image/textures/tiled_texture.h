#pragma once
// How the image engine holds an image on the GPU: one pooled 2-D texture (one or
// more array layers), up to 64 tiles saying which rectangle of the image lies where
// in it, the "Tiles Buffer" every shader reading or writing the image binds, and the
// transform from the reading pass's screen space to the image's own coordinates.
//
// Tile rule: a position (x, y) belongs to a tile when origin <= p < origin + size on
// both axes; its texel is p - origin + texture_start in the tile's layer. Positions
// outside every tile are transparent black; where tiles overlap the first in list
// order wins.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "image/textures/texture_format.h"
#include "image/textures/tracked_buffer.h"
#include "gpu/context.h"
#include "gpu/gpu.h"
#include "kit/result.h"
#include "gpu/texture_pool.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

class RenderRecording;

// A pooled texture shared by every holder; it returns to the pool with the last one.
using SharedTexture = std::shared_ptr<const TextureHandle>;

// The handle itself is not made const: a render may take back a texture it alone holds
// (RenderContext::release_texture).
inline SharedTexture share_texture(TextureHandle handle) { return std::make_shared<TextureHandle>(std::move(handle)); }

// One rectangle of the image placed in the texture: 32 bytes as the shaders read them.
struct Tile {
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t layer = 0;
    std::uint32_t texture_start_x = 0;
    std::uint32_t texture_start_y = 0;
    std::uint32_t _pad0 = 0;

    friend bool operator==(const Tile&, const Tile&) = default;
};
static_assert(sizeof(Tile) == 32);

inline constexpr std::size_t kMaxTiles = 64;

// The content of the "Tiles Buffer" (2112 bytes).
struct TilesUniform {
    std::uint32_t tile_count = 0;
    std::uint32_t _pad0 = 0;
    std::uint32_t _pad1 = 0;
    std::uint32_t _pad2 = 0;
    std::array<Tile, kMaxTiles> tiles{};
    // The forward matrix as three std140 columns (m[0][j], m[1][j], m[2][j], 0).
    std::array<float, 12> screen_to_texture_transform{};
};
static_assert(sizeof(TilesUniform) == 2112);

// The uniform of at most 64 tiles (extra tiles are not written) and a transform.
TilesUniform make_tiles_uniform(std::span<const Tile> tiles, const Transform2& screen_to_texture_transform);

// Float bounds to texel bounds, rounding outward: each axis ordered, then the floor of
// the minimum and the ceiling of the maximum, converted to i32 saturating (NaN to 0).
Bounds2i bounds2f_to_2i_for_texture(const Bounds2f& bounds);

// The texel a tile starting at `origin` starts at on one axis, in a texture a shader that
// takes derivatives draws in: 1 for an odd origin,
// else 0, so that every position lies on a texel of its own parity (none when the extra
// texel would make the side longer than `max_dimension`).
std::uint32_t screen_parity(std::int32_t origin, std::int64_t extent, std::uint32_t max_dimension);

// The layout that receives a rendering of a float screen rectangle: no tile and a
// 1 x 1 texture when the widened rectangle is empty, else exactly one tile (never
// split) and a texture of its size; `on_quads` (for a shader that takes derivatives),
// one texel longer on an axis where the tile starts at texel 1 (`screen_parity`).
// Extents are computed in 64 bits; a side above `max_dimension` gives TextureTooLarge.
struct ScreenBoundsLayout {
    std::vector<Tile> tiles;
    std::uint32_t texture_width = 1;
    std::uint32_t texture_height = 1;
};
Result<ScreenBoundsLayout> layout_for_screen_bounds(const Bounds2f& bounds, std::uint32_t max_dimension,
                                                    bool on_quads = false);

class TiledTexture {
public:
    // Takes the texture and tiles and creates the "Tiles Buffer". More than 64 tiles
    // is InvalidInput; a GPU failure making the buffer is an Error.
    static Result<TiledTexture> create(const Context& context, SharedTexture texture, std::vector<Tile> tiles,
                                       const Transform2& screen_to_texture_transform);
    // An already made tiles buffer over a texture (the texture cache rebuilds its
    // entries this way); no new buffer. The buffer must hold these tiles and transform.
    static TiledTexture from_parts(SharedTexture texture, std::vector<Tile> tiles, TrackedBuffer tiles_buffer,
                                   const Transform2& screen_to_texture_transform);

    // No pixels: a 1 x 1 rgba16float render texture, no tiles, the identity transform.
    static Result<TiledTexture> transparent(const Context& context);
    // One tile at (0, 0) of the texture's size.
    static Result<TiledTexture> new_for_raster_image(const Context& context, SharedTexture texture,
                                                     const Transform2& screen_to_texture_transform);
    // One tile of the texture's size at `origin`.
    static Result<TiledTexture> new_raster_at_origin(const Context& context, SharedTexture texture,
                                                     const Transform2& screen_to_texture_transform, Point2i origin);
    // A fresh pooled texture laid out by layout_for_screen_bounds (against the
    // Context's maximum texture dimension), the identity transform.
    static Result<TiledTexture> new_to_render_in_screen_bounds(const Context& context, const Bounds2f& bounds,
                                                               TextureFormat format, TextureKind kind);
    // The same with the texture asked of the render (`texture_for_new_content`, with
    // `size_independent`), laid out `on_quads` for a shader that takes derivatives.
    static Result<TiledTexture> new_to_render_in_screen_bounds(RenderRecording& render, const Bounds2f& bounds,
                                                               TextureFormat format, TextureKind kind,
                                                               bool size_independent = false, bool on_quads = false);
    // The same with a texture of the pooled size asked of the render
    // (`texture_at_pooled_size`): for the painter's clip-space draws.
    static Result<TiledTexture> new_to_draw_in_screen_bounds(RenderRecording& render, const Bounds2f& bounds,
                                                             TextureFormat format, TextureKind kind,
                                                             bool on_quads = false);

    // The same texture (shared) and tiles under another transform, with a buffer of its own.
    Result<TiledTexture> clone_with_screen_to_texture_transform(const Context& context,
                                                                const Transform2& transform) const;
    // A fresh texture of this texture's width, height and layer count in `format`
    // and `kind`, with the same tiles and transform.
    Result<TiledTexture> copy_for_invariant_transformation(const Context& context, TextureFormat format,
                                                           TextureKind kind) const;
    // The same with the texture asked of the render (`texture_for_new_content`, with
    // `size_independent`).
    Result<TiledTexture> copy_for_invariant_transformation(RenderRecording& render, TextureFormat format,
                                                           TextureKind kind, bool size_independent = false) const;
    // The same for the part of the image inside `region` only: the tiles cut to it (each
    // also to what its texture holds), in a texture of the one tile's size when one tile
    // is left (at texel (0, 0) of layer 0, or 1 on an axis where it starts at an odd
    // position: each pixel on a texel of its own parity, `screen_parity`), else of this
    // texture's size and layers. When no tile changes (and one tile keeps its pixels'
    // parity), the whole copy above.
    Result<TiledTexture> copy_for_invariant_transformation(RenderRecording& render, TextureFormat format,
                                                           TextureKind kind, bool size_independent,
                                                           const Bounds2i& region) const;

    // "Tiled texture input": binding 0 a view of the whole texture with the given
    // dimension, binding 1 the "Tiles Buffer".
    Result<gpu::BindGroup> make_tile_bind_group_with_dimension(const Context& context, WGPUBindGroupLayout layout,
                                                               WGPUTextureViewDimension view_dimension) const;
    // The dimension passes bind this texture with: 2-D below 2 layers, else 2-D array.
    WGPUTextureViewDimension input_view_dimension() const noexcept;
    // "Tiled texture input": binding 0 the "Tiles Buffer", binding 1 a "Layer Buffer"
    // holding the u32 `layer`.
    Result<gpu::BindGroup> make_render_output_bind_group(const Context& context, WGPUBindGroupLayout layout,
                                                         std::uint32_t layer) const;

    // The box of every tile's rectangle; none without tiles.
    std::optional<Bounds2f> working_space_bounds_for_tiles() const;

    // A plain texture holding the pixels of `bounds` (its minimum at texel (0, 0)):
    // the texture itself when it is exactly that image (one layer, one tile at the
    // bounds' minimum covering the whole texture, bounds the texture's size), else a new
    // exact storage texture filled by copies recorded on the render's encoder. Where
    // tiles overlap the first wins; what no tile covers is transparent black.
    Result<SharedTexture> untile(RenderRecording& render, const Bounds2i& bounds) const;
    // The same texture with its tiles cut to `bounds` (each also cut to what its texture
    // holds): the image `untile` would copy, read where it lies, without a copy. Itself,
    // tiles buffer and all, when no tile changes.
    Result<TiledTexture> restricted_to(const Context& context, const Bounds2i& bounds) const;

    const std::vector<Tile>& tiles() const noexcept { return tiles_; }
    const SharedTexture& texture() const noexcept { return texture_; }
    const TrackedBuffer& tiles_buffer() const noexcept { return tiles_buffer_; }
    const Transform2& screen_to_texture_transform() const noexcept { return screen_to_texture_transform_; }

private:
    TiledTexture(SharedTexture texture, std::vector<Tile> tiles, TrackedBuffer tiles_buffer,
                 const Transform2& transform)
        : tiles_(std::move(tiles)),
          texture_(std::move(texture)),
          tiles_buffer_(std::move(tiles_buffer)),
          screen_to_texture_transform_(transform) {}

    std::vector<Tile> tiles_;
    SharedTexture texture_;
    TrackedBuffer tiles_buffer_;
    Transform2 screen_to_texture_transform_;
};

// The first of a pass's input textures, or null when it has none.
inline const TiledTexture* first_input(const std::vector<TiledTexture>& inputs) {
    return inputs.empty() ? nullptr : &inputs[0];
}

}  // namespace dl
