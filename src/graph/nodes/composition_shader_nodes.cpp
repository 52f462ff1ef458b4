// Custom shader nodes: user WGSL drawing an image, rewriting pixels near a point,
// displacing samples or mapping colours. Order of work: the ports, the composition's
// conversion, the dictionary's conversion (keys in byte order), then the builder's own
// checks (radius or displacement, then forbidden calls).
#include <memory>
#include <string>
#include <vector>

#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/color_builders.h"
#include "image/filter_builders.h"

namespace dl {

DL_NODE_RUN(CompositionFreeformShader) {
    DL_CO_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> shader_inputs,
                     in.inputs.to_custom_transformer_shader_params(context, *in.working_color_representation));
    co_return recipe::freeform_shader(std::move(in.function_body), std::move(in.helpers), in.bounds.bounds,
                                      *in.working_color_representation, std::move(shader_inputs));
}

DL_NODE_RUN(CompositionPointEffectShader) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted,
                     in.composition->convert_to_color_representation(context, *in.working_color_representation));
    DL_CO_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> shader_inputs,
                     in.inputs.to_custom_transformer_shader_params(context, *in.working_color_representation));
    co_return recipe::point_effect_shader(std::move(converted), std::move(in.function_body), std::move(in.helpers),
                                          in.effect_center_point, std::move(shader_inputs), in.effect_radius);
}

DL_NODE_RUN(CompositionSpacialEffectShader) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted,
                     in.composition->convert_to_color_representation(context, *in.working_color_representation));
    DL_CO_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> shader_inputs,
                     in.inputs.to_custom_transformer_shader_params(context, *in.working_color_representation));
    co_return recipe::spacial_effect_shader(std::move(converted), std::move(in.function_body), std::move(in.helpers),
                                            std::move(shader_inputs), in.max_displacement);
}

// The code reads the input representation; its values are declared to be in the output
// representation without a conversion.
DL_NODE_RUN(CompositionColorTransformerShader) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted,
                     in.composition->convert_to_color_representation(context, *in.input_color_representation));
    DL_CO_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> shader_inputs,
                     in.inputs.to_custom_transformer_shader_params(context, *in.input_color_representation));
    DL_CO_TRY_ASSIGN(ImageRecipeRef transformed,
                     recipe::color_transformer_shader(std::move(converted), std::move(in.function_body),
                                                      std::move(in.helpers), std::move(shader_inputs)));
    co_return transformed->mark_color_representation(*in.output_color_representation);
}

}  // namespace dl
