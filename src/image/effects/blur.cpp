#include "image/effects/blur.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/color_builders.h"
#include "image/effects/color_tone.h"
#include "image/effects/kernels.h"
#include "image/filter_builders.h"
#include "kit/error.h"

namespace dl::recipe {

namespace {

SquareMatrix<4> colour_scale(float k) {
    SquareMatrix<4> m{};
    m.m[0] = k;
    m.m[5] = k;
    m.m[10] = k;
    m.m[15] = 1.0f;
    return m;
}

// The recipe with alpha 1 wherever it has pixels, its colours as they are: transparent
// only outside its bounds.
ImageRecipeRef opaque_inside(ImageRecipeRef source) {
    SquareMatrix<4> colour_only = colour_scale(1.0f);
    colour_only.m[15] = 0.0f;
    return color_transformer(std::move(source),
                             {ColorTransformerPass(ColorTransformerPass::LinearTransform{colour_only}),
                              ColorTransformerPass(ColorTransformerPass::ColorAdd{{0.0f, 0.0f, 0.0f, 1.0f}})});
}

// `weights` horizontally, then vertically, over all four channels.
Result<ImageRecipeRef> separable(ImageRecipeRef source, const std::vector<float>& weights) {
    const auto n = static_cast<std::int32_t>(weights.size());
    DL_TRY_ASSIGN(ImageRecipeRef horizontal, convolution(std::move(source), weights, n, 1, true));
    return convolution(std::move(horizontal), weights, 1, n, true);
}

// The Gaussian blur, its refusals naming the setting as the calling effect's node does
// ("sharpen radius", "bloom sigma").
Result<ImageRecipeRef> named_gaussian_blur(ImageRecipeRef source, const Context& context, float sigma,
                                           std::string_view name) {
    if (sigma == 0.0f) return source->passthrough();
    if (!std::isfinite(sigma) || sigma < 0.0f) {
        return Error::InvalidInput(std::string(name) + " must be non-negative, got " + float_display(sigma));
    }
    DL_TRY_ASSIGN(std::vector<float> weights, effects::gaussian_weights(sigma, context.max_texture_dimensions(), name));
    DL_TRY_ASSIGN(ImageRecipeRef premultiplied, source->convert_to_rgb(context, PixelEncoding::PremultipliedAlpha));
    return separable(std::move(premultiplied), weights);
}

}  // namespace

Result<ImageRecipeRef> gaussian_blur(ImageRecipeRef source, const Context& context, float sigma) {
    return named_gaussian_blur(std::move(source), context, sigma, "gaussian_blur sigma");
}

Result<ImageRecipeRef> box_blur(ImageRecipeRef source, const Context& context, std::int32_t dimension) {
    DL_TRY_ASSIGN(std::vector<float> weights,
                  effects::box_weights("box_blur", dimension, context.max_texture_dimensions()));
    if (dimension == 0) return source;
    DL_TRY_ASSIGN(ImageRecipeRef premultiplied, source->convert_to_rgb(context, PixelEncoding::PremultipliedAlpha));
    return separable(std::move(premultiplied), weights);
}

// The colours are sharpened as an opaque picture's: the blends composite alpha, so they
// work on the base made opaque inside its bounds, where they compute what they compute
// for an opaque picture. The picture's own alpha then comes back unchanged through a
// stencil by it, whose background is opaque wherever the picture has pixels. A flat area, however
// transparent, thus stays as it is, and an opaque picture's pixels are those of the plain
// unsharp mask.
Result<ImageRecipeRef> sharpen(ImageRecipeRef source, const Context& context, float sigma, float amount) {
    DL_TRY(check_finite("sharpen strength", {amount}));
    DL_TRY_ASSIGN(ImageRecipeRef base, source->convert_to_rgb(context, PixelEncoding::Linear));
    ImageRecipeRef opaque = opaque_inside(base);
    DL_TRY_ASSIGN(ImageRecipeRef blurred, named_gaussian_blur(opaque, context, sigma, "sharpen radius"));
    ImageRecipeRef detail = opaque->blend(std::move(blurred), Transform2::identity(), BlendMode::Subtract);
    DL_TRY_ASSIGN(ImageRecipeRef linear_detail, detail->convert_to_rgb(context, PixelEncoding::Linear));
    ImageRecipeRef scaled = linear_transform(std::move(linear_detail), colour_scale(amount));
    ImageRecipeRef sharpened = scaled->blend(std::move(opaque), Transform2::identity(), BlendMode::Add);
    // The source's alpha is the base's (a colour conversion keeps alpha), and the source
    // is rendered already when the base is not a colour step of its own.
    return source->blend(std::move(sharpened), Transform2::identity(), BlendMode::Stencil);
}

Result<ImageRecipeRef> bloom(ImageRecipeRef source, const Context& context, float threshold, float sigma,
                             float intensity) {
    DL_TRY(check_finite("bloom threshold", {threshold}));
    DL_TRY(check_finite("bloom intensity", {intensity}));
    DL_TRY_ASSIGN(ImageRecipeRef mask, lightness_threshold(source, context, threshold));
    ImageRecipeRef bright = mask->blend(source, Transform2::identity(), BlendMode::Stencil);
    DL_TRY_ASSIGN(ImageRecipeRef blurred, named_gaussian_blur(std::move(bright), context, sigma, "bloom sigma"));
    DL_TRY_ASSIGN(ImageRecipeRef linear, blurred->convert_to_rgb(context, PixelEncoding::Linear));
    ImageRecipeRef glow = linear_transform(std::move(linear), colour_scale(intensity));
    return glow->blend(std::move(source), Transform2::identity(), BlendMode::Add);
}

Result<ImageRecipeRef> sobel_edge_detection(ImageRecipeRef source, const Context& context) {
    const std::vector<float> kx = {1, 0, -1, 2, 0, -2, 1, 0, -1};
    const std::vector<float> ky = {-1, -2, -1, 0, 0, 0, 1, 2, 1};
    DL_TRY_ASSIGN(ImageRecipeRef xyz, source->convert_to_color_representation(context, ColorRepresentation::xyza()));
    DL_TRY_ASSIGN(ImageRecipeRef gx, convolution(xyz, kx, 3, 3, false));
    DL_TRY_ASSIGN(ImageRecipeRef gy, convolution(xyz, ky, 3, 3, false));
    ImageRecipeRef sum = squared(std::move(gx))->blend(squared(std::move(gy)), Transform2::identity(), BlendMode::Add);
    return grayscale(square_root(std::move(sum)), context);
}

}  // namespace dl::recipe
