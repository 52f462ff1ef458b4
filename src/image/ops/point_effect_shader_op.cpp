// PointEffectShaderOp: user WGSL over an image within a circle, through the point effect
// pass of passes/user_shader_passes.h.

#include <algorithm>

#include "image/execution.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/ops/point_effect_shader_op.h"
#include "image/render_context.h"
#include "image/passes/user_shader_passes.h"
#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

using hash_bytes::write_text;

// The smallest box around both, gap included: x ranges 0..10 and 20..30 give 0..30. An empty box
// still counts by its position, so one of zero size at the origin stretches 20..30 to 0..30.
Bounds2f joined(const Bounds2f& a, const Bounds2f& b) {
    return Bounds2f(Point2f{std::min(a.min.x, b.min.x), std::min(a.min.y, b.min.y)},
                    Point2f{std::max(a.max.x, b.max.x), std::max(a.max.y, b.max.y)});
}

// A negative r would swap the corners (c.x = 10 and r = -3 give 13 and 7), which is why the box
// passes through ordered.
Bounds2f effect_square(Point2f c, float r) {
    return ordered(Bounds2f(Point2f{c.x - r, c.y - r}, Point2f{c.x + r, c.y + r}));
}

}  // namespace

// A new field that changes the pixels has to be written here too, or two different effects would
// share a hash.
void PointEffectShaderOp::hash_internal_items(XXH3_state_t* state) const {
    write_text(state, function_body);
    write_text(state, helpers);
    hash_bytes::write_f32(state, effect_center_point.x);
    hash_bytes::write_f32(state, effect_center_point.y);
    hash_bytes::write_f32(state, effect_radius);
    hash_inputs(state, inputs);
    // A square larger than the circle's (the same bits otherwise: NaN is refused).
    if (reach != effect_radius) hash_bytes::write_f32(state, reach);
}

Result<std::optional<TiledTexture>> PointEffectShaderOp::perform_render_passes(
        RenderContext& render_context, const std::vector<TiledTexture>& textures, const Bounds2f& screen_bounds,
        const Transform2& transform) const {
    const TiledTexture* input = first_input(textures);
    if (!input) return Error::InternalUnexpected("point effect rendered without its input texture");
    DL_TRY_ASSIGN(TiledTexture output,
                  point_effect_shader(render_context, *input, function_body, helpers, engine_code, inputs,
                                      effect_center_point, effect_radius, reach, transform, screen_bounds));
    return std::optional<TiledTexture>(std::move(output));
}

Bounds2f PointEffectShaderOp::working_space_bounds() const {
    // The radius is used and not the reach: the body draws only around the circle, while the reach
    // says how far it reads.
    return joined(source->working_space_bounds(), effect_square(effect_center_point, effect_radius));
}

namespace {

// Whether the body of `op` may run within `requested`: the circle's square meets it.
bool runs_within(const PointEffectShaderOp& op, const Bounds2f& requested) {
    const Bounds2f square = effect_square(op.effect_center_point, op.effect_radius);
    const float x0 = std::max(square.min.x, requested.min.x), x1 = std::min(square.max.x, requested.max.x);
    const float y0 = std::max(square.min.y, requested.min.y), y1 = std::min(square.max.y, requested.max.y);
    // Strict comparisons, so boxes that merely touch do not meet: a square over 0..10 and a
    // request over 10..20 give x0 = x1 = 10, hence false. A radius of zero never runs either.
    return x0 < x1 && y0 < y1;
}

}  // namespace

Bounds2f PointEffectShaderOp::expand_bounds(const Bounds2f& requested) const {
    if (!runs_within(*this, requested)) return requested;  // the effect cannot reach the region
    // With centre 50, radius 10 and reach 30, a request over 0..45 meets the circle's square
    // 40..60, so it is joined with 20..80 and becomes 0..80.
    return joined(requested, effect_square(effect_center_point, reach));
}

Result<ImageRecipeRef> PointEffectShaderOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused, source->fuse(render_context));
    // The inner braces fill the SingleInputOp base with the fused source. The rest follows the
    // order in which the fields are declared, so reordering them in the header means reordering
    // them here.
    return ImageRecipe::create(PointEffectShaderOp{{std::move(fused)},
                                                   function_body,
                                                   helpers,
                                                   inputs,
                                                   effect_center_point,
                                                   effect_radius,
                                                   reach,
                                                   engine_code});
}

std::optional<ImageRecipeExecution> PointEffectShaderOp::read_instead(std::size_t index, const Transform2& transform,
                                                                      const Bounds2f& screen_bounds) const {
    if (index != 0) return std::nullopt;
    // The circle lives in working space, so the screen bounds are mapped there before the test.
    if (!runs_within(*this, screen_bounds.applying_transform_and_then_axis_aligned(transform))) return std::nullopt;
    // Exchanging the two stored matrices gives the opposite mapping without computing an inverse.
    const Transform2 to_screen{transform.inverse, transform.forward};
    // Growing comes after the mapping, so the margin is one screen pixel at any scale: at two
    // working units per pixel, a square over 20..80 becomes 10..40 and then 9..41.
    const Bounds2f sampled =
            grown(effect_square(effect_center_point, reach).applying_transform_and_then_axis_aligned(to_screen), 1.0f);
    return input_execution(transform, joined(screen_bounds, sampled), dependencies()[0]);
}

HitTestStep PointEffectShaderOp::hit_step(Point2f point, const Transform2& transform) const {
    HitTestStep step;
    // The square is tested and not the circle: with the centre at the origin and radius 10, the
    // point (9, 9) counts although it lies about 12.7 away.
    step.covers = bounds_contain(effect_square(effect_center_point, effect_radius), point);
    step.add(source.get(), point, transform);
    return step;
}

}  // namespace dl
