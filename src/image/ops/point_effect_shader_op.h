// PointEffectShader: user or effect WGSL run inside a circle around a centre point; the
// body may sample the input anywhere inside a square about the centre (the circle's, or a
// larger one the effect states). A sample beyond that square is held at its edge, and the
// input is planned over the square and the texels its bilinear taps reach beyond it: what
// the body reads is the same whatever region of the result is asked for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/derivative_quads.h"
#include "image/ops/single_input_op.h"

namespace dl {

struct ImageRecipeExecution;

struct PointEffectShaderOp : SingleInputOp {
    std::string function_body;
    std::string helpers;
    std::vector<CustomTransformerShaderInput> inputs;
    Point2f effect_center_point;
    float effect_radius = 0.0f;
    // The half side of the square about the centre within which the body samples: the
    // effect radius, or more for an effect that reads farther than it draws (a zoom blur
    // past its range). Hashed only when it differs from the radius.
    float reach = 0.0f;
    // The engine's own code (a built-in effect's snippet): its loops, bounded by the
    // parameters its effect allows, count against no user-code budget. Not hashed: the
    // same code with the same inputs renders the same pixels.
    bool engine_code = false;

    DL_SINGLE_INPUT_OP_CONTRACT

    // Whether its code takes derivatives (image/derivative_quads.h).
    bool takes_derivatives() const { return code_takes_derivatives(function_body) || code_takes_derivatives(helpers); }

    // The input's bounds joined with the square around the circle.
    Bounds2f working_space_bounds() const;
    // The request joined with the square the body samples, when the circle's square meets it.
    Bounds2f expand_bounds(const Bounds2f& requested) const;
    // Where the body runs within `screen_bounds`, input 0 planned over them and the square
    // it samples, placed in screen space and grown by a texel (the taps of a sample at its
    // edge). None otherwise: the input is planned as any.
    std::optional<ImageRecipeExecution> read_instead(std::size_t index, const Transform2& transform,
                                                     const Bounds2f& screen_bounds) const;
    // The square is the kind's own area.
    HitTestStep hit_step(Point2f point, const Transform2& transform) const;
};

}  // namespace dl
