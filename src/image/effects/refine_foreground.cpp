/*
 * Builds a graph of recipes in which every shader step runs over the same linear-light image and
 * differs only in its body and extra inputs. Each round makes a foreground-weighted and a
 * background-weighted image, blurs both, and hands the blurs to a combining step as fgBlur and
 * bgBlur. The first round's combination is the coarse estimate that the second round's foreground
 * weight starts from. A step that fails ends the build with its error.
 */
#include "image/effects/refine_foreground.h"

#include <string>
#include <utility>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/effects/snippets.h"
#include "image/filter_builders.h"

namespace dl::recipe {

namespace {

using Inputs = std::vector<CustomTransformerShaderInput>;

CustomTransformerShaderInput image_input(std::string name, ImageRecipeRef recipe) {
    return {std::move(name), {CustomTransformerShaderInputType::ImageRecipe{std::move(recipe)}}};
}

// A box blur with no conversion and no validation: 2 radius + 1 taps of equal weight,
// horizontal then vertical, over all four channels.
Result<ImageRecipeRef> raw_box_blur(ImageRecipeRef recipe, std::int32_t radius) {
    // Radius 3 gives n = 7 and weights of 1/7, so each pass sums to 1 and the two passes take 14
    // taps a pixel where a 7 x 7 square would take 49. The radius must not be negative, since n
    // becomes an unsigned size below.
    const std::int32_t n = 2 * radius + 1;
    const std::vector<float> weights(static_cast<std::size_t>(n), 1.0f / static_cast<float>(n));
    DL_TRY_ASSIGN(ImageRecipeRef horizontal, convolution(std::move(recipe), weights, n, 1, true));
    return convolution(std::move(horizontal), weights, 1, n, true);
}

// One snippet step over the converted image, with the shared helpers.
Result<ImageRecipeRef> step(const ImageRecipeRef& image, effects::SnippetName body, Inputs inputs) {
    return engine_spacial_effect_shader(image, effects::snippet(body), effects::snippet("refine_helpers"),
                                        std::move(inputs), 0.0f);
}

}  // namespace

Result<ImageRecipeRef> refine_foreground(ImageRecipeRef image, const Context& context, ImageRecipeRef matte) {
    DL_TRY_ASSIGN(ImageRecipeRef converted, image->convert_to_rgb(context, PixelEncoding::Linear));

    DL_TRY_ASSIGN(ImageRecipeRef fgw, step(converted, "refine_foreground_weight", {image_input("matte", matte)}));
    DL_TRY_ASSIGN(ImageRecipeRef bgw, step(converted, "refine_background_weight", {image_input("matte", matte)}));
    DL_TRY_ASSIGN(ImageRecipeRef fb, raw_box_blur(std::move(fgw), 45));
    DL_TRY_ASSIGN(ImageRecipeRef bb, raw_box_blur(std::move(bgw), 45));
    DL_TRY_ASSIGN(ImageRecipeRef coarse,
                  step(converted, "refine_coarse",
                       {image_input("matte", matte), image_input("fgBlur", fb), image_input("bgBlur", bb)}));
    DL_TRY_ASSIGN(ImageRecipeRef fgw2, step(converted, "refine_coarse_weight",
                                            {image_input("matte", matte), image_input("coarse", coarse)}));
    // The background side starts from the first round's blur bb, not from the coarse result, so bb
    // is copied into the coarse step above and must stay valid until here.
    DL_TRY_ASSIGN(ImageRecipeRef bgw2, step(converted, "refine_background_estimate_weight",
                                            {image_input("matte", matte), image_input("bgBlur", bb)}));
    DL_TRY_ASSIGN(ImageRecipeRef fb2, raw_box_blur(std::move(fgw2), 3));
    DL_TRY_ASSIGN(ImageRecipeRef bb2, raw_box_blur(std::move(bgw2), 3));
    return step(converted, "refine_result",
                {image_input("matte", matte), image_input("fgBlur", fb2), image_input("bgBlur", bb2)});
}

}  // namespace dl::recipe
