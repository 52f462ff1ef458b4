// Planned conversions, evaluated on the CPU, against LittleCMS and colour-science.
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "color/conversion_planning.h"
#include "icc_fixtures.h"

namespace dl {
namespace {

using namespace dl::test;
using PE = PixelEncoding;

// Stated tolerances: 2e-3 on encoded RGB values in 0..1 (the sRGB tone curve is a
// 1024-sample table that both sides interpolate and invert in their own way), 1e-4 on
// XYZ through lookup tables whose contents are linear within each cell.
constexpr double kRgbTolerance = 2e-3;
constexpr double kXyzTolerance = 1e-4;

// Owns one LittleCMS profile handle and closes it on destruction. A handle must have a single
// owner, so objects are built in place. The handle is null when the bytes could not be opened as a
// profile.
struct LcmsProfile {
    cmsHPROFILE h;
    // LittleCMS copies the memory block it is given, so the vector may be a temporary and need not
    // outlive the profile.
    explicit LcmsProfile(const std::vector<uint8_t>& bytes)
        : h(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()))) {}
    explicit LcmsProfile(cmsHPROFILE handle) : h(handle) {}
    ~LcmsProfile() {
        if (h) cmsCloseProfile(h);
    }
};

// Converts one pixel with LittleCMS. The input must hold as many doubles as its format has
// channels, three for RGB and four for CMYK, and the output format must have three. If no
// transform can be made, the test is marked as failed and zeros are returned, so the caller can go
// on.
std::array<double, 3> lcms_transform(cmsHPROFILE in, cmsUInt32Number in_format, cmsHPROFILE out,
                                     cmsUInt32Number out_format, const double* input) {
    cmsHTRANSFORM t =
            cmsCreateTransform(in, in_format, out, out_format, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    EXPECT_NE(t, nullptr);
    std::array<double, 3> result{};
    if (t) {
        cmsDoTransform(t, input, result.data(), 1);
        cmsDeleteTransform(t);
    }
    return result;
}

// Plans a conversion from one representation to another and runs it on one colour. The plan starts
// from a source recipe that does nothing yet. The result is cast to the recorded kind because that
// is the type that can be evaluated on the CPU. Colours have four channels, the last being alpha
// or, for CMYK, black.
std::array<float, 4> planned(const ColorRepresentation& from, const ColorRepresentation& to, std::array<float, 4> v) {
    auto out = color_convert_if_needed(RecordedColorRecipe::source(from), to);
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    auto recorded = std::dynamic_pointer_cast<const RecordedColorRecipe>(out.value());
    auto value = recorded->cpu_evaluate(v);
    EXPECT_TRUE(value.ok()) << value.error().to_string();
    return value.value();
}

ColorRepresentation encoded(const ICCProfile& p) {
    return ColorRepresentation::create(ColorProfile::icc(p), PE::Encoded).value();
}

// No channel is at 0 or 1. The fourth colour lies wholly below 0.04045, in the straight part of
// the sRGB curve, and the last is neutral.
const std::array<std::array<float, 3>, 5> kColours = {{
        {0.2f, 0.5f, 0.7f},
        {0.55f, 0.45f, 0.35f},
        {0.9f, 0.8f, 0.75f},
        {0.03f, 0.02f, 0.04f},
        {0.5f, 0.5f, 0.5f},
}};

TEST(ConversionOracle, MatrixShaperProfilesAgreeWithLittleCms) {
    const struct {
        const char* name;
        // Function pointers let the table name the profiles without building them; each pair is
        // built inside its own loop pass.
        ICCProfile (*from)();
        ICCProfile (*to)();
    } pairs[] = {
            {"sRGB to Display P3", &ICCProfile::s_rgb, &ICCProfile::display_p3},
            {"Display P3 to sRGB", &ICCProfile::display_p3, &ICCProfile::s_rgb},
            {"sRGB to BT.2020", &ICCProfile::s_rgb, &ICCProfile::bt_2020},
            {"BT.709 to Display P3", &ICCProfile::bt_709, &ICCProfile::display_p3},
            {"BT.709 to BT.2020", &ICCProfile::bt_709, &ICCProfile::bt_2020},
            {"BT.2020 to Display P3", &ICCProfile::bt_2020, &ICCProfile::display_p3},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const ICCProfile from = pair.from(), to = pair.to();
        // Both handles stay open for all colours of the pair, while a new transform is made and
        // freed for each colour.
        LcmsProfile in(from.bytes()), out(to.bytes());
        for (const auto& c : kColours) {
            const double input[3] = {c[0], c[1], c[2]};
            const auto want = lcms_transform(in.h, TYPE_RGB_DBL, out.h, TYPE_RGB_DBL, input);
            const auto got = planned(encoded(from), encoded(to), {c[0], c[1], c[2], 1.0f});
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], kRgbTolerance) << c[0] << " channel " << i;
            // Alpha takes no part in a colour conversion, so it must come back exactly, without a
            // tolerance.
            EXPECT_EQ(got[3], 1.0f);
        }
    }
}

TEST(ConversionOracle, LinearAcesToXyzAgreesWithLittleCms) {
    const ICCProfile aces = ICCProfile::aces_cg();
    LcmsProfile in(aces.bytes()), xyz(cmsCreateXYZProfile());
    // This profile is accepted only with linear values, so the encoded helper cannot be used here.
    const auto linear = ColorRepresentation::create(ColorProfile::icc(aces), PE::Linear).value();
    for (const auto& c : kColours) {
        const double input[3] = {c[0], c[1], c[2]};
        const auto want = lcms_transform(in.h, TYPE_RGB_DBL, xyz.h, TYPE_XYZ_DBL, input);
        const auto got = planned(linear, ColorRepresentation::xyza(), {c[0], c[1], c[2], 1.0f});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], kXyzTolerance) << i;
    }
}

// A CMYK printer profile with a lut16 A2B0 to an XYZ PCS: input curves, a 4-D grid whose
// contents are linear in c, m, y, k, and output curves.
std::vector<uint8_t> cmyk_lut16_profile() {
    // There are 256 samples per input curve and 3 grid points per ink, so the grid has 3 * 3 * 3 *
    // 3 = 81 nodes of three values each.
    const int n_in = 256, g = 3;
    std::vector<uint16_t> inputs;
    for (int ch = 0; ch < 4; ++ch) {
        // The four inks get the exponents 1.0, 1.3, 1.6 and 1.9. As no two are equal, curves
        // assigned to the wrong ink would show up in the result.
        const double gamma = 1.0 + 0.3 * ch;
        for (int i = 0; i < n_in; ++i) {
            inputs.push_back(static_cast<uint16_t>(std::lround(std::pow(i / 255.0, gamma) * 65535.0)));
        }
    }
    std::vector<uint16_t> clut;
    // The nesting sets the order of the table: in an ICC grid the first channel varies slowest and
    // the last fastest, so black must be the innermost loop.
    for (int c = 0; c < g; ++c) {
        for (int m = 0; m < g; ++m) {
            for (int y = 0; y < g; ++y) {
                for (int k = 0; k < g; ++k) {
                    const double C = c / 2.0, M = m / 2.0, Y = y / 2.0, K = k / 2.0;
                    // No ink gives the D50 white. Full ink on all four gives X = 0.0642, Y = 0.05
                    // and Z = 0.0049, so nothing goes below zero and the unsigned cast cannot
                    // wrap.
                    const double X = 0.9642 - 0.5 * C - 0.2 * M - 0.05 * Y - 0.15 * K;
                    const double Yv = 1.0 - 0.25 * C - 0.5 * M - 0.1 * Y - 0.1 * K;
                    const double Z = 0.8249 - 0.1 * C - 0.1 * M - 0.6 * Y - 0.02 * K;
                    // In 16-bit XYZ, 1.0 is stored as 32768, so the largest value here, Y = 1,
                    // fits with room to spare.
                    for (double v : {X, Yv, Z}) clut.push_back(static_cast<uint16_t>(std::lround(v * 32768.0)));
                }
            }
        }
    }
    std::vector<uint16_t> outputs;
    for (int ch = 0; ch < 3; ++ch) {
        // Two samples, 0 and 65535, make each output curve a straight line that changes nothing.
        for (int i = 0; i < 2; ++i) outputs.push_back(static_cast<uint16_t>(i * 65535));
    }
    ProfileSpec spec;
    spec.device_class = "prtr";
    spec.color_space = "CMYK";
    spec.version = 2;
    spec.tags = {{"desc", desc_tag_raw({'c', 'm', 'y', 'k', 0})},
                 {"wtpt", xyz_tag(0.9642, 1.0, 0.8249)},
                 {"A2B0", lut16_tag(4, 3, g, n_in, 2, inputs, clut, outputs)}};
    return build_profile(spec);
}

TEST(ConversionOracle, Lut16CmykToXyzAgreesWithLittleCms) {
    const auto bytes = cmyk_lut16_profile();
    LcmsProfile in(bytes), xyz(cmsCreateXYZProfile());
    // Stops here if LittleCMS refuses the built profile, since the transforms below need a valid
    // handle.
    ASSERT_NE(in.h, nullptr);
    const auto cmyk = encoded(ICCProfile::create(bytes).value());
    // These are bare paper, full ink on every channel and two mixes that mostly fall between grid
    // points, so that interpolation is tested as well as the nodes.
    const std::array<std::array<float, 4>, 4> inks = {
            {{0, 0, 0, 0}, {0.2f, 0.4f, 0.6f, 0.1f}, {1, 1, 1, 1}, {0.7f, 0.1f, 0.3f, 0.45f}}};
    for (const auto& ink : inks) {
        // LittleCMS takes floating point CMYK as percentages, while the planned conversion takes 0
        // to 1: an ink of 0.45 is passed to LittleCMS as 45.
        const double percent[4] = {ink[0] * 100.0, ink[1] * 100.0, ink[2] * 100.0, ink[3] * 100.0};
        const auto want = lcms_transform(in.h, TYPE_CMYK_DBL, xyz.h, TYPE_XYZ_DBL, percent);
        // Black travels in the fourth channel, the place where the RGB tests put alpha.
        const auto got = planned(cmyk, ColorRepresentation::xyza(), ink);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], kXyzTolerance) << ink[0] << " channel " << i;
    }
}

// An RGB display profile with only a lutAtoB A2B0 to an XYZ PCS: A curves, a 3-D grid
// linear in r, g, b, M curves, a matrix and B curves.
std::vector<uint8_t> rgb_lut_a_to_b_profile() {
    const int g = 5;
    AToBParts parts;
    // Function type 0 is a plain power. Type 3 is the sRGB shape, with a straight part below
    // 0.04045. Each channel has a different curve, so a mix-up between them is noticed.
    parts.a_curves = {para_tag(0, {2.2}), para_tag(0, {1.8}),
                      para_tag(3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045})};
    // Only the middle curve has an effect: its centre sample maps 0.5 to 20000 / 65535, about
    // 0.305.
    parts.m_curves = {para_tag(0, {1.0}), curv_tag({0, 20000, 65535}), para_tag(0, {1.0})};
    // Three ways to write an identity: a single curv entry, which is a gamma in 8.8 fixed point
    // with 0x0100 meaning 1.0; a parametric power of 1; and a sampled table. Each takes its own
    // path through a parser.
    parts.b_curves = {curv_tag({0x0100}), para_tag(0, {1.0}), curv_tag({0, 32768, 65535})};
    // The nine matrix entries come row by row and are followed by three offsets, all zero here.
    // The small values off the diagonal mix the channels, so the matrix cannot be skipped or
    // transposed unnoticed.
    parts.matrix = {s15(0.9), s15(0.05), s15(0.0), s15(0.02), s15(0.95), s15(0.01),
                    s15(0.0), s15(0.03), s15(0.9), 0,         0,         0};
    // Two bytes per grid value, which must match the 16-bit writes in the loop below.
    parts.precision = 2;
    // Five points per channel give 125 nodes, or 750 bytes of grid data. Only the first three
    // dimensions are used, one for each input channel.
    parts.grid[0] = parts.grid[1] = parts.grid[2] = g;
    for (int r = 0; r < g; ++r) {
        for (int gg = 0; gg < g; ++gg) {
            for (int b = 0; b < g; ++b) {
                const double R = r / 4.0, G = gg / 4.0, B = b / 4.0;
                // Linear RGB to XYZ (D50) in u1Fixed15 halves: normalised values up to 0.5.
                const double X = 0.4361 * R + 0.3851 * G + 0.1431 * B;
                // At white, Y is 0.2225 + 0.7169 + 0.0606 = 1, stored as 32768. That is the
                // highest value in the grid, and it reaches the M curve at its centre sample.
                const double Y = 0.2225 * R + 0.7169 * G + 0.0606 * B;
                const double Z = 0.0139 * R + 0.0971 * G + 0.7141 * B;
                for (double v : {X, Y, Z}) put_u16(parts.clut_data, static_cast<uint16_t>(std::lround(v * 32768.0)));
            }
        }
    }
    ProfileSpec spec;
    spec.tags = {{"desc", mluc_tag({{"enUS", u"lut display"}})},
                 {"cprt", mluc_tag({{"enUS", u"none"}})},
                 {"wtpt", xyz_tag(0.9642, 1.0, 0.8249)},
                 {"A2B0", lut_a_to_b_tag(parts)}};
    return build_profile(spec);
}

TEST(ConversionOracle, LutAToBRgbToXyzAgreesWithLittleCms) {
    const auto bytes = rgb_lut_a_to_b_profile();
    LcmsProfile in(bytes), xyz(cmsCreateXYZProfile());
    ASSERT_NE(in.h, nullptr);
    const auto rgb = encoded(ICCProfile::create(bytes).value());
    for (const auto& c : kColours) {
        const double input[3] = {c[0], c[1], c[2]};
        const auto want = lcms_transform(in.h, TYPE_RGB_DBL, xyz.h, TYPE_XYZ_DBL, input);
        // The planned side has to apply the stages in the order A curves, grid, M curves, matrix,
        // B curves. As the curves are not all linear, another order would miss the LittleCMS
        // result.
        const auto got = planned(rgb, ColorRepresentation::xyza(), {c[0], c[1], c[2], 1.0f});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], kXyzTolerance) << c[0] << " channel " << i;
    }
}

TEST(ConversionOracle, SrgbToOkLabAgreesWithColourScience) {
    // Reference values from colour-science 0.4.7: convert(RGB, "sRGB", "Oklab") for
    // encoded sRGB values.
    const struct {
        std::array<float, 3> rgb;
        std::array<double, 3> lab;
    } cases[] = {
            {{1.0f, 1.0f, 1.0f}, {1.0000017353, 2.2854795755e-06, -1.1365266627e-04}},
            {{1.0f, 0.0f, 0.0f}, {0.6279259007, 0.2248876038, 0.1258049332}},
            {{0.2f, 0.5f, 0.7f}, {0.5740902255, -0.0515842319, -0.0952869057}},
            {{0.03f, 0.02f, 0.04f}, {0.1236364287, 0.0092286908, -0.0112792368}},
    };
    for (const auto& c : cases) {
        const auto got = planned(encoded(ICCProfile::s_rgb()), ColorRepresentation::oklaba(),
                                 {c.rgb[0], c.rgb[1], c.rgb[2], 1.0f});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.lab[i], 1e-3) << c.rgb[0] << " channel " << i;
        // And back to the encoded values.
        const auto back = planned(ColorRepresentation::oklaba(), encoded(ICCProfile::s_rgb()), got);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c.rgb[i], 1e-3) << i;
    }
}

// Real RGB display profiles, from Debian's colord-data and icc-profiles-free (installed by
// scripts/setup.sh): power-law and sRGB-like parametric curves, a one-sample curv and
// sampled tables.
struct DebianProfile {
    const char* path;
    // Decides what a round trip is compared with: the original colour when false, the LittleCMS
    // round trip when true.
    bool table;  // tone curves sampled in a table of two or more samples
};
constexpr DebianProfile kDebianProfiles[] = {
        {"/usr/share/color/icc/colord/AdobeRGB1998.icc", false},
        {"/usr/share/color/icc/colord/AppleRGB.icc", false},
        {"/usr/share/color/icc/colord/NTSC-RGB.icc", false},
        {"/usr/share/color/icc/colord/SMPTE-C-RGB.icc", false},
        {"/usr/share/color/icc/colord/ECI-RGBv1.icc", false},
        {"/usr/share/color/icc/colord/ECI-RGBv2.icc", false},
        {"/usr/share/color/icc/colord/ProPhotoRGB.icc", false},
        {"/usr/share/color/icc/colord/Rec709.icc", true},
        {"/usr/share/color/icc/compatibleWithAdobeRGB1998.icc", false},
        {"/usr/share/color/icc/sRGB.icc", true},
        {"/usr/share/color/icc/LStar-RGB.icc", true},
};

// Reads a whole file as raw bytes. The stream buffer iterators skip no whitespace, which would
// damage binary data. A file that cannot be opened gives an empty vector, and the caller checks
// for that.
std::vector<uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Encoded sRGB colours, in and outside the gamut of narrower and shifted spaces.
const std::array<std::array<float, 3>, 9> kSaturated = {{
        {60 / 255.0f, 0.0f, 200 / 255.0f},
        {0.0f, 0.0f, 1.0f},
        {200 / 255.0f, 0.0f, 1.0f},
        {1.0f, 0.0f, 0.0f},
        {0.0f, 1.0f, 0.0f},
        {0.0f, 1.0f, 1.0f},
        {1.0f, 1.0f, 0.0f},
        {0.2f, 0.5f, 0.7f},
        {0.03f, 0.02f, 0.04f},
}};

// Checks the halfway values too, where a power of a negative channel would otherwise turn into
// NaN. On failure the whole colour is printed, not just the bad channel.
void expect_finite(const std::array<float, 4>& v) {
    for (float c : v) EXPECT_TRUE(std::isfinite(c)) << v[0] << " " << v[1] << " " << v[2] << " " << v[3];
}

// sRGB to a profile and back, evaluated on the CPU as a profiled colour is. Through a
// profile whose curves are powers or parametric, a colour outside its gamut leaves with
// channels below 0 or above 1 and comes back as it was; through sampled tables, which
// clamp to their domain, it comes back as LittleCMS's two conversions give it.
TEST(ConversionOracle, RoundTripsKeepColoursOutsideTheGamut) {
    const ColorRepresentation srgb = encoded(ICCProfile::s_rgb());
    LcmsProfile srgb_lcms(ICCProfile::s_rgb().bytes());
    struct Target {
        std::string name;
        ColorRepresentation representation;
        // When this is empty, no LittleCMS profile is opened for the target and only the round
        // trip is checked.
        std::vector<uint8_t> icc;  // empty: not an ICC profile
        bool table = false;
    };
    std::vector<Target> targets;
    // Each name is paired with the function that builds its profile. These functions have one
    // common type, which lets the list be deduced without naming it.
    for (auto [name, make] : {std::pair{"sRGB", &ICCProfile::s_rgb}, std::pair{"Display P3", &ICCProfile::display_p3},
                              std::pair{"BT.709", &ICCProfile::bt_709}, std::pair{"BT.2020", &ICCProfile::bt_2020},
                              std::pair{"ACEScg", &ICCProfile::aces_cg}}) {
        const ICCProfile p = make();
        for (PE encoding : {PE::Encoded, PE::Linear}) {
            auto representation = ColorRepresentation::create(ColorProfile::icc(p), encoding);
            if (!representation.ok()) continue;  // ACEScg is linear only
            const bool linear = encoding == PE::Linear;
            // A linear target gets no ICC bytes. LittleCMS would apply the profile's tone curves
            // and give encoded values, which cannot be compared with linear ones.
            targets.push_back({std::string(name) + (linear ? ", linear" : ""), *representation,
                               linear ? std::vector<uint8_t>{} : p.bytes(), false});
        }
    }
    targets.push_back({"PNG sRGB", ColorRepresentation::srgb(), {}, false});
    targets.push_back({"OkLabA", ColorRepresentation::oklaba(), {}, false});
    targets.push_back({"XYZA", ColorRepresentation::xyza(), {}, false});
    targets.push_back({"LMSA", ColorRepresentation::lmsa(), {}, false});
    for (const DebianProfile& d : kDebianProfiles) {
        std::vector<uint8_t> bytes = read_file(d.path);
        // A missing file ends the test with the name of the packages to install, instead of
        // quietly testing fewer profiles.
        ASSERT_FALSE(bytes.empty()) << d.path << " is missing (colord-data, icc-profiles-free)";
        auto profile = ICCProfile::create(bytes);
        ASSERT_TRUE(profile.ok()) << d.path << ": " << profile.error().to_string();
        // The profile was already created from these bytes, so they can now be moved into the
        // target. They are known not to be empty, which a table target relies on further down.
        targets.push_back({d.path, encoded(*profile), std::move(bytes), d.table});
    }

    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        // The handle is opened in place and at most once per target, and it is closed at the end
        // of the loop pass, after every colour has used it.
        std::optional<LcmsProfile> lcms;
        if (!t.icc.empty()) lcms.emplace(t.icc);
        for (const auto& c : kSaturated) {
            const std::array<float, 4> input = {c[0], c[1], c[2], 1.0f};
            const auto there = planned(srgb, t.representation, input);
            expect_finite(there);
            // The second leg gets the first result as it is. Clamping channels below 0 or above 1
            // in between would lose exactly what this test is about.
            const auto back = planned(t.representation, srgb, there);
            expect_finite(back);
            EXPECT_EQ(back[3], 1.0f);
            // By default the colour must return to where it started.
            std::array<double, 3> want = {c[0], c[1], c[2]};
            // A sampled table has no values beyond its ends, so a colour outside the gamut cannot
            // return unchanged. The expected value is then LittleCMS's own two steps, with its
            // halfway result fed straight into the second.
            if (t.table) {
                const double in[3] = {c[0], c[1], c[2]};
                const auto mid = lcms_transform(srgb_lcms.h, TYPE_RGB_DBL, lcms->h, TYPE_RGB_DBL, in);
                want = lcms_transform(lcms->h, TYPE_RGB_DBL, srgb_lcms.h, TYPE_RGB_DBL, mid.data());
            }
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], want[i], kRgbTolerance) << c[0] << " channel " << i;
            // Inside the target's gamut the step itself agrees with LittleCMS.
            const bool inside = there[0] >= 0.0f && there[0] <= 1.0f && there[1] >= 0.0f && there[1] <= 1.0f &&
                                there[2] >= 0.0f && there[2] <= 1.0f;
            if (lcms && inside) {
                const double in[3] = {c[0], c[1], c[2]};
                const auto step = lcms_transform(srgb_lcms.h, TYPE_RGB_DBL, lcms->h, TYPE_RGB_DBL, in);
                for (int i = 0; i < 3; ++i) EXPECT_NEAR(there[i], step[i], kRgbTolerance) << c[0] << " channel " << i;
            }
        }
    }
}

}  // namespace
}  // namespace dl
