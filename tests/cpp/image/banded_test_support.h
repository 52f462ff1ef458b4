#pragma once
// The picture and the recipe helpers of the tests that write recipes in bands against the
// whole render.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "codec/png.h"
#include "draw/crop_mask.h"
#include "image/image_recipe.h"

namespace dl::test {

// An 8-bit RGBA PNG of `width` x `height` with detail everywhere and some translucency;
// `seed` makes another picture.
inline std::vector<std::uint8_t> banded_picture_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::vector<std::uint8_t> rows(std::size_t{width} * height * 4);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        const std::size_t x = (i / 4) % width, y = (i / 4) / width;
        rows[i] = i % 4 == 3 ? static_cast<std::uint8_t>(150 + (s >> 27))
                             : static_cast<std::uint8_t>((x * 7 + y * 3 + (s >> 27)) & 0xff);
    }
    codec::PngWriteInfo info{width, height, 8, codec::PngWriteColorType::RGBA, {}};
    return codec::encode_png(info, rows).value();
}

// A turn by `degrees` about (cx, cy).
inline Transform2 turn(float degrees, float cx, float cy) {
    Transform2 to_centre, back;
    to_centre.forward.m = {1, 0, -cx, 0, 1, -cy, 0, 0, 1};
    to_centre.inverse.m = {1, 0, cx, 0, 1, cy, 0, 0, 1};
    back.forward.m = {1, 0, cx, 0, 1, cy, 0, 0, 1};
    back.inverse.m = {1, 0, -cx, 0, 1, -cy, 0, 0, 1};
    return back * Transform2::rotation(degrees * 3.14159265f / 180) * to_centre;
}

// `recipe` cropped to `rect` through the drawing library's crop mask.
inline Result<ImageRecipeRef> crop(const Context& c, const ImageRecipeRef& recipe, const Bounds2f& rect) {
    DL_TRY_ASSIGN(auto mask, crop_mask_painter(c, rect));
    return recipe->cropped(rect, std::move(mask));
}

}  // namespace dl::test
