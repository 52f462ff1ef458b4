// Tone and colour adjustment nodes: per-pixel changes, each in the representation its
// effect is defined in. The node converts where its effect is a plain matrix, curve or
// inversion; the effect builders convert for themselves.
#include <memory>
#include <vector>

#include "color/color_space.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/color_builders.h"
#include "image/effects/color_tone.h"

namespace dl {

namespace {

using nodes::composition_result;
using nodes::read_port;

// The composition of port 0 and, when asked, the Float of port 1, then the list released.
struct CompositionAndFloat {
  ImageRecipeRef recipe;
  float value = 0.0f;
};

Result<CompositionAndFloat> read_composition_and_float(std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_TRY_ASSIGN(float value, read_port(inputs, 1, &Type::as_float));
  inputs.clear();
  return CompositionAndFloat{std::move(recipe), value};
}

Result<ImageRecipeRef> read_composition(std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  inputs.clear();
  return recipe;
}

}  // namespace

Task<Result<Type>> run_node(const node::CompositionOpacityScale&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(CompositionAndFloat in, read_composition_and_float(inputs));
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.recipe->convert_to_rgb(context, PixelEncoding::Encoded));
  SquareMatrix<4> m = SquareMatrix<4>::identity();
  m(3, 3) = in.value;
  co_return composition_result(recipe::linear_transform(std::move(converted), m), persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionContrastAdjustment&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(CompositionAndFloat in, read_composition_and_float(inputs));
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.recipe->convert_to_rgb(context, PixelEncoding::Linear));
  const CurveType s(PivotedSigmoid{0.5f, in.value});
  co_return composition_result(recipe::rgb_curve(std::move(converted), {s, s, s, CurveType::identity()}),
                               persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionNegative&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_composition(inputs));
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_rgb(context, PixelEncoding::Encoded));
  co_return composition_result(recipe::color_invert(std::move(converted)), persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionColorInvert&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_composition(inputs));
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_rgb(context, PixelEncoding::Linear));
  co_return composition_result(recipe::color_invert(std::move(converted)), persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionGrayscale&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_composition(inputs));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::grayscale(std::move(recipe), context));
  co_return composition_result(result, persistent_id);
}

#define DL_FLOAT_EFFECT_NODE(Kind, builder)                                                                 \
  Task<Result<Type>> run_node(const node::Kind&, u128 persistent_id, std::vector<Type> inputs,              \
                              const Context& context, const Handle&) {                                     \
    DL_CO_TRY_ASSIGN(CompositionAndFloat in, read_composition_and_float(inputs));                           \
    DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::builder(std::move(in.recipe), context, in.value));      \
    co_return composition_result(result, persistent_id);                                                    \
  }

DL_FLOAT_EFFECT_NODE(CompositionBrightnessAdjust, brightness_adjust)
DL_FLOAT_EFFECT_NODE(CompositionExposureAdjust, exposure_adjust)
DL_FLOAT_EFFECT_NODE(CompositionSaturationAdjust, saturation_adjust)
DL_FLOAT_EFFECT_NODE(CompositionVibranceAdjustment, vibrance_adjustment)

#undef DL_FLOAT_EFFECT_NODE

Task<Result<Type>> run_node(const node::CompositionTargetWhiteKelvin&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(CompositionAndFloat in, read_composition_and_float(inputs));
  const XYZ white = XYZ::whitepoint_from_kelvin(in.value, 1.0f);
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::target_white(std::move(in.recipe), context, white));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionAbsoluteValue&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_composition(inputs));
  co_return composition_result(recipe::absolute_value(std::move(recipe)), persistent_id);
}

// The profile changes; the pixel encoding stays what the composition has.
Task<Result<Type>> run_node(const node::CompositionColorConvert&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ColorProfile> profile, read_port(inputs, 1, &Type::as_color_profile));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ColorRepresentation current, recipe->color_representation());
  DL_CO_TRY_ASSIGN(ColorRepresentation target, ColorRepresentation::create(*profile, current.pixel_encoding));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe->convert_to_color_representation(context, target));
  co_return composition_result(result, persistent_id);
}

}  // namespace dl
