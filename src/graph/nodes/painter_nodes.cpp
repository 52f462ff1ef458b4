// Painter nodes: an empty painter, and painters with one more path, rectangle, ellipse or
// styled text on top. Inputs are never changed: each result shares the input's entries
// and takes a fresh id.

#include <memory>
#include <vector>

#include "draw/painter.h"
#include "draw/shapes.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"
#include "text/styled_text.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

Result<std::vector<Transform2>> transforms_of(const GenericList& list) {
  DL_TRY_ASSIGN(const auto typed, list.as_transform2_list());
  return typed.to_vec();
}

Result<Type> painter_result(Result<PainterRef> painter) {
  if (!painter.ok()) return std::move(painter).error();
  return Type::make_painter(std::move(*painter));
}

// A rectangle or an ellipse: center, dimensions and rotation as given.
template <class Shape>
Result<Type> add_shape(std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const auto painter, read_port(inputs, 0, &Type::as_painter));
  DL_TRY_ASSIGN(const Point2f center, read_port(inputs, 1, &Type::as_point2f));
  DL_TRY_ASSIGN(const Vector2f dimensions, read_port(inputs, 2, &Type::as_vector2f));
  DL_TRY_ASSIGN(const float rotation, read_port(inputs, 3, &Type::as_float));
  DL_TRY_ASSIGN(const auto style, read_port(inputs, 4, &Type::as_render_style));
  DL_TRY_ASSIGN(const GenericList instances, read_port(inputs, 5, &Type::as_transform2_list));
  inputs.clear();
  DL_TRY_ASSIGN(const std::vector<Transform2> transforms, transforms_of(instances));
  Shape shape;
  shape.center = PathPoint::at(center);
  shape.dimensions = dimensions;
  shape.rotation = rotation;
  return painter_result(
      Painter::add_illustration(std::static_pointer_cast<const Painter>(painter), Illustration(shape), *style,
                                transforms));
}

}  // namespace

#define DL_PAINTER_RUN(Kind)                                                                             \
  Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context& context,  \
                              const Handle&)

DL_PAINTER_RUN(PainterNew) { return ready(Type::make_painter(Painter::make())); }

DL_PAINTER_RUN(PainterAddPathWithRenderStyle) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto painter, read_port(inputs, 0, &Type::as_painter));
    DL_TRY_ASSIGN(auto path, read_port(inputs, 1, &Type::as_path));
    DL_TRY_ASSIGN(const auto style, read_port(inputs, 2, &Type::as_render_style));
    DL_TRY_ASSIGN(const GenericList instances, read_port(inputs, 3, &Type::as_transform2_list));
    inputs.clear();
    DL_TRY_ASSIGN(const std::vector<Transform2> transforms, transforms_of(instances));
    return painter_result(Painter::add_illustration(std::static_pointer_cast<const Painter>(painter),
                                                    Illustration(std::move(path)), *style, transforms));
  };
  return ready(run());
}

DL_PAINTER_RUN(PainterAddRectangleWithRenderStyle) { return ready(add_shape<Rectangle>(inputs)); }
DL_PAINTER_RUN(PainterAddEllipseWithRenderStyle) { return ready(add_shape<Ellipse>(inputs)); }

// The text is laid out into a painter of its own and drawn on top.
DL_PAINTER_RUN(PainterAddStyledText) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto painter, read_port(inputs, 0, &Type::as_painter));
    DL_TRY_ASSIGN(const auto text, read_port(inputs, 1, &Type::as_styled_string));
    inputs.clear();
    DL_TRY_ASSIGN(const auto text_painter, text->to_painter(context));
    return Type::make_painter(Painter::append(std::static_pointer_cast<const Painter>(painter), text_painter));
  };
  return ready(run());
}

#undef DL_PAINTER_RUN

}  // namespace dl
