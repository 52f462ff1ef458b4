#include "image/filter_builders.h"

#include "image/image_recipe.h"
#include "image/ops/convolution_op.h"
#include "image/ops/morphological_op.h"
#include "kit/error.h"

namespace dl::recipe {

namespace {

Result<ImageRecipeRef> morphological(ImageRecipeRef source, std::int32_t dimension, bool is_max) {
    if (dimension < 0) return Error::ImageRecipeMorphologicalDimensionInvalid();
    if (dimension == 0) return source->passthrough();
    return ImageRecipe::create(MorphologicalOp{std::move(source), dimension, is_max});
}

}  // namespace

Result<ImageRecipeRef> convolution(ImageRecipeRef source, std::vector<float> kernel, std::int32_t kernel_width,
                                   std::int32_t kernel_height, bool include_alpha) {
    DL_TRY_ASSIGN(ConvolutionOp op, ConvolutionOp::create(std::move(source), std::move(kernel), kernel_width,
                                                          kernel_height, include_alpha));
    return ImageRecipe::create(std::move(op));
}

Result<ImageRecipeRef> morphological_max(ImageRecipeRef source, std::int32_t dimension) {
    return morphological(std::move(source), dimension, true);
}

Result<ImageRecipeRef> morphological_min(ImageRecipeRef source, std::int32_t dimension) {
    return morphological(std::move(source), dimension, false);
}

}  // namespace dl::recipe
