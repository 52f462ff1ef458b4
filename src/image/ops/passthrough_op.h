// Passthrough: forwards its input unchanged. Builders use it where nothing needs doing
// (identity curves, no conversion); fusion removes it.
#pragma once

#include "image/ops/single_input_op.h"

namespace dl {

struct PassthroughOp : SingleInputOp {
    DL_SINGLE_INPUT_OP_CONTRACT

    // Moves, filters or cuts its input's pixels: their colours stay where they were held.
    ColorOrigin color_origin() const { return ColorOrigin::carried(source); }

    OutputSpace output_space() const;
    // The input's colour.
    Result<ProfiledColor> cpu_apply(ProfiledColor input) const { return input; }
};

}  // namespace dl
