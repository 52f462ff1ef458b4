// The mask of a crop: a painter drawing the crop rectangle in opaque white (a solid
// fill in the painter's input representation), for ImageRecipe::cropped.
#pragma once

#include <memory>

#include "draw/painter.h"
#include "kit/context.h"
#include "kit/result.h"
#include "linalg/bounds.h"

namespace dl {

Result<std::shared_ptr<const Painter>> crop_mask_painter(const Context& context, const Bounds2f& rect);

}  // namespace dl
