/*
 * Checks that Path operations return new versions, linked to earlier ones through previous(), and
 * leave the old ones untouched. Failures such as drawing before a move come back as results with
 * an error text. The tests follow how points are split into polylines at repeated positions and
 * sharp reversals, how boxes take in curve extrema, and how a long chain of versions is released
 * without harming a version held elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "draw/path.h"

namespace dl {
namespace {

PathRef moved(float x, float y) { return Path::move_to(Path::make(), PathPoint::at(x, y)); }

Bounds2f box(float x0, float y0, float x1, float y1) { return Bounds2f(Point2f(x0, y0), Point2f(x1, y1)); }

TEST(Path, NewPathIsEmpty) {
    auto p = Path::make();
    EXPECT_TRUE(p->polylines().empty());
    EXPECT_FALSE(p->bounds().has_value());
    EXPECT_EQ(p->previous(), nullptr);
    EXPECT_EQ(p->subpath(0), nullptr);
}

TEST(Path, PushingWithoutSubpathFails) {
    auto p = Path::make();
    const auto before = NEXT_ID.load();
    auto r = Path::line_to(p, PathPoint::at(1, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Internal error: no subpath when tried to add to it. Move first");
    EXPECT_EQ(NEXT_ID.load(), before);  // no id drawn
}

TEST(Path, TensionCheckComesFirst) {
    // The path has no subpath either, so the tension message shows which check runs first. NAN
    // passes because NAN > 1 is false, and a negative tension such as -3 is accepted.
    auto r = Path::cardinal_cubic_spline_to(Path::make(), PathPoint::at(1, 1), 1.5f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "User input error: Tension cannot be greater than 1");
    EXPECT_TRUE(Path::cardinal_cubic_spline_to(moved(0, 0), PathPoint::at(1, 1), 1.0f).ok());
    EXPECT_TRUE(Path::cardinal_cubic_spline_to(moved(0, 0), PathPoint::at(1, 1), NAN).ok());
    EXPECT_TRUE(Path::cardinal_cubic_spline_to(moved(0, 0), PathPoint::at(1, 1), -3.0f).ok());
}

TEST(Path, RepeatedPositionStartsNewPolyline) {
    auto p = Path::line_to(moved(0, 0), PathPoint::at(0, 0)).value();
    ASSERT_EQ(p->polylines().size(), 2u);
    EXPECT_EQ(p->polylines()[0].points.size(), 1u);
    EXPECT_EQ(p->polylines()[1].points.size(), 1u);
    EXPECT_EQ(*p->bounds(), box(0, 0, 0, 0));
}

TEST(Path, QuadraticBoundsTakeExtremaNotControl) {
    // y at t = 0.5 is 2 * 0.5 * 0.5 * 2 = 1, so the box ends at 1 and not at the control point's
    // 2.
    auto p = Path::quadratic_bezier_to(moved(0, 0), Point2f(1, 2), PathPoint::at(2, 0)).value();
    EXPECT_EQ(*p->bounds(), box(0, 0, 2, 1));
    EXPECT_EQ(*p->polylines()[0].bounds, box(0, 0, 2, 1));
}

TEST(Path, QuadraticExtremaTable) {
    struct Case {
        Point2f p0, c, p2;
        std::size_t count;
    } cases[] = {
            {{0, 0}, {1, 2}, {2, 0}, 1},    // y extremum at t = 0.5
            {{0, 0}, {2, 2}, {0, 4}, 1},    // x extremum
            {{0, 0}, {1, 1}, {2, 2}, 0},    // straight: d = 0 on both axes
            {{0, 0}, {3, 3}, {1, 1}, 2},    // both axes turn inside (0, 1)
            {{0, 0}, {-1, 0}, {-3, 0}, 0},  // t outside (0, 1)
    };
    // An axis turns at t = (p0 - c) / (p0 - 2c + p2). Row four gives -3 / -5 = 0.6 on both axes
    // and counts twice; row five gives 1 / -1 = -1 in x, outside the curve.
    for (const auto& c : cases) {
        EXPECT_EQ(quadratic_bezier_extrema(c.p0, c.c, c.p2).count, c.count) << c.c.x << "," << c.c.y;
    }
    auto e = quadratic_bezier_extrema({0, 0}, {1, 2}, {2, 0});
    EXPECT_EQ(e.points[0], Point2f(1, 1));
}

TEST(Path, NanNeverReplacesBoundsButNanFirstPointGivesNanBox) {
    // Comparisons with NAN are false, so x keeps 0 while y still grows to 5. A first point has no
    // earlier box to be compared with and sets it alone.
    auto p = Path::line_to(moved(0, 0), PathPoint::at(NAN, 5)).value();
    EXPECT_EQ(p->bounds()->min.x, 0.0f);
    EXPECT_EQ(p->bounds()->max.x, 0.0f);
    EXPECT_EQ(p->bounds()->max.y, 5.0f);
    auto q = moved(NAN, 1);
    EXPECT_TRUE(std::isnan(q->bounds()->min.x));
    EXPECT_TRUE(std::isnan(q->bounds()->max.x));
}

TEST(Path, CuspStartsNewPolylineAtCopyOfLastPoint) {
    PathPoint mid = PathPoint::at(1, 0);
    mid.pressure = 0.25f;
    mid.time = 3.0f;
    auto base = Path::line_to(moved(0, 0), mid).value();
    // The line arrives heading (1, 0) and leaves heading (-1, 0.01), about 0.6 degrees off
    // straight back, which is a cusp. With 0.1 below it is about 5.7 degrees off and the polyline
    // goes on.
    auto cusp = Path::catmull_rom_to(base, PathPoint::at(0, 0.01f)).value();
    ASSERT_EQ(cusp->polylines().size(), 2u);
    EXPECT_EQ(cusp->polylines()[0].points.size(), 2u);
    const Polyline& second = cusp->polylines()[1];
    ASSERT_EQ(second.points.size(), 2u);
    EXPECT_EQ(second.points[0], mid);  // exact copy with its stylus values
    EXPECT_EQ(second.points[1].position, Point2f(0, 0.01f));
    // Two links: the intermediate move, then the path operated on.
    ASSERT_NE(cusp->previous(), nullptr);
    EXPECT_EQ(cusp->previous()->previous(), base);

    auto smooth = Path::catmull_rom_to(base, PathPoint::at(0, 0.1f)).value();
    ASSERT_EQ(smooth->polylines().size(), 1u);
    EXPECT_EQ(smooth->polylines()[0].points.size(), 3u);
    EXPECT_EQ(smooth->previous(), base);
}

TEST(Path, CuspReferenceIsQuadraticControlPoint) {
    // Last segment arrives at (2, 0) from its control (2, -1): moving on to (2, -2)
    // turns straight back against the control direction.
    auto base = Path::quadratic_bezier_to(moved(0, 0), Point2f(2, -1), PathPoint::at(2, 0)).value();
    // Seen from the control point the stroke arrives along (0, 1) and goes on along (0, -2), a
    // full reversal. Measured from the start (0, 0) it would be a mere right angle and no cusp.
    auto next = Path::catmull_rom_to(base, PathPoint::at(2, -2)).value();
    EXPECT_EQ(next->polylines().size(), 2u);
}

TEST(Path, IdentityAndSharing) {
    auto a = moved(0, 0);
    Path clone = *a;
    EXPECT_EQ(clone.id(), a->id());
    std::set<UniqueId> ids{a->id()};
    PathRef p = a;
    for (int i = 1; i < 50; ++i) {
        p = Path::line_to(p, PathPoint::at(float(i), float(i % 3))).value();
        EXPECT_TRUE(ids.insert(p->id()).second);
        EXPECT_EQ(p->polylines()[0].points.size(), std::size_t(i + 1));
    }
    // The earlier version is untouched.
    EXPECT_EQ(a->polylines()[0].points.size(), 1u);
    EXPECT_EQ(p->polylines()[0].segment_types.size(), 49u);
}

TEST(Path, LongChainReleasesWithoutRecursion) {
    PathRef p = moved(0, 0);
    for (int i = 1; i <= 100000; ++i) p = Path::line_to(p, PathPoint::at(float(i), 0)).value();
    std::weak_ptr<const Path> first_link = p->previous();
    p.reset();  // would overflow the stack if released recursively
    EXPECT_TRUE(first_link.expired());
}

TEST(Path, SharedLinkStopsRelease) {
    PathRef keep = moved(0, 0);
    PathRef p = keep;
    for (int i = 1; i <= 10; ++i) p = Path::line_to(p, PathPoint::at(float(i), 0)).value();
    p.reset();
    // One owner left means the chain gave up its hold on keep; its point is still there, so the
    // release stops at a link that someone else owns.
    EXPECT_EQ(keep.use_count(), 1);
    EXPECT_EQ(keep->polylines()[0].points.size(), 1u);
}

}  // namespace
}  // namespace dl
