// Painter nodes: an empty painter, and painters with one more path, rectangle, ellipse or
// styled text on top. Inputs are never changed: each result shares the input's entries
// and takes a fresh id.

#include <memory>
#include <vector>

#include "draw/painter.h"
#include "draw/shapes.h"
#include "graph/generated/graph/nodes/painter.h"
#include "graph/nodes/node_support.h"
#include "text/styled_text.h"

namespace dl {

namespace {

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
template <class Shape, class Inputs>
Result<Type> add_shape(const Inputs& in) {
    DL_TRY_ASSIGN(const std::vector<Transform2> transforms, transforms_of(in.instances));
    Shape shape;
    shape.center = PathPoint::at(in.center);
    shape.dimensions = in.dimensions;
    shape.rotation = in.rotation;
    return painter_result(Painter::add_illustration(std::static_pointer_cast<const Painter>(in.painter),
                                                    Illustration(shape), *in.render_style, transforms));
}

}  // namespace

DL_NODE_RUN(PainterNew) { return ready(Type::make_painter(Painter::make())); }

DL_NODE_RUN(PainterAddPathWithRenderStyle) {
    auto run = [&]() -> Result<Type> {
        DL_TRY_ASSIGN(const std::vector<Transform2> transforms, transforms_of(in.instances));
        return painter_result(Painter::add_illustration(std::static_pointer_cast<const Painter>(in.painter),
                                                        Illustration(std::move(in.path)), *in.render_style,
                                                        transforms));
    };
    return ready(run());
}

DL_NODE_RUN(PainterAddRectangleWithRenderStyle) { return ready(add_shape<Rectangle>(in)); }
DL_NODE_RUN(PainterAddEllipseWithRenderStyle) { return ready(add_shape<Ellipse>(in)); }

// The text is laid out into a painter of its own and drawn on top.
DL_NODE_RUN(PainterAddStyledText) {
    auto run = [&]() -> Result<Type> {
        DL_TRY_ASSIGN(const auto text_painter, in.styled_string->to_painter(context));
        return Type::make_painter(Painter::append(std::static_pointer_cast<const Painter>(in.painter), text_painter));
    };
    return ready(run());
}

}  // namespace dl
