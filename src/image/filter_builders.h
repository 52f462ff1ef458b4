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
