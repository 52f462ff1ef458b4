/*
 * Backs a recipe leaf with a shared painter: its id is the hash, its bounds serve both as extent
 * and hit area, and its paint call makes the pixels. There are no inputs, so the texture list
 * given to the render step is ignored. The painter is dereferenced here without a null check, so
 * it has to be set before any method that uses it runs.
 */
#include "image/ops/painter_op.h"

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

void PainterOp::hash_internal_items(XXH3_state_t* state) const {
    recipe_hash::write_unique_id(state, painter->unique_id());
}

std::vector<ImageRecipeDependency> PainterOp::dependencies() const { return {}; }

Result<std::optional<TiledTexture>> PainterOp::perform_render_passes(RenderContext& render_context,
                                                                     const std::vector<TiledTexture>&,
                                                                     const Bounds2f& screen_bounds,
                                                                     const Transform2& transform) const {
    // The painter takes the transform before the bounds, the reverse of the order in which this
    // method receives them.
    DL_TRY_ASSIGN(TiledTexture painted, painter->paint(render_context, transform, screen_bounds));
    return std::optional<TiledTexture>(std::move(painted));
}

Result<ColorRepresentation> PainterOp::color_representation() const { return painter_output_color_representation(); }

Bounds2f PainterOp::working_space_bounds() const { return painter->bounds(); }

Result<ImageRecipeRef> PainterOp::fuse(RenderContext&) const { return ImageRecipe::create(*this); }

HitTestStep PainterOp::hit_step(Point2f point, const Transform2&) const {
    HitTestStep step;
    step.covers = bounds_contain(painter->bounds(), point);
    return step;
}

TreeStep PainterOp::tree_step(const Transform2&) const { return {}; }

// The paint is made for one transform and one set of screen bounds, so the result belongs to that
// placement.
OutputSpace PainterOp::output_space() const { return OutputSpace::Screen; }

Result<ProfiledColor> PainterOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
