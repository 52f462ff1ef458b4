// Crop: the pixels of a source inside a rectangle. Placed at the identity, the integer
// region is read where it lies (the source's tiles cut to it; copied out of a source
// with a transform); placed elsewhere, a mask painter drawing the rectangle in opaque
// white stencils the source. Where the placed rectangle covers every texel of the
// crop's rendering whole (a rectangle on pixel boundaries under a scale, a translation
// or a quarter turn that keeps them on pixel boundaries), that mask would be opaque at
// every texel: the stencil then runs with an opaque foreground that it never reads, and
// the mask is never painted.
#pragma once

#include "image/ops/painter_op.h"
#include "image/recipe_types.h"

namespace dl {

struct ImageRecipeExecution;

struct CropOp {
    ImageRecipeRef source;
    ImageRecipeRef mask;  // a painter recipe drawing `rect`
    Bounds2f rect;

    static CropOp new_with_mask(ImageRecipeRef source, const Bounds2f& rect, ImageRecipeRef mask) {
        return CropOp{std::move(source), std::move(mask), rect};
    }

    DL_IMAGE_RECIPE_OP_CONTRACT

    // Whether the crop placed by `transform` over `screen_bounds` reads its input `index`
    // (0 the source, 1 the mask): the source always; the mask only where the crop
    // stencils through it, that is neither at the identity (the region is read where it
    // lies) nor, for a mask of its own, where the rectangle covers every texel whole.
    // Execution does not plan an input its operation does not read.
    bool reads_input(std::size_t index, const Transform2& transform, const Bounds2f& screen_bounds) const;

    // Whether the crop placed by `transform` (other than the identity) over `screen_bounds`
    // only samples its source there: its own mask's rectangle covers every texel, so it
    // stencils through an opaque foreground (or reads in place a source already on the
    // screen's texels, which is what such a stencil would copy).
    bool only_samples_source(const Transform2& transform, const Bounds2f& screen_bounds) const;

    // Whether the crop placed by `transform` (other than the identity) over `screen_bounds`
    // is handed the empty stand-in for a source that needs nothing there but something
    // elsewhere in the rectangle, where that source, rendered, would carry its placement
    // (a raster, under colour steps at most): the crop then stencils the stand-in over its
    // bounds, as it stencils that source wherever it is rendered, instead of reading it in
    // place, so that a step over the crop draws the same texels in every plan.
    bool stands_in_for_placed_source(const Transform2& transform, const Bounds2f& screen_bounds) const;

    // Whether this crop at the identity, over `inner` (a crop at the identity), reads the
    // texels it would read over inner's source: both rectangles ordered, and inner's
    // holding this one (so its integer region holds this one's, and the bounds it passes
    // on are this crop's).
    bool reads_through(const CropOp& inner) const;
    // At the identity, the execution of its source's input 0 and so on down the crops it
    // reads through (`reads_through`), to the first input that is no such crop: execution
    // plans it in the source's place, so that a chain of crops at the identity is one
    // execution. None elsewhere, or where it reads through nothing.
    std::optional<ImageRecipeExecution> read_instead(std::size_t index, const Transform2& transform,
                                                     const Bounds2f& screen_bounds) const;

    // Moves, filters or cuts its input's pixels: their colours stay where they were held.
    ColorOrigin color_origin() const { return ColorOrigin::carried(source); }

    void take_inputs(std::vector<ImageRecipeRef>& out) {
        out.push_back(std::move(source));
        out.push_back(std::move(mask));
    }
};

// The mask painter as a crop of `rect` holds it: placed at the identity, where the crop
// copies its region and never reads the mask, or where the rectangle covers every texel
// of its rendering whole (`crop_rect_covers`), where the crop stencils with an opaque
// foreground instead, it paints nothing (a transparent texel) instead of a full-size multisampled
// rendering; elsewhere it paints as the painter does. It keeps the painter's identity,
// so the recipe hash is the painter's.
std::shared_ptr<const ImagePainter> crop_mask(std::shared_ptr<const ImagePainter> painter, const Bounds2f& rect);

// Whether every texel of a rendering of `screen_bounds` (the texels
// bounds2f_to_2i_for_texture gives) lies wholly inside `rect` placed by
// `screen_transform` (screen to working space), so that a mask drawing `rect` covers
// all of its samples: the texel squares' corners mapped into the working space lie in
// the rectangle, give or take a 64th of a texel. An empty rendering is covered; a
// projective or non-finite placement never is.
bool crop_rect_covers(const Bounds2f& rect, const Transform2& screen_transform, const Bounds2f& screen_bounds);

// The rectangle made integer for the copy: each coordinate converted toward zero
// (saturating; NaN gives 0), each axis ordered.
Bounds2i crop_integer_rect(const Bounds2f& rect);

}  // namespace dl
