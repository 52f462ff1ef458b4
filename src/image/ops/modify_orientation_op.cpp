#include "image/ops/modify_orientation_op.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "image/execution.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/passes/blend_pass.h"
#include "image/passes/orientation_pass.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

bool orientation_swaps_axes(std::uint8_t code) { return code >= 3; }

Transform2 orientation_mapping(std::uint8_t code, float w, float h) {
    // Rows of the forward matrix: source = M (x, y, 1).
    SquareMatrix<3> m = SquareMatrix<3>::identity();
    auto set = [&](float a, float b, float c, float d, float e, float f) { m.m = {a, b, c, d, e, f, 0, 0, 1}; };
    switch (code) {
        case 0: set(-1, 0, w, 0, 1, 0); break;   // (w - x, y)
        case 1: set(-1, 0, w, 0, -1, h); break;  // (w - x, h - y)
        case 2: set(1, 0, 0, 0, -1, h); break;   // (x, h - y)
        case 3: set(0, 1, 0, 1, 0, 0); break;    // (y, x)
        case 4: set(0, 1, 0, -1, 0, h); break;   // (y, h - x)
        case 5: set(0, -1, w, -1, 0, h); break;  // (w - y, h - x)
        default: set(0, -1, w, 1, 0, 0); break;  // (w - y, x)
    }
    Transform2 t;
    t.forward = m;
    t.inverse = m.inverse().value_or(SquareMatrix<3>::identity());
    return t;
}

namespace {
// The extent (max - min) of the source's working-space bounds.
std::pair<float, float> extent_of(const Bounds2f& b) { return {b.max.x - b.min.x, b.max.y - b.min.y}; }
}  // namespace

void ModifyOrientationOp::hash_internal_items(XXH3_state_t* state) const { recipe_hash::write_u64(state, orientation); }

namespace {

// The map from the node's working space to the source's that plans the source: the
// axes swapped for the codes that swap them, then the source's top-left corner added.
// Planned this way the source covers the whole output, whatever its shape, and its
// positions count from its own top-left corner; both maps send whole pixels to whole
// pixels.
Transform2 planning_map(std::uint8_t code, const Bounds2f& source_bounds) {
    const float dx = source_bounds.min.x, dy = source_bounds.min.y;
    Transform2 t;
    if (orientation_swaps_axes(code)) {
        t.forward.m = {0, 1, dx, 1, 0, dy, 0, 0, 1};
        t.inverse.m = {0, 1, -dy, 1, 0, -dx, 0, 0, 1};
    } else {
        t.forward.m = {1, 0, dx, 0, 1, dy, 0, 0, 1};
        t.inverse.m = {1, 0, -dx, 0, 1, -dy, 0, 0, 1};
    }
    return t;
}

// The code left to apply to a source already rendered under the planning map (its axes
// swapped for the swapping codes): transpose is done, rotate 90 clockwise is a flip left
// to right, traverse a rotation by 180 degrees, rotate 90 counter-clockwise a flip top to
// bottom. None when nothing is left.
std::optional<std::uint8_t> remaining_code(std::uint8_t code) {
    switch (code) {
        case 3: return std::nullopt;
        case 4: return 0;
        case 5: return 1;
        case 6: return 2;
        default: return code;
    }
}

// The mapping of whole pixels (texel n shows texel w - 1 - n), for sampling at pixel
// positions without a half-pixel offset.
Transform2 texel_mapping(std::uint8_t code, float w, float h) { return orientation_mapping(code, w - 1.0f, h - 1.0f); }

}  // namespace

std::vector<ImageRecipeDependency> ModifyOrientationOp::dependencies() const {
    // Dependency transforms are not hashed: the hash stays the source's and the code's.
    return {ImageRecipeDependency{source, inverse_of(planning_map(orientation, source->working_space_bounds()))}};
}

namespace {

// The map from screen space to the screen space the source is planned in, for the node
// placed by `transform`: a point there shows the source point the node shows here. At the
// identity whole pixels move (pixel areas map through `orientation_mapping`); placed
// elsewhere the pass samples the source at pixel positions through `texel_mapping`, and
// the source is planned where those samples fall.
Transform2 source_read_map(std::uint8_t code, const Bounds2f& source_bounds, const Transform2& transform) {
    const auto [w, h] = extent_of(source_bounds);
    Transform2 to_source_corner;
    to_source_corner.forward.m = {1, 0, source_bounds.min.x, 0, 1, source_bounds.min.y, 0, 0, 1};
    to_source_corner.inverse.m = {1, 0, -source_bounds.min.x, 0, 1, -source_bounds.min.y, 0, 0, 1};
    const Transform2 mapping = transform.is_identity() ? orientation_mapping(code, w, h) : texel_mapping(code, w, h);
    return inverse_of(transform) * inverse_of(planning_map(code, source_bounds)) * to_source_corner * mapping *
           transform;
}

}  // namespace

std::optional<ImageRecipeExecution> ModifyOrientationOp::read_instead(std::size_t index, const Transform2& transform,
                                                                      const Bounds2f& screen_bounds) const {
    if (index != 0) return std::nullopt;
    Bounds2f read = screen_bounds.applying_transform_and_then_axis_aligned(
            source_read_map(orientation, source->working_space_bounds(), transform));
    if (!transform.is_identity()) {
        // Placed elsewhere, a reader samples the source around its positions, and a colour
        // step taking derivatives draws whole 2 x 2 quads of the source's texels: flipped,
        // those are not the quads of the screen its bounds were grown to, and each texel's
        // partner may lie one beyond.
        read.min.x -= 2;
        read.min.y -= 2;
        read.max.x += 2;
        read.max.y += 2;
    }
    return input_execution(transform, read, dependencies()[0]);
}

Result<std::optional<TiledTexture>> ModifyOrientationOp::perform_render_passes(
        RenderContext& render_context, const std::vector<TiledTexture>& input_textures, const Bounds2f& bounds,
        const Transform2& transform) const {
    if (input_textures.empty()) return Error::ImageRecipeStepMissingInput("ModifyOrientationOp source");
    const TiledTexture& input = input_textures[0];
    const Context& context = render_context.context();
    const Bounds2f source_bounds = source->working_space_bounds();
    if (transform.is_identity()) {
        if (source->output_space() == OutputSpace::Source) {
            // A raster in the source's own coordinates: its positions are counted from
            // the source's top-left corner.
            const auto dx = static_cast<std::int32_t>(std::round(source_bounds.min.x));
            const auto dy = static_cast<std::int32_t>(std::round(source_bounds.min.y));
            if (dx == 0 && dy == 0) {
                DL_TRY_ASSIGN(TiledTexture out,
                              modify_orientation(render_context, input, orientation, source_bounds, bounds));
                return std::optional<TiledTexture>(std::move(out));
            }
            std::vector<Tile> tiles = input.tiles();
            for (Tile& t : tiles) {
                t.origin_x -= dx;
                t.origin_y -= dy;
            }
            DL_TRY_ASSIGN(TiledTexture shifted, TiledTexture::create(context, input.texture(), std::move(tiles),
                                                                     input.screen_to_texture_transform()));
            render_context.keep_until_submitted(shifted);
            DL_TRY_ASSIGN(TiledTexture out,
                          modify_orientation(render_context, shifted, orientation, source_bounds, bounds));
            return std::optional<TiledTexture>(std::move(out));
        }
        // Rendered for this placement under the planning map: from the origin, its axes
        // already swapped where the code swaps them.
        // A texture that only carries a placement (an orientation or a cached texture moved
        // without a pass) is first drawn into screen space, texel for texel.
        // Only the part of it the bounds show is drawn: a flip left to do shows the
        // flipped part.
        const Bounds2f whole = working_space_bounds();
        const std::optional<std::uint8_t> left = remaining_code(orientation);
        const auto [out_w, out_h] = extent_of(whole);
        const Bounds2f read =
                left ? bounds.applying_transform_and_then_axis_aligned(orientation_mapping(*left, out_w, out_h))
                     : bounds;
        TiledTexture placed = input;
        if (!input.screen_to_texture_transform().is_identity()) {
            DL_TRY_ASSIGN(TiledTexture nothing, TiledTexture::transparent(context));
            render_context.keep_until_submitted(nothing);
            Bounds2f drawn = whole;
            drawn.min.x = std::fmax(drawn.min.x, read.min.x);
            drawn.min.y = std::fmax(drawn.min.y, read.min.y);
            drawn.max.x = std::fmax(drawn.min.x, std::fmin(drawn.max.x, read.max.x));
            drawn.max.y = std::fmax(drawn.min.y, std::fmin(drawn.max.y, read.max.y));
            DL_TRY_ASSIGN(placed, blend(render_context, input, nothing, drawn, BlendMode::Alpha));
        }
        if (!left) return std::optional<TiledTexture>(std::move(placed));
        DL_TRY_ASSIGN(TiledTexture out, modify_orientation(render_context, placed, *left, whole, bounds));
        return std::optional<TiledTexture>(std::move(out));
    }
    // Placed elsewhere: no pixel moves. The input shows, at screen point Q, the source at
    // plan(T(Q)); the output must show, at P, the source at mapping(T(P)); so the input is
    // read at Q = T^-1 plan^-1 mapping T (P).
    const Transform2 read_at = source_read_map(orientation, source_bounds, transform);
    const Transform2 product = input.screen_to_texture_transform() * read_at;
    DL_TRY_ASSIGN(TiledTexture moved, input.clone_with_screen_to_texture_transform(context, product));
    return std::optional<TiledTexture>(std::move(moved));
}

Bounds2f ModifyOrientationOp::working_space_bounds() const {
    auto [w, h] = extent_of(source->working_space_bounds());
    if (orientation_swaps_axes(orientation)) std::swap(w, h);
    return Bounds2f(Point2f(Tuple<2, float>(std::min(0.0f, w), std::min(0.0f, h))),
                    Point2f(Tuple<2, float>(std::max(0.0f, w), std::max(0.0f, h))));
}

namespace {
// The input texel (x, y) that output texel (x, y) of a code shows, for an input of W x H.
std::pair<int, int> texel_source(std::uint8_t code, int x, int y, int W, int H) {
    switch (code) {
        case 0: return {W - 1 - x, y};
        case 1: return {W - 1 - x, H - 1 - y};
        case 2: return {x, H - 1 - y};
        case 3: return {y, x};
        case 4: return {y, H - 1 - x};
        case 5: return {W - 1 - y, H - 1 - x};
        case 6: return {W - 1 - y, x};
        default: return {x, y};  // 7: the identity
    }
}
}  // namespace

std::optional<std::uint8_t> compose_orientations(std::uint8_t first, std::uint8_t then) {
    // Found by trying each element on a 3 x 2 grid, which tells all eight apart.
    const int W = 3, H = 2;
    const int W1 = orientation_swaps_axes(first) ? H : W, H1 = orientation_swaps_axes(first) ? W : H;
    for (std::uint8_t c = 0; c <= 7; ++c) {
        const bool swaps = c < 7 && orientation_swaps_axes(c);
        const int W2 = orientation_swaps_axes(then) ? H1 : W1, H2 = orientation_swaps_axes(then) ? W1 : H1;
        if ((swaps ? H : W) != W2 || (swaps ? W : H) != H2) continue;
        bool same = true;
        for (int y = 0; y < H2 && same; ++y) {
            for (int x = 0; x < W2 && same; ++x) {
                const auto [ax, ay] = texel_source(then, x, y, W1, H1);
                same = texel_source(first, ax, ay, W, H) == texel_source(c, x, y, W, H);
            }
        }
        if (same) return c == 7 ? std::nullopt : std::optional<std::uint8_t>(c);
    }
    return first;  // not reached: the eight form a group
}

Result<ImageRecipeRef> ModifyOrientationOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused, source->fuse(render_context));
    // Two orientations in a row are one (or none): exact, and one pass instead of two.
    if (const auto* inner = fused->op().get_if<ModifyOrientationOp>()) {
        const std::optional<std::uint8_t> code = compose_orientations(inner->orientation, orientation);
        if (!code) return inner->source;
        return ImageRecipe::create(ModifyOrientationOp{{inner->source}, *code});
    }
    return ImageRecipe::create(ModifyOrientationOp{{std::move(fused)}, orientation});
}

HitTestStep ModifyOrientationOp::hit_step(Point2f point, const Transform2& transform) const {
    const auto [w, h] = extent_of(source->working_space_bounds());
    const Transform2 mapping = orientation_mapping(orientation, w, h);
    HitTestStep step;
    step.add(source.get(), mapping.map_point(point), transform * mapping);
    return step;
}

}  // namespace dl
