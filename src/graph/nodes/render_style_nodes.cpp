// Fills, brushes and render styles: solid and dashed ones from colours converted into the
// painter's input representation, custom ones from user WGSL (not examined here) and
// named inputs. Numbers pass unchanged; every render style takes a fresh id.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "color/color_representation.h"
#include "draw/painter.h"
#include "graph/dictionary.h"
#include "graph/generated/graph/nodes/brush.h"
#include "graph/generated/graph/nodes/fill.h"
#include "graph/generated/graph/nodes/render_style.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::ready;

Type fill_value(Fill fill) { return Type::make_fill(std::make_shared<const Fill>(std::move(fill))); }
Type brush_value(Brush brush) { return Type::make_brush(std::make_shared<const Brush>(std::move(brush))); }
// Every render style kind below ends here, which moves the finished style into a shared const
// object.
Type style_value(RenderStyle style) {
    return Type::make_render_style(std::make_shared<const RenderStyle>(std::move(style)));
}

}  // namespace

DL_NODE_RUN(FillSolid) {
    // DL_TRY_ASSIGN returns from the function around it, so the fallible work sits in a lambda
    // returning Result<Type>. It is called before the run returns, so capturing the inputs by
    // reference is sound.
    auto run = [&]() -> Result<Type> {
        DL_TRY_ASSIGN(Fill fill, Fill::solid(context, *in.color));
        return fill_value(std::move(fill));
    };
    return ready(run());
}

DL_NODE_RUN(BrushSolid) {
    auto run = [&]() -> Result<Type> {
        DL_TRY_ASSIGN(Brush brush, Brush::solid(context, *in.color, in.radius));
        return brush_value(std::move(brush));
    };
    return ready(run());
}

DL_NODE_RUN(BrushDashed) {
    auto run = [&]() -> Result<Type> {
        // Both colours come first, then their lengths in the same order, then the radius; keep
        // this order, since swapped numbers could still compile.
        DL_TRY_ASSIGN(Brush brush, Brush::dashed(context, *in.color_1, *in.color_2, in.color_1_length,
                                                 in.color_2_length, in.radius));
        return brush_value(std::move(brush));
    };
    return ready(run());
}

DL_NODE_RUN(FillCustom) {
    auto run = [&]() -> Result<Type> {
        // The conversion comes before anything is moved out of the inputs, so a failure returns
        // its error with no fill begun.
        DL_TRY_ASSIGN(auto params,
                      in.inputs.to_custom_transformer_shader_params(context, painter_input_color_representation()));
        Fill fill;
        // The run owns `in` by value, so its texts can be moved out instead of copied.
        fill.function_body = std::move(in.function_body);
        fill.helpers = std::move(in.helpers);
        fill.inputs = std::move(params);
        return fill_value(std::move(fill));
    };
    return ready(run());
}

// The radius is read before the dictionary is converted.
DL_NODE_RUN(BrushCustom) {
    auto run = [&]() -> Result<Type> {
        DL_TRY_ASSIGN(auto params,
                      in.inputs.to_custom_transformer_shader_params(context, painter_input_color_representation()));
        Brush brush;
        brush.function_body = std::move(in.function_body);
        brush.helpers = std::move(in.helpers);
        brush.inputs = std::move(params);
        // Unlike a custom fill, a brush also needs a radius, which is stored as given.
        brush.radius = in.radius;
        return brush_value(std::move(brush));
    };
    return ready(run());
}

// The brush is the first argument of create and the fill the second; std::nullopt marks the part
// this style lacks.
DL_NODE_RUN(RenderStyleFillOnly) { return ready(style_value(RenderStyle::create(std::nullopt, *in.fill))); }

DL_NODE_RUN(RenderStyleBrushOnly) { return ready(style_value(RenderStyle::create(*in.brush, std::nullopt))); }

DL_NODE_RUN(RenderStyleBrushAndFill) { return ready(style_value(RenderStyle::create(*in.brush, *in.fill))); }

// Brush and fill are not passed again: with_mode starts from the input style, and its result is
// wrapped as a new value.
DL_NODE_RUN(RenderStyleSetEraser) { return ready(style_value(in.render_style->with_mode(RenderStyleMode::Eraser))); }

}  // namespace dl
