// Colour builders over image recipes: each appends one colour transformer node (or a
// pass-through) and returns the new recipe. The colour planner's operations arrive here
// through the image recipe's colour-recipe interface (image_color_recipe.h).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "color/clut.h"
#include "color/color_recipe.h"
#include "color/color_transformer_pass.h"
#include "curve/curve_type.h"
#include "image/custom_shader_input.h"
#include "image/recipe_types.h"
#include "image/shaders/user_code.h"
#include "gpu/context.h"
#include "gpu/gpu.h"
#include "kit/result.h"
#include "linalg/matrix.h"

namespace dl::recipe {

// One colour transformer node over `source` holding `passes`.
ImageRecipeRef color_transformer(ImageRecipeRef source, std::vector<ColorTransformerPass> passes);

ImageRecipeRef linear_transform(ImageRecipeRef source, const SquareMatrix<4>& matrix);
// rgb x alpha, alpha kept.
ImageRecipeRef premultiply_alpha(ImageRecipeRef source);
// rgb / alpha; alpha <= 1e-6 gives (0, 0, 0, 0).
ImageRecipeRef unpremultiply_alpha(ImageRecipeRef source);
ImageRecipeRef cube_root_signed(ImageRecipeRef source);
ImageRecipeRef cubed(ImageRecipeRef source);
ImageRecipeRef color_invert(ImageRecipeRef source);
// Four identity curves give a pass-through.
ImageRecipeRef rgb_curve_internal(ImageRecipeRef source, std::array<CurveType, 4> curves, bool forward);
ImageRecipeRef rgb_curve(ImageRecipeRef source, std::array<CurveType, 4> curves);
ImageRecipeRef square_root(ImageRecipeRef source);
ImageRecipeRef squared(ImageRecipeRef source);
ImageRecipeRef absolute_value(ImageRecipeRef source);
// ICC PCS Lab (fractions) to XYZ relative to the PCS white; alpha kept.
ImageRecipeRef convert_pcs_lab_to_xyz(ImageRecipeRef source);

// A user colour function (the body of a function of `input: vec4<f32>`), checked by
// check_user_code (input names, forbidden calls, limits: image/shaders/user_code.h).
Result<ImageRecipeRef> color_transformer_shader(ImageRecipeRef source, std::string function_body, std::string helpers,
                                                std::vector<CustomTransformerShaderInput> inputs);
// The engine's own colour code (a built-in step's snippet): not checked, and its loops
// count against no user-code budget.
ImageRecipeRef color_transformer_shader_unchecked(ImageRecipeRef source, std::string function_body, std::string helpers,
                                                  std::vector<CustomTransformerShaderInput> inputs);

// Trilinear lookup; alpha kept. With `convert_input`, the recipe is first converted to the
// table's input representation when it has one (the planner's recorded operations already
// hold that conversion).
Result<ImageRecipeRef> clut(ImageRecipeRef source, const Context& context, std::shared_ptr<const Clut> table,
                            bool convert_input = true);
// Quadrilinear lookup of four channels into three; alpha 1.
Result<ImageRecipeRef> clut_4_channel_to_3_channel(ImageRecipeRef source, const Context& context,
                                                   std::shared_ptr<const Clut4ChannelTo3Channel> table);

}  // namespace dl::recipe
