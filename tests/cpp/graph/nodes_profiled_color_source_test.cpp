// Profiled colour source node kinds: the representation each fixes, values stored as
// given, hex texts, and the spectral sources.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "color/color_representation.h"
#include "color/icc_profile.h"
#include "image/profiled_color.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::run_kind;

// Runs each colour source node on one input and checks the stored numbers together with the colour
// representation attached to them. A shared helper executes the node and unwraps the colour,
// giving null when the run failed. The component sources must pass values through untouched, while
// the hex and spectral ones compute them, so those are compared with worked or tabulated results.
std::shared_ptr<const ProfiledColor> color_of(const GraphNode& node, Type input) {
    Result<Type> r = run_kind(node, {std::move(input)});
    EXPECT_TRUE(r.ok()) << error_text(r);
    if (!r.ok()) return nullptr;
    return *r->as_profiled_color();
}

Type rgba(float r, float g, float b, float a) { return Type::make_r_g_b_a_color(Tuple4f(r, g, b, a)); }

TEST(ProfiledColorSources, RgbaKeepsItsValuesUnderTheKindsRepresentation) {
    struct Case {
        const char* what;
        GraphNode node;
        ICCProfile profile;
        PixelEncoding encoding;
    };
    // The two sRGB kinds share one ICC profile and differ in the pixel encoding alone, so both
    // parts of the representation have to be checked.
    const std::vector<Case> cases = {
            {"sRGB", node::ProfiledColorFromRgbaSrgb{}, ICCProfile::s_rgb(), PixelEncoding::Encoded},
            {"linear sRGB", node::ProfiledColorFromRgbaSrgbLinear{}, ICCProfile::s_rgb(), PixelEncoding::Linear},
            {"P3", node::ProfiledColorFromRgbaP3{}, ICCProfile::display_p3(), PixelEncoding::Encoded},
            {"ACEScg", node::ProfiledColorFromRgbaAcesCg{}, ICCProfile::aces_cg(), PixelEncoding::Linear},
    };
    for (const Case& c : cases) {
        // The inputs lie outside 0 to 1 on purpose, alpha included, so any clamping or conversion
        // would break the exact comparison.
        const auto color = color_of(c.node, rgba(1.5f, -0.2f, 0.5f, 2.0f));
        ASSERT_TRUE(color) << c.what;
        EXPECT_EQ(color->values(), (std::array<float, 4>{1.5f, -0.2f, 0.5f, 2.0f})) << c.what;
        EXPECT_EQ(color->color_representation().color_profile, ColorProfile::icc(c.profile)) << c.what;
        EXPECT_EQ(color->color_representation().pixel_encoding, c.encoding) << c.what;
    }
    // A negative component and an alpha of 4 also survive unchanged.
    const auto xyz = color_of(node::ProfiledColorFromXyzA{}, Type::make_x_y_z_a(Tuple4f(0.2f, 0.3f, -1, 4)));
    EXPECT_EQ(xyz->values(), (std::array<float, 4>{0.2f, 0.3f, -1, 4}));
    EXPECT_EQ(xyz->color_representation(), ColorRepresentation::xyza());
    const auto lab = color_of(node::ProfiledColorFromOkLabA{}, Type::make_ok_lab_a(Tuple4f(0.5f, 0.1f, 0, 1)));
    EXPECT_EQ(lab->color_representation(), ColorRepresentation::oklaba());
    const auto lms = color_of(node::ProfiledColorFromLMSA{}, Type::make_l_m_s_a(Tuple4f(1, 2, 3, 4)));
    EXPECT_EQ(lms->color_representation(), ColorRepresentation::lmsa());
}

TEST(ProfiledColorSources, HexTexts) {
    struct Case {
        std::string text;
        std::array<float, 4> expected;
    };
    // Short forms double each digit, so F80 reads as FF 88 00 and ff88 as FF FF 88 88. Hex 88 is
    // 136 and 80 is 128, each divided by 255. Without alpha digits the alpha is 1. Outer spaces, a
    // missing hash and lower case are accepted.
    const std::vector<Case> good = {
            {"#FF8800", {1.0f, 136.0f / 255.0f, 0.0f, 1.0f}},
            {"F80", {1.0f, 136.0f / 255.0f, 0.0f, 1.0f}},
            {"  #FF880080 ", {1.0f, 136.0f / 255.0f, 0.0f, 128.0f / 255.0f}},
            {"ff88", {1.0f, 1.0f, 136.0f / 255.0f, 136.0f / 255.0f}},
    };
    for (const Case& c : good) {
        const auto color = color_of(node::ProfiledColorFromSrgbHex{}, Type::make_string(c.text));
        ASSERT_TRUE(color) << c.text;
        EXPECT_EQ(color->values(), c.expected) << c.text;
        EXPECT_EQ(color->color_representation().pixel_encoding, PixelEncoding::Encoded);
    }
    // Rejected texts include a doubled hash, a digit count that fits no form, such as five or two,
    // and letters beyond F.
    for (const std::string bad : {"##FF8800", "FF880", "GG8800", "", " #12 "}) {
        // The message repeats the text as it was given, so the spaces around #12 must still be
        // there.
        EXPECT_EQ(error_text(run_kind(node::ProfiledColorFromSrgbHex{}, {Type::make_string(bad)})),
                  "User input error: invalid sRGB hex color: " + bad);
    }
    EXPECT_EQ(error_text(run_kind(node::ProfiledColorFromSrgbHex{}, {Type::make_float(1)})),
              "Invalid input: expected type String");
    // The error calls the type RGBAColor, without the underscores of the C++ maker function.
    EXPECT_EQ(error_text(run_kind(node::ProfiledColorFromRgbaP3{}, {Type::make_float(1)})),
              "Invalid input: expected type RGBAColor");
}

TEST(ProfiledColorSources, SpectralColours) {
    // Wavelengths outside the table give opaque black instead of an error. The value 830.5 is past
    // the end and is not rounded down to 830.
    for (float nm : {359.9f, 830.5f, -5.0f}) {
        const auto c = color_of(node::ProfiledColorFromWavelengthNm{}, Type::make_float(nm));
        EXPECT_EQ(c->values(), (std::array<float, 4>{0, 0, 0, 1})) << nm;
    }
    // The upper end, 830 nm, still belongs to the table, and its entry is used without scaling.
    const auto last = color_of(node::ProfiledColorFromWavelengthNm{}, Type::make_float(830.0f));
    const XYZ table = XYZ::spectrum(830.0f);
    EXPECT_EQ(last->values(), (std::array<float, 4>{table.x, table.y, table.z, 1}));
    // Shows that the last entry is not black, without which the comparison above could not tell an
    // included end from an excluded one.
    EXPECT_GT(table.x, 0.0f);
    for (float kelvin : {2000.0f, 6500.0f, 10000.0f}) {
        const auto c = color_of(node::ProfiledColorBlackbody{}, Type::make_float(kelvin));
        // Index 1 is Y, so blackbody colours are scaled to a luminance of exactly 1 whatever the
        // temperature. Alpha is 1 too.
        EXPECT_EQ(c->values()[1], 1.0f) << kelvin;
        EXPECT_EQ(c->values()[3], 1.0f) << kelvin;
        EXPECT_EQ(c->color_representation(), ColorRepresentation::xyza());
    }
}

}  // namespace
}  // namespace dl
