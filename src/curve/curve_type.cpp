// CurveType: identity test, interface views and the hash byte sequence.
#include <cstring>
#include <type_traits>

#include "curve/curve_type.h"
#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

// Decides which types as_monotonic accepts, and guards the calls below so that they compile only
// for types that have the members. A new tone type must be added here, or it is refused a view and
// is_identity reports false for it.
template <class T>
constexpr bool is_tone_v =
        std::is_same_v<T, Gamma> || std::is_same_v<T, ParametricCurve> || std::is_same_v<T, MonotoneSampledCurve> ||
        std::is_same_v<T, IdentityCurve> || std::is_same_v<T, SCurve> || std::is_same_v<T, PivotedSigmoid>;

// Must stay a subset of the tone types, because InvertibleCurve inherits the tone-curve methods.
// SCurve and PivotedSigmoid are tone curves without an evaluate_inverse, so they are left out.
template <class T>
constexpr bool is_invertible_v = std::is_same_v<T, Gamma> || std::is_same_v<T, ParametricCurve> ||
                                 std::is_same_v<T, MonotoneSampledCurve> || std::is_same_v<T, IdentityCurve>;

// Shares no type with the tone list; between them the two lists cover each alternative of the
// variant once.
template <class T>
constexpr bool is_path_v =
        std::is_same_v<T, Line> || std::is_same_v<T, QuadraticBezier> || std::is_same_v<T, CardinalCubicSpline>;

void hash_point(XXH3_state_t* state, Point2f p) {
    curve_hash::write_f32(state, p.x);
    curve_hash::write_f32(state, p.y);
}

}  // namespace

namespace curve_hash {

// These wrappers forward to hash_bytes, so a value gives the same bytes whichever of the two
// namespaces it is written through.
void write_u64(XXH3_state_t* state, uint64_t v) { hash_bytes::write_u64(state, v); }

void write_u32(XXH3_state_t* state, uint32_t v) { hash_bytes::write_u32(state, v); }

void write_u16(XXH3_state_t* state, uint16_t v) { hash_bytes::write_u16(state, v); }

void write_u8(XXH3_state_t* state, uint8_t v) { hash_bytes::write_u8(state, v); }

void write_f32(XXH3_state_t* state, float v) { hash_bytes::write_f32(state, v); }

void write_text(XXH3_state_t* state, std::string_view text) { hash_bytes::write_text(state, text); }

}  // namespace curve_hash

bool CurveType::is_identity() const {
    return std::visit(
            [](const auto& c) -> bool {
                using T = std::decay_t<decltype(c)>;
                // Path types have no is_identity member. The test has to be made at compile time,
                // since a plain if would still need the call to compile for them.
                if constexpr (is_tone_v<T>) {
                    return c.is_identity();
                } else {
                    return false;
                }
            },
            v_);
}

// The type is checked once, here, so the methods of the view can return plain values instead of a
// Result.
Result<MonotonicCurve> CurveType::as_monotonic() const {
    const bool ok = std::visit([](const auto& c) { return is_tone_v<std::decay_t<decltype(c)>>; }, v_);
    if (!ok) return Error::CurveNotMonotonic();
    return MonotonicCurve(*this);
}

// Path curves are refused, and so are SCurve and PivotedSigmoid, although as_monotonic accepts
// those two.
Result<InvertibleCurve> CurveType::as_invertible() const {
    const bool ok = std::visit([](const auto& c) { return is_invertible_v<std::decay_t<decltype(c)>>; }, v_);
    if (!ok) return Error::CurveNotInvertible();
    return InvertibleCurve(*this);
}

Result<RasterizeableCurve> CurveType::as_rasterizeable() const {
    const bool ok = std::visit([](const auto& c) { return is_path_v<std::decay_t<decltype(c)>>; }, v_);
    if (!ok) return Error::CurveNotRasterizable();
    return RasterizeableCurve(*this);
}

void CurveType::hash(XXH3_state_t* state) const {
    // The index keeps types with equal payloads apart, and it is all that IdentityCurve writes. It
    // follows the order of the alternatives in Variant, so reordering them changes the hashes. A
    // new type that has fields needs its own branch below; without one, its curves would all hash
    // alike.
    curve_hash::write_u64(state, v_.index());
    std::visit(
            [state](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, Gamma>) {
                    curve_hash::write_f32(state, c.gamma);
                } else if constexpr (std::is_same_v<T, ParametricCurve>) {
                    curve_hash::write_u64(state, c.function_type);
                    // Only the parameters the function type uses are written, one for type 0 and
                    // seven for type 4. They go in as raw fixed-point bits, so no rounding enters
                    // the hash.
                    for (size_t i = 0; i < c.parameter_count(); ++i) {
                        curve_hash::write_u32(state, static_cast<uint32_t>(c.params[i]));
                    }
                } else if constexpr (std::is_same_v<T, MonotoneSampledCurve>) {
                    // The count separates the samples from whatever is hashed next, and tells an
                    // empty table from one with samples.
                    curve_hash::write_u64(state, c.samples.size());
                    for (uint16_t s : c.samples) curve_hash::write_u16(state, s);
                } else if constexpr (std::is_same_v<T, Line>) {
                    hash_point(state, c.start);
                    hash_point(state, c.end);
                } else if constexpr (std::is_same_v<T, QuadraticBezier>) {
                    hash_point(state, c.start);
                    hash_point(state, c.end);
                    hash_point(state, c.control_point);
                } else if constexpr (std::is_same_v<T, CardinalCubicSpline>) {
                    // The flag shows whether a point follows. Without it, a spline lacking one
                    // neighbour could write the same bytes as a different spline lacking the
                    // other.
                    curve_hash::write_u64(state, c.previous ? 1 : 0);
                    if (c.previous) hash_point(state, *c.previous);
                    hash_point(state, c.start);
                    curve_hash::write_f32(state, c.start_tension);
                    hash_point(state, c.end);
                    curve_hash::write_f32(state, c.end_tension);
                    curve_hash::write_u64(state, c.next ? 1 : 0);
                    if (c.next) hash_point(state, *c.next);
                } else if constexpr (std::is_same_v<T, SCurve>) {
                    curve_hash::write_f32(state, c.pivot);
                    curve_hash::write_f32(state, c.slope);
                    curve_hash::write_f32(state, c.toe);
                    curve_hash::write_f32(state, c.shoulder);
                } else if constexpr (std::is_same_v<T, PivotedSigmoid>) {
                    curve_hash::write_f32(state, c.pivot);
                    curve_hash::write_f32(state, c.slope);
                }
            },
            v_);
}

// ---------------------------------------------------------------------------
// Views

bool MonotonicCurve::is_identity() const { return curve_->is_identity(); }

// The view holds a pointer and looks up the curve's type on each call. Assigning a path curve to
// the viewed CurveType would therefore make this return x unchanged, so the curve should be left
// alone while a view of it is in use.
float MonotonicCurve::evaluate(float x) const {
    return std::visit(
            [x](const auto& c) -> float {
                using T = std::decay_t<decltype(c)>;
                if constexpr (is_tone_v<T>) {
                    return c.evaluate(x);
                } else {
                    return x;  // unreachable: the view is only made for tone curves
                }
            },
            curve_->variant());
}

float MonotonicCurve::evaluate_extended(float x) const {
    return std::visit(
            [x](const auto& c) -> float {
                using T = std::decay_t<decltype(c)>;
                // Asks whether the type has the member, which holds for Gamma, ParametricCurve and
                // MonotoneSampledCurve. This test must come before the tone test, since those
                // three are tone types too and would otherwise lose their extended form. For a
                // gamma of 2, an input of -0.5 gives -(0.5^2) = -0.25.
                if constexpr (requires { c.evaluate_extended(x); }) {
                    return c.evaluate_extended(x);
                } else if constexpr (is_tone_v<T>) {
                    return c.evaluate(x);  // defined on every value already
                } else {
                    return x;  // unreachable: the view is only made for tone curves
                }
            },
            curve_->variant());
}

// The tone methods are inherited, so one view can run a curve in both directions.
float InvertibleCurve::evaluate_inverse(float y) const {
    return std::visit(
            [y](const auto& c) -> float {
                using T = std::decay_t<decltype(c)>;
                if constexpr (is_invertible_v<T>) {
                    return c.evaluate_inverse(y);
                } else {
                    return y;  // unreachable: the view is only made for invertible curves
                }
            },
            curve_->variant());
}

float InvertibleCurve::evaluate_inverse_extended(float y) const {
    return std::visit(
            [y](const auto& c) -> float {
                using T = std::decay_t<decltype(c)>;
                // Of the invertible types only IdentityCurve lacks this member, so it alone takes
                // the next branch.
                if constexpr (requires { c.evaluate_inverse_extended(y); }) {
                    return c.evaluate_inverse_extended(y);
                } else if constexpr (is_invertible_v<T>) {
                    return c.evaluate_inverse(y);  // defined on every value already
                } else {
                    return y;  // unreachable: the view is only made for invertible curves
                }
            },
            curve_->variant());
}

// Tolerance is passed on unchanged to the path type. The empty result serves only to make the
// lambda compile for tone types, which as_rasterizeable turns away.
std::vector<RasterizablePoint2f> RasterizeableCurve::rasterize(float tolerance) const {
    return std::visit(
            [tolerance](const auto& c) -> std::vector<RasterizablePoint2f> {
                using T = std::decay_t<decltype(c)>;
                if constexpr (is_path_v<T>) {
                    return c.rasterize(tolerance);
                } else {
                    return {};
                }
            },
            curve_->variant());
}

// Uses the same dispatch as rasterize, with zero length in place of the empty list for tone types.
float RasterizeableCurve::approximate_length() const {
    return std::visit(
            [](const auto& c) -> float {
                using T = std::decay_t<decltype(c)>;
                if constexpr (is_path_v<T>) {
                    return c.approximate_length();
                } else {
                    return 0.0f;
                }
            },
            curve_->variant());
}

}  // namespace dl
