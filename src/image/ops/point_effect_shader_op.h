// PointEffectShader: user or effect WGSL run inside a circle around a centre point; the
// body may sample the input anywhere inside the square around the circle.
#pragma once

#include <string>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/recipe_types.h"

namespace dl {

struct PointEffectShaderOp {
    std::string function_body;
    std::string helpers;
    std::vector<CustomTransformerShaderInput> inputs;
    ImageRecipeRef source;
    Point2f effect_center_point;
    float effect_radius = 0.0f;

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

}  // namespace dl
