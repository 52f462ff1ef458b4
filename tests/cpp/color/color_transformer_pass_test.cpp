/*
 * Checks colour passes in each form they take: fused into shorter chains, evaluated on the CPU,
 * written out as WGSL with its uniforms, and hashed. A pass wraps one operation, and a chain is a
 * vector of passes applied from first to last. Fusion must leave the result of a chain unchanged,
 * so the first test evaluates both the original and the fused chain on the same colour. The WGSL
 * and hash tests compare exact text and exact bytes, so a change to either has to be made here
 * too.
 */
#include <gtest/gtest.h>

#include "color/color_transformer_pass.h"
#include "kit/error.h"

namespace dl {
namespace {

using P = ColorTransformerPass;
using Rgba = P::Rgba;

// Fills the matrix row by row: element 3 of the list is row 0, column 3. The list must not hold
// more than sixteen values.
SquareMatrix<4> mat(std::initializer_list<float> v) {
    SquareMatrix<4> m;
    size_t i = 0;
    for (float f : v) m.m[i++] = f;
    return m;
}

void expect_near(Rgba a, Rgba b, float tol) {
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], tol) << i;
}

uint64_t passes_hash(const std::vector<P>& passes) {
    XXH3_state_t* s = XXH3_createState();
    // The state must be reset before anything is hashed into it, since creating it does not
    // initialise it for use.
    XXH3_64bits_reset(s);
    P::hash_passes(passes, s);
    const uint64_t h = XXH3_64bits_digest(s);
    XXH3_freeState(s);
    return h;
}

TEST(ColorTransformerPass, FusionOfMatricesOffsetsAndInversions) {
    const auto a = mat({1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.5f, 0, 0, 0, 1});
    const auto b = mat({0.5f, 0, 0, 0, 0, 2, 0, 0, 0.25f, 0, 1, 0, 0, 0, 0, 1});
    const auto c = mat({1, 0, 0, 0.1f, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1});
    const std::vector<P> chain = {P::LinearTransform{a}, P::LinearTransform{b}, P::LinearTransform{c}};
    const auto fused = P::fuse(chain);
    ASSERT_EQ(fused.size(), 1u);
    // The first pass applied is the rightmost factor. The brackets follow the order of fusion,
    // because the comparison is exact and float products grouped in another way can round
    // differently.
    EXPECT_EQ(fused[0].get_if<P::LinearTransform>()->transform, (c * b) * a);
    const Rgba v = {0.2f, 0.4f, 0.6f, 0.8f};
    // Traced by hand, the colour becomes (1, 0.4, 1, 0.8) after a, (0.5, 0.8, 1.25, 0.8) after b
    // and (0.58, 0.8, 3.75, 0.8) after c. The swapped order would give other numbers.
    expect_near(*P::cpu_evaluate_chain(fused, v), *P::cpu_evaluate_chain(chain, v), 1e-6f);

    // Only the parity of a run of inversions counts: an odd run leaves one pass and an even run
    // leaves none, so a fused chain can be empty.
    EXPECT_EQ(P::fuse({P::ColorInvert{}, P::ColorInvert{}, P::ColorInvert{}}).size(), 1u);
    EXPECT_TRUE(P::fuse({P::ColorInvert{}, P::ColorInvert{}}).empty());
    EXPECT_TRUE(P::fuse({P::ColorInvert{}, P::ColorInvert{}, P::ColorInvert{}, P::ColorInvert{}}).empty());
    const auto added = P::fuse({P::ColorAdd{{0.1f, 0, 0, 0}}, P::ColorAdd{{0, 0.2f, 0, 0.5f}}});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].get_if<P::ColorAdd>()->offset, (std::array<float, 4>{0.1f, 0.2f, 0, 0.5f}));

    // These pairs look like inverses but are kept. Premultiplying with alpha 0 loses the colour,
    // so removing that pair would change the result, as the CPU test below shows.
    const auto kept = P::fuse({P::PremultiplyAlpha{}, P::UnpremultiplyAlpha{}, P::CubeRootSigned{}, P::Cubed{}});
    EXPECT_EQ(kept.size(), 4u);
    // Runs separated by another pass fuse on each side.
    const auto split = P::fuse({P::LinearTransform{a}, P::LinearTransform{b}, P::Cubed{}, P::ColorAdd{{1, 0, 0, 0}},
                                P::ColorAdd{{1, 0, 0, 0}}, P::ColorAdd{{1, 0, 0, 0}}});
    // What remains is the product of the two matrices, the cube, and one offset of 1 + 1 + 1 = 3.
    // Fusing across the cube would be wrong, as it is not linear.
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[2].get_if<P::ColorAdd>()->offset[0], 3.0f);
}

TEST(ColorTransformerPass, CpuEvaluation) {
    const P pre = P::PremultiplyAlpha{}, un = P::UnpremultiplyAlpha{};
    // Alpha 0 turns the colour into zeros, and the division back must then give transparent black
    // instead of 0 / 0.
    EXPECT_EQ(*P::cpu_evaluate_chain({pre, un}, {0.5f, 0.5f, 0.5f, 0.0f}), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(*un.cpu_evaluate({0.2f, 0.4f, 0.6f, 0.5f}), (Rgba{0.4f, 0.8f, 1.2f, 0.5f}));
    // An alpha of exactly 1e-6 still counts as transparent: the limit is inclusive, as in the WGSL
    // body tested below.
    EXPECT_EQ(*un.cpu_evaluate({0.2f, 0.4f, 0.6f, 1e-6f}), (Rgba{0, 0, 0, 0}));
    // The root keeps the sign, so -8 gives -2, and alpha passes through untouched.
    const Rgba roots = *P(P::CubeRootSigned{}).cpu_evaluate({-8, 27, 0, 0.3f});
    expect_near(roots, {-2, 3, 0, 0.3f}, 1e-6f);
    expect_near(*P(P::Cubed{}).cpu_evaluate(roots), {-8, 27, 0, 0.3f}, 1e-5f);
    // An offset applies to alpha too, 1 - 0.5 = 0.5, while the inversion that follows leaves alpha
    // at 0.7.
    EXPECT_EQ(*P(P::ColorAdd{{0, 0, 0, -0.5f}}).cpu_evaluate({0, 0, 0, 1}), (Rgba{0, 0, 0, 0.5f}));
    EXPECT_EQ(*P(P::ColorInvert{}).cpu_evaluate({0.25f, 1, 0, 0.7f}), (Rgba{0.75f, 0, 1, 0.7f}));
    // A custom pass has only shader text, so evaluating it on the CPU is an error rather than a
    // silent pass-through.
    EXPECT_EQ(P(P::Custom{"return input;", "", {}}).cpu_evaluate({0, 0, 0, 0}).error().to_string(),
              "Operation does not support CPU evaluation");
    // Alpha takes part in the matrix.
    const auto m = mat({1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2});
    // Red is 0.1 + 1 * 0.5 = 0.6 from the last column, and alpha is 2 * 0.5 = 1.
    EXPECT_EQ(*P(P::LinearTransform{m}).cpu_evaluate({0.1f, 0.2f, 0.3f, 0.5f}), (Rgba{0.6f, 0.2f, 0.3f, 1.0f}));
}

TEST(ColorTransformerPass, CurvePass) {
    const CurveType line = Line{{0, 0}, {1, 1}};
    const CurveType id = IdentityCurve{};
    // The line curve sits in green for one pass and in blue for the other, the remaining channels
    // being identity. One channel that cannot be evaluated is enough to fail the whole pass.
    P forward_line = P::RGBCurve{id, line, id, id, true};
    P inverse_line = P::RGBCurve{id, id, line, id, false};
    EXPECT_EQ(forward_line.cpu_evaluate({0, 0, 0, 1}).error().to_string(), "Curve is not monotonic");
    EXPECT_EQ(inverse_line.cpu_evaluate({0, 0, 0, 1}).error().to_string(), "Curve is not invertible");
    // This curve works forwards but has no inverse, so the same curves succeed or fail depending
    // on the direction flag.
    const CurveType s = SCurve{0.5f, 1.5f, 0.2f, 0.1f};
    EXPECT_TRUE(P(P::RGBCurve{s, id, id, id, true}).cpu_evaluate({0.3f, 0, 0, 1}).ok());
    EXPECT_EQ(P(P::RGBCurve{s, id, id, id, false}).cpu_evaluate({0.3f, 0, 0, 1}).error().code(),
              ErrorCode::CurveNotInvertible);
    const CurveType g = Gamma{2.0f};
    // Gamma 2 squares each channel, 0.5 to 0.25, and the inverse takes the root again. Alpha has
    // its own curve, here the identity.
    EXPECT_EQ(*P(P::RGBCurve{g, g, g, id, true}).cpu_evaluate({0.5f, 0.25f, 1, 0.5f}), (Rgba{0.25f, 0.0625f, 1, 0.5f}));
    EXPECT_EQ(*P(P::RGBCurve{g, g, g, id, false}).cpu_evaluate({0.25f, 0.0625f, 1, 0.5f}),
              (Rgba{0.5f, 0.25f, 1, 0.5f}));
}

TEST(ColorTransformerPass, WgslBodies) {
    // The number given to a pass ends up in its uniform names, so several passes of one kind can
    // share a shader. The body and shader_inputs must build the same name from it.
    EXPECT_EQ(P(P::LinearTransform{}).function_body(3), "return _dl_transform_3 * input;");
    const auto inputs = P(P::LinearTransform{SquareMatrix<4>::identity()}).shader_inputs(3);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].name, "_dl_transform_3");
    EXPECT_EQ(inputs[0].matrix, SquareMatrix<4>::identity());
    EXPECT_EQ(P(P::ColorAdd{}).function_body(2), "return input + _dl_offset_2;");
    EXPECT_EQ(P(P::ColorAdd{}).shader_inputs(2)[0].name, "_dl_offset_2");
    EXPECT_EQ(P(P::ColorInvert{}).function_body(1),
              "return vec4<f32>(1.0 - input.r, 1.0 - input.g, 1.0 - input.b, input.a);");
    EXPECT_EQ(P(P::PremultiplyAlpha{}).function_body(1), "return vec4<f32>(input.rgb * input.a, input.a);");
    EXPECT_EQ(P(P::UnpremultiplyAlpha{}).function_body(1),
              "if input.a <= 1e-6 {\n    // Canonical transparent black.\n    return vec4<f32>(0.0);\n}\n\n"
              "return vec4<f32>(\n    input.rgb / input.a,\n    input.a,\n);");
    EXPECT_EQ(
            P(P::CubeRootSigned{}).function_body(1),
            "let rgb = sign(input.rgb) * pow(abs(input.rgb), vec3<f32>(1.0 / 3.0));\nreturn vec4<f32>(rgb, input.a);");
    EXPECT_EQ(P(P::Cubed{}).function_body(1),
              "let rgb = input.rgb * input.rgb * input.rgb;\nreturn vec4<f32>(rgb, input.a);");
    // Custom text is passed on as it is, without the number.
    EXPECT_EQ(P(P::Custom{"return input.bgra;", "", {}}).function_body(9), "return input.bgra;");
    const CurveType id = IdentityCurve{};
    EXPECT_EQ(P(P::RGBCurve{id, id, id, id, false}).function_body(4),
              "let red = _dl_rgb_curve_evaluate_inverse_4(input.r, _dl_redUniforms_4);\n"
              "let green = _dl_rgb_curve_evaluate_inverse_4(input.g, _dl_greenUniforms_4);\n"
              "let blue = _dl_rgb_curve_evaluate_inverse_4(input.b, _dl_blueUniforms_4);\n"
              "let alpha = _dl_rgb_curve_evaluate_inverse_4(input.a, _dl_alphaUniforms_4);\n"
              "return vec4<f32>(red, green, blue, alpha);");
    // There is one uniform for each of red, green, blue and alpha, in that order, and the shared
    // parameters come last.
    const auto curve_inputs = P(P::RGBCurve{id, id, id, id, true}).shader_inputs(4);
    ASSERT_EQ(curve_inputs.size(), 5u);
    EXPECT_EQ(curve_inputs[1].name, "_dl_greenUniforms_4");
    EXPECT_EQ(curve_inputs[1].wgsl_type, "_DlRgbCurveUniforms");
    EXPECT_EQ(curve_inputs[4].name, "_dl_params_4");
    EXPECT_EQ(curve_inputs[4].wgsl_type, "_DlRgbCurveParams");
    EXPECT_TRUE(P(P::Cubed{}).shader_inputs(1).empty());
}

TEST(ColorTransformerPass, Hash) {
    std::vector<uint8_t> expected;
    // Integers and floats are laid out from the lowest byte up by shifting, so the expected stream
    // does not depend on the byte order of the machine.
    auto u64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto f32 = [&](float f) {
        const uint32_t b = std::bit_cast<uint32_t>(f);
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(b >> (8 * i)));
    };
    // The stream is the integer 4 and four floats for the offset, then a lone 8 for the cube, then
    // the custom pass. No length or separator stands between passes.
    u64(4);
    for (float f : {0.5f, -1.0f, 0.0f, 2.0f}) f32(f);
    u64(8);
    u64(0);
    // Each string is closed by 0xFF, a byte that UTF-8 never contains. Without it, the pairs "b",
    // "h" and "bh", "" would give the same bytes.
    expected.insert(expected.end(), {'b', 0xFF, 'h', 0xFF});
    u64(0);
    EXPECT_EQ(passes_hash({P::ColorAdd{{0.5f, -1, 0, 2}}, P::Cubed{}, P::Custom{"b", "h", {}}}),
              XXH3_64bits(expected.data(), expected.size()));
    const CurveType id = IdentityCurve{};
    // The direction must be part of the hash: the two passes have equal curves but opposite
    // effects.
    EXPECT_NE(passes_hash({P::RGBCurve{id, id, id, id, true}}), passes_hash({P::RGBCurve{id, id, id, id, false}}));
}

}  // namespace
}  // namespace dl
