// Foreground refinement: the true colour of an image's foreground under a matte (a soft
// mask whose alpha is the foreground's opacity), so that a cut-out carries no background
// in its soft edges. Two rounds of the blur-fusion estimate, the first with box blurs of
// 91 taps, the second of 7, built from six spatial snippets (maximum displacement 0) and
// four separable box blurs; nothing is rendered here.
#pragma once

#include "image/image_recipe.h"
#include "gpu/context.h"
#include "kit/result.h"

namespace dl::recipe {

// The estimated foreground in linear RGB with alpha matte alpha x image alpha. Only the
// matte's alpha is read. Linear values above 1 survive where the image has them.
Result<ImageRecipeRef> refine_foreground(ImageRecipeRef image, const Context& context, ImageRecipeRef matte);

}  // namespace dl::recipe
