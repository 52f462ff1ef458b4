// MarkColorRepresentation: declares the pixels of its input to be in another colour
// representation without changing a value. Fusion removes it; the representation of a
// render is asked of the unfused recipe, so the mark still decides it.
#pragma once

#include "image/recipe_types.h"

namespace dl {

struct MarkColorRepresentationOp {
    ColorRepresentation representation;
    ImageRecipeRef source;

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

}  // namespace dl
