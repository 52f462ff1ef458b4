// Crop: the pixels of a source inside a rectangle. Placed at the identity, the integer
// region is copied out; placed elsewhere, a mask painter drawing the rectangle in
// opaque white stencils the source.
#pragma once

#include "image/ops/painter_op.h"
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

    // Moves, filters or cuts its input's pixels: their colours stay where they were held.
    ColorOrigin color_origin() const { return ColorOrigin::carried(source); }

    void take_inputs(std::vector<ImageRecipeRef>& out) {
        out.push_back(std::move(source));
        out.push_back(std::move(mask));
    }
};

// The mask painter as a crop holds it: placed at the identity, where the crop copies its
// region and never reads the mask, it paints nothing (a transparent texel) instead of
// a full-size multisampled rendering; elsewhere it paints as the painter does. It keeps
// the painter's identity, so the recipe hash is the painter's.
std::shared_ptr<const ImagePainter> crop_mask(std::shared_ptr<const ImagePainter> painter);

// The rectangle made integer for the copy: each coordinate converted toward zero
// (saturating; NaN gives 0), each axis ordered.
Bounds2i crop_integer_rect(const Bounds2f& rect);

}  // namespace dl
