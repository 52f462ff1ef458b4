// SpacialEffectShader: user or effect WGSL that samples its input at positions displaced
// by at most `max_displacement` working-space pixels.
#pragma once

#include <string>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/recipe_types.h"

namespace dl {

struct SpacialEffectShaderOp {
    std::string function_body;
    std::string helpers;
    std::vector<CustomTransformerShaderInput> inputs;
    ImageRecipeRef source;
    float max_displacement = 0.0f;

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

}  // namespace dl
