/*
 * Checks the vertices built for stroked segments, filled triangles and ellipses. A stroke is laid
 * out segment by segment: six vertices for the quad, then six for each cap, or three for the join
 * to the next segment. The tests read vertices by fixed index, so a change in that order breaks
 * them even if the picture stays the same. Offsets are in units of the line's half width, measured
 * from the anchor position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "draw/vertices.h"

namespace dl {
namespace {

// Runs the points through the real path and rasterizing code, so the segments carry the
// directions, normals and end flags that the vertex builder reads. At least one point is needed; a
// single one gives a dot.
FlattenedPath polyline(const std::vector<Point2f>& pts) {
    PathRef p = Path::move_to(Path::make(), PathPoint::at(pts[0]));
    for (std::size_t k = 1; k < pts.size(); ++k) p = Path::line_to(p, PathPoint::at(pts[k])).value();
    return rasterize_path(*p, 1.0f);
}

void expect_offset(const PainterVertex& v, float x, float y, const char* what) {
    EXPECT_NEAR(v.unit_offset_from_line[0], x, 1e-5) << what;
    EXPECT_NEAR(v.unit_offset_from_line[1], y, 1e-5) << what;
}

TEST(Vertices, DotIsEighteenVerticesOfQuadAndCaps) {
    auto segs = polyline({{3, 4}});
    auto v = create_line_segment_vertices_from(segs, 0, 0, 0.0f);
    ASSERT_EQ(v.size(), 18u);
    // The count must agree with what is really built, 6 + 6 + 6 here.
    EXPECT_EQ(line_segment_vertex_count_from(segs, 0, 0), 18u);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(v[k].mode, VERTEX_MODE_STROKE);
    for (int k = 6; k < 12; ++k) EXPECT_EQ(v[k].mode, VERTEX_MODE_CAP_START);
    for (int k = 12; k < 18; ++k) EXPECT_EQ(v[k].mode, VERTEX_MODE_CAP_END);
    // Start cap offsets n - d, -n - d, -n, n - d, -n, n with d = (1, 0), n = (0, 1).
    expect_offset(v[6], -1, 1, "cap0");
    expect_offset(v[7], -1, -1, "cap1");
    expect_offset(v[8], 0, -1, "cap2");
    expect_offset(v[11], 0, 1, "cap5");
    expect_offset(v[12], 1, 1, "end0");
    expect_offset(v[13], 1, -1, "end1");
    EXPECT_EQ(v[0].pressure, 1.0f);  // absent pressure
    EXPECT_EQ(v[0].azimuth_angle, 0.0f);
    EXPECT_EQ(v[0].velocity, 0.0f);
}

TEST(Vertices, QuadOrderDistancesAndVelocity) {
    PathPoint a = PathPoint::at(0, 0);
    PathPoint b = PathPoint::at(10, 0);
    b.time = 2.0f;
    b.pressure = 0.5f;
    a.pressure = 0.25f;  // both ends carry it, so the segment keeps it
    auto p = Path::line_to(Path::move_to(Path::make(), a), b).value();
    p = Path::line_to(p, PathPoint::at(10, 10)).value();
    auto segs = rasterize_path(*p, 1.0f);
    auto v = create_line_segment_vertices_from(segs, 0, 0, 0.0f);
    // The first segment has a quad, a start cap and a join, 15 vertices; the last has a quad and
    // an end cap, 12. The second segment therefore starts at index 15.
    ASSERT_EQ(v.size(), (6u + 6 + 3) + (6u + 6));
    // Quad: S+A, S+B, E+D, S+A, E+D, E+C; anchors S, S, E, S, E, E.
    EXPECT_EQ(v[0].position[0], 0.0f);
    EXPECT_EQ(v[2].position[0], 10.0f);
    EXPECT_EQ(v[5].position[0], 10.0f);
    expect_offset(v[0], 0, 1, "A");
    expect_offset(v[1], 0, -1, "B");
    EXPECT_EQ(v[0].distance_along_path, 0.0f);
    EXPECT_EQ(v[2].distance_along_path, 10.0f);
    EXPECT_EQ(v[2].pressure, 0.5f);
    EXPECT_EQ(v[2].time, 2.0f);
    // Length 10 covered in a time of 2 gives 5.
    EXPECT_FLOAT_EQ(v[0].velocity, 5.0f);
    // The 90-degree turn mitres: corners at E + m/k with m/k = (-1, 1) and (1, -1).
    expect_offset(v[5], -1, 1, "C mitre");
    expect_offset(v[2], 1, -1, "D mitre");
    // Join vertices stay empty when mitred.
    for (int k = 12; k < 15; ++k) expect_offset(v[k], 0, 0, "join");
    // The second segment continues the distance and mitres its start.
    EXPECT_EQ(v[15].distance_along_path, 10.0f);
    EXPECT_EQ(v[17].distance_along_path, 20.0f);
    expect_offset(v[15], -1, 1, "second A");
    // The time step is negative here, so the velocity is taken from its magnitude.
    EXPECT_FLOAT_EQ(v[15].velocity, 5.0f);  // length 10 over times 2 to 0
}

TEST(Vertices, SharpTurnAndReversalBevel) {
    struct Case {
        const char* name;
        std::vector<Point2f> pts;
        float sigma;  // expected bevel side
    } cases[] = {
            {"turn back", {{0, 0}, {10, 0}, {0, 0.0001f}}, 0},
            {"sharp left turn", {{0, 0}, {10, 0}, {0, 1}}, 0},
    };
    for (const auto& c : cases) {
        auto segs = polyline(c.pts);
        ASSERT_EQ(segs[0].size(), 2u) << c.name;
        auto v = create_line_segment_vertices_from(segs, 0, 0, 0.0f);
        const LineSegment& s0 = segs[0][0];
        const LineSegment& s1 = segs[0][1];
        // Plain corners at the end of the first segment.
        expect_offset(v[5], s0.normal.x, s0.normal.y, c.name);
        expect_offset(v[2], -s0.normal.x, -s0.normal.y, c.name);
        // The bevel belongs on the outer side of the turn. When the next direction leans towards
        // the first normal, the outer side is opposite that normal: for the turn back, normal (0,
        // 1) and a slightly upward direction give -1, so the first bevel corner is (0, -1).
        const float sigma = (s0.normal.x * s1.direction.x + s0.normal.y * s1.direction.y) > 0 ? -1.0f : 1.0f;
        expect_offset(v[12], 0, 0, c.name);
        expect_offset(v[13], sigma * s0.normal.x, sigma * s0.normal.y, c.name);
        expect_offset(v[14], sigma * s1.normal.x, sigma * s1.normal.y, c.name);
    }
}

TEST(Vertices, RectangleOutlineFirstCornerUnjoined) {
    Rectangle r{PathPoint::at(0, 0), Vector2f(4, 2), 0.0f};
    auto v = create_line_segment_vertices_from(r.rasterize(), 0, 0, 0.0f);
    // Four segments of a quad and a join each, 6 + 3. No segment is flagged first or last, so
    // there are no caps.
    ASSERT_EQ(v.size(), 4u * 9);
    // First segment starts with plain corners (no wrap-around), ends mitred.
    expect_offset(v[0], 0, 1, "corner 0 plain");
    expect_offset(v[5], -1, 1, "corner 1 mitre");
}

TEST(Vertices, ResumedStrokeMatchesWholeStroke) {
    auto segs = polyline({{0, 0}, {5, 1}, {9, 7}, {12, 3}, {20, 20}});
    auto whole = create_line_segment_vertices_from(segs, 0, 0, 0.0f);
    float d = 0;
    std::size_t before = 0;
    // Adds up the length and the vertices of the two segments that are skipped, in float and in
    // path order, because the distance handed on must equal the builder's own running sum to the
    // last bit.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& s = segs[0][i];
        d += std::hypot(s.end.position.x - s.start.position.x, s.end.position.y - s.start.position.y);
        before += segment_vertex_count(s);
    }
    auto tail = create_line_segment_vertices_from(segs, 0, 2, d);
    ASSERT_EQ(before + tail.size(), whole.size());
    // Every byte is compared, so the resumed part must also shape the start of segment 2 by its
    // turn from segment 1, although segment 1 is not emitted.
    EXPECT_EQ(std::memcmp(tail.data(), whole.data() + before, tail.size() * sizeof(PainterVertex)), 0);
    EXPECT_TRUE(create_line_segment_vertices_from(segs, 1, 0, 0).empty());
    EXPECT_TRUE(create_line_segment_vertices_from(segs, 0, 99, 0).empty());
}

TEST(Vertices, FillAndEllipse) {
    auto f = fill_vertices_for_triangles({Triangle{Point2f(0, 0), Point2f(1, 0), Point2f(0, 1)}});
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1].mode, VERTEX_MODE_FILL);
    EXPECT_EQ(f[1].position[0], 1.0f);
    EXPECT_EQ(f[1].pressure, 0.0f);
    EXPECT_TRUE(fill_vertices_for_triangles({}).empty());
    auto e = ellipse_vertices(Point2f(10, 10), 4, 2, 0);
    ASSERT_EQ(e.size(), 6u);
    // The sizes are full widths: corner 0 is (10 - 4 / 2, 10 - 2 / 2) = (8, 9), while the offsets
    // at the corners are plain ones.
    EXPECT_EQ(e[0].position[0], 8.0f);
    EXPECT_EQ(e[0].position[1], 9.0f);
    expect_offset(e[2], 1, 1, "c2");
    expect_offset(e[5], -1, 1, "c3");
}

}  // namespace
}  // namespace dl
