// Blur, sharpen and edge effects: the chains' edge cases and refusals (their pixels
// against numpy are in effect_fixture_test.cpp).
#include "image/effects/blur.h"

#include <gtest/gtest.h>

#include <limits>

#include "effect_test_support.h"

namespace dl {
namespace {

using test::Rgba;

const Context& ctx() { return test::engine_context(); }

// The sRGB colour profile with linear encoding. Images made in it let the tests below compare
// rendered pixels with the input values directly, with no transfer curve in between.
ColorRepresentation linear() {
    return *ColorRepresentation::create(ColorRepresentation::srgb().color_profile, PixelEncoding::Linear);
}

std::vector<Rgba> uniform(std::size_t n, Rgba v) { return std::vector<Rgba>(n, v); }

// A zero size is valid input, not a refusal. The two effects answer it differently: the blur wraps
// the image in a passthrough recipe, while the box blur hands back the very recipe it was given.
TEST(BlurEffects, ZeroSizesAddNothing) {
    const ImageRecipeRef image =
            test::float_image(ctx(), 2, 2, uniform(4, {0.5f, 0.25f, 1, 1}), ColorRepresentation::srgb());
    // Negative zero compares equal to zero, so it has to take the same path and not be refused as
    // a negative sigma.
    for (float zero : {0.0f, -0.0f}) {
        auto blurred = recipe::gaussian_blur(image, ctx(), zero);
        ASSERT_TRUE(blurred.ok());
        ASSERT_EQ((*blurred)->kind(), ImageRecipeKind::Passthrough);
        EXPECT_EQ((*blurred)->dependencies().at(0).recipe, image);  // unconverted
    }
    auto boxed = recipe::box_blur(image, ctx(), 0);
    ASSERT_TRUE(boxed.ok());
    EXPECT_EQ(*boxed, image);
}

TEST(BlurEffects, RefusalsCarryTheirTexts) {
    const ImageRecipeRef image = test::float_image(ctx(), 1, 1, {{1, 1, 1, 1}}, ColorRepresentation::srgb());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each effect is called while the array is being initialised, so the loop below only inspects
    // stored results. Infinity gets the same "non-negative" text as NaN and -1, not the "at most"
    // text of the finite but oversized values further down.
    struct Row {
        const char* name;
        Result<ImageRecipeRef> result;
        std::string text;
    } rows[] = {
            {"negative sigma", recipe::gaussian_blur(image, ctx(), -1),
             "gaussian_blur sigma must be non-negative, got -1"},
            {"NaN sigma", recipe::gaussian_blur(image, ctx(), nan),
             "gaussian_blur sigma must be non-negative, got NaN"},
            {"infinite sigma", recipe::gaussian_blur(image, ctx(), inf),
             "gaussian_blur sigma must be non-negative, got inf"},
            {"sharpen", recipe::sharpen(image, ctx(), -2, 1), "sharpen radius must be non-negative, got -2"},
            {"bloom", recipe::bloom(image, ctx(), 0.5f, nan, 1), "bloom sigma must be non-negative, got NaN"},
            {"box", recipe::box_blur(image, ctx(), -3), "box_blur dimension must be non-negative, got -3"},
    };
    for (auto& row : rows) {
        ASSERT_FALSE(row.result.ok()) << row.name;
        EXPECT_EQ(row.result.error().code(), ErrorCode::InvalidInput) << row.name;
        EXPECT_EQ(row.result.error().to_string(), "Invalid input: " + row.text) << row.name;
    }
    // Kernels no texture can hold are refused before anything is converted or built.
    const auto limit = *ctx().max_texture_dimensions();
    // 1e30 is finite and positive, so it gets past the sign check and meets the upper bound.
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test; the bound and value after the prefix stay unchecked.
    auto huge = recipe::gaussian_blur(image, ctx(), 1e30f);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().to_string().rfind("Invalid input: gaussian_blur sigma must be at most ", 0), 0u);
    auto huge_sharpen = recipe::sharpen(image, ctx(), 1e30f, 1);
    ASSERT_FALSE(huge_sharpen.ok());
    EXPECT_EQ(huge_sharpen.error().to_string().rfind("Invalid input: sharpen radius must be at most ", 0), 0u);
    // The bound (limit - 1) / 2 is the largest d for which 2d + 1 still fits in the limit. With a
    // limit of 8192 it is 4095, as 2 * 4095 + 1 = 8191 fits and 4096 would need 8193.
    auto wide = recipe::box_blur(image, ctx(), static_cast<std::int32_t>(limit));
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().to_string(), "Invalid input: box_blur dimension must be at most " +
                                                std::to_string((limit - 1) / 2) + ", got " + std::to_string(limit));
    // The bound itself is accepted, which pins the refusal to start exactly one above it.
    EXPECT_TRUE(recipe::box_blur(image, ctx(), static_cast<std::int32_t>((limit - 1) / 2)).ok());
}

TEST(BlurEffects, SharpenBloomAndSobelEdgeCases) {
    // Row by row, 3 wide and 2 high. The pixels all differ, so a shifted or transposed result
    // can't pass.
    const std::vector<Rgba> px = {{0.1f, 0.9f, 0.3f, 1}, {0.7f, 0.2f, 0.4f, 1}, {0.3f, 0.3f, 0.8f, 1},
                                  {0.9f, 0.5f, 0.1f, 1}, {0.2f, 0.6f, 0.6f, 1}, {0.5f, 0.1f, 0.9f, 1}};
    const ImageRecipeRef image = test::float_image(ctx(), 3, 2, px, linear());
    {
        SCOPED_TRACE("sharpen amount 0");
        auto r = test::render_raw(ctx(), *recipe::sharpen(image, ctx(), 1.0f, 0.0f));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->representation, linear());
        // The result grows by the blur radius (3); the opaque image sits at (3, 3).
        for (std::uint32_t i = 0; i < px.size(); ++i) {
            // Index 4 is column 1, row 1 of the input, so it is read at (4, 4) of the result. The
            // margin around the image isn't checked here.
            const Rgba& got = r->at(3 + i % 3, 3 + i / 3);
            for (int c = 0; c < 4; ++c) EXPECT_TRUE(test::near_half(got[c], px[i][c])) << i << " " << c;
        }
    }
    {
        SCOPED_TRACE("bloom above every lightness");
        // No channel exceeds 0.9, so a threshold of 2 lets no pixel glow and the image must come
        // back unchanged inside its grown margin.
        auto r = test::render_raw(ctx(), *recipe::bloom(image, ctx(), 2.0f, 1.5f, 3.0f));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->representation, linear());
        for (std::uint32_t j = 0; j < r->height; ++j) {
            for (std::uint32_t i = 0; i < r->width; ++i) {
                // The cast to int comes before the subtraction because the margin gives negative
                // coordinates: column 0 becomes -5, where unsigned arithmetic would wrap round.
                // Output (6, 6) maps to (1, 1), which is px[4]; everything outside the image must
                // be transparent black.
                const int x = int(i) - 5, y = int(j) - 5;  // radius ceil(4.5) = 5
                const Rgba want = (x >= 0 && y >= 0 && x < 3 && y < 2) ? px[y * 3 + x] : Rgba{0, 0, 0, 0};
                for (int c = 0; c < 4; ++c) EXPECT_TRUE(test::near_half(r->at(i, j)[c], want[c])) << x << "," << y;
            }
        }
    }
    {
        SCOPED_TRACE("Sobel of a uniform opaque image");
        const ImageRecipeRef flat = test::float_image(ctx(), 5, 5, uniform(25, {0.5f, 0.5f, 0.5f, 1}), linear());
        auto r = test::render_raw(ctx(), *recipe::sobel_edge_detection(flat, ctx()));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->representation, ColorRepresentation::oklaba());
        // Grown by 1: the image is at (1, 1) to (5, 5).
        for (std::uint32_t y = 2; y <= 4; ++y) {
            for (std::uint32_t x = 2; x <= 4; ++x) EXPECT_NEAR(r->at(x, y)[0], 0.0f, 1e-3f) << x << "," << y;
        }
        // The step from opaque image to empty margin counts as an edge, both at the corner and
        // along the top side.
        EXPECT_GT(r->at(1, 1)[0], 0.1f);
        EXPECT_GT(r->at(3, 1)[0], 0.1f);
        // Channel 1 is Oklab's a axis, so an exact zero here means the edge strength is written
        // without a tint on that axis.
        EXPECT_EQ(r->at(3, 3)[1], 0.0f);
    }
}

}  // namespace
}  // namespace dl
