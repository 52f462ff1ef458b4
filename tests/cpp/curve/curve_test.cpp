/*
 * Tests the tone curves (gamma, parametric, sampled, S-curve and sigmoid) and the path curves
 * (line, quadratic Bezier and cardinal spline). The curves share the CurveType wrapper, whose
 * as_monotonic, as_invertible and as_rasterizeable views give access to the operations a curve
 * supports and return an error for the others. Tone curves are checked for identity detection, for
 * evaluation and inversion inside and outside [0, 1], and for parsing from ICC bodies. Path curves
 * are checked for how they flatten into points under a tolerance. One test pins the exact byte
 * sequence that a curve feeds into its hash.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "curve/curve_type.h"
#include "kit/error.h"

namespace dl {
namespace {

int32_t s15(double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); }

// Takes the parameters in the order g, a, b, c, d and then the two extra ones of type 4. The count
// is not checked against the type, and parameters not given keep their defaults.
ParametricCurve para(uint16_t type, std::vector<double> params) {
    ParametricCurve c;
    c.function_type = type;
    for (size_t i = 0; i < params.size(); ++i) c.params[i] = s15(params[i]);
    return c;
}

ParametricCurve srgb_para() { return para(3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}); }

// Samples the sRGB curve in double precision and rounds to 16 bits. n must be at least 2, since
// the position is divided by n - 1.
MonotoneSampledCurve srgb_table(size_t n) {
    MonotoneSampledCurve c;
    for (size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(n - 1);
        const double y = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        c.samples.push_back(static_cast<uint16_t>(std::lround(y * 65535.0)));
    }
    return c;
}

// Feeds the curve through a streaming XXH3 state. XXH3 gives the same digest for the same bytes
// whether streamed or hashed at once, so the result can be compared with hash_bytes_of.
uint64_t hash_of(const CurveType& c) {
    XXH3_state_t* s = XXH3_createState();
    XXH3_64bits_reset(s);
    c.hash(s);
    const uint64_t h = XXH3_64bits_digest(s);
    XXH3_freeState(s);
    return h;
}

uint64_t hash_bytes_of(const std::vector<uint8_t>& bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// Appends the low n bytes of v, lowest first: 0x1234 with n = 2 gives 34 12.
void push_le(std::vector<uint8_t>& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(ToneCurve, IdentityTestsFollowTheirTolerances) {
    struct Case {
        CurveType curve;
        bool identity;
    };
    // The two gammas bracket the tolerance: 0.00005 away from 1 still counts as identity, 0.0002
    // does not. For one-sample tables 0x0100 is exponent 1.0 and 0x0266 about 2.4.
    const std::vector<Case> cases = {
            {Gamma{1.00005f}, true},
            {Gamma{1.0002f}, false},
            {para(0, {1.0}), true},
            {para(1, {1.0, 1.0, 0.0}), true},
            {para(3, {1.0, 1.0, 0.0, 5.0, 7.0}), true},  // c and d are not consulted
            {para(2, {1.0, 1.0, 0.01}), false},
            {para(4, {1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0}), false},  // type 4 never
            {MonotoneSampledCurve{}, true},
            {MonotoneSampledCurve{{0x0100}}, true},
            {MonotoneSampledCurve{{0x0266}}, false},
            {IdentityCurve{}, true},
            {SCurve{0.3f, 1.0f, 0.0f, 0.0f}, true},
            {SCurve{0.3f, 1.0f, 0.01f, 0.0f}, false},
            {PivotedSigmoid{0.7f, 0.0f}, true},
            {PivotedSigmoid{0.7f, 0.5f}, false},
            {Line{{0, 0}, {1, 1}}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].curve.is_identity(), cases[i].identity) << "case " << i;
        // Where a monotonic view exists it must give the same answer as the wrapper; a Line has
        // none and is skipped.
        if (auto m = cases[i].curve.as_monotonic(); m.ok()) {
            EXPECT_EQ(m->is_identity(), cases[i].identity) << "case " << i;
        }
    }
    MonotoneSampledCurve ramp;
    // Multiplying by 257 maps 0 to 255 exactly onto 0 to 65535, so this is a straight ramp.
    for (int i = 0; i < 256; ++i) ramp.samples.push_back(static_cast<uint16_t>(i * 257));
    EXPECT_TRUE(ramp.is_identity());
    ramp.samples[100] += 200;  // 0.003 off
    EXPECT_FALSE(ramp.is_identity());
}

TEST(ToneCurve, SampledEdgeCases) {
    // 0x0266 in u8Fixed8 is 2 + 102/256 = 2.3984375.
    EXPECT_FLOAT_EQ(MonotoneSampledCurve{{0x0266}}.single_gamma(), 2.3984375f);

    const MonotoneSampledCurve empty;
    // The empty table is the identity, but plain evaluation still clamps to [0, 1]. The extended
    // evaluation tested further down does not clamp it.
    EXPECT_EQ(empty.evaluate(1.5f), 1.0f);
    EXPECT_EQ(empty.evaluate(-0.5f), 0.0f);
    EXPECT_EQ(empty.evaluate(0.25f), 0.25f);
    // An empty table exports the exponent 1, in the same form as the single-sample table at the
    // end of this test.
    EXPECT_EQ(empty.to_floats(), std::vector<float>{1.0f});
    EXPECT_TRUE(empty.inverse().samples.empty());

    const MonotoneSampledCurve two{{0, 65535}};
    for (float x : {0.0f, 0.125f, 0.5f, 0.75f, 1.0f}) {
        EXPECT_FLOAT_EQ(two.evaluate(x), x);
        EXPECT_FLOAT_EQ(two.evaluate_inverse(x), x);
    }

    const MonotoneSampledCurve three{{0, 10000, 65535}};
    // The inverse of a short table is resampled to 256 entries, since three points would follow
    // the inverted shape poorly. The 1024-entry table in the round-trip test keeps its size.
    EXPECT_EQ(three.inverse().samples.size(), 256u);
    EXPECT_EQ(three.evaluate(1.0f), 1.0f);
    EXPECT_EQ(three.evaluate(-0.5f), three.evaluate(0.0f));

    const MonotoneSampledCurve last_exact{{0, 1234, 40000}};
    // The last input must hit the last sample exactly, without reading beyond it.
    EXPECT_EQ(last_exact.evaluate(1.0f), 40000.0f / 65535.0f);
    // The table ends at 40000 / 65535, about 0.61, so 0.9 is never reached and the inverse gives
    // the end of the range. The next line is the counterpart below the first sample.
    EXPECT_EQ(last_exact.evaluate_inverse(0.9f), 1.0f);  // at or above the last sample
    EXPECT_EQ(MonotoneSampledCurve({{100, 65535}}).evaluate_inverse(0.0f), 0.0f);

    const MonotoneSampledCurve gamma{{0x0200}};
    const auto inv = gamma.inverse();
    ASSERT_EQ(inv.samples.size(), 1u);
    EXPECT_EQ(inv.samples[0], 0x0080);  // 1/2 as u8Fixed8
    // Exponent 0 has no reciprocal, so the inverse falls back to 0x0100, the exponent 1.
    EXPECT_EQ(MonotoneSampledCurve({{0x0000}}).inverse().samples, std::vector<uint16_t>{0x0100});
    EXPECT_EQ(gamma.to_floats(), std::vector<float>{2.0f});
}

// A colour channel outside [0, 1] through a tone curve: powers of negative numbers are
// taken sign-symmetrically, tables of two or more samples clamp to [0, 1], and every value
// the curve's own evaluation gives without a NaN is kept bit for bit.
TEST(ToneCurve, ExtendedEvaluationOutsideTheUnitRange) {
    const MonotoneSampledCurve table{{0, 1000, 8000, 30000, 65535}};
    // The expected values spell out the sign rule: for the one-sample table with exponent 2, -0.5
    // gives -(0.5 * 0.5) = -0.25 forward and minus the square root of 0.5 backward. A table of
    // exponent 0 gives 1 forward and returns its input unchanged backward.
    const struct Case {
        const char* name;
        CurveType curve;
        float x;
        float forward;  // expected evaluate_extended(x)
        float inverse;  // expected evaluate_inverse_extended(x)
    } cases[] = {
            {"gamma below 0", Gamma{2.2f}, -0.5f, -std::pow(0.5f, 2.2f), -std::pow(0.5f, 1.0f / 2.2f)},
            {"gamma above 1", Gamma{2.2f}, 1.5f, std::pow(1.5f, 2.2f), std::pow(1.5f, 1.0f / 2.2f)},
            {"type 0 below 0", para(0, {1.75}), -0.25f, -std::pow(0.25f, 1.75f), -std::pow(0.25f, 1.0f / 1.75f)},
            // The linear part of the sRGB curve continues below 0 as it did.
            {"sRGB below 0", srgb_para(), -0.5f, -0.5f * srgb_para().param(3), -0.5f / srgb_para().param(3)},
            // A flat part below the cut stays flat; its inverse clips at 0 as before.
            {"type 1 below its cut", para(1, {2.2, 1.0, 0.0}), -0.5f, 0.0f, 0.0f},
            {"one-sample table below 0", MonotoneSampledCurve{{0x0200}}, -0.5f, -0.25f, -std::pow(0.5f, 0.5f)},
            {"one-sample table above 1", MonotoneSampledCurve{{0x0200}}, 2.0f, 4.0f, std::pow(2.0f, 0.5f)},
            {"empty table", MonotoneSampledCurve{}, -0.75f, -0.75f, -0.75f},
            {"one-sample table of exponent 0", MonotoneSampledCurve{{0x0000}}, 0.5f, 1.0f, 0.5f},
            {"table below 0", table, -0.5f, 0.0f, 0.0f},
            {"table above 1", table, 1.5f, 1.0f, 1.0f},
            {"identity", IdentityCurve{}, -2.0f, -2.0f, -2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inv = c.curve.as_invertible();
        ASSERT_TRUE(inv.ok());
        EXPECT_FLOAT_EQ(inv->evaluate_extended(c.x), c.forward);
        EXPECT_FLOAT_EQ(inv->evaluate_inverse_extended(c.x), c.inverse);
    }

    // On [0, 1], and wherever the curve's own evaluation is a number, nothing changes.
    const std::vector<CurveType> curves = {Gamma{2.2f},
                                           para(0, {2.4}),
                                           para(1, {2.2, 1.1, -0.1}),
                                           para(2, {2.2, 1.1, -0.1, 0.05}),
                                           srgb_para(),
                                           para(4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0.01, 0.01}),
                                           srgb_table(1024),
                                           table,
                                           MonotoneSampledCurve{{0x0266}},
                                           IdentityCurve{},
                                           SCurve{0.4f, 1.5f, 0.2f, 0.3f},
                                           PivotedSigmoid{0.3f, -3.0f}};
    for (size_t i = 0; i < curves.size(); ++i) {
        auto tone = curves[i].as_monotonic();
        ASSERT_TRUE(tone.ok());
        auto inv = curves[i].as_invertible();
        // Covers -2 to 3 in steps of 0.05, well beyond the unit range on both sides.
        for (int k = -40; k <= 60; ++k) {
            const float x = static_cast<float>(k) / 20.0f;
            const float y = tone->evaluate_extended(x);
            EXPECT_FALSE(std::isnan(y)) << "curve " << i << " x " << x;
            // An empty or one-sample table is the identity or a power, not clamped.
            const auto* table_curve = curves[i].get_if<MonotoneSampledCurve>();
            // For these tables plain evaluation clamps outside [0, 1] while the extended one does
            // not, so the two may differ there and the comparison below leaves that range out.
            const bool unclamped = table_curve && table_curve->samples.size() <= 1;
            const bool inside = x >= 0.0f && x <= 1.0f;
            // Where plain evaluation gives NaN, as a power of a negative number does, there is
            // nothing to match; the check above already demands a number from the extended one.
            if (!std::isnan(tone->evaluate(x)) && (inside || !unclamped)) {
                EXPECT_EQ(y, tone->evaluate(x)) << "curve " << i << " x " << x;
            }
            // The S-curve and the sigmoid have no invertible view, so just their forward direction
            // is tested.
            if (!inv.ok()) continue;
            const float back = inv->evaluate_inverse_extended(x);
            EXPECT_FALSE(std::isnan(back)) << "curve " << i << " y " << x;
            if (!std::isnan(inv->evaluate_inverse(x))) {
                EXPECT_EQ(back, inv->evaluate_inverse(x)) << "curve " << i << " y " << x;
            }
        }
    }

    // A power law and its inverse undo each other on both sides of 0 and above 1.
    for (const CurveType& curve : {CurveType(Gamma{2.2f}), CurveType(para(0, {1.8})),
                                   CurveType(MonotoneSampledCurve{{0x0233}}), CurveType(srgb_para())}) {
        auto inv = curve.as_invertible();
        ASSERT_TRUE(inv.ok());
        for (float x : {-1.5f, -0.3f, -0.01f, 0.0f, 0.2f, 1.0f, 1.7f}) {
            // The tolerance grows with the input above 1, because float error there is relative:
            // at 1.7 it is 1.7e-5.
            EXPECT_NEAR(inv->evaluate_inverse_extended(inv->evaluate_extended(x)), x,
                        1e-5f * std::max(1.0f, std::fabs(x)))
                    << x;
        }
    }
}

TEST(ToneCurve, EvaluationAndInversionRoundTrip) {
    // The order matters: the loop below singles out entries 3 and 4 by index, so a curve added
    // before them would shift that exception to the wrong ones.
    const std::vector<CurveType> curves = {
            Gamma{2.2f},
            Gamma{0.45455f},
            para(0, {2.4}),
            para(1, {2.2, 1.1, -0.1}),
            para(2, {2.2, 1.1, -0.1, 0.05}),
            srgb_para(),
            para(4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0.01, 0.01}),
            srgb_table(1024),
            MonotoneSampledCurve{{0x0266}},
            IdentityCurve{},
    };
    for (size_t i = 0; i < curves.size(); ++i) {
        auto inv = curves[i].as_invertible();
        ASSERT_TRUE(inv.ok());
        for (int k = 0; k <= 20; ++k) {
            const float x = static_cast<float>(k) / 20.0f;
            const float y = inv->evaluate(x);
            if (i == 3 || i == 4) {
                // Both curves have a = 1.1 and b = -0.1, so they are flat below 0.1 / 1.1 =
                // 0.0909. Many inputs share one output there, which leaves 0 and 0.05 out; 0.1 is
                // the first input tested.
                if (x < 0.1f / 1.1f + 1e-3f) continue;  // flat part below -b/a has no inverse
            }
            EXPECT_NEAR(inv->evaluate_inverse(y), x, 2e-3f) << "curve " << i << " x " << x;
        }
    }
    // The sampled inverse table inverts the curve it came from.
    const auto table = srgb_table(1024);
    const auto inv_table = table.inverse();
    EXPECT_EQ(inv_table.samples.size(), 1024u);
    for (int k = 0; k <= 10; ++k) {
        const float x = static_cast<float>(k) / 10.0f;
        // Goes through two interpolated tables in a row, so the tolerance allows for both.
        EXPECT_NEAR(inv_table.evaluate(table.evaluate(x)), x, 2e-3f);
    }
}

TEST(ToneCurve, ParametricSrgbBranches) {
    const auto c = srgb_para();
    EXPECT_FALSE(c.is_identity());
    // d itself takes the power branch, 0.04 the linear one.
    const float a = c.param(1), b = c.param(2), g = c.param(0), cc = c.param(3), d = c.param(4);
    EXPECT_NEAR(d, 0.04045f, 1e-5f);
    // The comparison is exact because it uses the stored parameters, already rounded to
    // s15Fixed16, and not the decimal constants of srgb_para. At the cut the curve must pick the
    // power, which would show if the comparison became strict.
    EXPECT_EQ(c.evaluate(d), std::pow(a * d + b, g));
    EXPECT_EQ(c.evaluate(0.04f), cc * 0.04f);
    EXPECT_NEAR(c.evaluate(0.5f), 0.21404f, 1e-4f);
}

TEST(ToneCurve, S15Fixed16Conversion) {
    EXPECT_EQ(s15_fixed16_to_f32(0x00010000), 1.0f);
    // 0xFFFF8000 is -32768 as a signed number, and -32768 / 65536 = -0.5.
    EXPECT_EQ(s15_fixed16_to_f32(static_cast<int32_t>(0xFFFF8000u)), -0.5f);
    EXPECT_EQ(s15_fixed16_to_f32(157286), 2.3999939f);
}

TEST(ToneCurve, SCurveShape) {
    for (float pivot : {0.0f, 0.2f, 0.5f, 0.9f}) {
        // With a slope of 1 and both end values zero the curve returns its input exactly, for
        // these pivots and also outside [0, 1].
        const SCurve c{pivot, 1.0f, 0.0f, 0.0f};
        for (float x : {-0.3f, 0.1f, 0.6f, 1.4f}) EXPECT_EQ(c.evaluate(x), x);
    }
    const SCurve toe{0.5f, 1.5f, 1.0f, 0.0f};
    // Dividing the output by a tiny input measures the slope at 0, which a third value of 1 brings
    // down to zero. That flat slope continues below 0, so -1 gives 0.
    EXPECT_NEAR(toe.evaluate(1e-3f) / 1e-3f, 0.0f, 5e-3f);
    EXPECT_EQ(toe.evaluate(-1.0f), 0.0f);
    const SCurve shoulder{0.5f, 1.5f, 0.0f, -1.0f};
    // With a fourth value of -1 the slope at the upper end is 2, and the curve goes on in a
    // straight line: 1 + 0.5 * 2 = 2 at 1.5. Just inside, 0.999 gives about 1 - 0.001 * 2.
    EXPECT_FLOAT_EQ(shoulder.evaluate(1.5f), 2.0f);
    // The pivot maps to itself.
    EXPECT_NEAR(shoulder.evaluate(0.5f), 0.5f, 1e-6f);
    EXPECT_NEAR(shoulder.evaluate(0.999f), 1.0f - 0.002f, 1e-3f);
}

TEST(ToneCurve, PivotedSigmoidPairIsMutuallyInverse) {
    // Strength zero must return the input exactly, not just nearly.
    EXPECT_EQ(PivotedSigmoid({0.4f, 0.0f}).evaluate(0.3f), 0.3f);
    // The same pivot with opposite strengths: the negative curve undoes the positive one. Both
    // ends and the pivot stay in place.
    const PivotedSigmoid up{0.4f, 6.0f}, down{0.4f, -6.0f};
    EXPECT_NEAR(up.evaluate(0.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(up.evaluate(0.4f), 0.4f, 1e-6f);
    EXPECT_NEAR(up.evaluate(1.0f), 1.0f, 1e-6f);
    for (int k = 1; k < 20; ++k) {
        const float x = static_cast<float>(k) / 20.0f;
        EXPECT_NEAR(down.evaluate(up.evaluate(x)), x, 1e-4f) << x;
    }
    // Linear continuation outside [0, 1], and the inverse's slopes are the reciprocals.
    const float s0 = up.evaluate(-0.1f) / -0.1f;
    // The continuation below 0 is a line through the origin, so twice the distance gives twice the
    // output.
    EXPECT_NEAR(up.evaluate(-0.2f), -0.2f * s0, 1e-5f);
    EXPECT_NEAR(down.evaluate(-0.1f), -0.1f / s0, 1e-5f);
    const float s1 = (up.evaluate(1.1f) - 1.0f) / 0.1f;
    // The tolerance scales with the expected value, since a small slope at 1 makes its reciprocal,
    // and with it the result, large.
    EXPECT_NEAR(down.evaluate(1.1f), 1.0f + 0.1f / s1, 1e-4f * (1.0f + 0.1f / s1));
}

TEST(CurveBody, ParametricReader) {
    // type 3: 4 header bytes plus 5 parameters.
    std::vector<uint8_t> body = {0, 3, 0, 0};
    for (int32_t v : {s15(2.4), s15(0.947861), s15(0.052139), s15(0.077393), s15(0.040451)}) {
        // Body fields are big-endian, so the highest byte goes first.
        for (int i = 3; i >= 0; --i) body.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    }
    auto c = ParametricCurve::create(body);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->function_type, 3);
    EXPECT_EQ(c->params[0], s15(2.4));
    EXPECT_EQ(c->params[4], s15(0.040451));
    // Type 3 has five parameters; the places behind them must read as zero, not hold leftovers.
    EXPECT_EQ(c->params[5], 0);

    // Type 3 needs 4 + 5 * 4 = 24 bytes, and this leaves 23.
    std::vector<uint8_t> short_body(body.begin(), body.end() - 1);
    EXPECT_EQ(ParametricCurve::create(short_body).error().code(), ErrorCode::ICCProfileCorrupted);

    std::vector<uint8_t> type5 = {0, 5, 0, 0};
    // The body is long enough for any of the known types, so the error can come from the type
    // number alone.
    type5.resize(40);
    auto e5 = ParametricCurve::create(type5);
    EXPECT_EQ(e5.error().to_string(), "ICC Parametric Curve Type: 5");

    // Type 4 has seven parameters and needs 32 bytes. With 28 the last one is missing; the resize
    // below supplies it.
    std::vector<uint8_t> type4(28, 0);
    type4[1] = 4;
    EXPECT_EQ(ParametricCurve::create(type4).error().to_string(), "ICC Profile corrupted");
    type4.resize(32);
    EXPECT_TRUE(ParametricCurve::create(type4).ok());
    EXPECT_EQ(ParametricCurve::create(std::vector<uint8_t>{0, 0, 0}).error().code(), ErrorCode::ICCProfileCorrupted);
}

TEST(CurveBody, SampledReader) {
    std::vector<uint8_t> body = {0, 0, 4, 0};  // claims 1024 samples
    // Leaves room for 100 samples of the 1024 claimed.
    body.resize(4 + 200);
    EXPECT_EQ(MonotoneSampledCurve::create(body).error().code(), ErrorCode::ICCProfileCorrupted);
    // A count near 2^32 must not reserve or over-read.
    std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
    // In 32-bit arithmetic 4 + 2 * 0xFFFFFFFF wraps to 2, which would seem to fit into these six
    // bytes.
    EXPECT_EQ(MonotoneSampledCurve::create(huge).error().code(), ErrorCode::ICCProfileCorrupted);
    std::vector<uint8_t> ok = {0, 0, 0, 2, 0x12, 0x34, 0xAB, 0xCD, 0xEE};  // trailing byte ignored
    auto c = MonotoneSampledCurve::create(ok);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->samples, (std::vector<uint16_t>{0x1234, 0xABCD}));
    // Two bytes cannot hold the four-byte count.
    EXPECT_EQ(MonotoneSampledCurve::create(std::vector<uint8_t>{0, 0}).error().code(), ErrorCode::ICCProfileCorrupted);
}

TEST(CurveType, ViewsRefuseTheWrongFamily) {
    const CurveType line = Line{{0, 0}, {1, 0}};
    EXPECT_EQ(line.as_monotonic().error().to_string(), "Curve is not monotonic");
    // An S-curve is monotonic but offers no inverse, so the two views have to be asked for
    // separately.
    EXPECT_EQ(CurveType(SCurve{}).as_invertible().error().to_string(), "Curve is not invertible");
    // The sigmoid is refused too, although negating its strength gives its inverse: the view
    // offers no such route.
    EXPECT_EQ(CurveType(PivotedSigmoid{}).as_invertible().error().code(), ErrorCode::CurveNotInvertible);
    EXPECT_EQ(CurveType(Gamma{2.0f}).as_rasterizeable().error().to_string(), "Curve is not rasterizable");
    EXPECT_TRUE(line.as_rasterizeable().ok());
    EXPECT_TRUE(CurveType(SCurve{}).as_monotonic().ok());
}

TEST(CurveType, HashBytes) {
    EXPECT_EQ(hash_of(MonotoneSampledCurve{{1, 2, 3}}), hash_of(MonotoneSampledCurve{{1, 2, 3}}));
    // Both curves are the identity, but the hash covers the kind of curve and its parameters, not
    // its effect.
    EXPECT_NE(hash_of(Gamma{1.0f}), hash_of(IdentityCurve{}));

    // The expected bytes are written out by hand, so a change in the order of the kinds, the field
    // widths or the field order makes this test fail.
    std::vector<uint8_t> expected;
    push_le(expected, 1, 8);  // Parametric
    push_le(expected, 1, 8);  // type 1
    // Only the three parameters that type 1 uses are hashed, four bytes each, not the whole
    // parameter array: 8 + 8 + 12 = 28 bytes.
    for (int32_t v : {s15(2.2), s15(1.0), s15(-0.5)}) push_le(expected, static_cast<uint32_t>(v), 4);
    EXPECT_EQ(hash_of(para(1, {2.2, 1.0, -0.5})), hash_bytes_of(expected));

    expected.clear();
    push_le(expected, 2, 8);
    // This 2 is the number of samples, the one above it the kind of curve. The samples follow with
    // two bytes each.
    push_le(expected, 2, 8);
    push_le(expected, 0x1234, 2);
    push_le(expected, 0xFFFF, 2);
    EXPECT_EQ(hash_of(MonotoneSampledCurve{{0x1234, 0xFFFF}}), hash_bytes_of(expected));

    expected.clear();
    push_le(expected, 5, 8);
    // An optional point is hashed as an eight-byte flag, followed by its coordinates if it is set.
    // The previous point is absent, so a bare 0 stands here; the next point gives 1 and two
    // floats.
    push_le(expected, 0, 8);
    for (float f : {1.0f, 2.0f, 0.5f, 3.0f, 4.0f, 0.25f}) push_le(expected, std::bit_cast<uint32_t>(f), 4);
    push_le(expected, 1, 8);
    for (float f : {5.0f, 6.0f}) push_le(expected, std::bit_cast<uint32_t>(f), 4);
    CardinalCubicSpline spline;
    spline.start = {1, 2};
    spline.start_tension = 0.5f;
    spline.end = {3, 4};
    spline.end_tension = 0.25f;
    spline.next = Point2f{5, 6};
    EXPECT_EQ(hash_of(spline), hash_bytes_of(expected));
}

TEST(PathCurve, Rasterize) {
    const QuadraticBezier point{{1, 1}, {1, 1}, {1, 1}};
    // All three points coincide, so the result is a single point and not a segment of zero length.
    EXPECT_EQ(point.rasterize(0.1f).size(), 1u);

    // The points are given as start, end and control. Here the control point lies on the chord, so
    // the curve is straight and its two ends are enough.
    const QuadraticBezier straight{{0, 0}, {10, 0}, {5, 0}};
    const auto s = straight.rasterize(0.1f);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].point, (Point2f{10, 0}));
    EXPECT_EQ(s[1].t, 1.0f);

    const Line line{{0, 0}, {3, 4}};
    // A line yields its two ends however coarse the tolerance.
    EXPECT_EQ(line.rasterize(1e9f).size(), 2u);
    EXPECT_EQ(line.approximate_length(), 5.0f);

    const QuadraticBezier bend{{0, 0}, {10, 0}, {5, 10}};
    const auto coarse = bend.rasterize(1.0f);
    const auto fine = bend.rasterize(0.01f);
    EXPECT_LT(coarse.size(), fine.size());
    EXPECT_EQ(fine.front().t, 0.0f);
    EXPECT_EQ(fine.back().point, (Point2f{10, 0}));
    // The parameter has to rise strictly, so no point appears twice.
    for (size_t i = 1; i < fine.size(); ++i) EXPECT_LT(fine[i - 1].t, fine[i].t);
    for (const auto& p : fine) {
        // Flattening must yield points on the curve itself: evaluating at the stored parameter has
        // to give the stored point.
        const auto q = bend.point_at(p.t);
        EXPECT_NEAR(p.point.x, q.x, 1e-4f);
        EXPECT_NEAR(p.point.y, q.y, 1e-4f);
    }
    // NaN and negative tolerances flatten as 2^-23.
    EXPECT_EQ(bend.rasterize(std::nanf("")).size(), bend.rasterize(1.1920929e-7f).size());
    EXPECT_EQ(bend.rasterize(-3.0f).size(), bend.rasterize(1.1920929e-7f).size());
    // Arc length of this parabola is about 14.789.
    EXPECT_NEAR(bend.approximate_length(), 14.789f, 1e-2f);
}

TEST(PathCurve, FlatteningStaysBounded) {
    const float inf = std::numeric_limits<float>::infinity();
    const QuadraticBezier nonfinite{{0, 0}, {10, 0}, {inf, 3}};
    // With an infinite control point no subdivision ever becomes flat, so the flattening has to
    // give up early and not run on.
    EXPECT_LE(nonfinite.rasterize(0.1f).size(), 2u);
    const QuadraticBezier huge{{0, 0}, {1e30f, 0}, {5e29f, 1e30f}};
    const auto pts = huge.rasterize(0.0f);
    // A tolerance of zero can never be met at this scale, so a cap of about 2^20 points ends the
    // subdivision. The last point must still be the end of the curve, not wherever the cap was
    // hit.
    EXPECT_LE(pts.size(), (size_t{1} << 20) + 64);
    EXPECT_EQ(pts.back().t, 1.0f);
}

TEST(PathCurve, CardinalSpline) {
    CardinalCubicSpline c;
    c.start = {0, 0};
    c.end = {10, 0};
    // The neighbours are not on this segment but shape its tangents, which bends it although start
    // and end lie on the x axis.
    c.previous = Point2f{-10, -10};
    c.next = Point2f{20, 10};
    const auto pts = c.rasterize(0.05f);
    EXPECT_GT(pts.size(), 2u);
    EXPECT_EQ(pts.front().point, (Point2f{0, 0}));
    // The start is compared exactly, while the end is allowed a small rounding error.
    EXPECT_NEAR(pts.back().point.x, 10.0f, 1e-5f);
    for (const auto& p : pts) {
        const auto q = c.point_at(p.t);
        EXPECT_NEAR(p.point.x, q.x, 1e-3f);
        EXPECT_NEAR(p.point.y, q.y, 1e-3f);
    }
    // Without neighbours and with zero tension the segment is straight.
    CardinalCubicSpline plain;
    plain.start = {0, 0};
    plain.end = {4, 3};
    // Being straight, the segment comes down to its two ends, and its length is that of a 3-4-5
    // triangle.
    EXPECT_EQ(plain.rasterize(0.01f).size(), 2u);
    EXPECT_NEAR(plain.approximate_length(), 5.0f, 1e-4f);
}

}  // namespace
}  // namespace dl
