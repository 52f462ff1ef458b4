/*
 * Grows paths by copying: an operation clones its input, replaces what changed and links the clone
 * back, while the persistent vectors share the untouched rest. Line, quadratic and spline appends
 * all end in pushing_point, which hands over to move_to when the point stays where the last one
 * is. Bounds are carried along and widened by the new point and any curve extrema, so existing
 * geometry is not rescanned. A path needs a first polyline from move_to before anything can be
 * appended.
 */
#include "draw/path.h"

#include <cmath>
#include <utility>

namespace dl {

namespace {
constexpr float kSingleEpsilon = 1.1920929e-7f;  // 2^-23
// cos(178 degrees) rounded to single precision.
constexpr float kCuspCosine = -0.99939084f;

Bounds2f degenerate(Point2f p) { return Bounds2f(p, p); }
}  // namespace

Bounds2f bounds_including(const Bounds2f& bounds, Point2f p) {
    Bounds2f b = bounds;
    if (p.x < b.min.x) b.min.x = p.x;
    if (p.y < b.min.y) b.min.y = p.y;
    if (p.x > b.max.x) b.max.x = p.x;
    if (p.y > b.max.y) b.max.y = p.y;
    return b;
}

// On each axis the curve turns where its derivative is zero, at t = (a - b) / (a - 2b + e). With a
// = 0, b = 2, e = 0 that is -2 / -4 = 0.5, where the coordinate is 1.
QuadraticExtrema quadratic_bezier_extrema(Point2f p0, Point2f c, Point2f p2) {
    QuadraticExtrema out;
    for (int axis = 0; axis < 2; ++axis) {
        const float a = p0[axis], b = c[axis], e = p2[axis];
        const float d = a - 2.0f * b + e;
        // Without a second difference the axis moves at constant speed, so there is no turning
        // point to divide for.
        if (std::fabs(d) <= kSingleEpsilon) continue;
        const float t = (a - b) / d;
        // The ends are left to the caller, which has them in its box already; the negated test
        // also drops NaN.
        if (!(t > 0.0f && t < 1.0f)) continue;
        const float u = 1.0f - t;
        const float k0 = u * u, k1 = 2.0f * t * u, k2 = t * t;
        out.points[out.count++] = Point2f(k0 * p0.x + k1 * c.x + k2 * p2.x, k0 * p0.y + k1 * c.y + k2 * p2.y);
    }
    return out;
}

Path::Path() : id_(UniqueId::next()) {}

Path::~Path() {
    // Unlink the chain iteratively: while we hold the only reference to the next link,
    // take its own link out before it is freed, so no destructor recurses.
    PathRef next = std::move(previous_);
    // A count above one means another owner still needs the rest of the chain, so the walk stops
    // there.
    while (next && next.use_count() == 1) {
        PathRef after = std::move(const_cast<Path&>(*next).previous_);
        next.reset();
        next = std::move(after);
    }
}

PathRef Path::move_to(const PathRef& path, const PathPoint& point) {
    auto out = std::make_shared<Path>(*path);
    const Point2f p = point.position;
    out->bounds_ = path->bounds_ ? bounds_including(*path->bounds_, p) : degenerate(p);
    Polyline line;
    line.points = collections::PersistentVector<PathPoint>().push_back(point);
    line.bounds = degenerate(p);
    out->polylines_ = path->polylines_.push_back(std::move(line));
    // The clone arrives with the input's id and link; unless both are replaced, two different
    // geometries share one id.
    out->id_ = UniqueId::next();
    out->previous_ = path;
    return out;
}

Result<PathRef> Path::pushing_point(const PathRef& path, const PathPoint& point, PolylineSegmentType type) {
    const std::size_t n = path->polylines_.size();
    if (n == 0) return Error::InternalUnexpected("no subpath when tried to add to it. Move first");
    const Polyline& last = path->polylines_[n - 1];
    const PathPoint& last_point = last.points[last.points.size() - 1];
    const Point2f p = point.position;
    if (last_point.position.x == p.x && last_point.position.y == p.y) return move_to(path, point);

    QuadraticExtrema extrema;
    if (type.kind == PolylineSegmentType::Kind::QuadraticBezier) {
        extrema = quadratic_bezier_extrema(last_point.position, type.control_point, p);
    }
    Bounds2f path_bounds = bounds_including(path->bounds_ ? *path->bounds_ : degenerate(p), p);
    Bounds2f line_bounds = bounds_including(last.bounds ? *last.bounds : degenerate(p), p);
    // The control point itself stays out of the box: from (0, 0) with control (1, 2) to (2, 0) the
    // curve peaks at (1, 1), so the box reaches y = 1, not 2.
    for (std::size_t i = 0; i < extrema.count; ++i) {
        path_bounds = bounds_including(path_bounds, extrema.points[i]);
        line_bounds = bounds_including(line_bounds, extrema.points[i]);
    }

    Polyline grown;
    // Adding one point and one segment type together keeps the points exactly one ahead of the
    // types.
    grown.points = last.points.push_back(point);
    grown.segment_types = last.segment_types.push_back(type);
    grown.bounds = line_bounds;

    auto out = std::make_shared<Path>(*path);
    // Replace the last polyline: rebuild the vector's tail only.
    out->polylines_ = path->polylines_.set(n - 1, std::move(grown));
    out->bounds_ = path_bounds;
    out->id_ = UniqueId::next();
    out->previous_ = path;
    return PathRef(std::move(out));
}

Result<PathRef> Path::line_to(const PathRef& path, const PathPoint& point) {
    return pushing_point(path, point, PolylineSegmentType::line());
}

Result<PathRef> Path::quadratic_bezier_to(const PathRef& path, Point2f control, const PathPoint& point) {
    return pushing_point(path, point, PolylineSegmentType::quadratic_bezier(control));
}

Result<PathRef> Path::cardinal_cubic_spline_to(const PathRef& path, const PathPoint& point, float tension) {
    if (tension > 1.0f) return Error::UserInputError("Tension cannot be greater than 1");
    const auto type = PolylineSegmentType::cardinal_cubic_spline(tension);
    const std::size_t n = path->polylines_.size();
    if (n > 0) {
        const Polyline& last = path->polylines_[n - 1];
        const std::size_t count = last.points.size();
        if (count >= 2) {
            const PathPoint& l = last.points[count - 1];
            const PolylineSegmentType& last_type = last.segment_types[last.segment_types.size() - 1];
            // The incoming direction is the tangent at the last point, which for a quadratic runs
            // from its control point rather than from the previous point.
            const Point2f r = last_type.kind == PolylineSegmentType::Kind::QuadraticBezier
                                      ? last_type.control_point
                                      : last.points[count - 2].position;
            const float ax = l.position.x - r.x, ay = l.position.y - r.y;
            const float bx = point.position.x - l.position.x, by = point.position.y - l.position.y;
            const float lengths = std::sqrt(ax * ax + ay * ay) * std::sqrt(bx * bx + by * by);
            // After (0, 0), (10, 0), a point at (0, 0.1) gives a cosine near -0.99995 and splits;
            // (0, 1) gives about -0.995 and does not. The length test avoids dividing by zero.
            if (lengths > kSingleEpsilon && (ax * bx + ay * by) / lengths <= kCuspCosine) {
                // The split adds two versions, so the input is two `previous` links behind the
                // result.
                return pushing_point(move_to(path, l), point, type);
            }
        }
    }
    return pushing_point(path, point, type);
}

}  // namespace dl
