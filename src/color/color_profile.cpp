/*
 * Answers the questions conversion planning asks of a profile: which encodings it supports, how
 * its values become linear, and which matrices lead to and from XYZ. Each answer depends on the
 * variant held. RGB spaces and PNG sRGB are mostly handled together through their chromaticities,
 * while ICC questions are passed to the ICC profile. The matrix functions build on one another:
 * RGB from XYZ inverts XYZ from RGB, and the LMS matrix starts from that inverse.
 */
#include "color/color_profile.h"

#include <cmath>

#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

// The gamma is the encoding exponent, so linearize_curves uses its reciprocal, about 2.2.
const RGBColorSpace& png_srgb_color_space() {
    static const RGBColorSpace space{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f, 0.45455f};
    return space;
}

// Null for ICC and the remaining variants. Callers use that to tell profiles described by plain
// chromaticities from the others.
const RGBColorSpace* ColorProfile::chromaticity_space() const {
    if (const auto* s = std::get_if<RGBColorSpace>(&v_)) return s;
    if (std::holds_alternative<PngSrgbTag>(v_)) return &png_srgb_color_space();
    return nullptr;
}

Result<bool> ColorProfile::supports_encoding(PixelEncoding encoding) const {
    const bool encoded = encoding == PixelEncoding::Encoded;
    switch (kind()) {
        // With a gamma within 1e-4 of 1, encoded and linear values coincide, so only the linear
        // encodings are accepted.
        case Kind::RGBColorSpace: return encoded ? std::fabs(as_rgb_color_space()->gamma - 1.0f) > 1e-4f : true;
        case Kind::ICC: {
            if (encoded) {
                // An error from is_linear() counts as unsupported here and is not passed on to the
                // caller.
                auto linear = as_icc()->is_linear();
                return linear.ok() && !*linear;
            }
            // Linear and premultiplied values can only be reached through all three curves, the
            // same condition as in can_make_linear_rgb.
            return as_icc()->has_tag("rTRC") && as_icc()->has_tag("gTRC") && as_icc()->has_tag("bTRC");
        }
        case Kind::PNGSRGB: return true;
        case Kind::OkLabA: return encoded;
        case Kind::XYZ:
        case Kind::LMS: return !encoded;
        case Kind::Unmanaged: return true;
    }
    return false;
}

Result<ColorProfileType> ColorProfile::color_profile_type() const {
    switch (kind()) {
        case Kind::RGBColorSpace:
        case Kind::PNGSRGB:
        case Kind::Unmanaged: return ColorProfileType::RGBA;
        case Kind::ICC: return as_icc()->color_profile_type();
        case Kind::OkLabA: return ColorProfileType::OkLabA;
        case Kind::XYZ: return ColorProfileType::XYZA;
        case Kind::LMS: return ColorProfileType::LMSA;
    }
    return ColorProfileType::RGBA;
}

Result<bool> ColorProfile::is_linear() const {
    switch (kind()) {
        case Kind::RGBColorSpace: return std::fabs(as_rgb_color_space()->gamma - 1.0f) < 1e-4f;
        case Kind::ICC: return as_icc()->is_linear();
        case Kind::PNGSRGB: return false;
        // This covers OkLabA and Unmanaged as well as XYZ and LMS.
        default: return true;
    }
}

Result<bool> ColorProfile::can_make_linear_rgb() const {
    switch (kind()) {
        case Kind::RGBColorSpace:
        case Kind::PNGSRGB: return true;
        case Kind::ICC: return as_icc()->has_tag("rTRC") && as_icc()->has_tag("gTRC") && as_icc()->has_tag("bTRC");
        default: return false;
    }
}

// Tries the cheapest comparison that fits the pair: chromaticities, then ICC against
// chromaticities, then ICC against ICC. Whatever matches no case is different, including two
// Unmanaged profiles.
Result<bool> ColorProfile::are_colors_effectively_same(const ColorProfile& a, const ColorProfile& b) {
    if (a.kind() == Kind::PNGSRGB && b.kind() == Kind::PNGSRGB) return true;
    const RGBColorSpace* sa = a.chromaticity_space();
    const RGBColorSpace* sb = b.chromaticity_space();
    if (sa && sb) {
        const auto va = sa->values();
        const auto vb = sb->values();
        for (size_t i = 0; i < va.size(); ++i) {
            // The tolerance applies to each value separately: a white x of 0.3127 matches 0.3200,
            // which is 0.0073 away. The negated test makes NaN count as different.
            if (!(std::fabs(va[i] - vb[i]) < 0.01f)) return false;
        }
        return true;
    }
    if (a.as_icc() && sb) return a.as_icc()->are_colors_effectively_same_rgb(*sb);
    if (b.as_icc() && sa) return b.as_icc()->are_colors_effectively_same_rgb(*sa);
    if (a.as_icc() && b.as_icc()) {
        const ICCProfile& pa = *a.as_icc();
        const ICCProfile& pb = *b.as_icc();
        // IDs decide only when both profiles have one. A zero ID identifies nothing, so otherwise
        // the bytes are compared without the ID fields.
        if (!pa.has_zero_profile_id() && !pb.has_zero_profile_id()) return pa.profile_id() == pb.profile_id();
        return pa.same_bytes_ignoring_id_fields(pb);
    }
    if (a.kind() == b.kind() && (a.kind() == Kind::OkLabA || a.kind() == Kind::XYZ || a.kind() == Kind::LMS)) {
        return true;
    }
    return false;
}

Result<std::array<CurveType, 3>> ColorProfile::linearize_curves() const {
    if (const RGBColorSpace* s = chromaticity_space()) {
        // For PNG sRGB this is 1 / 0.45455, about 2.2.
        const Gamma g{1.0f / s->gamma};
        return std::array<CurveType, 3>{g, g, g};
    }
    if (const ICCProfile* p = as_icc()) {
        std::array<CurveType, 3> out;
        const std::array<std::string_view, 3> sigs = {"rTRC", "gTRC", "bTRC"};
        for (size_t i = 0; i < 3; ++i) {
            std::optional<CurveType> curve;
            // Blue has its own accessor; red and green are read from their tags. A curve that is
            // absent leaves the optional empty and ends in the error below.
            if (i == 2) {
                DL_TRY_ASSIGN(curve, p->b_trc());
            } else {
                DL_TRY_ASSIGN(auto data, p->data_for_tag(sigs[i]));
                if (data) {
                    DL_TRY_ASSIGN(curve, ICCDataType::curve_type(std::move(*data)));
                }
            }
            if (!curve) return Error::ICCProfileCannotBeMadeLinear();
            out[i] = std::move(*curve);
        }
        return out;
    }
    return Error::InternalUnexpected("Tried to linearize curves on a non-linear color profile");
}

// A chromaticity space gives a matrix or an error. An empty optional can come only from an ICC
// profile, so callers must check for it separately.
Result<std::optional<SquareMatrix<3>>> ColorProfile::make_xyz_from_rgb_matrix() const {
    using Out = std::optional<SquareMatrix<3>>;
    if (const RGBColorSpace* s = chromaticity_space()) {
        DL_TRY_ASSIGN(auto m, s->make_xyz_from_rgb_matrix());
        return Out(m);
    }
    if (const ICCProfile* p = as_icc()) return p->make_xyz_from_rgb_matrix();
    return Error::InternalUnexpected("Tried to make xyz from rgb from a non-rgb color profile");
}

Result<std::optional<SquareMatrix<3>>> ColorProfile::make_rgb_from_xyz_matrix() const {
    using Out = std::optional<SquareMatrix<3>>;
    if (!chromaticity_space() && !as_icc()) {
        return Error::InternalUnexpected("Tried to make rgb from xyz from a non-rgb color profile");
    }
    DL_TRY_ASSIGN(auto m, make_xyz_from_rgb_matrix());
    // No matrix is passed on as an empty result, whereas a matrix that exists but is singular is
    // an error.
    if (!m) return Out();
    const auto inv = m->inverse();
    if (!inv) return Error::MatrixNotInvertible();
    return Out(*inv);
}

void ColorProfile::hash(XXH3_state_t* state) const {
    // The index separates variants that carry no data, and also keeps PNG sRGB apart from an RGB
    // space with the same numbers, even though are_colors_effectively_same accepts that pair.
    hash_bytes::write_u64(state, v_.index());
    if (const auto* s = std::get_if<RGBColorSpace>(&v_)) {
        for (float v : s->values()) hash_bytes::write_f32(state, v);
    } else if (const ICCProfile* p = as_icc()) {
        hash_bytes::write_u64(state, 16);
        const auto id = p->has_zero_profile_id() ? compute_icc_profile_id(p->bytes()) : p->profile_id();
        XXH3_128bits_update(state, id.data(), id.size());
    }
}

Result<SquareMatrix<3>> LMS::lms_to_rgb_matrix(const ColorProfile& profile) {
    DL_TRY_ASSIGN(auto rgb_from_xyz, profile.make_rgb_from_xyz_matrix());
    if (!rgb_from_xyz) return Error::CannotMakeRGBtoXYZMatrix();
    DL_TRY_ASSIGN(auto adapt, XYZ::bradford(color_constants::D65, color_constants::D50));
    // Applied from right to left: LMS to XYZ under D65, adaptation to D50, then to the profile's
    // RGB, whose matrix expects XYZ relative to D50.
    return *rgb_from_xyz * (adapt * color_constants::OKLAB_M1_INV);
}

}  // namespace dl
