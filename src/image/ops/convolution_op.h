// Convolution: a kernel of width x height weights (row by row) over the source in its
// working space; alpha is convolved too, or taken from the centre sample.
#pragma once

#include <cstdint>
#include <vector>

#include "image/recipe_types.h"

namespace dl {

struct ConvolutionOp {
    std::vector<float> kernel;
    ImageRecipeRef source;
    std::int32_t kernel_width = 1;
    std::int32_t kernel_height = 1;
    bool include_alpha = true;

    // InvalidInput "convolution kernel width and height must be at least 1, got width {}
    // and height {}" for a width or height below 1. The kernel's length is checked when
    // the node renders.
    static Result<ConvolutionOp> create(ImageRecipeRef source, std::vector<float> kernel, std::int32_t kernel_width,
                                        std::int32_t kernel_height, bool include_alpha);

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

}  // namespace dl
