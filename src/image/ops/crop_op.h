// Crop: the pixels of a source inside a rectangle. Placed at the identity, the integer
// region is copied out; placed elsewhere, a mask painter drawing the rectangle in
// opaque white stencils the source.
#pragma once

#include "image/recipe_types.h"

namespace dl {

struct CropOp {
    ImageRecipeRef source;
    ImageRecipeRef mask;  // a painter recipe drawing `rect`
    Bounds2f rect;

    static CropOp new_with_mask(ImageRecipeRef source, const Bounds2f& rect, ImageRecipeRef mask) {
        return CropOp{std::move(source), std::move(mask), rect};
    }

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>& out) {
        out.push_back(std::move(source));
        out.push_back(std::move(mask));
    }
};

// The rectangle made integer for the copy: each coordinate converted toward zero
// (saturating; NaN gives 0), each axis ordered.
Bounds2i crop_integer_rect(const Bounds2f& rect);

}  // namespace dl
