// Custom shader nodes: user WGSL drawing an image, rewriting pixels near a point,
// displacing samples or mapping colours. Order of work: the ports, the composition's
// conversion, the dictionary's conversion (keys in byte order), then the builder's own
// checks (radius or displacement, then forbidden calls).
#include <memory>
#include <string>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/color_builders.h"
#include "image/filter_builders.h"

namespace dl {

namespace {
using nodes::composition_result;
using nodes::read_port;
}  // namespace

Task<Result<Type>> run_node(const node::CompositionFreeformShader&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(std::string body, read_port(inputs, 0, &Type::as_string));
  DL_CO_TRY_ASSIGN(std::string helpers, read_port(inputs, 1, &Type::as_string));
  DL_CO_TRY_ASSIGN(Bounds2fWrapped bounds, read_port(inputs, 2, &Type::as_bounds2f));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ColorRepresentation> working,
                   read_port(inputs, 3, &Type::as_color_representation));
  DL_CO_TRY_ASSIGN(Dictionary dictionary, read_port(inputs, 4, &Type::as_dictionary));
  inputs.clear();
  DL_CO_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> shader_inputs,
                   dictionary.to_custom_transformer_shader_params(context, *working));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::freeform_shader(std::move(body), std::move(helpers), bounds.bounds,
                                                                  *working, std::move(shader_inputs)));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionPointEffectShader&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::string body, read_port(inputs, 1, &Type::as_string));
  DL_CO_TRY_ASSIGN(std::string helpers, read_port(inputs, 2, &Type::as_string));
  DL_CO_TRY_ASSIGN(Point2f center, read_port(inputs, 3, &Type::as_point2f));
  DL_CO_TRY_ASSIGN(float radius, read_port(inputs, 4, &Type::as_float));
  DL_CO_TRY_ASSIGN(Dictionary dictionary, read_port(inputs, 5, &Type::as_dictionary));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ColorRepresentation> working,
                   read_port(inputs, 6, &Type::as_color_representation));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_color_representation(context, *working));
  DL_CO_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> shader_inputs,
                   dictionary.to_custom_transformer_shader_params(context, *working));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result,
                   recipe::point_effect_shader(std::move(converted), std::move(body), std::move(helpers), center,
                                               std::move(shader_inputs), radius));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionSpacialEffectShader&, u128 persistent_id,
                            std::vector<Type> inputs, const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::string body, read_port(inputs, 1, &Type::as_string));
  DL_CO_TRY_ASSIGN(std::string helpers, read_port(inputs, 2, &Type::as_string));
  DL_CO_TRY_ASSIGN(float max_displacement, read_port(inputs, 3, &Type::as_float));
  DL_CO_TRY_ASSIGN(Dictionary dictionary, read_port(inputs, 4, &Type::as_dictionary));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ColorRepresentation> working,
                   read_port(inputs, 5, &Type::as_color_representation));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_color_representation(context, *working));
  DL_CO_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> shader_inputs,
                   dictionary.to_custom_transformer_shader_params(context, *working));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result,
                   recipe::spacial_effect_shader(std::move(converted), std::move(body), std::move(helpers),
                                                 std::move(shader_inputs), max_displacement));
  co_return composition_result(result, persistent_id);
}

// The code reads the input representation; its values are declared to be in the output
// representation without a conversion.
Task<Result<Type>> run_node(const node::CompositionColorTransformerShader&, u128 persistent_id,
                            std::vector<Type> inputs, const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::string body, read_port(inputs, 1, &Type::as_string));
  DL_CO_TRY_ASSIGN(std::string helpers, read_port(inputs, 2, &Type::as_string));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ColorRepresentation> input_representation,
                   read_port(inputs, 3, &Type::as_color_representation));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ColorRepresentation> output_representation,
                   read_port(inputs, 4, &Type::as_color_representation));
  DL_CO_TRY_ASSIGN(Dictionary dictionary, read_port(inputs, 5, &Type::as_dictionary));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_color_representation(context, *input_representation));
  DL_CO_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> shader_inputs,
                   dictionary.to_custom_transformer_shader_params(context, *input_representation));
  DL_CO_TRY_ASSIGN(ImageRecipeRef transformed,
                   recipe::color_transformer_shader(std::move(converted), std::move(body), std::move(helpers),
                                                    std::move(shader_inputs)));
  co_return composition_result(transformed->mark_color_representation(*output_representation), persistent_id);
}

}  // namespace dl
