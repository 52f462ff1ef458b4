// Distortion and stylising effects: fixed WGSL snippets run by the point-effect operation
// (within a radius around a centre) or the spatial-displacement operation (reading the
// input at other positions within a maximum displacement), each builder computing the
// snippet's inputs and geometry from its parameters and the recipe's working-space
// bounds. A parameter that is NaN or infinite is refused with InvalidInput
// "{effect} {argument} must be finite, got {}", naming it as the node's port does, unless
// the effect gives such a value a meaning (a NaN segment count, swirl or fisheye radius or
// emboss distance takes the floor; an infinite fisheye strength is clamped). Otherwise the
// refusals are the radius and displacement checks of those operations ("effect_radius must
// be finite and non-negative, got {}", "max_displacement must be finite and non-negative,
// got {}") and the errors of conversions and crops.
//
// Four effects crop their result back to the input's bounds. The mask a crop draws
// comes from the drawing library, above this one, so those builders take the maker of
// that mask (crop_mask_painter of draw/crop_mask.h, bound to the Context).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "image/image_recipe.h"
#include "image/ops/painter_op.h"
#include "image/profiled_color.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "linalg/bounds.h"
#include "linalg/tuple.h"

namespace dl::recipe {

// The painter drawing `rect` in opaque white that a crop to `rect` uses as its mask.
using CropMaskMaker = std::function<Result<std::shared_ptr<const ImagePainter>>(const Bounds2f& rect)>;

// Point effects.
// Mirrored wedges around the bounds' centre, cropped to the bounds.
Result<ImageRecipeRef> kaleidoscope(ImageRecipeRef source, const Context& context, const CropMaskMaker& crop_mask,
                                    float segments, float rotation, float warp, float warp_frequency);
// A twist of `amount` radians at the centre fading to none at the radius.
Result<ImageRecipeRef> swirl(ImageRecipeRef source, Point<2, float> centre, float radius, float amount);
// A fisheye lens within the radius; `strength` clamped to [0.0001, 1].
Result<ImageRecipeRef> fisheye(ImageRecipeRef source, Point<2, float> centre, float radius, float strength);
// Darkening in linear RGB beyond an ellipse around the centre.
Result<ImageRecipeRef> vignette(ImageRecipeRef source, const Context& context, Point<2, float> centre, float radius_x,
                                float radius_y, float softness, float strength);
// 32 jittered samples towards the centre, in premultiplied RGB; past the strength's range
// (0 to 2) they reach beyond the circle, and the effect states how far.
Result<ImageRecipeRef> zoom_blur(ImageRecipeRef source, const Context& context, Point<2, float> centre, float strength,
                                 float falloff, float effect_radius);

// Spatial displacements.
// Three octaves of value noise on OkLab L (and a little on a and b), stronger in shadows.
Result<ImageRecipeRef> film_grain(ImageRecipeRef source, const Context& context, float grain_strength,
                                  float fine_grain_frequency, float fine_weight, float medium_grain_frequency,
                                  float medium_weight, float high_grain_frequency, float high_weight);
// A sinusoidal warp of `amplitude` pixels.
Result<ImageRecipeRef> liquify(ImageRecipeRef source, float amplitude, float frequency);
// Dots of the foreground colour on the background colour, larger in darker cells (OkLabA),
// cropped to the bounds. A pixel size below 1 behaves as 1.
Result<ImageRecipeRef> halftone(ImageRecipeRef source, const Context& context, const CropMaskMaker& crop_mask,
                                std::int32_t pixel_size, const ProfiledColor& foreground_color,
                                const ProfiledColor& background_color);
// Blocks of `pixel_size` aligned to the working-space origin. A size below 1 behaves as 1.
Result<ImageRecipeRef> pixelate(ImageRecipeRef source, std::int32_t pixel_size);
// Horizontal lines darkening the image.
Result<ImageRecipeRef> scanlines(ImageRecipeRef source, float size, float beam_power, float line_offset,
                                 float intensity);
// The per-channel median of a (2k - 1)^2 neighbourhood, k = kernel_size clamped to [1, 5],
// with the centre's alpha, cropped to the bounds. A sample outside the bounds takes the
// nearest pixel inside them (the edge pixel of a picture on whole pixels).
Result<ImageRecipeRef> median(ImageRecipeRef source, const Context& context, const CropMaskMaker& crop_mask,
                              std::int32_t kernel_size);
// Relief along `angle` in encoded RGB, mid-grey where flat; cropped to the bounds when
// they are finite.
Result<ImageRecipeRef> emboss(ImageRecipeRef source, const Context& context, const CropMaskMaker& crop_mask,
                              float angle, float distance, float amount);

}  // namespace dl::recipe
