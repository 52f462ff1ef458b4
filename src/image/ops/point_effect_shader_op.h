// PointEffectShader: user or effect WGSL run inside a circle around a centre point; the
// body may sample the input anywhere inside the square around the circle.
#pragma once

#include <string>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/ops/single_input_op.h"

namespace dl {

struct PointEffectShaderOp : SingleInputOp {
    std::string function_body;
    std::string helpers;
    std::vector<CustomTransformerShaderInput> inputs;
    Point2f effect_center_point;
    float effect_radius = 0.0f;
    // The engine's own code (a built-in effect's snippet): its loops, bounded by the
    // parameters its effect allows, count against no user-code budget. Not hashed: the
    // same code with the same inputs renders the same pixels.
    bool engine_code = false;

    DL_SINGLE_INPUT_OP_CONTRACT

    // The input's bounds joined with the square around the circle.
    Bounds2f working_space_bounds() const;
    Bounds2f expand_bounds(const Bounds2f& requested) const;
    // The square is the kind's own area.
    HitTestStep hit_step(Point2f point, const Transform2& transform) const;
};

}  // namespace dl
