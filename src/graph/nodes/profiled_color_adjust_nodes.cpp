// Adjustments of one profiled colour: each hands the colour and its parameter to the
// colour effect of the same name, which evaluates it on the CPU. The result stays in the
// representation the effect worked in.

#include <memory>
#include <vector>

#include "color/color_space.h"
#include "curve/curve_type.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"
#include "image/profiled_color.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

Type colour_value(ProfiledColor c) { return Type::make_profiled_color(std::make_shared<const ProfiledColor>(std::move(c))); }

// The colour at port 0, the parameter read by `read` at port 1, then `effect`.
template <class Read, class Effect>
Result<Type> adjust(const std::vector<Type>& inputs, Read read, Effect effect) {
  DL_TRY_ASSIGN(const auto colour, read_port(inputs, 0, &Type::as_profiled_color));
  DL_TRY_ASSIGN(auto parameter, read(inputs));
  DL_TRY_ASSIGN(ProfiledColor adjusted, effect(*colour, std::move(parameter)));
  return colour_value(std::move(adjusted));
}

Result<float> float_at_1(const std::vector<Type>& inputs) { return read_port(inputs, 1, &Type::as_float); }

}  // namespace

#define DL_ADJUST_RUN(Kind)                                                                              \
  Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context& context,  \
                              const Handle&)

DL_ADJUST_RUN(ProfiledColorGrayscale) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto colour, read_port(inputs, 0, &Type::as_profiled_color));
    DL_TRY_ASSIGN(ProfiledColor adjusted, colour->grayscale(context));
    return colour_value(std::move(adjusted));
  };
  return ready(run());
}

DL_ADJUST_RUN(ProfiledColorTargetWhite) {
  return ready(adjust(
      inputs,
      [](const std::vector<Type>& in) -> Result<XYZ> {
        DL_TRY_ASSIGN(const Tuple3f v, read_port(in, 1, &Type::as_x_y_z));
        return XYZ{v.x, v.y, v.z};
      },
      [&](const ProfiledColor& c, XYZ target) { return c.target_white(context, target); }));
}

DL_ADJUST_RUN(ProfiledColorChromaOffset) {
  return ready(adjust(
      inputs, [](const std::vector<Type>& in) { return read_port(in, 1, &Type::as_vector2f); },
      [&](const ProfiledColor& c, Vector2f offset) { return c.chroma_offset(context, offset); }));
}

DL_ADJUST_RUN(ProfiledColorExposureAdjust) {
  return ready(adjust(inputs, float_at_1, [&](const ProfiledColor& c, float steps) {
    return c.exposure_adjust(context, steps);
  }));
}

DL_ADJUST_RUN(ProfiledColorLightnessCurve) {
  return ready(adjust(
      inputs, [](const std::vector<Type>& in) { return read_port(in, 1, &Type::as_curve); },
      [&](const ProfiledColor& c, std::shared_ptr<const CurveType> curve) {
        return c.lightness_curve(context, *curve);
      }));
}

DL_ADJUST_RUN(ProfiledColorBrightnessAdjust) {
  return ready(adjust(inputs, float_at_1, [&](const ProfiledColor& c, float offset) {
    return c.brightness_adjust(context, offset);
  }));
}

DL_ADJUST_RUN(ProfiledColorSaturationAdjust) {
  return ready(adjust(inputs, float_at_1, [&](const ProfiledColor& c, float scale) {
    return c.saturation_adjust(context, scale);
  }));
}

#undef DL_ADJUST_RUN

}  // namespace dl
