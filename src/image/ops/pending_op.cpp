/*
 * Gives every recipe question an answer for a kind that has no behaviour. Rendering, colour
 * representation and fusion fail with an error that names the kind, and CPU evaluation fails with
 * the usual refusal. The methods whose return type has no room for an error give neutral values
 * instead: no dependencies, empty bounds, no tree matches.
 */
#include "image/ops/pending_op.h"

#include <string>

#include "image/gpu/tiled_texture.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

namespace {
Error not_implemented(ImageRecipeKind kind) {
    return Error::InternalUnexpected(std::string(image_recipe_kind_name(kind)) + " is not implemented yet");
}
}  // namespace

void PendingOp::hash_internal_items(XXH3_state_t*) const {}

std::vector<ImageRecipeDependency> PendingOp::dependencies() const { return {}; }

Result<std::optional<TiledTexture>> PendingOp::perform_render_passes(RenderContext&, const std::vector<TiledTexture>&,
                                                                     const Bounds2f&, const Transform2&) const {
    return not_implemented(kind);
}

Result<ColorRepresentation> PendingOp::color_representation() const { return not_implemented(kind); }

Bounds2f PendingOp::working_space_bounds() const { return zero_bounds(); }

// With no dependencies there is no input region to widen, so the request goes back as it came.
Bounds2f PendingOp::expand_bounds(const Bounds2f& requested) const { return requested; }

Result<ImageRecipeRef> PendingOp::fuse(RenderContext&) const { return not_implemented(kind); }

bool PendingOp::hit_test(Point2f, const Transform2&, std::vector<ImageRecipeHitTest>&) const { return true; }

void PendingOp::find_in_tree(u128, const Transform2&, std::vector<ImageRecipeTreeMatch>&) const {}

std::optional<ImageRecipeRef> PendingOp::search_ancestor_in_tree(u128, const AncestorPredicate&,
                                                                 std::vector<ImageRecipeRef>&) const {
    return std::nullopt;
}

OutputSpace PendingOp::output_space() const {
    // The space depends on the stored kind alone: an ImageRoot record answers Source, and a record
    // of any other kind answers Screen.
    return kind == ImageRecipeKind::ImageRoot ? OutputSpace::Source : OutputSpace::Screen;
}

Result<ProfiledColor> PendingOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
