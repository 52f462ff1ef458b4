#pragma once
// Images for the effect tests: float pixels as a texture root, and a raw render read
// back as floats with the working-space origin of its first pixel.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "engine_test_support.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image_gpu_support.h"
#include "gpu/gpu_test_support.h"

namespace dl::test {

using Rgba = std::array<float, 4>;

// A width x height rgba32float texture root of `pixels` (rows top first) in `representation`.
inline ImageRecipeRef float_image(const Context& context, std::uint32_t width, std::uint32_t height,
                                  const std::vector<Rgba>& pixels, const ColorRepresentation& representation) {
    EXPECT_EQ(pixels.size(), std::size_t(width) * height);
    SharedTexture texture =
            texture_with(context, WGPUTextureFormat_RGBA32Float, width, height, 1, std::as_bytes(std::span(pixels)));
    return ImageRecipe::texture_root(texture, representation);
}

struct Rendered {
    ColorRepresentation representation = ColorRepresentation::srgb();
    std::uint32_t width = 0, height = 0;
    std::vector<Rgba> pixels;

    const Rgba& at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
};

// The recipe rendered in its own representation, read back.
inline Result<Rendered> render_raw(const Context& context, const ImageRecipeRef& recipe) {
    DL_TRY_ASSIGN(RenderOutput output, block_on(recipe->render_to_texture_raw(context)));
    Rendered r;
    r.representation = output.color_representation;
    if (!output.texture) return r;
    r.width = output.texture->width();
    r.height = output.texture->height();
    const auto bytes = read_layer(context, *output.texture);
    for (std::size_t i = 0; i < std::size_t(r.width) * r.height; ++i) {
        const auto p = pixel(bytes, output.texture->format(), i);
        r.pixels.push_back({p[0], p[1], p[2], p[3]});
    }
    return r;
}

// Within the rounding of a half float (and `slack` beside it).
inline bool near_half(float got, float expected, float slack = 0.0f) {
    if (std::isnan(expected)) return std::isnan(got);
    return std::fabs(got - expected) <= std::fabs(expected) * (1.0f / 1024.0f) + 1e-4f + slack;
}

}  // namespace dl::test
