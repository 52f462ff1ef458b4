#pragma once
// Flattening: the polylines of a path become straight line segments, curves within a
// tolerance of 0.2 / scale, each segment carrying the stylus values of its two ends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "curve/curve_type.h"
#include "draw/path.h"
#include "kit/result.h"

namespace dl {

// One straight piece of a flattened polyline.
struct LineSegment {
    std::optional<std::uint64_t> segment_index;  // absent for rectangle edges
    Vector2f direction;                          // unit; (1, 0) for a (near) zero length
    Vector2f normal;                             // (-direction.y, direction.x)
    PathPoint start;
    PathPoint end;
    bool is_first = false;
    bool is_last = false;

    // A segment from `start` to `end` with its direction and normal filled in.
    static LineSegment between(std::optional<std::uint64_t> index, const PathPoint& start, const PathPoint& end,
                               bool is_first, bool is_last);

    friend bool operator==(const LineSegment&, const LineSegment&) = default;
};

using LineSegments = std::vector<LineSegment>;
// One list of line segments per polyline, in polyline order.
using FlattenedPath = std::vector<LineSegments>;

// The curve tolerance for a scale: 0.2 / scale.
inline float flattening_tolerance(float scale) { return 0.2f / scale; }

// The line segments of one curve between two path points (segment `index` of a polyline
// of `segment_count` segments). Fails with CurveNotRasterizable for a curve that is not
// a path curve.
Result<LineSegments> rasterize_curve(const CurveType& curve, const PathPoint& start, const PathPoint& end,
                                     std::size_t index, std::size_t segment_count, float scale);

// The lazy sequence of a polyline's line segments from segment `from` on, one polyline
// segment materialised at a time. The polyline must outlive the sequence.
class PolylineSegments {
public:
    PolylineSegments(const Polyline& polyline, std::size_t from, float scale);

    // The next line segment, or none at the end.
    std::optional<LineSegment> next();
    // Everything that remains.
    LineSegments collect();

private:
    bool refill();

    const Polyline* polyline_;
    float scale_;
    std::size_t next_segment_;  // next polyline segment to flatten
    bool dot_pending_ = false;
    LineSegments buffer_;
    std::size_t buffer_pos_ = 0;
};

PolylineSegments rasterize_polyline_to_line_segments(const Polyline& polyline, std::size_t from, float scale);

// The whole polyline (`rasterize`) or its segments from `from` on (`rasterize_from`).
LineSegments rasterize_polyline(const Polyline& polyline, float scale);
LineSegments rasterize_polyline_from(const Polyline& polyline, std::size_t from, float scale);

// Every polyline of the path, in order.
FlattenedPath rasterize_path(const Path& path, float scale);

// The path curve of segment `i` of a polyline, with its spline neighbours and tensions.
CurveType polyline_segment_curve(const Polyline& polyline, std::size_t i);

}  // namespace dl
