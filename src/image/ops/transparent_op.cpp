/*
 * Supplies an image with no content as a stateless leaf. Its bounds are empty, it reports no hits
 * and no inputs, and rendering returns the transparent texture made from the context. Nothing
 * distinguishes one instance from another, so the kind adds nothing to the hash.
 */
#include "image/ops/transparent_op.h"

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

void TransparentOp::hash_internal_items(XXH3_state_t*) const {}

std::vector<ImageRecipeDependency> TransparentOp::dependencies() const { return {}; }

Result<std::optional<TiledTexture>> TransparentOp::perform_render_passes(RenderContext& render_context,
                                                                         const std::vector<TiledTexture>&,
                                                                         const Bounds2f&, const Transform2&) const {
    // The requested bounds and transform are ignored, because emptiness looks the same under every
    // placement; output_space answers Source accordingly.
    DL_TRY_ASSIGN(TiledTexture texture, TiledTexture::transparent(render_context.context()));
    return std::optional<TiledTexture>(std::move(texture));
}

// Pixels without colour meaning, linear.
Result<ColorRepresentation> TransparentOp::color_representation() const {
    return ColorRepresentation::create(ColorProfile::unmanaged(), PixelEncoding::Linear);
}

Bounds2f TransparentOp::working_space_bounds() const { return zero_bounds(); }

// There is no state to carry over, so a fresh record equals this one.
Result<ImageRecipeRef> TransparentOp::fuse(RenderContext&) const { return ImageRecipe::create(TransparentOp{}); }

HitTestStep TransparentOp::hit_step(Point2f, const Transform2&) const { return {}; }

TreeStep TransparentOp::tree_step(const Transform2&) const { return {}; }

OutputSpace TransparentOp::output_space() const { return OutputSpace::Source; }

Result<ProfiledColor> TransparentOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
