// Threshold, curve, palette and matrix nodes: every pixel mapped through a rule the graph
// gives as data.
#include <array>
#include <memory>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/color_builders.h"
#include "image/effects/color_tone.h"

namespace dl {

namespace {
using nodes::composition_result;
using nodes::read_port;
}  // namespace

Task<Result<Type>> run_node(const node::CompositionColorThreshold&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float threshold, read_port(inputs, 1, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_rgb(context, PixelEncoding::Linear));
  co_return composition_result(recipe::color_threshold(std::move(converted), threshold), persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionLightnessThreshold&, u128 persistent_id,
                            std::vector<Type> inputs, const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float threshold, read_port(inputs, 1, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::lightness_threshold(std::move(recipe), context, threshold));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionLCurve&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const CurveType> curve, read_port(inputs, 1, &Type::as_curve));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::lightness_curve(std::move(recipe), context, *curve));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionRGBCurve&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const CurveType> r, read_port(inputs, 1, &Type::as_curve));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const CurveType> g, read_port(inputs, 2, &Type::as_curve));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const CurveType> b, read_port(inputs, 3, &Type::as_curve));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_rgb(context, PixelEncoding::Linear));
  co_return composition_result(recipe::rgb_curve(std::move(converted), {*r, *g, *b, CurveType::identity()}),
                               persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionDuotone&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float threshold, read_port(inputs, 1, &Type::as_float));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ProfiledColor> color_1, read_port(inputs, 2, &Type::as_profiled_color));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ProfiledColor> color_2, read_port(inputs, 3, &Type::as_profiled_color));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::duotone(std::move(recipe), context, *color_1, *color_2, threshold));
  co_return composition_result(result, persistent_id);
}

// More than 64 colours pass here; the rendering refuses them.
Task<Result<Type>> run_node(const node::CompositionPaletteReduction&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(GenericList palette, read_port(inputs, 1, &Type::as_profiled_color_list));
  inputs.clear();
  DL_CO_TRY_ASSIGN(const auto typed, palette.as_profiled_color_list());
  std::vector<ProfiledColor> colours;
  for (const std::shared_ptr<const ProfiledColor>& c : typed.to_vec()) colours.push_back(*c);
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::palette_reduction(std::move(recipe), context, colours));
  co_return composition_result(result, persistent_id);
}

// Port entry_r_c is the weight of input channel r in output channel c, so the matrix of
// rows by output channel is the transpose of the port grid.
Task<Result<Type>> run_node(const node::CompositionLinearTransform&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  SquareMatrix<4> m;
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      DL_CO_TRY_ASSIGN(float entry, read_port(inputs, 1 + r * 4 + c, &Type::as_float));
      m(c, r) = entry;
    }
  }
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_rgb(context, PixelEncoding::Linear));
  co_return composition_result(recipe::linear_transform(std::move(converted), m), persistent_id);
}

}  // namespace dl
