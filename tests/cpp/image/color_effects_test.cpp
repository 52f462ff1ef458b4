// Colour and tone effects, rendered, against the formulas evaluated here in single
// precision on OkLabA pixels, and single colours evaluated on the CPU against the same
// effects rendered.
#include "image/effects/color_tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "color/icc_fixtures.h"
#include "color/icc_profile.h"
#include "effect_test_support.h"

namespace dl {
namespace {

using test::Rgba;

const Context& ctx() { return test::engine_context(); }

// This is the representation a lightness-threshold mask must report: sRGB as an ICC profile, with
// linear values. It does not compare equal to ColorRepresentation::srgb(), which is encoded.
ColorRepresentation linear_srgb_icc() {
    return *ColorRepresentation::create(ColorProfile::icc(ICCProfile::s_rgb()), PixelEncoding::Linear);
}

// The size check comes first because the loop indexes r.pixels up to expected.size(). ASSERT_EQ
// returns from this helper alone, so after a mismatch the calling test is marked failed but
// carries on. Pass slack when the expected values come from arithmetic that the shader does not
// reproduce to the last bit.
void expect_pixels(const test::Rendered& r, const std::vector<Rgba>& expected, float slack = 0.0f) {
    ASSERT_EQ(r.pixels.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_TRUE(test::near_half(r.pixels[i][c], expected[i][c], slack))
                    << "pixel " << i << " channel " << c << ": " << r.pixels[i][c] << " vs " << expected[i][c];
        }
    }
}

// The samples include white, black at alpha 0.3 and a half-transparent colour. Two later tests use
// element 0 alone as a one-pixel image, so changing it affects more than the loops over the whole
// list.
const std::vector<Rgba> kSrgbColours = {
        {0.25f, 0.5f, 0.75f, 0.5f}, {1, 1, 1, 1}, {0.9f, 0.1f, 0.2f, 1}, {0, 0, 0, 0.3f}, {0.6f, 0.55f, 0.1f, 1}};

// Each row pairs a recipe effect with the ProfiledColor method that takes the same argument. The
// recipe is rendered once over a strip of the sample colours, the method runs once per colour, and
// both must agree in values and in representation. A new row needs identical settings in its two
// halves.
TEST(ColorEffects, SingleColoursChangeAsPixelsDo) {
    using Effect = std::function<Result<ImageRecipeRef>(ImageRecipeRef)>;
    using ColourEffect = std::function<Result<ProfiledColor>(const ProfiledColor&)>;
    // The lambdas of the last row capture this by reference, so it has to be declared before the
    // table and outlive the loop over it.
    const XYZ d65{0.95047f, 1.0f, 1.08883f};
    struct Row {
        const char* name;
        Effect image;
        ColourEffect colour;
    } rows[] = {
            {"exposure", [](ImageRecipeRef r) { return recipe::exposure_adjust(r, ctx(), 0.7f); },
             [](const ProfiledColor& c) { return c.exposure_adjust(ctx(), 0.7f); }},
            {"brightness", [](ImageRecipeRef r) { return recipe::brightness_adjust(r, ctx(), -0.1f); },
             [](const ProfiledColor& c) { return c.brightness_adjust(ctx(), -0.1f); }},
            {"saturation", [](ImageRecipeRef r) { return recipe::saturation_adjust(r, ctx(), 1.7f); },
             [](const ProfiledColor& c) { return c.saturation_adjust(ctx(), 1.7f); }},
            {"grayscale", [](ImageRecipeRef r) { return recipe::grayscale(r, ctx()); },
             [](const ProfiledColor& c) { return c.grayscale(ctx()); }},
            {"chroma offset",
             [](ImageRecipeRef r) {
                 return recipe::chroma_offset(r, ctx(), {0.02f, -0.03f});
             },
             [](const ProfiledColor& c) {
                 return c.chroma_offset(ctx(), {0.02f, -0.03f});
             }},
            {"lightness curve",
             [](ImageRecipeRef r) { return recipe::lightness_curve(r, ctx(), CurveType(Gamma{2.0f})); },
             [](const ProfiledColor& c) { return c.lightness_curve(ctx(), CurveType(Gamma{2.0f})); }},
            {"target white", [&](ImageRecipeRef r) { return recipe::target_white(r, ctx(), d65); },
             [&](const ProfiledColor& c) { return c.target_white(ctx(), d65); }},
    };
    // The strip is one pixel high with colour i at pixel i. The expected list is filled in the
    // same order, which is what lets expect_pixels compare by index.
    const ImageRecipeRef image =
            test::float_image(ctx(), kSrgbColours.size(), 1, kSrgbColours, ColorRepresentation::srgb());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto applied = row.image(image);
        ASSERT_TRUE(applied.ok()) << applied.error().to_string();
        auto rendered = test::render_raw(ctx(), *applied);
        ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
        std::vector<Rgba> expected;
        for (const Rgba& v : kSrgbColours) {
            auto colour = row.colour(ProfiledColor::with_representation(v, ColorRepresentation::srgb()));
            ASSERT_TRUE(colour.ok()) << colour.error().to_string();
            // Channel values can only be compared when both sides are in the same colour space, so
            // this equality gives the pixel comparison below its meaning.
            EXPECT_EQ(colour->color_representation(), rendered->representation);
            expected.push_back(colour->values());
        }
        // The GPU evaluates the sRGB curve in its own single precision: 2e-3 beside float16.
        expect_pixels(*rendered, expected, 2e-3f);
    }
}

TEST(ColorEffects, ExposureGrayscaleAndWhiteOnTheCpu) {
    // Exposure is tested here on linear values, where a step is a plain multiplication and the
    // expected numbers can be written down by hand.
    const ColorRepresentation linear =
            *ColorRepresentation::create(ColorRepresentation::srgb().color_profile, PixelEncoding::Linear);
    const ProfiledColor bright = ProfiledColor::with_representation({0.8f, 0.6f, 1.0f, 0.5f}, linear);
    // Zero steps is a factor of 2^0 = 1, so the values must come back bit for bit, without a
    // rounding detour through another colour space.
    EXPECT_EQ(bright.exposure_adjust(ctx(), 0.0f)->values(), bright.values());
    // One step doubles the colour channels: 0.8, 0.6 and 1.0 become 1.6, 1.2 and 2.0, while alpha
    // stays 0.5. Doubling a binary float is exact, so plain equality is enough.
    EXPECT_EQ(bright.exposure_adjust(ctx(), 1.0f)->values(), (Rgba{1.6f, 1.2f, 2.0f, 0.5f}));  // not clamped
    EXPECT_EQ(bright.exposure_adjust(ctx(), 1.0f)->color_representation(), linear);

    for (const Rgba& v : kSrgbColours) {
        const ProfiledColor c = ProfiledColor::with_representation(v, ColorRepresentation::srgb());
        // The OkLab form of the same colour supplies the expected lightness and alpha. Grayscale
        // must keep both exactly and set the two middle channels to zero, hence the equality
        // without tolerance below.
        const auto lab = *c.to_oklaba(ctx());
        const auto grey = c.grayscale(ctx());
        ASSERT_TRUE(grey.ok());
        EXPECT_EQ(grey->color_representation(), ColorRepresentation::oklaba());
        EXPECT_EQ(grey->values(), (Rgba{lab[0], 0.0f, 0.0f, lab[3]}));

        // Adapting D50 to D50 changes nothing but rounding.
        const auto xyz = *c.to_xyza(ctx());
        const auto same = c.target_white(ctx(), XYZ{0.34567f, 0.3585f, 0.295831f});
        ASSERT_TRUE(same.ok());
        // Index 3 is alpha, so it is held to the same bound as X, Y and Z. A tolerance of 1e-6 is
        // about eight float steps near 1, which leaves room for rounding but not for a real change
        // of white.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(same->values()[i], xyz[i], 1e-6f);
    }
    // NaN passes through unvalidated.
    const auto nan = bright.brightness_adjust(ctx(), std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(nan->values()[0]));
}

// The same bad setting goes to both forms of an effect. The recipe function must return an error
// as soon as it is called, and nothing is rendered in this test. The colour method must succeed
// and let the bad number show in its result.
TEST(ColorEffects, ImagesRefuseNonFiniteSettingsColoursCarryThem) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ImageRecipeRef image = test::float_image(ctx(), 1, 1, {kSrgbColours[0]}, ColorRepresentation::srgb());
    const ProfiledColor colour = ProfiledColor::with_representation(kSrgbColours[0], ColorRepresentation::srgb());
    // The effects run while the table is being initialised, so the loop only inspects stored
    // results. The text member is the message without its "Invalid input: " prefix.
    struct Row {
        const char* text;
        Result<ImageRecipeRef> image;
        Result<ProfiledColor> colour;
    } rows[] = {
            {"exposure_adjust steps must be finite, got inf", recipe::exposure_adjust(image, ctx(), inf),
             colour.exposure_adjust(ctx(), inf)},
            {"brightness_adjust scale must be finite, got NaN", recipe::brightness_adjust(image, ctx(), nan),
             colour.brightness_adjust(ctx(), nan)},
            {"saturation_adjust scale must be finite, got -inf", recipe::saturation_adjust(image, ctx(), -inf),
             colour.saturation_adjust(ctx(), -inf)},
            {"chroma_offset offset must be finite, got (0, NaN)", recipe::chroma_offset(image, ctx(), {0.0f, nan}),
             colour.chroma_offset(ctx(), {0.0f, nan})},
            {"target_white white must be finite, got (NaN, 1, 1)", recipe::target_white(image, ctx(), {nan, 1, 1}),
             colour.target_white(ctx(), {nan, 1, 1})},
    };
    for (auto& row : rows) {
        ASSERT_FALSE(row.image.ok()) << row.text;
        // Comparing the whole string pins the function name, the setting's name and the spelling
        // of the number: inf, -inf, NaN, and brackets around a group such as (0, NaN).
        EXPECT_EQ(row.image.error().to_string(), std::string("Invalid input: ") + row.text);
        ASSERT_TRUE(row.colour.ok()) << row.text;  // a colour's values are never validated
        // One non-finite channel is enough. Channels that the bad setting does not reach may stay
        // finite, so the loop must not demand it of all four.
        bool finite = true;
        for (float v : row.colour->values()) finite = finite && std::isfinite(v);
        EXPECT_FALSE(finite) << row.text;
    }
    // These three effects are checked on the image side only. In the duotone call both colours are
    // valid, which leaves the threshold as the sole reason for the refusal.
    EXPECT_EQ(recipe::vibrance_adjustment(image, ctx(), nan).error().to_string(),
              "Invalid input: vibrance_adjustment strength must be finite, got NaN");
    EXPECT_EQ(recipe::lightness_threshold(image, ctx(), inf).error().to_string(),
              "Invalid input: lightness_threshold threshold must be finite, got inf");
    EXPECT_EQ(recipe::duotone(image, ctx(), colour, colour, nan).error().to_string(),
              "Invalid input: duotone threshold must be finite, got NaN");
}

// OkLab and XYZ values do not say which RGB profile they came from, so convert_to_rgb has to find
// it through the recipe. The loop compares representations only and renders no pixels.
TEST(ColorEffects, LeavingOkLabOrXyzGoesBackToTheProfileTheColoursCameFrom) {
    const ColorRepresentation png_srgb = ColorRepresentation::srgb();
    const ColorRepresentation icc_srgb =
            *ColorRepresentation::create(ColorProfile::icc(ICCProfile::s_rgb()), PixelEncoding::Encoded);
    // Only the red primary's x and the gamma vary; the other chromaticities stay at the sRGB
    // numbers. With red_x 0.64 the primaries are those of sRGB, and with 0.68 they are not.
    auto chromaticity = [](float red_x, float gamma) {
        return *ColorRepresentation::create(
                ColorProfile::rgb_color_space({red_x, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f, gamma}),
                PixelEncoding::Encoded);
    };
    const ColorRepresentation wide = chromaticity(0.68f, 0.5f);
    const XYZ d50{0.34567f, 0.3585f, 0.295831f};
    const ProfiledColor red = ProfiledColor::with_representation({1, 0, 0, 1}, icc_srgb);
    using Effect = std::function<Result<ImageRecipeRef>(ImageRecipeRef)>;
    // The amounts given to these effects have no bearing on the result, because only the final
    // representation is checked. What matters is the space each effect leaves its colours in.
    const Effect saturation = [](ImageRecipeRef r) { return recipe::saturation_adjust(r, ctx(), 1.0f); };
    const Effect white = [&](ImageRecipeRef r) { return recipe::target_white(r, ctx(), d50); };
    const Effect duotone = [&](ImageRecipeRef r) { return recipe::duotone(r, ctx(), red, red, 0.5f); };
    // The turn places a further node between the colour effect and the conversion, so the source
    // profile has to be found through it. The return type is spelled out because DL_TRY_ASSIGN may
    // return an error early.
    const Effect turned = [](ImageRecipeRef r) -> Result<ImageRecipeRef> {
        DL_TRY_ASSIGN(ImageRecipeRef lab, recipe::brightness_adjust(r, ctx(), 0.0f));
        return lab->modify_orientation(1);
    };
    // The source labels the input image, and written is what an encoded RGB conversion must report
    // after the effect.
    struct Row {
        const char* name;
        ColorRepresentation source;
        Effect effect;
        ColorRepresentation written;
    } rows[] = {
            {"PNG sRGB, OkLab", png_srgb, saturation, png_srgb},
            {"PNG sRGB, XYZ", png_srgb, white, png_srgb},
            {"PNG sRGB, OkLab then a turn", png_srgb, turned, png_srgb},
            {"ICC sRGB, OkLab", icc_srgb, saturation, icc_srgb},
            {"other primaries, OkLab", wide, saturation, wide},
            // Labelled sRGB when written, which would lose its own curve.
            {"sRGB primaries, gamma 0.9", chromaticity(0.64f, 0.9f), saturation, icc_srgb},
            // The duotone's colours are not the image's.
            {"PNG sRGB, duotone", png_srgb, duotone, icc_srgb},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ImageRecipeRef image = test::float_image(ctx(), 1, 1, {kSrgbColours[0]}, row.source);
        auto applied = row.effect(image);
        ASSERT_TRUE(applied.ok()) << applied.error().to_string();
        // The sources are encoded too. Asking for the same encoding lets a recovered profile
        // compare equal to its source directly.
        auto rgb = (*applied)->convert_to_rgb(ctx(), PixelEncoding::Encoded);
        ASSERT_TRUE(rgb.ok()) << rgb.error().to_string();
        EXPECT_EQ((*rgb)->color_representation().value(), row.written);
    }
    // An OkLab leaf has no RGB of its own.
    auto leaf = ImageRecipe::profiled_color_root(ProfiledColor::new_oklaba(0.5f, 0, 0, 1))
                        ->convert_to_rgb(ctx(), PixelEncoding::Linear);
    ASSERT_TRUE(leaf.ok());
    // With no image profile to go back to, the conversion falls back to ICC sRGB and still honours
    // the linear encoding that was asked for.
    EXPECT_EQ((*leaf)->color_representation().value(),
              *ColorRepresentation::create(ColorProfile::icc(ICCProfile::s_rgb()), PixelEncoding::Linear));
}

// The image is labelled OkLabA from the start, so the effects receive exactly these numbers and
// the expected values need no conversion.
TEST(ColorEffects, SnippetsOnOkLabPixels) {
    // The lightness values 0.5, 0.8, 0.3 and 0.62 fall on both sides of the thresholds used below.
    // Pixel 1 has no chroma, which covers the case where a hue angle has no meaning.
    const std::vector<Rgba> lab = {
            {0.5f, 0.1f, -0.05f, 1}, {0.8f, 0.0f, 0.0f, 0.5f}, {0.3f, -0.2f, 0.15f, 0.25f}, {0.62f, 0.3f, 0.3f, 1}};
    const ImageRecipeRef image = test::float_image(ctx(), lab.size(), 1, lab, ColorRepresentation::oklaba());

    {
        SCOPED_TRACE("vibrance");
        const float boost = 1.8f;
        std::vector<Rgba> expected;
        for (const Rgba& p : lab) {
            const float chroma = std::sqrt(p[1] * p[1] + p[2] * p[2]);
            // The gain grows with chroma: it is 1 at chroma 0 and reaches boost at chroma 1. Pixel
            // 3 has chroma 0.424, whose root is 0.651, so g = 1.8 - 0.8 * 0.349 = 1.52.
            const float g = boost + (1.0f - boost) * (1.0f - std::sqrt(chroma));
            // For pixel 1 both arguments are zero and atan2 gives 0. The product with zero chroma
            // then keeps the pixel neutral.
            const float h = std::atan2(p[2], p[1]);
            expected.push_back({p[0], std::cos(h) * chroma * g, std::sin(h) * chroma * g, p[3]});
        }
        auto r = test::render_raw(ctx(), *recipe::vibrance_adjustment(image, ctx(), boost));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        expect_pixels(*r, expected);
    }
    {
        SCOPED_TRACE("palette");
        // Pixel 0 (0.5, 0.1, -0.05) lies at equal distance from the first two entries: the
        // first wins. Entries keep alpha 1 in the input, pixels keep their own.
        const std::vector<ProfiledColor> palette = {ProfiledColor::new_oklaba(0.5f, 0.2f, -0.05f, 0.1f),
                                                    ProfiledColor::new_oklaba(0.5f, 0.0f, -0.05f, 1),
                                                    ProfiledColor::new_oklaba(0.9f, 0.0f, 0.0f, 1)};
        auto r = test::render_raw(ctx(), *recipe::palette_reduction(image, ctx(), palette));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // The nearest entry is found over lightness and both colour axes together. For pixel 3 the
        // squared distances are 0.147, 0.227 and 0.258, so the first entry wins. That entry's
        // alpha of 0.1 does not reach the output.
        expect_pixels(
                *r,
                {{0.5f, 0.2f, -0.05f, 1}, {0.9f, 0, 0, 0.5f}, {0.5f, 0.0f, -0.05f, 0.25f}, {0.5f, 0.2f, -0.05f, 1}});
        // An empty palette is not an error: the colour channels become zero and each pixel keeps
        // its alpha.
        auto empty = test::render_raw(ctx(), *recipe::palette_reduction(image, ctx(), {}));
        ASSERT_TRUE(empty.ok());
        expect_pixels(*empty, {{0, 0, 0, 1}, {0, 0, 0, 0.5f}, {0, 0, 0, 0.25f}, {0, 0, 0, 1}});
        // This is one entry more than the 64 that the shader input accepts.
        const std::vector<ProfiledColor> too_many(65, ProfiledColor::new_oklaba(0.5f, 0, 0, 1));
        auto built = recipe::palette_reduction(image, ctx(), too_many);
        ASSERT_TRUE(built.ok());  // refused only when rendered
        auto refused = test::render_raw(ctx(), *built);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().to_string(),
                  "Internal error: Vector4fArray input has 65 values, but the maximum supported is 64");
    }
    {
        SCOPED_TRACE("duotone");
        const ProfiledColor dark = ProfiledColor::new_oklaba(0.1f, 0.05f, 0.05f, 0.75f);
        const ProfiledColor light = ProfiledColor::new_oklaba(0.9f, -0.05f, 0.0f, 1.0f);
        auto r = test::render_raw(ctx(), *recipe::duotone(image, ctx(), dark, light, 0.5f));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        // L equal to the threshold takes the second colour, with its alpha.
        expect_pixels(*r, {light.values(), light.values(), dark.values(), light.values()});
    }
    {
        SCOPED_TRACE("lightness threshold");
        // The mask is 0 or 1 in all four channels, alpha included, so rejected pixels are fully
        // transparent. Pixels 0 and 2, at lightness 0.5 and 0.3, fall below 0.55.
        auto mask = recipe::lightness_threshold(image, ctx(), 0.55f);
        ASSERT_TRUE(mask.ok());
        auto r = test::render_raw(ctx(), *mask);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->representation, linear_srgb_icc());
        expect_pixels(*r, {{0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}});
        // No pixel reaches a lightness of 1, the highest being 0.8, so the mask is empty. It must
        // still carry the mask's representation and not that of the input.
        auto none = test::render_raw(ctx(), *recipe::lightness_threshold(image, ctx(), 1.0f));
        ASSERT_TRUE(none.ok());
        EXPECT_EQ(none->representation, linear_srgb_icc());
        expect_pixels(*none, std::vector<Rgba>(4, Rgba{0, 0, 0, 0}));
    }
}

TEST(ColorEffects, ColorThresholdReadsTheRecipesOwnChannels) {
    // 0.6 encoded is about 0.32 in linear light: the same pixel passes 0.5 in one and not the other.
    const std::vector<Rgba> px = {{0.6f, 0.6f, 0.6f, 1}, {0.6f, 0.4f, 0.9f, 1}};
    const ImageRecipeRef encoded = test::float_image(ctx(), 2, 1, px, ColorRepresentation::srgb());
    auto e = test::render_raw(ctx(), recipe::color_threshold(encoded, 0.5f));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->representation, ColorRepresentation::srgb());
    // The second pixel is rejected although its red 0.6 and blue 0.9 lie above 0.5; its green is
    // only 0.4.
    expect_pixels(*e, {{1, 1, 1, 1}, {0, 0, 0, 0}});
    auto linear = encoded->convert_to_rgb(ctx(), PixelEncoding::Linear);
    ASSERT_TRUE(linear.ok());
    auto l = test::render_raw(ctx(), recipe::color_threshold(*linear, 0.5f));
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    // Once linear, the grey pixel is at about 0.32 and fails as well. The threshold is applied to
    // the converted values, not to those of the original image.
    expect_pixels(*l, {{0, 0, 0, 0}, {0, 0, 0, 0}});
}

TEST(ColorEffects, LookupTableConversionsAreNotApproximatedOnTheCpu) {
    // A CMYK profile built on a 4-input lookup table (grid 2, every entry 0).
    const std::vector<std::uint16_t> ramp = {0, 65535};
    std::vector<std::uint16_t> inputs, outputs;
    // Each of the four ink channels gets its own copy of the two-entry identity ramp, and the next
    // line does the same for the three outputs.
    for (int i = 0; i < 4; ++i) inputs.insert(inputs.end(), ramp.begin(), ramp.end());
    for (int i = 0; i < 3; ++i) outputs.insert(outputs.end(), ramp.begin(), ramp.end());
    test::ProfileSpec spec;
    spec.color_space = "CMYK";
    // ICC signatures are four characters long, so the trailing space is part of the name.
    spec.pcs = "XYZ ";
    // Two grid points on each of four axes make 2^4 = 16 nodes, and three outputs per node make
    // the 48 zeros. Changing the grid or the channel counts means changing this size too.
    spec.tags = {{"A2B0", test::lut16_tag(4, 3, 2, 2, 2, inputs, std::vector<std::uint16_t>(48, 0), outputs)}};
    const ColorRepresentation cmyk{ColorProfile::icc(test::profile_of(spec)), PixelEncoding::Encoded};
    const ProfiledColor ink = ProfiledColor::with_representation({0.1f, 0.2f, 0.3f, 0.4f}, cmyk);
    for (const auto& result : {ink.to_xyza(ctx()), ink.to_oklaba(ctx())}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().to_string(), "Operation does not support CPU evaluation");
    }
    // Grayscale needs the OkLab form of the colour, so it must pass on the conversion's failure
    // and not return an approximate grey.
    auto grey = ink.grayscale(ctx());
    ASSERT_FALSE(grey.ok());
    EXPECT_EQ(grey.error().code(), ErrorCode::OpDoesNotSupportCPUEvaluation);
}

}  // namespace
}  // namespace dl
