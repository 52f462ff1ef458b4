// SpacialEffectShader: user or effect WGSL that samples its input at positions displaced
// by at most `max_displacement` working-space pixels; a sample farther away is held at the
// edge of the square of that half side about the pixel, which every placement renders.
#pragma once

#include <string>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/derivative_quads.h"
#include "image/ops/single_input_op.h"

namespace dl {

struct SpacialEffectShaderOp : SingleInputOp {
    std::string function_body;
    std::string helpers;
    std::vector<CustomTransformerShaderInput> inputs;
    float max_displacement = 0.0f;
    // The engine's own code (a built-in effect's snippet): its loops, bounded by the
    // parameters its effect allows, count against no user-code budget. Not hashed: the
    // same code with the same inputs renders the same pixels.
    bool engine_code = false;

    DL_SINGLE_INPUT_OP_CONTRACT

    // Whether its code takes derivatives (image/derivative_quads.h).
    bool takes_derivatives() const { return code_takes_derivatives(function_body) || code_takes_derivatives(helpers); }

    // The input's bounds grown by the largest displacement.
    Bounds2f working_space_bounds() const;
    Bounds2f expand_bounds(const Bounds2f& requested) const;
};

}  // namespace dl
