/*
 * Checks the built-in ICC profiles against LittleCMS as an independent reader, then checks what
 * the profile code derives from a profile: linearity, the colorant matrix, a match against RGB
 * primaries, and the description. The built-in profiles are driven by a table of expected header
 * values. The remaining tests mostly start from a small valid spec and change one tag or header
 * field, so that a failure points at that field. LittleCMS reports problems through a global
 * handler, so its messages gather in a vector that the first test clears, checks and then
 * disconnects.
 */
#include <gtest/gtest.h>
#include <lcms2.h>

#include "color/icc_profile.h"
#include "color/md5.h"
#include "icc_fixtures.h"
#include "kit/error.h"

namespace dl {
namespace {

using namespace dl::test;

struct Builtin {
    const char* name;
    ICCProfile (*make)();
    uint32_t version;  // as cmsGetEncodedICCversion gives it
    uint32_t intent;
    // Null skips the description check for that profile.
    const char* description;
    bool linear;
};

const Builtin kBuiltins[] = {
        {"sRGB", &ICCProfile::s_rgb, 0x02000000, 0, "sRGB2014", false},
        {"Display P3", &ICCProfile::display_p3, 0x04000000, 0, "Display P3", false},
        {"BT.709", &ICCProfile::bt_709, 0x02000000, 0, "ITU-R BT.709 Reference Display", false},
        {"BT.2020", &ICCProfile::bt_2020, 0x04300000, 1, "ITU-R BT.2020 Reference Display", false},
        {"ACEScg", &ICCProfile::aces_cg, 0x04300000, 0, nullptr, true},
};

// The LittleCMS log handler is a plain function that cannot capture anything, so the messages have
// to go to a global.
std::vector<std::string> lcms_errors;

void record_lcms_error(cmsContext, cmsUInt32Number, const char* text) { lcms_errors.emplace_back(text); }

TEST(BuiltinProfiles, OpenInLittleCmsWithTheirProfileIds) {
    cmsSetLogErrorHandler(&record_lcms_error);
    lcms_errors.clear();
    for (const auto& b : kBuiltins) {
        SCOPED_TRACE(b.name);
        const auto p = b.make();
        const auto& bytes = p.bytes();
        cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(cmsGetEncodedICCversion(h), b.version);
        EXPECT_EQ(cmsGetHeaderRenderingIntent(h), b.intent);
        EXPECT_EQ(cmsGetDeviceClass(h), cmsSigDisplayClass);
        EXPECT_EQ(cmsGetColorSpace(h), cmsSigRgbData);
        EXPECT_EQ(cmsGetPCS(h), cmsSigXYZData);
        EXPECT_TRUE(cmsIsMatrixShaper(h));
        // LittleCMS reads the stored ID; it is the MD5 of the bytes with the flags,
        // rendering intent and ID fields zeroed.
        cmsUInt8Number stored[16];
        cmsGetHeaderProfileID(h, stored);
        EXPECT_EQ(0, std::memcmp(stored, p.profile_id().data(), 16));
        auto zeroed = bytes;
        // In the order named above, the fields are bytes 44 to 47, 64 to 67 and 84 to 99. The work
        // is done on a copy because the original bytes are still needed below.
        std::fill(zeroed.begin() + 44, zeroed.begin() + 48, 0);
        std::fill(zeroed.begin() + 64, zeroed.begin() + 68, 0);
        std::fill(zeroed.begin() + 84, zeroed.begin() + 100, 0);
        EXPECT_EQ(md5_digest(zeroed), p.profile_id());
        EXPECT_FALSE(p.has_zero_profile_id());
        // Profiles are padded to a multiple of four bytes, and the first four header bytes hold
        // the total size in big-endian order.
        EXPECT_EQ(bytes.size() % 4, 0u);
        EXPECT_EQ((uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]),
                  bytes.size());
        // The returned pointer belongs to the open profile, so it must be used before
        // cmsCloseProfile.
        const cmsCIEXYZ* wp = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, cmsSigMediaWhitePointTag));
        ASSERT_NE(wp, nullptr);
        EXPECT_NEAR(wp->X, 0.9642, 1e-4);
        EXPECT_NEAR(wp->Z, 0.8249, 1e-4);
        cmsCloseProfile(h);

        for (const char* tag : {"rTRC", "gTRC", "bTRC", "rXYZ", "gXYZ", "bXYZ", "wtpt"}) {
            EXPECT_TRUE(p.has_tag(tag)) << tag;
        }
        // The outer result reports a parse failure, while the inner optional is empty when the tag
        // is absent. Only the second is expected here.
        EXPECT_FALSE(p.a_to_b0()->has_value());
        EXPECT_EQ(*p.is_linear(), b.linear);
        EXPECT_EQ(p.pcs_illuminant(), (XYZ{0.96420288f, 1.0f, 0.82490540f}));
        if (b.description) {
            std::string expected = b.description;
            // The version 2 description keeps its terminating NUL as part of the string, while the
            // version 4 ones have none.
            if (b.version == 0x02000000) expected.push_back('\0');
            EXPECT_EQ(*p.display_description(), expected);
        }
    }
    EXPECT_NE(ICCProfile::s_rgb().profile_id(), ICCProfile::bt_709().profile_id());
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(lcms_errors.empty()) << lcms_errors.front();
    // Null puts the default LittleCMS handler back, so later tests do not add to the vector.
    cmsSetLogErrorHandler(nullptr);
}

TEST(Md5, KnownDigests) {
    auto hex = [](std::string_view s) {
        const auto d = md5_digest(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        std::string out;
        for (uint8_t b : d) {
            out.push_back("0123456789abcdef"[b >> 4]);
            out.push_back("0123456789abcdef"[b & 15]);
        }
        return out;
    };
    // The inputs cover an empty message, a single block, and 80 bytes, which with padding need two
    // 64-byte blocks.
    EXPECT_EQ(hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(BuiltinProfiles, ToneCurvesAsDescribed) {
    const auto s = ICCProfile::s_rgb().b_trc()->value();
    EXPECT_EQ(s.get_if<MonotoneSampledCurve>()->samples.size(), 1024u);
    const auto bt709 = ICCProfile::bt_709().b_trc()->value();
    // Exact comparison works because the stored u8Fixed8 value converts to float without rounding:
    // 614 / 256 = 2.3984375.
    EXPECT_EQ(bt709.get_if<MonotoneSampledCurve>()->single_gamma(), 2.3984375f);
    const auto p3 = ICCProfile::display_p3().b_trc()->value();
    EXPECT_EQ(p3.get_if<ParametricCurve>()->function_type, 3);
    const auto bt2020 = ICCProfile::bt_2020().b_trc()->value();
    // The raw s15Fixed16 value is compared: 157286 / 65536 is just under 2.4.
    EXPECT_EQ(bt2020.get_if<ParametricCurve>()->params[0], 157286);
}

TEST(ICCAnalysis, Linearity) {
    // As a u8Fixed8 gamma, 0x0100 is exactly 1.
    const auto one = curv_tag({0x0100});
    EXPECT_TRUE(*profile_of(matrix_shaper_spec(one)).is_linear());
    std::vector<uint16_t> ramp;
    // Multiplying by 257 spreads 0 to 255 over the full 16-bit range, since 255 * 257 = 65535. The
    // samples lie on a straight line.
    for (int i = 0; i < 256; ++i) ramp.push_back(static_cast<uint16_t>(i * 257));
    EXPECT_TRUE(*profile_of(matrix_shaper_spec(curv_tag(ramp))).is_linear());
    // Type 1 computes (a * x + b)^g, which with g = 1, a = 1 and b = 0 is x itself.
    EXPECT_TRUE(*profile_of(matrix_shaper_spec(para_tag(1, {1, 1, 0}))).is_linear());

    ProfileSpec gray;
    gray.color_space = "GRAY";
    gray.tags = {{"kTRC", one}};
    EXPECT_EQ(profile_of(gray).is_linear().error().to_string(),
              "Internal error: icc profile is linear not handled or this profile");
    AToBParts parts;
    parts.b_curves = {para_tag(0, {1}), para_tag(0, {1}), para_tag(0, {1})};
    // With a lookup table the same gray profile is reported as not linear instead of failing, so
    // the table is considered before the missing RGB curves.
    gray.tags.push_back({"A2B0", lut_a_to_b_tag(parts)});
    EXPECT_FALSE(*profile_of(gray).is_linear());

    auto wrong = matrix_shaper_spec(one);
    // An XYZ value where a curve belongs counts as corruption, not as a missing curve.
    wrong.tags[6].data = xyz_tag(1, 1, 1);  // gTRC
    EXPECT_EQ(profile_of(wrong).is_linear().error().code(), ErrorCode::ICCProfileCorrupted);
}

TEST(ICCAnalysis, ColorantMatrix) {
    const auto m = ICCProfile::s_rgb().make_xyz_from_rgb_matrix()->value();
    // Each row sum is what RGB (1, 1, 1) maps to, so the three sums must give the D50 white.
    EXPECT_NEAR(m(0, 0) + m(0, 1) + m(0, 2), 0.9643f, 1e-4f);
    EXPECT_NEAR(m(1, 0) + m(1, 1) + m(1, 2), 1.0f, 1e-4f);
    EXPECT_NEAR(m(2, 0) + m(2, 1) + m(2, 2), 0.8251f, 1e-4f);
    // Row 1, column 0 is the Y of red, and it must be exactly the stored fixed-point value.
    EXPECT_EQ(m(1, 0), s15_fixed16_to_f32(s15(0.222488)));

    auto no_green = matrix_shaper_spec(curv_tag({}));
    // Index 3 is gXYZ. One missing colorant gives an empty optional, not an error.
    no_green.tags.erase(no_green.tags.begin() + 3);
    EXPECT_FALSE(profile_of(no_green).make_xyz_from_rgb_matrix()->has_value());

    // The colorants are only meaningful against a D50 PCS white.
    auto d65 = matrix_shaper_spec(curv_tag({}));
    d65.illuminant[0] = s15(0.9505);
    d65.illuminant[2] = s15(1.089);
    EXPECT_FALSE(profile_of(d65).make_xyz_from_rgb_matrix()->has_value());
}

TEST(ICCAnalysis, EffectivelySameRgb) {
    // These are the sRGB primaries with a D65 white. The profile's colorants are adapted to D50,
    // so the two do not match until both use the same white.
    const RGBColorSpace png_srgb{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f, 0.45455f};
    EXPECT_FALSE(*ICCProfile::s_rgb().are_colors_effectively_same_rgb(png_srgb));
    ProfileSpec empty;
    // A profile with no colorants has nothing to compare and answers true, so true alone does not
    // prove that the primaries match.
    EXPECT_TRUE(*profile_of(empty).are_colors_effectively_same_rgb(png_srgb));
    // The same primaries adapted to D50 match.
    const RGBColorSpace d50_srgb{0.6484f, 0.3309f, 0.3212f, 0.5978f, 0.1559f, 0.0660f, 0.3457f, 0.3585f, 1.0f};
    EXPECT_TRUE(*ICCProfile::s_rgb().are_colors_effectively_same_rgb(d50_srgb));
}

TEST(ICCAnalysis, Descriptions) {
    ProfileSpec none;
    EXPECT_EQ(*profile_of(none).display_description(), "Unnamed Profile");
    ProfileSpec de_en;
    // English wins although it comes second and its region is GB.
    de_en.tags = {{"desc", mluc_tag({{"deDE", u"Farbraum"}, {"enGB", u"Colour space"}})}};
    EXPECT_EQ(*profile_of(de_en).display_description(), "Colour space");
    ProfileSpec de_fr;
    // With no English entry, the first one is used.
    de_fr.tags = {{"desc", mluc_tag({{"deDE", u"Farbraum"}, {"frFR", u"Espace"}})}};
    EXPECT_EQ(*profile_of(de_fr).display_description(), "Farbraum");
    ProfileSpec no_entries;
    // A description tag with no entries is an error, while a profile with no such tag gets the
    // placeholder name.
    no_entries.tags = {{"desc", mluc_tag({})}};
    EXPECT_EQ(profile_of(no_entries).display_description().error().to_string(),
              "Internal error: ICC Profile has no name when had a multi localized unicode type");
    ProfileSpec xyz;
    xyz.tags = {{"desc", xyz_tag(1, 1, 1)}};
    EXPECT_EQ(profile_of(xyz).display_description().error().to_string(),
              "Internal error: ICC Profile had an unexpected type for it's description");
    ProfileSpec bad_btrc;
    bad_btrc.tags = {{"bTRC", xyz_tag(1, 1, 1)}};
    EXPECT_EQ(profile_of(bad_btrc).b_trc().error().code(), ErrorCode::ICCProfileCorrupted);
}

}  // namespace
}  // namespace dl
