// ProfiledColorRoot: one colour as a recipe leaf, so that a colour goes through exactly
// the builders an image would and is then evaluated on the CPU. Never fused or rendered.
#pragma once

#include "image/recipe_types.h"

namespace dl {

struct ProfiledColorRoot {
    ProfiledColor color;

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>&) {}
};

}  // namespace dl
