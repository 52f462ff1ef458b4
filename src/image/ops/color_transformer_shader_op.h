// ColorTransformerShader: a chain of per-pixel colour steps over one input. Every colour
// conversion step, colour effect and user colour function is one such node; fusion merges
// adjacent nodes into longer chains, as far as a shader stage's uniform buffers allow, so
// that one GPU pass applies many steps, and moves steps over a crop beneath it, so that a
// crop shows the pixels of the same steps over its uncropped source. The same chain
// evaluates single colours on the CPU.
#pragma once

#include <optional>

#include <cstddef>
#include <vector>

#include "color/color_transformer_pass.h"
#include "image/ops/single_input_op.h"
#include "gpu/gpu.h"
#include "linalg/bounds.h"

namespace dl {

struct ColorTransformerShaderOp : SingleInputOp {
    std::vector<ColorTransformerPass> passes;  // applied first to last

    DL_SINGLE_INPUT_OP_CONTRACT

    OutputSpace output_space() const;
    // The steps applied to the input's colour, in its representation.
    Result<ProfiledColor> cpu_apply(ProfiledColor input) const;
    // The fusion step of these steps over `fused_source` (already fused): merged into its
    // chain when it is a colour step, as far as the budget allows, else placed over it.
    Result<ImageRecipeRef> fused_over(RenderContext& render_context, ImageRecipeRef fused_source) const;
    // These steps fused over `fused_source` (already fused), beneath the crops it ends in.
    Result<ImageRecipeRef> fused_beneath_crops(RenderContext& render_context, ImageRecipeRef fused_source) const;
    // The input's, when every step computes from the pixel alone (no user code handed
    // colours, images or buffers, such as a palette or a duotone's two colours); else none.
    ColorOrigin color_origin() const;
    // Whether a custom step's code takes derivatives (image/derivative_quads.h).
    bool takes_derivatives() const;
};

// The part of its input's image (in the input's own coordinates) a colour step renders
// for an execution over the screen `bounds`: what they cover, rounded outward, a texel
// wider on every side when screen pixels fall between the input's texels, and a texel
// further along an axis of the input flipped against the screen's (a blend reads pixel n
// at its corner, which maps onto the texel beyond the far end of the pixel's area). None
// (all that the input holds) when the input is not placed by a translation (its axes
// flipped or swapped at most): a scaled or turned raster is sampled around its positions,
// and the step renders it whole, one raster for every placement.
// A step whose code takes derivatives renders whole 2 x 2 quads of the input's texels
// (`quads`): the part grown to even texels.
std::optional<Bounds2i> color_step_region(const TiledTexture& input, const Bounds2f& bounds, bool quads = false);

// At most this many uniform buffers in one fused colour shader, the shader's own three
// included, whatever the device allows: Mesa 25's software driver allows thousands, and
// building the pipeline takes ever longer per step as the shader grows (100 exposure and
// brightness steps: 25 s in one shader, 1.6 s in shaders of at most 16 buffers).
inline constexpr std::size_t kMaxFusedColorUniforms = 16;

// Uniform buffers a step binds in the fused colour shader: one per input of a custom
// step, one for a linear transform or a colour add, five for RGB curves, none otherwise.
std::size_t color_pass_cost(const ColorTransformerPass& pass);

// Moves steps from the end of `inner` to the front of `outer` while the moved step's cost
// plus the outer chain's stays strictly below `budget`, never brings a second custom
// step with inputs or helpers into `outer`, and never lets the custom steps' code in
// `outer` grow past kUserCodeMaxBytes (one user step alone may be longer). With `curves_lead`, a step binding uniform
// buffers never moves in front of an RGB-curve step either, nor a curve step in front of
// custom code with inputs or helpers. Returns whether any step moved.
bool merge_color_chains(std::vector<ColorTransformerPass>& inner, std::vector<ColorTransformerPass>& outer,
                        std::size_t budget, bool curves_lead = false);

// Whether chains on this adapter must keep uniform-buffer steps out from before curve
// steps: Mesa's software Vulkan driver (llvmpipe) before Mesa 25 (Debian 12's Mesa 22.3)
// corrupts its heap and crashes drawing a colour shader whose curve step follows a matrix,
// another curve or four other uniform buffers; Mesa 25.0 draws them. The version is read
// from the adapter's driver information ("Mesa 25.0.7 ..."); llvmpipe without one counts
// as old. Elsewhere the merging rule stands as it is.
bool curve_steps_must_lead(const gpu::AdapterInfo& adapter);
// The major version in "Mesa X.Y..." of the adapter's driver information, if any.
std::optional<int> mesa_major_version(const gpu::AdapterInfo& adapter);

}  // namespace dl
