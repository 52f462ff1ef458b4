// Filter builders over image recipes: convolutions and minimum/maximum filters.
#pragma once

#include <cstdint>
#include <vector>

#include "image/recipe_types.h"
#include "kit/result.h"

namespace dl::recipe {

// Kernel row by row, width entries per row; width or height below 1 is InvalidInput
// "convolution kernel width and height must be at least 1, got width {} and height {}".
Result<ImageRecipeRef> convolution(ImageRecipeRef source, std::vector<float> kernel, std::int32_t kernel_width,
                                   std::int32_t kernel_height, bool include_alpha);
// Dimension 0 gives a pass-through; a negative one ImageRecipeMorphologicalDimensionInvalid.
Result<ImageRecipeRef> morphological_max(ImageRecipeRef source, std::int32_t dimension);
Result<ImageRecipeRef> morphological_min(ImageRecipeRef source, std::int32_t dimension);

}  // namespace dl::recipe

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "image/custom_shader_input.h"
#include "linalg/bounds.h"
#include "linalg/tuple.h"

namespace dl::recipe {

// The shortest decimal that reads back as `value`, without an exponent; "NaN", "inf", "-inf".
std::string shortest_decimal(float value);

// InvalidInput "{name} must be finite, got {value}" (several values shown in parentheses,
// joined by ", ") unless every value is finite. The builders name the argument as the
// node's port does, after the effect's name: "vignette center", "bloom intensity".
Result<void> check_finite(std::string_view name, std::initializer_list<float> values);

// The radius first (InvalidInput "effect_radius must be finite and non-negative, got {}"),
// then the centre ("effect_center_point must be finite, got {}"), then the forbidden calls; the body is that of
// execute_point_effect(position, distance_from_center).
Result<ImageRecipeRef> point_effect_shader(ImageRecipeRef source, std::string function_body, std::string helpers,
                                           Point2f effect_center_point,
                                           std::vector<CustomTransformerShaderInput> inputs, float effect_radius);
// The displacement first ("max_displacement must be finite and non-negative, got {}"),
// then the forbidden calls; the body is that of transform_tex_value(position).
Result<ImageRecipeRef> spacial_effect_shader(ImageRecipeRef source, std::string function_body, std::string helpers,
                                             std::vector<CustomTransformerShaderInput> inputs, float max_displacement);
// The same two for the engine's own effect snippets (effects/snippets.h), checked alike:
// their loops, bounded by the parameters their effects allow, count against no user-code
// budget. A point effect's `reach`, when given (finite and non-negative, "reach must be
// finite and non-negative, got {}"), is the half side of the square about the centre its
// body samples, when larger than the radius; the radius's square otherwise.
Result<ImageRecipeRef> engine_point_effect_shader(ImageRecipeRef source, std::string function_body, std::string helpers,
                                                  Point2f effect_center_point,
                                                  std::vector<CustomTransformerShaderInput> inputs, float effect_radius,
                                                  std::optional<float> reach = std::nullopt);
Result<ImageRecipeRef> engine_spacial_effect_shader(ImageRecipeRef source, std::string function_body,
                                                    std::string helpers,
                                                    std::vector<CustomTransformerShaderInput> inputs,
                                                    float max_displacement);
// A new image drawn over `bounds`: the body of render_freeform(canvas_position). The
// forbidden calls first, then the bounds ("bounds must be finite, got {}").
Result<ImageRecipeRef> freeform_shader(std::string function_body, std::string helpers, Bounds2f bounds,
                                       ColorRepresentation working_color_representation,
                                       std::vector<CustomTransformerShaderInput> inputs);

}  // namespace dl::recipe
