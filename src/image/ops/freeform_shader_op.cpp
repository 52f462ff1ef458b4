// FreeformShaderOp: user WGSL over nothing, drawn within its bounds through the freeform
// pass of passes/user_shader_passes.h.

#include "image/ops/freeform_shader_op.h"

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

// Draws an image that has no recipe beneath it: no dependencies are reported, so rendering ignores
// the input textures and hands the code, the shader inputs, the placement and the bounds to a
// single pass. The same bounds limit the drawing, answer the extent query and decide hit tests.
// Code, inputs, bounds and working representation all feed the hash, so changing one of them makes
// a different recipe.
void FreeformShaderOp::hash_internal_items(XXH3_state_t* state) const {
    write_text(state, function_body);
    write_text(state, helpers);
    hash_bytes::write_f32(state, bounds.min.x);
    hash_bytes::write_f32(state, bounds.min.y);
    hash_bytes::write_f32(state, bounds.max.x);
    hash_bytes::write_f32(state, bounds.max.y);
    hash_inputs(state, inputs);
    working_color_representation.color_profile.hash(state);
    hash_bytes::write_u64(state, static_cast<std::uint64_t>(working_color_representation.pixel_encoding));
}

std::vector<ImageRecipeDependency> FreeformShaderOp::dependencies() const { return {}; }

Result<std::optional<TiledTexture>> FreeformShaderOp::perform_render_passes(RenderContext& render_context,
                                                                            const std::vector<TiledTexture>&,
                                                                            const Bounds2f& screen_bounds,
                                                                            const Transform2& transform) const {
    // Both rectangles have the same type, so swapping them would still compile: screen_bounds is
    // the region asked for, bounds the drawing's extent in working space. The working
    // representation is not passed on; color_representation() alone tells readers how to take the
    // values the code writes.
    DL_TRY_ASSIGN(TiledTexture output,
                  freeform(render_context, function_body, helpers, inputs, transform, screen_bounds, bounds));
    return std::optional<TiledTexture>(std::move(output));
}

Result<ColorRepresentation> FreeformShaderOp::color_representation() const { return working_color_representation; }

Bounds2f FreeformShaderOp::working_space_bounds() const { return bounds; }

Result<ImageRecipeRef> FreeformShaderOp::fuse(RenderContext&) const { return ImageRecipe::create(*this); }

// The point is compared untransformed, so it must already be in working space. The whole rectangle
// counts as covered, even where the shader draws nothing visible.
HitTestStep FreeformShaderOp::hit_step(Point2f point, const Transform2&) const {
    HitTestStep step;
    step.covers = bounds_contain(bounds, point);
    return step;
}

TreeStep FreeformShaderOp::tree_step(const Transform2&) const { return {}; }

OutputSpace FreeformShaderOp::output_space() const { return OutputSpace::Screen; }

Result<ProfiledColor> FreeformShaderOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
