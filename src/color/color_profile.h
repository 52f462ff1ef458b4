// Colour profiles: which colours the numbers of an image or of one colour stand for,
// and the questions conversion planning asks of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include <xxhash.h>

#include "color/color_space.h"
#include "color/icc_profile.h"
#include "curve/curve_type.h"
#include "kit/result.h"
#include "linalg/matrix.h"

namespace dl {

// How the four values of a pixel are stored.
enum class PixelEncoding : uint8_t {
    Encoded = 0,             // as the profile encodes them; alpha straight
    Linear = 1,              // linear light; alpha straight
    PremultipliedAlpha = 2,  // linear light; colour channels multiplied by alpha
};

// The PNG sRGB space: BT.709 primaries, D65 white, gamma 0.45455. Built once per process.
const RGBColorSpace& png_srgb_color_space();

class ColorProfile {
public:
    // The variants, in index order.
    enum class Kind : uint32_t { RGBColorSpace = 0, ICC = 1, PNGSRGB = 2, OkLabA = 3, XYZ = 4, LMS = 5, Unmanaged = 6 };

    static ColorProfile rgb_color_space(RGBColorSpace space) { return ColorProfile(std::in_place_index<0>, space); }
    static ColorProfile icc(ICCProfile profile) { return ColorProfile(std::in_place_index<1>, std::move(profile)); }
    static ColorProfile png_srgb() { return ColorProfile(std::in_place_index<2>); }
    static ColorProfile oklaba() { return ColorProfile(std::in_place_index<3>); }
    static ColorProfile xyz() { return ColorProfile(std::in_place_index<4>); }
    static ColorProfile lms() { return ColorProfile(std::in_place_index<5>); }
    // Pixel data without colour meaning (masks, the transparent image).
    static ColorProfile unmanaged() { return ColorProfile(std::in_place_index<6>); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const RGBColorSpace* as_rgb_color_space() const { return std::get_if<RGBColorSpace>(&v_); }
    const ICCProfile* as_icc() const { return std::get_if<ICCProfile>(&v_); }

    Result<bool> supports_encoding(PixelEncoding encoding) const;
    Result<ColorProfileType> color_profile_type() const;
    Result<bool> is_linear() const;
    Result<bool> can_make_linear_rgb() const;
    static Result<bool> are_colors_effectively_same(const ColorProfile& a, const ColorProfile& b);
    // Red, green and blue curves from encoded values to linear light.
    Result<std::array<CurveType, 3>> linearize_curves() const;
    // Linear RGB to XYZ relative to D50, and its inverse.
    Result<std::optional<SquareMatrix<3>>> make_xyz_from_rgb_matrix() const;
    Result<std::optional<SquareMatrix<3>>> make_rgb_from_xyz_matrix() const;

    // The variant index (8 bytes), then the chromaticities and gamma of an RGB space or
    // the length 16 and the profile ID of an ICC profile. An ICC profile without a
    // profile ID (every version 2 profile) contributes the ID computed from its bytes, so
    // that different profiles never share a hash.
    void hash(XXH3_state_t* state) const;

    friend bool operator==(const ColorProfile&, const ColorProfile&) = default;

private:
    struct PngSrgbTag {
        friend bool operator==(PngSrgbTag, PngSrgbTag) = default;
    };
    struct OkLabATag {
        friend bool operator==(OkLabATag, OkLabATag) = default;
    };
    struct XyzTag {
        friend bool operator==(XyzTag, XyzTag) = default;
    };
    struct LmsTag {
        friend bool operator==(LmsTag, LmsTag) = default;
    };
    struct UnmanagedTag {
        friend bool operator==(UnmanagedTag, UnmanagedTag) = default;
    };
    using Variant = std::variant<RGBColorSpace, ICCProfile, PngSrgbTag, OkLabATag, XyzTag, LmsTag, UnmanagedTag>;

    template <size_t I, class... Args>
    explicit ColorProfile(std::in_place_index_t<I> index, Args&&... args) : v_(index, std::forward<Args>(args)...) {}
    // The chromaticity space of an RGBColorSpace or PNGSRGB profile.
    const RGBColorSpace* chromaticity_space() const;

    Variant v_;
};

}  // namespace dl
