// Path node kinds: ports in order, the path point each fills, the errors of the path
// operations, stroke samples and caching.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "draw/path.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::ErrorCase;
using testing::expect_errors;
using testing::run_kind;

// Drives the path nodes one step at a time and compares the resulting subpaths, points and ids.
// Each node takes a path and returns a new one, so the tests branch several continuations off the
// same start. A path needs a move, or the start of a drawn stroke, before anything can be
// appended. The last test runs whole graphs instead of single nodes, since reuse of results shows
// up there.
Type F(float v) { return Type::make_float(v); }
Type P(float x, float y) { return Type::make_point2f(Point2f(x, y)); }
Type path_type(PathRef p) { return Type::make_path(std::move(p)); }

// On failure the error is recorded and an empty path stands in, so the caller still has a path to
// hold.
PathRef ok_path(const GraphNode& node, std::vector<Type> inputs) {
    Result<Type> r = run_kind(node, std::move(inputs));
    EXPECT_TRUE(r.ok()) << error_text(r);
    return r.ok() ? *r->as_path() : Path::make();
}

// Keeps positions alone, grouped by subpath. Ids, times, stylus values and segment types are
// dropped, so two paths that compare equal here may still differ in those.
std::vector<std::vector<Point2f>> positions(const PathRef& p) {
    std::vector<std::vector<Point2f>> out;
    for (const Polyline& line : p->polylines()) {
        out.emplace_back();
        for (const PathPoint& q : line.points) out.back().push_back(q.position);
    }
    return out;
}

TEST(PathNodes, BuildsSubpaths) {
    const PathRef empty = ok_path(node::PathNew{}, {});
    // An empty path has no subpath to extend, so a line needs a move first.
    EXPECT_EQ(error_text(run_kind(node::PathLineToPoint{}, {path_type(empty), P(1, 1)})),
              "Internal error: no subpath when tried to add to it. Move first");
    // The move opens a subpath with a single point, and the bounds shrink to that point with no
    // extra margin.
    const PathRef moved = ok_path(node::PathMoveToPoint{}, {path_type(empty), P(2, 3)});
    ASSERT_EQ(positions(moved), (std::vector<std::vector<Point2f>>{{Point2f(2, 3)}}));
    EXPECT_EQ(moved->bounds(), Bounds2f(Point2f(2, 3), Point2f(2, 3)));
    EXPECT_NE(moved->id(), empty->id());

    const PathRef line = ok_path(node::PathLineToPoint{}, {path_type(moved), P(5, 3)});
    // A line to the current end would have no length. It adds no duplicate point but opens a new
    // subpath at (5, 3), leaving the first one as it was.
    const PathRef same_end = ok_path(node::PathLineToPoint{}, {path_type(line), P(5, 3)});
    EXPECT_EQ(positions(same_end),
              (std::vector<std::vector<Point2f>>{{Point2f(2, 3), Point2f(5, 3)}, {Point2f(5, 3)}}));
    // A second move keeps the earlier subpath and starts another beside it.
    const PathRef second = ok_path(node::PathMoveToPoint{}, {path_type(line), P(0, 0)});
    EXPECT_EQ(positions(second), (std::vector<std::vector<Point2f>>{{Point2f(2, 3), Point2f(5, 3)}, {Point2f(0, 0)}}));
    EXPECT_EQ(positions(line), (std::vector<std::vector<Point2f>>{{Point2f(2, 3), Point2f(5, 3)}}));  // unchanged

    // The control point comes before the end point. The control (9, 9) is stored in the segment
    // type, so the point list gains the end (4, 3) and nothing else.
    const PathRef bezier = ok_path(node::PathQuadraticBezierToPoint{}, {path_type(moved), P(9, 9), P(4, 3)});
    // Segment 0 joins points 0 and 1.
    const PolylineSegmentType kind = *bezier->subpath(0)->segment_types.get(0);
    EXPECT_EQ(kind, PolylineSegmentType::quadratic_bezier(Point2f(9, 9)));
    const PathPoint end = *bezier->subpath(0)->points.get(1);
    EXPECT_EQ(end, PathPoint::at(4, 3));  // time 0, no stylus values
}

TEST(PathNodes, Tension) {
    const PathRef empty = Path::make();
    const PathRef start = Path::move_to(empty, PathPoint::at(0, 0));
    // The path is empty as well, yet the tension is what gets reported, so it is checked before
    // the subpath.
    EXPECT_EQ(error_text(run_kind(node::PathCardinalCubicToPoint{}, {path_type(empty), P(1, 1), F(2)})),
              "User input error: Tension cannot be greater than 1");
    // The smallest float above 1 is already refused, while exactly 1 is accepted below, so the
    // limit is inclusive with no tolerance.
    EXPECT_EQ(error_text(run_kind(node::PathCardinalCubicToPoint{},
                                  {path_type(start), P(1, 1), F(std::nextafter(1.0f, 2.0f))})),
              "User input error: Tension cannot be greater than 1");
    EXPECT_TRUE(run_kind(node::PathCardinalCubicToPoint{}, {path_type(start), P(1, 1), F(1)}).ok());
    // With tension 0 a cardinal segment equals a Catmull-Rom one, in its segment data as well as
    // its end points. The ids still differ, as the nodes ran separately.
    const PathRef cardinal = ok_path(node::PathCardinalCubicToPoint{}, {path_type(start), P(1, 1), F(0)});
    const PathRef catmull = ok_path(node::PathCatmullRomToPoint{}, {path_type(start), P(1, 1)});
    EXPECT_EQ(positions(cardinal), positions(catmull));
    EXPECT_EQ(*cardinal->subpath(0)->segment_types.get(0), *catmull->subpath(0)->segment_types.get(0));
    EXPECT_NE(cardinal->id(), catmull->id());
}

TEST(PathNodes, StylusStrokes) {
    // The time 0.5 comes before the position in the inputs but lands fourth in PathPoint, after
    // the three stylus values 0.25, 1 and 2.
    const PathRef start =
            ok_path(node::PathDrawingStart{}, {path_type(Path::make()), F(0.5f), P(0, 0), F(0.25f), F(1), F(2)});
    EXPECT_EQ(*start->subpath(0)->points.get(0), (PathPoint{0.25f, 1.0f, 2.0f, 0.5f, Point2f(0, 0)}));
    // Here the position comes before the time, the reverse of the start node. The final input, 0,
    // does not appear in the stored point.
    const PathRef a = ok_path(node::PathDrawingMove{}, {path_type(start), P(10, 0), F(1), F(0.5f), F(3), F(4), F(0)});
    EXPECT_EQ(*a->subpath(0)->points.get(1), (PathPoint{0.5f, 3.0f, 4.0f, 1.0f, Point2f(10, 0)}));
    // Going from (10, 0) back to (5, 0) reverses the stroke, so a new subpath begins at the
    // turning point, which both subpaths then contain.
    const PathRef back = ok_path(node::PathDrawingMove{}, {path_type(a), P(5, 0), F(2), F(1), F(1), F(1), F(0)});
    EXPECT_EQ(positions(back),
              (std::vector<std::vector<Point2f>>{{Point2f(0, 0), Point2f(10, 0)}, {Point2f(10, 0), Point2f(5, 0)}}));
    // A right-angle turn is no reversal, so the point joins the existing subpath.
    const PathRef bend = ok_path(node::PathDrawingMove{}, {path_type(a), P(10, 5), F(2), F(1), F(1), F(1), F(0)});
    EXPECT_EQ(positions(bend), (std::vector<std::vector<Point2f>>{{Point2f(0, 0), Point2f(10, 0), Point2f(10, 5)}}));
}

TEST(PathNodes, PortsInOrder) {
    const Type path = path_type(Path::move_to(Path::make(), PathPoint::at(0, 0)));
    // The last two cases pass time and point in each other's place, which fixes the differing port
    // order of the start and move nodes.
    const std::vector<ErrorCase> cases = {
            {"point wrong", node::PathLineToPoint{}, {path, F(1)}, "Invalid input: expected type Point2f"},
            {"both wrong", node::PathLineToPoint{}, {F(1), F(1)}, "Invalid input: expected type Path"},
            {"start time before point",
             node::PathDrawingStart{},
             {path, P(0, 0), F(0), F(0), F(0), F(0)},
             "Invalid input: expected type Float"},
            {"move point before time",
             node::PathDrawingMove{},
             {path, F(0), P(0, 0), F(0), F(0), F(0), F(0)},
             "Invalid input: expected type Point2f"},
    };
    expect_errors(cases);
}

// Every kind but PathNew is cached: a second execution returns the same path, id included.
TEST(PathNodes, SecondExecutionIsServedFromTheCache) {
    const Context& context = testing::context_with_workers(2);
    const Graph start =
            Graph::path_move_to_point(Graph::path_new(), testing::graph_of(node::Point2fConstant{Point2f(1, 2)}));
    const Graph line = Graph::path_line_to_point(start, testing::graph_of(node::Point2fConstant{Point2f(3, 4)}));
    // The same graph is run twice in one context, so the second run can find the first one's
    // result.
    const auto first = testing::run(line, context);
    const auto second = testing::run(line, context);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ((*first->as_path())->id(), (*second->as_path())->id());
    const auto fresh1 = testing::run(Graph::path_new(), context);
    const auto fresh2 = testing::run(Graph::path_new(), context);
    // A new path is made on each run, so even identical graphs give different ids.
    EXPECT_NE((*fresh1->as_path())->id(), (*fresh2->as_path())->id());
}

}  // namespace
}  // namespace dl
