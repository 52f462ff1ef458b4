// The curve evaluation and histogram lightness-quantile nodes, run on curve and
// histogram values made directly, and the hashing of those values as cache keys.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <xxhash.h>

#include "color/oklab_hist.h"
#include "curve/curve_type.h"
#include "graph/manifest.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::bits;
using testing::error_text;
using testing::ErrorCase;
using testing::expect_errors;
using testing::nodes_context;
using testing::run;
using testing::run_kind;

// Runs the curve evaluation and lightness quantile nodes on values built in place, then checks how
// those values hash and whether repeated executions are cached. Short factories wrap raw values as
// node inputs, and the table tests hand them to shared helpers that run one node at a time and
// compare floats by bits or errors by text. The digest test fixes the exact bytes a curve or
// histogram feeds into the hash. The last two tests run whole graphs instead: they bind a value to
// an Input, execute, then execute again and look at whether the Input was visited. They show the
// quantile being reused for equal content and the curve evaluation being computed afresh.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

Type F(float v) { return Type::make_float(v); }
Type I(std::int32_t v) { return Type::make_int(v); }
// Takes the curve by value, so a concrete kind such as Gamma{2.0f} converts at the call and is
// then moved into a shared, const object.
Type C(CurveType c) { return Type::make_curve(std::make_shared<const CurveType>(std::move(c))); }
Type H(OkLabHist h) { return Type::make_ok_lab_hist(std::make_shared<const OkLabHist>(std::move(h))); }

// A histogram with the given lightness weights and one bin in each other field.
OkLabHist lightness_hist(std::vector<float> weights) {
    OkLabHist h = OkLabHist::create(weights.size(), 1, 1, 1, 1, 1);
    // The move must stay after create has read weights.size(). The new vector has the length
    // create was given, so the bin count still matches.
    h.lightness = std::move(weights);
    return h;
}

// A type 0 parametric curve has the exponent as its one parameter, held as fixed point with 16
// fraction bits: 2.0 becomes 131072. The cast truncates, so an exponent that is not a multiple of
// 1/65536 is rounded toward zero.
ParametricCurve parametric_gamma(float g) {
    ParametricCurve p;
    p.function_type = 0;
    p.params[0] = static_cast<std::int32_t>(g * 65536.0f);
    return p;
}

// One row of a table. The node is held as the general GraphNode, so any kind can be a row, and
// what names the row in failure messages.
struct ValueCase {
    const char* what;
    GraphNode node;
    std::vector<Type> inputs;
    float expected;  // compared bit for bit; any NaN matches any NaN
};

// An ASSERT returns from this helper only: the first case that fails to run hides the rows after
// it, while the calling test carries on. A wrong value is an EXPECT, so later rows are still
// checked.
void expect_values(const std::vector<ValueCase>& cases) {
    for (const auto& c : cases) {
        auto r = run_kind(c.node, c.inputs);
        ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r);
        auto v = r->as_float();
        ASSERT_TRUE(v.ok()) << c.what;
        // NaN is tested apart because its bit pattern is not unique. For other values the bit
        // comparison is stricter than ==, since it tells -0.0 from 0.0.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(*v)) << c.what << ": " << *v;
        } else {
            EXPECT_EQ(bits(*v), bits(c.expected)) << c.what << ": " << *v << " expected " << c.expected;
        }
    }
}

TEST(CurveEvaluateNode, ToneCurvesAtAPoint) {
    // Two samples at the ends of the 16-bit range, read as 0.0 and 1.0, so interpolation between
    // them returns the input: 0.25 gives 0.25.
    MonotoneSampledCurve ramp{{0, 65535}};
    // Formula curves follow their formula outside 0 to 1, so gamma 2 of 3 is 9, while a sampled
    // curve holds its end samples, so 2 gives 1 and -1 gives 0. Expected values must match to the
    // last bit, which is why the rows use inputs with exact results or points the curve leaves
    // fixed.
    expect_values({
            {"identity", node::CurveEvaluate{}, {C(IdentityCurve{}), F(0.25f)}, 0.25f},
            {"identity is not clamped", node::CurveEvaluate{}, {C(IdentityCurve{}), F(2.0f)}, 2.0f},
            {"gamma 2", node::CurveEvaluate{}, {C(Gamma{2.0f}), F(0.5f)}, 0.25f},
            {"gamma 2 of 3 (no clamping)", node::CurveEvaluate{}, {C(Gamma{2.0f}), F(3.0f)}, 9.0f},
            {"gamma of NaN", node::CurveEvaluate{}, {C(Gamma{2.0f}), F(kNaN)}, kNaN},
            {"parametric gamma 2", node::CurveEvaluate{}, {C(parametric_gamma(2.0f)), F(0.5f)}, 0.25f},
            {"sampled ramp", node::CurveEvaluate{}, {C(ramp), F(0.25f)}, 0.25f},
            {"sampled clamps above", node::CurveEvaluate{}, {C(ramp), F(2.0f)}, 1.0f},
            {"sampled clamps below", node::CurveEvaluate{}, {C(ramp), F(-1.0f)}, 0.0f},
            {"no samples is the identity", node::CurveEvaluate{}, {C(MonotoneSampledCurve{}), F(0.7f)}, 0.7f},
            {"identity S-curve", node::CurveEvaluate{}, {C(SCurve{0.5f, 1.0f, 0.0f, 0.0f}), F(0.3f)}, 0.3f},
            {"S-curve through its pivot", node::CurveEvaluate{}, {C(SCurve{0.4f, 2.0f, 0.2f, 0.2f}), F(0.4f)}, 0.4f},
            {"S-curve at 1", node::CurveEvaluate{}, {C(SCurve{0.4f, 2.0f, 0.2f, 0.2f}), F(1.0f)}, 1.0f},
            {"sigmoid through its pivot", node::CurveEvaluate{}, {C(PivotedSigmoid{0.5f, 4.0f}), F(0.5f)}, 0.5f},
            {"flat sigmoid is the identity", node::CurveEvaluate{}, {C(PivotedSigmoid{0.5f, 0.0f}), F(0.8f)}, 0.8f},
    });
    // A steep sigmoid pushes values away from the pivot; its inverse pulls them back.
    const float pushed = *run_kind(node::CurveEvaluate{}, {C(PivotedSigmoid{0.5f, 6.0f}), F(0.6f)})->as_float();
    // The input 0.6 lies above the pivot 0.5, so pushing away means upward, yet the result must
    // stay below 1.
    EXPECT_GT(pushed, 0.6f);
    EXPECT_LT(pushed, 1.0f);
    // Negating the slope, 6 to -6, with the same pivot gives the inverse. The round trip rounds
    // twice, hence a tolerance in place of a bit comparison.
    const float back = *run_kind(node::CurveEvaluate{}, {C(PivotedSigmoid{0.5f, -6.0f}), F(pushed)})->as_float();
    EXPECT_NEAR(back, 0.6f, 1e-5f);
}

TEST(CurveEvaluateNode, PathCurvesAndWrongTypes) {
    // A path of this kind is refused even when it is the plain diagonal from (0, 0) to (1, 1): the
    // curve's kind decides, not its shape.
    const Type line = C(Line{{0, 0}, {1, 1}});
    expect_errors({
            {"line", node::CurveEvaluate{}, {line, F(0.5f)}, "Curve is not monotonic"},
            {"quadratic",
             node::CurveEvaluate{},
             {C(QuadraticBezier{{0, 0}, {1, 1}, {0, 1}}), F(0.5f)},
             "Curve is not monotonic"},
            {"spline",
             node::CurveEvaluate{},
             {C(CardinalCubicSpline{std::nullopt, {0, 0}, 0.5f, {1, 1}, 0.5f, std::nullopt}), F(0.5f)},
             "Curve is not monotonic"},
            // Both ports are read before the curve's kind is examined.
            {"line with an Int input", node::CurveEvaluate{}, {line, I(1)}, "Invalid input: expected type Float"},
            {"float for the curve", node::CurveEvaluate{}, {F(1.0f), F(0.5f)}, "Invalid input: expected type Curve"},
            {"first port decides", node::CurveEvaluate{}, {I(1), I(2)}, "Invalid input: expected type Curve"},
            {"histogram for the curve",
             node::CurveEvaluate{},
             {H(lightness_hist({1})), F(0.5f)},
             "Invalid input: expected type Curve"},
    });
    // The table compares only message text, so the error code is checked here. The ASSERT keeps
    // error() from being read on a successful result.
    auto r = run_kind(node::CurveEvaluate{}, {line, F(0.5f)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::CurveNotMonotonic);
    // A list without the second value is refused, not read past its end.
    EXPECT_FALSE(run_kind(node::CurveEvaluate{}, {C(IdentityCurve{})}).ok());
}

TEST(LightnessQuantileNode, QuantilesOfAHistogram) {
    // Four bins of width 0.25 with weights 1, 0, 3, 0 (total 4).
    const Type four = H(lightness_hist({1, 0, 3, 0}));
    // A hundred bins of width 0.01 with all the weight in bin 10, which spans 0.10 to 0.11. The
    // median is the middle of that bin, 0.105, whatever the weight 2.5 is.
    std::vector<float> bin10(100, 0.0f);
    bin10[10] = 2.5f;
    // The quantile times the total weight gives the amount to reach. For 0.25 that is 1, used up
    // exactly at the end of the first bin; for 1 it is 4, reached at the end of the third bin,
    // 0.75, not at the end of the range. For 1.5 it is 6, which no bin reaches, so the result is
    // 1. With no weight at all the quantile itself comes back, unclamped, as 7 shows.
    expect_values({
            {"q 0", node::OkLabHistLightnessQuantile{}, {four, F(0.0f)}, 0.0f},
            {"q 0.25: top of the first bin", node::OkLabHistLightnessQuantile{}, {four, F(0.25f)}, 0.25f},
            {"q 1: top of the last weighted bin", node::OkLabHistLightnessQuantile{}, {four, F(1.0f)}, 0.75f},
            {"q above 1", node::OkLabHistLightnessQuantile{}, {four, F(1.5f)}, 1.0f},
            {"NaN quantile reaches no bin", node::OkLabHistLightnessQuantile{}, {four, F(kNaN)}, 1.0f},
            {"empty histogram", node::OkLabHistLightnessQuantile{}, {H(OkLabHist{}), F(0.3f)}, 0.3f},
            {"empty histogram, q above 1", node::OkLabHistLightnessQuantile{}, {H(OkLabHist{}), F(7.0f)}, 7.0f},
            {"all-zero histogram",
             node::OkLabHistLightnessQuantile{},
             {H(OkLabHist::create(100, 2, 2, 2, 2, 2)), F(0.3f)},
             0.3f},
            {"empty histogram keeps NaN", node::OkLabHistLightnessQuantile{}, {H(OkLabHist{}), F(kNaN)}, kNaN},
    });
    // Halfway through the third bin's weight of 3 lies a third of the way into it.
    EXPECT_FLOAT_EQ(*run_kind(node::OkLabHistLightnessQuantile{}, {four, F(0.5f)})->as_float(), 0.5f + 0.25f / 3.0f);
    EXPECT_FLOAT_EQ(*run_kind(node::OkLabHistLightnessQuantile{}, {H(lightness_hist(bin10)), F(0.5f)})->as_float(),
                    0.105f);
    // A negative quantile is passed to the histogram as it is.
    const OkLabHist hist = lightness_hist({1, 0, 3, 0});
    // The expected value comes from calling the histogram directly on equal weights, so this holds
    // the node and the method together without fixing the number itself.
    EXPECT_EQ(bits(*run_kind(node::OkLabHistLightnessQuantile{}, {four, F(-0.5f)})->as_float()),
              bits(hist.lightness_quantile(-0.5f)));
    // Samples added the histogram's own way.
    OkLabHist sampled = OkLabHist::create(10, 4, 4, 4, 4, 4);
    // With ten lightness bins the samples fall in bins 1 and 8, each with half the weight.
    // Quantiles 0.25 and 0.75 then land halfway through those bins, at 0.15 and 0.85.
    sampled.add_sample(0.15f, 0.0f, 0.0f, 1.0f);
    sampled.add_sample(0.85f, 0.1f, 0.1f, 1.0f);
    EXPECT_FLOAT_EQ(*run_kind(node::OkLabHistLightnessQuantile{}, {H(sampled), F(0.25f)})->as_float(), 0.15f);
    EXPECT_FLOAT_EQ(*run_kind(node::OkLabHistLightnessQuantile{}, {H(sampled), F(0.75f)})->as_float(), 0.85f);
}

// The curve row also has an Int where the quantile belongs, yet the error names the histogram, so
// the first port is checked first.
TEST(LightnessQuantileNode, WrongTypes) {
    const Type hist = H(lightness_hist({1}));
    expect_errors({
            {"float for the histogram",
             node::OkLabHistLightnessQuantile{},
             {F(0.1f), F(0.5f)},
             "Invalid input: expected type OkLabHist"},
            {"curve for the histogram",
             node::OkLabHistLightnessQuantile{},
             {C(IdentityCurve{}), I(0)},
             "Invalid input: expected type OkLabHist"},
            {"int quantile", node::OkLabHistLightnessQuantile{}, {hist, I(0)}, "Invalid input: expected type Float"},
    });
    // With the quantile missing, the node must return an error instead of reading a second input
    // that is not there.
    EXPECT_FALSE(run_kind(node::OkLabHistLightnessQuantile{}, {hist}).ok());
}

// Hashes one value through the streaming interface. The state must be reset before the first
// update, and the digest read before the state is freed. XXH3 gives the same digest however the
// bytes are split between updates, so only their sequence matters.
std::uint64_t value_digest(const Type& value) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    value.hash(state);
    const std::uint64_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return digest;
}

// The indices are written as literals, so reordering the alternatives of Type or the curve kinds
// changes the keys and fails here.
TEST(CurveAndHistogramValues, HashBytes) {
    // Variant index, then the curve's own bytes: its kind's index and its fields.
    EXPECT_EQ(value_digest(C(Gamma{2.0f})), testing::Bytes8().u64(21).u64(0).f32(2.0f).xxh64());
    // This kind has no fields, so its bytes end after the kind's index.
    EXPECT_EQ(value_digest(C(IdentityCurve{})), testing::Bytes8().u64(21).u64(6).xxh64());
    EXPECT_EQ(value_digest(C(PivotedSigmoid{0.5f, 4.0f})),
              testing::Bytes8().u64(21).u64(8).f32(0.5f).f32(4.0f).xxh64());
    // Variant index, then each list as its length and its floats, field by field.
    OkLabHist h = OkLabHist::create(2, 1, 2, 1, 1, 1);
    h.lightness[1] = 0.5f;
    h.ab[0][1] = -0.0f;
    h.hue[0] = 3.0f;
    h.hue_chroma[0][0] = 1.0f;
    // A nested list writes its outer length, then each inner list with its own length. The ab
    // field is 1 by 2, so its bytes start 1, 2 and swapped dimensions would show.
    testing::Bytes8 expected;
    expected.u64(44);
    expected.u64(2).f32(0.0f).f32(0.5f);
    expected.u64(1).u64(2).f32(0.0f).f32(-0.0f);
    expected.u64(1).f32(3.0f);
    expected.u64(1).u64(1).f32(1.0f);
    EXPECT_EQ(value_digest(H(h)), expected.xxh64());
    // Hashed by content: equal values made separately hash alike, -0.0 and 0.0 differ.
    EXPECT_EQ(value_digest(C(Gamma{2.0f})), value_digest(C(Gamma{2.0f})));
    // The copy differs from h only in the sign of one zero, which == would not notice.
    OkLabHist positive_zero = h;
    positive_zero.ab[0][1] = 0.0f;
    EXPECT_NE(value_digest(H(h)), value_digest(H(positive_zero)));
}

// Binds a value to an Input by its persistent id, so the graph passed here must be the same Input
// the root was built from. Only the input map differs between the contexts made this way.
Context bound(const Graph& input, Type value) {
    InputMap::Bindings bindings;
    bindings.emplace(input.persistent_id(), AnyShared::of(std::make_shared<Type>(std::move(value))));
    return nodes_context().with_input_map(std::move(bindings));
}

// Whether executing `root` again under `ctx` came from the cache: the Input below it was
// not visited.
bool served_from_cache(const Graph& root, const Graph& input, const Context& ctx) {
    // A fresh handle on each call, so a status recorded by an earlier execution cannot be mistaken
    // for a visit in this one.
    Handle handle;
    auto r = run(root, ctx, handle);
    EXPECT_TRUE(r.ok()) << error_text(r);
    return !handle.status(input.persistent_id())->has_value();
}

TEST(LightnessQuantileNode, SecondExecutionIsServedFromTheCache) {
    Graph hist = Graph::input(Manifest::type_definition_ok_lab_hist());
    Graph root = Graph::ok_lab_hist_lightness_quantile(hist, Graph::float_constant(0.5f));
    const Context ctx = bound(hist, H(lightness_hist({0, 2, 0, 0})));
    auto first = run(root, ctx);
    ASSERT_TRUE(first.ok()) << error_text(first);
    // All the weight is in the second bin, 0.25 to 0.5, so the median is its middle, 0.375. The
    // value is exact in binary, which allows a plain equality check.
    EXPECT_EQ(*first->as_float(), 0.375f);
    EXPECT_TRUE(served_from_cache(root, hist, ctx));
    // An equal histogram made separately gives the same key; another one does not.
    EXPECT_TRUE(served_from_cache(root, hist, bound(hist, H(lightness_hist({0, 2, 0, 0})))));
    const Context other = bound(hist, H(lightness_hist({0, 0, 2, 0})));
    EXPECT_FALSE(served_from_cache(root, hist, other));
    // The weight has moved to the third bin, 0.5 to 0.75, so the median must be 0.625. A stale
    // entry would still give 0.375.
    EXPECT_EQ(*run(root, other)->as_float(), 0.625f);
}

TEST(CurveEvaluateNode, EveryExecutionComputesAgain) {
    Graph curve = Graph::input(Manifest::type_definition_curve());
    Graph root = Graph::curve_evaluate(curve, Graph::float_constant(0.5f));
    const Context ctx = bound(curve, C(Gamma{3.0f}));
    auto first = run(root, ctx);
    ASSERT_TRUE(first.ok()) << error_text(first);
    EXPECT_EQ(*first->as_float(), 0.125f);
    // The context is the very one used just before, yet the Input is visited again, so the result
    // was not reused.
    EXPECT_FALSE(served_from_cache(root, curve, ctx));
    // The same root accepts a path curve when it is built and bound; the refusal comes only when
    // it runs.
    EXPECT_EQ(error_text(run(root, bound(curve, C(Line{{0, 0}, {1, 1}})))), "Curve is not monotonic");
}

}  // namespace
}  // namespace dl
