// Distortion and stylise nodes: one builder call each, with the port values as they
// arrive; where an effect needs a colour representation its builder converts.
#include <memory>
#include <vector>

#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/effects/color_tone.h"
#include "image/effects/distortion.h"

namespace dl {

namespace {

Point2f point_of(const Vector2f& v) { return Point2f(v.x, v.y); }
}  // namespace

DL_NODE_RUN(CompositionSwirl) {
    co_return recipe::swirl(std::move(in.composition), point_of(in.center), in.radius, in.amount);
}

DL_NODE_RUN(CompositionFisheye) {
    co_return recipe::fisheye(std::move(in.composition), point_of(in.center), in.radius, in.strength);
}

DL_NODE_RUN(CompositionKaleidoscope) {
    co_return recipe::kaleidoscope(std::move(in.composition), context, nodes::crop_mask_maker(context), in.segments,
                                   in.rotation, in.warp, in.warp_frequency);
}

DL_NODE_RUN(CompositionVignette) {
    const Bounds2f bounds = in.composition->working_space_bounds();
    DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::vignette(std::move(in.composition), context, point_of(in.center),
                                                             in.radius_x, in.radius_y, in.softness, in.strength));
    // The darkening's circle reaches the farthest corner, so its square reaches far past the
    // picture; nothing but transparency lies there. Cropped back, the picture keeps its size.
    if (bounds.max.x > bounds.min.x && bounds.max.y > bounds.min.y) {
        DL_CO_TRY_ASSIGN(std::shared_ptr<const ImagePainter> mask, nodes::crop_mask_maker(context)(bounds));
        DL_CO_TRY_ASSIGN(result, result->cropped(bounds, std::move(mask)));
    }
    co_return result;
}

DL_NODE_RUN(CompositionZoomBlur) {
    co_return recipe::zoom_blur(std::move(in.composition), context, point_of(in.center), in.strength, in.falloff,
                                in.effect_radius);
}

DL_NODE_RUN(CompositionLiquify) { co_return recipe::liquify(std::move(in.composition), in.amplitude, in.frequency); }

DL_NODE_RUN(CompositionHalftone) {
    co_return recipe::halftone(std::move(in.composition), context, nodes::crop_mask_maker(context), in.pixel_size,
                               *in.foreground_color, *in.background_color);
}

DL_NODE_RUN(CompositionPixelate) { co_return recipe::pixelate(std::move(in.composition), in.pixel_size); }

DL_NODE_RUN(CompositionScanlines) {
    co_return recipe::scanlines(std::move(in.composition), in.size, in.beam_power, in.line_offset, in.intensity);
}

DL_NODE_RUN(CompositionFilmGrain) {
    co_return recipe::film_grain(std::move(in.composition), context, in.grain_strength, in.fine_grain_frequency,
                                 in.fine_weight, in.medium_grain_frequency, in.medium_weight, in.high_grain_frequency,
                                 in.high_weight);
}

DL_NODE_RUN(CompositionChromaOffset) { co_return recipe::chroma_offset(std::move(in.composition), context, in.offset); }

}  // namespace dl
