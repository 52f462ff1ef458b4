// One colour value: four numbers and the colour representation that says how to read
// them (R, G, B, A under an RGB profile; L, a, b, alpha for OkLabA; X, Y, Z, alpha for
// XYZ; L, M, S, alpha for LMS). Immutable; the values are never clamped.
//
// A colour has no colour mathematics of its own: conversions and effects wrap it in a
// one-node recipe (`ImageRecipe::profiled_color_root`), apply the same builder an image
// would get, and evaluate the result on the CPU, so a colour changes exactly as a pixel
// of that colour would.
#pragma once

#include <array>
#include <vector>

#include <xxhash.h>

#include "color/color_representation.h"
#include "color/color_space.h"
#include "curve/curve_type.h"
#include "kit/result.h"
#include "linalg/tuple.h"

namespace dl {

class Context;

class ProfiledColor {
public:
    // Values under an RGB representation. Any other profile type (or one whose type
    // cannot be told) is refused with InternalUnexpected
    // "ProfiledColor RGBA input requires an RGB color representation".
    static Result<ProfiledColor> new_rgba(float r, float g, float b, float a, ColorRepresentation representation);
    // L, a, b, alpha under (OkLabA, Encoded).
    static ProfiledColor new_oklaba(float l, float a, float b, float alpha);
    // X, Y, Z, alpha under (XYZ, Linear).
    static ProfiledColor new_xyza(float x, float y, float z, float alpha);
    // L, M, S, alpha under (LMS, Linear).
    static ProfiledColor new_lmsa(float l, float m, float s, float alpha);
    // The values as given, under the representation as given (no check): evaluation
    // results and relabelled colours.
    static ProfiledColor with_representation(std::array<float, 4> values, ColorRepresentation representation);

    const ColorRepresentation& color_representation() const noexcept { return representation_; }
    const std::array<float, 4>& values() const noexcept { return values_; }

    // Conversions, evaluated on the CPU by the same colour steps the image passes run.
    // The target's own representation gives the colour unchanged. A conversion that goes
    // through a colour lookup table (table-based ICC profiles) or the ICC PCS Lab step is
    // refused with OpDoesNotSupportCPUEvaluation rather than approximated.
    Result<ProfiledColor> convert_to_color_representation(const Context& context,
                                                          const ColorRepresentation& target) const;
    // To (XYZ, Linear) and to (OkLabA, Encoded).
    Result<ProfiledColor> convert_to_xyz_a(const Context& context) const;
    Result<ProfiledColor> convert_to_oklab_a(const Context& context) const;
    Result<std::array<float, 4>> to_xyza(const Context& context) const;
    Result<std::array<float, 4>> to_oklaba(const Context& context) const;
    // To (LMS, Linear).
    Result<std::array<float, 4>> to_lmsa(const Context& context) const;
    // To an RGB representation; any other gives InternalUnexpected
    // "ProfiledColor::to_rgb requires an RGB color representation".
    Result<std::array<float, 4>> to_rgb(const Context& context, const ColorRepresentation& target) const;

    // Colour effects: the image effect of the same name applied to a one-node recipe of
    // this colour and evaluated on the CPU, without fusing. The colour ends in the
    // effect's working representation (linear RGB for exposure, XYZ for target white,
    // OkLabA for the rest).
    Result<ProfiledColor> chroma_offset(const Context& context, Vector<2, float> offset) const;
    Result<ProfiledColor> lightness_curve(const Context& context, CurveType curve) const;
    Result<ProfiledColor> target_white(const Context& context, XYZ target) const;
    Result<ProfiledColor> exposure_adjust(const Context& context, float steps) const;
    Result<ProfiledColor> brightness_adjust(const Context& context, float amount) const;
    Result<ProfiledColor> saturation_adjust(const Context& context, float factor) const;
    Result<ProfiledColor> grayscale(const Context& context) const;

    // Opaque OkLabA colours of palette centres (L, a, b), in order.
    static std::vector<ProfiledColor> make_palette(const std::vector<Tuple<3, float>>& centres);

    // The four values' bit patterns, then the representation (profile, encoding index).
    void hash(XXH3_state_t* state) const;

    friend bool operator==(const ProfiledColor&, const ProfiledColor&) = default;

private:
    ProfiledColor(std::array<float, 4> values, ColorRepresentation representation)
        : representation_(std::move(representation)), values_(values) {}

    ColorRepresentation representation_;
    std::array<float, 4> values_{};
};

}  // namespace dl
