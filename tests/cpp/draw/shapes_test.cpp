/*
 * Checks rectangle and ellipse geometry, the tessellation of flattened paths, and the ear clipper
 * that works on raw coordinates. The tessellation tests build loops from point lists, turn them
 * into triangles and compare the summed area with a known or shoelace value, so they do not depend
 * on which triangles are chosen. The ear clipper is called directly for what area cannot show: the
 * number of indices from large rings, and that degenerate input comes back with an answer or an
 * error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>

#include "draw/ear_clip.h"
#include "draw/shapes.h"

namespace dl {
namespace {

constexpr float kPi = 3.14159265358979f;

// Joins each point to the next and flags the first and last segment. The modulo leads the last
// point back to the first when closing; without closing the count is n - 1, so pts must not be
// empty then, or the unsigned count would wrap around.
LineSegments loop_segments(const std::vector<Point2f>& pts, bool close = true) {
    LineSegments out;
    const std::size_t n = pts.size();
    const std::size_t count = close ? n : n - 1;
    for (std::size_t k = 0; k < count; ++k) {
        out.push_back(LineSegment::between(k, PathPoint::at(pts[k]), PathPoint::at(pts[(k + 1) % n]), k == 0,
                                           k + 1 == count));
    }
    return out;
}

std::vector<Point2f> square(float x0, float y0, float x1, float y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Half the absolute cross product of two edges, worked in double. Either winding counts as
// positive, so overlapping triangles add up instead of cancelling and show as excess area.
double tri_area(const Triangle& t) {
    return 0.5 * std::fabs(double(t[1].x - t[0].x) * (t[2].y - t[0].y) - double(t[1].y - t[0].y) * (t[2].x - t[0].x));
}
double total_area(const std::vector<Triangle>& ts) {
    double a = 0;
    for (const auto& t : ts) a += tri_area(t);
    return a;
}

TEST(Shapes, RectangleCornersAndBounds) {
    Rectangle r{PathPoint::at(0, 0), Vector2f(2, 4), 0.0f};
    auto c = r.corners();
    EXPECT_EQ(c[0], Point2f(-1, -2));
    EXPECT_EQ(c[1], Point2f(1, -2));
    EXPECT_EQ(c[2], Point2f(1, 2));
    EXPECT_EQ(c[3], Point2f(-1, 2));
    EXPECT_EQ(*Illustration(r).bounds(), Bounds2f(Point2f(-1, -2), Point2f(1, 2)));
    // A quarter turn takes (x, y) to (-y, x), so corner 0 moves from (-1, -2) to (2, -1). The
    // corners keep their order, and the tolerance absorbs the rounding of the float angle.
    r.rotation = kPi / 2;
    c = r.corners();
    const Point2f expect[4] = {{2, -1}, {2, 1}, {-2, 1}, {-2, -1}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(c[k].x, expect[k].x, 1e-5);
        EXPECT_NEAR(c[k].y, expect[k].y, 1e-5);
    }
    Ellipse e{PathPoint::at(0, 0), Vector2f(4, 2), kPi / 4};
    auto b = *Illustration(e).bounds();
    // The bounds are those of the rotated 4 x 2 box, not of the curve: half sizes 2 and 1 give (2
    // + 1) / sqrt 2 = 2.1213, while the ellipse itself reaches only sqrt 2.5 = 1.58.
    EXPECT_NEAR(b.max.x, 2.1213f, 1e-3);
    EXPECT_NEAR(b.min.y, -2.1213f, 1e-3);
    EXPECT_FALSE(Illustration(Path::make()).bounds().has_value());
}

TEST(Shapes, RectangleOutlineAndTriangles) {
    Rectangle r{PathPoint::at(5, 5), Vector2f(2, 2), 0.0f};
    auto outline = r.rasterize();
    ASSERT_EQ(outline.size(), 1u);
    ASSERT_EQ(outline[0].size(), 4u);
    for (const auto& s : outline[0]) {
        // An outline has no path element to point back to, and it is closed, so neither end may be
        // flagged as one to cap.
        EXPECT_FALSE(s.segment_index.has_value());
        EXPECT_FALSE(s.is_first || s.is_last);
    }
    EXPECT_EQ(outline[0][0].direction, Vector2f(1, 0));
    EXPECT_EQ(outline[0][3].end.position, r.corners()[0]);
    EXPECT_DOUBLE_EQ(total_area(r.tessellate()), 4.0);
}

TEST(Tessellate, Table) {
    struct Case {
        const char* name;
        FlattenedPath lists;
        double area;
    };
    // A loop inside another is a hole, and a loop inside that hole is filled again: 100 - 36 + 4 =
    // 68. Identical loops do not cancel, so the duplicates give 4 + 4 = 8. The triangular hole
    // touching the outer edge has area 4 * 4 / 2 = 8, which leaves 92.
    std::vector<Case> cases = {
            {"square with hole", {loop_segments(square(0, 0, 10, 10)), loop_segments(square(2, 2, 8, 8))}, 64},
            {"three nested",
             {loop_segments(square(0, 0, 10, 10)), loop_segments(square(2, 2, 8, 8)),
              loop_segments(square(4, 4, 6, 6))},
             68},
            {"two disjoint", {loop_segments(square(0, 0, 1, 1)), loop_segments(square(5, 5, 7, 7))}, 5},
            {"duplicate squares filled twice",
             {loop_segments(square(0, 0, 2, 2)), loop_segments(square(0, 0, 2, 2))},
             8},
            {"clockwise", {loop_segments({{0, 0}, {0, 10}, {10, 10}, {10, 0}})}, 100},
            {"open loop closes", {loop_segments(square(0, 0, 3, 3), false)}, 9},
            {"explicit return to start", {loop_segments({{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}}, false)}, 9},
            {"hole starting on outer edge",
             {loop_segments(square(0, 0, 10, 10)), loop_segments({{0, 5}, {4, 3}, {4, 7}})},
             92},
            {"dot, line and tiny loop dropped",
             {LineSegments{LineSegment::between(0, PathPoint::at(1, 1), PathPoint::at(1, 1), true, true)},
              loop_segments({{0, 0}, {5, 0}}, false), loop_segments(square(0, 0, 0.001f, 0.001f)),
              loop_segments(square(20, 20, 22, 22))},
             4},
            {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(total_area(tessellate_segments(c.lists)), c.area, 1e-3) << c.name;
    }
}

// A star-shaped polygon around (cx, cy) with radii in [r0, r1].
std::vector<Point2f> random_star(std::mt19937& rng, float cx, float cy, float r0, float r1, int n) {
    std::uniform_real_distribution<float> radius(r0, r1);
    std::vector<Point2f> pts;
    for (int k = 0; k < n; ++k) {
        // The angle rises with k, so the outline goes round once and does not cross itself,
        // whatever radii are drawn.
        const float a = 2 * kPi * k / n;
        const float r = radius(rng);
        pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return pts;
}

// The modulo adds the closing edge, and the absolute value makes the result the same for both
// windings. It equals the covered area only for outlines that do not cross themselves.
double shoelace(const std::vector<Point2f>& p) {
    double s = 0;
    for (std::size_t k = 0; k < p.size(); ++k) {
        const auto& a = p[k];
        const auto& b = p[(k + 1) % p.size()];
        s += double(a.x) * b.y - double(b.x) * a.y;
    }
    return std::fabs(s / 2);
}

TEST(Tessellate, RandomStarsWithHolesCoverTheirArea) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        const int n = 10 + round * 7;
        auto outer = random_star(rng, 0, 0, 60, 100, n);
        // The holes reach at most 25 + 15 = 40 from the centre, well inside an outline whose
        // points lie at 60 or more, and stay 10 clear of x = 0, so they cannot meet. That is why
        // their areas can simply be subtracted.
        std::vector<std::vector<Point2f>> holes = {random_star(rng, -25, 0, 5, 15, 6 + round % 9),
                                                   random_star(rng, 25, 0, 5, 15, 5 + round % 7)};
        if (round % 2) std::reverse(outer.begin(), outer.end());
        FlattenedPath lists{loop_segments(outer)};
        double expected = shoelace(outer);
        for (auto& h : holes) {
            lists.push_back(loop_segments(h));
            expected -= shoelace(h);
        }
        const double got = total_area(tessellate_segments(lists));
        EXPECT_NEAR(got, expected, expected * 1e-4) << "round " << round;
    }
}

TEST(EarClip, LargeRingsAreClippedWhole) {
    std::mt19937 rng(3);
    for (int n : {1000, 10000}) {
        auto outer = random_star(rng, 0, 0, 500, 1000, n);
        std::vector<double> flat;
        for (auto& p : outer) {
            flat.push_back(p.x);
            flat.push_back(p.y);
        }
        auto r = ear_clip(flat, {});
        ASSERT_TRUE(r.ok());
        // A simple polygon of n points splits into n - 2 triangles of three indices each, so 1000
        // points give 2994. A smaller number means clipping stopped early.
        EXPECT_EQ(r->size(), std::size_t(3 * (n - 2)));
    }
}

TEST(EarClip, DegenerateInputsNeverHang) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 10);
    for (int round = 0; round < 200; ++round) {
        // Self-intersecting scribbles on a coarse grid: duplicates and collinear runs.
        std::vector<double> flat;
        const int n = 3 + round % 40;
        // Rounding down leaves whole coordinates from 0 to 9, so points often coincide or line up.
        for (int k = 0; k < 2 * n; ++k) flat.push_back(std::floor(u(rng)));
        std::vector<std::uint32_t> holes;
        if (round % 3 == 0 && n > 8) holes = {std::uint32_t(n / 2)};
        auto r = ear_clip(flat, holes);  // may be refused, must return
        if (r.ok()) {
            EXPECT_EQ(r->size() % 3, 0u);
        }
    }
    const double nan_coords[] = {0, 0, 1, 0, NAN, 1};
    EXPECT_FALSE(ear_clip(nan_coords, {}).ok());
}

}  // namespace
}  // namespace dl
