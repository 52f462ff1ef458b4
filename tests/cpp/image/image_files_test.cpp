// Image values from file bytes on the device: shrinking to the texture limit, the PNG
// written back at the shrunk size, and the decoded-image identity of the leaf recipe.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <utility>
#include <vector>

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
    // Fewer than 8 bytes; none at all are no picture, as other bytes that are none: the
    // JPEG reader's refusal, not an internal error.
    EXPECT_EQ(Image::new_from_bytes(*context, std::vector<std::uint8_t>(7, 0x89)).error().to_string(),
              "Internal error: Image has less than 8 bytes");
    EXPECT_EQ(Image::new_from_bytes(*context, std::vector<std::uint8_t>()).error().to_string(),
              "JPEG decode failed during read_info: Empty input buffer");
}

// Pseudo-random 8-bit RGB rows, hard to compress, so that the rows take several chunks
// of the row reader.
std::vector<std::uint8_t> noisy_rgb(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rows(std::size_t{w} * h * 3);
    std::uint32_t seed = 12345;
    for (auto& v : rows) v = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 23);
    return rows;
}

// Flips one byte of the image data at `fraction` of its length (its chunk's CRC made
// right again), so that only the stream itself is damaged.
std::vector<std::uint8_t> damage_image_data(std::vector<std::uint8_t> png, double fraction) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
               std::uint32_t{png[at + 3]};
    };
    std::vector<std::pair<std::size_t, std::uint32_t>> idats;  // chunk start, length
    std::uint64_t total = 0;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = be32(at);
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            idats.emplace_back(at, length);
            total += length;
        }
        at += std::size_t{length} + 12;
    }
    std::uint64_t target = static_cast<std::uint64_t>(total * fraction);
    for (const auto& [at, length] : idats) {
        if (target >= length) {
            target -= length;
            continue;
        }
        png[at + 8 + target] ^= 0x5a;
        const std::uint32_t crc =
                static_cast<std::uint32_t>(crc32(0, &png[at + 4], static_cast<uInt>(std::size_t{length} + 4)));
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        break;
    }
    return png;
}

// A PNG whose rows take several chunks loads the same on a pool of one or two workers
// (the rows inflated ahead there), and damage in a later chunk is an error.
TEST(ImageFiles, RowsInflatedAheadLoadExactlyAndDamageIsAnError) {
    const std::uint32_t w = 700, h = 1200;  // 2.5 MB of filtered rows
    const std::vector<std::uint8_t> rgb = noisy_rgb(w, h);
    codec::PngWriteInfo info{w, h, 8, codec::PngWriteColorType::RGB, {}};
    const std::vector<std::uint8_t> png = codec::encode_png(info, rgb).value();
    for (std::size_t workers : {1u, 2u}) {
        Context::Options options;
        options.workers = workers;
        auto context = Context::create(options);
        ASSERT_TRUE(context.ok()) << context.error().to_string();
        auto image = Image::new_from_bytes(*context, png);
        ASSERT_TRUE(image.ok()) << image.error().to_string();
        auto bytes = image->write_to_bytes_blocking(*context);
        ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
        auto back = codec::decode_png(*bytes);
        ASSERT_TRUE(back.ok());
        ASSERT_EQ(back->info.color_type, ColorType::RGBAlpha);
        ASSERT_EQ(back->info.bit_depth, 8);
        const std::vector<std::uint8_t> rgba = back->pixels.to_vector();
        ASSERT_EQ(rgba.size(), std::size_t{w} * h * 4);
        std::size_t wrong = 0;
        for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
            for (int c = 0; c < 3; ++c) wrong += rgba[p * 4 + c] != rgb[p * 3 + c];
            wrong += rgba[p * 4 + 3] != 255;
        }
        EXPECT_EQ(wrong, 0u) << workers;  // exact: 8 bits in, 8 bits out

        for (double at : {0.5, 0.9}) {
            auto damaged = Image::new_from_bytes(*context, damage_image_data(png, at));
            ASSERT_FALSE(damaged.ok()) << workers << " " << at;
            EXPECT_EQ(damaged.error().to_string(), "PNG cannot load data") << workers << " " << at;
        }
    }
}

}  // namespace
}  // namespace dl
