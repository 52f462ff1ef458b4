// Colour and tone effects: per-pixel adjustments, each converting the recipe into the
// representation it is defined in (linear RGB, OkLabA or XYZ) and appending one colour
// operation. Output pixel p depends on input pixel p alone. A numeric argument that is NaN
// or infinite is refused with InvalidInput "{effect} {argument} must be finite, got {}"
// (the argument named as the node's port is): it would only give a blank picture.
//
// The seven effects that single colours use (exposure, brightness, saturation,
// grayscale, chroma offset, lightness curve, target white) append only matrices,
// offsets and curves, which evaluate on the CPU as well.
#pragma once

#include <vector>

#include "color/color_space.h"
#include "curve/curve_type.h"
#include "image/image_recipe.h"
#include "image/profiled_color.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "linalg/tuple.h"

namespace dl::recipe {

// Linear RGB times 2^steps (alpha kept, nothing clamped).
Result<ImageRecipeRef> exposure_adjust(ImageRecipeRef source, const Context& context, float steps);
// OkLab L + amount.
Result<ImageRecipeRef> brightness_adjust(ImageRecipeRef source, const Context& context, float amount);
// OkLab a and b times factor.
Result<ImageRecipeRef> saturation_adjust(ImageRecipeRef source, const Context& context, float factor);
// OkLab a and b set to 0.
Result<ImageRecipeRef> grayscale(ImageRecipeRef source, const Context& context);
// OkLab a + offset.x, b + offset.y.
Result<ImageRecipeRef> chroma_offset(ImageRecipeRef source, const Context& context, Vector<2, float> offset);
// `curve` on OkLab L (an identity curve gives a pass-through over the converted recipe).
Result<ImageRecipeRef> lightness_curve(ImageRecipeRef source, const Context& context, CurveType curve);
// Chroma scaled towards `boost`, the more so the more saturated the pixel (OkLabA).
Result<ImageRecipeRef> vibrance_adjustment(ImageRecipeRef source, const Context& context, float boost);
// Each pixel replaced by the nearest palette colour in OkLab (the first of equals), its own
// alpha kept; an empty palette gives (0, 0, 0). More than 64 colours fail when rendered.
Result<ImageRecipeRef> palette_reduction(ImageRecipeRef source, const Context& context,
                                         const std::vector<ProfiledColor>& palette);
// OkLab L below `threshold` gives the first colour, otherwise the second (alpha included).
Result<ImageRecipeRef> duotone(ImageRecipeRef source, const Context& context, const ProfiledColor& color_1,
                               const ProfiledColor& color_2, float threshold);
// Opaque white where OkLab L > threshold, transparent black elsewhere, labelled linear sRGB.
Result<ImageRecipeRef> lightness_threshold(ImageRecipeRef source, const Context& context, float threshold);
// Opaque white where the recipe's own three channels all exceed threshold, transparent
// black elsewhere, in the recipe's representation.
ImageRecipeRef color_threshold(ImageRecipeRef source, float threshold);
// Bradford adaptation of XYZ from the D50 white to `target`.
Result<ImageRecipeRef> target_white(ImageRecipeRef source, const Context& context, XYZ target);

// The effects that single colours share with images, without the argument check: a
// colour's values are never validated, so a NaN argument gives a NaN colour.
namespace unchecked {
Result<ImageRecipeRef> exposure_adjust(ImageRecipeRef source, const Context& context, float steps);
Result<ImageRecipeRef> brightness_adjust(ImageRecipeRef source, const Context& context, float amount);
Result<ImageRecipeRef> saturation_adjust(ImageRecipeRef source, const Context& context, float factor);
Result<ImageRecipeRef> chroma_offset(ImageRecipeRef source, const Context& context, Vector<2, float> offset);
Result<ImageRecipeRef> target_white(ImageRecipeRef source, const Context& context, XYZ target);
}  // namespace unchecked

}  // namespace dl::recipe
