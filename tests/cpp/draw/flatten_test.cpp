/*
 * Checks how paths become line segments: their flags, indices, directions, stylus values and
 * closeness to the true curve. The tests build a path from moved, flatten it with rasterize_path
 * or the polyline functions beneath it, and inspect the LineSegments. rasterize_path returns one
 * list per polyline, so index 0 picks the only polyline of these paths. No device is needed and
 * the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "draw/flatten.h"

namespace dl {
namespace {

PathRef moved(PathPoint p) { return Path::move_to(Path::make(), p); }

TEST(Flatten, EmptyPathFlattensToNothing) { EXPECT_TRUE(rasterize_path(*Path::make(), 1.0f).empty()); }

TEST(Flatten, OnePointIsADot) {
    auto p = moved(PathPoint::at(3, 4));
    auto f = rasterize_path(*p, 1.0f);
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0].size(), 1u);
    const LineSegment& s = f[0][0];
    EXPECT_EQ(s.segment_index, std::optional<std::uint64_t>(0));
    EXPECT_EQ(s.start, s.end);
    // A dot has no direction of its own, so (1, 0) stands in. The normal is the direction turned
    // to (-y, x), which gives (-0, 1); negative zero compares equal to zero.
    EXPECT_EQ(s.direction, Vector2f(1, 0));
    EXPECT_EQ(s.normal, Vector2f(-0.0f, 1));
    EXPECT_TRUE(s.is_first && s.is_last);
    EXPECT_EQ(rasterize_polyline_from(p->polylines()[0], 0, 1.0f).size(), 1u);
    // The dot counts as segment 0, so starting from index 1 leaves nothing.
    EXPECT_TRUE(rasterize_polyline_from(p->polylines()[0], 1, 1.0f).empty());
}

TEST(Flatten, LineDirectionNormalAndFlags) {
    auto p = Path::line_to(moved(PathPoint::at(0, 0)), PathPoint::at(3, 4)).value();
    auto f = rasterize_path(*p, 1.0f);
    ASSERT_EQ(f[0].size(), 1u);
    // The line (3, 4) has length 5, so the direction is (0.6, 0.8) and the normal (-0.8, 0.6).
    EXPECT_FLOAT_EQ(f[0][0].direction.x, 0.6f);
    EXPECT_FLOAT_EQ(f[0][0].direction.y, 0.8f);
    EXPECT_FLOAT_EQ(f[0][0].normal.x, -0.8f);
    EXPECT_FLOAT_EQ(f[0][0].normal.y, 0.6f);
    EXPECT_TRUE(f[0][0].is_first && f[0][0].is_last);

    // Adding a second line moves the last flag from segment 0 to segment 1, so a flattening kept
    // from the shorter path no longer matches at its end.
    auto q = Path::line_to(p, PathPoint::at(3, 10)).value();
    auto g = rasterize_path(*q, 1.0f)[0];
    ASSERT_EQ(g.size(), 2u);
    EXPECT_TRUE(g[0].is_first && !g[0].is_last);
    EXPECT_TRUE(!g[1].is_first && g[1].is_last);
    EXPECT_EQ(*g[0].segment_index, 0u);
    EXPECT_EQ(*g[1].segment_index, 1u);
    // Starting at segment 1 must give exactly the tail of the full flattening, with its index
    // still 1 and its first flag unset.
    auto from1 = rasterize_polyline_from(q->polylines()[0], 1, 1.0f);
    ASSERT_EQ(from1.size(), 1u);
    EXPECT_EQ(from1[0], g[1]);
}

TEST(Flatten, StylusValuesInterpolatedOnlyWhenBothEndsHaveThem) {
    PathPoint a = PathPoint::at(0, 0);
    a.time = 0;
    a.pressure = 0.5f;
    PathPoint b = PathPoint::at(10, 0);
    b.time = 2;
    b.pressure = 1.0f;
    auto line = rasterize_path(*Path::line_to(moved(a), b).value(), 1.0f)[0];
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].start.pressure, 0.5f);
    EXPECT_EQ(line[0].end.pressure, 1.0f);
    EXPECT_EQ(line[0].end.time, 2.0f);

    auto quad = rasterize_path(*Path::quadratic_bezier_to(moved(a), Point2f(5, 10), b).value(), 1.0f)[0];
    ASSERT_GT(quad.size(), 2u);
    for (std::size_t k = 1; k < quad.size(); ++k) {
        EXPECT_GT(quad[k].end.time, quad[k].start.time);
        EXPECT_GT(*quad[k].end.pressure, *quad[k].start.pressure);
    }

    // This end keeps its time but loses its pressure. Pressure must then be missing from every
    // chord, even at the start point that has 0.5.
    PathPoint c = b;
    c.pressure.reset();
    auto half = rasterize_path(*Path::quadratic_bezier_to(moved(a), Point2f(5, 10), c).value(), 1.0f)[0];
    for (const auto& s : half) {
        EXPECT_FALSE(s.start.pressure.has_value());
        EXPECT_FALSE(s.end.pressure.has_value());
    }
}

// Distance from p to the segment a..b.
float distance_to_chord(Point2f p, Point2f a, Point2f b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    // A chord of zero length has no direction to project on, so t is 0 and the distance is
    // measured to a.
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
    // Clamping keeps the nearest point on the segment; without it the distance would be to the
    // endless line through a and b.
    t = std::fmax(0, std::fmin(1, t));
    const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return float(std::sqrt(ex * ex + ey * ey));
}

TEST(Flatten, ChordsStayWithinToleranceOfTheCurve) {
    for (float scale : {1.0f, 4.0f, 37.0f}) {
        auto p = Path::quadratic_bezier_to(moved(PathPoint::at(0, 0)), Point2f(40, 90), PathPoint::at(100, 0)).value();
        auto segs = rasterize_path(*p, scale)[0];
        // The initialiser lists start, end, control, whereas quadratic_bezier_to takes the control
        // point before the end.
        QuadraticBezier q{{0, 0}, {100, 0}, {40, 90}};
        // Every chord stays near the curve between its two parameters: check the curve
        // densely against the polyline.
        for (int k = 0; k <= 4000; ++k) {
            const Point2f c = q.point_at(k / 4000.0f);
            float best = 1e9f;
            for (const auto& s : segs) best = std::fmin(best, distance_to_chord(c, s.start.position, s.end.position));
            // The tolerance is in path units and shrinks with scale: 0.2 at 1, 0.05 at 4 and about
            // 0.0054 at 37. The added 1e-4 leaves room for float rounding.
            EXPECT_LE(best, 0.2f / scale + 1e-4f) << "scale " << scale << " k " << k;
        }
    }
}

TEST(Flatten, CardinalNeighboursAndStartTension) {
    auto p = moved(PathPoint::at(0, 0));
    p = Path::cardinal_cubic_spline_to(p, PathPoint::at(10, 0), 0.5f).value();
    p = Path::cardinal_cubic_spline_to(p, PathPoint::at(20, 10), -0.5f).value();
    p = Path::line_to(p, PathPoint::at(30, 10)).value();
    const Polyline& l = p->polylines()[0];
    // Segment 1 runs from (10, 0) to (20, 10), so its neighbours are the points before and after
    // those two.
    const CurveType k1 = polyline_segment_curve(l, 1);
    auto c1 = k1.get_if<CardinalCubicSpline>();
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->previous, std::optional<Point2f>(Point2f(0, 0)));
    EXPECT_EQ(c1->next, std::optional<Point2f>(Point2f(30, 10)));  // a line's point still counts
    EXPECT_EQ(c1->start_tension, 0.5f);                            // from the preceding cardinal segment
    EXPECT_EQ(c1->end_tension, -0.5f);
    const CurveType k0 = polyline_segment_curve(l, 0);
    auto c0 = k0.get_if<CardinalCubicSpline>();
    EXPECT_FALSE(c0->previous.has_value());
    // With no segment before it, the first one uses its own end tension at the start too.
    EXPECT_EQ(c0->start_tension, 0.5f);
}

TEST(Flatten, LazySequenceMatchesCollected) {
    auto p = moved(PathPoint::at(0, 0));
    for (int i = 1; i < 8; ++i) p = Path::catmull_rom_to(p, PathPoint::at(float(i * 10), float((i % 2) * 10))).value();
    auto all = rasterize_polyline(p->polylines()[0], 2.0f);
    auto seq = rasterize_polyline_to_line_segments(p->polylines()[0], 0, 2.0f);
    std::size_t n = 0;
    while (auto s = seq.next()) {
        // Stops before all is indexed out of range if the lazy sequence yields too many segments;
        // the count after the loop catches too few.
        ASSERT_LT(n, all.size());
        EXPECT_EQ(*s, all[n++]);
    }
    EXPECT_EQ(n, all.size());
    EXPECT_TRUE(all.front().is_first);
    EXPECT_TRUE(all.back().is_last);
}

// The identity curve describes no path, so the refusal has to come back as an error Result with
// this exact text.
TEST(Flatten, NonPathCurveIsRefused) {
    auto r = rasterize_curve(CurveType::identity(), PathPoint::at(0, 0), PathPoint::at(1, 1), 0, 1, 1.0f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Curve is not rasterizable");
}

}  // namespace
}  // namespace dl
