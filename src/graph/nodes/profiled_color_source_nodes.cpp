// Profiled colour sources: a plain colour value, an RGBA under a built-in RGB profile, an
// sRGB hex text, a black body or a single wavelength, each read in the representation its
// kind fixes. Values are stored as they come: nothing is clamped or range-checked.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "color/color_profile.h"
#include "color/color_representation.h"
#include "color/color_space.h"
#include "color/icc_profile.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"
#include "image/profiled_color.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

Type color_value(ProfiledColor color) {
  return Type::make_profiled_color(std::make_shared<const ProfiledColor>(std::move(color)));
}

Result<Type> rgba_in(const Tuple4f& v, ICCProfile profile, PixelEncoding encoding) {
  DL_TRY_ASSIGN(ColorRepresentation representation,
                ColorRepresentation::create(ColorProfile::icc(std::move(profile)), encoding));
  DL_TRY_ASSIGN(ProfiledColor color, ProfiledColor::new_rgba(v.x, v.y, v.z, v.w, std::move(representation)));
  return color_value(std::move(color));
}

Result<Type> rgba_port(const std::vector<Type>& inputs, ICCProfile (*profile)(), PixelEncoding encoding) {
  DL_TRY_ASSIGN(const Tuple4f v, read_port(inputs, 0, &Type::as_r_g_b_a_color));
  return rgba_in(v, profile(), encoding);
}

Result<Type> spectral(const std::vector<Type>& inputs, XYZ (*compute)(float)) {
  DL_TRY_ASSIGN(const float input, read_port(inputs, 0, &Type::as_float));
  const XYZ xyz = compute(input);
  return color_value(ProfiledColor::new_xyza(xyz.x, xyz.y, xyz.z, 1.0f));
}

}  // namespace

#define DL_SOURCE_RUN(Kind)                                                                              \
  Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context&,         \
                              const Handle&)

DL_SOURCE_RUN(ProfiledColorFromXyzA) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Tuple4f v, read_port(inputs, 0, &Type::as_x_y_z_a));
    return color_value(ProfiledColor::new_xyza(v.x, v.y, v.z, v.w));
  };
  return ready(run());
}

DL_SOURCE_RUN(ProfiledColorFromLMSA) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Tuple4f v, read_port(inputs, 0, &Type::as_l_m_s_a));
    return color_value(ProfiledColor::new_lmsa(v.x, v.y, v.z, v.w));
  };
  return ready(run());
}

DL_SOURCE_RUN(ProfiledColorFromOkLabA) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Tuple4f v, read_port(inputs, 0, &Type::as_ok_lab_a));
    return color_value(ProfiledColor::new_oklaba(v.x, v.y, v.z, v.w));
  };
  return ready(run());
}

DL_SOURCE_RUN(ProfiledColorFromRgbaSrgb) { return ready(rgba_port(inputs, &ICCProfile::s_rgb, PixelEncoding::Encoded)); }
DL_SOURCE_RUN(ProfiledColorFromRgbaSrgbLinear) {
  return ready(rgba_port(inputs, &ICCProfile::s_rgb, PixelEncoding::Linear));
}
DL_SOURCE_RUN(ProfiledColorFromRgbaP3) {
  return ready(rgba_port(inputs, &ICCProfile::display_p3, PixelEncoding::Encoded));
}
DL_SOURCE_RUN(ProfiledColorFromRgbaAcesCg) {
  return ready(rgba_port(inputs, &ICCProfile::aces_cg, PixelEncoding::Linear));
}

DL_SOURCE_RUN(ProfiledColorFromSrgbHex) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::string text, read_port(inputs, 0, &Type::as_string));
    const std::optional<RGBA> rgba = RGBA::from_hex(text);
    if (!rgba) return Error::UserInputError("invalid sRGB hex color: " + text);
    return rgba_in(Tuple4f(rgba->red, rgba->green, rgba->blue, rgba->alpha), ICCProfile::s_rgb(),
                   PixelEncoding::Encoded);
  };
  return ready(run());
}

DL_SOURCE_RUN(ProfiledColorBlackbody) { return ready(spectral(inputs, &XYZ::blackbody)); }
DL_SOURCE_RUN(ProfiledColorFromWavelengthNm) { return ready(spectral(inputs, &XYZ::spectrum)); }

#undef DL_SOURCE_RUN

}  // namespace dl
