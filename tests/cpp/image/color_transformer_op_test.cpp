// The colour transformer operation: the merging rule, fusion of adjacent chains, CPU
// evaluation, and planned colour conversions rendered on the device.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine_test_support.h"
#include "image/color_builders.h"
#include "image/image_recipe.h"
#include "image/ops/color_transformer_shader_op.h"
#include "image/render_context.h"
#include "image/passes/color_transformer_shader.h"
#include "image_gpu_support.h"
#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

using Pass = ColorTransformerPass;

// The first channel has gamma 2 and the other three are identity curves. The merging test pins the
// cost of this pass at 5, and its budgets of 9 and 6 are chosen around that number.
Pass curve() { return Pass(Pass::RGBCurve{CurveType(Gamma{2.0f}), CurveType(), CurveType(), CurveType(), true}); }
Pass matrix() { return Pass(Pass::LinearTransform{SquareMatrix<4>::identity()}); }
Pass invert() { return Pass(Pass::ColorInvert{}); }
Pass add_tenth() { return Pass(Pass::ColorAdd{{0.1f, 0.1f, 0.1f, 0.0f}}); }
// A custom pass that reads a uniform. Its cost is 1, so two of them would fit a budget of 12 by
// cost, yet the merging and fusion tests expect them to stay in separate chains.
Pass custom_with_input(const char* name) {
    return Pass(
            Pass::Custom{"return input * k;",
                         "",
                         {std::make_shared<ColorPassImageInput>(CustomTransformerShaderInput::float_input(name, 2))}});
}

// Reduces passes to their variant indices, so a comparison made with it sees the kind and order of
// the passes but not their parameters. Two matrices with different entries look the same here.
std::vector<std::size_t> kinds(const std::vector<Pass>& passes) {
    std::vector<std::size_t> out;
    for (const auto& p : passes) out.push_back(p.index());
    return out;
}

TEST(ColorTransformerOp, MergingRule) {
    struct Row {
        const char* name;
        std::vector<Pass> inner, outer;
        std::size_t budget;
        std::size_t moved;  // passes taken from the end of the inner chain
    };
    // The running cost must stay strictly below the budget. In the third row the outer curve costs
    // 5 and the passes come off the end of the inner chain: 5 + 1 = 6, then 7, then 8; a fourth
    // would reach 9, so three move and the curve and first matrix stay behind.
    const std::vector<Row> rows = {
            // Budget 9 (12 buffers per stage): one curve pass beside three of cost 1, never two curves.
            {"curve and three of cost 1", {matrix(), add_tenth(), matrix()}, {curve()}, 9, 3},
            {"never two curves", {curve()}, {curve()}, 9, 0},
            {"curve, then stop at the budget",
             {curve(), matrix(), add_tenth(), matrix(), add_tenth()},
             {curve()},
             9,
             3},
            // Budget 6: a curve (5) takes no cost-1 pass, but takes an invert and stops before a cost-1 pass.
            {"5 + 1 is not below 6", {matrix()}, {curve()}, 6, 0},
            {"takes the invert only", {matrix(), invert()}, {curve()}, 6, 1},
            {"free passes always fit",
             {invert(), Pass(Pass::PremultiplyAlpha{}), Pass(Pass::Cubed{})},
             {curve()},
             6,
             3},
            {"budget 0 stops every merge", {invert()}, {invert()}, 0, 0},
            {"two custom passes with inputs stay apart", {custom_with_input("k")}, {custom_with_input("k")}, 12, 0},
            {"custom passes without inputs merge",
             {Pass(Pass::Custom{"return input;", "", {}})},
             {Pass(Pass::Custom{"return input;", "", {}})},
             12,
             1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The merge changes both vectors in place, so it works on copies and the row keeps the
        // original chains to compare with.
        std::vector<Pass> inner = r.inner;
        std::vector<Pass> outer = r.outer;
        // The return value reports whether at least one pass moved.
        EXPECT_EQ(merge_color_chains(inner, outer, r.budget), r.moved > 0);
        // A wrong length here stops the test, since the order check below assumes that exactly
        // this many passes were taken.
        ASSERT_EQ(inner.size(), r.inner.size() - r.moved);
        // The moved passes lead the outer chain, in their order; nothing is reordered.
        std::vector<Pass> expected(r.inner.end() - static_cast<std::ptrdiff_t>(r.moved), r.inner.end());
        expected.insert(expected.end(), r.outer.begin(), r.outer.end());
        EXPECT_EQ(kinds(outer), kinds(expected));
    }
    // The rows above rest on these costs; if one changes, the budgets and the expected moves have
    // to be worked out again.
    EXPECT_EQ(color_pass_cost(curve()), 5u);
    EXPECT_EQ(color_pass_cost(custom_with_input("k")), 1u);
    EXPECT_EQ(color_pass_cost(invert()), 0u);
}

// A plain colour, so recipes built on it can be evaluated on the CPU without a device. Its alpha
// of 0.5 is neither 0 nor 1, which makes premultiplying visible and reversible.
ImageRecipeRef root() {
    return ImageRecipe::profiled_color_root(
            ProfiledColor::with_representation({0.25f, 0.5f, 0.75f, 0.5f}, ColorRepresentation::srgb()));
}

// A texture root that is never rendered (fusion only).
ImageRecipeRef texture_root() {
    TextureKey key;
    key.width = 2;
    key.height = 2;
    return ImageRecipe::texture_root(
            std::make_shared<const TextureHandle>(TextureHandle::unpooled(key, gpu::Texture())),
            ColorRepresentation::srgb());
}

// Fusion is checked on the recipe graph alone: run_fuse returns a new recipe, and the tests look
// at its passes, source and hash without drawing anything.
TEST(ColorTransformerOp, AdjacentChainsFuseIntoOne) {
    auto rc = RenderContext::create(test::engine_context(), false);
    ASSERT_TRUE(rc.ok());
    const ImageRecipeRef source = texture_root();
    const ImageRecipeRef inner = recipe::color_transformer(source, {invert(), Pass(Pass::PremultiplyAlpha{})});
    const ImageRecipeRef outer = recipe::cube_root_signed(inner);
    auto fused = outer->run_fuse(**rc);
    ASSERT_TRUE(fused.ok()) << fused.error().to_string();
    const auto* op = (*fused)->op().get_if<ColorTransformerShaderOp>();
    ASSERT_NE(op, nullptr);
    // The inner chain comes first because it is applied first: invert (2), premultiply (5), then
    // the cube root (7) from the outer recipe.
    EXPECT_EQ(kinds(op->passes), (std::vector<std::size_t>{2, 5, 7}));
    // The fused operation reads straight from the original source, so the intermediate recipe is
    // gone.
    EXPECT_EQ(op->source->hash(), source->hash());

    // An empty chain vanishes.
    auto empty = recipe::color_transformer(source, {})->run_fuse(**rc);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ((*empty)->hash(), source->hash());

    // Two matrices become one.
    auto matrices = recipe::linear_transform(recipe::linear_transform(source, SquareMatrix<4>::identity()),
                                             SquareMatrix<4>::identity())
                            ->run_fuse(**rc);
    ASSERT_TRUE(matrices.ok());
    // Two neighbouring matrices are combined into a single pass instead of being kept as a chain
    // of two.
    EXPECT_EQ((*matrices)->op().get_if<ColorTransformerShaderOp>()->passes.size(), 1u);

    // Custom passes with inputs never share a chain.
    auto apart = recipe::color_transformer(recipe::color_transformer(source, {custom_with_input("k")}),
                                           {custom_with_input("k")})
                         ->run_fuse(**rc);
    ASSERT_TRUE(apart.ok());
    EXPECT_EQ((*apart)->op().get_if<ColorTransformerShaderOp>()->passes.size(), 1u);
    // The outer recipe still depends on another colour transformer, which shows that the inner
    // step was kept and not dropped.
    EXPECT_EQ((*apart)->dependencies()[0].recipe->kind(), ImageRecipeKind::ColorTransformerShader);
}

TEST(ColorTransformerOp, HashCoversPassesAndTheirOrder) {
    const ImageRecipeRef source = root();
    const auto a = recipe::color_transformer(source, {invert(), add_tenth()});
    const auto b = recipe::color_transformer(source, {add_tenth(), invert()});
    const auto c = recipe::color_transformer(source, {invert(), add_tenth()});
    // Inverting and then adding 0.1 gives 1.1 - v, while adding first gives 0.9 - v, so swapped
    // passes must not share a hash.
    EXPECT_NE(a->hash(), b->hash());
    EXPECT_EQ(a->hash(), c->hash());
    // Before fusion an empty chain is still a recipe of its own with its own hash; fusing is what
    // reduces it to its source.
    EXPECT_NE(recipe::color_transformer(source, {})->hash(), source->hash());
}

TEST(ColorTransformerOp, CpuEvaluationAppliesTheChain) {
    SquareMatrix<4> m = SquareMatrix<4>::identity();
    m(0, 1) = 1.0f;  // r += g
    // The matrix is the inner recipe and runs first. Red becomes 0.25 + 0.5 = 0.75, and the invert
    // then gives (0.25, 0.5, 0.25) and leaves alpha at 0.5.
    auto evaluated = recipe::color_invert(recipe::linear_transform(root(), m))->cpu_evaluate();
    ASSERT_TRUE(evaluated.ok()) << evaluated.error().to_string();
    // The inputs and results are exact in binary floating point, so the values are compared for
    // equality and need no tolerance.
    EXPECT_EQ(evaluated->values(), (std::array<float, 4>{1.0f - 0.75f, 0.5f, 0.25f, 0.5f}));
    EXPECT_EQ(evaluated->color_representation(), ColorRepresentation::srgb());
    // Multiplying by alpha 0.5 gives (0.125, 0.25, 0.375), and dividing by it restores the colour
    // exactly.
    auto unpremultiplied = recipe::unpremultiply_alpha(recipe::premultiply_alpha(root()))->cpu_evaluate();
    ASSERT_TRUE(unpremultiplied.ok());
    EXPECT_EQ(unpremultiplied->values(), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 0.5f}));
}

TEST(ColorTransformerOp, ForbiddenFunctionsAreRefusedBeforeBuilding) {
    struct Row {
        const char* body;
        const char* helpers;
        const char* found;
    };
    // The third row shows the search order: textureLoad( is looked for in both texts before
    // textureDimensions(, so the helper is reported although the body also holds a forbidden call.
    // It matches as plain text, even as the tail of my_textureLoad( or inside a comment.
    const Row rows[] = {
            {"return textureLoad(x, p, 0);", "", "textureLoad("},
            {"return input;", "fn f() { let d = textureDimensions(t); }", "textureDimensions("},
            {"let d = textureDimensions(t);", "fn my_textureLoad(p: i32) {}", "textureLoad("},
            {"return input; // textureLoad(", "", "textureLoad("},
            // Called with blankspace or a comment before the parenthesis.
            {"return textureLoad (x);", "", "textureLoad("},
            {"return input;", "fn f() { let d = textureDimensions/* */\n(t); }", "textureDimensions("},
    };
    for (const Row& r : rows) {
        auto refused = recipe::color_transformer_shader(root(), r.body, r.helpers, {});
        ASSERT_FALSE(refused.ok()) << r.body;
        EXPECT_EQ(refused.error().code(), ErrorCode::ImageRecipeCustomShaderForbiddenFunction);
        // The message names the function with its parenthesis directly attached, even where the
        // shader had a space or comment between them.
        EXPECT_EQ(refused.error().to_string(), std::string("Custom shader uses forbidden function: ") + r.found);
    }
    // With a space before the parenthesis the whole name has to match, so my_textureLoad (x)
    // passes. The bare word in the trailing comment passes too, as no parenthesis follows it.
    EXPECT_TRUE(recipe::color_transformer_shader(root(), "return my_textureLoad (x); // textureLoad", "", {}).ok());
    // Four identity curves change nothing, so the builder returns a passthrough recipe in place of
    // a colour pass.
    EXPECT_EQ(recipe::rgb_curve(root(), {CurveType(), CurveType(), CurveType(), CurveType()})->kind(),
              ImageRecipeKind::Passthrough);
}

// The PNG sRGB profile is the chromaticity space with encoding gamma 0.45455.
float png_srgb_to_linear(float v) { return static_cast<float>(std::pow(static_cast<double>(v), 1.0 / 0.45455)); }

std::vector<float> read_floats(const Context& context, const RenderOutput& output, std::size_t pixels) {
    EXPECT_TRUE(output.texture != nullptr);
    // Returning an empty vector lets the size assertions in the caller fail, so a missing texture
    // is never dereferenced.
    if (!output.texture) return {};
    auto bytes = test::read_layer(context, *output.texture);
    std::vector<float> out;
    for (std::size_t i = 0; i < pixels; ++i) {
        auto px = test::pixel(bytes, output.texture->format(), i);
        out.insert(out.end(), px.begin(), px.end());
    }
    return out;
}

TEST(ColorTransformerOp, PlannedConversionsRender) {
    const Context& context = test::engine_context();
    constexpr std::size_t kPixels = 33;
    std::vector<float> ramp;
    for (std::size_t i = 0; i < kPixels; ++i) {
        const float v = static_cast<float>(i) / (kPixels - 1);
        // Alpha runs from 0.25 to 0.75 and never reaches zero, so the colours can be recovered
        // when the premultiplied result is converted back.
        ramp.insert(ramp.end(), {v, 1.0f - v, 0.5f, 0.25f + v * 0.5f});
    }
    SharedTexture texture =
            test::texture_with(context, WGPUTextureFormat_RGBA32Float, kPixels, 1, 1, std::as_bytes(std::span(ramp)));
    const ImageRecipeRef encoded = ImageRecipe::texture_root(texture, ColorRepresentation::srgb());
    const ColorRepresentation premultiplied{ColorRepresentation::srgb().color_profile,
                                            PixelEncoding::PremultipliedAlpha};
    // This step builds the converting recipe; drawing happens in the render call below. The
    // representation is checked on the recipe and again on the rendered output.
    auto converted = encoded->convert_to_color_representation(context, premultiplied);
    ASSERT_TRUE(converted.ok()) << converted.error().to_string();
    EXPECT_EQ((*converted)->color_representation().value(), premultiplied);
    auto output = block_on((*converted)->render_to_texture_raw(context));
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(output->color_representation, premultiplied);
    const auto gpu = read_floats(context, *output, kPixels);
    ASSERT_EQ(gpu.size(), ramp.size());
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        // Integer division finds the alpha of the pixel that value i belongs to: for i = 6, 6 / 4
        // * 4 + 3 = 7.
        const float alpha = ramp[i / 4 * 4 + 3];
        // Colours are made linear before being multiplied by alpha, and alpha itself is not
        // curved. For the middle pixel, 0.5 becomes about 0.218 and then 0.109 with alpha 0.5.
        const float expected = i % 4 == 3 ? alpha : png_srgb_to_linear(ramp[i]) * alpha;
        // rgba16float output of a sampled or parametric curve: within 2e-3.
        EXPECT_NEAR(gpu[i], expected, 2e-3f) << "value " << i;
    }

    // Back to encoded through render_to_texture (which converts to encoded RGB): the ramp.
    auto round_trip = (*converted)->render_to_texture_blocking(context);
    ASSERT_TRUE(round_trip.ok()) << round_trip.error().to_string();
    const auto back = read_floats(context, *round_trip, kPixels);
    ASSERT_EQ(back.size(), ramp.size());
    for (std::size_t i = 0; i < ramp.size(); ++i) EXPECT_NEAR(back[i], ramp[i], 3e-3f) << "value " << i;
}

}  // namespace
}  // namespace dl
