// Path nodes: each checks its ports in order, assembles the path point and calls one path
// operation. The input path is never changed; the result shares its structure.

#include <memory>
#include <optional>
#include <vector>

#include "draw/path.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

Type path_value(PathRef path) { return Type::make_path(std::move(path)); }

Result<Type> path_result(Result<PathRef> path) {
  if (!path.ok()) return std::move(path).error();
  return path_value(std::move(*path));
}

// A path and a point at ports 0 and 1, then `op` on the plain point at that position.
template <class Op>
Result<Type> to_point(const std::vector<Type>& inputs, Op op) {
  DL_TRY_ASSIGN(const PathRef path, read_port(inputs, 0, &Type::as_path));
  DL_TRY_ASSIGN(const Point2f point, read_port(inputs, 1, &Type::as_point2f));
  return path_result(op(path, PathPoint::at(point)));
}

}  // namespace

#define DL_PATH_RUN(Kind)                                                                                \
  Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context&,         \
                              const Handle&)

DL_PATH_RUN(PathNew) { return ready(path_value(Path::make())); }

DL_PATH_RUN(PathMoveToPoint) {
  return ready(to_point(inputs, [](const PathRef& p, const PathPoint& q) -> Result<PathRef> {
    return Path::move_to(p, q);
  }));
}

DL_PATH_RUN(PathLineToPoint) { return ready(to_point(inputs, &Path::line_to)); }
DL_PATH_RUN(PathCatmullRomToPoint) { return ready(to_point(inputs, &Path::catmull_rom_to)); }

DL_PATH_RUN(PathQuadraticBezierToPoint) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const PathRef path, read_port(inputs, 0, &Type::as_path));
    DL_TRY_ASSIGN(const Point2f control, read_port(inputs, 1, &Type::as_point2f));
    DL_TRY_ASSIGN(const Point2f point, read_port(inputs, 2, &Type::as_point2f));
    return path_result(Path::quadratic_bezier_to(path, control, PathPoint::at(point)));
  };
  return ready(run());
}

DL_PATH_RUN(PathCardinalCubicToPoint) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const PathRef path, read_port(inputs, 0, &Type::as_path));
    DL_TRY_ASSIGN(const Point2f point, read_port(inputs, 1, &Type::as_point2f));
    DL_TRY_ASSIGN(const float tension, read_port(inputs, 2, &Type::as_float));
    return path_result(Path::cardinal_cubic_spline_to(path, PathPoint::at(point), tension));
  };
  return ready(run());
}

// A stylus sample: time comes before the point here, after it in PathDrawingMove.
DL_PATH_RUN(PathDrawingStart) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const PathRef path, read_port(inputs, 0, &Type::as_path));
    DL_TRY_ASSIGN(const float time, read_port(inputs, 1, &Type::as_float));
    DL_TRY_ASSIGN(const Point2f point, read_port(inputs, 2, &Type::as_point2f));
    DL_TRY_ASSIGN(const float pressure, read_port(inputs, 3, &Type::as_float));
    DL_TRY_ASSIGN(const float azimuth, read_port(inputs, 4, &Type::as_float));
    DL_TRY_ASSIGN(const float altitude, read_port(inputs, 5, &Type::as_float));
    return path_value(Path::move_to(path, PathPoint{pressure, azimuth, altitude, time, point}));
  };
  return ready(run());
}

DL_PATH_RUN(PathDrawingMove) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const PathRef path, read_port(inputs, 0, &Type::as_path));
    DL_TRY_ASSIGN(const Point2f point, read_port(inputs, 1, &Type::as_point2f));
    DL_TRY_ASSIGN(const float time, read_port(inputs, 2, &Type::as_float));
    DL_TRY_ASSIGN(const float pressure, read_port(inputs, 3, &Type::as_float));
    DL_TRY_ASSIGN(const float azimuth, read_port(inputs, 4, &Type::as_float));
    DL_TRY_ASSIGN(const float altitude, read_port(inputs, 5, &Type::as_float));
    DL_TRY_ASSIGN(const float tension, read_port(inputs, 6, &Type::as_float));
    return path_result(
        Path::cardinal_cubic_spline_to(path, PathPoint{pressure, azimuth, altitude, time, point}, tension));
  };
  return ready(run());
}

#undef DL_PATH_RUN

}  // namespace dl
