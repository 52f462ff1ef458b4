// Tone curves: identity tests, evaluation and inversion, and the readers of the two ICC
// curve bodies. All arithmetic is single precision.
#include <cmath>
#include <cstdint>
#include <limits>

#include "curve/curve_type.h"
#include "foundation/numbers.h"
#include "kit/error.h"

namespace dl {

namespace {

// Clamps like a comparison chain: a NaN passes through unchanged.
float clamp_keep_nan(float x, float lo, float hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// floor of a non-negative float to an index, saturating (a negative value or NaN gives 0).
size_t saturating_index(float v) {
    // Written as a negated comparison so that NaN takes this branch too.
    if (!(v > 0.0f)) return 0;
    // The constant is 2^64, the first value a 64-bit index cannot hold. Converting an out-of-range
    // float to an integer is undefined, so the cast must come after both tests.
    if (v >= 18446744073709551616.0f) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(v);
}

// Does no bounds check of its own: the caller must have verified that at + 1 is inside the span.
// Bytes 0x12, 0x34 give 0x1234.
uint16_t read_u16_be(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((uint16_t{b[at]} << 8) | uint16_t{b[at + 1]});
}

// Each byte is widened to unsigned 32 bits before shifting, so a top byte of 0x80 or more does not
// shift into the sign bit of an int. The caller checks that four bytes are present.
uint32_t read_u32_be(std::span<const uint8_t> b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

// Cubic Hermite basis.
float h00(float l) { return 2.0f * l * l * l - 3.0f * l * l + 1.0f; }
float h10(float l) { return l * l * l - 2.0f * l * l + l; }
float h01(float l) { return 3.0f * l * l - 2.0f * l * l * l; }
float h11(float l) { return l * l * l - l * l; }

}  // namespace

// The low 16 bits are a non-negative fraction and the arithmetic shift rounds the whole part down,
// so the sum is right for negatives too: -1.5 is stored as 0xFFFE8000, which gives 0.5 + -2.
float s15_fixed16_to_f32(int32_t v) {
    const float frac = static_cast<float>(static_cast<uint32_t>(v) & 0xFFFFu) / 65536.0f;
    const float whole = static_cast<float>(v >> 16);
    return frac + whole;
}

// Mirrors the power curve through the origin, because std::pow of a negative base with a
// fractional exponent is NaN. For example, signed_pow(-0.25, 0.5) is -0.5.
float signed_pow(float v, float g) {
    if (v < 0.0f) return -std::pow(-v, g);
    return std::pow(v, g);
}

// ---------------------------------------------------------------------------
// Gamma

bool Gamma::is_identity() const { return std::fabs(gamma - 1.0f) < 0.0001f; }

float Gamma::evaluate(float x) const { return std::pow(x, gamma); }

float Gamma::evaluate_inverse(float y) const { return std::pow(y, 1.0f / gamma); }

// Agrees with evaluate for non-negative input and differs only in mirroring negative values, which
// extended-range channels can contain.
float Gamma::evaluate_extended(float x) const { return signed_pow(x, gamma); }

float Gamma::evaluate_inverse_extended(float y) const { return signed_pow(y, 1.0f / gamma); }

// ---------------------------------------------------------------------------
// ParametricCurve

size_t ParametricCurve::parameter_count(uint16_t function_type) {
    // These counts also set the shortest body that create accepts, so they must match the
    // parameters each formula reads.
    switch (function_type) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 4;
        case 3: return 5;
        case 4: return 7;
        default: return 0;
    }
}

// Reads a big-endian type from bytes 0 and 1, skips bytes 2 and 3, then takes big-endian 32-bit
// parameters from byte 4 on. Type 3 has five parameters and so needs 24 bytes; bytes beyond that
// are ignored.
Result<ParametricCurve> ParametricCurve::create(std::span<const uint8_t> body) {
    if (body.size() < 4) return Error::ICCProfileCorrupted();
    ParametricCurve curve;
    curve.function_type = read_u16_be(body, 0);
    // Must precede parameter_count, whose 0 for an unknown type would let a four-byte body through
    // the size check.
    if (curve.function_type > 4) return Error::ICCUnexpectedParametricCurveType(curve.function_type);
    const size_t count = parameter_count(curve.function_type);
    if (body.size() < 4 + 4 * count) return Error::ICCProfileCorrupted();
    for (size_t i = 0; i < count; ++i) {
        curve.params[i] = static_cast<int32_t>(read_u32_be(body, 4 + 4 * i));
    }
    return curve;
}

bool ParametricCurve::is_identity() const {
    switch (function_type) {
        case 0: return std::fabs(param(0) - 1.0f) < 0.001f;
        case 1:
        case 2:
        case 3:
            return std::fabs(param(0) - 1.0f) <= 0.001f && std::fabs(param(1) - 1.0f) <= 0.001f &&
                   std::fabs(param(2)) <= 0.001f;
        // Type 4 is always evaluated in full, even when its parameters happen to describe a
        // straight line.
        default: return false;
    }
}

namespace {

// The parametric formulas with the power function `Power`: std::pow for the curve's own
// evaluation, `signed_pow` for a colour channel.
template <float (*Power)(float, float)>
float parametric_forward(const ParametricCurve& curve, float x) {
    const float g = curve.param(0);
    const float a = curve.param(1), b = curve.param(2), c = curve.param(3), d = curve.param(4), e = curve.param(5),
                f = curve.param(6);
    switch (curve.function_type) {
        case 0: return Power(x, g);
        // For positive a, -b / a is where a * x + b reaches zero, so the power never sees a
        // negative base beyond rounding. With a = 1 and b = -0.25 the curve is 0 up to x = 0.25.
        case 1: return x >= -b / a ? Power(a * x + b, g) : 0.0f;
        case 2: return x >= -b / a ? Power(a * x + b, g) + c : c;
        // A straight segment below d and a power segment from d on, the shape of the sRGB decoding
        // curve. With g = 2, a = 1, b = 0, c = 0.5 and d = 0.5, x = 0.25 gives 0.125 and x = 0.75
        // gives 0.5625.
        case 3: return x >= d ? Power(a * x + b, g) : c * x;
        case 4: return x >= d ? Power(a * x + b, g) + e : c * x + f;
        default: return x;
    }
}

template <float (*Power)(float, float)>
float parametric_inverse(const ParametricCurve& curve, float y) {
    const float g = curve.param(0);
    const float a = curve.param(1), b = curve.param(2), c = curve.param(3), d = curve.param(4), e = curve.param(5),
                f = curve.param(6);
    const float inv_g = 1.0f / g;
    switch (curve.function_type) {
        case 0: return Power(y, inv_g);
        case 1: return y <= 0.0f ? 0.0f : (Power(y, inv_g) - b) / a;
        // The forward curve is flat at c up to -b / a, so that whole stretch has one output; its
        // inverse is the point where the power part begins.
        case 2: return y <= c ? -b / a : (Power(y - c, inv_g) - b) / a;
        // c * d is the height at which the straight segment ends. In the example of the forward
        // curve it is 0.25, so 0.125 goes back through y / c to 0.25, and 0.5625 through the
        // square root to 0.75.
        case 3: return y < c * d ? y / c : (Power(y, inv_g) - b) / a;
        case 4: {
            // Tries the power branch first and keeps the result only if it lands in that branch's
            // range. If y - e is negative, plain_pow can return NaN; the comparison with d is then
            // false and the linear inverse is used.
            const float u = (Power(y - e, inv_g) - b) / a;
            return u >= d ? u : (y - f) / c;
        }
        default: return y;
    }
}

// Gives the template a single function with the exact float signature, whereas std::pow is a set
// of overloads.
float plain_pow(float v, float g) { return std::pow(v, g); }

}  // namespace

float ParametricCurve::evaluate(float x) const { return parametric_forward<plain_pow>(*this, x); }

float ParametricCurve::evaluate_inverse(float y) const { return parametric_inverse<plain_pow>(*this, y); }

float ParametricCurve::evaluate_extended(float x) const { return parametric_forward<signed_pow>(*this, x); }

float ParametricCurve::evaluate_inverse_extended(float y) const { return parametric_inverse<signed_pow>(*this, y); }

// ---------------------------------------------------------------------------
// MonotoneSampledCurve

Result<MonotoneSampledCurve> MonotoneSampledCurve::create(std::span<const uint8_t> body) {
    // The body is a big-endian 32-bit count followed by that many 16-bit samples, so a count of 3
    // needs at least 10 bytes.
    if (body.size() < 4) return Error::ICCProfileCorrupted();
    const uint64_t count = read_u32_be(body, 0);
    // 64-bit arithmetic: 4 + 2 * count cannot wrap for a 32-bit count.
    if (uint64_t{body.size()} < 4 + 2 * count) return Error::ICCProfileCorrupted();
    MonotoneSampledCurve curve;
    // The list grows as samples are read; the count only bounds the loop, it never
    // reserves memory ahead of the data that is actually there.
    for (uint64_t i = 0; i < count; ++i) {
        curve.samples.push_back(read_u16_be(body, static_cast<size_t>(4 + 2 * i)));
    }
    return curve;
}

// Reads the sample as 8.8 fixed point: 0x0233 is 2 + 51 / 256 = 2.19921875. Meant for a list of
// exactly one sample; at() throws on an empty list.
float MonotoneSampledCurve::single_gamma() const {
    const uint16_t s = samples.at(0);
    return static_cast<float>(s >> 8) + static_cast<float>(s & 0xFF) / 256.0f;
}

// The number of samples selects the meaning: none is the identity, one is a gamma exponent, and
// two or more form a table over 0..1. The table is compared with an even ramp, allowing a
// deviation of about 65 steps out of 65535.
bool MonotoneSampledCurve::is_identity() const {
    const size_t n = samples.size();
    if (n == 0) return true;
    if (n == 1) return std::fabs(single_gamma() - 1.0f) < 0.001f;
    const float last = static_cast<float>(n - 1);
    for (size_t i = 0; i < n; ++i) {
        const float s = static_cast<float>(samples[i]) / 65535.0f;
        if (!(std::fabs(s - static_cast<float>(i) / last) <= 0.001f)) return false;
    }
    return true;
}

float MonotoneSampledCurve::evaluate(float x) const {
    x = clamp_keep_nan(x, 0.0f, 1.0f);
    const size_t n = samples.size();
    if (n == 0) return x;
    if (n == 1) return std::pow(x, single_gamma());
    const float p = x * static_cast<float>(n - 1);
    const size_t i = saturating_index(std::floor(p));
    // At x = 1 the position is exactly n - 1, where no right-hand neighbour exists; without this
    // return, samples[i + 1] would read past the end. A NaN gets index 0 and still comes out as
    // NaN through f.
    if (i >= n - 1) return static_cast<float>(samples[n - 1]) / 65535.0f;
    const float f = p - std::floor(p);
    return (1.0f - f) * (static_cast<float>(samples[i]) / 65535.0f) +
           f * (static_cast<float>(samples[i + 1]) / 65535.0f);
}

float MonotoneSampledCurve::evaluate_inverse(float y) const {
    const size_t n = samples.size();
    if (n == 0) return y;
    if (n == 1) return std::pow(y, 1.0f / single_gamma());
    // Values outside the table's range go to the ends of the input interval. The two tests also
    // establish the starting condition of the search below.
    if (y < static_cast<float>(samples[0]) / 65535.0f) return 0.0f;
    if (y >= static_cast<float>(samples[n - 1]) / 65535.0f) return 1.0f;
    size_t lo = 0, hi = n - 1;
    // For a y that is not NaN, the loop keeps samples[lo] <= y < samples[hi], so s_hi - s_lo is
    // positive and the division below cannot be by zero. On a plateau the search settles on its
    // last sample: for samples 0, 0, 65535 and y = 0, lo ends at 1 and the result is 0.5.
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (static_cast<float>(samples[mid]) / 65535.0f > y) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    const float s_lo = static_cast<float>(samples[lo]) / 65535.0f;
    const float s_hi = static_cast<float>(samples[hi]) / 65535.0f;
    return ((y - s_lo) / (s_hi - s_lo) + static_cast<float>(lo)) / static_cast<float>(n - 1);
}

// Only the gamma form is extended to negative values and values above 1; a table has no data there
// and clamps as evaluate does.
float MonotoneSampledCurve::evaluate_extended(float x) const {
    const size_t n = samples.size();
    if (n == 0) return x;
    if (n == 1) return signed_pow(x, single_gamma());
    return evaluate(x);
}

float MonotoneSampledCurve::evaluate_inverse_extended(float y) const {
    const size_t n = samples.size();
    if (n == 0) return y;
    if (n == 1) {
        // A zero exponent has no inverse; it passes the value on, as its GPU form does.
        const float g = single_gamma();
        return signed_pow(y, g > 1.1920929e-7f ? 1.0f / g : 1.0f);
    }
    return evaluate_inverse(y);
}

// Returns the inverse in the same sample form, so an empty curve stays empty and a single gamma
// stays a single gamma.
MonotoneSampledCurve MonotoneSampledCurve::inverse() const {
    const size_t n = samples.size();
    MonotoneSampledCurve out;
    if (n == 0) return out;
    if (n == 1) {
        const float g = single_gamma();
        out.samples.push_back(g > 1.1920929e-7f ? float_to_u8_fixed_8(1.0f / g) : float_to_u8_fixed_8(1.0f));
        return out;
    }
    // Even steps in y do not fall on the original sample positions, so a short table is resampled
    // at 256 points or more to follow its inverse closely: 2 samples become 256, while 1024 stay
    // 1024.
    const size_t m = n > 256 ? n : 256;
    out.samples.reserve(m);
    const float last = static_cast<float>(m - 1);
    for (size_t j = 0; j < m; ++j) {
        out.samples.push_back(float_unit_to_u16(evaluate_inverse(static_cast<float>(j) / last)));
    }
    return out;
}

// Keeps the rule that one float is an exponent and two or more are a table; the empty identity
// curve becomes the exponent 1.
std::vector<float> MonotoneSampledCurve::to_floats() const {
    if (samples.empty()) return {1.0f};
    if (samples.size() == 1) return {single_gamma()};
    std::vector<float> out;
    out.reserve(samples.size());
    for (uint16_t s : samples) out.push_back(static_cast<float>(s) / 65535.0f);
    return out;
}

// ---------------------------------------------------------------------------
// SCurve

bool SCurve::is_identity() const {
    // The pivot does not matter here: with unit slope and no toe or shoulder, both segments are
    // the straight line y = x for any pivot.
    return std::fabs(slope - 1.0f) < 0.0001f && std::fabs(toe) < 0.0001f && std::fabs(shoulder) < 0.0001f;
}

// Joins two cubic Hermite segments at (p, p) with the common slope m. The curve runs from (0, 0)
// with slope t0 to (1, 1) with slope t1.
float SCurve::evaluate(float x) const {
    if (is_identity()) return x;
    // Keeps the pivot off 0 and 1, since p and 1 - p are divisors below.
    const float p = clamp_keep_nan(pivot, 0.000001f, 0.999999f);
    const float toe_c = clamp_keep_nan(toe, -1.0f, 1.0f);
    const float shoulder_c = clamp_keep_nan(shoulder, -1.0f, 1.0f);
    // A negative slope becomes 0, so the curve never falls through the pivot, and a non-finite one
    // becomes 1.
    const float m = std::isfinite(slope) ? std::fmax(slope, 0.0f) : 1.0f;
    const float t0 = std::fmax(1.0f - toe_c, 0.0f);
    const float t1 = std::fmax(1.0f - shoulder_c, 0.0f);
    // Outside 0..1 the curve continues as a straight line with the end slope, so there is no kink
    // at either end.
    if (x <= 0.0f) return t0 * x;
    if (x >= 1.0f) return 1.0f + t1 * (x - 1.0f);
    if (x <= p) {
        const float l = x / p;
        // The h00 term is absent because the segment starts at 0. The tangents are multiplied by
        // the width p since l runs over 0..1. With pivot 0.5, slope 2, no toe or shoulder, and x =
        // 0.25, this is 0.0625 + 0.25 - 0.125 = 0.1875.
        return p * h10(l) * t0 + p * h01(l) + p * h11(l) * m;
    }
    const float d = 1.0f - p;
    const float l = (x - p) / d;
    return p * h00(l) + d * h10(l) * m + h01(l) + d * h11(l) * t1;
}

// ---------------------------------------------------------------------------
// PivotedSigmoid

bool PivotedSigmoid::is_identity() const { return std::fabs(slope) < 0.000001f; }

// A positive slope bends the line into a tanh S-curve through (0,0), (p,p) and (1,1); a negative
// slope applies the inverse of the curve with the same magnitude.
float PivotedSigmoid::evaluate(float x) const {
    if (std::fabs(slope) < 0.000001f) return x;
    const float p = clamp_keep_nan(pivot, 0.000001f, 0.999999f);
    // An infinite or NaN slope passes the first test but becomes 0 here, so the check on a returns
    // the input unchanged.
    const float k = std::isfinite(slope) ? slope : 0.0f;
    const float a = std::fabs(k);
    if (a < 0.000001f) return x;
    const float big_t0 = std::tanh(a * p);
    const float big_t1 = std::tanh(a * (1.0f - p));
    if (std::fabs(big_t0) < 0.000001f || std::fabs(big_t1) < 0.000001f) return x;
    // These scales make each tanh branch hit its end point exactly: at x = 0 the left one gives p
    // - big_a * tanh(a * p) = 0, and at x = 1 the right one gives 1.
    const float big_a = p / big_t0;
    const float big_b = (1.0f - p) / big_t1;
    const float c0 = std::cosh(a * p);
    const float c1 = std::cosh(a * (1.0f - p));
    // The derivative of the tanh branches at x = 0 and x = 1, used to continue the curve in a
    // straight line. For steep slopes cosh grows huge and these shrink towards 0.
    const float s0 = big_a * a / (c0 * c0);
    const float s1 = big_b * a / (c1 * c1);
    if (k > 0.0f) {
        if (x <= 0.0f) return s0 * x;
        if (x >= 1.0f) return 1.0f + s1 * (x - 1.0f);
        // With slope 4 and pivot 0.5, big_a is 0.5 / tanh(2), about 0.519, so x = 0.25 maps to 0.5
        // - 0.519 * 0.762, about 0.105.
        if (x <= p) return p + big_a * std::tanh(a * (x - p));
        return p + big_b * std::tanh(a * (x - p));
    }
    // The inverse line has slope 1 / s0; when s0 has all but vanished, the end value is returned
    // instead of dividing by it.
    if (x <= 0.0f) return std::fabs(s0) < 0.000001f ? 0.0f : x / s0;
    if (x >= 1.0f) return std::fabs(s1) < 0.000001f ? 1.0f : 1.0f + (x - 1.0f) / s1;
    float z = x <= p ? (x - p) / big_a : (x - p) / big_b;
    // The inverse of tanh is infinite at -1 and 1, which rounding could otherwise reach for steep
    // curves.
    z = clamp_keep_nan(z, -0.999999f, 0.999999f);
    // Half of log1p(2z / (1 - z)) is atanh(z). Undoing the example above with slope -4, 0.105
    // gives z of about -0.762, atanh of about -1, and the result 0.5 - 1 / 4 = 0.25.
    return p + 0.5f * std::log1p(2.0f * z / (1.0f - z)) / a;
}

}  // namespace dl
