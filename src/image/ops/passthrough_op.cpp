/*
 * Stands for its input until fusion, when fuse hands back the source's own fused recipe instead of
 * wrapping it in a new node. A fused tree therefore holds no such node, and reaching the render
 * step is reported as an error.
 */
#include "image/ops/passthrough_op.h"

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

void PassthroughOp::hash_internal_items(XXH3_state_t*) const {}

Result<std::optional<TiledTexture>> PassthroughOp::perform_render_passes(RenderContext&,
                                                                         const std::vector<TiledTexture>&,
                                                                         const Bounds2f&, const Transform2&) const {
    return Error::InternalUnexpected("image_recipe::image_recipe::passthrough::PassthroughOp should never be rendered");
}

// The fused input itself: the node is gone after the first step.
Result<ImageRecipeRef> PassthroughOp::fuse(RenderContext& render_context) const { return source->fuse(render_context); }

// Replaces the fixed Screen answer of SingleInputOp, so that wrapping an input in Source space
// does not change its space.
OutputSpace PassthroughOp::output_space() const { return source->output_space(); }

}  // namespace dl
