// Colour steps as recipe nodes: how adjacent chains merge under the uniform-buffer budget,
// fused chains against their unfused form, the fixed-WGSL steps and lookup tables over
// ramps against their formulas, and planned conversions rendered against LittleCMS.

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "color/conversion_planning.h"
#include "engine_test_support.h"
#include "image/color_builders.h"
#include "image/textures/clut_texture.h"
#include "image/passes/color_transformer_shader.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image_gpu_support.h"
#include "kit/error.h"
#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

using Pass = ColorTransformerPass;
using test::engine_context;
using Rgba = std::array<float, 4>;

// ---------------------------------------------------------------------------------------
// Steps

SquareMatrix<4> diagonal(float r, float g, float b, float a = 1.0f) {
    // Starting from the identity keeps the off-diagonal entries at zero. Alpha is scaled by 1
    // unless the caller says otherwise.
    SquareMatrix<4> m = SquareMatrix<4>::identity();
    m(0, 0) = r;
    m(1, 1) = g;
    m(2, 2) = b;
    m(3, 3) = a;
    return m;
}

// The fourth component is 0, so alpha is left as it is.
Pass add(float v) { return Pass(Pass::ColorAdd{{v, v, v, 0.0f}}); }

// merge_color_chains moves steps from the inner chain, which runs first, into the outer one. A
// custom step with helper code and a custom step with inputs must not share a shader, in either
// order, whereas helpers may join plain code.
TEST(ColorChainMerge, HelpersCarryCodeLikeInputs) {
    auto custom = [](const char* body, const char* helpers, bool with_input) {
        Pass::Custom c{body, helpers, {}};
        if (with_input) {
            c.inputs.push_back(
                    std::make_shared<const ColorPassImageInput>(CustomTransformerShaderInput::float_input("k", 1)));
        }
        return Pass(std::move(c));
    };
    const Pass helper_only = custom("return f(input);", "fn f(x: vec4<f32>) -> vec4<f32> { return x; }", false);
    const Pass with_input = custom("return input * k;", "", true);
    const Pass plain = custom("return input;", "", false);
    // The moved member is the number of steps that must leave the inner chain; the steps left
    // behind are the only thing measured.
    struct Row {
        const char* name;
        std::vector<Pass> inner, outer;
        std::size_t moved;
    };
    // Steps are taken from the end of the inner chain, so that the order of execution survives. In
    // the last row the helper step joins, then the invert, and the step with an input stops: two
    // moved, one left.
    const std::vector<Row> rows = {
            {"helpers against an input", {helper_only}, {with_input}, 0},
            {"an input against helpers", {with_input}, {helper_only}, 0},
            {"helpers join a chain of plain code", {helper_only}, {plain}, 1},
            {"code joins, then a second one stops", {with_input, Pass(Pass::ColorInvert{}), helper_only}, {plain}, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The merge edits both vectors in place, so it works on copies and the row keeps its
        // original sizes for the check.
        std::vector<Pass> inner = r.inner, outer = r.outer;
        // A budget of 100 is far above what these steps use, so a refusal can only come from the
        // rule on custom code.
        merge_color_chains(inner, outer, 100);
        EXPECT_EQ(inner.size(), r.inner.size() - r.moved);
    }
}

// With the fourth argument set, a curve may not be preceded in its shader by a step that binds a
// uniform buffer. The second half tests how that need is read from the adapter's name and driver
// information.
TEST(ColorChainMerge, CurveStepsLeadWhenTheDriverNeedsIt) {
    const Pass curve(Pass::RGBCurve{CurveType(Gamma{2.2f}), CurveType(), CurveType(), CurveType(), true});
    const Pass matrix(Pass::LinearTransform{diagonal(2, 2, 2)});
    const Pass invert(Pass::ColorInvert{});
    Pass::Custom palette_like{"return input * k;", "", {}};
    palette_like.inputs.push_back(
            std::make_shared<const ColorPassImageInput>(CustomTransformerShaderInput::float_input("k", 1)));
    // A custom step with one bound input, used as the outer step in the last row.
    const Pass with_input(std::move(palette_like));
    struct Row {
        const char* name;
        std::vector<Pass> inner, outer;
        std::size_t moved;
    };
    // In the third row the invert binds nothing and may run ahead of the curve, but the matrix
    // below it does bind a buffer, so one step moves and one stays. In the fourth row the curve
    // goes in front of the outer steps, which keeps it first.
    const std::vector<Row> rows = {
            {"a matrix stays out from before a curve", {matrix}, {curve}, 0},
            {"a curve stays out from before a curve", {curve}, {curve}, 0},
            {"a step without buffers joins, then the matrix stops", {matrix, invert}, {curve}, 1},
            {"a curve leads the steps after it", {curve}, {matrix, add(0.5f)}, 1},
            {"a curve stays out from before code with inputs", {curve}, {with_input}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Pass> inner = r.inner, outer = r.outer;
        merge_color_chains(inner, outer, 100, true);
        EXPECT_EQ(inner.size(), r.inner.size() - r.moved);
    }
    gpu::AdapterInfo info;
    // No driver information is set yet, so there is no version to read. The llvmpipe name alone
    // must switch the rule on.
    info.name = "llvmpipe (LLVM 15.0.6, 256 bits)";
    EXPECT_TRUE(curve_steps_must_lead(info));
    info.driver_info = "Mesa 22.3.6 (LLVM 15.0.6)";
    EXPECT_EQ(mesa_major_version(info), 22);
    EXPECT_TRUE(curve_steps_must_lead(info));
    // The packaging suffix after the version must not disturb the parsing: only the leading 25
    // counts. The same adapter name now gives the opposite answer, so the driver version decides.
    info.driver_info = "Mesa 25.0.7-2~bpo12+1 (LLVM 15.0.6)";
    EXPECT_EQ(mesa_major_version(info), 25);
    EXPECT_FALSE(curve_steps_must_lead(info));
    info.name = "NVIDIA GeForce RTX 4060";
    info.driver_info = "570.86.16";
    // A driver string that does not mention Mesa has no Mesa version, and the number it starts
    // with must not be taken for one.
    EXPECT_EQ(mesa_major_version(info), std::nullopt);
    EXPECT_FALSE(curve_steps_must_lead(info));
    // The adapter the tests run on.
    std::fprintf(stderr, "adapter %s, driver information %s\n", test::image_context().adapter().info().name.c_str(),
                 test::image_context().adapter().info().driver_info.c_str());
}

// ---------------------------------------------------------------------------------------
// Fusion of recipes

ImageRecipeRef ramp_root(const Context& context, const std::vector<Rgba>& pixels,
                         ColorRepresentation representation = ColorRepresentation::srgb(),
                         WGPUTextureFormat format = WGPUTextureFormat_RGBA32Float) {
    // Builds a texture one pixel high with one column per entry, so that pixel i of a render
    // belongs to entry i. render_pixels relies on this shape.
    std::vector<std::byte> bytes;
    if (format == WGPUTextureFormat_RGBA32Float) {
        for (const Rgba& p : pixels) {
            const auto* b = reinterpret_cast<const std::byte*>(p.data());
            // Four 32-bit floats make 16 bytes per pixel.
            bytes.insert(bytes.end(), b, b + 16);
        }
    } else if (format == WGPUTextureFormat_RGBA8Unorm) {
        for (const Rgba& p : pixels) {
            // Rounds to the nearest code value, so a channel given as n/255 is stored as exactly
            // n. Channels must lie in 0..1, since the cast to eight bits does not clamp.
            for (float v : p) bytes.push_back(std::byte(static_cast<std::uint8_t>(std::lround(v * 255.0f))));
        }
    } else {
        ADD_FAILURE() << "unsupported ramp format";
    }
    SharedTexture texture = test::texture_with(context, format, static_cast<std::uint32_t>(pixels.size()), 1, 1, bytes);
    return ImageRecipe::texture_root(texture, std::move(representation));
}

// The pass kinds of each colour node from the top down, until the first other node.
std::vector<std::vector<std::size_t>> chains(ImageRecipeRef recipe) {
    std::vector<std::vector<std::size_t>> out;
    // The walk starts at the output and follows each node's source, so the first chain in the
    // result runs last. Within one chain the kinds are in the order they run.
    while (const auto* op = recipe->op().get_if<ColorTransformerShaderOp>()) {
        std::vector<std::size_t> kinds;
        for (const Pass& p : op->passes) kinds.push_back(p.index());
        out.push_back(kinds);
        // The pointer op refers into the node that recipe held until now, so it must not be used
        // after this assignment.
        recipe = op->source;
    }
    return out;
}

// Runs only the fusion of the recipe, without rendering, so that tests can look at the tree. It
// uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value.
ImageRecipeRef fused(const Context& context, const ImageRecipeRef& recipe) {
    auto rc = RenderContext::create(context, false);
    EXPECT_TRUE(rc.ok());
    auto result = recipe->run_fuse(**rc);
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    return *result;
}

TEST(ColorChainFusion, ChainsMergeDownTheTree) {
    const Context& context = engine_context();
    const auto root = ramp_root(context, {{0.5f, 0.25f, 0.125f, 0.5f}});
    // These numbers must match what Pass::index() returns for each kind of step. Reordering the
    // kinds in Pass means updating them here.
    constexpr std::size_t kLin = 1, kInvert = 2, kCurve = 3, kAdd = 4, kPremultiply = 5, kCustom = 0;

    // An invert and a premultiply become one node over the root.
    const auto two = fused(context, recipe::premultiply_alpha(recipe::color_invert(root)));
    EXPECT_EQ(chains(two), (std::vector<std::vector<std::size_t>>{{kInvert, kPremultiply}}));
    // The merged node must sit directly on the root, with no leftover node between them. Recipes
    // are compared by hash here and below.
    EXPECT_EQ(two->op().get_if<ColorTransformerShaderOp>()->source->hash(), root->hash());

    // An empty chain vanishes.
    ColorTransformerShaderOp empty;
    // A colour node without passes changes nothing, so fusion must return its source itself.
    empty.source = root;
    EXPECT_EQ(fused(context, ImageRecipe::create(std::move(empty)))->hash(), root->hash());

    // A budget of 9 (12 uniform buffers): the outer curve takes three cost-1 steps, never
    // the first curve. On llvmpipe no uniform-buffer step goes before a curve step, so there
    // the first curve takes the three cost-1 steps after it instead.
    ImageRecipeRef long_chain =
            recipe::rgb_curve(root, {CurveType(Gamma{2.2f}), CurveType(), CurveType(), CurveType()});
    long_chain = recipe::linear_transform(long_chain, diagonal(2, 2, 2));
    long_chain = recipe::color_transformer(long_chain, {add(0.1f)});
    long_chain = recipe::linear_transform(long_chain, diagonal(0.5f, 0.5f, 0.5f));
    long_chain = recipe::rgb_curve(long_chain, {CurveType(Gamma{1.8f}), CurveType(), CurveType(), CurveType()});
    const Context nine = context.with_max_uniform_buffers_per_shader_stage(12);
    // The shader keeps three uniform buffers for its own use, so 12 leaves 9 for colour steps.
    EXPECT_EQ(nine.available_uniform_buffers_per_shader_stage(3), 9u);
    // The expected tree depends on the adapter the test runs on. Both results fit a curve that
    // costs 6 buffers: 6 + 3 = 9 uses the budget up, and a second curve never fits. The same cost
    // explains the budget of 6 further down, where 6 + 1 is already too much.
    if (curve_steps_must_lead(context.adapter().info())) {
        EXPECT_EQ(chains(fused(nine, long_chain)),
                  (std::vector<std::vector<std::size_t>>{{kCurve}, {kCurve, kLin, kAdd, kLin}}));
    } else {
        EXPECT_EQ(chains(fused(nine, long_chain)),
                  (std::vector<std::vector<std::size_t>>{{kLin, kAdd, kLin, kCurve}, {kCurve}}));
    }
    // Budget 0: every node on its own.
    const Context zero = context.with_max_uniform_buffers_per_shader_stage(3);
    // One node for each of the five steps in long_chain.
    EXPECT_EQ(chains(fused(zero, long_chain)).size(), 5u);
    // A budget of 6: the curves stay apart from the cost-1 steps next to them.
    EXPECT_EQ(chains(fused(context.with_max_uniform_buffers_per_shader_stage(9), long_chain)),
              (std::vector<std::vector<std::size_t>>{{kCurve}, {kLin, kAdd, kLin}, {kCurve}}));

    // Custom steps with inputs keep apart; the invert between them joins the outer one.
    auto a = recipe::color_transformer_shader(root, "return input * a;", "",
                                              {CustomTransformerShaderInput::float_input("a", 2)});
    ASSERT_TRUE(a.ok());
    auto b = recipe::color_transformer_shader(recipe::color_invert(*a), "return input * b;", "",
                                              {CustomTransformerShaderInput::float_input("b", 3)});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(chains(fused(context, *b)), (std::vector<std::vector<std::size_t>>{{kInvert, kCustom}, {kCustom}}));

    // However many uniform buffers the device binds, a fused shader holds at most 16: 40
    // matrices and additions fuse into chains of at most 13 (beside the shader's own three).
    ImageRecipeRef steps = root;
    // Twenty rounds of one matrix and one addition make 40 steps, each using one buffer.
    for (int i = 0; i < 20; ++i) {
        steps = recipe::color_transformer(recipe::linear_transform(steps, diagonal(2, 2, 2)), {add(0.1f)});
    }
    const auto forty = chains(fused(context.with_max_uniform_buffers_per_shader_stage(1000), steps));
    std::size_t total = 0;
    // No step may be lost or doubled by the merging, so the lengths are added up as well as
    // bounded.
    for (const auto& c : forty) {
        EXPECT_LE(c.size(), 13u);
        total += c.size();
    }
    EXPECT_EQ(total, 40u);
    // Chains of 13 take 39 of the 40 steps, which leaves one for a fourth chain. A larger count
    // would mean that fusion stopped before filling a shader.
    EXPECT_EQ(forty.size(), 4u);
}

// ---------------------------------------------------------------------------------------
// Rendering

std::vector<Rgba> render_pixels(const Context& context, const ImageRecipeRef& recipe) {
    // Waits for the render and reads back the raw texture without a final conversion, so callers
    // see the recipe's own channel values.
    auto output = block_on(recipe->render_to_texture_raw(context));
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().to_string());
    // On failure the result is empty. Callers then fail on their size comparison and do not index
    // missing pixels.
    if (!output.ok() || !output->texture) return {};
    // The bytes are decoded by the format the render chose, not by one the test assumes.
    const WGPUTextureFormat format = output->texture->format();
    auto bytes = test::read_layer(context, *output->texture);
    std::vector<Rgba> out;
    // Only the first row is read, which is enough for images built by ramp_root.
    for (std::uint32_t i = 0; i < output->texture->width(); ++i) {
        auto p = test::pixel(bytes, format, i);
        out.push_back({p[0], p[1], p[2], p[3]});
    }
    return out;
}

// One rgba16float step at `v`.
float half_step(float v) {
    const float a = std::fabs(v);
    // Below 2^-14 half-precision numbers are subnormal and evenly spaced by 2^-24. Returning here
    // also keeps zero away from ilogb, which has no usable exponent for it.
    if (a < std::ldexp(1.0f, -14)) return std::ldexp(1.0f, -24);
    // A half has 10 fraction bits, so the spacing is 2^10 times smaller than the leading power of
    // two. At 0.6 the exponent is -1 and the step is 2^-11, about 0.0005.
    return std::ldexp(1.0f, std::ilogb(a) - 10);
}

// The same steps are rendered in one shader and in one shader per step. The first half uses
// numbers for which the two must be identical, the second half numbers for which rounding between
// passes sets the allowed difference.
TEST(ColorChainRender, FusedAndUnfusedChainsAgree) {
    const Context& context = engine_context();
    // Three buffers are what the shader itself needs, which leaves a budget of 0, so none of the
    // steps fuse.
    const Context unfused = context.with_max_uniform_buffers_per_shader_stage(3);
    // Multiples of 1/256 through x2, +0.25 and an invert: every intermediate is exact in
    // half precision, so both forms give the same bytes.
    std::vector<Rgba> exact;
    for (int i = 0; i < 32; ++i)
        exact.push_back({i / 256.0f, (255 - i * 7) / 256.0f, (i * 8) / 256.0f, (i + 100) / 256.0f});
    auto steps = [](ImageRecipeRef r) {
        return recipe::color_invert(
                recipe::color_transformer(recipe::linear_transform(r, diagonal(2, 2, 2)), {add(0.25f)}));
    };
    // Each form starts from its own root, so the two renders have no recipe node in common.
    const auto a = steps(ramp_root(context, exact));
    const auto b = steps(ramp_root(context, exact));
    // Without these two counts the comparison could pass simply because both contexts had built
    // the same passes.
    EXPECT_EQ(chains(fused(context, a)).size(), 1u);
    EXPECT_EQ(chains(fused(unfused, b)).size(), 3u);
    const auto fused_pixels = render_pixels(context, a);
    const auto unfused_pixels = render_pixels(unfused, b);
    ASSERT_EQ(fused_pixels.size(), exact.size());
    EXPECT_EQ(fused_pixels, unfused_pixels);
    // Checks one pixel against the arithmetic itself, since both forms could share a mistake.
    // Entry 3 has red 3/256, which doubles to 6/256, gains 0.25 and is inverted. Alpha stays at
    // 103/256 through all three steps.
    EXPECT_EQ(fused_pixels[3], (Rgba{1.0f - (6.0f / 256 + 0.25f), 1.0f - (2 * 234.0f / 256 + 0.25f),
                                     1.0f - (48.0f / 256 + 0.25f), 103.0f / 256}));

    // Otherwise the unfused form rounds to half precision between its passes: within one
    // half step per pass (the curve's slope, at most 2.2 here, widening what came before).
    SquareMatrix<4> m = diagonal(0.7f, 0.8f, 0.9f);
    // The off-diagonal entries mix channels, so the matrix is more than a scale per channel.
    m(0, 1) = 0.2f;
    m(2, 0) = 0.05f;
    std::vector<Rgba> ramp;
    for (int i = 0; i < 24; ++i) {
        // v runs from 0.1 to about 0.9, which keeps alpha between 0.35 and 0.75. The unpremultiply
        // at the end divides by alpha, so values near zero would magnify the rounding beyond the
        // tolerance.
        const float v = 0.1f + i * 0.035f;
        ramp.push_back({v, 1.0f - v * 0.5f, v * v, 0.3f + v * 0.5f});
    }
    auto others = [&](ImageRecipeRef r) {
        r = recipe::rgb_curve(r, {CurveType(Gamma{2.2f}), CurveType(Gamma{1.5f}), CurveType(), CurveType()});
        // The calls run from the inside out: curve, matrix, cube root, unpremultiply. That is four
        // passes when nothing fuses, as the count below checks.
        return recipe::unpremultiply_alpha(recipe::cube_root_signed(recipe::linear_transform(r, m)));
    };
    const auto c = others(ramp_root(context, ramp));
    const auto d = others(ramp_root(context, ramp));
    EXPECT_EQ(chains(fused(unfused, d)).size(), 4u);
    const auto one = render_pixels(context, c);
    const auto four = render_pixels(unfused, d);
    ASSERT_EQ(one.size(), ramp.size());
    ASSERT_EQ(four.size(), ramp.size());
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        for (int ch = 0; ch < 4; ++ch) {
            // The bound is four passes times the slope of 2.2 times one half step. For a result of
            // 0.6 that is 8.8 * 0.0005, or about 0.0043.
            EXPECT_NEAR(one[i][ch], four[i][ch], 4 * 2.2f * half_step(one[i][ch]))
                    << "pixel " << i << " channel " << ch;
        }
    }
}

// Within one half step (plus `extra`) of `expected`.
void expect_half_close(const std::vector<Rgba>& got, const std::vector<Rgba>& expected, const char* name,
                       float extra = 0.0f) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (int ch = 0; ch < 4; ++ch) {
            // The tolerance follows the size of the expected value, so small results are held to a
            // finer bound than large ones. The extra amount covers formulas whose own float
            // arithmetic differs from the expected one.
            EXPECT_NEAR(got[i][ch], expected[i][ch], half_step(expected[i][ch]) + extra)
                    << "pixel " << i << " channel " << ch;
        }
    }
}

// Square root, square and absolute value run over one ramp, then Lab conversion over hand-picked
// values. In each case the expected numbers are computed here and not taken from the engine.
TEST(ColorSteps, FixedSnippetsOverARamp) {
    const Context& context = engine_context();
    std::vector<Rgba> ramp;
    // v goes from -0.5 to 1.5, but the channels derived from it are all non-negative. Negative
    // input comes only from the extra pixel added after the loop.
    for (int i = 0; i <= 16; ++i) {
        const float v = -0.5f + i * 0.125f;
        ramp.push_back({std::fabs(v), v * v, 1.5f - std::fabs(v), 0.25f + i / 32.0f});
    }
    ramp.push_back({-0.75f, 2.5f, 0.0f, -0.5f});
    std::vector<Rgba> sqrt_expected, sq_expected, abs_expected;
    for (const Rgba& p : ramp) {
        sqrt_expected.push_back({std::sqrt(std::fabs(p[0])), std::sqrt(p[1]), std::sqrt(p[2]), p[3]});
        sq_expected.push_back({p[0] * p[0], p[1] * p[1], p[2] * p[2], p[3]});
        // Absolute value applies to alpha too, so the extra pixel's -0.5 becomes 0.5. The square
        // root and the square leave alpha alone.
        abs_expected.push_back({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2]), std::fabs(p[3])});
    }
    auto positive = ramp;
    positive.back()[0] = 0.75f;  // square roots of non-negative values only
    expect_half_close(render_pixels(context, recipe::square_root(ramp_root(context, positive))), sqrt_expected,
                      "square root");
    expect_half_close(render_pixels(context, recipe::squared(ramp_root(context, ramp))), sq_expected, "squared");
    expect_half_close(render_pixels(context, recipe::absolute_value(ramp_root(context, ramp))), abs_expected,
                      "absolute value");

    // PCS Lab fractions to XYZ, in double precision from the CIE definitions.
    std::vector<Rgba> lab = {{0.0f, 0.5f, 0.5f, 1.0f},   {0.5f, 0.5f, 0.5f, 0.5f},  {1.0f, 0.502f, 0.502f, 1.0f},
                             {0.05f, 0.45f, 0.6f, 1.0f}, {0.7f, 0.2f, 0.8f, 0.25f}, {0.3f, 0.9f, 0.1f, 1.0f},
                             {0.08f, 0.5f, 0.5f, 1.0f}};
    std::vector<Rgba> xyz;
    for (const Rgba& p : lab) {
        // The cube-root and the linear part of the Lab curve meet at L = kappa * eps = 8. The
        // sample with fraction 0.08 sits at that joint and the one with 0.05 lies below it, so
        // both branches are exercised.
        const double eps = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
        // L spans 0..100, while the other two fractions are offset bytes: 0.5 gives -0.5 and not
        // 0, and the neutral point is 128/255, about 0.502.
        const double L = p[0] * 100.0, A = p[1] * 255.0 - 128.0, B = p[2] * 255.0 - 128.0;
        const double fy = (L + 16) / 116, fx = fy + A / 500, fz = fy - B / 200;
        auto inv = [&](double f) { return f * f * f > eps ? f * f * f : (116 * f - 16) / kappa; };
        const double yr = L > kappa * eps ? fy * fy * fy : L / kappa;
        // X and Z are scaled by the white that Lab is relative to. Y of that white is 1, so yr
        // needs no factor, and alpha passes through.
        xyz.push_back({float(inv(fx) * 0.96421199), float(yr), float(inv(fz) * 0.82518828), p[3]});
    }
    expect_half_close(render_pixels(context, recipe::convert_pcs_lab_to_xyz(ramp_root(context, lab))), xyz,
                      "PCS Lab to XYZ", 1e-5f);
}

// Where the GPU curves differ from the CPU ones, against the GPU's own formulas: the
// S-curve's toe and shoulder clamped to 0..1 (beyond 0 and 1 the curve continues with its
// end slopes), and a sampled curve extrapolating its first segment below 0.
TEST(ColorSteps, CurveEdgesFollowTheGpuFormulas) {
    const Context& context = engine_context();
    const SCurve s{0.4f, 1.5f, -0.5f, 1.25f};  // toe clamps to 0, shoulder to 1
    // With these settings the clamped toe gives a start slope d0 of 1 and the clamped shoulder an
    // end slope d1 of 0. So x = -0.5 gives -0.5, while x = 1.3 stays at 1.
    auto s_curve = [&](double x) {
        const double p = std::clamp(double(s.pivot), 1e-6, 1 - 1e-6);
        const double d0 = std::max(1 - std::clamp(double(s.toe), 0.0, 1.0), 0.0);
        const double d1 = std::max(1 - std::clamp(double(s.shoulder), 0.0, 1.0), 0.0);
        const double m = std::max(double(s.slope), 0.0);
        if (x <= 0) return d0 * x;
        if (x >= 1) return 1 + d1 * (x - 1);
        // Two cubic segments meet at the point (p, p), both with slope m there, so the curve has
        // no kink. These are the values for the lower segment; the next line replaces them when x
        // lies above the pivot.
        double x0 = 0, y0 = 0, x1 = p, y1 = p, s0 = d0, s1 = m;
        if (x > p) x0 = p, y0 = p, x1 = 1, y1 = 1, s0 = m, s1 = d1;
        const double dx = x1 - x0;
        if (dx <= 1e-12) return y0;
        const double u = (x - x0) / dx, u2 = u * u, u3 = u2 * u;
        // This is the cubic Hermite form: two weights for the end values and two for the end
        // slopes. The slopes are multiplied by dx because u runs from 0 to 1 over a segment of
        // width dx.
        return (2 * u3 - 3 * u2 + 1) * y0 + (u3 - 2 * u2 + u) * dx * s0 + (-2 * u3 + 3 * u2) * y1 + (u3 - u2) * dx * s1;
    };
    MonotoneSampledCurve sampled;
    sampled.samples = {0, 1000, 8000, 30000, 65535};
    const std::vector<float> p = sampled.to_floats();
    auto sampled_gpu = [&](double x) {
        // Five samples span four intervals. For x = 0.65 the position is 2.6, so the result is 0.4
        // of sample 2 plus 0.6 of sample 3.
        const double f = std::clamp(x, 0.0, 1.0) * (p.size() - 1);  // a table holds its ends outside [0, 1]
        const double lo = std::floor(f);
        const std::size_t i = static_cast<std::size_t>(lo);
        // At x = 1 and above, the index is that of the last sample, which has no right-hand
        // neighbour to interpolate with.
        if (i + 1 >= p.size()) return double(p.back());
        const double t = f - lo;
        return (1 - t) * p[i] + t * p[i + 1];
    };
    std::vector<Rgba> ramp;
    std::vector<Rgba> expected;
    // The inputs cover points beyond both ends, the ends themselves and the inside. Red goes
    // through the S-curve and green through the sampled curve, while blue and alpha have default
    // curves and must not change.
    for (float x : {-0.5f, -0.2f, 0.0f, 0.15f, 0.4f, 0.65f, 0.9f, 1.0f, 1.3f}) {
        ramp.push_back({x, x, 0.5f, 1.0f});
        expected.push_back({float(s_curve(x)), float(sampled_gpu(x)), 0.5f, 1.0f});
    }
    const auto curved =
            recipe::rgb_curve(ramp_root(context, ramp), {CurveType(s), CurveType(sampled), CurveType(), CurveType()});
    expect_half_close(render_pixels(context, curved), expected, "S-curve and sampled edges", 1e-5f);
}

// The expected values come from the tables' own lookup functions on the CPU, so this test holds
// the two implementations to each other. The ramp deliberately leaves the table's domain at both
// ends.
TEST(ColorSteps, LookupTablesOverARamp) {
    const Context& context = engine_context();
    auto table = std::make_shared<Clut>();
    table->id = UniqueId::next();
    table->grid_size = 3;
    // A grid of 3 on three axes has 27 entries. The scattered values make a swapped axis or a
    // wrong neighbour visible, which a smooth table could hide.
    for (int i = 0; i < 27; ++i) {
        table->entries.push_back(
                {std::fmod(i * 0.37f, 1.0f), std::fmod(i * 0.61f, 1.0f), std::fmod(i * 0.13f + 0.2f, 1.0f)});
    }
    // Each channel has its own domain, so the inputs must be rescaled separately. A red of 0.5,
    // for example, is the middle of -0.5..1.5, not of 0..1.
    table->domain_min = {-0.5f, 0.0f, 0.0f};
    table->domain_max = {1.5f, 1.0f, 2.0f};
    auto table4 = std::make_shared<Clut4ChannelTo3Channel>();
    table4->id = UniqueId::next();
    table4->grid_size = 3;
    // Four inputs on a grid of 3 need 3^4 = 81 entries.
    for (int i = 0; i < 81; ++i) {
        table4->entries.push_back({std::fmod(i * 0.29f, 1.0f), std::fmod(i * 0.53f, 1.0f), std::fmod(i * 0.71f, 1.0f)});
    }
    std::vector<Rgba> ramp;
    for (int i = 0; i <= 20; ++i) {
        // v runs from -0.6 to 1.6, just past both ends of the red domain.
        const float v = -0.6f + i * 0.11f;
        ramp.push_back({v, 1.0f - v * 0.7f, v * 0.9f + 0.4f, 0.2f + i * 0.03f});
    }
    std::vector<Rgba> expected3, expected4;
    for (const Rgba& p : ramp) {
        // The three-input table leaves alpha alone. The four-input table consumes it as its fourth
        // coordinate, so nothing remains to pass on and its output alpha is 1.
        const RGB a = table->lookup({p[0], p[1], p[2]});
        expected3.push_back({a.r, a.g, a.b, p[3]});
        const RGB b = table4->lookup(p);
        expected4.push_back({b.r, b.g, b.b, 1.0f});
    }
    auto three = recipe::clut(ramp_root(context, ramp), context, table);
    ASSERT_TRUE(three.ok()) << three.error().to_string();
    expect_half_close(render_pixels(context, *three), expected3, "three inputs, alpha kept", 1e-5f);
    auto four = recipe::clut_4_channel_to_3_channel(ramp_root(context, ramp), context, table4);
    ASSERT_TRUE(four.ok()) << four.error().to_string();
    expect_half_close(render_pixels(context, *four), expected4, "four inputs, alpha 1", 1e-5f);
    // The same table over the same image gives the same recipe (and cached pixels).
    const auto image = ramp_root(context, ramp);
    EXPECT_EQ((*recipe::clut(image, context, table))->hash(), (*recipe::clut(image, context, table))->hash());

    // A table with an input representation converts into it first.
    auto converting = std::make_shared<Clut>(*table);
    converting->input_representation = ColorRepresentation::xyza();
    auto converted = recipe::clut(ramp_root(context, ramp), context, converting);
    ASSERT_TRUE(converted.ok());
    const auto* lookup = (*converted)->op().get_if<ColorTransformerShaderOp>();
    ASSERT_NE(lookup, nullptr);
    // The lookup stays the top node and its source now reports XYZ, although the root image is
    // sRGB. The conversion must therefore sit below the lookup.
    EXPECT_EQ(lookup->source->color_representation().value(), ColorRepresentation::xyza());
}

// Checks how table entries are laid out in the bytes for upload, which inputs are refused, and the
// size and format of the finished texture.
TEST(ColorSteps, LookupTextureLayout) {
    const Context& context = engine_context();
    struct Case {
        std::uint64_t width, height;
        std::uint32_t bytes_per_row;
    };
    // Texture uploads need rows aligned to 256 bytes, and a texel takes 16. A width of 289 needs
    // 4624 bytes, rounded up to 4864, and 81 needs 1296, rounded up to 1536. A width of 16 fills
    // 256 exactly and has no padding.
    for (const Case& c : {Case{289, 17, 4864}, Case{81, 81, 1536}, Case{16, 4, 256}}) {
        std::vector<RGB> entries(c.width * c.height);
        // Each entry carries its own index, so a misplaced texel is recognised by its value.
        for (std::size_t k = 0; k < entries.size(); ++k) entries[k] = {float(k), float(k) + 0.5f, -float(k)};
        auto upload = clut_upload(entries, c.width, c.height, 8192);
        ASSERT_TRUE(upload.ok());
        EXPECT_EQ(upload->bytes_per_row, c.bytes_per_row);
        ASSERT_EQ(upload->bytes.size(), std::size_t(c.bytes_per_row) * c.height);
        const std::size_t k = entries.size() - 1;  // the last entry: last row, last column
        float texel[4];
        // The row offset uses the padded row length and the column offset the 16-byte texel. Using
        // the entry index times 16 would drift by the padding of each row.
        std::memcpy(texel, upload->bytes.data() + (k / c.width) * c.bytes_per_row + (k % c.width) * 16, 16);
        EXPECT_EQ(texel[0], float(k));
        // Entries have three components, so the fourth of the texel is filled with zero.
        EXPECT_EQ(texel[3], 0.0f);
        // In the case without padding, this byte is the first of row 1. It belongs to the red
        // value of entry 16, and the low byte of 16.0f is zero as well, so the check still holds.
        EXPECT_EQ(upload->bytes[c.width * 16], std::byte{0});  // padding (when there is some)
    }
    // Ten entries cannot fill a 4 by 3 texture. The next call has the right number of entries but
    // is wider than the limit of 8192.
    EXPECT_FALSE(clut_upload(std::vector<RGB>(10), 4, 3, 8192).ok());
    EXPECT_EQ(clut_upload(std::vector<RGB>(20000), 20000, 1, 8192).error().code(), ErrorCode::InvalidInput);

    Clut table;
    table.grid_size = 17;
    table.entries.resize(17 * 17 * 17);
    auto texture = make_clut_texture(context, table);
    ASSERT_TRUE(texture.ok()) << texture.error().to_string();
    // Two axes of the table are laid side by side, 17 * 17 = 289 texels, and the third gives the
    // 17 rows.
    EXPECT_EQ(wgpuTextureGetWidth(texture->get()), 289u);
    EXPECT_EQ(wgpuTextureGetHeight(texture->get()), 17u);
    EXPECT_EQ(wgpuTextureGetFormat(texture->get()), WGPUTextureFormat_RGBA32Float);
}

// ---------------------------------------------------------------------------------------
// Conversions against LittleCMS

struct Lcms {
    // The object owns this handle and closes it in the destructor, whichever constructor supplied
    // it. It must not be copied, or the profile would be closed twice.
    cmsHPROFILE h;
    explicit Lcms(const std::vector<std::uint8_t>& bytes)
        : h(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()))) {}
    explicit Lcms(cmsHPROFILE p) : h(p) {}
    ~Lcms() {
        if (h) cmsCloseProfile(h);
    }
};

// Each pixel through LittleCMS, as doubles in 0..1 (CMYK inputs as ink fractions).
std::vector<Rgba> lcms_convert(cmsHPROFILE from, cmsUInt32Number in_format, cmsHPROFILE to,
                               const std::vector<Rgba>& pixels, cmsUInt32Number intent) {
    // The transform works in doubles with its cache turned off, and the caller picks the rendering
    // intent. The caller keeps ownership of both profiles.
    cmsHTRANSFORM t = cmsCreateTransform(from, in_format, to, TYPE_RGB_DBL, intent, cmsFLAGS_NOCACHE);
    EXPECT_NE(t, nullptr);
    std::vector<Rgba> out;
    for (const Rgba& p : pixels) {
        double in[4] = {p[0], p[1], p[2], p[3]};
        if (in_format == TYPE_CMYK_DBL) {
            // LittleCMS expects double CMYK values as ink percentages, so a fraction of 0.4 has to
            // be passed as 40.
            for (double& v : in) v *= 100.0;
        }
        double rgb[3] = {};
        if (t) cmsDoTransform(t, in, rgb, 1);
        // The transform writes three channels. The fourth input is copied across, which is alpha
        // for RGB but still the black ink for CMYK, so CMYK callers must leave it out of the
        // comparison.
        out.push_back({float(rgb[0]), float(rgb[1]), float(rgb[2]), p[3]});
    }
    if (t) cmsDeleteTransform(t);
    return out;
}

cmsHPROFILE linear_srgb_profile() {
    // Describes sRGB's white and primaries with a gamma of 1, so that converting from encoded sRGB
    // to it only undoes the tone curve. The caller has to close the returned handle.
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    // One curve object serves all three channels, so it is freed once.
    cmsFreeToneCurve(linear);
    return p;
}

void expect_close(const std::vector<Rgba>& got, const std::vector<Rgba>& expected, float tolerance, const char* name,
                  int channels = 4) {
    // Unlike expect_half_close, the tolerance is the same for dark and bright values. Passing 3
    // channels leaves the fourth out.
    SCOPED_TRACE(name);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            EXPECT_NEAR(got[i][ch], expected[i][ch], tolerance) << "pixel " << i << " channel " << ch;
        }
    }
}

std::vector<Rgba> eight_bit_pixels() {
    std::vector<Rgba> out;
    for (int i = 0; i < 24; ++i) {
        // The channels are multiples of 1/255, so an RGBA8 texture stores them without loss. The
        // odd multipliers scatter the values over the whole range.
        out.push_back({((i * 37) % 256) / 255.0f, ((i * 91 + 13) % 256) / 255.0f, ((i * 53 + 200) % 256) / 255.0f,
                       ((i * 29 + 40) % 256) / 255.0f});
    }
    out.push_back({1, 1, 1, 1});
    // This is the only pixel with zero alpha, and it is black on purpose to stay comparable:
    // premultiplying by zero discards the colour, so a round trip could not restore any other.
    out.push_back({0, 0, 0, 0});
    return out;
}

// Each conversion starts from the previous result and not from the root, so the last comparison
// covers the whole round trip from encoded to linear to premultiplied and back.
TEST(ColorConversionRender, SrgbLinearPremultipliedAndBack) {
    const Context& context = engine_context();
    const auto pixels = eight_bit_pixels();
    // A PNG carrying the sRGB ICC profile.
    const ColorProfile srgb_icc = ColorProfile::icc(ICCProfile::s_rgb());
    const auto encoded_rep = ColorRepresentation::create(srgb_icc, PixelEncoding::Encoded).value();
    const auto root = ramp_root(context, pixels, encoded_rep, WGPUTextureFormat_RGBA8Unorm);
    const auto linear_rep = ColorRepresentation::create(srgb_icc, PixelEncoding::Linear).value();
    const auto premultiplied_rep = ColorRepresentation::create(srgb_icc, PixelEncoding::PremultipliedAlpha).value();

    auto linear = root->convert_to_color_representation(context, linear_rep);
    ASSERT_TRUE(linear.ok()) << linear.error().to_string();
    Lcms srgb(cmsCreate_sRGBProfile()), lin(linear_srgb_profile());
    // Tolerance 2e-3: our sRGB curve against LittleCMS's, then rounded to half precision.
    const auto want_linear = lcms_convert(srgb.h, TYPE_RGB_DBL, lin.h, pixels, INTENT_RELATIVE_COLORIMETRIC);
    expect_close(render_pixels(context, *linear), want_linear, 2e-3f, "linear");

    auto premultiplied = (*linear)->convert_to_color_representation(context, premultiplied_rep);
    ASSERT_TRUE(premultiplied.ok()) << premultiplied.error().to_string();
    std::vector<Rgba> want_premultiplied;
    // The reference is LittleCMS's linear result multiplied by alpha here, because its transform
    // handles the three colour channels only.
    for (const Rgba& p : want_linear) want_premultiplied.push_back({p[0] * p[3], p[1] * p[3], p[2] * p[3], p[3]});
    expect_close(render_pixels(context, *premultiplied), want_premultiplied, 2e-3f, "premultiplied");

    // Back to encoded sRGB: the input again within half a code value and half precision
    // (the transparent pixel comes back as transparent black).
    auto back = (*premultiplied)->convert_to_color_representation(context, encoded_rep);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    expect_close(render_pixels(context, *back), pixels, 0.5f / 255 + 1e-3f, "encoded again");
}

TEST(ColorConversionRender, DisplayP3ToSrgb) {
    const Context& context = engine_context();
    std::vector<Rgba> pixels;
    // These colours are moderate enough to stay inside sRGB after the conversion, so clipping
    // plays no part in the comparison. Alpha runs from 0 to 0.95 and must come through without
    // scaling the colours.
    for (int i = 0; i < 20; ++i) {
        pixels.push_back({0.3f + 0.02f * i, 0.6f - 0.015f * i, 0.35f + 0.01f * (i % 7), 0.05f * i});
    }
    const ICCProfile p3 = ICCProfile::display_p3();
    const ICCProfile srgb = ICCProfile::s_rgb();
    const auto from = ColorRepresentation::create(ColorProfile::icc(p3), PixelEncoding::Encoded).value();
    const auto to = ColorRepresentation::create(ColorProfile::icc(srgb), PixelEncoding::Encoded).value();
    auto converted = ramp_root(context, pixels, from)->convert_to_color_representation(context, to);
    ASSERT_TRUE(converted.ok()) << converted.error().to_string();
    // Both sides read the same profile bytes, so a difference can only come from how they are
    // evaluated.
    Lcms in(p3.bytes()), out(srgb.bytes());
    // Tolerance 3e-3 in encoded values: sampled tone curves interpolated and inverted
    // differently, then half precision.
    expect_close(render_pixels(context, *converted),
                 lcms_convert(in.h, TYPE_RGB_DBL, out.h, pixels, INTENT_RELATIVE_COLORIMETRIC), 3e-3f, "P3 to sRGB");
}

// A file that cannot be opened gives an empty vector, which the caller takes as the sign to skip
// its test.
std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(ColorConversionRender, CmykWithALookupTableProfileToSrgb) {
    const auto bytes = read_file("/usr/share/color/icc/ghostscript/default_cmyk.icc");
    if (bytes.empty()) GTEST_SKIP() << "no CMYK profile (libgs-common)";
    const Context& context = engine_context();
    auto cmyk_profile = ICCProfile::create(bytes);
    ASSERT_TRUE(cmyk_profile.ok());
    const auto cmyk = ColorRepresentation::create(ColorProfile::icc(*cmyk_profile), PixelEncoding::Encoded).value();
    std::vector<Rgba> inks;
    // The fourth ink travels in the texture's alpha channel. Its modulus of 160 caps it at about
    // 0.62, so that heavy black does not hide differences in the other inks.
    for (int i = 0; i < 30; ++i) {
        inks.push_back({((i * 47) % 256) / 255.0f, ((i * 83 + 31) % 256) / 255.0f, ((i * 19 + 90) % 256) / 255.0f,
                        ((i * 61) % 160) / 255.0f});
    }
    auto converted = ramp_root(context, inks, cmyk, WGPUTextureFormat_RGBA8Unorm)
                             ->convert_to_rgb(context, PixelEncoding::Encoded);
    ASSERT_TRUE(converted.ok()) << converted.error().to_string();
    EXPECT_EQ((*converted)->color_representation()->color_profile.kind(), ColorProfile::Kind::ICC);
    // Clamped to 0..1 as written to a file (LittleCMS clips what lies outside sRGB, the
    // render keeps it).
    auto got = render_pixels(context, *converted);
    for (Rgba& p : got) {
        for (int ch = 0; ch < 3; ++ch) p[ch] = std::clamp(p[ch], 0.0f, 1.0f);
    }
    Lcms in(bytes), out(ICCProfile::s_rgb().bytes());
    // This reference uses the perceptual intent, unlike the RGB tests above, which use the
    // relative colorimetric one.
    const auto want = lcms_convert(in.h, TYPE_CMYK_DBL, out.h, inks, INTENT_PERCEPTUAL);
    // Tolerance 0.02 in encoded sRGB: a 9-point grid interpolated quadrilinearly here and
    // by LittleCMS's own scheme, in Lab.
    expect_close(got, want, 0.02f, "CMYK to sRGB", 3);
    // The fourth input channel was ink and has been used up, so the result is opaque. The
    // comparison above covers three channels because the reference still holds the ink value
    // there.
    for (const Rgba& p : got) EXPECT_EQ(p[3], 1.0f);

    // A colour cannot take that route on the CPU.
    auto colour = ProfiledColor::with_representation({0.1f, 0.2f, 0.3f, 0.4f}, cmyk)
                          .convert_to_color_representation(context, ColorRepresentation::srgb());
    ASSERT_FALSE(colour.ok());
    EXPECT_EQ(colour.error().code(), ErrorCode::OpDoesNotSupportCPUEvaluation);
}

}  // namespace
}  // namespace dl
