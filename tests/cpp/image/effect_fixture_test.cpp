// Neighbourhood effects rendered against numpy: tests/cpp/image/fixtures/effect_cases.json
// (tools/gen_effect_fixture.py) holds each case's input, parameters and the expected
// pixels over an integer grid of working space, computed in float64 from the effects'
// formulas. Every rendered pixel must lie on that grid and match it within the
// rounding of half floats plus 2e-3 for single-precision trigonometry and sampling.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "effect_test_support.h"
#include "image/effects/blur.h"
#include "image/effects/distortion.h"
#include "draw/crop_mask.h"

namespace dl {
namespace {

using test::Rgba;

const Context& ctx() { return test::engine_context(); }

// A name outside these four, "srgb" included, ends as plain sRGB. A fixture that brings in another
// representation therefore needs its own branch here, or its pixels would be taken as sRGB.
ColorRepresentation representation_named(const std::string& name) {
    const ColorProfile srgb = ColorRepresentation::srgb().color_profile;
    if (name == "premultiplied") return *ColorRepresentation::create(srgb, PixelEncoding::PremultipliedAlpha);
    if (name == "linear") return *ColorRepresentation::create(srgb, PixelEncoding::Linear);
    if (name == "xyz") return ColorRepresentation::xyza();
    if (name == "oklab") return ColorRepresentation::oklaba();
    return ColorRepresentation::srgb();
}

// The swirl, fisheye and vignette cases must carry cx and cy among their parameters, since their
// builders read the centre through here.
Point<2, float> centre_of(const nlohmann::json& p) { return {p["cx"].get<float>(), p["cy"].get<float>()}; }

// The four numbers are passed on in the order they are stored, with alpha last. Halftone's two
// colours come through here, so the fixture gives them in OkLab whatever representation the case's
// input has.
ProfiledColor oklab_of(const nlohmann::json& v) {
    return ProfiledColor::new_oklaba(v[0].get<float>(), v[1].get<float>(), v[2].get<float>(), v[3].get<float>());
}

// The maker is a function-local static, so the returned reference stays valid for the whole
// process and the builders can pass it on without keeping a copy. The lambda captures nothing and
// asks ctx() for the context on each call.
const recipe::CropMaskMaker& crop_mask() {
    static const recipe::CropMaskMaker maker = [](const Bounds2f& rect) -> Result<std::shared_ptr<const ImagePainter>> {
        DL_TRY_ASSIGN(auto painter, crop_mask_painter(ctx(), rect));
        // The moved painter hands its ownership to the shared pointer, and naming the const
        // pointer type makes the value match the declared Result.
        return std::shared_ptr<const ImagePainter>(std::move(painter));
    };
    return maker;
}

using Build = std::function<Result<ImageRecipeRef>(ImageRecipeRef, const nlohmann::json&)>;

// The keys are matched against a case's "effect" string, so both must be spelt alike. Each lambda
// reads its parameters with operator[] on a const json, which neither inserts nor throws for an
// absent key, so a case must hold each parameter its builder reads.
const std::map<std::string, Build>& builders() {
    static const std::map<std::string, Build> table = {
            {"gaussian_blur",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::gaussian_blur(r, ctx(), p["sigma"].get<float>());
             }},
            {"box_blur", [](ImageRecipeRef r,
                            const nlohmann::json& p) { return recipe::box_blur(r, ctx(), p["dimension"].get<int>()); }},
            {"sharpen",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::sharpen(r, ctx(), p["sigma"].get<float>(), p["amount"].get<float>());
             }},
            {"bloom",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::bloom(r, ctx(), p["threshold"].get<float>(), p["sigma"].get<float>(),
                                      p["intensity"].get<float>());
             }},
            {"sobel_edge_detection",
             [](ImageRecipeRef r, const nlohmann::json&) { return recipe::sobel_edge_detection(r, ctx()); }},
            {"swirl",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::swirl(r, centre_of(p), p["radius"].get<float>(), p["amount"].get<float>());
             }},
            {"fisheye",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::fisheye(r, centre_of(p), p["radius"].get<float>(), p["strength"].get<float>());
             }},
            {"vignette",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::vignette(r, ctx(), centre_of(p), p["radius_x"].get<float>(), p["radius_y"].get<float>(),
                                         p["softness"].get<float>(), p["strength"].get<float>());
             }},
            {"liquify",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::liquify(r, p["amplitude"].get<float>(), p["frequency"].get<float>());
             }},
            {"pixelate",
             [](ImageRecipeRef r, const nlohmann::json& p) { return recipe::pixelate(r, p["pixel_size"].get<int>()); }},
            {"scanlines",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::scanlines(r, p["size"].get<float>(), p["beam_power"].get<float>(),
                                          p["line_offset"].get<float>(), p["intensity"].get<float>());
             }},
            {"kaleidoscope",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::kaleidoscope(r, ctx(), crop_mask(), p["segments"].get<float>(),
                                             p["rotation"].get<float>(), p["warp"].get<float>(),
                                             p["warp_frequency"].get<float>());
             }},
            {"halftone",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::halftone(r, ctx(), crop_mask(), p["pixel_size"].get<int>(), oklab_of(p["foreground"]),
                                         oklab_of(p["background"]));
             }},
            {"median",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::median(r, ctx(), crop_mask(), p["kernel_size"].get<int>());
             }},
            {"emboss",
             [](ImageRecipeRef r, const nlohmann::json& p) {
                 return recipe::emboss(r, ctx(), crop_mask(), p["angle"].get<float>(), p["distance"].get<float>(),
                                       p["amount"].get<float>());
             }},
    };
    return table;
}

// The expected pixel as the render should hold it (Sobel's magnitude of X, Y and Z ends
// as OkLab grey through the CPU conversion).
Rgba expected_pixel(const std::string& effect, Rgba v) {
    // Sobel is the one effect whose fixture values are not in the form the render holds; the
    // others are compared as stored.
    if (effect != "sobel_edge_detection") return v;
    const auto lab = ProfiledColor::new_xyza(v[0], v[1], v[2], v[3]).to_oklaba(ctx());
    // This has to be an EXPECT: a gtest ASSERT returns without a value, which does not compile in
    // a function that returns Rgba.
    EXPECT_TRUE(lab.ok());
    // Only lightness and alpha are taken from the conversion. The two colour axes are wanted as
    // exactly zero, so a tint in the rendered edges fails the comparison.
    return {(*lab)[0], 0.0f, 0.0f, (*lab)[3]};
}

// Each case goes from fixture floats to a texture root, through its builder to a recipe, and then
// to a raw render whose size and pixels are checked. A recipe that fails to build or render ends
// the whole test, while an effect without a builder fails only its own case.
TEST(EffectFixture, RendersEqualNumpy) {
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/tests/cpp/image/fixtures/effect_cases.json");
    ASSERT_TRUE(in.good());
    const auto fixture = nlohmann::json::parse(in);
    int ran = 0;
    for (const auto& c : fixture["cases"]) {
        const std::string name = c["name"];
        const std::string effect = c["effect"];
        // With DL_CASE set, the others are skipped before they are counted, so the check after the
        // loop can expect exactly one.
        if (const char* only = std::getenv("DL_CASE"); only && name != only) continue;
        SCOPED_TRACE(name);
        const auto found = builders().find(effect);
        if (found == builders().end()) {
            ADD_FAILURE() << "case " << name << ": no builder for the effect " << effect;
            continue;
        }
        ++ran;
        // The name is printed before anything is built, so if the process dies during a render the
        // last line tells which case it was in.
        if (std::getenv("DL_TRACE_CASES")) std::fprintf(stderr, "case %s\n", name.c_str());
        const std::uint32_t w = c["width"], h = c["height"];
        const auto flat = c["input"].get<std::vector<float>>();
        std::vector<Rgba> pixels;
        // Four floats make one pixel, and the bound leaves out an incomplete group at the end: 10
        // floats give 2 pixels, as 8 + 3 is not below 10. float_image then checks the count
        // against width x height.
        for (std::size_t i = 0; i + 3 < flat.size(); i += 4)
            pixels.push_back({flat[i], flat[i + 1], flat[i + 2], flat[i + 3]});
        const ImageRecipeRef input = test::float_image(ctx(), w, h, pixels, representation_named(c["representation"]));
        auto built = found->second(input, c["params"]);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        auto rendered = test::render_raw(ctx(), *built);
        ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
        const Bounds2f bounds = (*built)->working_space_bounds();
        // Bounds may be fractional, and the first rendered pixel is the one that holds their
        // minimum. A minimum of -2.5 gives an origin of -3.
        const int ox = static_cast<int>(std::floor(bounds.min.x)), oy = static_cast<int>(std::floor(bounds.min.y));
        // The size is counted from the floored origin, not from the length of the bounds. From
        // -2.5 to 10.2 it is 11 - (-3) = 14 pixels, where rounding up the length of 12.7 would
        // give 13.
        EXPECT_EQ(rendered->width, static_cast<std::uint32_t>(std::ceil(bounds.max.x) - ox));
        EXPECT_EQ(rendered->height, static_cast<std::uint32_t>(std::ceil(bounds.max.y) - oy));
        // The render covers at least the input.
        EXPECT_LE(ox, 0);
        EXPECT_LE(oy, 0);
        EXPECT_GE(ox + int(rendered->width), int(w));
        EXPECT_GE(oy + int(rendered->height), int(h));
        const int ex = c["origin"][0], ey = c["origin"][1];
        const int ew = c["expected_width"], eh = c["expected_height"];
        const auto expected = c["expected"].get<std::vector<float>>();
        int failures = 0;
        for (std::uint32_t j = 0; j < rendered->height; ++j) {
            for (std::uint32_t i = 0; i < rendered->width; ++i) {
                // Pixel (i, j) is moved to working space by the render's origin, then into the
                // expected grid by that grid's own origin. With ox = -3 and ex = -5, column 0 of
                // the render is column 2 of the grid.
                const int gx = ox + int(i) - ex, gy = oy + int(j) - ey;
                // This must come before the lookup below, which does no range check of its own.
                // The expected grid may be larger than the render, but never smaller.
                ASSERT_TRUE(gx >= 0 && gy >= 0 && gx < ew && gy < eh) << "rendered pixel " << i << "," << j;
                const std::size_t at = (std::size_t(gy) * ew + gx) * 4;
                const Rgba want =
                        expected_pixel(effect, {expected[at], expected[at + 1], expected[at + 2], expected[at + 3]});
                const Rgba& got = rendered->at(i, j);
                for (int ch = 0; ch < 4; ++ch) {
                    // The count rises only on a mismatch, because && stops at a match. The first
                    // eight are printed and later ones are still counted for the total below.
                    if (!test::near_half(got[ch], want[ch], 2e-3f) && ++failures <= 8) {
                        ADD_FAILURE() << "pixel (" << ox + int(i) << ", " << oy + int(j) << ") channel " << ch << ": "
                                      << got[ch] << " vs " << want[ch];
                    }
                }
            }
        }
        EXPECT_EQ(failures, 0);
    }
    if (!std::getenv("DL_CASE")) {
        // A fixture that lost cases would otherwise pass with less tested.
        EXPECT_GE(ran, 27);
    } else {
        // A misspelt name or a case without a builder leaves the count at 0, and a name used twice
        // makes it 2.
        EXPECT_EQ(ran, 1) << "no case named " << std::getenv("DL_CASE");
    }
}

}  // namespace
}  // namespace dl
