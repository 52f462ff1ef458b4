// The mask pass against the rule applied to a readback of the same texture, pixel for
// pixel, over every half float, special and nearby 32-bit floats and every byte; and the
// mask scans against the analyses of textures holding the same hits.
#include "image/analysis/pixel_mask.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "image/analysis/computations.h"
#include "image_gpu_support.h"

namespace dl {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kQuietNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSmallestNormalHalf = 6.103515625e-05f;

bool rule_selects(const std::array<float, 4>& c, PixelMaskRule rule, float threshold) {
    return rule == PixelMaskRule::RedAboveHalf ? c[0] > 0.5f : !(c[3] <= threshold);
}

// The mask of `source` from the pass, as one byte per pixel (0 or 1).
std::vector<std::uint8_t> gpu_mask(const Context& c, const TextureHandle& source, PixelMaskRule rule, float threshold) {
    auto mask = render_pixel_mask(c, source, rule, threshold);
    EXPECT_TRUE(mask.ok()) << (mask.ok() ? "" : mask.error().to_string());
    if (!mask.ok()) return {};
    std::vector<std::uint8_t> out;
    auto read = CPUTexture::visit_from_gpu(c, **mask, [&](const CPUPixelsView& pixels) {
        const auto view = pixel_mask_view(pixels, source.width());
        ASSERT_TRUE(view.has_value());
        const auto& rows = std::get<PixelRowsView<PixelRGBAU8>>(pixels);
        for (std::uint32_t y = 0; y < view->height; ++y) {
            for (std::uint32_t x = 0; x < view->width; ++x) {
                const std::uint8_t v = view->row(y)[x];
                EXPECT_TRUE(v == 0 || v == 255) << int(v);
                out.push_back(v != 0);
            }
            // The bytes of the last texel past the width are clear.
            for (std::uint32_t x = view->width; x < rows.width * 4; ++x) EXPECT_EQ(view->row(y)[x], 0);
        }
    });
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().to_string());
    return out;
}

// The rule over a readback of `source`, as the analyses see its pixels.
std::vector<std::uint8_t> cpu_mask(const Context& c, const TextureHandle& source, PixelMaskRule rule, float threshold) {
    auto t = CPUTexture::read_from_gpu(c, source);
    EXPECT_TRUE(t.ok());
    std::vector<std::uint8_t> out;
    if (!t.ok()) return out;
    for (std::int32_t y = 0; y < std::int32_t(source.height()); ++y) {
        for (std::int32_t x = 0; x < std::int32_t(source.width()); ++x) {
            out.push_back(rule_selects(t->rgba({x, y}), rule, threshold));
        }
    }
    return out;
}

void expect_masks_agree(const Context& c, const TextureHandle& source, PixelMaskRule rule, float threshold) {
    SCOPED_TRACE("rule " + std::to_string(int(rule)) + " threshold " + std::to_string(threshold));
    ASSERT_TRUE(pixel_mask_exact(source.format(), rule, threshold));
    const auto expected = cpu_mask(c, source, rule, threshold);
    const auto got = gpu_mask(c, source, rule, threshold);
    ASSERT_EQ(got.size(), expected.size());
    std::size_t differing = 0, first = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != expected[i] && differing++ == 0) first = i;
    }
    EXPECT_EQ(differing, 0u) << "first at pixel " << first;
}

std::span<const std::byte> as_byte_span(const auto& values) { return std::as_bytes(std::span(values)); }

TEST(PixelMask, EveryHalfFloatInRedAndAlpha) {
    // 259 columns (not a multiple of four) by 254 rows: red takes every half bit pattern
    // once, alpha every pattern in another order, the remaining pixels are opaque white.
    const Context& c = test::image_context();
    const std::uint32_t width = 259, height = 254;
    std::vector<std::uint16_t> texels(std::size_t(width) * height * 4, 0x3C00);
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        texels[bits * 4] = static_cast<std::uint16_t>(bits);
        texels[bits * 4 + 3] = static_cast<std::uint16_t>(bits * 40503u);  // odd: a permutation
    }
    const SharedTexture t =
            test::texture_with(c, WGPUTextureFormat_RGBA16Float, width, height, 1, as_byte_span(texels));
    expect_masks_agree(c, *t, PixelMaskRule::RedAboveHalf, 0.0f);
    for (float threshold : {0.5f, 0.25f, -0.25f, 1.0f, 0.99951172f, kSmallestNormalHalf, -kSmallestNormalHalf, 65504.0f,
                            -65504.0f, kInf, -kInf}) {
        expect_masks_agree(c, *t, PixelMaskRule::AlphaAboveThreshold, threshold);
    }
    // Thresholds that subnormal halves could reach, and NaN, take the readback instead.
    for (float threshold : {0.0f, -0.0f, 1e-6f, -3e-5f, kQuietNaN}) {
        EXPECT_FALSE(pixel_mask_exact(WGPUTextureFormat_RGBA16Float, PixelMaskRule::AlphaAboveThreshold, threshold));
    }
}

TEST(PixelMask, SpecialAndNeighbouringFloats) {
    const Context& c = test::image_context();
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 0.5f,
                                 -0.5f,
                                 1.0f,
                                 kInf,
                                 -kInf,
                                 kQuietNaN,
                                 -kQuietNaN,
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::max(),
                                 std::bit_cast<float>(0x7FC00001u),
                                 std::bit_cast<float>(0xFF800001u)};
    for (float v : {0.5f, 0.25f, 1.0f, 0.0f}) {
        float up = v, down = v;
        for (int i = 0; i < 4; ++i) {
            up = std::nextafter(up, kInf);
            down = std::nextafter(down, -kInf);
            values.push_back(up);
            values.push_back(down);
        }
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> around(-1.5f, 1.5f);
    while (values.size() < 37 * 11) values.push_back(around(rng));
    const std::uint32_t width = 37, height = 11;
    std::vector<float> texels(std::size_t(width) * height * 4, 0.0f);
    for (std::size_t i = 0; i < values.size(); ++i) {
        texels[i * 4] = values[i];
        texels[i * 4 + 3] = values[values.size() - 1 - i];
    }
    const SharedTexture t =
            test::texture_with(c, WGPUTextureFormat_RGBA32Float, width, height, 1, as_byte_span(texels));
    expect_masks_agree(c, *t, PixelMaskRule::RedAboveHalf, 0.0f);
    for (float threshold :
         {0.0f, -0.0f, 0.5f, std::nextafter(0.5f, 0.0f), -0.5f, 0.25f, std::numeric_limits<float>::denorm_min(),
          -std::numeric_limits<float>::denorm_min(), kInf, -kInf}) {
        expect_masks_agree(c, *t, PixelMaskRule::AlphaAboveThreshold, threshold);
    }
    EXPECT_FALSE(pixel_mask_exact(WGPUTextureFormat_RGBA32Float, PixelMaskRule::AlphaAboveThreshold, kQuietNaN));
}

TEST(PixelMask, EveryByteInRed) {
    // Red of an rgba8unorm texture; its alpha rule goes through the readback.
    const Context& c = test::image_context();
    const std::uint32_t width = 13, height = 20;
    std::vector<std::uint8_t> texels(std::size_t(width) * height * 4, 255);
    for (std::uint32_t i = 0; i < width * height; ++i) texels[i * 4] = static_cast<std::uint8_t>(i);
    const SharedTexture t = test::texture_with(c, WGPUTextureFormat_RGBA8Unorm, width, height, 1, as_byte_span(texels));
    expect_masks_agree(c, *t, PixelMaskRule::RedAboveHalf, 0.0f);
    EXPECT_FALSE(pixel_mask_exact(WGPUTextureFormat_RGBA8Unorm, PixelMaskRule::AlphaAboveThreshold, 0.5f));
}

TEST(PixelMask, ScansEqualTheAnalysesOfTheSameHits) {
    // Random masks of every width from 1 to 40 (around the eight-byte steps) and a wide
    // one, with padding bytes that are set, against textures whose red and alpha hold
    // the same hits.
    std::mt19937 rng(11);
    std::vector<std::array<std::uint32_t, 2>> sizes;
    for (std::uint32_t w = 1; w <= 40; ++w) sizes.push_back({w, 1 + w % 7});
    sizes.push_back({600, 500});
    for (const auto& [w, h] : sizes) {
        for (double density : {0.0, 0.1, 0.6, 0.97, 1.0}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(density));
            std::bernoulli_distribution set(density);
            const std::size_t stride = w + 5;
            std::vector<std::uint8_t> bytes(stride * h, 255);
            PixelRows<PixelRGBAF32> rows;
            rows.width = w;
            rows.height = h;
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    const bool hit = set(rng);
                    bytes[y * stride + x] = hit ? 255 : 0;
                    rows.pixels.push_back({hit ? 1.0f : 0.0f, 0, 0, hit ? 1.0f : 0.0f});
                }
            }
            const CPUTexture t{CPUTexture::Pixels(std::move(rows))};
            const PixelMaskView mask{bytes.data(), w, h, stride};
            EXPECT_EQ(computations::connected_component_boxes(mask), computations::connected_component_boxes(t));
            EXPECT_EQ(computations::mask_bounds(mask), computations::opaque_bounds(t, 0.5f));
        }
    }
}

}  // namespace
}  // namespace dl
