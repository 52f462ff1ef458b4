// Transparent: the image with no pixels (bounds of zero size at the origin, every read
// transparent black). The background of `ImageRecipe::transform`.
#pragma once

#include "image/recipe_types.h"

namespace dl {

struct TransparentOp {
    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>&) {}
};

}  // namespace dl
