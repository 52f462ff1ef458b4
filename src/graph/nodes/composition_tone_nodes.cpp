// Tone and colour adjustment nodes: per-pixel changes, each in the representation its
// effect is defined in. The node converts where its effect is a plain matrix, curve or
// inversion; the effect builders convert for themselves.
#include <cmath>
#include <memory>

#include "color/color_space.h"
#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/color_builders.h"
#include "image/effects/color_tone.h"
#include "image/filter_builders.h"

namespace dl {

DL_NODE_RUN(CompositionOpacityScale) {
    DL_CO_TRY(recipe::check_finite("opacity_scale scale", {in.scale}));
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.composition->convert_to_rgb(context, PixelEncoding::Encoded));
    SquareMatrix<4> m = SquareMatrix<4>::identity();
    m(3, 3) = in.scale;
    co_return recipe::linear_transform(std::move(converted), m);
}

DL_NODE_RUN(CompositionContrastAdjustment) {
    // An infinite contrast is the limit of the sigmoid (a step at the pivot); NaN has none.
    if (std::isnan(in.contrast)) DL_CO_TRY(recipe::check_finite("contrast_adjustment contrast", {in.contrast}));
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.composition->convert_to_rgb(context, PixelEncoding::Linear));
    const CurveType s(PivotedSigmoid{0.5f, in.contrast});
    co_return recipe::rgb_curve(std::move(converted), {s, s, s, CurveType::identity()});
}

DL_NODE_RUN(CompositionNegative) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.composition->convert_to_rgb(context, PixelEncoding::Encoded));
    co_return recipe::color_invert(std::move(converted));
}

DL_NODE_RUN(CompositionColorInvert) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.composition->convert_to_rgb(context, PixelEncoding::Linear));
    co_return recipe::color_invert(std::move(converted));
}

DL_NODE_RUN(CompositionGrayscale) { co_return recipe::grayscale(std::move(in.composition), context); }

DL_NODE_RUN(CompositionBrightnessAdjust) {
    co_return recipe::brightness_adjust(std::move(in.composition), context, in.scale);
}
DL_NODE_RUN(CompositionExposureAdjust) {
    co_return recipe::exposure_adjust(std::move(in.composition), context, in.steps);
}
DL_NODE_RUN(CompositionSaturationAdjust) {
    co_return recipe::saturation_adjust(std::move(in.composition), context, in.scale);
}
DL_NODE_RUN(CompositionVibranceAdjustment) {
    co_return recipe::vibrance_adjustment(std::move(in.composition), context, in.strength);
}

DL_NODE_RUN(CompositionTargetWhiteKelvin) {
    if (std::isnan(in.kelvin)) DL_CO_TRY(recipe::check_finite("target_white_kelvin kelvin", {in.kelvin}));
    const XYZ white = XYZ::whitepoint_from_kelvin(in.kelvin, 1.0f);
    co_return recipe::target_white(std::move(in.composition), context, white);
}

DL_NODE_RUN(CompositionAbsoluteValue) { co_return recipe::absolute_value(std::move(in.image)); }

// The profile changes; the pixel encoding stays what the composition has.
DL_NODE_RUN(CompositionColorConvert) {
    DL_CO_TRY_ASSIGN(ColorRepresentation current, in.composition->color_representation());
    DL_CO_TRY_ASSIGN(ColorRepresentation target,
                     ColorRepresentation::create(*in.color_profile, current.pixel_encoding));
    co_return in.composition->convert_to_color_representation(context, target);
}

}  // namespace dl
