// Passthrough: forwards its input unchanged. Builders use it where nothing needs doing
// (identity curves, no conversion); fusion removes it.
#pragma once

#include "image/recipe_types.h"

namespace dl {

struct PassthroughOp {
    ImageRecipeRef source;

    DL_IMAGE_RECIPE_OP_CONTRACT

    // Moves the input references out (iterative release of deep trees).
    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

}  // namespace dl
