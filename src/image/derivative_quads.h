// Derivatives in shaders (`dpdx`, `dpdy`, `fwidth` and their coarse and fine forms) are
// differences across 2 x 2 quads of the pixels a pass draws. Every texture a pass draws in
// puts each pixel on a texel of its own parity (`screen_parity`, image/textures/tiled_texture.h),
// so the quads pair the same pixels of the screen in every plan; and an execution whose
// shader takes derivatives covers whole quads, so that the partner of each pixel it is
// asked for is drawn from the same inputs as in the whole render (an operation that reads
// around its pixel is asked for the whole quads before its margin is added: the partners'
// reads lie within its input too). A band, a tile or a crop then shows the derivatives of
// the whole render.
#pragma once

#include <string_view>

#include "image/recipe_types.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

// Whether WGSL code takes derivatives: it names one of the derivative built-ins.
bool code_takes_derivatives(std::string_view code);

// Whether the shader of a recipe's operation takes derivatives (its record's
// `takes_derivatives`, for the kinds that run WGSL; no for the others).
bool takes_derivatives(const ImageRecipe& recipe);

// Bounds grown outward to whole quads: the minimum to the even whole pixel at or below it,
// the maximum to the even whole pixel at or above it.
Bounds2f grown_to_quads(const Bounds2f& bounds);
Bounds2i grown_to_quads(const Bounds2i& bounds);

// The screen bounds an execution of a recipe placed by `transform` (screen to working
// space) covers when it is asked for `bounds`: those bounds, grown to whole quads where the
// recipe's shader takes derivatives, as far as the recipe covers (its working-space bounds
// in screen space).
Bounds2f execution_bounds(const ImageRecipe& recipe, const Transform2& transform, const Bounds2f& bounds);

}  // namespace dl
