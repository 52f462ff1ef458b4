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
#include "graph/generated/graph/nodes/color_profile.h"
#include "graph/generated/graph/nodes/color_representation.h"
#include "graph/generated/graph/nodes/composition.h"
#include "graph/generated/graph/nodes/curve.h"
#include "graph/generated/graph/nodes/l_m_s_a.h"
#include "graph/generated/graph/nodes/ok_lab_a.h"
#include "graph/generated/graph/nodes/ok_lab_color.h"
#include "graph/generated/graph/nodes/pixel_encoding.h"
#include "graph/generated/graph/nodes/profiled_color.h"
#include "graph/generated/graph/nodes/r_g_b_a_color.h"
#include "graph/generated/graph/nodes/r_g_b_color.h"
#include "graph/generated/graph/nodes/x_y_z.h"
#include "graph/generated/graph/nodes/x_y_z_a.h"
#include "graph/nodes/node_support.h"
#include "image/image_recipe.h"

namespace dl {

namespace {

using nodes::ready;

// Takes the profile by value and moves it into a new shared, const record. A caller that passes an
// lvalue, such as `*node.value`, therefore pays for one copy and keeps its own object untouched.
Type profile_value(ColorProfile profile) {
    return Type::make_color_profile(std::make_shared<const ColorProfile>(std::move(profile)));
}

Type representation_value(ColorRepresentation representation) {
    return Type::make_color_representation(std::make_shared<const ColorRepresentation>(std::move(representation)));
}

// `create` can refuse a pair of profile and encoding, and DL_TRY_ASSIGN then returns its error, so
// callers get a Result. The ready-made xyza() and oklaba() representations have no such step and
// go straight to `representation_value`.
Result<Type> representation_of(ColorProfile profile, PixelEncoding encoding) {
    DL_TRY_ASSIGN(ColorRepresentation r, ColorRepresentation::create(std::move(profile), encoding));
    return representation_value(std::move(r));
}

// Only the enumerator's number travels in the value, narrowed to eight bits.
// ColorRepresentationFromColorProfileAndPixelEncoding casts it back to the enum, so enumerators
// have to stay within 0 to 255.
Type encoding_value(PixelEncoding encoding) {
    return Type::make_pixel_encoding(PixelEncodingNumber{static_cast<std::uint8_t>(encoding)});
}

Type curve_value(CurveType curve) { return Type::make_curve(std::make_shared<const CurveType>(std::move(curve))); }

}  // namespace

// Profiles, encodings and representations. ICC-backed values copy the built-in bytes.
DL_NODE_RUN(ColorProfileSRGB) { return ready(profile_value(ColorProfile::icc(ICCProfile::s_rgb()))); }
DL_NODE_RUN(ColorProfileP3) { return ready(profile_value(ColorProfile::icc(ICCProfile::display_p3()))); }
DL_NODE_RUN(ColorProfileBT709) { return ready(profile_value(ColorProfile::icc(ICCProfile::bt_709()))); }
DL_NODE_RUN(ColorProfileACEScg) { return ready(profile_value(ColorProfile::icc(ICCProfile::aces_cg()))); }
// Made without an ICCProfile, so it is a different value from ColorProfileSRGB, which wraps the
// ICC one.
DL_NODE_RUN(ColorProfilePNGSRGB) { return ready(profile_value(ColorProfile::png_srgb())); }
DL_NODE_RUN(ColorProfileOkLabA) { return ready(profile_value(ColorProfile::oklaba())); }
DL_NODE_RUN(ColorProfileXYZ) { return ready(profile_value(ColorProfile::xyz())); }
// The node is immutable and may be shared, so the held profile is copied into a new record, not
// moved out.
DL_NODE_RUN(ColorProfileConstant) { return ready(profile_value(*node.value)); }

DL_NODE_RUN(ColorRepresentationSRGB) {
    return ready(representation_of(ColorProfile::icc(ICCProfile::s_rgb()), PixelEncoding::Encoded));
}
DL_NODE_RUN(ColorRepresentationRGBBT2020) {
    return ready(representation_of(ColorProfile::icc(ICCProfile::bt_2020()), PixelEncoding::Encoded));
}
// ACEScg is by definition a linear-light space, hence Linear here where the two display spaces
// above take Encoded.
DL_NODE_RUN(ColorRepresentationACEScg) {
    return ready(representation_of(ColorProfile::icc(ICCProfile::aces_cg()), PixelEncoding::Linear));
}
DL_NODE_RUN(ColorRepresentationXYZA) { return ready(representation_value(ColorRepresentation::xyza())); }
DL_NODE_RUN(ColorRepresentationOkLabA) { return ready(representation_value(ColorRepresentation::oklaba())); }

// Profile and encoding come from separate inputs, so a pair may be one that `create` refuses; that
// error is then the node's result.
DL_NODE_RUN(ColorRepresentationFromColorProfileAndPixelEncoding) {
    return ready(representation_of(*in.color_profile, static_cast<PixelEncoding>(in.pixel_encoding.number)));
}

// Copies the profile out and drops the pixel encoding, so the representation can't be rebuilt from
// this output alone.
DL_NODE_RUN(ColorRepresentationProfile) { return ready(profile_value(in.color_representation->color_profile)); }

// Asks the recipe's root for the representation of its pixels; nothing is rendered.
DL_NODE_RUN(CompositionColorRepresentation) {
    Result<ColorRepresentation> r = in.composition->color_representation();
    // This body is not a coroutine, so the error has to pass through `ready` just as a value does.
    // `*r` may be read only after this test.
    if (!r.ok()) return ready(std::move(r).error());
    return ready(representation_value(std::move(*r)));
}

DL_NODE_RUN(PixelEncodingEncoded) { return ready(encoding_value(PixelEncoding::Encoded)); }
DL_NODE_RUN(PixelEncodingLinear) { return ready(encoding_value(PixelEncoding::Linear)); }
DL_NODE_RUN(PixelEncodingPremultipliedAlpha) { return ready(encoding_value(PixelEncoding::PremultipliedAlpha)); }

// Plain colour values: constants as held, components as given.
DL_NODE_RUN(RGBColorConstant) { return ready(Type::make_r_g_b_color(node.value)); }
DL_NODE_RUN(RGBAColorConstant) { return ready(Type::make_r_g_b_a_color(node.value)); }
DL_NODE_RUN(OkLabColorConstant) { return ready(Type::make_ok_lab_color(node.value)); }
DL_NODE_RUN(OkLabAConstant) { return ready(Type::make_ok_lab_a(node.value)); }
DL_NODE_RUN(XYZConstant) { return ready(Type::make_x_y_z(node.value)); }
DL_NODE_RUN(XYZAConstant) { return ready(Type::make_x_y_z_a(node.value)); }
DL_NODE_RUN(LMSAConstant) { return ready(Type::make_l_m_s_a(node.value)); }

DL_NODE_RUN(RGBColorFromComponents) { return ready(Type::make_r_g_b_color(Tuple3f(in.r, in.g, in.b))); }

// Here `a` is the opacity and goes last. The colour is not multiplied by it: r 1 with a 0.5 is
// stored as 1 and 0.5.
DL_NODE_RUN(RGBAColorFromComponents) { return ready(Type::make_r_g_b_a_color(Tuple4f(in.r, in.g, in.b, in.a))); }

DL_NODE_RUN(OkLabColorFromComponents) { return ready(Type::make_ok_lab_color(Tuple3f(in.l, in.a, in.b))); }

// Here `a` is a colour axis and `alpha` the opacity. For l 0.5, a 0.1, b -0.2, alpha 1 the tuple
// is (0.5, 0.1, -0.2, 1), the order in which the OkLabA accessor nodes read x, y, z and w.
DL_NODE_RUN(OkLabAFromComponents) { return ready(Type::make_ok_lab_a(Tuple4f(in.l, in.a, in.b, in.alpha))); }

DL_NODE_RUN(XYZAFromComponents) { return ready(Type::make_x_y_z_a(Tuple4f(in.x, in.y, in.z, in.alpha))); }

// Tone curves, stored exactly as given (a gamma of 1 stays a Gamma curve).
DL_NODE_RUN(CurveGamma) { return ready(curve_value(CurveType(Gamma{in.gamma}))); }

DL_NODE_RUN(CurveIdentity) { return ready(curve_value(CurveType::identity())); }

// The braces fill SCurve by position, so its fields must stay in the order pivot, slope, toe,
// shoulder. Exchanging two fields of the same type would still compile and silently swap their
// values.
DL_NODE_RUN(CurveSCurve) { return ready(curve_value(CurveType(SCurve{in.pivot, in.slope, in.toe, in.shoulder}))); }

DL_NODE_RUN(CurvePivotedSigmoid) { return ready(curve_value(CurveType(PivotedSigmoid{in.pivot, in.slope}))); }

}  // namespace dl

// Conversions of a single colour, evaluated on the CPU.
namespace dl {

namespace {

using ToValues = Result<std::array<float, 4>> (ProfiledColor::*)(const Context&) const;

// `to` picks the conversion and `make` the value type that wraps its four floats. Both must name
// the same space: the array carries no space of its own, so a mismatched pair would compile and
// mislabel the numbers.
Result<Type> converted(const ProfiledColor& color, const Context& context, ToValues to, Type (*make)(Tuple4f)) {
    DL_TRY_ASSIGN(const auto v, (color.*to)(context));
    return make(Tuple4f(v[0], v[1], v[2], v[3]));
}

// The colour's values under `profile` (which must be RGB) with `encoding`.
Result<Type> to_rgb_with_profile(const ProfiledColor& color, const ColorProfile& profile, const Context& context,
                                 PixelEncoding encoding, const char* kind) {
    DL_TRY_ASSIGN(const ColorProfileType type, profile.color_profile_type());
    // Tested before the representation is created, so a profile of another type gives an error
    // that names the node through `kind`.
    if (type != ColorProfileType::RGBA) {
        return Error::InternalUnexpected(std::string(kind) + " requires an RGB color profile");
    }
    DL_TRY_ASSIGN(const ColorRepresentation target, ColorRepresentation::create(profile, encoding));
    DL_TRY_ASSIGN(const auto v, color.to_rgb(context, target));
    // Only the four numbers are handed on, without profile or encoding, so the linear and the
    // encoded node give values of the same type and a consumer has to know which it was given.
    return Type::make_r_g_b_a_color(Tuple4f(v[0], v[1], v[2], v[3]));
}

}  // namespace

// The conversion runs while the argument of `ready` is evaluated, so its value or error is settled
// before the task is returned.
DL_NODE_RUN(ProfiledColorToLMSA) {
    return nodes::ready(converted(*in.profiled_color, context, &ProfiledColor::to_lmsa, &Type::make_l_m_s_a));
}

DL_NODE_RUN(ProfiledColorToXyzA) {
    return nodes::ready(converted(*in.profiled_color, context, &ProfiledColor::to_xyza, &Type::make_x_y_z_a));
}

DL_NODE_RUN(ProfiledColorToOkLabA) {
    return nodes::ready(converted(*in.profiled_color, context, &ProfiledColor::to_oklaba, &Type::make_ok_lab_a));
}

// Differs from the encoded node below only in the encoding requested and the name in the error.
// With an sRGB profile, a linear 0.5 corresponds to about 0.735 encoded.
DL_NODE_RUN(ProfiledColorToRgbLinearWithColorProfile) {
    return nodes::ready(to_rgb_with_profile(*in.profiled_color, *in.color_profile, context, PixelEncoding::Linear,
                                            "ProfiledColorToRgbLinearWithColorProfile"));
}

DL_NODE_RUN(ProfiledColorToRgbEncodedWithColorProfile) {
    return nodes::ready(to_rgb_with_profile(*in.profiled_color, *in.color_profile, context, PixelEncoding::Encoded,
                                            "ProfiledColorToRgbEncodedWithColorProfile"));
}

// The composition's working-space bounds as the recipe reports them; nothing is rendered.
DL_NODE_RUN(CompositionBounds) {
    // The bounds come back without a Result, so there is no error to pass on here, unlike in
    // CompositionColorRepresentation. The wrapper is why the Bounds2f accessor nodes read
    // `in.bounds.bounds`.
    return nodes::ready(Type::make_bounds2f(Bounds2fWrapped{in.composition->working_space_bounds()}));
}

}  // namespace dl
