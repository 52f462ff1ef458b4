// ColorTransformerShader: a chain of per-pixel colour steps over one input. Every colour
// conversion step, colour effect and user colour function is one such node; fusion merges
// adjacent nodes into longer chains, as far as a shader stage's uniform buffers allow, so
// that one GPU pass applies many steps. The same chain evaluates single colours on the CPU.
#pragma once

#include <cstddef>
#include <vector>

#include "color/color_transformer_pass.h"
#include "image/recipe_types.h"

namespace dl {

struct ColorTransformerShaderOp {
    std::vector<ColorTransformerPass> passes;  // applied first to last
    ImageRecipeRef source;

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

// Uniform buffers a step binds in the fused colour shader: one per input of a custom
// step, one for a linear transform or a colour add, five for RGB curves, none otherwise.
std::size_t color_pass_cost(const ColorTransformerPass& pass);

// Moves steps from the end of `inner` to the front of `outer` while the moved step's cost
// plus the outer chain's stays strictly below `budget`, and never brings a second custom
// step with inputs or helpers into `outer`. Returns whether any step moved.
bool merge_color_chains(std::vector<ColorTransformerPass>& inner, std::vector<ColorTransformerPass>& outer,
                        std::size_t budget);

}  // namespace dl
