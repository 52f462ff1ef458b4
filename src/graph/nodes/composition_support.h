#pragma once
// Helpers of the composition node runs: the crop mask maker that the cropping effects
// take.

#include <memory>

#include "draw/crop_mask.h"
#include "draw/painter.h"
#include "graph/type.h"
#include "image/effects/distortion.h"
#include "image/image_recipe.h"
#include "gpu/context.h"

namespace dl::nodes {

// The mask painter of a crop to a rectangle, drawn for `context`.
inline recipe::CropMaskMaker crop_mask_maker(const Context& context) {
    return [context](const Bounds2f& rect) { return crop_mask_painter(context, rect); };
}

}  // namespace dl::nodes
