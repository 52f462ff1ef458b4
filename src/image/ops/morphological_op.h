// Morphological: the per-channel minimum (erosion) or maximum (dilation) over a square
// window reaching `dimension` pixels from each output pixel, in the source's working space.
#pragma once

#include <cstdint>
#include <vector>

#include "image/ops/single_input_op.h"

namespace dl {

struct MorphologicalOp : SingleInputOp {
    std::int32_t dimension = 0;
    bool is_max = false;

    DL_SINGLE_INPUT_OP_CONTRACT

    // Moves, filters or cuts its input's pixels: their colours stay where they were held.
    ColorOrigin color_origin() const { return ColorOrigin::carried(source); }

    // The input's bounds grown by the window's reach.
    Bounds2f working_space_bounds() const;
    Bounds2f expand_bounds(const Bounds2f& requested) const;
};

}  // namespace dl
