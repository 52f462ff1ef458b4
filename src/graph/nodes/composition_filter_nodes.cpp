// Convolution and filter nodes: neighbourhood filters. Only the box and Gaussian blurs,
// the bloom and the user convolution convert to linear RGB in the node; the others leave
// the representation to their builders. Numbers reach the builders as they arrive.
#include <memory>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/effects/blur.h"
#include "image/effects/distortion.h"
#include "image/filter_builders.h"

namespace dl {

namespace {
using nodes::composition_result;
using nodes::read_port;

Result<ImageRecipeRef> linear(const ImageRecipeRef& recipe, const Context& context) {
  return recipe->convert_to_rgb(context, PixelEncoding::Linear);
}
}  // namespace

Task<Result<Type>> run_node(const node::CompositionBoxBlur&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::int32_t dimension, read_port(inputs, 1, &Type::as_int));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, linear(recipe, context));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::box_blur(std::move(converted), context, dimension));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionGaussianBlur&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float sigma, read_port(inputs, 1, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, linear(recipe, context));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::gaussian_blur(std::move(converted), context, sigma));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionSharpen&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float radius, read_port(inputs, 1, &Type::as_float));
  DL_CO_TRY_ASSIGN(float strength, read_port(inputs, 2, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::sharpen(std::move(recipe), context, radius, strength));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionBloom&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float threshold, read_port(inputs, 1, &Type::as_float));
  DL_CO_TRY_ASSIGN(float sigma, read_port(inputs, 2, &Type::as_float));
  DL_CO_TRY_ASSIGN(float intensity, read_port(inputs, 3, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, linear(recipe, context));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::bloom(std::move(converted), context, threshold, sigma, intensity));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionMedian&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::int32_t kernel_size, read_port(inputs, 1, &Type::as_int));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result,
                   recipe::median(std::move(recipe), context, nodes::crop_mask_maker(context), kernel_size));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionEmboss&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float angle, read_port(inputs, 1, &Type::as_float));
  DL_CO_TRY_ASSIGN(float distance, read_port(inputs, 2, &Type::as_float));
  DL_CO_TRY_ASSIGN(float amount, read_port(inputs, 3, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::emboss(std::move(recipe), context, nodes::crop_mask_maker(context),
                                                         angle, distance, amount));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionSobelEdgeDetection&, u128 persistent_id,
                            std::vector<Type> inputs, const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::sobel_edge_detection(std::move(recipe), context));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionMorphologicalMin&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::int32_t dimension, read_port(inputs, 1, &Type::as_int));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::morphological_min(std::move(recipe), dimension));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionMorphologicalMax&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::int32_t dimension, read_port(inputs, 1, &Type::as_int));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::morphological_max(std::move(recipe), dimension));
  co_return composition_result(result, persistent_id);
}

// A correlation over R, G, B and alpha; the kernel's items are checked before anything
// is converted.
Task<Result<Type>> run_node(const node::CompositionConvolution&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(GenericList kernel_list, read_port(inputs, 1, &Type::as_float_list));
  DL_CO_TRY_ASSIGN(std::int32_t width, read_port(inputs, 2, &Type::as_int));
  DL_CO_TRY_ASSIGN(std::int32_t height, read_port(inputs, 3, &Type::as_int));
  inputs.clear();
  DL_CO_TRY_ASSIGN(const auto floats, kernel_list.as_float_list());
  std::vector<float> kernel = floats.to_vec();
  DL_CO_TRY_ASSIGN(ImageRecipeRef converted, linear(recipe, context));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result,
                   recipe::convolution(std::move(converted), std::move(kernel), width, height, true));
  co_return composition_result(result, persistent_id);
}

}  // namespace dl
