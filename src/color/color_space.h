// Plain colour values and the colorimetry the rest of colour management rests on:
// XYZ (white points, monochromatic and black-body light, Bradford adaptation), the LMS
// matrices of OkLab, RGB spaces given by chromaticities, hexadecimal colours and the
// data colour space signature of an ICC profile.
//
// Matrices are SquareMatrix<3> stored by rows and applied to column vectors. XYZ that
// serves as the profile connection space is relative to D50; OkLab's LMS to D65.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <xxhash.h>

#include "kit/result.h"
#include "linalg/matrix.h"

namespace dl {

class ColorProfile;

struct XYZ {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    // White point of a colour temperature (Kim et al. cubic spline of the Planckian
    // locus), scaled to luminance `luminance`.
    static XYZ whitepoint_from_kelvin(float kelvin, float luminance);
    // Bradford adaptation from XYZ under `source` white to XYZ under `destination` white.
    static Result<SquareMatrix<3>> bradford(XYZ source, XYZ destination);
    // Monochromatic light of a wavelength in nanometres (zero outside 360..830 nm).
    static XYZ spectrum(float nanometres);
    // Black-body light of a temperature in kelvin, normalised to Y = 1.
    static XYZ blackbody(float kelvin);

    friend bool operator==(const XYZ&, const XYZ&) = default;
};

struct XYZA {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float alpha = 1.0f;

    void hash(XXH3_state_t* state) const;
    friend bool operator==(const XYZA&, const XYZA&) = default;
};

struct RGBA {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
    float alpha = 1.0f;

    // "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa" (the "#" optional, blanks around
    // allowed); none for any other text.
    static std::optional<RGBA> from_hex(std::string_view text);
    void hash(XXH3_state_t* state) const;
    friend bool operator==(const RGBA&, const RGBA&) = default;
};

// The home of the fixed matrices of OkLab's LMS cone space.
struct LMS {
    // XYZ relative to D50 to LMS: M1 · Bradford(D50 → D65).
    static Result<SquareMatrix<3>> xyz_to_lms_matrix();
    // LMS to XYZ relative to D50: Bradford(D65 → D50) · M1⁻¹.
    static Result<SquareMatrix<3>> lms_to_xyz_matrix();
    // LMS to the linear RGB of a colour profile (defined with the colour profiles).
    static Result<SquareMatrix<3>> lms_to_rgb_matrix(const ColorProfile& profile);
};

// An RGB space given by CIE 1931 xy chromaticities and the encoding gamma (as a PNG
// gAMA chunk states it: 0.45455 for values encoded for a 2.2 display).
struct RGBColorSpace {
    float red_x = 0.0f, red_y = 0.0f;
    float green_x = 0.0f, green_y = 0.0f;
    float blue_x = 0.0f, blue_y = 0.0f;
    float white_x = 0.0f, white_y = 0.0f;
    float gamma = 1.0f;

    // Linear RGB to XYZ relative to D50.
    Result<SquareMatrix<3>> make_xyz_from_rgb_matrix() const;
    std::array<float, 9> values() const {
        return {red_x, red_y, green_x, green_y, blue_x, blue_y, white_x, white_y, gamma};
    }
    friend bool operator==(const RGBColorSpace&, const RGBColorSpace&) = default;
};

// The data colour space of an ICC profile, by its four-byte header signature.
enum class ColorSpace : uint8_t {
    XYZ = 0,    // "XYZ "
    Lab = 1,    // "Lab "
    Luv = 2,    // "Luv "
    YCbCr = 3,  // "YCbr"
    Yxy = 4,    // "Yxy "
    Rgb = 5,    // "RGB "
    Gray = 6,   // "GRAY"
    Hsv = 7,    // "HSV "
    Hls = 8,    // "HLS "
    Cmyk = 9,   // "CMYK"
    Cmy = 10,   // "CMY "
};

// Exactly one of the eleven signatures (case-sensitive, blanks included), else
// UnknownColorSpace with the bytes as lossy UTF-8.
Result<ColorSpace> color_space_from_signature(std::span<const uint8_t> bytes);
// The variant's name, which is also its display text ("Lab").
std::string_view color_space_name(ColorSpace space);

// Constants.
namespace color_constants {
// White points as chromaticity triples x, y, z.
inline constexpr XYZ D65{0.31271f, 0.32902f, 0.35827f};
inline constexpr XYZ D50{0.34567f, 0.3585f, 0.295831f};
// Bradford cone response matrix.
inline constexpr SquareMatrix<3> BRADFORD{
        {0.8951f, 0.2664f, -0.1614f, -0.7502f, 1.7135f, 0.0367f, 0.0389f, -0.0685f, 1.0296f}};
// OkLab M1 (XYZ relative to D65 to LMS) and its stored inverse.
inline constexpr SquareMatrix<3> OKLAB_M1{{0.8189330101f, 0.3618667424f, -0.1288597137f, 0.0329845436f, 0.9293118715f,
                                           0.0361456387f, 0.0482003018f, 0.2643662691f, 0.6338517070f}};
inline constexpr SquareMatrix<3> OKLAB_M1_INV{{1.227013826f, -0.5577999949f, 0.2812561393f, -0.04058017582f,
                                               1.112256885f, -0.07167667896f, -0.07638128847f, -0.421481967f,
                                               1.586163163f}};
// OkLab M2 (cube-rooted LMS to Lab) and its stored inverse.
inline constexpr SquareMatrix<3> OKLAB_M2{{0.21045426f, 0.7936178f, -0.004072047f, 1.9779985f, -2.4285922f, 0.4505937f,
                                           0.025904037f, 0.78277177f, -0.80867577f}};
inline constexpr SquareMatrix<3> OKLAB_M2_INV{
        {1.0f, 0.39633778f, 0.21580374f, 0.99999994f, -0.10556134f, -0.06385417f, 1.0f, -0.08948417f, -1.2914854f}};
// Black-body physical constants (exact SI values).
inline constexpr double HC = 1.9864458571489286e-25;       // J·m
inline constexpr double TWO_HC2 = 1.1910429723971884e-16;  // W·m²
inline constexpr double BOLTZMANN = 1.380649e-23;          // J/K
}  // namespace color_constants

// M · v for a 3x3 matrix and a column vector, each row summed left to right.
std::array<float, 3> apply_matrix(const SquareMatrix<3>& m, std::array<float, 3> v);

}  // namespace dl
