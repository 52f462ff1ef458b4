#pragma once
// Paths: immutable lists of subpaths (polylines) of path points joined by straight lines,
// quadratic Bézier curves or cardinal cubic splines. Every operation returns a new path
// that shares structure with its input, takes a fresh identity and keeps a reference to
// the path it was made from (`previous`), so geometry computed for an earlier version can
// be extended instead of rebuilt.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kit/collections/persistent_vector.h"
#include "kit/result.h"
#include "kit/unique_id.h"
#include "linalg/bounds.h"
#include "linalg/tuple.h"

namespace dl {

namespace path::point {

// One sample of a drawn line. The stylus values are absent for points made by the
// plain path operations and the glyph outline pen; `time` is 0 there.
struct Point {
    std::optional<float> pressure;
    std::optional<float> azimuth_angle;
    std::optional<float> altitude_angle;
    float time = 0.0f;
    Point2f position;

    // A point at a position, without stylus values, at time 0.
    static Point at(Point2f position) { return Point{std::nullopt, std::nullopt, std::nullopt, 0.0f, position}; }
    static Point at(float x, float y) { return at(Point2f(x, y)); }

    friend bool operator==(const Point&, const Point&) = default;
};

}  // namespace path::point

using PathPoint = path::point::Point;

// How a segment reaches its end point. The kind numbers are the variant indices.
struct PolylineSegmentType {
    enum class Kind : std::uint8_t { Line = 0, CardinalCubicSpline = 1, QuadraticBezier = 2 };

    Kind kind = Kind::Line;
    float tension = 0.0f;   // CardinalCubicSpline only
    Point2f control_point;  // QuadraticBezier only

    static PolylineSegmentType line() { return {}; }
    static PolylineSegmentType cardinal_cubic_spline(float tension) {
        return {Kind::CardinalCubicSpline, tension, Point2f()};
    }
    static PolylineSegmentType quadratic_bezier(Point2f control) { return {Kind::QuadraticBezier, 0.0f, control}; }

    friend bool operator==(const PolylineSegmentType&, const PolylineSegmentType&) = default;
};

// One connected subpath: entry i of `segment_types` joins point i to point i + 1.
struct Polyline {
    collections::PersistentVector<PathPoint> points;  // never empty
    collections::PersistentVector<PolylineSegmentType> segment_types;
    std::optional<Bounds2f> bounds;
};

class Path;
using PathRef = std::shared_ptr<const Path>;

class Path {
public:
    // An empty path: no polylines, a fresh id, no previous path, no bounds.
    Path();
    Path(const Path&) = default;  // a clone keeps the id
    Path& operator=(const Path&) = default;
    // Releases the chain of earlier versions one link at a time, never recursively.
    ~Path();

    static PathRef make() { return std::make_shared<const Path>(); }

    const collections::PersistentVector<Polyline>& polylines() const { return polylines_; }
    UniqueId id() const { return id_; }
    const PathRef& previous() const { return previous_; }
    const std::optional<Bounds2f>& bounds() const { return bounds_; }

    // The polyline at `index`, or null past the end.
    const Polyline* subpath(std::size_t index) const { return polylines_.get(index); }

    // Starts a new polyline at the point; never fails.
    static PathRef move_to(const PathRef& path, const PathPoint& point);
    // Appends the point to the last polyline with the given segment kind. Fails with
    // InternalUnexpected when the path has no polyline; a point at the last point's
    // position starts a new polyline instead.
    static Result<PathRef> pushing_point(const PathRef& path, const PathPoint& point, PolylineSegmentType type);
    static Result<PathRef> line_to(const PathRef& path, const PathPoint& point);
    static Result<PathRef> quadratic_bezier_to(const PathRef& path, Point2f control, const PathPoint& point);
    // A tension above 1 fails with UserInputError before anything else. A segment that
    // turns back on the previous one by 178 degrees or more starts a new polyline at a
    // copy of the last point.
    static Result<PathRef> cardinal_cubic_spline_to(const PathRef& path, const PathPoint& point, float tension);
    static Result<PathRef> catmull_rom_to(const PathRef& path, const PathPoint& point) {
        return cardinal_cubic_spline_to(path, point, 0.0f);
    }

private:
    collections::PersistentVector<Polyline> polylines_;
    UniqueId id_;
    PathRef previous_;
    std::optional<Bounds2f> bounds_;
};

// Up to two extreme points of a quadratic Bézier, the x-axis one first.
struct QuadraticExtrema {
    Point2f points[2];
    std::size_t count = 0;
};
QuadraticExtrema quadratic_bezier_extrema(Point2f p0, Point2f control, Point2f p2);

// A box grown by a point: a coordinate is taken only when strictly smaller than the
// minimum or strictly greater than the maximum, so NaN never replaces one.
Bounds2f bounds_including(const Bounds2f& bounds, Point2f p);

}  // namespace dl
