// The colour pass: a chain's shader parts, the curve buffers, and chains rendered over a
// ramp against the CPU evaluation of the same steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image/passes/pass_drivers.h"
#include "image/textures/tiled_texture.h"
#include "image/render_context.h"
#include "image/passes/color_transformer_shader.h"
#include "image/shaders/pipelines.h"
#include "image_gpu_support.h"
#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

using Pass = ColorTransformerPass;

// Gives each caller a context of its own, which matters because submitting takes the context over
// and ends its use.
std::unique_ptr<RenderContext> render_context() {
    auto rc = RenderContext::create(test::image_context(), false);
    EXPECT_TRUE(rc.ok()) << (rc.ok() ? "" : rc.error().to_string());
    return std::move(*rc);
}

// Counts overlapping matches as well, since the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

CurveType gamma(float g) { return CurveType(Gamma{g}); }

// Inspects the generated shader parts before a pipeline is built from them, so a mistake in naming
// or in sharing helpers shows up here and not as a shader error.
TEST(ColorTransformerShader, PartsOfAChain) {
    auto rc = render_context();
    // One invert: no bindings, one transformer.
    auto invert = color_transformer_shader_parts(*rc, {Pass(Pass::ColorInvert{})}, false);
    ASSERT_TRUE(invert.ok()) << invert.error().to_string();
    EXPECT_TRUE(invert->bindings.empty());
    EXPECT_TRUE(invert->params.declarations.empty());
    EXPECT_EQ(invert->params.transformers.size(), 1u);
    EXPECT_TRUE(invert->params.helpers.empty());
    // Half-float output lets values below 0 and above 1 survive the pass; the rendering tests
    // below rely on that.
    EXPECT_EQ(invert->params.output_texture_format, TextureFormat::RGBA16Float);

    // Curve, invert, curve: the constants once, libraries 1 and 3, ten uniform buffers.
    const Pass curve(Pass::RGBCurve{gamma(2.2f), gamma(1.8f), CurveType(), CurveType(), true});
    auto chain = color_transformer_shader_parts(*rc, {curve, Pass(Pass::ColorInvert{}), curve}, true);
    ASSERT_TRUE(chain.ok()) << chain.error().to_string();
    // Each of the two curve steps binds four channel records and one parameter block, 2 * 5 = 10
    // buffers, and the invert between them binds none.
    ASSERT_EQ(chain->bindings.size(), 10u);
    // The number at the end of a name is the step's place in the chain, counted from 1. The second
    // curve is therefore number 3, and the invert uses up number 2 although it declares nothing.
    EXPECT_EQ(chain->params.declarations[0], "var<uniform> _dl_redUniforms_1: _DlRgbCurveUniforms");
    EXPECT_EQ(chain->params.declarations[4], "var<uniform> _dl_params_1: _DlRgbCurveParams");
    EXPECT_EQ(chain->params.declarations[9], "var<uniform> _dl_params_3: _DlRgbCurveParams");
    std::string helpers;
    for (const auto& h : chain->params.helpers) helpers += h;
    // One text holds the constants common to both curve steps, and two hold the functions numbered
    // 1 and 3. Repeating the common text would declare its struct twice, which WGSL rejects.
    EXPECT_EQ(chain->params.helpers.size(), 3u);
    EXPECT_EQ(count(helpers, "struct _DlRgbCurveUniforms"), 1u);
    EXPECT_EQ(count(helpers, "fn _dl_rgb_curve_evaluate_forward_1("), 1u);
    EXPECT_EQ(count(helpers, "fn _dl_rgb_curve_evaluate_forward_3("), 1u);
    // The placeholder for the step number must be gone from the finished helpers.
    EXPECT_EQ(count(helpers, "@@PASS_ID@@"), 0u);
    EXPECT_TRUE(chain->params.input_is_array);

    // Custom steps: equal helper texts once; an array input brings its struct.
    const Pass::Custom a{"return input * k;",
                         "fn shared() {}",
                         {std::make_shared<ColorPassImageInput>(CustomTransformerShaderInput::float_input("k", 2.0f))}};
    // An array needs a struct declared in WGSL before its uniform can name the type, whereas the
    // float of the first step is bound as a bare f32.
    CustomTransformerShaderInput array{"palette", {CustomTransformerShaderInputType::Vector4fArray{{{1, 2, 3, 4}}}}};
    const Pass::Custom b{
            "return input + palette.values[0];", "fn shared() {}", {std::make_shared<ColorPassImageInput>(array)}};
    auto custom = color_transformer_shader_parts(*rc, {Pass(a), Pass(b)}, false);
    ASSERT_TRUE(custom.ok()) << custom.error().to_string();
    // Both steps bring the same helper text, which is kept once; the array's struct is the second
    // entry.
    ASSERT_EQ(custom->params.helpers.size(), 2u);
    EXPECT_EQ(custom->params.helpers[0], "fn shared() {}");
    EXPECT_NE(custom->params.helpers[1].find("struct _DlVector4fArray"), std::string::npos);
    // Inputs of custom steps keep the names they were given, without a step number, because the
    // body refers to them by those names. They are declared in the order of the steps.
    EXPECT_EQ(custom->params.declarations,
              (std::vector<std::string>{"var<uniform> k: f32", "var<uniform> palette: _DlVector4fArray"}));
}

TEST(ColorTransformerShader, CurveComponentsAndBuffers) {
    struct Row {
        const char* name;
        CurveType curve;
        bool inverse;
        RgbCurveMode mode;
        std::size_t params;
    };
    // The mode's number is one higher than the curve's function type, so type 4 maps to
    // Parametric5, which carries seven parameters.
    ParametricCurve type4;
    type4.function_type = 4;
    const Row rows[] = {
            {"identity", CurveType(), false, RgbCurveMode::Identity, 0},
            {"gamma", gamma(2.2f), false, RgbCurveMode::Parametric1, 1},
            {"parametric type 4", CurveType(type4), true, RgbCurveMode::Parametric5, 7},
            {"s-curve", CurveType(SCurve{}), false, RgbCurveMode::SCurve, 4},
            {"pivoted sigmoid", CurveType(PivotedSigmoid{}), false, RgbCurveMode::PivotedSigmoid, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto comp = make_curve_comp(r.curve, r.inverse);
        ASSERT_TRUE(comp.ok());
        EXPECT_EQ(comp->mode, r.mode);
        EXPECT_EQ(comp->params.size(), r.params);
    }
    // A one-sample table inverts with the exact reciprocal of its exponent, as on the CPU.
    const CurveType one_sample(MonotoneSampledCurve{{0x0233}});
    auto inverted = make_curve_comp(one_sample, true);
    ASSERT_TRUE(inverted.ok());
    // A table with one sample stays in the sampled mode, and its single parameter is an exponent
    // instead of a table entry. Comparing for equality demands the same reciprocal that the CPU
    // path takes.
    EXPECT_EQ(inverted->mode, RgbCurveMode::Sampled);
    EXPECT_EQ(inverted->params, std::vector<float>{1.0f / one_sample.get_if<MonotoneSampledCurve>()->single_gamma()});
    // The same unsuitable curve gives a different error in each direction: not monotonic when
    // applied forward, not invertible when inverted.
    EXPECT_EQ(make_curve_comp(CurveType(Line{}), false).error().code(), ErrorCode::CurveNotMonotonic);
    EXPECT_EQ(make_curve_comp(CurveType(Line{}), true).error().code(), ErrorCode::CurveNotInvertible);

    // Offsets follow the channels; 4096 parameters fit, 4097 do not.
    auto samples = [](std::size_t n) {
        MonotoneSampledCurve c;
        // Spreads n samples evenly from 0 to 65535, with the last one exactly at the top. It needs
        // n of at least 2, as the divisor is n - 1.
        for (std::size_t i = 0; i < n; ++i) c.samples.push_back(static_cast<std::uint16_t>(i * 65535 / (n - 1)));
        return CurveType(c);
    };
    auto full = rgb_curve_buffer_contents({samples(1024), samples(1024), samples(1024), samples(1024)}, false);
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    // A channel record holds the mode, the offset of its first parameter, the parameter count and
    // a zero. The third channel starts at 2048, after two tables of 1024.
    EXPECT_EQ(full->channels[2], (std::array<std::uint32_t, 4>{0, 2048, 1024, 0}));
    EXPECT_EQ(full->params.size(), 4096u);
    // Samples are stored as fractions of 65535, so the last entry of the first table is 1.
    EXPECT_FLOAT_EQ(full->params[1023], 1.0f);
    // One sample more makes 3 * 1024 + 1025 = 4097 parameters, one past the capacity. That is
    // reported as an error instead of cutting the table short.
    auto over = rgb_curve_buffer_contents({samples(1024), samples(1024), samples(1024), samples(1025)}, false);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code(), ErrorCode::UserInputError);
    EXPECT_NE(over.error().to_string().find("RGB curve parameters exceed supported uniform capacity (4096 floats)"),
              std::string::npos);
    // Offsets advance by the parameters used: gamma takes slot 0, the identity takes none but
    // still records offset 1, the seven type 4 values fill slots 1 to 7, and the last gamma lands
    // in slot 8.
    auto mixed = rgb_curve_buffer_contents({gamma(2.0f), CurveType(), CurveType(type4), gamma(0.5f)}, false);
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(mixed->channels[0], (std::array<std::uint32_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ(mixed->channels[1], (std::array<std::uint32_t, 4>{7, 1, 0, 0}));
    EXPECT_EQ(mixed->channels[2], (std::array<std::uint32_t, 4>{5, 1, 7, 0}));
    EXPECT_EQ(mixed->channels[3], (std::array<std::uint32_t, 4>{1, 8, 1, 0}));
    EXPECT_EQ(mixed->params[8], 0.5f);
    // The slot after the last parameter is filled with zero.
    EXPECT_EQ(mixed->params[9], 0.0f);
}

// A 1 x N rgba32float ramp through the chain, read back from the rgba16float output.
std::vector<std::array<float, 4>> render_chain(const std::vector<Pass>& passes,
                                               const std::vector<std::array<float, 4>>& pixels) {
    const Context& c = test::image_context();
    std::vector<float> flat;
    for (const auto& p : pixels) flat.insert(flat.end(), p.begin(), p.end());
    SharedTexture tex = test::texture_with(c, WGPUTextureFormat_RGBA32Float, static_cast<std::uint32_t>(pixels.size()),
                                           1, 1, std::as_bytes(std::span(flat)));
    // The pixels lie in one row, as wide as their number, and the identity transform keeps the
    // output pixels in the same places so that index i can be read back as i.
    auto input = TiledTexture::new_for_raster_image(c, tex, Transform2::identity());
    EXPECT_TRUE(input.ok());
    auto rc = render_context();
    auto out = color_transformer_shader(*rc, *input, passes);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
    // An empty result makes the caller's size check fail, so a failed pass is not mistaken for a
    // rendered one.
    if (!out.ok()) return {};
    // The pass above is recorded into the context; it has to be submitted before the texture is
    // read back. Submitting consumes the context.
    auto submitted = RenderContext::submit(std::move(rc), AsyncSemaphore::Permit{});
    EXPECT_TRUE(submitted.ok()) << (submitted.ok() ? "" : submitted.error().to_string());
    EXPECT_EQ(out->texture()->format(), WGPUTextureFormat_RGBA16Float);
    auto bytes = test::read_layer(c, *out->texture());
    std::vector<std::array<float, 4>> result;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        auto px = test::pixel(bytes, WGPUTextureFormat_RGBA16Float, i);
        result.push_back({px[0], px[1], px[2], px[3]});
    }
    return result;
}

// Within `steps` half-float steps of the CPU evaluation.
void expect_chain_matches_cpu(const char* name, const std::vector<Pass>& passes,
                              const std::vector<std::array<float, 4>>& pixels, float steps = 1.0f) {
    SCOPED_TRACE(name);
    auto gpu = render_chain(passes, pixels);
    ASSERT_EQ(gpu.size(), pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The same chain object drives both sides, so a difference comes from how the steps are
        // carried out and not from how they were set up.
        auto cpu = Pass::cpu_evaluate_chain(passes, pixels[i]);
        ASSERT_TRUE(cpu.ok());
        for (int ch = 0; ch < 4; ++ch) {
            const float expected = (*cpu)[ch];
            // A half float has 10 fraction bits, so neighbouring values between 1 and 2 are 2^-10
            // apart. The allowance grows with magnitudes above 1 and stays constant below: with 4
            // steps it is about 0.0039 up to 1 and about 0.0117 at 3.
            const float tolerance = steps * std::ldexp(1.0f, -10) * std::max(1.0f, std::fabs(expected));
            EXPECT_NEAR(gpu[i][ch], expected, tolerance) << "pixel " << i << " channel " << ch;
        }
    }
}

// Seventeen pixels with the first channel rising from 0 to 1, or from -0.5 to 1.5 with negatives,
// while the third falls. Alpha runs from 0.25 to 0.75.
std::vector<std::array<float, 4>> ramp(bool with_negatives) {
    std::vector<std::array<float, 4>> out;
    for (int i = 0; i <= 16; ++i) {
        const float v = with_negatives ? -0.5f + i * 0.125f : i / 16.0f;
        out.push_back({v, v * 0.5f, 1.0f - v, 0.25f + i / 32.0f});
    }
    // Zero alpha covers the case in which unpremultiplying must not simply divide.
    out.push_back({0.3f, 0.6f, 0.9f, 0.0f});  // transparent
    return out;
}

TEST(ColorTransformerShader, ChainsRenderAsTheyEvaluateOnTheCpu) {
    SquareMatrix<4> m;
    // The matrix is not symmetric, so mixing up rows and columns on the way to the shader would
    // change the result.
    m.m = {0.5f, 0.25f, 0.0f, 0.1f, 0.0f, 1.0f, 0.5f, 0.0f, 2.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    // A chain without steps still has to draw, and it must hand its input through unchanged.
    expect_chain_matches_cpu("empty chain", {}, ramp(true));
    expect_chain_matches_cpu("invert", {Pass(Pass::ColorInvert{})}, ramp(true));
    expect_chain_matches_cpu("linear transform", {Pass(Pass::LinearTransform{m})}, ramp(true));
    expect_chain_matches_cpu("colour add", {Pass(Pass::ColorAdd{{0.25f, -0.5f, 1.5f, 0.0f}})}, ramp(true));
    expect_chain_matches_cpu("premultiply, unpremultiply",
                             {Pass(Pass::PremultiplyAlpha{}), Pass(Pass::UnpremultiplyAlpha{})}, ramp(true));
    expect_chain_matches_cpu("cube root, cube", {Pass(Pass::CubeRootSigned{}), Pass(Pass::Cubed{})}, ramp(true), 2);
    // Ends on a matrix that changes nothing, with another matrix at the start, so two steps of one
    // kind have to live side by side in the same shader.
    expect_chain_matches_cpu(
            "every step",
            {Pass(Pass::LinearTransform{m}), Pass(Pass::ColorAdd{{0.1f, 0.2f, 0.3f, 0.0f}}), Pass(Pass::ColorInvert{}),
             Pass(Pass::CubeRootSigned{}), Pass(Pass::LinearTransform{SquareMatrix<4>::identity()})},
            ramp(true), 2);
}

TEST(ColorTransformerShader, CurvesRenderAsTheyEvaluateOnTheCpu) {
    ParametricCurve srgb;  // the sRGB curve as an ICC type-3 parametric curve
    srgb.function_type = 3;
    // The parameters are 16.16 fixed-point numbers: 2.4 * 65536 = 157286.4 is stored as 157286.
    // The small truncation is harmless to the comparison, because both sides read the same stored
    // integers.
    srgb.params = {static_cast<std::int32_t>(2.4 * 65536), static_cast<std::int32_t>(65536 / 1.055),
                   static_cast<std::int32_t>(0.055 / 1.055 * 65536), static_cast<std::int32_t>(65536 / 12.92),
                   static_cast<std::int32_t>(0.04045 * 65536)};
    ParametricCurve type4;
    type4.function_type = 4;
    type4.params = {2 * 65536, 65536, 0, 65536 / 2, 65536 / 4, 65536 / 8, 65536 / 16};
    MonotoneSampledCurve sampled;
    // The gaps between the samples are uneven, so the result depends on picking the right pair of
    // samples to interpolate between.
    sampled.samples = {0, 1000, 8000, 30000, 65535};
    for (bool forward : {true, false}) {
        const Pass curves(Pass::RGBCurve{CurveType(srgb), CurveType(type4), CurveType(sampled), gamma(2.2f), forward});
        expect_chain_matches_cpu(forward ? "parametric and sampled" : "parametric and sampled, inverted", {curves},
                                 ramp(false), 4);
    }
    // Outside [0, 1] too, as colours outside the gamut of their encoding reach the curves:
    // powers of negative numbers are taken sign-symmetrically, tables of two or more
    // samples clamp their input, and no channel becomes NaN.
    ParametricCurve type0;
    type0.function_type = 0;
    type0.params = {static_cast<std::int32_t>(1.8 * 65536)};
    // The second set adds the short tables: one sample, which acts as an exponent, and none at
    // all.
    const std::vector<std::array<CurveType, 4>> outside = {
            {CurveType(srgb), CurveType(type4), CurveType(sampled), gamma(2.2f)},
            {CurveType(type0), CurveType(MonotoneSampledCurve{{0x0233}}), CurveType(MonotoneSampledCurve{}),
             gamma(0.45f)},
    };
    for (const auto& k : outside) {
        for (bool forward : {true, false}) {
            const std::vector<Pass> chain = {Pass(Pass::RGBCurve{k[0], k[1], k[2], k[3], forward})};
            expect_chain_matches_cpu(forward ? "outside the unit range" : "outside the unit range, inverted", chain,
                                     ramp(true), 4);
            // The chain is rendered once more to look for NaN in its own right, so that such a
            // failure is named as what it is.
            for (const auto& px : render_chain(chain, ramp(true))) {
                for (float v : px) EXPECT_FALSE(std::isnan(v));
            }
        }
    }
    const Pass shaped(Pass::RGBCurve{CurveType(SCurve{0.4f, 1.5f, 0.2f, 0.3f}), CurveType(PivotedSigmoid{0.5f, 4.0f}),
                                     CurveType(PivotedSigmoid{0.3f, -3.0f}), CurveType(), true});
    auto inner = ramp(false);
    // Drops the transparent pixel, leaving the 17 ramp pixels.
    inner.pop_back();
    // Squeezes the ramp from [0, 1] into [0.02, 0.98], which keeps these curves away from both
    // ends of their range, and feeds the same value to all three colours. The braces build a
    // complete new array before it is assigned, so p[0] is still the old value in each place.
    for (auto& p : inner) p = {0.02f + p[0] * 0.96f, 0.02f + p[0] * 0.96f, 0.02f + p[0] * 0.96f, p[3]};
    expect_chain_matches_cpu("s-curve and sigmoids", {shaped}, inner, 4);
}

// The pass over `input` with `passes`, its RGB-curve steps written with their modes
// (`written`, as the pass renders them) or dispatching on the channels' uniform records;
// the output's bytes.
std::vector<std::byte> render_curve_steps(const TiledTexture& input, const std::vector<Pass>& passes, bool written) {
    const Context& c = test::image_context();
    // The pass is put together by hand here because color_transformer_shader builds its own shader
    // parts and leaves no chance to swap the step bodies.
    test::TestRecording rec(c);
    auto rc = render_context();
    auto parts = color_transformer_shader_parts(*rc, passes, false);
    EXPECT_TRUE(parts.ok()) << (parts.ok() ? "" : parts.error().to_string());
    if (!parts.ok()) return {};
    if (!written) {
        // Replaces the call text of each step with the generic body. The number is i + 1, since
        // the helpers and uniform names count steps from 1; passing i would refer to functions
        // that are not declared.
        for (std::size_t i = 0; i < passes.size(); ++i) parts->params.transformers[i] = passes[i].function_body(i + 1);
    }
    AdditionalBindGroup group;
    group.index = 2;
    for (std::size_t i = 0; i < parts->bindings.size(); ++i) {
        BindGroupResourceEntry entry;
        // The binding number is the buffer's place in the list, which has to agree with the order
        // of the declarations in the shader.
        entry.binding = static_cast<std::uint32_t>(i);
        entry.resource = *parts->bindings[i].buffer;
        group.entries.push_back(std::move(entry));
    }
    const ColorTransformerShaderParams& params = parts->params;
    std::vector<AdditionalBindGroup> groups;
    groups.push_back(std::move(group));
    auto out = invariant_transformation(
            rec, input, std::move(groups), TextureFormat::RGBA16Float, params, [&](const TiledTexture& output) {
                // The pipeline is built for the format of the texture actually drawn to, using the
                // possibly altered parameters, so both variants take the same path from here on.
                return build_render_pipeline(c.device(), params, output.texture()->format());
            });
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
    if (!out.ok()) return {};
    // The readback below needs the recorded work to have been submitted first.
    EXPECT_TRUE(rec.submit().ok());
    return test::read_layer(c, *out->texture());
}

TEST(ColorTransformerShader, CurveStepsWrittenWithTheirModesGiveTheDispatchingBits) {
    // Every half bit pattern in every channel (each channel in another order), through
    // every curve mode in both directions.
    const Context& c = test::image_context();
    std::vector<std::uint16_t> texels(256 * 256 * 4);
    for (std::uint32_t i = 0; i < 65536; ++i) {
        // The factors 1, 3, 5 and 7 are odd, so modulo 65536 each one visits all bit patterns
        // exactly once, in a different order. At i = 65535 the second channel holds 196605 mod
        // 65536 = 65533. Infinities, NaNs and negative values are thus included.
        for (std::uint32_t ch = 0; ch < 4; ++ch) texels[i * 4 + ch] = static_cast<std::uint16_t>(i * (2 * ch + 1));
    }
    SharedTexture tex =
            test::texture_with(c, WGPUTextureFormat_RGBA16Float, 256, 256, 1, std::as_bytes(std::span(texels)));
    auto input = TiledTexture::new_for_raster_image(c, tex, Transform2::identity());
    ASSERT_TRUE(input.ok());
    auto parametric = [](std::uint16_t type, std::vector<double> values) {
        ParametricCurve p;
        p.function_type = type;
        // Converts to 16.16 fixed point by truncation; parameters beyond the given values keep
        // their defaults.
        for (std::size_t i = 0; i < values.size(); ++i) p.params[i] = static_cast<std::int32_t>(values[i] * 65536);
        return CurveType(p);
    };
    const CurveType srgb = parametric(3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045});
    const CurveType p2 = parametric(1, {2.2, 1.5, -0.25});
    const CurveType p3 = parametric(2, {1.8, 0.9, 0.1, 0.05});
    const CurveType p5 = parametric(4, {2.0, 1.0, 0.0, 0.5, 0.25, 0.125, 0.0625});
    MonotoneSampledCurve sampled;
    sampled.samples = {0, 1000, 8000, 30000, 65535};
    // Between them the sets hold function types 1 to 4, plain gammas, the s-curve, sigmoids of
    // both slopes, a table and the identity.
    const std::vector<std::array<CurveType, 4>> sets = {
            {srgb, p2, p3, p5},
            {gamma(2.2f), CurveType(SCurve{0.4f, 1.5f, 0.2f, 0.3f}), CurveType(PivotedSigmoid{0.3f, -3.0f}),
             CurveType()},
            {CurveType(sampled), CurveType(PivotedSigmoid{0.5f, 4.0f}), srgb, gamma(0.45f)},
    };
    for (std::size_t set = 0; set < sets.size(); ++set) {
        SCOPED_TRACE("set " + std::to_string(set));
        const auto& k = sets[set];
        // The curves forward, then in another order inverted (a second step reads its
        // parameters from a block of its own).
        const std::vector<Pass> passes = {Pass(Pass::RGBCurve{k[0], k[1], k[2], k[3], true}),
                                          Pass(Pass::RGBCurve{k[3], k[2], k[1], k[0], false})};
        const auto written = render_curve_steps(*input, passes, true);
        const auto dispatching = render_curve_steps(*input, passes, false);
        // A half-float pixel has 8 bytes, so 524288 are expected. Without this check two failed
        // renders would both be empty and compare as equal.
        ASSERT_EQ(written.size(), std::size_t(256 * 256 * 8));
        // Bytes are compared, not numbers, so even the bits of NaN results have to agree, where a
        // comparison of floats would call them unequal.
        EXPECT_TRUE(written == dispatching);
    }
}

TEST(ColorTransformerShader, CustomStepsWithInputs) {
    CustomTransformerShaderInput palette{
            "palette",
            {CustomTransformerShaderInputType::Vector4fArray{{{0.5f, 0.25f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.125f, 0.0f}}}}};
    // The body uses the array's count to reach its last entry, so the test fails if the count or
    // the spacing of the entries is wrong in the buffer.
    const Pass custom(Pass::Custom{
            "return input * scale + palette.values[0] + palette.values[palette.count - 1u];",
            "",
            {std::make_shared<ColorPassImageInput>(CustomTransformerShaderInput::float_input("scale", 2.0f)),
             std::make_shared<ColorPassImageInput>(palette)}});
    auto out = render_chain({custom, Pass(Pass::ColorInvert{})}, {{0.25f, 0.5f, 0.75f, 1.0f}});
    ASSERT_EQ(out.size(), 1u);
    // The input doubles to (0.5, 1, 1.5, 2); the two palette entries bring it to (1, 1.25, 1.625,
    // 2), and the invert leaves alpha alone. The values are exact in half precision, and the
    // negatives show that nothing is clamped.
    EXPECT_EQ(out[0], (std::array<float, 4>{1.0f - 1.0f, 1.0f - 1.25f, 1.0f - 1.625f, 2.0f}));

    // A step binding more uniform buffers than a shader stage holds fails before building.
    const Context& c = test::image_context();
    // Takes 40 inputs, or as many as the device's limit per stage if that is higher.
    const std::uint32_t over = std::max<std::uint32_t>(40, c.device().max_uniform_buffers_per_shader_stage());
    std::vector<std::shared_ptr<const ColorPassCustomInput>> many;
    std::string body = "return input";
    for (std::uint32_t i = 0; i < over; ++i) {
        const std::string name = "k" + std::to_string(i);
        many.push_back(std::make_shared<ColorPassImageInput>(CustomTransformerShaderInput::float_input(name, 1.0f)));
        // Adds each uniform to the sum, so the body refers to all the inputs it declares.
        body += " + " + name;
    }
    SharedTexture tex = test::texture_with(c, WGPUTextureFormat_RGBA8Unorm, 1, 1, 1, test::rgba8({1, 2, 3, 4}));
    auto input = TiledTexture::new_for_raster_image(c, tex, Transform2::identity());
    auto rc = render_context();
    // The refusal is an ordinary error that names the number of buffers. The same context is used
    // again for the next call, so a failed pass must leave it usable.
    auto failed = color_transformer_shader(*rc, *input, {Pass(Pass::Custom{body + ";", "", many})});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ErrorCode::InvalidInput);
    EXPECT_NE(failed.error().to_string().find("needs " + std::to_string(over) + " uniform buffers"), std::string::npos)
            << failed.error().to_string();
    // A broken body is a WGSL error carrying the shader.
    auto broken = color_transformer_shader(*rc, *input, {Pass(Pass::Custom{"return input +;", "", {}})});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().code(), ErrorCode::WgslParseError);
    // The error text includes the generated function, numbered 1 as the first step, so the author
    // of a custom body can find the faulty line in its surroundings.
    EXPECT_NE(broken.error().to_string().find("fn _dl_color_transform_fn_pass_1(input: vec4<f32>)"), std::string::npos);
}

}  // namespace
}  // namespace dl
