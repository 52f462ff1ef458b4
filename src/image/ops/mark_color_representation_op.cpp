#include "image/ops/mark_color_representation_op.h"

#include "image/gpu/tiled_texture.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

void MarkColorRepresentationOp::hash_internal_items(XXH3_state_t* state) const { representation.hash(state); }

std::vector<ImageRecipeDependency> MarkColorRepresentationOp::dependencies() const {
    return {ImageRecipeDependency{source, Transform2::identity()}};
}

Result<std::optional<TiledTexture>> MarkColorRepresentationOp::perform_render_passes(RenderContext&,
                                                                         const std::vector<TiledTexture>&,
                                                                         const Bounds2f&, const Transform2&) const {
    return Error::InternalUnexpected(
        "image_recipe::image_recipe::mark_color_representation::MarkColorRepresentationOp should never be rendered");
}

Result<ColorRepresentation> MarkColorRepresentationOp::color_representation() const { return representation; }

Bounds2f MarkColorRepresentationOp::working_space_bounds() const { return source->working_space_bounds(); }

Bounds2f MarkColorRepresentationOp::expand_bounds(const Bounds2f& requested) const { return requested; }

// The fused input itself: the relabelling is not part of the fused tree.
Result<ImageRecipeRef> MarkColorRepresentationOp::fuse(RenderContext& render_context) const {
    return source->fuse(render_context);
}

bool MarkColorRepresentationOp::hit_test(Point2f point, const Transform2& transform,
                             std::vector<ImageRecipeHitTest>& hits) const {
    return source->hit_test(point, transform, hits);
}

void MarkColorRepresentationOp::find_in_tree(u128 tag, const Transform2& transform,
                                 std::vector<ImageRecipeTreeMatch>& matches) const {
    source->find_in_tree(tag, transform, matches);
}

std::optional<ImageRecipeRef> MarkColorRepresentationOp::search_ancestor_in_tree(u128 tag, const AncestorPredicate& predicate,
                                                                     std::vector<ImageRecipeRef>& ancestors) const {
    return source->search_ancestor_in_tree(tag, predicate, ancestors);
}

OutputSpace MarkColorRepresentationOp::output_space() const { return source->output_space(); }

// The input's values under the marked representation; nothing is converted.
Result<ProfiledColor> MarkColorRepresentationOp::cpu_evaluate() const {
    DL_TRY_ASSIGN(ProfiledColor color, source->cpu_evaluate());
    return ProfiledColor::with_representation(color.values(), representation);
}

}  // namespace dl
