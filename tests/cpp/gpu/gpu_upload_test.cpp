/*
 * Checks the banded texture upload of the shared GPU device by a round trip. A callback writes a
 * pattern computed from pixel position into each staging span, the texture is read back, and every
 * byte is compared with the same formula. The callback also tracks the rows it is handed, so order
 * and band count are checked apart from the contents. Error paths then run on a fresh texture,
 * ending with an upload that must succeed after the failures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

using test::shared_device;

gpu::Texture upload_target(std::uint32_t w, std::uint32_t h) {
    WGPUTextureDescriptor d = WGPU_TEXTURE_DESCRIPTOR_INIT;
    // CopyDst lets the upload write the texture; CopySrc lets read_texture copy it back out.
    d.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_CopySrc;
    d.dimension = WGPUTextureDimension_2D;
    d.size = {w, h, 1};
    d.format = WGPUTextureFormat_RGBA8Unorm;
    auto t = shared_device().create_texture(d);
    EXPECT_TRUE(t.ok()) << t.error().to_string();
    return std::move(t).value();
}

std::uint8_t sample(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    // The y * 13 term repeats modulo 256 every 256 rows, and a 2048-row band is a multiple of
    // that. Without y >> 8, rows 0 and 2048 would be identical and swapped bands would go
    // unnoticed; with it, their first bytes are 0 and 8.
    return static_cast<std::uint8_t>(x * 7 + y * 13 + c * 61 + (y >> 8));
}

// Textures taller than one staging band are filled band by band, top to bottom, each
// band's rows where they belong; a failed fill ends the upload with its error, and the
// device's staging buffers serve the next upload.
TEST(GpuUpload, TexturesFillInBands) {
    const auto& device = shared_device();
    struct Case {
        std::uint32_t width, height;
    };
    // Rows of 4 KiB: 2048 rows a band; 5000 rows make three bands, the last shorter.
    for (const Case c : {Case{1024, 5000}, Case{3, 7}, Case{1024, 2048}}) {
        gpu::Texture texture = upload_target(c.width, c.height);
        const std::uint32_t stride = static_cast<std::uint32_t>(gpu::align_bytes_per_row(c.width * 4));
        std::uint32_t next_row = 0, bands = 0;
        auto filled = device.fill_texture_bands(
                texture.get(), stride,
                [&](std::uint32_t first, std::uint32_t rows, std::span<std::byte> out) -> Result<void> {
                    // Each band must start where the previous one ended, which rules out gaps,
                    // overlaps and reordering.
                    EXPECT_EQ(first, next_row);
                    EXPECT_EQ(out.size(), std::size_t{rows} * stride);
                    EXPECT_LE(out.size(), gpu::kUploadStagingBytes);
                    next_row = first + rows;
                    ++bands;
                    for (std::uint32_t y = 0; y < rows; ++y)
                        for (std::uint32_t x = 0; x < c.width; ++x)
                            for (std::uint32_t ch = 0; ch < 4; ++ch)
                                out[std::size_t{y} * stride + x * 4 + ch] = std::byte{sample(x, first + y, ch)};
                    return {};
                });
        ASSERT_TRUE(filled.ok()) << filled.error().to_string();
        EXPECT_EQ(next_row, c.height);
        // Rounds up: 5000 rows of 4096 bytes are 20,480,000 bytes, giving 3 bands, while 2048 rows
        // fill exactly 1. The 64-bit height keeps the product from wrapping.
        EXPECT_EQ(bands, (std::uint64_t{c.height} * stride + gpu::kUploadStagingBytes - 1) / gpu::kUploadStagingBytes);
        auto back = device.read_texture(texture.get());
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        // Mismatches are counted and checked once, since the tallest case compares over 20 million
        // bytes. The read-back rows are indexed by width, without the upload's stride padding.
        std::size_t wrong = 0;
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x)
                for (std::uint32_t ch = 0; ch < 4; ++ch)
                    wrong += (*back)[(std::size_t{y} * c.width + x) * 4 + ch] != std::byte{sample(x, y, ch)};
        EXPECT_EQ(wrong, 0u) << c.width << " x " << c.height;
    }

    gpu::Texture texture = upload_target(1024, 5000);
    int calls = 0;
    auto failed = device.fill_texture_bands(texture.get(), 4096,
                                            [&](std::uint32_t, std::uint32_t, std::span<std::byte>) -> Result<void> {
                                                // Fails on the second of three bands, so a count of
                                                // 2 afterwards proves the third was not requested.
                                                return ++calls == 2 ? Error::PngCannotLoadData() : Result<void>{};
                                            });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ErrorCode::PngCannotLoadData);
    EXPECT_EQ(calls, 2);
    // A stride of 100 cannot hold a 1024-pixel row, which takes 4096 bytes.
    EXPECT_EQ(device.fill_texture_bands(texture.get(), 100, [](auto, auto, auto) -> Result<void> { return {}; })
                      .error()
                      .code(),
              ErrorCode::InvalidInput);
    // Only success matters here; the callback writes nothing and the contents are not read back.
    EXPECT_TRUE(
            device.fill_texture_bands(texture.get(), 4096, [](auto, auto, auto) -> Result<void> { return {}; }).ok());
}

}  // namespace
}  // namespace dl
