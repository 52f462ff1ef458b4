// Convolution: a kernel of width x height weights (row by row) over the source in its
// working space; alpha is convolved too, or taken from the centre sample.
#pragma once

#include <cstdint>
#include <vector>

#include "image/ops/single_input_op.h"

namespace dl {

struct ConvolutionOp : SingleInputOp {
    std::vector<float> kernel;
    std::int32_t kernel_width = 1;
    std::int32_t kernel_height = 1;
    bool include_alpha = true;

    // InvalidInput "convolution kernel width and height must be at least 1, got width {}
    // and height {}" for a width or height below 1. The kernel's length is checked when
    // the node renders.
    static Result<ConvolutionOp> create(ImageRecipeRef source, std::vector<float> kernel, std::int32_t kernel_width,
                                        std::int32_t kernel_height, bool include_alpha);

    DL_SINGLE_INPUT_OP_CONTRACT

    // Moves, filters or cuts its input's pixels: their colours stay where they were held.
    ColorOrigin color_origin() const { return ColorOrigin::carried(source); }

    // The kernel's taps reach size / 2 pixels before the centre and (size - 1) / 2 after it
    // on each axis: the input's bounds grow by (size - 1) / 2 before them and size / 2
    // after them, and a request by size / 2 before it and (size - 1) / 2 after it.
    Bounds2f working_space_bounds() const;
    Bounds2f expand_bounds(const Bounds2f& requested) const;
    // A point outside the widened bounds misses without asking the input.
    HitTestStep hit_step(Point2f point, const Transform2& transform) const;
};

}  // namespace dl
