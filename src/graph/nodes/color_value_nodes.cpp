// Colour-management values as nodes: colour profiles, pixel encodings and colour
// representations; the plain colour values (constants and from components); tone curves.
// Numbers pass through exactly as given: no clamping, no range test.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "color/color_profile.h"
#include "color/color_representation.h"
#include "color/icc_profile.h"
#include "image/profiled_color.h"
#include "curve/curve_type.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"
#include "image/image_recipe.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

Type profile_value(ColorProfile profile) {
  return Type::make_color_profile(std::make_shared<const ColorProfile>(std::move(profile)));
}

Type representation_value(ColorRepresentation representation) {
  return Type::make_color_representation(std::make_shared<const ColorRepresentation>(std::move(representation)));
}

Result<Type> representation_of(ColorProfile profile, PixelEncoding encoding) {
  DL_TRY_ASSIGN(ColorRepresentation r, ColorRepresentation::create(std::move(profile), encoding));
  return representation_value(std::move(r));
}

Type encoding_value(PixelEncoding encoding) {
  return Type::make_pixel_encoding(PixelEncodingNumber{static_cast<std::uint8_t>(encoding)});
}

// The Float ports 0..N-1, in port order; the first that is not a Float fails.
template <std::size_t N>
Result<std::array<float, N>> floats(const std::vector<Type>& inputs) {
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    DL_TRY_ASSIGN(out[i], read_port(inputs, i, &Type::as_float));
  }
  return out;
}

Type curve_value(CurveType curve) { return Type::make_curve(std::make_shared<const CurveType>(std::move(curve))); }

}  // namespace

#define DL_COLOR_RUN(Kind)                                                                               \
  Task<Result<Type>> run_node(const node::Kind& node, u128, std::vector<Type> inputs, const Context&,    \
                              const Handle&)

// Profiles, encodings and representations. ICC-backed values copy the built-in bytes.
DL_COLOR_RUN(ColorProfileSRGB) { return ready(profile_value(ColorProfile::icc(ICCProfile::s_rgb()))); }
DL_COLOR_RUN(ColorProfileP3) { return ready(profile_value(ColorProfile::icc(ICCProfile::display_p3()))); }
DL_COLOR_RUN(ColorProfileBT709) { return ready(profile_value(ColorProfile::icc(ICCProfile::bt_709()))); }
DL_COLOR_RUN(ColorProfileACEScg) { return ready(profile_value(ColorProfile::icc(ICCProfile::aces_cg()))); }
DL_COLOR_RUN(ColorProfilePNGSRGB) { return ready(profile_value(ColorProfile::png_srgb())); }
DL_COLOR_RUN(ColorProfileOkLabA) { return ready(profile_value(ColorProfile::oklaba())); }
DL_COLOR_RUN(ColorProfileXYZ) { return ready(profile_value(ColorProfile::xyz())); }
DL_COLOR_RUN(ColorProfileConstant) { return ready(profile_value(*node.value)); }

DL_COLOR_RUN(ColorRepresentationSRGB) {
  return ready(representation_of(ColorProfile::icc(ICCProfile::s_rgb()), PixelEncoding::Encoded));
}
DL_COLOR_RUN(ColorRepresentationRGBBT2020) {
  return ready(representation_of(ColorProfile::icc(ICCProfile::bt_2020()), PixelEncoding::Encoded));
}
DL_COLOR_RUN(ColorRepresentationACEScg) {
  return ready(representation_of(ColorProfile::icc(ICCProfile::aces_cg()), PixelEncoding::Linear));
}
DL_COLOR_RUN(ColorRepresentationXYZA) { return ready(representation_value(ColorRepresentation::xyza())); }
DL_COLOR_RUN(ColorRepresentationOkLabA) { return ready(representation_value(ColorRepresentation::oklaba())); }

DL_COLOR_RUN(ColorRepresentationFromColorProfileAndPixelEncoding) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::shared_ptr<const ColorProfile> profile, read_port(inputs, 0, &Type::as_color_profile));
    DL_TRY_ASSIGN(const PixelEncodingNumber encoding, read_port(inputs, 1, &Type::as_pixel_encoding));
    ColorProfile copy = *profile;
    inputs.clear();
    return representation_of(std::move(copy), static_cast<PixelEncoding>(encoding.number));
  };
  return ready(run());
}

DL_COLOR_RUN(ColorRepresentationProfile) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::shared_ptr<const ColorRepresentation> r,
                  read_port(inputs, 0, &Type::as_color_representation));
    return profile_value(r->color_profile);
  };
  return ready(run());
}

// Asks the recipe's root for the representation of its pixels; nothing is rendered.
DL_COLOR_RUN(CompositionColorRepresentation) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::shared_ptr<const ImageRecipe> recipe, read_port(inputs, 0, &Type::as_composition));
    DL_TRY_ASSIGN(ColorRepresentation r, recipe->color_representation());
    return representation_value(std::move(r));
  };
  return ready(run());
}

DL_COLOR_RUN(PixelEncodingEncoded) { return ready(encoding_value(PixelEncoding::Encoded)); }
DL_COLOR_RUN(PixelEncodingLinear) { return ready(encoding_value(PixelEncoding::Linear)); }
DL_COLOR_RUN(PixelEncodingPremultipliedAlpha) { return ready(encoding_value(PixelEncoding::PremultipliedAlpha)); }

// Plain colour values: constants as held, components as given.
DL_COLOR_RUN(RGBColorConstant) { return ready(Type::make_r_g_b_color(node.value)); }
DL_COLOR_RUN(RGBAColorConstant) { return ready(Type::make_r_g_b_a_color(node.value)); }
DL_COLOR_RUN(OkLabColorConstant) { return ready(Type::make_ok_lab_color(node.value)); }
DL_COLOR_RUN(OkLabAConstant) { return ready(Type::make_ok_lab_a(node.value)); }
DL_COLOR_RUN(XYZConstant) { return ready(Type::make_x_y_z(node.value)); }
DL_COLOR_RUN(XYZAConstant) { return ready(Type::make_x_y_z_a(node.value)); }
DL_COLOR_RUN(LMSAConstant) { return ready(Type::make_l_m_s_a(node.value)); }

DL_COLOR_RUN(RGBColorFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto v, floats<3>(inputs));
    return Type::make_r_g_b_color(Tuple3f(v[0], v[1], v[2]));
  };
  return ready(run());
}

DL_COLOR_RUN(RGBAColorFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto v, floats<4>(inputs));
    return Type::make_r_g_b_a_color(Tuple4f(v[0], v[1], v[2], v[3]));
  };
  return ready(run());
}

DL_COLOR_RUN(OkLabColorFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto v, floats<3>(inputs));
    return Type::make_ok_lab_color(Tuple3f(v[0], v[1], v[2]));
  };
  return ready(run());
}

DL_COLOR_RUN(OkLabAFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto v, floats<4>(inputs));
    return Type::make_ok_lab_a(Tuple4f(v[0], v[1], v[2], v[3]));
  };
  return ready(run());
}

DL_COLOR_RUN(XYZAFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto v, floats<4>(inputs));
    return Type::make_x_y_z_a(Tuple4f(v[0], v[1], v[2], v[3]));
  };
  return ready(run());
}

// Tone curves, stored exactly as given (a gamma of 1 stays a Gamma curve).
DL_COLOR_RUN(CurveGamma) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto v, floats<1>(inputs));
    return curve_value(CurveType(Gamma{v[0]}));
  };
  return ready(run());
}

DL_COLOR_RUN(CurveIdentity) { return ready(curve_value(CurveType::identity())); }

DL_COLOR_RUN(CurveSCurve) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto v, floats<4>(inputs));
    return curve_value(CurveType(SCurve{v[0], v[1], v[2], v[3]}));
  };
  return ready(run());
}

DL_COLOR_RUN(CurvePivotedSigmoid) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto v, floats<2>(inputs));
    return curve_value(CurveType(PivotedSigmoid{v[0], v[1]}));
  };
  return ready(run());
}

#undef DL_COLOR_RUN

}  // namespace dl

// Conversions of a single colour, evaluated on the CPU.
namespace dl {

namespace {

using ToValues = Result<std::array<float, 4>> (ProfiledColor::*)(const Context&) const;

Result<Type> converted(const std::vector<Type>& inputs, const Context& context, ToValues to,
                       Type (*make)(Tuple4f)) {
  DL_TRY_ASSIGN(const std::shared_ptr<const ProfiledColor> color, nodes::read_port(inputs, 0, &Type::as_profiled_color));
  DL_TRY_ASSIGN(const auto v, ((*color).*to)(context));
  return make(Tuple4f(v[0], v[1], v[2], v[3]));
}

// The colour's values under `profile` (which must be RGB) with `encoding`.
Result<Type> to_rgb_with_profile(const std::vector<Type>& inputs, const Context& context, PixelEncoding encoding,
                                 const char* kind) {
  DL_TRY_ASSIGN(const std::shared_ptr<const ProfiledColor> color, nodes::read_port(inputs, 0, &Type::as_profiled_color));
  DL_TRY_ASSIGN(const std::shared_ptr<const ColorProfile> profile, nodes::read_port(inputs, 1, &Type::as_color_profile));
  DL_TRY_ASSIGN(const ColorProfileType type, profile->color_profile_type());
  if (type != ColorProfileType::RGBA) {
    return Error::InternalUnexpected(std::string(kind) + " requires an RGB color profile");
  }
  DL_TRY_ASSIGN(const ColorRepresentation target, ColorRepresentation::create(*profile, encoding));
  DL_TRY_ASSIGN(const auto v, color->to_rgb(context, target));
  return Type::make_r_g_b_a_color(Tuple4f(v[0], v[1], v[2], v[3]));
}

}  // namespace

Task<Result<Type>> run_node(const node::ProfiledColorToLMSA&, u128, std::vector<Type> inputs, const Context& context,
                            const Handle&) {
  return nodes::ready(converted(inputs, context, &ProfiledColor::to_lmsa, &Type::make_l_m_s_a));
}

Task<Result<Type>> run_node(const node::ProfiledColorToXyzA&, u128, std::vector<Type> inputs, const Context& context,
                            const Handle&) {
  return nodes::ready(converted(inputs, context, &ProfiledColor::to_xyza, &Type::make_x_y_z_a));
}

Task<Result<Type>> run_node(const node::ProfiledColorToOkLabA&, u128, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  return nodes::ready(converted(inputs, context, &ProfiledColor::to_oklaba, &Type::make_ok_lab_a));
}

Task<Result<Type>> run_node(const node::ProfiledColorToRgbLinearWithColorProfile&, u128, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  return nodes::ready(
      to_rgb_with_profile(inputs, context, PixelEncoding::Linear, "ProfiledColorToRgbLinearWithColorProfile"));
}

Task<Result<Type>> run_node(const node::ProfiledColorToRgbEncodedWithColorProfile&, u128, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  return nodes::ready(
      to_rgb_with_profile(inputs, context, PixelEncoding::Encoded, "ProfiledColorToRgbEncodedWithColorProfile"));
}

// The composition's working-space bounds as the recipe reports them; nothing is rendered.
Task<Result<Type>> run_node(const node::CompositionBounds&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::shared_ptr<const ImageRecipe> recipe, nodes::read_port(inputs, 0, &Type::as_composition));
    return Type::make_bounds2f(Bounds2fWrapped{recipe->working_space_bounds()});
  };
  return nodes::ready(run());
}

}  // namespace dl
