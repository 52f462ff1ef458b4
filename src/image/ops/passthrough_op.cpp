#include "image/ops/passthrough_op.h"

#include "image/gpu/tiled_texture.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

void PassthroughOp::hash_internal_items(XXH3_state_t*) const {}

std::vector<ImageRecipeDependency> PassthroughOp::dependencies() const {
    return {ImageRecipeDependency{source, Transform2::identity()}};
}

Result<std::optional<TiledTexture>> PassthroughOp::perform_render_passes(RenderContext&,
                                                                         const std::vector<TiledTexture>&,
                                                                         const Bounds2f&, const Transform2&) const {
    return Error::InternalUnexpected(
        "image_recipe::image_recipe::passthrough::PassthroughOp should never be rendered");
}

Result<ColorRepresentation> PassthroughOp::color_representation() const { return source->color_representation(); }

Bounds2f PassthroughOp::working_space_bounds() const { return source->working_space_bounds(); }

Bounds2f PassthroughOp::expand_bounds(const Bounds2f& requested) const { return requested; }

// The fused input itself: the node is gone after the first step.
Result<ImageRecipeRef> PassthroughOp::fuse(RenderContext& render_context) const {
    return source->fuse(render_context);
}

bool PassthroughOp::hit_test(Point2f point, const Transform2& transform,
                             std::vector<ImageRecipeHitTest>& hits) const {
    return source->hit_test(point, transform, hits);
}

void PassthroughOp::find_in_tree(u128 tag, const Transform2& transform,
                                 std::vector<ImageRecipeTreeMatch>& matches) const {
    source->find_in_tree(tag, transform, matches);
}

std::optional<ImageRecipeRef> PassthroughOp::search_ancestor_in_tree(u128 tag, const AncestorPredicate& predicate,
                                                                     std::vector<ImageRecipeRef>& ancestors) const {
    return source->search_ancestor_in_tree(tag, predicate, ancestors);
}

OutputSpace PassthroughOp::output_space() const { return source->output_space(); }

Result<ProfiledColor> PassthroughOp::cpu_evaluate() const { return source->cpu_evaluate(); }

}  // namespace dl
