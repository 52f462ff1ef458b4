// Path curves: point evaluation, length estimates and adaptive flattening.
#include <cmath>
#include <limits>

#include "curve/curve_type.h"

namespace dl {

namespace {

// Doubles as the smallest flattening tolerance and as the length below which a chord or a whole
// control polygon counts as a single point.
constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23
// Bounds the recursion of both flatteners. Each level halves the parameter interval, so a piece at
// this depth covers 2^-32 of the curve and is accepted whatever its shape.
constexpr int kMaxDepth = 32;
// Flattening stops refining once this many points have been produced; every further
// piece is accepted as flat, so the output stays bounded even for curves that are huge
// compared with the tolerance.
constexpr size_t kMaxPoints = size_t{1} << 20;

Point2f sub(Point2f a, Point2f b) { return {a.x - b.x, a.y - b.y}; }
Point2f add(Point2f a, Point2f b) { return {a.x + b.x, a.y + b.y}; }
Point2f scale(Point2f a, float s) { return {a.x * s, a.y * s}; }
Point2f mid(Point2f a, Point2f b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }
float length(Point2f a) { return std::sqrt(a.x * a.x + a.y * a.y); }
bool finite(Point2f a) { return std::isfinite(a.x) && std::isfinite(a.y); }

// Zero, negative and NaN tolerances all become kEpsilon, since no piece with real curvature could
// pass a test against them. An infinite tolerance is kept and makes the first flatness test
// succeed, which leaves just the two end points.
float effective_tolerance(float tolerance) {
    if (std::isnan(tolerance)) return kEpsilon;
    return tolerance > kEpsilon ? tolerance : kEpsilon;
}

// Distance of P from the chord start..end (or from start when the chord is degenerate).
float control_distance(Point2f p, Point2f start, Point2f end) {
    const float chord = length(sub(end, start));
    if (chord > kEpsilon) {
        // The cross product is the area of the parallelogram on the chord and P, so dividing by
        // the chord length gives the perpendicular height. With start (0,0), end (4,0) and P (1,3)
        // it is |1*0 - 3*4| / 4 = 3.
        return std::fabs((p.x - start.x) * (end.y - start.y) - (p.y - start.y) * (end.x - start.x)) / chord;
    }
    return length(sub(p, start));
}

// Appends only the end point of each accepted piece, so the caller must push the curve's start
// first. The left half is finished before the right one, which keeps the output in order of rising
// t.
void flatten_quadratic(Point2f p0, Point2f p1, Point2f p2, float t0, float t1, int depth, float tolerance,
                       std::vector<RasterizablePoint2f>& out) {
    // Once the point limit is reached, the right halves still waiting on the stack each add their
    // one end point. The output can therefore pass kMaxPoints slightly, but it still reaches the
    // end of the curve.
    if (depth >= kMaxDepth || out.size() >= kMaxPoints || control_distance(p1, p0, p2) <= tolerance) {
        out.push_back({p2, t1});
        return;
    }
    // De Casteljau split at the middle: m lies on the curve and is shared by both halves, so they
    // join without a gap. For (0,0), (1,2), (2,0) the control distance is 2 and m is (1,1). Each
    // half then measures about 0.35, so a tolerance of 0.5 yields (1,1) at t 0.5 and (2,0) at t 1.
    const Point2f p01 = mid(p0, p1);
    const Point2f p12 = mid(p1, p2);
    const Point2f m = mid(p01, p12);
    const float tm = (t0 + t1) / 2.0f;
    flatten_quadratic(p0, p01, m, t0, tm, depth + 1, tolerance, out);
    flatten_quadratic(m, p12, p2, tm, t1, depth + 1, tolerance, out);
}

// Works like flatten_quadratic, including the rule that the caller supplies the start point.
void flatten_cubic(Point2f p0, Point2f p1, Point2f p2, Point2f p3, float t0, float t1, int depth, float tolerance,
                   std::vector<RasterizablePoint2f>& out) {
    // Both inner control points must be near the chord; testing one alone would accept an S-shaped
    // piece whose other half still bends.
    if (depth >= kMaxDepth || out.size() >= kMaxPoints ||
        (control_distance(p1, p0, p3) <= tolerance && control_distance(p2, p0, p3) <= tolerance)) {
        out.push_back({p3, t1});
        return;
    }
    const Point2f p01 = mid(p0, p1);
    const Point2f p12 = mid(p1, p2);
    const Point2f p23 = mid(p2, p3);
    const Point2f p012 = mid(p01, p12);
    const Point2f p123 = mid(p12, p23);
    const Point2f m = mid(p012, p123);
    const float tm = (t0 + t1) / 2.0f;
    flatten_cubic(p0, p01, p012, m, t0, tm, depth + 1, tolerance, out);
    flatten_cubic(m, p123, p23, p3, tm, t1, depth + 1, tolerance, out);
}

// Sums the chords between 257 evenly spaced samples. Dividing by 256 is exact in binary floating
// point, so the last sample falls at exactly t = 1.
template <class PointAt>
float polyline_length(PointAt point_at) {
    float total = 0.0f;
    Point2f prev = point_at(0.0f);
    for (int i = 1; i <= 256; ++i) {
        const Point2f p = point_at(static_cast<float>(i) / 256.0f);
        total += length(sub(p, prev));
        prev = p;
    }
    return total;
}

// Cubic Hermite weights: h00 and h01 blend the end points and sum to 1, while h10 and h11 blend
// the end tangents and vanish at t = 0 and t = 1. At t = 0.5 the four are 0.5, 0.125, 0.5 and
// -0.125.
float hermite_h00(float t) { return 2.0f * t * t * t - 3.0f * t * t + 1.0f; }
float hermite_h10(float t) { return t * t * t - 2.0f * t * t + t; }
float hermite_h01(float t) { return 3.0f * t * t - 2.0f * t * t * t; }
float hermite_h11(float t) { return t * t * t - t * t; }

}  // namespace

// ---------------------------------------------------------------------------
// Line

std::vector<RasterizablePoint2f> Line::rasterize(float) const { return {{start, 0.0f}, {end, 1.0f}}; }

float Line::approximate_length() const { return length(sub(end, start)); }

// ---------------------------------------------------------------------------
// QuadraticBezier

Point2f QuadraticBezier::point_at(float t) const {
    const float u = 1.0f - t;
    const float a = u * u, b = 2.0f * t * u, c = t * t;
    return {a * start.x + b * control_point.x + c * end.x, a * start.y + b * control_point.y + c * end.y};
}

std::vector<RasterizablePoint2f> QuadraticBezier::rasterize(float tolerance) const {
    if (!finite(start) || !finite(end) || !finite(control_point)) {
        // Non-finite coordinates would never test flat: give the chord only.
        return {{start, 0.0f}, {end, 1.0f}};
    }
    // The curve is never longer than its control polygon, so here it collapses to a point. Callers
    // must be ready for a result with one element instead of two or more.
    if (length(sub(start, control_point)) + length(sub(control_point, end)) <= kEpsilon) {
        return {{start, 0.0f}};
    }
    std::vector<RasterizablePoint2f> out;
    out.push_back({start, 0.0f});
    flatten_quadratic(start, control_point, end, 0.0f, 1.0f, 0, effective_tolerance(tolerance), out);
    return out;
}

float QuadraticBezier::approximate_length() const {
    return polyline_length([this](float t) { return point_at(t); });
}

// ---------------------------------------------------------------------------
// CardinalCubicSpline

std::array<Point2f, 4> CardinalCubicSpline::bezier_points() const {
    // A missing neighbour is replaced by the mirror image of the other end, which makes the
    // untensioned tangent equal to end - start. For start (0,0) and end (3,0), prev is (-3,0), m0
    // is (3,0) and the first inner control point is (1,0).
    const Point2f prev = previous ? *previous : sub(scale(start, 2.0f), end);
    const Point2f nxt = next ? *next : sub(scale(end, 2.0f), start);
    // A tension of 0 gives half the vector between the neighbouring points, and a tension of 1
    // gives a zero tangent.
    const Point2f m0 = scale(scale(sub(end, prev), 1.0f - start_tension), 0.5f);
    const Point2f m1 = scale(scale(sub(nxt, start), 1.0f - end_tension), 0.5f);
    // A cubic Bezier leaves its start with derivative 3 * (c1 - p0), so a third of each Hermite
    // tangent gives the matching inner control point.
    return {start, add(start, scale(m0, 1.0f / 3.0f)), sub(end, scale(m1, 1.0f / 3.0f)), end};
}

// Evaluates the Hermite form of the same curve that bezier_points converts. The neighbour and
// tangent rules must stay equal in both, or approximate_length would measure a different curve
// from the one rasterize draws.
Point2f CardinalCubicSpline::point_at(float t) const {
    const Point2f prev = previous ? *previous : sub(scale(start, 2.0f), end);
    const Point2f nxt = next ? *next : sub(scale(end, 2.0f), start);
    const Point2f m0 = scale(scale(sub(end, prev), 1.0f - start_tension), 0.5f);
    const Point2f m1 = scale(scale(sub(nxt, start), 1.0f - end_tension), 0.5f);
    const float a = hermite_h00(t), b = hermite_h10(t), c = hermite_h01(t), d = hermite_h11(t);
    return {a * start.x + b * m0.x + c * end.x + d * m1.x, a * start.y + b * m0.y + c * end.y + d * m1.y};
}

std::vector<RasterizablePoint2f> CardinalCubicSpline::rasterize(float tolerance) const {
    const auto [p0, c1, c2, p3] = bezier_points();
    // Testing the derived points also catches a non-finite neighbour or tension, and an overflow
    // while the tangents were computed.
    if (!finite(p0) || !finite(c1) || !finite(c2) || !finite(p3)) {
        return {{start, 0.0f}, {end, 1.0f}};
    }
    if (length(sub(p0, c1)) + length(sub(c1, c2)) + length(sub(c2, p3)) <= kEpsilon) {
        return {{start, 0.0f}};
    }
    std::vector<RasterizablePoint2f> out;
    out.push_back({p0, 0.0f});
    flatten_cubic(p0, c1, c2, p3, 0.0f, 1.0f, 0, effective_tolerance(tolerance), out);
    return out;
}

float CardinalCubicSpline::approximate_length() const {
    return polyline_length([this](float t) { return point_at(t); });
}

}  // namespace dl
