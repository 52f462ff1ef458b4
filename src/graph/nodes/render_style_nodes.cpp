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
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

Type fill_value(Fill fill) { return Type::make_fill(std::make_shared<const Fill>(std::move(fill))); }
Type brush_value(Brush brush) { return Type::make_brush(std::make_shared<const Brush>(std::move(brush))); }
Type style_value(RenderStyle style) {
  return Type::make_render_style(std::make_shared<const RenderStyle>(std::move(style)));
}

}  // namespace

#define DL_STYLE_RUN(Kind)                                                                               \
  Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context& context,  \
                              const Handle&)

DL_STYLE_RUN(FillSolid) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto color, read_port(inputs, 0, &Type::as_profiled_color));
    inputs.clear();
    DL_TRY_ASSIGN(Fill fill, Fill::solid(context, *color));
    return fill_value(std::move(fill));
  };
  return ready(run());
}

DL_STYLE_RUN(BrushSolid) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto color, read_port(inputs, 0, &Type::as_profiled_color));
    DL_TRY_ASSIGN(const float radius, read_port(inputs, 1, &Type::as_float));
    inputs.clear();
    DL_TRY_ASSIGN(Brush brush, Brush::solid(context, *color, radius));
    return brush_value(std::move(brush));
  };
  return ready(run());
}

DL_STYLE_RUN(BrushDashed) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto color_1, read_port(inputs, 0, &Type::as_profiled_color));
    DL_TRY_ASSIGN(const float length_1, read_port(inputs, 1, &Type::as_float));
    DL_TRY_ASSIGN(const auto color_2, read_port(inputs, 2, &Type::as_profiled_color));
    DL_TRY_ASSIGN(const float length_2, read_port(inputs, 3, &Type::as_float));
    DL_TRY_ASSIGN(const float radius, read_port(inputs, 4, &Type::as_float));
    inputs.clear();
    DL_TRY_ASSIGN(Brush brush, Brush::dashed(context, *color_1, *color_2, length_1, length_2, radius));
    return brush_value(std::move(brush));
  };
  return ready(run());
}

DL_STYLE_RUN(FillCustom) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(std::string body, read_port(inputs, 0, &Type::as_string));
    DL_TRY_ASSIGN(std::string helpers, read_port(inputs, 1, &Type::as_string));
    DL_TRY_ASSIGN(const Dictionary dictionary, read_port(inputs, 2, &Type::as_dictionary));
    inputs.clear();
    DL_TRY_ASSIGN(auto params,
                  dictionary.to_custom_transformer_shader_params(context, painter_input_color_representation()));
    Fill fill;
    fill.function_body = std::move(body);
    fill.helpers = std::move(helpers);
    fill.inputs = std::move(params);
    return fill_value(std::move(fill));
  };
  return ready(run());
}

// The radius is read before the dictionary is converted.
DL_STYLE_RUN(BrushCustom) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(std::string body, read_port(inputs, 0, &Type::as_string));
    DL_TRY_ASSIGN(std::string helpers, read_port(inputs, 1, &Type::as_string));
    DL_TRY_ASSIGN(const Dictionary dictionary, read_port(inputs, 2, &Type::as_dictionary));
    DL_TRY_ASSIGN(const float radius, read_port(inputs, 3, &Type::as_float));
    inputs.clear();
    DL_TRY_ASSIGN(auto params,
                  dictionary.to_custom_transformer_shader_params(context, painter_input_color_representation()));
    Brush brush;
    brush.function_body = std::move(body);
    brush.helpers = std::move(helpers);
    brush.inputs = std::move(params);
    brush.radius = radius;
    return brush_value(std::move(brush));
  };
  return ready(run());
}

DL_STYLE_RUN(RenderStyleFillOnly) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto fill, read_port(inputs, 0, &Type::as_fill));
    return style_value(RenderStyle::create(std::nullopt, *fill));
  };
  return ready(run());
}

DL_STYLE_RUN(RenderStyleBrushOnly) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto brush, read_port(inputs, 0, &Type::as_brush));
    return style_value(RenderStyle::create(*brush, std::nullopt));
  };
  return ready(run());
}

DL_STYLE_RUN(RenderStyleBrushAndFill) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto brush, read_port(inputs, 0, &Type::as_brush));
    DL_TRY_ASSIGN(const auto fill, read_port(inputs, 1, &Type::as_fill));
    return style_value(RenderStyle::create(*brush, *fill));
  };
  return ready(run());
}

DL_STYLE_RUN(RenderStyleSetEraser) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const auto style, read_port(inputs, 0, &Type::as_render_style));
    return style_value(style->with_mode(RenderStyleMode::Eraser));
  };
  return ready(run());
}

#undef DL_STYLE_RUN

}  // namespace dl
