/*
 * Checks how colour profiles and representations decide which pixel encodings they accept, when
 * two profiles count as the same, what bytes they feed to a hash, and how curves and matrices are
 * derived from them. A second group checks how OkLab samples are sorted into histogram bins, how a
 * lightness quantile is read back, and how the histogram is hashed. Expected values are mostly
 * literals or are rebuilt independently inside the test. ICC inputs are built-in profiles or are
 * assembled from editable specs, several of which are changed step by step, so the order of
 * statements within a test matters.
 */
#include <atomic>
#include <vector>
#include <array>
#include <algorithm>
#include <random>
#include <limits>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "color/color_representation.h"
#include "color/oklab_hist.h"
#include "icc_fixtures.h"
#include "kit/error.h"

namespace dl {
namespace {

using namespace dl::test;
using PE = PixelEncoding;

// Works for any type with a hash method taking an XXH3 state. The digest depends only on the bytes
// fed in, not on how they were split into updates, so tests can compare it with a one-shot
// XXH3_64bits over a hand-built buffer.
uint64_t hash_of(const auto& value) {
    XXH3_state_t* s = XXH3_createState();
    XXH3_64bits_reset(s);
    value.hash(s);
    const uint64_t h = XXH3_64bits_digest(s);
    XXH3_freeState(s);
    return h;
}

// Only gamma departs from the PNG sRGB space, so a changed result can be put down to gamma alone.
RGBColorSpace space_with_gamma(float gamma) {
    RGBColorSpace s = png_srgb_color_space();
    s.gamma = gamma;
    return s;
}

TEST(ColorProfile, SupportedEncodingsAndLinearity) {
    struct Case {
        ColorProfile profile;
        bool encoded, linear, premultiplied, is_linear;
    };
    // Being linear does not settle which encodings are allowed: an RGB space with gamma 1 refuses
    // Encoded, Oklaba is linear yet accepts nothing but Encoded, and unmanaged is linear and
    // accepts all three.
    const std::vector<Case> cases = {
            {ColorProfile::rgb_color_space(space_with_gamma(1.0f)), false, true, true, true},
            {ColorProfile::rgb_color_space(space_with_gamma(0.45455f)), true, true, true, false},
            {ColorProfile::png_srgb(), true, true, true, false},
            {ColorProfile::oklaba(), true, false, false, true},
            {ColorProfile::xyz(), false, true, true, true},
            {ColorProfile::lms(), false, true, true, true},
            {ColorProfile::unmanaged(), true, true, true, true},
            {ColorProfile::icc(ICCProfile::s_rgb()), true, true, true, false},
            {ColorProfile::icc(ICCProfile::aces_cg()), false, true, true, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The streamed index names the failing row of the table, since the profiles themselves are
        // not printed.
        EXPECT_EQ(*c.profile.supports_encoding(PE::Encoded), c.encoded) << i;
        EXPECT_EQ(*c.profile.supports_encoding(PE::Linear), c.linear) << i;
        EXPECT_EQ(*c.profile.supports_encoding(PE::PremultipliedAlpha), c.premultiplied) << i;
        EXPECT_EQ(*c.profile.is_linear(), c.is_linear) << i;
    }
    // An ICC profile whose linearity question fails does not admit Encoded.
    ProfileSpec gray;
    gray.color_space = "GRAY";
    EXPECT_FALSE(*ColorProfile::icc(profile_of(gray)).supports_encoding(PE::Encoded));
    EXPECT_FALSE(*ColorProfile::icc(profile_of(gray)).supports_encoding(PE::Linear));
}

TEST(ColorProfile, EffectivelySame) {
    using CP = ColorProfile;
    // Gamma here is 0.4545 against 0.45455 in the PNG profile, a gap of 0.00005 that must still
    // count as the same space.
    const RGBColorSpace close{0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f, 0.4545f};
    RGBColorSpace off = close;
    // A shift of 0.0101 in a single coordinate must be enough to make the spaces differ.
    off.green_x += 0.0101f;
    EXPECT_TRUE(*CP::are_colors_effectively_same(CP::png_srgb(), CP::rgb_color_space(close)));
    EXPECT_TRUE(*CP::are_colors_effectively_same(CP::rgb_color_space(close), CP::png_srgb()));
    EXPECT_FALSE(*CP::are_colors_effectively_same(CP::png_srgb(), CP::rgb_color_space(off)));
    // The comparison does not cross profile kinds: an ICC sRGB profile is not matched with the
    // parametric one.
    EXPECT_FALSE(*CP::are_colors_effectively_same(CP::png_srgb(), CP::icc(ICCProfile::s_rgb())));
    EXPECT_TRUE(*CP::are_colors_effectively_same(CP::oklaba(), CP::oklaba()));
    EXPECT_FALSE(*CP::are_colors_effectively_same(CP::xyz(), CP::lms()));
    // Unmanaged is not the same even as itself, so this comparison is not reflexive and cannot
    // stand in for equality.
    EXPECT_FALSE(*CP::are_colors_effectively_same(CP::unmanaged(), CP::unmanaged()));
    EXPECT_FALSE(*CP::are_colors_effectively_same(CP::unmanaged(), CP::png_srgb()));

    // Without profile IDs: equal up to flags, rendering intent and ID fields.
    auto spec = matrix_shaper_spec(curv_tag({0x0233}));
    auto a = ICCProfile::create(build_profile(spec)).value();
    spec.rendering_intent = 3;
    auto b = ICCProfile::create(build_profile(spec)).value();
    EXPECT_TRUE(*CP::are_colors_effectively_same(CP::icc(a), CP::icc(b)));
    // Tag data is part of what is compared, so a curve value one unit higher must separate the
    // profiles. The intent is still 3 here while a was built before that change, but the previous
    // check shows that intent alone makes no difference.
    spec.tags[5].data = curv_tag({0x0234});
    auto c = ICCProfile::create(build_profile(spec)).value();
    EXPECT_FALSE(*CP::are_colors_effectively_same(CP::icc(a), CP::icc(c)));
    // With IDs the IDs decide.
    EXPECT_TRUE(*CP::are_colors_effectively_same(CP::icc(ICCProfile::bt_2020()), CP::icc(ICCProfile::bt_2020())));
    EXPECT_FALSE(*CP::are_colors_effectively_same(CP::icc(ICCProfile::s_rgb()), CP::icc(ICCProfile::bt_709())));
}

TEST(ColorProfile, ZeroProfileIdHashesByBytes) {
    // Two version 2 profiles without IDs that differ in one tag byte must not share a
    // hash; the same profile with a different rendering intent is the same profile.
    auto spec = matrix_shaper_spec(curv_tag({0x0233}));
    spec.version = 2;
    const auto a = ColorProfile::icc(profile_of(spec));
    spec.rendering_intent = 2;
    const auto a_intent = ColorProfile::icc(profile_of(spec));
    spec.tags[5].data = curv_tag({0x0234});
    const auto b = ColorProfile::icc(profile_of(spec));
    // Guards the premise: if the fixture carried an ID, the comparisons below would no longer test
    // hashing from the profile bytes.
    ASSERT_TRUE(a.as_icc()->has_zero_profile_id());
    EXPECT_NE(hash_of(a), hash_of(b));
    EXPECT_EQ(hash_of(a), hash_of(a_intent));
    // A zero-ID profile hashes like the same profile carrying its computed ID.
    spec.rendering_intent = 0;
    // Both edited fields go back to the values a was built with, so the stored ID is the only
    // intended difference between the two profiles.
    spec.tags[5].data = curv_tag({0x0233});
    spec.with_id = true;
    const auto a_with_id = ColorProfile::icc(profile_of(spec));
    ASSERT_FALSE(a_with_id.as_icc()->has_zero_profile_id());
    EXPECT_EQ(hash_of(a), hash_of(a_with_id));
}

TEST(ColorProfile, HashBytes) {
    auto bytes_hash = [](const std::vector<uint8_t>& b) { return XXH3_64bits(b.data(), b.size()); };
    // The expected buffer is a tag widened to eight bytes, lowest byte first. Unmanaged has tag 6
    // and no payload, so nothing follows it.
    std::vector<uint8_t> six = {6, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(hash_of(ColorProfile::unmanaged()), bytes_hash(six));
    // ICC has tag 1, then the ID length 16 as another eight-byte number, then the ID itself.
    // Changing the tag numbers or the width of the length would change these hashes.
    std::vector<uint8_t> icc = {1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    const auto id = ICCProfile::display_p3().profile_id();
    icc.insert(icc.end(), id.begin(), id.end());
    EXPECT_EQ(hash_of(ColorProfile::icc(ICCProfile::display_p3())), bytes_hash(icc));
    EXPECT_NE(hash_of(ColorRepresentation::create(ColorProfile::png_srgb(), PE::Encoded).value()),
              hash_of(ColorRepresentation::create(ColorProfile::png_srgb(), PE::Linear).value()));
    // A representation feeds its profile first and its encoding second, each as an eight-byte tag.
    std::vector<uint8_t> rep = {5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(hash_of(ColorRepresentation::lmsa()), bytes_hash(rep));
}

TEST(ColorProfile, CurvesAndMatrices) {
    // The linearizing exponent is the reciprocal of the stored gamma: 1 / 0.45455 is about
    // 2.199978, not exactly 2.2.
    const auto png = ColorProfile::png_srgb().linearize_curves().value();
    EXPECT_EQ(png[0].get_if<Gamma>()->gamma, 1.0f / 0.45455f);
    EXPECT_NEAR(png[2].get_if<Gamma>()->gamma, 2.199978f, 1e-6f);
    auto no_green = matrix_shaper_spec(curv_tag({}));
    // Erasing by index relies on the tag order that matrix_shaper_spec produces. With one curve
    // missing, linearize_curves reports an error, while can_make_linear_rgb answers with a plain
    // false.
    no_green.tags.erase(no_green.tags.begin() + 6);
    EXPECT_EQ(ColorProfile::icc(profile_of(no_green)).linearize_curves().error().to_string(),
              "ICC Profile cannot be made linear");
    EXPECT_FALSE(*ColorProfile::icc(profile_of(no_green)).can_make_linear_rgb());
    EXPECT_EQ(ColorProfile::xyz().make_rgb_from_xyz_matrix().error().to_string(),
              "Internal error: Tried to make rgb from xyz from a non-rgb color profile");
    EXPECT_EQ(ColorProfile::unmanaged().make_xyz_from_rgb_matrix().error().to_string(),
              "Internal error: Tried to make xyz from rgb from a non-rgb color profile");
    EXPECT_EQ(ColorProfile::oklaba().linearize_curves().error().to_string(),
              "Internal error: Tried to linearize curves on a non-linear color profile");
    ProfileSpec lab;
    // ICC colour space signatures are four characters, hence the trailing space; the message is
    // expected without it.
    lab.color_space = "Lab ";
    EXPECT_EQ(ColorProfile::icc(profile_of(lab)).color_profile_type().error().to_string(),
              "Unsupported ICC color profile type for color space: Lab");

    // LMS to RGB then the profile's RGB to XYZ is the LMS to XYZ matrix.
    const auto p = ColorProfile::icc(ICCProfile::display_p3());
    const auto to_rgb = LMS::lms_to_rgb_matrix(p).value();
    // There are two layers to unwrap: the outer result can carry an error, as the unmanaged
    // profile above shows, and the inner one holds the matrix.
    const auto to_xyz = p.make_xyz_from_rgb_matrix()->value();
    // The right-hand matrix applies first, taking LMS to RGB and then RGB to XYZ. The profile's
    // RGB space cancels out, leaving only float rounding, which the 1e-5 tolerance absorbs.
    const auto composed = to_xyz * to_rgb;
    const auto direct = LMS::lms_to_xyz_matrix().value();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(composed.m[i], direct.m[i], 1e-5f);
    ProfileSpec bare;
    EXPECT_EQ(LMS::lms_to_rgb_matrix(ColorProfile::icc(profile_of(bare))).error().to_string(),
              "Cannot make RGB to XYZ matrix");
}

TEST(ColorRepresentation, Validity) {
    EXPECT_EQ(ColorRepresentation::create(ColorProfile::oklaba(), PE::Linear).error().to_string(),
              "Internal error: Color Profile Does Not Support Encoding");
    EXPECT_FALSE(ColorRepresentation::create(ColorProfile::xyz(), PE::Encoded).ok());
    EXPECT_TRUE(ColorRepresentation::create(ColorProfile::lms(), PE::PremultipliedAlpha).ok());
    for (PE e : {PE::Encoded, PE::Linear, PE::PremultipliedAlpha}) {
        EXPECT_TRUE(ColorRepresentation::create(ColorProfile::unmanaged(), e).ok());
        EXPECT_TRUE(ColorRepresentation::create(ColorProfile::png_srgb(), e).ok());
    }
    // Gamma need not be exactly 1 to count as linear: 1.00005 is close enough for Encoded to be
    // refused.
    EXPECT_FALSE(
            ColorRepresentation::create(ColorProfile::rgb_color_space(space_with_gamma(1.00005f)), PE::Encoded).ok());
}

TEST(ColorRepresentation, PainterRepresentationsBuiltOnce) {
    std::vector<std::thread> threads;
    std::atomic<const ColorRepresentation*> seen[8];
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // Each thread writes only its own slot.
        threads.emplace_back([&, i] { seen[i] = &painter_input_color_representation(); });
    }
    // Joining first ensures that every slot has been written before it is read. Equal addresses
    // then show that all callers got one shared object.
    for (auto& t : threads) t.join();
    for (auto& s : seen) EXPECT_EQ(s.load(), &painter_input_color_representation());
    const auto& in = painter_input_color_representation();
    const auto& out = painter_output_color_representation();
    EXPECT_EQ(in.color_profile, out.color_profile);
    EXPECT_EQ(in.pixel_encoding, PE::Linear);
    EXPECT_EQ(out.pixel_encoding, PE::PremultipliedAlpha);
}

TEST(OkLabHist, Binning) {
    auto h = OkLabHist::create(100, 150, 150, 360, 360, 30);
    // A weight of zero must leave no trace, so the histogram still equals a freshly created one.
    h.add_sample(0.5f, 0.1f, 0.1f, 0.0f);
    EXPECT_EQ(h, OkLabHist::create(100, 150, 150, 360, 360, 30));
    // Values at or past the upper end land in the last bin instead of being dropped. In ab the row
    // comes from a and the column from b, so b = 0 falls in the middle column, 75 of 150.
    h.add_sample(1.0f, 0.4f, 0.0f, 1.0f);
    EXPECT_EQ(h.lightness[99], 1.0f);
    EXPECT_EQ(h.ab[149][75], 1.0f);
    h.add_sample(-0.2f, -0.5f, 0.0f, 1.0f);
    EXPECT_EQ(h.lightness[0], 1.0f);
    EXPECT_EQ(h.ab[0][75], 1.0f);
    float hue_total = 0;
    for (float w : h.hue) hue_total += w;
    EXPECT_EQ(hue_total, 0.0f);              // both outside the lightness range
    // Chroma is sqrt(0.01² + 0.01²), about 0.014, under the 0.02 needed for a hue. The running
    // total can be reused without a reset because it is still zero.
    h.add_sample(0.5f, 0.01f, 0.01f, 1.0f);  // chroma 0.014
    for (float w : h.hue) hue_total += w;
    EXPECT_EQ(hue_total, 0.0f);
    // atan2(0, -1.2) is pi, the top of the hue range, which goes to the last bin rather than one
    // past it. Chroma beyond the range likewise goes to the last column.
    h.add_sample(0.5f, -1.2f, 0.0f, 2.0f);  // hue pi, chroma 1.2
    EXPECT_EQ(h.hue[359], 2.0f);
    EXPECT_EQ(h.hue_chroma[359][29], 2.0f);
    // (pi/2 + pi) / (2 pi) * 360 = 270.
    h.add_sample(0.5f, 0.0f, 0.1f, 0.5f);  // hue pi/2
    EXPECT_EQ(h.hue[270], 0.5f);
    EXPECT_EQ(h.hue_chroma[270][3], 0.5f);
}

// The hue bins follow the float steps exactly: floor(((atan2(b, a) + kPi) / kTwoPi) * n),
// clamped, with kPi and kTwoPi the floats nearest pi and 2 pi.
TEST(OkLabHist, HueBinsAreThoseOfTheFloatArctangent) {
    // An independent reference for the bin. The ends are handled first, and the negated comparison
    // also catches NaN before the cast to an integer, which would be undefined. The final min
    // covers a product that rounds up to n. For h = 0 and n = 7, 0.5 * 7 = 3.5 gives bin 3.
    auto expected_bin = [](float a, float b, std::size_t n) -> std::size_t {
        const float h = std::atan2(b, a);
        if (h <= -3.1415927f) return 0;
        if (h >= 3.1415927f) return n - 1;
        const float f = std::floor(((h + 3.1415927f) / 6.2831855f) * static_cast<float>(n));
        if (!(f > 0.0f)) return 0;
        return std::min(static_cast<std::size_t>(f), n - 1);
    };
    std::vector<std::array<float, 2>> points;
    // Each bin edge of 360 and of 7 bins, at three radii, and a few floats either side.
    for (int n : {360, 7}) {
        for (int k = 0; k <= n; ++k) {
            // k = 0 and k = n are -pi and pi, the same direction reached from both sides of the
            // wrap.
            const double angle = -M_PI + 2 * M_PI * k / n;
            for (double r : {0.03, 0.2, 0.9}) {
                const float a = static_cast<float>(r * std::cos(angle));
                const float b = static_cast<float>(r * std::sin(angle));
                for (int da = -2; da <= 2; ++da) {
                    for (int db = -2; db <= 2; ++db) {
                        float x = a, y = b;
                        // Stepping towards -1 or 1 moves the right way because the largest radius
                        // is 0.9, so both coordinates stay inside that range. The two offsets give
                        // 25 neighbours for each edge and radius.
                        for (int i = 0; i < std::abs(da); ++i) x = std::nextafter(x, da < 0 ? -1.0f : 1.0f);
                        for (int i = 0; i < std::abs(db); ++i) y = std::nextafter(y, db < 0 ? -1.0f : 1.0f);
                        points.push_back({x, y});
                    }
                }
            }
        }
    }
    // Both axes with both signed zeros, and values that are not finite.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The sign of zero matters: with a = -0.1, b = 0.0 gives pi and the last bin, while b = -0.0
    // gives -pi and bin 0.
    for (float a : {0.1f, -0.1f, 0.0f, -0.0f, inf, -inf, nan}) {
        for (float b : {0.1f, -0.1f, 0.0f, -0.0f, inf, -inf, nan}) points.push_back({a, b});
    }
    // The fixed seed repeats the same points on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
    for (int i = 0; i < 300000; ++i) points.push_back({unit(rng), unit(rng)});
    // One bin checks that everything collapses to 0, while 65536 bins are under 0.0001 radian
    // wide, so even a small error in the arctangent moves a sample. The same n sets the hue count
    // and the hue_chroma row count, which is why hue_row must equal hue below.
    for (std::size_t n : {360u, 7u, 1u, 65536u}) {
        const OkLabHist h = OkLabHist::create(1, 1, 1, n, n, 30);
        for (const auto& [a, b] : points) {
            // Written as a negated comparison so that a NaN chroma is skipped too. Infinite chroma
            // passes, and atan2 still gives a finite hue for it.
            if (!(std::sqrt(a * a + b * b) >= 0.02f)) continue;  // no hue
            OkLabHist::SampleBins bins;
            h.sample_bins(0.5f, a, b, bins);
            // ASSERT ends the test at the first mismatch, which avoids a flood of messages from
            // several hundred thousand points.
            ASSERT_TRUE(bins.has_hue);
            ASSERT_EQ(bins.hue, expected_bin(a, b, n)) << a << " " << b << " " << n;
            ASSERT_EQ(bins.hue_row, bins.hue);
        }
    }
}

TEST(OkLabHist, LightnessQuantile) {
    auto empty = OkLabHist::create(100, 1, 1, 1, 1, 1);
    // With no weight there is no distribution to read, so the requested quantile itself comes
    // back.
    EXPECT_EQ(empty.lightness_quantile(0.3f), 0.3f);
    auto h = empty;
    h.lightness[10] = 4.0f;
    // The target is 0.5 * 4 = 2, first reached in bin 10, and the result is that bin's centre: (10
    // + 0.5) / 100 = 0.105.
    EXPECT_FLOAT_EQ(h.lightness_quantile(0.5f), 0.105f);
    // A target of 1.5 * 4 = 6 exceeds the total weight, so no bin reaches it and the result is 1.
    EXPECT_EQ(h.lightness_quantile(1.5f), 1.0f);
    EXPECT_FLOAT_EQ(h.lightness_quantile(0.0f), 0.005f);  // first bin reaching a zero target: empty bin 0
}

TEST(OkLabHist, Hash) {
    const auto h = OkLabHist::create(2, 1, 2, 1, 1, 1);
    std::vector<uint8_t> bytes;
    auto u64 = [&](uint64_t v) {
        // Writes the lowest byte first, whatever the byte order of the host.
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Counts floats, not bytes: each zero weight takes four bytes.
    auto zeros = [&](int n) { bytes.insert(bytes.end(), 4 * n, 0); };
    // Each array is preceded by its dimensions: 2 lightness bins, ab as 1 by 2, 1 hue bin, then
    // hue_chroma as 1 by 1. That makes six counts and six floats, 48 + 24 = 72 bytes. Reordering
    // the arrays or dropping a count changes the hash.
    u64(2);
    zeros(2);
    u64(1);
    u64(2);
    zeros(2);
    u64(1);
    zeros(1);
    u64(1);
    u64(1);
    zeros(1);
    EXPECT_EQ(hash_of(h), XXH3_64bits(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace dl
