// FreeformShader: user WGSL that draws an image from nothing over `bounds`, computing in
// `working_color_representation`.
#pragma once

#include <string>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/derivative_quads.h"
#include "image/recipe_types.h"

namespace dl {

struct FreeformShaderOp {
    std::string function_body;
    std::string helpers;
    std::vector<CustomTransformerShaderInput> inputs;
    ColorRepresentation working_color_representation;
    Bounds2f bounds;

    DL_IMAGE_RECIPE_OP_CONTRACT

    // Whether its code takes derivatives (image/derivative_quads.h).
    bool takes_derivatives() const { return code_takes_derivatives(function_body) || code_takes_derivatives(helpers); }

    void take_inputs(std::vector<ImageRecipeRef>&) {}
};

}  // namespace dl
