// MorphologicalOp: bounds grown by the window's reach, and the minimum and maximum passes
// of passes/filter_passes.h.

#include "image/ops/morphological_op.h"

#include "image/image_recipe.h"
#include "image/passes/filter_passes.h"
#include "image/render_context.h"
#include "image/textures/tiled_texture.h"
#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

// Filters one input with a minimum or maximum window whose reach is dimension. That reach is used
// twice outside the pass: the output extends past the source by it, and the region requested of
// the source is widened by it. Both must agree with what the pass samples, or edges would be cut
// off.
void MorphologicalOp::hash_internal_items(XXH3_state_t* state) const {
    hash_bytes::write_i32(state, dimension);
    // Keeps a minimum and a maximum of equal reach from hashing alike.
    hash_bytes::write_bool(state, is_max);
}

Result<std::optional<TiledTexture>> MorphologicalOp::perform_render_passes(RenderContext& render_context,
                                                                           const std::vector<TiledTexture>& inputs,
                                                                           const Bounds2f& screen_bounds,
                                                                           const Transform2& transform) const {
    const TiledTexture* input = first_input(inputs);
    if (!input) return Error::InternalUnexpected("morphological filter rendered without its input texture");
    DL_TRY_ASSIGN(TiledTexture output,
                  morphological_internal(render_context, *input, dimension, is_max, transform, screen_bounds));
    return std::optional<TiledTexture>(std::move(output));
}

Bounds2f MorphologicalOp::working_space_bounds() const {
    return grown(source->working_space_bounds(), static_cast<float>(dimension));
}

// An output pixel at the edge of the request depends on source pixels up to dimension away, so the
// source has to be available there too. With dimension 3, a request from 0 to 10 needs the source
// from -3 to 13 on that axis.
Bounds2f MorphologicalOp::expand_bounds(const Bounds2f& requested) const {
    return grown(requested, static_cast<float>(dimension));
}

// The filter itself stays in the fused tree; only its source is replaced, with reach and kind
// carried over unchanged.
Result<ImageRecipeRef> MorphologicalOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused, source->fuse(render_context));
    return ImageRecipe::create(MorphologicalOp{{std::move(fused)}, dimension, is_max});
}

}  // namespace dl
