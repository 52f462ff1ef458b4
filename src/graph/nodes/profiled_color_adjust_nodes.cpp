// Adjustments of one profiled colour: each hands the colour and its parameter to the
// colour effect of the same name, which evaluates it on the CPU. The result stays in the
// representation the effect worked in.

#include <memory>
#include <vector>

#include "color/color_space.h"
#include "curve/curve_type.h"
#include "graph/generated/graph/nodes/profiled_color.h"
#include "graph/nodes/node_support.h"
#include "image/profiled_color.h"

namespace dl {

namespace {

using nodes::ready;

Type colour_value(ProfiledColor c) {
    return Type::make_profiled_color(std::make_shared<const ProfiledColor>(std::move(c)));
}

// The colour made by `effect`, or its failure.
Result<Type> adjusted(Result<ProfiledColor> effect) {
    if (!effect.ok()) return std::move(effect).error();
    return colour_value(std::move(*effect));
}

}  // namespace

DL_NODE_RUN(ProfiledColorGrayscale) { return ready(adjusted(in.profiled_color->grayscale(context))); }

DL_NODE_RUN(ProfiledColorTargetWhite) {
    const Tuple3f& v = in.target_white;
    return ready(adjusted(in.profiled_color->target_white(context, XYZ{v.x, v.y, v.z})));
}

DL_NODE_RUN(ProfiledColorChromaOffset) { return ready(adjusted(in.profiled_color->chroma_offset(context, in.offset))); }

DL_NODE_RUN(ProfiledColorExposureAdjust) {
    return ready(adjusted(in.profiled_color->exposure_adjust(context, in.steps)));
}

DL_NODE_RUN(ProfiledColorLightnessCurve) {
    return ready(adjusted(in.profiled_color->lightness_curve(context, *in.l_curve)));
}

DL_NODE_RUN(ProfiledColorBrightnessAdjust) {
    return ready(adjusted(in.profiled_color->brightness_adjust(context, in.offset)));
}

DL_NODE_RUN(ProfiledColorSaturationAdjust) {
    return ready(adjusted(in.profiled_color->saturation_adjust(context, in.scale)));
}

}  // namespace dl
