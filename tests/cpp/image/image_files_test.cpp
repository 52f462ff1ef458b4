// Image values from file bytes on the device: shrinking to the texture limit, the PNG
// written back at the shrunk size, and the decoded-image identity of the leaf recipe.

#include <gtest/gtest.h>

#include <zlib.h>

#include "codec/png.h"
#include "image/files/image_file.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"

namespace dl {
namespace {

std::vector<std::uint8_t> rgb_png(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rows(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 7);
    codec::PngWriteInfo info{w, h, 8, codec::PngWriteColorType::RGB, {}};
    return codec::encode_png(info, rows).value();
}

TEST(ImageFiles, LargerThanTheTextureLimitIsHeldShrunk) {
    Context::Options options;
    options.workers = 1;
    options.max_texture_dimension = 64;
    auto context = Context::create(options);
    ASSERT_TRUE(context.ok()) << context.error().to_string();
    auto image = Image::new_from_bytes(*context, rgb_png(100, 50));
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    EXPECT_EQ(image->texture()->width(), 64u);
    EXPECT_EQ(image->texture()->height(), 32u);
    auto png = image->write_to_bytes_blocking(*context);
    ASSERT_TRUE(png.ok()) << png.error().to_string();
    auto back = codec::decode_png(*png);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->info.width, 64u);
    EXPECT_EQ(back->info.height, 32u);
    EXPECT_EQ(back->info.bit_depth, 8);
    EXPECT_EQ(back->info.color_type, ColorType::RGBAlpha);

    // Two decodings of the same bytes are two images: their leaves hash apart.
    auto again = Image::new_from_bytes(*context, rgb_png(100, 50));
    ASSERT_TRUE(again.ok());
    EXPECT_NE(ImageRecipe::root_from_image(*image)->hash(), ImageRecipe::root_from_image(*again)->hash());
    // Fewer than 8 bytes.
    EXPECT_EQ(Image::new_from_bytes(*context, std::vector<std::uint8_t>(7, 0x89)).error().to_string(),
              "Internal error: Image has less than 8 bytes");
}

}  // namespace
}  // namespace dl
