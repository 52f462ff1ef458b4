// The mask of a crop: the crop rectangle drawn in opaque white (a solid fill in the
// painter's input representation), for ImageRecipe::cropped. It paints a one-channel
// coverage mask (R16Float), which the crop's stencil reads as the white rendering's alpha.
//
// Every crop holds a mask, and most never paint it (a crop at the identity copies its
// region, and one whose rectangle covers its texels whole stencils without it), so the
// mask holds only its rectangle and its identity: the Painter that draws it is made
// each time it paints. The white fill and its render style are made once, by the first
// mask, and shared by every mask after it.
#pragma once

#include <memory>

#include "draw/painter.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "linalg/bounds.h"

namespace dl {

// The mask of a crop to `rect`: a painter with a fresh identity whose bounds and pixels
// are those of `crop_mask_drawing(context, rect)`. Fails as making the fill fails.
Result<std::shared_ptr<const ImagePainter>> crop_mask_painter(const Context& context, const Bounds2f& rect);

// The Painter a crop mask paints: an empty painter with one rectangle illustration
// centred at min + extent * 0.5 with the rectangle's extent, drawn once under the
// identity in the shared white fill's style (no brush, mode Normal).
Result<PainterRef> crop_mask_drawing(const Context& context, const Bounds2f& rect);

}  // namespace dl
