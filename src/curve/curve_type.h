// One-dimensional curves: tone curves (gamma, ICC parametric and sampled, identity,
// S-curve, pivoted sigmoid) and path curves (line, quadratic Bézier, cardinal spline).
//
// Tone curves map a channel value to a channel value and are viewed through
// `MonotonicCurve` (and, for gamma, parametric, sampled and identity, `InvertibleCurve`);
// path curves are two-dimensional segments viewed through `RasterizeableCurve`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <xxhash.h>

#include "kit/result.h"
#include "linalg/tuple.h"

namespace dl {

// One point of a flattened path curve and the curve parameter it lies at.
struct RasterizablePoint2f {
    Point2f point;
    float t = 0.0f;
    friend bool operator==(const RasterizablePoint2f&, const RasterizablePoint2f&) = default;
};

// s15Fixed16 (signed, 16 fraction bits) to f32: the low half as unsigned fraction, the
// high half as signed integer part.
float s15_fixed16_to_f32(int32_t v);

// v^g for v >= 0 and -(|v|^g) below: a power extended sign-symmetrically to negative
// bases, as a colour channel outside its encoding's range goes through a tone curve.
float signed_pow(float v, float g);

// ---------------------------------------------------------------------------
// Tone curves

struct Gamma {
    float gamma = 1.0f;

    bool is_identity() const;
    float evaluate(float x) const;
    float evaluate_inverse(float y) const;
    // As a colour channel: the power taken sign-symmetrically (see `MonotonicCurve`).
    float evaluate_extended(float x) const;
    float evaluate_inverse_extended(float y) const;
    friend bool operator==(const Gamma&, const Gamma&) = default;
};

// An ICC parametric curve ("para"): function type 0 to 4 and its parameters g, a, b, c,
// d, e, f (as many as the type has), kept as raw s15Fixed16 numbers.
struct ParametricCurve {
    uint16_t function_type = 0;
    std::array<int32_t, 7> params{};  // unused trailing entries are zero

    // Reads the body of a "para" tag (the bytes after its 8-byte type header).
    static Result<ParametricCurve> create(std::span<const uint8_t> body);

    // Number of parameters of a function type (1, 3, 4, 5 or 7); 0 for an unknown type.
    static size_t parameter_count(uint16_t function_type);
    size_t parameter_count() const { return parameter_count(function_type); }
    // Parameter i (0 = g, 1 = a, …) as f32.
    float param(size_t i) const { return s15_fixed16_to_f32(params[i]); }

    bool is_identity() const;
    float evaluate(float x) const;
    float evaluate_inverse(float y) const;
    // As a colour channel: every power taken sign-symmetrically (see `MonotonicCurve`).
    float evaluate_extended(float x) const;
    float evaluate_inverse_extended(float y) const;
    friend bool operator==(const ParametricCurve&, const ParametricCurve&) = default;
};

// An ICC sampled curve ("curv"): no samples is the identity, one sample a u8Fixed8
// gamma, n >= 2 samples the curve's values at x = i/(n-1) as s/65535.
struct MonotoneSampledCurve {
    std::vector<uint16_t> samples;

    // Reads the body of a "curv" tag (the bytes after its 8-byte type header).
    static Result<MonotoneSampledCurve> create(std::span<const uint8_t> body);

    // The exponent of a one-sample curve (u8Fixed8).
    float single_gamma() const;

    bool is_identity() const;
    float evaluate(float x) const;
    float evaluate_inverse(float y) const;
    // As a colour channel (see `MonotonicCurve`): no samples pass every value, one sample
    // is its power taken sign-symmetrically, a table clamps to its domain [0, 1].
    float evaluate_extended(float x) const;
    float evaluate_inverse_extended(float y) const;
    // A sampled table of the inverse curve.
    MonotoneSampledCurve inverse() const;
    // The samples as floats: [1.0] with no samples, the gamma with one, s/65535 otherwise.
    std::vector<float> to_floats() const;
    friend bool operator==(const MonotoneSampledCurve&, const MonotoneSampledCurve&) = default;
};

struct IdentityCurve {
    bool is_identity() const { return true; }
    float evaluate(float x) const { return x; }
    float evaluate_inverse(float y) const { return y; }
    friend bool operator==(const IdentityCurve&, const IdentityCurve&) = default;
};

// Joins (0, 0), (pivot, pivot) and (1, 1) by two cubic Hermite pieces with slopes
// 1 - toe at 0, `slope` at the pivot and 1 - shoulder at 1; linear outside [0, 1].
struct SCurve {
    float pivot = 0.5f;
    float slope = 1.0f;
    float toe = 0.0f;
    float shoulder = 0.0f;

    bool is_identity() const;
    float evaluate(float x) const;
    friend bool operator==(const SCurve&, const SCurve&) = default;
};

// A tanh sigmoid through (0, 0), (pivot, pivot) and (1, 1); a negative slope gives the
// inverse of the sigmoid of the positive slope.
struct PivotedSigmoid {
    float pivot = 0.5f;
    float slope = 0.0f;

    bool is_identity() const;
    float evaluate(float x) const;
    friend bool operator==(const PivotedSigmoid&, const PivotedSigmoid&) = default;
};

// ---------------------------------------------------------------------------
// Path curves

struct Line {
    Point2f start;
    Point2f end;

    std::vector<RasterizablePoint2f> rasterize(float tolerance) const;
    float approximate_length() const;
    friend bool operator==(const Line&, const Line&) = default;
};

struct QuadraticBezier {
    Point2f start;
    Point2f end;
    Point2f control_point;

    Point2f point_at(float t) const;
    std::vector<RasterizablePoint2f> rasterize(float tolerance) const;
    float approximate_length() const;
    friend bool operator==(const QuadraticBezier&, const QuadraticBezier&) = default;
};

// A cardinal spline segment from `start` to `end`; a missing neighbour is mirrored.
struct CardinalCubicSpline {
    std::optional<Point2f> previous;
    Point2f start;
    float start_tension = 0.0f;
    Point2f end;
    float end_tension = 0.0f;
    std::optional<Point2f> next;

    // The equivalent cubic Bézier control points: start, c1, c2, end.
    std::array<Point2f, 4> bezier_points() const;
    Point2f point_at(float t) const;
    std::vector<RasterizablePoint2f> rasterize(float tolerance) const;
    float approximate_length() const;
    friend bool operator==(const CardinalCubicSpline&, const CardinalCubicSpline&) = default;
};

// ---------------------------------------------------------------------------
// CurveType

class MonotonicCurve;
class InvertibleCurve;
class RasterizeableCurve;

// The variant index is the one that enters the hash.
class CurveType {
public:
    using Variant = std::variant<Gamma, ParametricCurve, MonotoneSampledCurve, Line, QuadraticBezier,
                                 CardinalCubicSpline, IdentityCurve, SCurve, PivotedSigmoid>;

    CurveType() : v_(IdentityCurve{}) {}
    CurveType(Gamma c) : v_(c) {}
    CurveType(ParametricCurve c) : v_(c) {}
    CurveType(MonotoneSampledCurve c) : v_(std::move(c)) {}
    CurveType(Line c) : v_(c) {}
    CurveType(QuadraticBezier c) : v_(c) {}
    CurveType(CardinalCubicSpline c) : v_(c) {}
    CurveType(IdentityCurve c) : v_(c) {}
    CurveType(SCurve c) : v_(c) {}
    CurveType(PivotedSigmoid c) : v_(c) {}

    static CurveType identity() { return CurveType(IdentityCurve{}); }

    size_t index() const { return v_.index(); }
    const Variant& variant() const { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    // Whether the curve maps every value to itself (path curves: never).
    bool is_identity() const;

    // Views of the curve; they refer to this curve and must not outlive it.
    Result<MonotonicCurve> as_monotonic() const;
    Result<InvertibleCurve> as_invertible() const;
    Result<RasterizeableCurve> as_rasterizeable() const;

    // Appends the curve's hash bytes to a streaming XXH3 state.
    void hash(XXH3_state_t* state) const;

    friend bool operator==(const CurveType&, const CurveType&) = default;

private:
    Variant v_;
};

// The tone-curve view: is_identity, evaluate.
//
// `evaluate_extended` is the curve as a colour channel runs through it, defined on every
// finite value: values outside [0, 1] are colours outside the gamut of their encoding and
// pass on unclipped, so that a chain of conversions equals its steps. Wherever `evaluate`
// raises a negative number to a power (gamma, a parametric curve below its cut, a
// one-sample table), the power is taken sign-symmetrically, -(|v|^g); a sampled table of
// two or more samples, known only on [0, 1], clamps its input to it, as a written file
// would, while an empty or one-sample table (the identity or a power) is not clamped.
// Every other value that `evaluate` gives without a NaN stays as it is.
class MonotonicCurve {
public:
    bool is_identity() const;
    float evaluate(float x) const;
    float evaluate_extended(float x) const;

protected:
    friend class CurveType;
    explicit MonotonicCurve(const CurveType& curve) : curve_(&curve) {}
    const CurveType* curve_;
};

// The invertible tone-curve view: adds evaluate_inverse.
class InvertibleCurve : public MonotonicCurve {
public:
    float evaluate_inverse(float y) const;
    // The inverse as a colour channel runs through it, under the rule of `evaluate_extended`.
    float evaluate_inverse_extended(float y) const;

private:
    friend class CurveType;
    explicit InvertibleCurve(const CurveType& curve) : MonotonicCurve(curve) {}
};

// The path-curve view: rasterize, approximate_length.
class RasterizeableCurve {
public:
    std::vector<RasterizablePoint2f> rasterize(float tolerance) const;
    float approximate_length() const;

private:
    friend class CurveType;
    explicit RasterizeableCurve(const CurveType& curve) : curve_(&curve) {}
    const CurveType* curve_;
};

// A graph value carrying one curve.
struct CurveWrapped {
    CurveType curve;
    void hash(XXH3_state_t* state) const { curve.hash(state); }
    friend bool operator==(const CurveWrapped&, const CurveWrapped&) = default;
};

// Hash helpers beside linalg/hash_bytes.h: little-endian integers, floats by bit pattern.
namespace curve_hash {
void write_u64(XXH3_state_t* state, uint64_t v);
void write_u32(XXH3_state_t* state, uint32_t v);
void write_u16(XXH3_state_t* state, uint16_t v);
void write_u8(XXH3_state_t* state, uint8_t v);
void write_f32(XXH3_state_t* state, float v);
// A text: its UTF-8 bytes followed by one 0xFF byte.
void write_text(XXH3_state_t* state, std::string_view text);
}  // namespace curve_hash

}  // namespace dl
