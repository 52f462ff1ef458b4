#include "image/ops/blit_op.h"

#include "image/gpu/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/passes/orientation_pass.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

void BlitOp::hash_internal_items(XXH3_state_t*) const {}

std::vector<ImageRecipeDependency> BlitOp::dependencies() const {
    return {ImageRecipeDependency{source, Transform2::identity()}};
}

Result<std::optional<TiledTexture>> BlitOp::perform_render_passes(RenderContext& render_context,
                                                                  const std::vector<TiledTexture>& input_textures,
                                                                  const Bounds2f&, const Transform2&) const {
    if (input_textures.empty()) return Error::ImageRecipeStepMissingInput("BlitOp source");
    render_context.keep_until_submitted(target);
    DL_TRY(blit(render_context, input_textures[0], *target));
    return std::optional<TiledTexture>();
}

Result<ColorRepresentation> BlitOp::color_representation() const { return source->color_representation(); }

Bounds2f BlitOp::working_space_bounds() const {
    return Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(static_cast<float>(target->width()),
                                                                            static_cast<float>(target->height()))));
}

Bounds2f BlitOp::expand_bounds(const Bounds2f& requested) const { return requested; }

Result<ImageRecipeRef> BlitOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused, source->fuse(render_context));
    return ImageRecipe::create(create(std::move(fused), target));
}

bool BlitOp::hit_test(Point2f point, const Transform2&, std::vector<ImageRecipeHitTest>&) const {
    return !bounds_contain(working_space_bounds(), point);
}

void BlitOp::find_in_tree(u128, const Transform2&, std::vector<ImageRecipeTreeMatch>&) const {}

std::optional<ImageRecipeRef> BlitOp::search_ancestor_in_tree(u128, const AncestorPredicate&,
                                                              std::vector<ImageRecipeRef>&) const {
    return std::nullopt;
}

OutputSpace BlitOp::output_space() const { return OutputSpace::Screen; }

Result<ProfiledColor> BlitOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
