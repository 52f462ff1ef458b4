// SpacialEffectShaderOp: user WGSL that samples its input around each pixel, through the
// spatial displacement pass of passes/user_shader_passes.h.

#include "image/ops/spacial_effect_shader_op.h"

#include "image/image_recipe.h"
#include "image/passes/user_shader_passes.h"
#include "image/render_context.h"
#include "image/textures/tiled_texture.h"
#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

using hash_bytes::write_text;

}  // namespace

// The displacement limit is hashed because it alters pixels even when the code is the same:
// samples beyond it are held at the edge.
void SpacialEffectShaderOp::hash_internal_items(XXH3_state_t* state) const {
    write_text(state, function_body);
    write_text(state, helpers);
    hash_bytes::write_f32(state, max_displacement);
    hash_inputs(state, inputs);
}

Result<std::optional<TiledTexture>> SpacialEffectShaderOp::perform_render_passes(
        RenderContext& render_context, const std::vector<TiledTexture>& textures, const Bounds2f& screen_bounds,
        const Transform2& transform) const {
    const TiledTexture* input = first_input(textures);
    // The pass needs a texture to sample, so a missing input ends as an error before it is
    // dereferenced.
    if (!input) return Error::InternalUnexpected("spatial displacement rendered without its input texture");
    DL_TRY_ASSIGN(TiledTexture output,
                  spacial_displacement_shader(render_context, *input, function_body, helpers, engine_code, inputs,
                                              max_displacement, transform, screen_bounds));
    return std::optional<TiledTexture>(std::move(output));
}

Bounds2f SpacialEffectShaderOp::working_space_bounds() const {
    // A pixel just outside the input can sample inside it, so the result may spill over each side:
    // 0..100 with a displacement of 8 gives -8..108.
    return grown(source->working_space_bounds(), max_displacement);
}

Bounds2f SpacialEffectShaderOp::expand_bounds(const Bounds2f& requested) const {
    // The same growth in the other direction: to produce 0..50 with a displacement of 8, the input
    // is needed over -8..58.
    return grown(requested, max_displacement);
}

Result<ImageRecipeRef> SpacialEffectShaderOp::fuse(RenderContext& render_context) const {
    // The source is fused first and this node rebuilt around the result with its own parameters
    // unchanged; an error from the source is returned before anything is built.
    DL_TRY_ASSIGN(ImageRecipeRef fused, source->fuse(render_context));
    return ImageRecipe::create(
            SpacialEffectShaderOp{{std::move(fused)}, function_body, helpers, inputs, max_displacement, engine_code});
}

}  // namespace dl
