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
#include "graph/generated/graph/nodes/profiled_color.h"
#include "graph/nodes/node_support.h"
#include "image/profiled_color.h"

namespace dl {

namespace {

using nodes::ready;

// The colour moves into a shared object that is const, so whoever holds the resulting value can
// read it but not change it through this pointer.
Type color_value(ProfiledColor color) {
    return Type::make_profiled_color(std::make_shared<const ProfiledColor>(std::move(color)));
}

// Shared by the RGBA kinds and the hex kind. The profile and encoding are first combined into a
// representation, then the colour is built under it; an error from either step is returned
// unchanged and no colour is made.
Result<Type> rgba_in(const Tuple4f& v, ICCProfile profile, PixelEncoding encoding) {
    DL_TRY_ASSIGN(ColorRepresentation representation,
                  ColorRepresentation::create(ColorProfile::icc(std::move(profile)), encoding));
    // The tuple is read as red, green, blue, alpha, so w is the alpha.
    DL_TRY_ASSIGN(ProfiledColor color, ProfiledColor::new_rgba(v.x, v.y, v.z, v.w, std::move(representation)));
    return color_value(std::move(color));
}

// XYZ carries no alpha, so 1.0 is filled in and the colour is opaque.
Type spectral(XYZ xyz) { return color_value(ProfiledColor::new_xyza(xyz.x, xyz.y, xyz.z, 1.0f)); }

}  // namespace

DL_NODE_RUN(ProfiledColorFromXyzA) {
    return ready(color_value(ProfiledColor::new_xyza(in.xyza.x, in.xyza.y, in.xyza.z, in.xyza.w)));
}

DL_NODE_RUN(ProfiledColorFromLMSA) {
    return ready(color_value(ProfiledColor::new_lmsa(in.lmsa.x, in.lmsa.y, in.lmsa.z, in.lmsa.w)));
}

DL_NODE_RUN(ProfiledColorFromOkLabA) {
    return ready(color_value(ProfiledColor::new_oklaba(in.ok_lab_a.x, in.ok_lab_a.y, in.ok_lab_a.z, in.ok_lab_a.w)));
}

// The encoding decides what the numbers mean: 0.5 here is about 0.214 in linear light, while the
// Linear kind below takes 0.5 as linear light already.
DL_NODE_RUN(ProfiledColorFromRgbaSrgb) { return ready(rgba_in(in.rgba, ICCProfile::s_rgb(), PixelEncoding::Encoded)); }
DL_NODE_RUN(ProfiledColorFromRgbaSrgbLinear) {
    return ready(rgba_in(in.rgba, ICCProfile::s_rgb(), PixelEncoding::Linear));
}
DL_NODE_RUN(ProfiledColorFromRgbaP3) {
    return ready(rgba_in(in.rgba, ICCProfile::display_p3(), PixelEncoding::Encoded));
}
DL_NODE_RUN(ProfiledColorFromRgbaAcesCg) {
    return ready(rgba_in(in.rgba, ICCProfile::aces_cg(), PixelEncoding::Linear));
}

DL_NODE_RUN(ProfiledColorFromSrgbHex) {
    // The lambda gives the early error return a Result to land in; ready then wraps either outcome
    // as a finished task.
    auto run = [&]() -> Result<Type> {
        const std::optional<RGBA> rgba = RGBA::from_hex(in.hex);
        if (!rgba) return Error::UserInputError("invalid sRGB hex color: " + in.hex);
        // Hex digits denote encoded sRGB values, hence the same profile and encoding as
        // ProfiledColorFromRgbaSrgb.
        return rgba_in(Tuple4f(rgba->red, rgba->green, rgba->blue, rgba->alpha), ICCProfile::s_rgb(),
                       PixelEncoding::Encoded);
    };
    return ready(run());
}

DL_NODE_RUN(ProfiledColorBlackbody) { return ready(spectral(XYZ::blackbody(in.kelvin))); }
DL_NODE_RUN(ProfiledColorFromWavelengthNm) { return ready(spectral(XYZ::spectrum(in.wavelength_nm))); }

}  // namespace dl
