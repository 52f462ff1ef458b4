// Labels: tsan
// Float, Int and Bool node kinds, component accessors, characters and the integer
// range, run on given values the way a node task runs them. Every kind of the family
// (one that gives a Bool, Character, Float or Int, or a list of one) has a row in a value
// table here or is named in kTestedApart with the test that runs it, which
// ScalarNodes.EveryKindOfTheFamilyHasARow checks against the catalogue.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "graph/manifest.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::bits;
using testing::error_text;
using testing::ErrorCase;
using testing::expect_errors;
using testing::from_bits;
using testing::run_kind;

// kNaN equals nothing, itself included, so a row that expects it cannot be checked with ==.
// FloatNodes.ExactResults asks std::isnan instead.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The wrapper, not the literal, decides the type: F(1) is a Float and I(1) an Int. The failure
// tables depend on this, because a node that wants a Float refuses an Int instead of converting
// it.
Type F(float v) { return Type::make_float(v); }
Type I(std::int32_t v) { return Type::make_int(v); }
Type B(bool v) { return Type::make_bool(v); }

// One row: a node, its inputs and the Float it must give. Two tests read such rows with different
// strictness about NaN: FloatNodes.ExactResults accepts any NaN for a NaN, while
// AccessorNodes.ComponentsBitForBit compares the bits of NaNs as well.
struct FloatCase {
    const char* what;
    GraphNode node;
    // Values in port order. A constant takes none, and a row may hand over values that the node
    // has to ignore.
    std::vector<Type> inputs;
    float expected;  // compared bit for bit; any NaN matches any NaN
};

// Many rows separate the wanted formula from a near equivalent. With x = 1, start 1e20 and end 1,
// start*(1-x) + x*end gives 0 + 1 = 1, whereas start + x*(end-start) would give 1e20 - 1e20 = 0.
// Max and min of two zeros appear in both orders, since the result must depend on the signs and
// not on the position.
std::vector<FloatCase> float_cases() {
    // Overflow is kept at single precision: 2e19 squared is 4e38, above the largest float of about
    // 3.4e38, so it gives infinity, and so does a distance whose square is 1e40. The integer
    // distance subtracts with wrapping: 2147483647 - (-2147483648) is 4294967295, which wraps to
    // -1, so the length is 1. 16777217 lies halfway between two floats and goes to the even one,
    // 16777216.
    return {
            {"divide by +inf", node::FloatDivide{}, {F(1.0f), F(kInf)}, 0.0f},
            {"divide by NaN", node::FloatDivide{}, {F(1.0f), F(kNaN)}, kNaN},
            {"divide rounds", node::FloatDivide{}, {F(1.0f), F(3.0f)}, from_bits(0x3eaaaaab)},
            {"max NaN first", node::FloatMax{}, {F(kNaN), F(3.0f)}, 3.0f},
            {"max NaN second", node::FloatMax{}, {F(3.0f), F(kNaN)}, 3.0f},
            {"max both NaN", node::FloatMax{}, {F(kNaN), F(kNaN)}, kNaN},
            {"max signalling NaN", node::FloatMax{}, {F(from_bits(0x7f800001)), F(-2.0f)}, -2.0f},
            {"max +0 -0", node::FloatMax{}, {F(0.0f), F(-0.0f)}, 0.0f},
            {"max -0 +0", node::FloatMax{}, {F(-0.0f), F(0.0f)}, 0.0f},
            {"min +0 -0", node::FloatMin{}, {F(0.0f), F(-0.0f)}, -0.0f},
            {"min -0 +0", node::FloatMin{}, {F(-0.0f), F(0.0f)}, -0.0f},
            {"min NaN", node::FloatMin{}, {F(kNaN), F(-7.0f)}, -7.0f},
            {"lerp x=1 huge start", node::FloatLerp{}, {F(1.0f), F(1e20f), F(1.0f)}, 1.0f},
            {"lerp half", node::FloatLerp{}, {F(0.5f), F(2.0f), F(4.0f)}, 3.0f},
            {"lerp extrapolates", node::FloatLerp{}, {F(2.0f), F(2.0f), F(4.0f)}, 6.0f},
            {"lerp x=0", node::FloatLerp{}, {F(0.0f), F(0.1f), F(1e30f)}, 0.1f},
            {"pow negative base", node::FloatPow{}, {F(-8.0f), F(1.0f / 3.0f)}, kNaN},
            {"pow NaN^0", node::FloatPow{}, {F(kNaN), F(0.0f)}, 1.0f},
            {"pow 1^NaN", node::FloatPow{}, {F(1.0f), F(kNaN)}, 1.0f},
            {"pow 0^-1", node::FloatPow{}, {F(0.0f), F(-1.0f)}, kInf},
            {"pow 2^10", node::FloatPow{}, {F(2.0f), F(10.0f)}, 1024.0f},
            {"sqrt -1", node::FloatSquareRoot{}, {F(-1.0f)}, kNaN},
            {"sqrt -0", node::FloatSquareRoot{}, {F(-0.0f)}, -0.0f},
            {"sqrt +inf", node::FloatSquareRoot{}, {F(kInf)}, kInf},
            {"sqrt 2", node::FloatSquareRoot{}, {F(2.0f)}, from_bits(0x3fb504f3)},
            {"squared overflows", node::FloatSquared{}, {F(2e19f)}, kInf},
            {"abs -0", node::Abs{}, {F(-0.0f)}, 0.0f},
            {"abs -inf", node::Abs{}, {F(-kInf)}, kInf},
            {"abs keeps NaN", node::Abs{}, {F(from_bits(0xffc00123))}, from_bits(0x7fc00123)},
            {"int to float ties to even", node::IntToFloat{}, {I(16777217)}, 16777216.0f},
            {"int to float max", node::IntToFloat{}, {I(2147483647)}, 2147483648.0f},
            {"subtract", node::FloatSubtract{}, {F(1.0f), F(3.0f)}, -2.0f},
            {"subtract zeros", node::FloatSubtract{}, {F(-0.0f), F(0.0f)}, -0.0f},
            {"multiply overflows", node::FloatMultiply{}, {F(3e38f), F(2.0f)}, kInf},
            {"multiply 0 inf", node::FloatMultiply{}, {F(0.0f), F(kInf)}, kNaN},
            {"distance 3 4", node::Point2fDistance{}, {Type::make_point2f({3, 0}), Type::make_point2f({0, 4})}, 5.0f},
            {"distance overflows",
             node::Point2fDistance{},
             {Type::make_point2f({1e20f, 0}), Type::make_point2f({0, 0})},
             kInf},
            {"int distance wraps",
             node::Point2iDistance{},
             {Type::make_point2i({2147483647, 0}), Type::make_point2i({-2147483647 - 1, 0})},
             1.0f},
            {"int distance", node::Point2iDistance{}, {Type::make_point2i({1, 1}), Type::make_point2i({4, 5})}, 5.0f},
            {"sin 0", node::FloatSin{}, {F(-0.0f)}, -0.0f},
            {"cos 0", node::FloatCos{}, {F(0.0f)}, 1.0f},
            {"sin of inf", node::FloatSin{}, {F(kInf)}, kNaN},
            {"add rounds to even", node::FloatAdd{}, {F(16777216.0f), F(1.0f)}, 16777216.0f},
            {"add zeros", node::FloatAdd{}, {F(-0.0f), F(-0.0f)}, -0.0f},
            {"add infinities", node::FloatAdd{}, {F(kInf), F(-kInf)}, kNaN},
            {"constant NaN payload", node::FloatConstant{from_bits(0x7fa00001)}, {}, from_bits(0x7fa00001)},
            {"pi", node::Pi{}, {}, from_bits(0x40490fdb)},
            {"pi ignores values", node::Pi{}, {I(1), B(true)}, from_bits(0x40490fdb)},
    };
}

TEST(FloatNodes, ExactResults) {
    for (const FloatCase& c : float_cases()) {
        auto r = run_kind(c.node, c.inputs);
        // An ASSERT leaves the whole test, so the rows after a failed run are not tried. It has to
        // come before r is dereferenced below.
        ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r);
        auto f = r->as_float();
        ASSERT_TRUE(f.ok()) << c.what;
        // The sign and payload of a computed NaN may differ between platforms, so the arithmetic
        // rows only ask whether the result is a NaN.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(*f)) << c.what << " gave " << *f;
        } else {
            // Comparing bits tells -0.0f from 0.0f, which == treats as equal. The rows for -0 - 0
            // and for the square root of -0 rest on this.
            EXPECT_EQ(bits(*f), bits(c.expected)) << c.what << " gave " << *f;
        }
    }
}

TEST(FloatNodes, EveryStepIsSinglePrecision) {
    // With a wider intermediate, 1e8 + 1 - 1e8 would be 1; in single precision it is 0.
    auto sum = run_kind(node::FloatSubtract{}, {F(1e8f + 1.0f), F(1e8f)});
    // Floats near 1e8 lie 8 apart, so 1e8 + 1 rounds back to 1e8 and the difference is exactly 0.
    EXPECT_EQ(*sum->as_float(), 0.0f);
    // float1*(1-x) + x*float2 with each product rounded (a fused multiply-add would keep
    // the exact product 0.1f*0.7f here).
    const float x = 0.3f, a = 0.1f, b = 0.2f;
    // Storing each step in a volatile float forces it to be rounded to single precision and keeps
    // the compiler from merging a product and the sum into a fused multiply-add. Without it the
    // expected value itself could change with compiler flags.
    const volatile float t = 1.0f - x;
    const volatile float p = a * t;
    const volatile float q = x * b;
    const float expected = p + q;
    auto lerp = run_kind(node::FloatLerp{}, {F(x), F(a), F(b)});
    // A fused or wider calculation may differ only in the last bit, which a comparison with a
    // tolerance would let through.
    EXPECT_EQ(bits(*lerp->as_float()), bits(expected));
}

// Division by either zero is an error, 0/0 included, so it does not follow IEEE and give infinity
// or NaN; FloatPow does give infinity for 0^-1. The rows with a single Int on a two-port node pin
// the order of checks: the type error of the first port is reported although there is no second
// value.
TEST(FloatNodes, Failures) {
    expect_errors({
            {"divide by -0", node::FloatDivide{}, {F(1.0f), F(-0.0f)}, "Divide by zero"},
            {"divide by +0", node::FloatDivide{}, {F(0.0f), F(0.0f)}, "Divide by zero"},
            {"int first", node::FloatSubtract{}, {I(1), F(2.0f)}, "Invalid input: expected type Float"},
            {"int second", node::FloatMultiply{}, {F(1.0f), I(2)}, "Invalid input: expected type Float"},
            {"first port decides alone", node::FloatDivide{}, {I(1)}, "Invalid input: expected type Float"},
            {"add int first", node::FloatAdd{}, {I(1), F(2.0f)}, "Invalid input: expected type Float"},
            {"add int second", node::FloatAdd{}, {F(1.0f), I(2)}, "Invalid input: expected type Float"},
            {"add int alone", node::FloatAdd{}, {I(1)}, "Invalid input: expected type Float"},
            {"lerp x", node::FloatLerp{}, {B(true), F(1), F(2)}, "Invalid input: expected type Float"},
            {"int to float", node::IntToFloat{}, {F(1.0f)}, "Invalid input: expected type Int"},
            {"point2f",
             node::Point2fDistance{},
             {Type::make_point2i({0, 0}), Type::make_point2f({0, 0})},
             "Invalid input: expected type Point2f"},
            {"point2i",
             node::Point2iDistance{},
             {Type::make_point2i({0, 0}), Type::make_point2f({0, 0})},
             "Invalid input: expected type Point2i"},
    });
}

// The four components differ from one another, so an accessor that reads the wrong one gives a
// wrong number instead of passing by chance. The same two values serve the component rows and the
// refusals.
Type xyza_value() { return Type::make_x_y_z_a(Tuple4f{0.95f, 1.0f, 1.09f, 0.5f}); }
Type lmsa_value() { return Type::make_l_m_s_a(Tuple4f{0.1f, 0.2f, 0.3f, 1.0f}); }

// Compared bit for bit, NaNs too: a NaN component comes back with its payload.
std::vector<FloatCase> accessor_cases() {
    // The corners are (10, 20) and (40, 70), so width is 40 - 10 = 30 and height 70 - 20 = 50.
    // Four different results show up a swapped axis or corner.
    Bounds2fWrapped box{Bounds2f{Point2f{10, 20}, Point2f{40, 70}}};
    // The maximum lies left of the minimum: 2 - 5 = -3. The width must come back negative, neither
    // clamped to 0 nor made positive.
    Bounds2fWrapped backwards{Bounds2f{Point2f{5, 0}, Point2f{2, 0}}};
    // Both ends are finite, but 3e38 - (-1e38) = 4e38 is beyond the float range, so the width is
    // infinity.
    Bounds2fWrapped wide{Bounds2f{Point2f{-1e38f, 0}, Point2f{3e38f, 0}}};
    const Type bounds = Type::make_bounds2f(box);
    const Type xyza = xyza_value();
    const Type lmsa = lmsa_value();
    const Type oklab = Type::make_ok_lab_a(Tuple4f{0.7f, -0.1f, 0.05f, 0.25f});
    // A NaN with a recognisable payload. An accessor only hands the component on, so these exact
    // bits must come out; y is an ordinary number, which shows that the NaN does not affect its
    // neighbour.
    const Type nan_vec = Type::make_vector2f(Vector2f{from_bits(0x7fc0beef), 2.0f});
    return {
            {"min x", node::Bounds2fMinX{}, {bounds}, 10.0f},
            {"min y", node::Bounds2fMinY{}, {bounds}, 20.0f},
            {"width", node::Bounds2fWidth{}, {bounds}, 30.0f},
            {"height", node::Bounds2fHeight{}, {bounds}, 50.0f},
            {"negative width", node::Bounds2fWidth{}, {Type::make_bounds2f(backwards)}, -3.0f},
            {"infinite width", node::Bounds2fWidth{}, {Type::make_bounds2f(wide)}, kInf},
            {"xyza alpha", node::XYZAAlpha{}, {xyza}, 0.5f},
            {"xyza x", node::XYZAX{}, {xyza}, 0.95f},
            {"xyza y", node::XYZAY{}, {xyza}, 1.0f},
            {"xyza z", node::XYZAZ{}, {xyza}, 1.09f},
            {"lmsa l", node::LMSAL{}, {lmsa}, 0.1f},
            {"lmsa m", node::LMSAM{}, {lmsa}, 0.2f},
            {"lmsa s", node::LMSAS{}, {lmsa}, 0.3f},
            {"lmsa alpha", node::LMSAAlpha{}, {lmsa}, 1.0f},
            {"oklab l", node::OkLabAL{}, {oklab}, 0.7f},
            {"oklab a", node::OkLabAA{}, {oklab}, -0.1f},
            {"oklab b", node::OkLabAB{}, {oklab}, 0.05f},
            {"oklab alpha", node::OkLabAAlpha{}, {oklab}, 0.25f},
            {"vector2f x keeps the NaN payload", node::Vector2fX{}, {nan_vec}, from_bits(0x7fc0beef)},
            {"vector2f y", node::Vector2fY{}, {nan_vec}, 2.0f},
            {"vector3f x", node::Vector3fX{}, {Type::make_vector3f(Vector3f{1, 2, 3})}, 1.0f},
            {"vector3f y", node::Vector3fY{}, {Type::make_vector3f(Vector3f{1, 2, 3})}, 2.0f},
            {"vector3f z", node::Vector3fZ{}, {Type::make_vector3f(Vector3f{1, 2, 3})}, 3.0f},
    };
}

TEST(AccessorNodes, ComponentsBitForBit) {
    for (const FloatCase& c : accessor_cases()) {
        auto r = run_kind(c.node, c.inputs);
        ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r);
        // There is no NaN branch here, unlike in FloatNodes.ExactResults: a component is copied
        // and not computed, so even a NaN has one right bit pattern.
        EXPECT_EQ(bits(*r->as_float()), bits(c.expected)) << c.what;
    }
    const Type xyza = xyza_value();
    const Type lmsa = lmsa_value();
    // XYZA and LMSA are both made from a Tuple4f, so only the type of the value tells them apart.
    // An accessor that looked at the four numbers alone would return the l of an LMSA as an x.
    expect_errors({
            {"oklab of vector",
             node::OkLabAA{},
             {Type::make_vector2f(Vector2f{1, 2})},
             "Invalid input: expected type OkLabA"},
            {"vector2f of vector3f",
             node::Vector2fX{},
             {Type::make_vector3f(Vector3f{1, 2, 3})},
             "Invalid input: expected type Vector2f"},
            {"xyza of lmsa", node::XYZAX{}, {lmsa}, "Invalid input: expected type XYZA"},
            {"lmsa of xyza", node::LMSAL{}, {xyza}, "Invalid input: expected type LMSA"},
            {"bounds of float", node::Bounds2fHeight{}, {F(1)}, "Invalid input: expected type Bounds2f"},
            {"vector3f of float", node::Vector3fZ{}, {F(1)}, "Invalid input: expected type Vector3f"},
    });
}

// The integer counterpart of FloatCase. Plain equality is enough here, since integers have neither
// signed zeros nor NaNs.
struct IntCase {
    const char* what;
    GraphNode node;
    std::vector<Type> inputs;
    std::int32_t expected;
};

// The two ends of the 32-bit range. They differ in size by one: -kMin does not fit, which is why
// several rows below have kMin as their result.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Results keep the low 32 bits. 65536 * 65536 is 2^32, whose low bits are 0; 65536 * 32768 is
// 2^31, which reads as kMin; kMin * -1 and the absolute value of kMin are also 2^31 and so stay
// kMin. Signed overflow is undefined in C++, so a node that used plain int arithmetic could not
// promise these rows.
std::vector<IntCase> int_cases() {
    return {
            {"add wraps", node::IntAdd{}, {I(kMax), I(1)}, kMin},
            {"subtract wraps", node::IntSubtract{}, {I(kMin), I(1)}, kMax},
            {"subtract order", node::IntSubtract{}, {I(3), I(5)}, -2},
            {"multiply low bits", node::IntMultiply{}, {I(65536), I(65536)}, 0},
            {"multiply min by -1", node::IntMultiply{}, {I(kMin), I(-1)}, kMin},
            {"multiply signs", node::IntMultiply{}, {I(3), I(-4)}, -12},
            {"multiply wraps to negative", node::IntMultiply{}, {I(65536), I(32768)}, kMin},
            {"abs min", node::IntAbs{}, {I(kMin)}, kMin},
            {"abs -7", node::IntAbs{}, {I(-7)}, 7},
            {"abs 0", node::IntAbs{}, {I(0)}, 0},
            {"max", node::IntMax{}, {I(-1), I(1)}, 1},
            {"min", node::IntMin{}, {I(-1), I(1)}, -1},
            {"max equal", node::IntMax{}, {I(5), I(5)}, 5},
            {"vector x", node::Vector2iX{}, {Type::make_vector2i(Vector2i{3, -4})}, 3},
            {"vector y", node::Vector2iY{}, {Type::make_vector2i(Vector2i{3, -4})}, -4},
            {"constant", node::IntConstant{kMin}, {}, kMin},
    };
}

TEST(IntNodes, WrappingArithmetic) {
    for (const IntCase& c : int_cases()) {
        auto r = run_kind(c.node, c.inputs);
        ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r);
        // Exact equality also covers operand order: 3 - 5 must be -2, so a node that swapped its
        // ports would give 2.
        EXPECT_EQ(*r->as_int(), c.expected) << c.what;
    }
}

TEST(IntNodes, RoundHalfAwayFromZeroSaturating) {
    // 0.49999997f and 8388609.0f catch rounding done as floor(x + 0.5) in single precision: the
    // first sum rounds up to 1 and the second to 8388610. 2147483520 is the largest float below
    // 2^31 and still fits, while 2^31 itself must saturate to kMax. Casting a float outside the
    // int range, or a NaN, is undefined in C++, so those inputs have to be dealt with before any
    // cast; NaN of either sign gives 0.
    const std::vector<std::pair<float, std::int32_t>> cases = {
            {0.5f, 1},
            {-0.5f, -1},
            {1.5f, 2},
            {2.5f, 3},
            {-2.5f, -3},
            {0.49999997f, 0},
            {-0.49999997f, 0},
            {-0.0f, 0},
            {8388609.0f, 8388609},
            {3.0e9f, kMax},
            {-3.0e9f, kMin},
            {2147483520.0f, 2147483520},
            {2147483648.0f, kMax},
            {-2147483648.0f, kMin},
            {kInf, kMax},
            {-kInf, kMin},
            {kNaN, 0},
            {from_bits(0xffc00001), 0},
            {from_bits(0x7f800001), 0},
    };
    // The rows have no label, so the input is printed to identify a failure.
    for (auto [in, expected] : cases) {
        auto r = run_kind(node::FloatRoundToInt{}, {F(in)});
        ASSERT_TRUE(r.ok()) << in;
        EXPECT_EQ(*r->as_int(), expected) << in;
    }
}

// Rounding does not accept an Int, although an Int is already whole. IntMax with a single Float
// shows that the first port is checked before the lack of a second value matters.
TEST(IntNodes, Failures) {
    expect_errors({
            {"add of float", node::IntAdd{}, {I(1), F(2.0f)}, "Invalid input: expected type Int"},
            {"max of float first", node::IntMax{}, {F(1.0f)}, "Invalid input: expected type Int"},
            {"round of int", node::FloatRoundToInt{}, {I(1)}, "Invalid input: expected type Float"},
            {"vector of vector2f",
             node::Vector2iX{},
             {Type::make_vector2f(Vector2f{1, 2})},
             "Invalid input: expected type Vector2i"},
    });
}

// The same row shape with a Bool result, used for comparisons as well as for logic.
struct BoolCase {
    const char* what;
    GraphNode node;
    std::vector<Type> inputs;
    bool expected;
};

// The hand-written rows come first, then the NaN rows are generated: 4 pairs times 5 comparisons
// adds 20.
std::vector<BoolCase> bool_cases() {
    // The integer rows rule out two shortcuts. An unsigned comparison would read -1 as 4294967295
    // and deny -1 < 0. Comparing by the sign of the difference would compute kMin - kMax, which
    // wraps to 1, and call kMin the greater.
    std::vector<BoolCase> cases = {
            {"int less signed", node::IntLessThan{}, {I(-1), I(0)}, true},
            {"int greater extremes", node::IntGreaterThan{}, {I(kMin), I(kMax)}, false},
            {"int le equal", node::IntLessThanOrEqual{}, {I(4), I(4)}, true},
            {"int ge equal", node::IntGreaterThanOrEqual{}, {I(4), I(4)}, true},
            {"int less order 1 2", node::IntLessThan{}, {I(1), I(2)}, true},
            {"int less order 2 1", node::IntLessThan{}, {I(2), I(1)}, false},
            {"int equals", node::IntEquals{}, {I(-5), I(-5)}, true},
            {"float zeros equal", node::FloatEquals{}, {F(0.0f), F(-0.0f)}, true},
            {"float NaN not equal to itself", node::FloatEquals{}, {F(kNaN), F(kNaN)}, false},
            {"float 0.1 equals 0.1", node::FloatEquals{}, {F(0.1f), F(0.1f)}, true},
            {"-inf below finite", node::FloatLessThan{}, {F(-kInf), F(-3e38f)}, true},
            {"+inf ge +inf", node::FloatGreaterThanOrEqual{}, {F(kInf), F(kInf)}, true},
            {"zeros not less", node::FloatLessThan{}, {F(-0.0f), F(0.0f)}, false},
            {"and", node::And{}, {B(true), B(true)}, true},
            {"and false", node::And{}, {B(true), B(false)}, false},
            {"or", node::Or{}, {B(false), B(true)}, true},
            {"or false", node::Or{}, {B(false), B(false)}, false},
            {"xor true true", node::Xor{}, {B(true), B(true)}, false},
            {"xor true false", node::Xor{}, {B(true), B(false)}, true},
            {"not false", node::Not{}, {B(false)}, true},
            {"constant", node::BoolConstant{true}, {}, true},
    };
    // With a NaN on either side every ordered comparison is false, so <= is not the
    // negation of >.
    const std::vector<std::pair<float, float>> nan_pairs = {{kNaN, 1.0f}, {1.0f, kNaN}, {kNaN, kNaN}, {kNaN, kInf}};
    for (auto [a, b] : nan_pairs) {
        // Each kind is its own C++ type, so they are wrapped in GraphNode to give the braced list
        // one element type to loop over.
        for (GraphNode n : {GraphNode(node::FloatLessThan{}), GraphNode(node::FloatGreaterThan{}),
                            GraphNode(node::FloatLessThanOrEqual{}), GraphNode(node::FloatGreaterThanOrEqual{}),
                            GraphNode(node::FloatEquals{})}) {
            // These rows share one label, so ComparisonsAndLogic adds the name of the node's kind
            // to its message to tell them apart.
            cases.push_back({"NaN comparison", n, {F(a), F(b)}, false});
        }
    }
    return cases;
}

TEST(BoolNodes, ComparisonsAndLogic) {
    for (const BoolCase& c : bool_cases()) {
        auto r = run_kind(c.node, c.inputs);
        ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r);
        EXPECT_EQ(*r->as_bool(), c.expected) << c.what << " " << c.node.definition().name;
    }
    // False and x, or true or x, is settled by the first value, yet an Int on the second port is
    // still refused. And and Or must therefore check both types and not stop early.
    expect_errors({
            {"and reads both ports", node::And{}, {B(false), I(1)}, "Invalid input: expected type Bool"},
            {"or reads both ports", node::Or{}, {B(true), I(1)}, "Invalid input: expected type Bool"},
            {"float compare of int", node::FloatLessThan{}, {I(1), F(1)}, "Invalid input: expected type Float"},
            {"int compare of float", node::IntEquals{}, {I(1), F(1)}, "Invalid input: expected type Int"},
            {"not of int", node::Not{}, {I(0)}, "Invalid input: expected type Bool"},
    });
}

// A character here is one grapheme cluster, however many bytes or code points it takes, and it is
// returned in composed form where one exists.
TEST(CharacterNodes, GraphemesAndNormalForm) {
    struct Case {
        std::string text;
        std::string expected;  // "" when it must fail
    };
    // Counting bytes or code points would refuse valid input: the thumbs up with skin tone is 8
    // bytes and 2 code points but one cluster, and it has no composed form, so it comes back
    // unchanged. Two clusters and no cluster at all are both refused.
    const std::vector<Case> cases = {
            {"a", "a"},
            {"e\xCC\x81", "\xC3\xA9"},  // e + combining acute becomes U+00E9
            {"\r\n", "\r\n"},           // one cluster
            {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},  // thumbs up with skin tone
            {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},  // conjoining jamo compose to one syllable
            {"ab", ""},
            {"", ""},
    };
    for (const Case& c : cases) {
        auto r = run_kind(node::StringToCharacter{}, {Type::make_string(c.text)});
        // An empty expectation can stand for failure because a successful result holds one
        // character and so is not empty.
        if (c.expected.empty()) {
            EXPECT_EQ(error_text(r), "User input error: expected exactly one character") << c.text;
        } else {
            ASSERT_TRUE(r.ok()) << c.text << ": " << error_text(r);
            EXPECT_EQ(std::get<Character>(r->payload()).as_str(), c.expected);
        }
    }
    // A value of the wrong type is reported as invalid input, unlike a string of the wrong length,
    // which is a user input error.
    EXPECT_EQ(error_text(run_kind(node::StringToCharacter{}, {I(1)})), "Invalid input: expected type String");
}

// The text is cut into clusters and each is composed: "e", combining acute, "x" gives two items,
// not three. An empty string is fine here and gives an empty list, whereas StringToCharacter
// refuses it.
TEST(CharacterNodes, SplitIntoClustersThenNormalise) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
            {"ab", {"a", "b"}},
            {"e\xCC\x81x", {"\xC3\xA9", "x"}},
            {"", {}},
            {"a\r\nb", {"a", "\r\n", "b"}},
    };
    for (const Case& c : cases) {
        auto r = run_kind(node::StringToCharacterList{}, {Type::make_string(c.text)});
        ASSERT_TRUE(r.ok()) << error_text(r);
        // Checked for the empty string too: a list without items must still say that it is a list
        // of characters.
        ASSERT_EQ(r->index(), TypeIndex::CharacterList);
        std::vector<std::string> got;
        for (const Type& item : r->as_generic_list()->iter()) got.push_back(item.as_character()->as_str());
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(ConstantNodes, HeldValuesAndEmptyLists) {
    // Creating a character can fail, so the result is checked before it is dereferenced for the
    // constant.
    auto character = Character::create("\xC3\xA9");
    ASSERT_TRUE(character.ok());
    EXPECT_EQ(run_kind(node::CharacterConstant{*character}, {})->as_character()->as_str(), "\xC3\xA9");
    const GenericList held = testing::float_items({1.0f, -0.0f});
    // The stray Int must be ignored: a constant gives what it holds, whatever it is handed.
    auto r = run_kind(node::FloatListConstant{held}, {I(9)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->index(), TypeIndex::FloatList);
    // The result shares the held list: its first item is the very same object.
    EXPECT_EQ(r->as_generic_list()->get(0), held.get(0));
    EXPECT_EQ(run_kind(node::IntListConstant{testing::int_items({1, 2})}, {})->index(), TypeIndex::IntList);
    // With no items to take a type from, the list type has to come from the kind itself, so each
    // kind is paired with the type it must give.
    for (auto [n, index] : {std::pair{GraphNode(node::IntListEmpty{}), TypeIndex::IntList},
                            std::pair{GraphNode(node::FloatListEmpty{}), TypeIndex::FloatList},
                            std::pair{GraphNode(node::StringListEmpty{}), TypeIndex::StringList}}) {
        auto e = run_kind(n, {});
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->index(), index);
        EXPECT_EQ(e->as_generic_list()->size(), 0u);
    }
}

// Unwraps an IntList into plain integers so that a whole range can be compared, order included, in
// one statement. The value must hold an IntList, since the accessors are dereferenced directly.
std::vector<std::int32_t> ints_of(const Type& value) {
    std::vector<std::int32_t> out;
    for (const Type& item : value.as_int_list()->iter()) out.push_back(*item.as_int());
    return out;
}

// Both ends belong to the range, so 3 to 3 gives one item and -2 to 1 gives four.
TEST(IntRangeNode, Ranges) {
    EXPECT_EQ(ints_of(*run_kind(node::IntRange{}, {I(3), I(3)})), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(ints_of(*run_kind(node::IntRange{}, {I(-2), I(1)})), (std::vector<std::int32_t>{-2, -1, 0, 1}));
    // With an inclusive end at kMax, a 32-bit counter tested with i <= kMax would stay true for
    // every value and overflow on the next step. The range has to stop after kMax.
    EXPECT_EQ(ints_of(*run_kind(node::IntRange{}, {I(kMax - 1), I(kMax)})),
              (std::vector<std::int32_t>{kMax - 1, kMax}));
    EXPECT_EQ(ints_of(*run_kind(node::IntRange{}, {I(kMin), I(kMin + 1)})),
              (std::vector<std::int32_t>{kMin, kMin + 1}));
    // A reversed range is an error, not an empty list.
    EXPECT_EQ(error_text(run_kind(node::IntRange{}, {I(1), I(0)})),
              "User input error: min must be less than or equal to max");
    // As numbers, 1 and 0 would also be in the wrong order; the type error must be the one
    // reported, so types are checked before the bounds are compared.
    EXPECT_EQ(error_text(run_kind(node::IntRange{}, {F(1), I(0)})), "Invalid input: expected type Int");
    EXPECT_EQ(error_text(run_kind(node::IntRange{}, {I(1), F(0)})), "Invalid input: expected type Int");
}

TEST(IntRangeNode, MoreItemsThanMemoryAllowsFailInsteadOfCrashing) {
    // 2^32 items (and 2^31) are far more than this process can hold: a clear error comes
    // back, and the process goes on.
    for (auto [lo, hi] : {std::pair{kMin, kMax}, std::pair{0, kMax}}) {
        // The item counts do not fit the type of the bounds: kMin to kMax has 2^32 items, which
        // would wrap to 0 in 32 bits, and 0 to kMax has 2^31, one more than kMax. A count taken in
        // 32 bits could slip past a size check.
        auto r = run_kind(node::IntRange{}, {I(lo), I(hi)});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), ErrorCode::UserInputError);
        // Only the telling part of the message is matched, so the rest of its wording is free to
        // change.
        EXPECT_NE(r.error().to_string().find("more than memory allows"), std::string::npos) << r.error().to_string();
    }
    // A large but reasonable range still works afterwards.
    auto ok = run_kind(node::IntRange{}, {I(0), I(999999)});
    ASSERT_TRUE(ok.ok());
    // 0 to 999999 with both ends included is 1000000 items.
    EXPECT_EQ(ok->as_generic_list()->size(), 1000000u);
}

// The kinds of the family checked outside the value tables: by a test of their own in
// this file or in another file of tests/cpp/graph/, which holds `mention` where it runs
// them.
struct TestedApart {
    // The name as the catalogue spells it; it is compared with the names of the node definitions.
    const char* kind;
    const char* file;
    // Text searched for literally in the file, so it has to match the spelling there, spacing
    // included. Kinds that hold a value end in an open brace because their argument follows.
    const char* mention;
};
// A kind belongs either here or in a value table, not in both. FloatRoundToInt is listed because
// its test keeps its own list of pairs, which the row collection at the end of the file does not
// read.
constexpr TestedApart kTestedApart[] = {
        {"CharacterConstant", "nodes_scalar_test.cpp", "node::CharacterConstant{"},
        {"FloatListConstant", "nodes_scalar_test.cpp", "node::FloatListConstant{"},
        {"FloatListEmpty", "nodes_scalar_test.cpp", "node::FloatListEmpty{}"},
        {"FloatRoundToInt", "nodes_scalar_test.cpp", "node::FloatRoundToInt{}"},
        {"IntListConstant", "nodes_scalar_test.cpp", "node::IntListConstant{"},
        {"IntListEmpty", "nodes_scalar_test.cpp", "node::IntListEmpty{}"},
        {"IntRange", "nodes_scalar_test.cpp", "node::IntRange{}"},
        {"StringToCharacter", "nodes_scalar_test.cpp", "node::StringToCharacter{}"},
        {"StringToCharacterList", "nodes_scalar_test.cpp", "node::StringToCharacterList{}"},
        {"CurveEvaluate", "nodes_curve_hist_test.cpp", "node::CurveEvaluate{}"},
        {"OkLabHistLightnessQuantile", "nodes_curve_hist_test.cpp", "node::OkLabHistLightnessQuantile{}"},
        {"ListLength", "nodes_generic_test.cpp", "node::ListLength{}"},
        {"SequenceDuration", "sequence_nodes_test.cpp", "Graph::sequence_duration("},
};

// The output alone decides, not the inputs: Point2fDistance belongs because it gives a Float,
// while StringListEmpty, though run above, gives a StringList and stays outside.
bool in_family(const NodeDefinition& d) {
    static const std::set<std::string> types = {"Bool",      "Character", "CharacterList", "Float",
                                                "FloatList", "Int",       "IntList"};
    // A kind without one concrete output type gives null here and is left out of the family.
    const TypeDefinition* type = d.output.concrete();
    return type != nullptr && types.contains(type->name);
}

// Reads the source at run time, so the source tree under DL_SOURCE_DIR has to be present where the
// test runs.
std::string test_file_text(const std::string& name) {
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/tests/cpp/graph/" + name);
    // EXPECT and not ASSERT, because gtest's ASSERT can only be used in functions returning void.
    // If the file cannot be opened, the text is empty and the caller's search fails as well.
    EXPECT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A new kind of the family fails here, named, until it has a row (or a test of its own,
// named in kTestedApart); the family is read from the catalogue.
TEST(ScalarNodes, EveryKindOfTheFamilyHasARow) {
    // Names go into sets, so the many rows of one kind count once. The tables are built afresh by
    // calling their functions, which keeps this test independent of the ones that run the rows.
    std::set<std::string> rows;
    for (const FloatCase& c : float_cases()) rows.insert(c.node.definition().name);
    for (const FloatCase& c : accessor_cases()) rows.insert(c.node.definition().name);
    for (const IntCase& c : int_cases()) rows.insert(c.node.definition().name);
    for (const BoolCase& c : bool_cases()) rows.insert(c.node.definition().name);
    std::set<std::string> apart;
    for (const TestedApart& t : kTestedApart) apart.insert(t.kind);
    // A vector keeps the order of the catalogue for the failure message.
    std::vector<std::string> without_row;
    std::set<std::string> family;
    for (const NodeDefinition& d : manifest().node_definitions) {
        if (!in_family(d)) continue;
        family.insert(d.name);
        // One place is enough to satisfy this check; the loop over kTestedApart below refuses a
        // kind that has both.
        if (!rows.contains(d.name) && !apart.contains(d.name)) without_row.push_back(d.name);
    }
    // Comparing with an empty vector makes gtest print the names left over, which a check of the
    // size would not.
    EXPECT_EQ(without_row, std::vector<std::string>{}) << "kinds of the family without a row in a value table";
    // The opposite direction: a row whose kind gives a type outside the family, or is no longer in
    // the catalogue, is reported too.
    for (const std::string& name : rows)
        EXPECT_TRUE(family.contains(name)) << name << " has a row but is not of the family";
    // Keeps the list from going stale: an entry must name a kind of the family, must go once that
    // kind gets a row, and must point to a file that contains its text.
    for (const TestedApart& t : kTestedApart) {
        EXPECT_TRUE(family.contains(t.kind)) << t.kind << " is named apart but is not a kind of the family";
        EXPECT_FALSE(rows.contains(t.kind)) << t.kind << " has a row: it need not be named apart";
        EXPECT_NE(test_file_text(t.file).find(t.mention), std::string::npos)
                << t.kind << ": " << t.file << " does not run it (" << t.mention << ")";
    }
}

}  // namespace
}  // namespace dl
