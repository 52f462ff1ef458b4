/*
 * Relabels colours without touching pixels. Fusing replaces the node with its fused source, so
 * rendering works on a tree without it, and reaching the render method is an error. Only
 * evaluation on the CPU applies the mark directly, by attaching the new representation to the same
 * values.
 */
#include "image/ops/mark_color_representation_op.h"

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

void MarkColorRepresentationOp::hash_internal_items(XXH3_state_t* state) const { representation.hash(state); }

Result<std::optional<TiledTexture>> MarkColorRepresentationOp::perform_render_passes(RenderContext&,
                                                                                     const std::vector<TiledTexture>&,
                                                                                     const Bounds2f&,
                                                                                     const Transform2&) const {
    return Error::InternalUnexpected(
            "image_recipe::image_recipe::mark_color_representation::MarkColorRepresentationOp should never be "
            "rendered");
}

// The fused input itself: the relabelling is not part of the fused tree.
Result<ImageRecipeRef> MarkColorRepresentationOp::fuse(RenderContext& render_context) const {
    return source->fuse(render_context);
}

// Passed through because the source is what actually gets rendered once the mark is fused away;
// another answer would make readers misplace its texels.
OutputSpace MarkColorRepresentationOp::output_space() const { return source->output_space(); }

Result<ProfiledColor> MarkColorRepresentationOp::cpu_apply(ProfiledColor input) const {
    // A component of 0.5 stays 0.5 and is merely read under the new representation, so the visible
    // colour may change.
    return ProfiledColor::with_representation(input.values(), representation);
}

}  // namespace dl
