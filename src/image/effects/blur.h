// Blur, sharpen and edge effects: separable convolutions and blends over the recipe,
// never a shader of their own. Samples outside the image are transparent black.
#pragma once

#include <cstdint>

#include "image/image_recipe.h"
#include "gpu/context.h"
#include "kit/result.h"

namespace dl::recipe {

// A normalised Gaussian of radius max(ceil(3 sigma), 1) in premultiplied RGB, horizontal
// then vertical. Sigma 0 (either sign) gives a pass-through over the unconverted recipe;
// NaN, infinite or negative fails with "gaussian_blur sigma must be non-negative, got {}",
// and one whose kernel would be wider than the device's textures with
// "gaussian_blur sigma must be at most {}, got {}".
Result<ImageRecipeRef> gaussian_blur(ImageRecipeRef source, const Context& context, float sigma);
// A uniform kernel of 2 dimension + 1 taps in premultiplied RGB, horizontal then vertical;
// dimension 0 gives the recipe itself. Negative fails with
// "box_blur dimension must be non-negative, got {}", too wide with
// "box_blur dimension must be at most {}, got {}".
Result<ImageRecipeRef> box_blur(ImageRecipeRef source, const Context& context, std::int32_t dimension);
// Unsharp mask of the colours in linear RGB: base + amount (base - blurred), where
// blurred is gaussian_blur(sigma) of the base's colours made opaque inside its bounds
// (zero outside them); alpha stays the base's. The blur's refusals name the node's port:
// "sharpen radius must be non-negative, got {}".
Result<ImageRecipeRef> sharpen(ImageRecipeRef source, const Context& context, float sigma, float amount);
// The pixels whose OkLab L exceeds threshold, blurred, scaled by intensity and added onto
// the input, which keeps its representation. A lightness_threshold error comes before a
// sigma error ("bloom sigma must be non-negative, got {}").
Result<ImageRecipeRef> bloom(ImageRecipeRef source, const Context& context, float threshold, float sigma,
                             float intensity);
// The per-channel Sobel gradient magnitude of XYZ, as OkLab grey.
Result<ImageRecipeRef> sobel_edge_detection(ImageRecipeRef source, const Context& context);

}  // namespace dl::recipe
