/*
 * Does the numeric groundwork for colour spaces: white points, spectra, chromatic adaptation, hex
 * parsing and the matrices between RGB, XYZ and LMS. XYZ is kept relative to D50 between these
 * matrices, so those involving a space with another white include a Bradford adaptation. The
 * matrices act on column vectors, so in a product the rightmost factor applies first. Spectral and
 * blackbody colours are both drawn from the CIE 1931 table.
 */
#include "color/color_space.h"

#include <cmath>
#include <cstring>

#include "color/cie1931.h"
#include "color/text_util.h"
#include "kit/error.h"
#include "kit/strings.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace cc = color_constants;

std::array<float, 3> apply_matrix(const SquareMatrix<3>& m, std::array<float, 3> v) {
    std::array<float, 3> out;
    for (size_t i = 0; i < 3; ++i) out[i] = (m(i, 0) * v[0] + m(i, 1) * v[1]) + m(i, 2) * v[2];
    return out;
}

// ---------------------------------------------------------------------------
// XYZ

XYZ XYZ::whitepoint_from_kelvin(float kelvin, float luminance) {
    float t = kelvin;
    // The polynomials below are fitted to 1667..25000 K, so temperatures outside take the colour
    // of the nearest limit.
    if (t < 1667.0f) t = 1667.0f;
    if (t > 25000.0f) t = 25000.0f;
    const float t2 = t * t;
    const float t3 = t2 * t;
    float x;
    // x is a cubic in 1/t and y a cubic in x, with coefficients chosen by temperature range. For
    // example, 6500 K takes the last branch of both and gives x of about 0.3135 and y of about
    // 0.3237.
    if (t <= 4000.0f) {
        x = ((-2.661239e8f / t3 + -234358.0f / t2) + 877.6956f / t) + 0.179910f;
    } else {
        x = ((-3.0258469e9f / t3 + 2.1070379e6f / t2) + 222.6347f / t) + 0.240390f;
    }
    const float x2 = x * x;
    const float x3 = x2 * x;
    float y;
    if (t <= 2222.0f) {
        y = ((-1.1063814f * x3 + -1.3481102f * x2) + 2.18555832f * x) + -0.20219683f;
    } else if (t <= 4000.0f) {
        y = ((-0.9549476f * x3 + -1.37418593f * x2) + 2.09137015f * x) + -0.16748867f;
    } else {
        y = ((3.0817580f * x3 + -5.87338670f * x2) + 3.75112997f * x) + -0.37001483f;
    }
    if (y == 0.0f) return {0.0f, 0.0f, 0.0f};
    // Converts chromaticity to XYZ, scaled so that Y equals the requested luminance.
    return {luminance * x / y, luminance, luminance * ((1.0f - x) - y) / y};
}

// Scales each cone response by the ratio of destination to source white. The result maps the
// source white onto the destination white when both have the same Y.
Result<SquareMatrix<3>> XYZ::bradford(XYZ source, XYZ destination) {
    const auto inv = cc::BRADFORD.inverse();
    if (!inv) return Error::MatrixNotInvertible();
    auto cone = [](XYZ w) {
        // Dividing by Y first removes the luminance of the white, so only its chromaticity affects
        // the adaptation.
        const float x = w.x / w.y, y = w.y / w.y, z = w.z / w.y;
        const float rho = (0.8951f * x + 0.2664f * y) - 0.1614f * z;
        const float gamma = (1.7135f * y - 0.7502f * x) + 0.0367f * z;
        const float beta = (0.0389f * x - 0.0685f * y) + 1.0296f * z;
        return std::array<float, 3>{rho, gamma, beta};
    };
    const auto s = cone(source);
    const auto d = cone(destination);
    SquareMatrix<3> diag;
    diag(0, 0) = d[0] / s[0];
    diag(1, 1) = d[1] / s[1];
    diag(2, 2) = d[2] / s[2];
    return (*inv * diag) * cc::BRADFORD;
}

XYZ XYZ::spectrum(float nanometres) {
    // Written as a negated range test so that NaN also returns black.
    if (!(nanometres >= 360.0f && nanometres <= 830.0f)) return {0.0f, 0.0f, 0.0f};
    const double lambda = nanometres;
    const double fl = std::floor(lambda);
    const size_t i = static_cast<size_t>(fl) - 360;
    // At 830 nm, i is already the last row, 470, so next stays there too. At 555.5 nm the rows are
    // 195 and 196, blended with f = 0.5.
    const size_t next = i + 1 < 470 ? i + 1 : 470;
    const double f = lambda - fl;
    const auto& a = CIE1931_2DEG_CMF[i];
    const auto& b = CIE1931_2DEG_CMF[next];
    return {static_cast<float>(a[0] + (b[0] - a[0]) * f), static_cast<float>(a[1] + (b[1] - a[1]) * f),
            static_cast<float>(a[2] + (b[2] - a[2]) * f)};
}

XYZ XYZ::blackbody(float kelvin) {
    const double t = kelvin;
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (size_t i = 0; i < CIE1931_2DEG_CMF.size(); ++i) {
        const double lm = static_cast<double>(360 + i) * 1e-9;
        const double lm5 = lm * lm * lm * lm * lm;
        // Planck's law with the wavelength in metres. expm1 keeps precision when the exponent is
        // small, as at very high temperatures.
        const double b = (cc::TWO_HC2 / lm5) / std::expm1(cc::HC / (lm * cc::BOLTZMANN * t));
        sx += b * CIE1931_2DEG_CMF[i][0];
        sy += b * CIE1931_2DEG_CMF[i][1];
        sz += b * CIE1931_2DEG_CMF[i][2];
    }
    // Dividing by the Y sum sets Y to 1 and cancels the 1 nm step and any constant factor in the
    // radiance.
    return {static_cast<float>(sx / sy), 1.0f, static_cast<float>(sz / sy)};
}

void XYZA::hash(XXH3_state_t* state) const {
    hash_bytes::write_f32(state, x);
    hash_bytes::write_f32(state, y);
    hash_bytes::write_f32(state, z);
    hash_bytes::write_f32(state, alpha);
}

// ---------------------------------------------------------------------------
// RGBA

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<RGBA> RGBA::from_hex(std::string_view text) {
    std::string_view s = trim_unicode_white_space(text);
    if (!s.empty() && s.front() == '#') s.remove_prefix(1);
    // Checking every digit first means the arithmetic below never sees the -1 that hex_value
    // returns for other characters.
    for (char c : s) {
        if (hex_value(c) < 0) return std::nullopt;
    }
    // Alpha starts at 255, so three- and six-digit forms are opaque.
    std::array<int, 4> bytes{0, 0, 0, 255};
    if (s.size() == 3 || s.size() == 4) {
        // Multiplying by 17 repeats the digit: 38f becomes 51, 136, 255, the same as 3388ff.
        for (size_t i = 0; i < s.size(); ++i) bytes[i] = hex_value(s[i]) * 17;
    } else if (s.size() == 6 || s.size() == 8) {
        for (size_t i = 0; i < s.size() / 2; ++i) bytes[i] = hex_value(s[2 * i]) * 16 + hex_value(s[2 * i + 1]);
    } else {
        return std::nullopt;
    }
    return RGBA{static_cast<float>(bytes[0]) / 255.0f, static_cast<float>(bytes[1]) / 255.0f,
                static_cast<float>(bytes[2]) / 255.0f, static_cast<float>(bytes[3]) / 255.0f};
}

void RGBA::hash(XXH3_state_t* state) const {
    hash_bytes::write_f32(state, red);
    hash_bytes::write_f32(state, green);
    hash_bytes::write_f32(state, blue);
    hash_bytes::write_f32(state, alpha);
}

// ---------------------------------------------------------------------------
// LMS

Result<SquareMatrix<3>> LMS::xyz_to_lms_matrix() {
    // OKLAB_M1 expects XYZ relative to D65, so the D50 values are adapted before it applies.
    // lms_to_xyz_matrix undoes the two steps in reverse order.
    DL_TRY_ASSIGN(auto adapt, XYZ::bradford(cc::D50, cc::D65));
    return cc::OKLAB_M1 * adapt;
}

Result<SquareMatrix<3>> LMS::lms_to_xyz_matrix() {
    DL_TRY_ASSIGN(auto adapt, XYZ::bradford(cc::D65, cc::D50));
    return adapt * cc::OKLAB_M1_INV;
}

// ---------------------------------------------------------------------------
// RGBColorSpace

Result<SquareMatrix<3>> RGBColorSpace::make_xyz_from_rgb_matrix() const {
    auto xyz_of = [](float x, float y) -> std::array<float, 3> {
        // A primary with y = 0 becomes a zero column, which makes the matrix singular and ends in
        // MatrixNotInvertible instead of a division by zero.
        if (y == 0.0f) return {0.0f, 0.0f, 0.0f};
        return {x / y, 1.0f, ((1.0f - x) - y) / y};
    };
    const auto r = xyz_of(red_x, red_y);
    const auto g = xyz_of(green_x, green_y);
    const auto b = xyz_of(blue_x, blue_y);
    SquareMatrix<3> p;
    for (size_t i = 0; i < 3; ++i) {
        p(i, 0) = r[i];
        p(i, 1) = g[i];
        p(i, 2) = b[i];
    }
    const auto p_inv = p.inverse();
    if (!p_inv) return Error::MatrixNotInvertible();
    const auto w = xyz_of(white_x, white_y);
    // Solves p * s = w for the strength of each primary. Scaling the columns by s makes RGB (1, 1,
    // 1) land exactly on the white point, up to rounding.
    const auto s = apply_matrix(*p_inv, w);
    SquareMatrix<3> m;
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) m(i, j) = p(i, j) * s[j];
    }
    // Up to here the matrix is relative to the space's own white; this moves it to D50.
    DL_TRY_ASSIGN(auto adapt, XYZ::bradford(XYZ{w[0], w[1], w[2]}, cc::D50));
    return adapt * m;
}

// ---------------------------------------------------------------------------
// ColorSpace

namespace {
// The position in this array is cast to ColorSpace and also indexes kNames, so both arrays and the
// enum must keep the same order. Trailing spaces are part of the four-byte signatures.
constexpr std::array<std::string_view, 11> kSignatures = {"XYZ ", "Lab ", "Luv ", "YCbr", "Yxy ", "RGB ",
                                                          "GRAY", "HSV ", "HLS ", "CMYK", "CMY "};
constexpr std::array<std::string_view, 11> kNames = {"XYZ",  "Lab", "Luv", "YCbCr", "Yxy", "Rgb",
                                                     "Gray", "Hsv", "Hls", "Cmyk",  "Cmy"};
}  // namespace

Result<ColorSpace> color_space_from_signature(std::span<const uint8_t> bytes) {
    if (bytes.size() == 4) {
        const std::string_view sig(reinterpret_cast<const char*>(bytes.data()), 4);
        for (size_t i = 0; i < kSignatures.size(); ++i) {
            if (sig == kSignatures[i]) return static_cast<ColorSpace>(i);
        }
    }
    // Reached for an unknown signature and for input that is not four bytes long. The bytes may
    // not be valid text, hence the lossy conversion for the message.
    return Error::UnknownColorSpace(color_text::utf8_lossy(bytes));
}

// at() throws std::out_of_range for a value outside the eleven names.
std::string_view color_space_name(ColorSpace space) { return kNames.at(static_cast<size_t>(space)); }

}  // namespace dl
