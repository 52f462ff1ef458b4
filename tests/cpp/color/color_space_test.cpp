/*
 * Checks the colour primitives one by one: white point adaptation, white points from a
 * temperature, the spectrum table, the OkLab matrices, RGB primaries, hex parsing and ICC
 * signatures. Most numeric tests compare float results with double reference values inside a
 * tolerance chosen per test, and use exact equality where the result should be copied, clamped or
 * rejected. Calls that can fail return a result object: tests take its value where success is
 * expected and compare the error text or code where it is not. The tests share only one small
 * comparison helper and may run in any order.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "color/cie1931.h"
#include "color/color_space.h"
#include "kit/error.h"

namespace dl {
namespace {

namespace cc = color_constants;

void expect_xyz_near(XYZ got, std::array<double, 3> want, double tol) {
    EXPECT_NEAR(got.x, want[0], tol);
    EXPECT_NEAR(got.y, want[1], tol);
    EXPECT_NEAR(got.z, want[2], tol);
}

TEST(ColorSpace, BradfordAgreesWithColourScience) {
    // Reference values from colour-science 0.4.7:
    // matrix_chromatic_adaptation_VonKries(D65, D50, transform="Bradford") with the whites
    // (0.31271, 0.32902, 0.35827) and (0.34567, 0.3585, 0.295831) normalised to Y = 1.
    const double want[9] = {1.047852161,   0.0229072278,  -0.0501458535, 0.0295720237, 0.9904667343,
                            -0.0170565005, -0.0092365968, 0.0150461209,  0.7520648355};
    // The nine entries are stored row by row, so index 1 is row 0, column 1. A transposed result
    // would fail here, because 0.0229 and 0.0296 differ by far more than the tolerance.
    const auto m = XYZ::bradford(cc::D65, cc::D50).value();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.m[i], want[i], 2e-6) << i;

    const auto same = XYZ::bradford(cc::D50, cc::D50).value();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(same.m[i], SquareMatrix<3>::identity().m[i], 1e-6) << i;
    // Adapting there and back must cancel. The tolerance is wider than above because the rounding
    // of two matrices and of their product adds up.
    const auto round = XYZ::bradford(cc::D65, cc::D50).value() * XYZ::bradford(cc::D50, cc::D65).value();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(round.m[i], SquareMatrix<3>::identity().m[i], 1e-5) << i;
}

TEST(ColorSpace, WhitepointFromKelvinAgreesWithColourScience) {
    // Reference values from colour-science 0.4.7: xy_to_XYZ(CCT_to_xy_Kang2002(T)).
    const struct {
        float kelvin;
        std::array<double, 3> xyz;
    } cases[] = {{2000, {1.2749754623, 1, 0.1447800913}},
                 {3000, {1.0801742632, 1, 0.3940046516}},
                 {5000, {0.9812422203, 1, 0.8630067135}},
                 {6504, {0.9685730016, 1, 1.1216439843}},
                 {10000, {0.9736126299, 1, 1.4949287299}}};
    for (const auto& c : cases) {
        const XYZ got = XYZ::whitepoint_from_kelvin(c.kelvin, 1.0f);
        // Y is compared exactly: it must be the requested luminance itself, not a value that went
        // through the chromaticity arithmetic.
        EXPECT_EQ(got.y, 1.0f);
        expect_xyz_near(got, c.xyz, 1e-4);
    }
    // Temperatures outside 1667 to 25000 are clamped to the nearer end, so 1000 gives exactly the
    // same white point as 1667.
    EXPECT_EQ(XYZ::whitepoint_from_kelvin(1000, 1), XYZ::whitepoint_from_kelvin(1667, 1));
    EXPECT_EQ(XYZ::whitepoint_from_kelvin(30000, 1), XYZ::whitepoint_from_kelvin(25000, 1));
    EXPECT_EQ(XYZ::whitepoint_from_kelvin(5000, 2).y, 2.0f);
    // The range boundaries belong to the lower rows: no jump just above 2222 and 4000.
    for (float t : {2222.0f, 4000.0f}) {
        const XYZ at = XYZ::whitepoint_from_kelvin(t, 1);
        // nextafter gives the smallest float above the boundary, which already selects the next
        // row of the fit. The two polynomials do not meet exactly, hence a tolerance of 2e-3 and
        // not equality.
        const XYZ above = XYZ::whitepoint_from_kelvin(std::nextafter(t, 1e9f), 1);
        EXPECT_NEAR(at.x, above.x, 2e-3);
    }
}

TEST(ColorSpace, BlackbodyAgreesWithColourScience) {
    // Reference values from colour-science 0.4.7: sd_to_XYZ(sd_blackbody(T, 360..830 nm
    // at 1 nm, c1 = 2*pi*h*c^2, c2 = h*c/k from the exact SI h, c, k), CIE 1931 2°
    // observer, method="Integration"), normalised to Y = 1.
    const struct {
        float kelvin;
        std::array<double, 3> xyz;
    } cases[] = {{2856, {1.09843905, 1, 0.3559806}},
                 {5000, {0.98149397, 1, 0.86258204}},
                 {6500, {0.96878387, 1, 1.12118072}}};
    for (const auto& c : cases) {
        const XYZ got = XYZ::blackbody(c.kelvin);
        EXPECT_EQ(got.y, 1.0f);
        expect_xyz_near(got, c.xyz, 1e-5);
    }
}

TEST(ColorSpace, Spectrum) {
    // Wavelengths outside 360 to 830 give black, with both ends included in the range. NaN must
    // give black as well and never reach the table index.
    EXPECT_EQ(XYZ::spectrum(359.9f), (XYZ{0, 0, 0}));
    EXPECT_EQ(XYZ::spectrum(830.1f), (XYZ{0, 0, 0}));
    EXPECT_EQ(XYZ::spectrum(std::nanf("")), (XYZ{0, 0, 0}));
    EXPECT_EQ(XYZ::spectrum(830.0f), (XYZ{0.000001251141f, 0.00000045181f, 0.0f}));
    EXPECT_EQ(XYZ::spectrum(360.0f), (XYZ{0.0001299f, 0.000003917f, 0.0006061f}));
    // 555.5 lies midway between two table rows. With one row per nanometre from 360, row 195 is
    // 555 nm and row 196 is 556 nm, so the result is their mean.
    const XYZ half = XYZ::spectrum(555.5f);
    const auto& a = CIE1931_2DEG_CMF[195];
    const auto& b = CIE1931_2DEG_CMF[196];
    EXPECT_EQ(a[0], 0.5120501);
    EXPECT_FLOAT_EQ(half.x, static_cast<float>((a[0] + b[0]) / 2));
    EXPECT_FLOAT_EQ(half.y, static_cast<float>((a[1] + b[1]) / 2));
}

TEST(ColorSpace, OkLabOfXyzAgreesWithColourScience) {
    // Reference values from colour-science 0.4.7: XYZ_to_Oklab of the D50-relative XYZ
    // adapted to D65 with the Bradford matrix of the same whites.
    const struct {
        std::array<float, 3> xyz;
        std::array<double, 3> lab;
    } cases[] = {{{0.9642f, 1.0f, 0.8249f}, {0.99999363734, -3.8436777380e-05, -3.5804587782e-05}},
                 {{0.2f, 0.3f, 0.1f}, {0.6547452974, -0.1140682616, 0.0856781031}},
                 {{0.5f, 0.2f, 0.7f}, {0.6409579943, 0.3157060453, -0.203091312}}};
    const auto to_lms = LMS::xyz_to_lms_matrix().value();
    const auto to_xyz = LMS::lms_to_xyz_matrix().value();
    for (const auto& c : cases) {
        // The order matters: matrix to LMS, cube root per channel, then the second matrix. The way
        // back applies the inverses in reverse order, and cubing keeps the sign as cbrt does.
        auto lms = apply_matrix(to_lms, c.xyz);
        for (float& v : lms) v = std::cbrt(v);
        const auto lab = apply_matrix(cc::OKLAB_M2, lms);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(lab[i], c.lab[i], 2e-5) << i;
        // And back.
        auto lms2 = apply_matrix(cc::OKLAB_M2_INV, lab);
        for (float& v : lms2) v = v * v * v;
        const auto xyz = apply_matrix(to_xyz, lms2);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], c.xyz[i], 1e-4) << i;
    }
}

TEST(ColorSpace, RgbSpaceMatrixMapsWhiteToD50) {
    // The values are the x, y pairs of red, green, blue and white, then the gamma. The first space
    // has a D65 white and the second a D50 white, so only the first needs a real adaptation.
    const RGBColorSpace srgb{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f, 0.45455f};
    const RGBColorSpace wide{0.7347f, 0.2653f, 0.1152f, 0.8264f, 0.1566f, 0.0177f, 0.3457f, 0.3585f, 1.0f};
    for (const auto& s : {srgb, wide}) {
        const auto m = s.make_xyz_from_rgb_matrix().value();
        // RGB (1, 1, 1) adds up the three columns of the matrix, which gives the XYZ of the
        // space's white after adaptation.
        const auto w = apply_matrix(m, {1, 1, 1});
        EXPECT_NEAR(w[0], 0.9642, 2e-4);
        EXPECT_NEAR(w[1], 1.0, 2e-4);
        EXPECT_NEAR(w[2], 0.8252, 2e-4);
    }
    // sRGB primaries adapted to D50 land on the ICC sRGB colorants.
    const auto m = srgb.make_xyz_from_rgb_matrix().value();
    EXPECT_NEAR(m(0, 0), 0.436066, 2e-4);
    EXPECT_NEAR(m(1, 1), 0.716873, 2e-4);
    EXPECT_NEAR(m(2, 2), 0.714096, 2e-4);

    RGBColorSpace singular = srgb;
    // With green equal to red, two columns of the primaries matrix are the same and its
    // determinant is zero. The failure must come back as an error, not as infinities.
    singular.green_x = singular.red_x;
    singular.green_y = singular.red_y;
    EXPECT_EQ(singular.make_xyz_from_rgb_matrix().error().to_string(), "Matrix is not invertible");
}

TEST(ColorSpace, HexColours) {
    // Short forms repeat each digit, so F becomes FF, and a missing alpha means opaque.
    EXPECT_EQ(RGBA::from_hex("#FFF"), (RGBA{1, 1, 1, 1}));
    const float h = 128.0f / 255.0f;
    // The leading # is optional, and blanks around the digits are trimmed, including the non-ASCII
    // space U+3000. 0x80 is 128, so each channel is 128 / 255.
    EXPECT_EQ(RGBA::from_hex(" \t80808080\u3000 "), (RGBA{h, h, h, h}));
    EXPECT_EQ(RGBA::from_hex("#0000ff80"), (RGBA{0, 0, 1, h}));
    EXPECT_EQ(RGBA::from_hex("8"), std::nullopt);
    EXPECT_EQ(RGBA::from_hex("#8888"), (RGBA{136 / 255.0f, 136 / 255.0f, 136 / 255.0f, 136 / 255.0f}));
    // Signs, 0x prefixes, a second # and inner blanks are refused, as a lenient number parser
    // might not do. The é case takes four bytes in UTF-8, so a length check on bytes alone would
    // accept it as four digits.
    for (const char* bad : {"##fff", "fff0f", "+fff", "0xfff", "", "#", "ff\u00e9", "#ff ff"}) {
        EXPECT_EQ(RGBA::from_hex(bad), std::nullopt) << bad;
    }
}

TEST(ColorSpace, Signatures) {
    const uint8_t ycbr[] = {'Y', 'C', 'b', 'r'};
    EXPECT_EQ(*color_space_from_signature(ycbr), ColorSpace::YCbCr);
    const uint8_t rgb_lower[] = {'r', 'g', 'b', ' '};
    EXPECT_EQ(color_space_from_signature(rgb_lower).error().to_string(), "Unknown color space: rgb ");
    // 0xFF cannot occur in UTF-8, so the message shows U+FFFD, the bytes EF BF BD, in its place.
    // The expected literal is split because a B right after \xBD would be read as another hex
    // digit.
    const uint8_t invalid[] = {'R', 0xFF, 'B', ' '};
    EXPECT_EQ(color_space_from_signature(invalid).error().to_string(),
              "Unknown color space: R\xEF\xBF\xBD"
              "B ");
    // A signature shorter than four bytes is reported as an unknown colour space.
    const uint8_t short_sig[] = {'R', 'G', 'B'};
    EXPECT_EQ(color_space_from_signature(short_sig).error().code(), ErrorCode::UnknownColorSpace);
    EXPECT_EQ(color_space_name(ColorSpace::Lab), "Lab");
}

}  // namespace
}  // namespace dl
