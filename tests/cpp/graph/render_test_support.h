// Rendering an image recipe in a test and reading its pixels back, and PNG fixtures.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "codec/png.h"
#include "image/textures/cpu_texture.h"
#include "image/image_recipe.h"
#include "gpu/context.h"

namespace dl::testing {

// The recipe's pixels, row by row (empty, with a test failure, when rendering fails).
inline std::vector<std::array<float, 4>> rendered_pixels(const Context& context, const ImageRecipeRef& recipe) {
    auto rendered = recipe->render_to_texture_blocking(context);
    EXPECT_TRUE(rendered.ok()) << (rendered.ok() ? "" : rendered.error().to_string());
    std::vector<std::array<float, 4>> out;
    if (!rendered.ok() || !rendered->texture) return out;
    auto texture = block_on(CPUTexture::from_gpu(context, std::move(rendered->texture)));
    EXPECT_TRUE(texture.ok());
    if (!texture.ok()) return out;
    for (std::uint32_t y = 0; y < texture->height(); ++y)
        for (std::uint32_t x = 0; x < texture->width(); ++x)
            out.push_back(texture->rgba(Point2i(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y))));
    return out;
}

// An 8-bit RGBA PNG of `width` x `height` pixels (empty, with a test failure, when the
// encoder fails).
inline std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height,
                                        const std::vector<std::uint8_t>& rgba) {
    codec::PngWriteInfo info;
    info.width = width;
    info.height = height;
    auto png = codec::encode_png(info, rgba);
    EXPECT_TRUE(png.ok());
    return png.ok() ? *png : std::vector<std::uint8_t>{};
}

// A `side` x `side` PNG whose pixels depend on `seed`: red x * `x_step` + seed, green
// y * 5, blue seed * 40, opaque.
inline std::vector<std::uint8_t> seeded_picture_png(std::uint32_t side, std::uint32_t seed, std::uint32_t x_step) {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(std::size_t{side} * side * 4);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * x_step + seed), static_cast<std::uint8_t>(y * 5),
                                     static_cast<std::uint8_t>(seed * 40), 255});
        }
    }
    return png_of(side, side, rgba);
}

}  // namespace dl::testing
