// Path nodes: each checks its ports in order, assembles the path point and calls one path
// operation. The input path is never changed; the result shares its structure.

#include <memory>
#include <optional>
#include <vector>

#include "draw/path.h"
#include "graph/generated/graph/nodes/path.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::ready;

Type path_value(PathRef path) { return Type::make_path(std::move(path)); }

Result<Type> path_result(Result<PathRef> path) {
    if (!path.ok()) return std::move(path).error();
    return path_value(std::move(*path));
}

// `op` on the path and the plain point at the given position.
template <class Inputs, class Op>
Result<Type> to_point(const Inputs& in, Op op) {
    return path_result(op(in.path, PathPoint::at(in.point)));
}

}  // namespace

DL_NODE_RUN(PathNew) { return ready(path_value(Path::make())); }

DL_NODE_RUN(PathMoveToPoint) {
    return ready(
            to_point(in, [](const PathRef& p, const PathPoint& q) -> Result<PathRef> { return Path::move_to(p, q); }));
}

DL_NODE_RUN(PathLineToPoint) { return ready(to_point(in, &Path::line_to)); }
DL_NODE_RUN(PathCatmullRomToPoint) { return ready(to_point(in, &Path::catmull_rom_to)); }

DL_NODE_RUN(PathQuadraticBezierToPoint) {
    return ready(path_result(Path::quadratic_bezier_to(in.path, in.control_point, PathPoint::at(in.point))));
}

DL_NODE_RUN(PathCardinalCubicToPoint) {
    return ready(path_result(Path::cardinal_cubic_spline_to(in.path, PathPoint::at(in.point), in.tension)));
}

// A stylus sample: time comes before the point here, after it in PathDrawingMove.
DL_NODE_RUN(PathDrawingStart) {
    return ready(path_value(
            Path::move_to(in.path, PathPoint{in.pressure, in.azimuth_angle, in.altitude_angle, in.time, in.point})));
}

DL_NODE_RUN(PathDrawingMove) {
    return ready(path_result(Path::cardinal_cubic_spline_to(
            in.path, PathPoint{in.pressure, in.azimuth_angle, in.altitude_angle, in.time, in.point}, in.tension)));
}

}  // namespace dl
