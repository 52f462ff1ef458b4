// The record of an operation kind whose implementation has not arrived yet: it holds
// nothing, hashes nothing, and every operation that would need the kind's behaviour
// fails with InternalUnexpected "<Kind> is not implemented yet". No builder makes one.
#pragma once

#include "image/recipe_types.h"

namespace dl {

struct PendingOp {
    ImageRecipeKind kind;

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>&) {}
};

}  // namespace dl
