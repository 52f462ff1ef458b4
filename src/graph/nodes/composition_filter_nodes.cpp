// Convolution and filter nodes: neighbourhood filters. Only the box and Gaussian blurs,
// the bloom and the user convolution convert to linear RGB in the node; the others leave
// the representation to their builders. Numbers reach the builders as they arrive.
#include <memory>
#include <vector>

#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/effects/blur.h"
#include "image/effects/distortion.h"
#include "image/filter_builders.h"

namespace dl {

namespace {

Result<ImageRecipeRef> linear(const ImageRecipeRef& recipe, const Context& context) {
    return recipe->convert_to_rgb(context, PixelEncoding::Linear);
}
}  // namespace

DL_NODE_RUN(CompositionBoxBlur) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, linear(in.composition, context));
    co_return recipe::box_blur(std::move(converted), context, in.dimension);
}

DL_NODE_RUN(CompositionGaussianBlur) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, linear(in.composition, context));
    co_return recipe::gaussian_blur(std::move(converted), context, in.sigma);
}

DL_NODE_RUN(CompositionSharpen) {
    co_return recipe::sharpen(std::move(in.composition), context, in.radius, in.strength);
}

DL_NODE_RUN(CompositionBloom) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, linear(in.composition, context));
    co_return recipe::bloom(std::move(converted), context, in.threshold, in.sigma, in.intensity);
}

DL_NODE_RUN(CompositionMedian) {
    co_return recipe::median(std::move(in.composition), context, nodes::crop_mask_maker(context), in.kernel_size);
}

DL_NODE_RUN(CompositionEmboss) {
    co_return recipe::emboss(std::move(in.composition), context, nodes::crop_mask_maker(context), in.angle, in.distance,
                             in.amount);
}

DL_NODE_RUN(CompositionSobelEdgeDetection) {
    co_return recipe::sobel_edge_detection(std::move(in.composition), context);
}

DL_NODE_RUN(CompositionMorphologicalMin) {
    co_return recipe::morphological_min(std::move(in.composition), in.dimension);
}

DL_NODE_RUN(CompositionMorphologicalMax) {
    co_return recipe::morphological_max(std::move(in.composition), in.dimension);
}

// A correlation over R, G, B and alpha; the kernel's items are checked before anything
// is converted.
DL_NODE_RUN(CompositionConvolution) {
    DL_CO_TRY_ASSIGN(const auto floats, in.kernel.as_float_list());
    std::vector<float> kernel = floats.to_vec();
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, linear(in.composition, context));
    co_return recipe::convolution(std::move(converted), std::move(kernel), in.kernel_width, in.kernel_height, true);
}

}  // namespace dl
