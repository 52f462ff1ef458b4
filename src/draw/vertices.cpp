/*
 * Turns flattened paths, triangles and ellipses into flat triangle lists of PainterVertex. For a
 * stroke, each segment yields a two-triangle body whose corners are fitted to its neighbours, then
 * an optional start cap, then an end cap or a three-vertex join. Stroke positions stay on the
 * centre line, and the sideways extent travels separately as an offset in units of the normal.
 * Counting walks the same segments as building, so the count sizes the output exactly. Fill and
 * ellipse vertices carry their final corner positions instead.
 */
#include "draw/vertices.h"

#include <cmath>

#include "linalg/transform.h"

namespace dl {

namespace {

struct V2 {
    float x, y;
};
V2 v(Vector2f a) { return {a.x, a.y}; }
V2 v(Point2f a) { return {a.x, a.y}; }
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
V2 operator-(V2 a) { return {-a.x, -a.y}; }
V2 operator*(V2 a, float s) { return {a.x * s, a.y * s}; }
V2 operator/(V2 a, float s) { return {a.x / s, a.y / s}; }
float dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
float len(V2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }

// The two corners at a point where a segment of normal n meets one of normal other:
// a mitre when it is at most 4 radii long, else plain +-n (mitre = false).
struct Corners {
    V2 plus, minus;
    bool mitre;
};
Corners corners_at(V2 point, V2 n, V2 other) {
    // The sum of two unit normals points along the bisector of the joint; it nearly vanishes when
    // the path doubles back, so its length is checked before dividing.
    V2 m = other + n;
    const float ml = len(m);
    if (ml > 1e-6f) {
        m = m / ml;
        const float k = dot(m, n);
        // Dividing by k makes the mitre's projection on n exactly 1, so the stroke keeps its
        // width. Normals (0,1) and (1,0) give k = 0.707 and the offset (1,1); a k below 0.25, a
        // turn beyond about 151 degrees, falls back to the plain corners.
        if (k >= 1e-6f && 1.0f / k <= 4.0f) return {point + m / k, point - m / k, true};
    }
    return {point + n, point - n, false};
}

// An end of a segment; `point` borrows from the caller's path and is read only while the vertices
// are built.
struct Anchor {
    V2 position;
    const PathPoint* point;
    float distance;
};

PainterVertex make(std::uint32_t mode, const Anchor& a, V2 offset, float velocity, V2 d, V2 s, V2 e) {
    PainterVertex out;
    out.mode = mode;
    out.position[0] = a.position.x;
    out.position[1] = a.position.y;
    out.unit_offset_from_line[0] = offset.x;
    out.unit_offset_from_line[1] = offset.y;
    // Points without pen data count as full pressure with both angles 0.
    out.pressure = a.point->pressure.value_or(1.0f);
    out.azimuth_angle = a.point->azimuth_angle.value_or(0.0f);
    out.altitude_angle = a.point->altitude_angle.value_or(0.0f);
    out.time = a.point->time;
    out.velocity = velocity;
    out.direction[0] = d.x;
    out.direction[1] = d.y;
    out.segment_start_position[0] = s.x;
    out.segment_start_position[1] = s.y;
    out.segment_end_position[0] = e.x;
    out.segment_end_position[1] = e.y;
    out.distance_along_path = a.distance;
    return out;
}

}  // namespace

std::size_t line_segment_vertex_count_from(const FlattenedPath& segments, std::size_t start_subpath,
                                           std::size_t start_segment) {
    std::size_t count = 0;
    for (std::size_t p = start_subpath; p < segments.size(); ++p) {
        const LineSegments& list = segments[p];
        // Only the first visited subpath skips segments; a start beyond its end contributes
        // nothing.
        for (std::size_t i = p == start_subpath ? start_segment : 0; i < list.size(); ++i) {
            count += segment_vertex_count(list[i]);
        }
    }
    return count;
}

std::vector<PainterVertex> create_line_segment_vertices_from(const FlattenedPath& segments, std::size_t start_subpath,
                                                             std::size_t start_segment, float start_distance) {
    std::vector<PainterVertex> out;
    out.reserve(line_segment_vertex_count_from(segments, start_subpath, start_segment));
    for (std::size_t p = start_subpath; p < segments.size(); ++p) {
        const LineSegments& list = segments[p];
        const bool first_subpath = p == start_subpath;
        // The caller passes the length that precedes start_segment, because skipped segments are
        // not measured here.
        float c = first_subpath ? start_distance : 0.0f;
        for (std::size_t i = first_subpath ? start_segment : 0; i < list.size(); ++i) {
            const LineSegment& seg = list[i];
            const V2 S = v(seg.start.position), E = v(seg.end.position);
            const V2 d = v(seg.direction), n = v(seg.normal);
            const float L = len(E - S);
            const float dt = std::fabs(seg.end.time - seg.start.time);
            // Coincident times or points give 0 instead of a huge or undefined quotient.
            const float velocity = (dt > 1e-6f && L >= 1e-6f) ? L / dt : 0.0f;

            Corners start = {S + n, S - n, false};
            // The skipped predecessor is still consulted, so a resumed stroke meets it at the same
            // corners. Equally, a segment's end depends on its successor, so appending one changes
            // the vertices of the segment before it.
            if (i > 0) start = corners_at(S, n, v(list[i - 1].normal));
            Corners end = {E + n, E - n, false};
            bool bevel = false;
            float sigma = 1.0f;
            V2 q{0, 0};
            if (i + 1 < list.size()) {
                q = v(list[i + 1].normal);
                end = corners_at(E, n, q);
                if (!end.mitre) {
                    bevel = true;
                    // A next direction leaning towards +n closes the +n side and opens the gap on
                    // the -n side, hence sigma = -1 there.
                    sigma = dot(n, v(list[i + 1].direction)) > 0.0f ? -1.0f : 1.0f;
                }
            }
            const Anchor as{S, &seg.start, c};
            const Anchor ae{E, &seg.end, c + L};
            auto push = [&](std::uint32_t mode, const Anchor& a, V2 offset) {
                out.push_back(make(mode, a, offset, velocity, d, S, E));
            };
            // The body is the triangles A, B, D and A, D, C, sharing the diagonal A-D.
            const V2 A = start.plus, B = start.minus, C = end.plus, D = end.minus;
            push(VERTEX_MODE_STROKE, as, A - S);
            push(VERTEX_MODE_STROKE, as, B - S);
            push(VERTEX_MODE_STROKE, ae, D - E);
            push(VERTEX_MODE_STROKE, as, A - S);
            push(VERTEX_MODE_STROKE, ae, D - E);
            push(VERTEX_MODE_STROKE, ae, C - E);
            if (seg.is_first) {
                // The cap quad reaches one unit behind the start and spans the full width, from -n
                // to +n.
                const V2 offsets[6] = {n - d, -n - d, -n, n - d, -n, n};
                for (const V2& o : offsets) push(VERTEX_MODE_CAP_START, as, o);
            }
            if (seg.is_last) {
                const V2 offsets[6] = {d + n, d - n, -n, d + n, -n, n};
                for (const V2& o : offsets) push(VERTEX_MODE_CAP_END, ae, o);
            } else if (bevel) {
                // The bevel wedge fills the gap between the outer corners of this segment and the
                // next, with its tip on the centre line.
                push(VERTEX_MODE_STROKE, ae, V2{0, 0});
                push(VERTEX_MODE_STROKE, ae, n * sigma);
                push(VERTEX_MODE_STROKE, ae, q * sigma);
            } else {
                // A zero-area triangle keeps the vertex count dependent on the cap flags alone, as
                // segment_vertex_count assumes.
                for (int k = 0; k < 3; ++k) push(VERTEX_MODE_STROKE, ae, V2{0, 0});
            }
            c = c + L;
        }
    }
    return out;
}

std::vector<PainterVertex> fill_vertices_for_triangles(const std::vector<Triangle>& triangles) {
    std::vector<PainterVertex> out;
    out.reserve(triangles.size() * 3);
    for (const Triangle& t : triangles) {
        for (const Point2f& p : t) {
            PainterVertex vtx;
            // The remaining fields stay at 0, pressure included, unlike stroke vertices.
            vtx.mode = VERTEX_MODE_FILL;
            vtx.position[0] = p.x;
            vtx.position[1] = p.y;
            out.push_back(vtx);
        }
    }
    return out;
}

std::vector<PainterVertex> ellipse_vertices(Point2f center, float width, float height, float rotation) {
    const Transform2 r = Transform2::rotation(rotation);
    const float c = r.forward(0, 0), s = r.forward(1, 0);
    auto rot = [&](float x, float y) { return V2{x * c - y * s, x * s + y * c}; };
    const V2 unit[4] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    const int order[6] = {0, 1, 2, 0, 2, 3};
    std::vector<PainterVertex> out;
    out.reserve(6);
    for (int j : order) {
        const V2 p = v(center) + rot(unit[j].x * width / 2.0f, unit[j].y * height / 2.0f);
        // The offset turns with the quad but ignores its size, so its interpolated length is 1
        // exactly on the ellipse's outline. Unrotated with width 4 and height 2, corner 2 lies at
        // centre + (2,1) with offset (1,1).
        const V2 o = rot(unit[j].x, unit[j].y);
        PainterVertex vtx;
        vtx.mode = VERTEX_MODE_FILL;
        vtx.position[0] = p.x;
        vtx.position[1] = p.y;
        vtx.unit_offset_from_line[0] = o.x;
        vtx.unit_offset_from_line[1] = o.y;
        out.push_back(vtx);
    }
    return out;
}

}  // namespace dl
