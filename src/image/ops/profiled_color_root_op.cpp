/*
 * Carries a single colour through the recipe builders as a leaf without inputs. Its representation
 * and its CPU value both come from the stored colour, while rendering and fusing are errors, since
 * the colour is meant to be read on the CPU.
 */
#include "image/ops/profiled_color_root_op.h"

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

void ProfiledColorRoot::hash_internal_items(XXH3_state_t* state) const { color.hash(state); }

std::vector<ImageRecipeDependency> ProfiledColorRoot::dependencies() const { return {}; }

Result<std::optional<TiledTexture>> ProfiledColorRoot::perform_render_passes(RenderContext&,
                                                                             const std::vector<TiledTexture>&,
                                                                             const Bounds2f&, const Transform2&) const {
    return Error::InternalUnexpected("ProfiledColorRoot is not intended to be rendered.");
}

Result<ColorRepresentation> ProfiledColorRoot::color_representation() const { return color.color_representation(); }

// A colour has no extent, so the bounds are empty and hit_step reports nothing.
Bounds2f ProfiledColorRoot::working_space_bounds() const { return zero_bounds(); }

Result<ImageRecipeRef> ProfiledColorRoot::fuse(RenderContext&) const {
    return Error::InternalUnexpected(
            "ProfiledColorRoot is not intended to be fused because it is not intended to be rendered.");
}

HitTestStep ProfiledColorRoot::hit_step(Point2f, const Transform2&) const { return {}; }

TreeStep ProfiledColorRoot::tree_step(const Transform2&) const { return {}; }

OutputSpace ProfiledColorRoot::output_space() const { return OutputSpace::Source; }

// Evaluation of a chain ends here: this is the colour that an operation above it receives in
// cpu_apply.
Result<ProfiledColor> ProfiledColorRoot::cpu_evaluate() const { return color; }

}  // namespace dl
