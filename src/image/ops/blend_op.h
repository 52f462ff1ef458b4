// Blend: a foreground placed over a background under a transform and a blend mode.
// Index 0 of `recipes` is the foreground, drawn under `transform` (which places it in
// the background's space); index 1 the background, whose colour representation the
// result has.
#pragma once

#include <array>

#include "image/recipe_types.h"
#include "image/shaders/shader_params.h"

namespace dl {

struct ImageRecipeExecution;

struct BlendOp {
    std::array<ImageRecipeRef, 2> recipes;  // foreground, background
    Transform2 transform;
    BlendMode mode = BlendMode::Alpha;

    const ImageRecipeRef& foreground() const noexcept { return recipes[0]; }
    const ImageRecipeRef& background() const noexcept { return recipes[1]; }

    DL_IMAGE_RECIPE_OP_CONTRACT

    // For an alpha blend over a transparent background whose foreground is a crop that,
    // placed as the blend places it over `screen_bounds`, only samples its source
    // (CropOp::only_samples_source): the crop's execution, which covers something. The
    // blend then samples the crop's source itself over the crop's
    // bounds, one pass instead of the crop's and its own, testing the alpha as the crop's
    // half-float texture would hold it: the same texels, over the same bounds (transparent
    // beyond the crop's). None otherwise.
    std::optional<ImageRecipeExecution> samples_through_crop(const Transform2& transform,
                                                             const Bounds2f& screen_bounds) const;
    // Where it samples through a crop, the execution of the crop's source for input 0:
    // execution plans it in the crop's place. None otherwise.
    std::optional<ImageRecipeExecution> read_instead(std::size_t index, const Transform2& transform,
                                                     const Bounds2f& screen_bounds) const;

    // The result keeps the background's representation, and with it where its colours were held.
    ColorOrigin color_origin() const { return ColorOrigin::carried(recipes[1]); }

    void take_inputs(std::vector<ImageRecipeRef>& out) {
        out.push_back(std::move(recipes[0]));
        out.push_back(std::move(recipes[1]));
    }
};

// A point mapped through a 3 x 3 matrix as (x, y, 1), divided by w when w is not exactly 1.
Point2f map_homogeneous(const SquareMatrix<3>& m, Point2f p);

}  // namespace dl
