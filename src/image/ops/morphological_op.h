// Morphological: the per-channel minimum (erosion) or maximum (dilation) over a square
// window reaching `dimension` pixels from each output pixel, in the source's working space.
#pragma once

#include <cstdint>
#include <vector>

#include "image/recipe_types.h"

namespace dl {

struct MorphologicalOp {
    ImageRecipeRef source;
    std::int32_t dimension = 0;
    bool is_max = false;

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

}  // namespace dl
