/*
 * Draws its source into a texture supplied from outside and hands no texture back to the plan. Its
 * bounds and hit area therefore come from the target alone, while fusion still reaches into the
 * source and carries the same target over to the rebuilt node.
 */
#include "image/ops/blit_op.h"

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/passes/orientation_pass.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

void BlitOp::hash_internal_items(XXH3_state_t*) const {}

Result<std::optional<TiledTexture>> BlitOp::perform_render_passes(RenderContext& render_context,
                                                                  const std::vector<TiledTexture>& input_textures,
                                                                  const Bounds2f&, const Transform2&) const {
    if (input_textures.empty()) return Error::ImageRecipeStepMissingInput("BlitOp source");
    // The recorded pass refers to the target, so the context holds a reference to it until
    // submission, even if this node is released first.
    render_context.keep_until_submitted(target);
    DL_TRY(blit(render_context, input_textures[0], *target));
    // An empty optional is success without an output texture, distinct from an error.
    return std::optional<TiledTexture>();
}

Bounds2f BlitOp::working_space_bounds() const {
    return Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(static_cast<float>(target->width()),
                                                                            static_cast<float>(target->height()))));
}

Result<ImageRecipeRef> BlitOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused, source->fuse(render_context));
    return ImageRecipe::create(create(std::move(fused), target));
}

// No input is added to the step, so tagged recipes inside the source are not reported. A square
// source in an 800 by 600 target leaves bars at the sides, and a point in a bar still counts as
// covered.
HitTestStep BlitOp::hit_step(Point2f point, const Transform2&) const {
    HitTestStep step;
    step.covers = bounds_contain(working_space_bounds(), point);
    return step;
}

}  // namespace dl
