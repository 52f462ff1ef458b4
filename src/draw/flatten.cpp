/*
 * Flattens polylines into straight segments whose time and stylus values are blended between the
 * two path points of each curve. Each polyline segment is first turned into a curve, which is
 * sampled within the tolerance, and neighbouring samples are joined into pieces. PolylineSegments
 * drives this one polyline segment at a time through a small buffer; the functions that return
 * whole lists simply drain it.
 */
#include "draw/flatten.h"

#include <cmath>
#include <utility>

namespace dl {

namespace {

std::optional<float> lerp_optional(const std::optional<float>& a, const std::optional<float>& b, float u) {
    // A value missing at either end is missing in between too, rather than being blended with a
    // made-up zero.
    if (!a || !b) return std::nullopt;
    return (1.0f - u) * *a + u * *b;
}

PathPoint interpolated(const PathPoint& start, const PathPoint& end, Point2f position, float u) {
    PathPoint p;
    p.position = position;
    p.time = (1.0f - u) * start.time + u * end.time;
    p.pressure = lerp_optional(start.pressure, end.pressure, u);
    p.azimuth_angle = lerp_optional(start.azimuth_angle, end.azimuth_angle, u);
    p.altitude_angle = lerp_optional(start.altitude_angle, end.altitude_angle, u);
    return p;
}

}  // namespace

LineSegment LineSegment::between(std::optional<std::uint64_t> index, const PathPoint& start, const PathPoint& end,
                                 bool is_first, bool is_last) {
    LineSegment s;
    s.segment_index = index;
    const float dx = end.position.x - start.position.x;
    const float dy = end.position.y - start.position.y;
    const float len = std::sqrt(dx * dx + dy * dy);
    // The fallback avoids dividing by a length near zero and gives dots a usable direction. For a
    // difference of (3, 4) the direction is (0.6, 0.8) and the normal (-0.8, 0.6).
    s.direction = len > 1e-6f ? Vector2f(dx / len, dy / len) : Vector2f(1.0f, 0.0f);
    s.normal = Vector2f(-s.direction.y, s.direction.x);
    s.start = start;
    s.end = end;
    s.is_first = is_first;
    s.is_last = is_last;
    return s;
}

Result<LineSegments> rasterize_curve(const CurveType& curve, const PathPoint& start, const PathPoint& end,
                                     std::size_t index, std::size_t segment_count, float scale) {
    auto view = curve.as_rasterizeable();
    if (!view.ok()) return std::move(view).error();
    const std::vector<RasterizablePoint2f> samples = view->rasterize(flattening_tolerance(scale));
    LineSegments out;
    // Fewer than two samples make no piece; the result is an empty list, not an error.
    if (samples.size() < 2) return out;
    out.reserve(samples.size() - 1);
    PathPoint a = interpolated(start, end, samples[0].point, samples[0].t);
    for (std::size_t k = 1; k < samples.size(); ++k) {
        PathPoint b = interpolated(start, end, samples[k].point, samples[k].t);
        // The flags mark the ends of the whole polyline, not of each curve: with three segments,
        // only the first piece of segment 0 and the last piece of segment 2 carry one.
        const bool first = k == 1 && index == 0;
        const bool last = k + 1 == samples.size() && index + 1 == segment_count;
        out.push_back(LineSegment::between(index, a, b, first, last));
        a = std::move(b);
    }
    return out;
}

CurveType polyline_segment_curve(const Polyline& polyline, std::size_t i) {
    const auto& pts = polyline.points;
    // Needs a point at i + 1 and a segment type at i; neither is checked here.
    const Point2f p0 = pts[i].position;
    const Point2f p1 = pts[i + 1].position;
    const PolylineSegmentType& type = polyline.segment_types[i];
    switch (type.kind) {
        case PolylineSegmentType::Kind::Line: return CurveType(Line{p0, p1});
        case PolylineSegmentType::Kind::QuadraticBezier: return CurveType(QuadraticBezier{p0, p1, type.control_point});
        case PolylineSegmentType::Kind::CardinalCubicSpline: {
            CardinalCubicSpline s;
            s.previous = i > 0 ? std::optional<Point2f>(pts[i - 1].position) : std::nullopt;
            s.next = i + 2 < pts.size() ? std::optional<Point2f>(pts[i + 2].position) : std::nullopt;
            s.start = p0;
            s.end = p1;
            float start_tension = type.tension;
            // Takes the start tension from a preceding spline segment, so both curves use the same
            // value at their shared point. With tensions 0.2 and then 0.8, the second curve starts
            // with 0.2 and ends with 0.8.
            if (i > 0) {
                const PolylineSegmentType& before = polyline.segment_types[i - 1];
                if (before.kind == PolylineSegmentType::Kind::CardinalCubicSpline) start_tension = before.tension;
            }
            s.start_tension = start_tension;
            s.end_tension = type.tension;
            return CurveType(s);
        }
    }
    return CurveType(Line{p0, p1});
}

PolylineSegments::PolylineSegments(const Polyline& polyline, std::size_t from, float scale)
    : polyline_(&polyline), scale_(scale), next_segment_(from) {
    // A lone point has no segments, yet it yields one piece of zero length that is both first and
    // last. An empty polyline yields nothing.
    dot_pending_ = from == 0 && polyline.points.size() == 1;
}

bool PolylineSegments::refill() {
    buffer_.clear();
    buffer_pos_ = 0;
    if (dot_pending_) {
        dot_pending_ = false;
        const PathPoint& p = polyline_->points[0];
        buffer_.push_back(LineSegment::between(0, p, p, true, true));
        return true;
    }
    const std::size_t n = polyline_->points.size();
    // Adding on the left, rather than subtracting from n, keeps the test right for an empty
    // polyline, where n - 1 would wrap around.
    while (next_segment_ + 1 < n) {
        const std::size_t i = next_segment_++;
        // Only path curves are built here, so flattening cannot fail.
        auto segs = rasterize_curve(polyline_segment_curve(*polyline_, i), polyline_->points[i],
                                    polyline_->points[i + 1], i, n - 1, scale_);
        // Segments without pieces are passed over, so true always means a filled buffer; next
        // reads from it without checking again.
        if (segs.ok() && !segs->empty()) {
            buffer_ = std::move(segs).value();
            return true;
        }
    }
    return false;
}

std::optional<LineSegment> PolylineSegments::next() {
    if (buffer_pos_ >= buffer_.size() && !refill()) return std::nullopt;
    return buffer_[buffer_pos_++];
}

LineSegments PolylineSegments::collect() {
    LineSegments out;
    // Starts at the current position, so pieces already handed out by next are not repeated.
    while (buffer_pos_ < buffer_.size() || refill()) {
        for (; buffer_pos_ < buffer_.size(); ++buffer_pos_) out.push_back(std::move(buffer_[buffer_pos_]));
    }
    return out;
}

PolylineSegments rasterize_polyline_to_line_segments(const Polyline& polyline, std::size_t from, float scale) {
    return PolylineSegments(polyline, from, scale);
}

LineSegments rasterize_polyline(const Polyline& polyline, float scale) {
    return PolylineSegments(polyline, 0, scale).collect();
}

LineSegments rasterize_polyline_from(const Polyline& polyline, std::size_t from, float scale) {
    return PolylineSegments(polyline, from, scale).collect();
}

FlattenedPath rasterize_path(const Path& path, float scale) {
    FlattenedPath out;
    out.reserve(path.polylines().size());
    // A polyline without pieces still adds its empty list, which keeps positions in the result
    // equal to those in the path.
    for (const Polyline& line : path.polylines()) out.push_back(rasterize_polyline(line, scale));
    return out;
}

}  // namespace dl
