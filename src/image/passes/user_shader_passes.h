// The passes that run user-written WGSL over an image: a point effect inside a circle, a
// spatial displacement that may sample the input anywhere, and a freeform shader that
// draws a new image over a quad. Named inputs become bindings (custom_shader_input.h);
// the user's code is validated when its pipeline is built, and its errors come back as
// WgslParseError or WgslValidationError carrying the whole rendered shader. All three
// render into rgba16float.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/textures/tiled_texture.h"
#include "image/shaders/user_code.h"
#include "kit/result.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"
#include "linalg/tuple.h"

namespace dl {

class RenderContext;

// Bindings of the inputs in order, and the helper text the template gets: the user's
// helpers, then (after a line break) the generated helpers of image inputs and the
// `_DlVector4fArray` declaration when an input needs it. The first input error is
// returned.
struct UserShaderBindings {
    std::vector<CustomShaderBinding> bindings;
    std::string helpers;
};
Result<UserShaderBindings> user_shader_bindings(RenderContext& render_context, const std::string& helpers,
                                                const std::vector<CustomTransformerShaderInput>& inputs);

// The binding of the render's guard buffer that guarded loops count in and flag (a
// read_write storage buffer named kUserCodeGuardName), with the counter they call as its
// extra WGSL.
Result<CustomShaderBinding> user_code_guard_binding(RenderContext& render_context);

// `engine_code` tells the engine's own code from user code (guard_code).

// `center`, `radius` and `reach` in working space; inputs at group 3 from binding 2, then
// the square sampled. The body's samples are held in the square of half side `reach` about
// the centre, which its input is planned over (PointEffectShaderOp::read_instead); beyond
// the radius the pass reads the input at the pixel itself.
Result<TiledTexture> point_effect_shader(RenderContext& render_context, const TiledTexture& input,
                                         const std::string& function_body, const std::string& helpers, bool engine_code,
                                         const std::vector<CustomTransformerShaderInput>& inputs, Point2f center,
                                         float radius, float reach, const Transform2& transform,
                                         const Bounds2f& screen_bounds);

// Inputs at group 3 from binding 0, then `max_displacement`. The body's samples are held
// within `max_displacement` of the pixel's position on each axis (in working space), which
// the input is rendered over with the pixel whatever the region asked.
Result<TiledTexture> spacial_displacement_shader(RenderContext& render_context, const TiledTexture& input,
                                                 const std::string& function_body, const std::string& helpers,
                                                 bool engine_code,
                                                 const std::vector<CustomTransformerShaderInput>& inputs,
                                                 float max_displacement, const Transform2& transform,
                                                 const Bounds2f& screen_bounds);

// `transform` maps output screen space to the canvas. Inputs at group 1 (none bound
// without inputs); 4 samples per pixel resolved into each tile's layer. The quad drawn is
// `canvas_bounds` when given (the shader's own bounds: edges that are not pixel-aligned
// come out anti-aliased, the rest of the output transparent), else the screen bounds
// mapped to the canvas. Placed affinely (and `clip_square`), the quad is drawn in screen
// space under the clip space of a square of the screen around it (`clip_square_around`),
// or, larger than a viewport may be, square by square of a grid fixed by its corners
// (`clip_grid_around`): its edges do not depend on the tile, band or crop drawn.
Result<TiledTexture> freeform(RenderContext& render_context, const std::string& function_body,
                              const std::string& helpers, const std::vector<CustomTransformerShaderInput>& inputs,
                              const Transform2& transform, const Bounds2f& screen_bounds,
                              std::optional<Bounds2f> canvas_bounds = std::nullopt, bool clip_square = true);

// The clip matrix of one freeform tile, column by column: canvas to screen (the inverse of
// `transform`, z passed through), then by the tile's offset to texel coordinates, then to
// clip space of a `width` x `height` texture.
std::array<float, 16> freeform_clip_matrix(const Transform2& transform, const Tile& tile, std::uint32_t width,
                                           std::uint32_t height);

// Where the fragments of one freeform tile lie on the canvas ("FreeformPlacement", 64
// bytes): the screen-to-canvas matrix of `transform` as three std140 columns, then the
// offset from a texel of the tile to screen space (origin minus texture start). A
// fragment's canvas position is its texel centre moved by that offset and mapped by the
// matrix, the same arithmetic in every tile and band, so that a pixel's canvas position
// does not depend on the texture it is drawn in.
std::array<float, 16> freeform_placement(const Transform2& transform, const Tile& tile);

}  // namespace dl
