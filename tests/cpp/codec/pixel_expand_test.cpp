/*
 * Feeds small buffers of PNG samples to the code that expands them into padded RGBA rows of 8-bit
 * or half-float channels, and compares the result with values worked out by hand or computed
 * independently. Transparency keys, palettes, bit depths, row padding, half conversion and
 * bilinear shrinking are each tested apart. The expand functions return finished pixels, while a
 * plan writes into memory the caller provides, whole or in bands, and a row expansion handles one
 * source row at a time. The last test holds the plan's two ways of writing, and the row expansion
 * where there is no shrink, to the same bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "codec/half.h"
#include "codec/pixel_expand.h"

namespace dl::codec {
namespace {

using Bytes = std::vector<uint8_t>;
using OptSpan = std::optional<std::span<const uint8_t>>;

// The first `count` texels of row `y` as RGBA bytes.
Bytes texels(const UploadPixels& up, uint32_t y = 0) {
    // Rows start bytes_per_row apart, which can be more than width x 4, so the copy leaves the
    // padding out. Four bytes per texel makes this fit for 8-bit output only.
    const auto* row = up.bytes.data() + uint64_t{y} * up.bytes_per_row;
    return Bytes(row, row + up.width * 4);
}

TEST(PixelExpand, SubByteGreyAndKeys) {
    // Samples 0, 1, 3 (bit pairs 00 01 11 and a zero pair).
    const Bytes data = {0x1C};
    auto up = expand_png_pixels(data, 3, 1, ColorType::Grayscale, 2, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(texels(*up), (Bytes{0, 0, 0, 255, 85, 85, 85, 255, 255, 255, 255, 255}));
    // The key is a 16-bit big-endian sample, here 1, and is matched against the raw 2-bit sample,
    // not the scaled 85. The matching pixel keeps its colour and only loses its alpha.
    const Bytes key = {0, 1};
    up = expand_png_pixels(data, 3, 1, ColorType::Grayscale, 2, std::nullopt, OptSpan(key), std::nullopt);
    EXPECT_EQ(texels(*up), (Bytes{0, 0, 0, 255, 85, 85, 85, 0, 255, 255, 255, 255}));
    // A one-byte key is no key.
    const Bytes short_key = {1};
    up = expand_png_pixels(data, 3, 1, ColorType::Grayscale, 2, std::nullopt, OptSpan(short_key), std::nullopt);
    EXPECT_EQ(texels(*up)[7], 255);
    // 1 and 4 bits: v x 255 / (2^d - 1).
    up = expand_png_pixels(Bytes{0xA0}, 3, 1, ColorType::Grayscale, 1, std::nullopt, std::nullopt, std::nullopt);
    // 0xA0 starts with the bits 1, 0, 1. Below, 0x7F holds the nibbles 7 and 15: 7 x 255 / 15 =
    // 119, and 15 gives 255.
    EXPECT_EQ(texels(*up), (Bytes{255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}));
    up = expand_png_pixels(Bytes{0x7F}, 2, 1, ColorType::Grayscale, 4, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(texels(*up), (Bytes{119, 119, 119, 255, 255, 255, 255, 255}));
}

TEST(PixelExpand, RgbKeyNeedsSixBytes) {
    const Bytes px = {10, 20, 30};
    // Two big-endian bytes per channel even for 8-bit samples, so 10, 20, 30 is spelled with a
    // zero before each. Five bytes cannot name all three channels, and the pixel then stays
    // opaque.
    const Bytes key = {0, 10, 0, 20, 0, 30};
    auto up = expand_png_pixels(px, 1, 1, ColorType::RGB, 8, std::nullopt, OptSpan(key), std::nullopt);
    EXPECT_EQ(texels(*up), (Bytes{10, 20, 30, 0}));
    const Bytes five(key.begin(), key.begin() + 5);
    up = expand_png_pixels(px, 1, 1, ColorType::RGB, 8, std::nullopt, OptSpan(five), std::nullopt);
    EXPECT_EQ(texels(*up), (Bytes{10, 20, 30, 255}));
    // Longer keys use their first six bytes.
    Bytes longer = key;
    longer.push_back(7);
    up = expand_png_pixels(px, 1, 1, ColorType::RGB, 8, std::nullopt, OptSpan(longer), std::nullopt);
    EXPECT_EQ(texels(*up)[3], 0);
}

TEST(PixelExpand, EightBitLayoutsWithoutKey) {
    // Rows exactly as long as their pixels (so that AddressSanitizer sees a read past the
    // last one), of every width the row loops treat apart.
    struct Layout {
        ColorType type;
        uint32_t channels;
    };
    for (const Layout l : {Layout{ColorType::Grayscale, 1}, Layout{ColorType::GrayscaleAlpha, 2},
                           Layout{ColorType::RGB, 3}, Layout{ColorType::RGBAlpha, 4}}) {
        for (uint32_t width : {1u, 2u, 5u, 33u}) {
            Bytes data(std::size_t{width} * l.channels * 2);
            // The step of 37 is odd, so values repeat only after 256 bytes and neighbouring
            // samples differ: a swapped channel or a shifted pixel shows up.
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
            auto up = expand_rgba8(data, width, 2, l.type, std::nullopt, std::nullopt);
            ASSERT_TRUE(up.ok());
            for (uint32_t y = 0; y < 2; ++y) {
                Bytes expected;
                for (uint32_t x = 0; x < width; ++x) {
                    const uint8_t* p = data.data() + (std::size_t{y} * width + x) * l.channels;
                    const bool grey = l.channels < 3;
                    expected.insert(expected.end(), {p[0], grey ? p[0] : p[1], grey ? p[0] : p[2],
                                                     l.channels == 2   ? p[1]
                                                     : l.channels == 4 ? p[3]
                                                                       : uint8_t{255}});
                }
                EXPECT_EQ(texels(*up, y), expected) << l.channels << " channels, width " << width << ", row " << y;
            }
        }
    }
}

TEST(PixelExpand, PaletteShortTablesReadZero) {
    const Bytes palette = {1, 2, 3, 4, 5, 6};
    const Bytes trns = {7};
    // Indices 0, 1, 5 at 4 bits: 0x01 0x50.
    auto up = expand_png_pixels(Bytes{0x01, 0x50}, 3, 1, ColorType::Palette, 4, OptSpan(palette), OptSpan(trns),
                                std::nullopt);
    ASSERT_TRUE(up.ok());
    // Index 1 lies past the one-entry trns table and becomes opaque. Index 5 lies past the two
    // palette entries and becomes black, also opaque: only the missing colour reads as zero, not
    // the missing alpha.
    EXPECT_EQ(texels(*up), (Bytes{1, 2, 3, 7, 4, 5, 6, 255, 0, 0, 0, 255}));
    auto missing = expand_png_pixels(Bytes{0}, 1, 1, ColorType::Palette, 8, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(missing.error().to_string(), "Unsupported color format: Indexed PNG is missing its palette (PLTE)");
}

TEST(PixelExpand, BitDepthErrors) {
    struct Case {
        ColorType type;
        uint8_t depth;
    };
    // A palette and 64 bytes for a single pixel are supplied so that neither a missing table nor
    // short data can be the reason for the error, only the depth.
    const Bytes pal = {0, 0, 0};
    for (const Case c : {Case{ColorType::Palette, 16}, Case{ColorType::Grayscale, 3}, Case{ColorType::RGB, 4},
                         Case{ColorType::RGBAlpha, 2}, Case{ColorType::GrayscaleAlpha, 1}}) {
        auto r = expand_png_pixels(Bytes(64, 0), 1, 1, c.type, c.depth, OptSpan(pal), std::nullopt, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "Unsupported PNG bit depth: " + std::to_string(c.depth));
    }
    EXPECT_EQ(expand_rgba8(Bytes(4, 0), 1, 1, ColorType::Palette, std::nullopt, std::nullopt).error().to_string(),
              "Unsupported color format: Palette");
    EXPECT_EQ(expand_rgbaf16(Bytes(8, 0), 1, 1, ColorType::Palette, std::nullopt, std::nullopt).error().code(),
              ErrorCode::UnsupportedColorFormat);
}

TEST(PixelExpand, ShortDataIsAnError) {
    // Two rows of 3 RGB pixels need 18 bytes; a trailing partial row beyond them is ignored.
    EXPECT_EQ(expand_rgba8(Bytes(17, 0), 3, 2, ColorType::RGB, std::nullopt, std::nullopt).error().code(),
              ErrorCode::PngCannotLoadData);
    EXPECT_TRUE(expand_rgba8(Bytes(20, 0), 3, 2, ColorType::RGB, std::nullopt, std::nullopt).ok());
    // Nine 1-bit pixels take two bytes, since a row is rounded up to whole bytes; one byte is too
    // short.
    EXPECT_EQ(expand_png_pixels(Bytes{0}, 9, 1, ColorType::Grayscale, 1, std::nullopt, std::nullopt, std::nullopt)
                      .error()
                      .code(),
              ErrorCode::PngCannotLoadData);
}

TEST(PixelExpand, RowPadding) {
    struct Case {
        uint32_t width;
        bool sixteen;
        uint32_t row;
    };
    // Rows are padded to a multiple of 256 bytes: 100 texels of 4 bytes are 400, padded to 512,
    // and of 8 bytes 800, padded to 1024. 64 texels of 4 bytes fill 256 exactly and gain nothing.
    // With one row, the buffer size shows that the last row is padded too.
    for (const Case c : {Case{100, false, 512}, Case{64, false, 256}, Case{100, true, 1024}, Case{1, true, 256}}) {
        const Bytes data(c.width * (c.sixteen ? 8 : 4), 0);
        auto up = c.sixteen ? expand_rgbaf16(data, c.width, 1, ColorType::RGBAlpha, std::nullopt, std::nullopt)
                            : expand_rgba8(data, c.width, 1, ColorType::RGBAlpha, std::nullopt, std::nullopt);
        ASSERT_TRUE(up.ok());
        EXPECT_EQ(up->bytes_per_row, c.row) << c.width;
        EXPECT_EQ(up->bytes.size(), c.row);
    }
}

TEST(PixelExpand, SixteenBitToNearestHalf) {
    // Every 16-bit value against the half nearest v / 65535 computed independently.
    Bytes data;
    for (uint32_t v = 0; v < 65536; ++v) {
        data.push_back(static_cast<uint8_t>(v >> 8));
        data.push_back(static_cast<uint8_t>(v));
    }
    auto up = expand_rgbaf16(data, 65536, 1, ColorType::Grayscale, std::nullopt, std::nullopt);
    ASSERT_TRUE(up.ok());
    for (uint32_t v = 0; v < 65536; ++v) {
        // Each texel is four halves, 8 bytes, stored low byte first, whereas the source samples
        // are high byte first. Red is enough to check for grey input.
        const uint16_t h = static_cast<uint16_t>(up->bytes[v * 8] | (up->bytes[v * 8 + 1] << 8));
        // The nearest half: compare the distances of its neighbours.
        const double exact = v / 65535.0;
        const double here = half_to_float(h);
        // Halves from 0 up are ordered like their bit patterns, so being no farther than both
        // neighbours means being nearest. Subtracting (h > 0) keeps 0 as its own lower neighbour;
        // otherwise it would wrap to 0xFFFF, a NaN, and the comparison would fail.
        const double below = half_to_float(static_cast<uint16_t>(h - (h > 0))), above = half_to_float(h + 1);
        ASSERT_LE(std::fabs(here - exact), std::fabs(below - exact)) << v;
        ASSERT_LE(std::fabs(here - exact), std::fabs(above - exact)) << v;
    }
    EXPECT_EQ(up->bytes[65535 * 8], 0x00);
    EXPECT_EQ(up->bytes[65535 * 8 + 1], 0x3C);  // 1.0
    // Keyed alpha is exactly 0.0.
    const Bytes key = {0x12, 0x34};
    up = expand_rgbaf16(Bytes{0x12, 0x34}, 1, 1, ColorType::Grayscale, OptSpan(key), std::nullopt);
    EXPECT_EQ(up->bytes[6] | (up->bytes[7] << 8), 0);
}

TEST(PixelExpand, HalfRoundTripAndTies) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = half_to_float(static_cast<uint16_t>(h));
        // A NaN is skipped because its payload need not survive the trip. Both zeros, subnormals
        // and infinities must come back bit for bit.
        if (std::isnan(f)) continue;
        ASSERT_EQ(half_from_float(f), h);
    }
    // Ties to even: 1 + 2^-11 lies halfway between 1.0 and the next half.
    EXPECT_EQ(half_from_float(1.0f + 0x1p-11f), 0x3C00);
    // 1 + 3 x 2^-11 lies between 0x3C01 and 0x3C02 and goes to the even one, upwards this time.
    // Likewise 65520 lies halfway between 65504 (0x7BFF, odd) and 65536, which is out of range.
    EXPECT_EQ(half_from_float(1.0f + 3 * 0x1p-11f), 0x3C02);
    EXPECT_EQ(half_from_float(65520.0f), 0x7C00);  // rounds up to infinity
    EXPECT_EQ(half_from_float(0x1p-25f), 0);       // halfway to the smallest subnormal
    EXPECT_EQ(half_from_float(0x1.8p-25f), 1);
}

TEST(PixelExpand, ShrinkSizes) {
    struct Case {
        uint32_t w, h, d, out_w, out_h;
    };
    // Both sides are scaled by limit / longer side: 1000 x 10 under 100 is scaled by 0.1 to 100 x
    // 1. For 3 x 3 under 2, the product 2/3 x 3 must not fall below 2, or flooring would give 1.
    for (const Case c : {Case{8192, 2048, 4096, 4096, 1024}, Case{4096, 4096, 4096, 4096, 4096},
                         Case{1000, 10, 100, 100, 1}, Case{3, 3, 2, 2, 2}}) {
        const auto s = shrunk_size(c.w, c.h, c.d);
        EXPECT_EQ(s.width, c.out_w);
        EXPECT_EQ(s.height, c.out_h);
    }
    // Not shrunk at the limit.
    auto up = expand_rgba8(Bytes(16, 1), 2, 2, ColorType::RGBAlpha, std::nullopt, 2u);
    EXPECT_EQ(up->width, 2u);
}

// The shrink as written: positions i / (s x w - 1) x w in single precision, clamped,
// bilinear mixes a x (1 - f) + b x f, rounded half away from zero.
TEST(PixelExpand, ShrinkSamplesBilinearly) {
    const uint32_t w = 5, h = 3, d = 4;
    Bytes data(w * h);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 17);
    auto up = expand_rgba8(data, w, h, ColorType::Grayscale, std::nullopt, d);
    ASSERT_TRUE(up.ok());
    // The smaller ratio wins: s is 0.8, giving 4 columns and floor(2.4) = 2 rows.
    const float s = std::min(4.0f / 5.0f, 4.0f / 3.0f);
    ASSERT_EQ(up->width, 4u);
    ASSERT_EQ(up->height, 2u);
    for (uint32_t j = 0; j < up->height; ++j) {
        for (uint32_t i = 0; i < up->width; ++i) {
            // The divisor uses the unfloored size. For columns it is 3, so positions are 0, 1.67,
            // 3.33 and 5, the last clamped to 4. For rows it is 1.4, so row 1 lands at 2.14 and is
            // clamped to 2.
            float x = static_cast<float>(i) / (s * 5.0f - 1.0f) * 5.0f;
            float y = static_cast<float>(j) / (s * 3.0f - 1.0f) * 3.0f;
            x = std::min(4.0f, std::max(0.0f, x));
            y = std::min(2.0f, std::max(0.0f, y));
            auto at = [&](float px, float py) {
                return data[static_cast<int>(py) * w + static_cast<int>(px)] / 255.0f;
            };
            // The clamp above keeps floor and ceil inside the source, even in the last row and
            // column. For i = 1, j = 0 the fraction 0.67 mixes samples 17 and 34 into 28.33,
            // stored as 28.
            const float fx = x - std::floor(x), fy = y - std::floor(y);
            const float top = at(std::floor(x), std::floor(y)) * (1 - fx) + at(std::ceil(x), std::floor(y)) * fx;
            const float bottom = at(std::floor(x), std::ceil(y)) * (1 - fx) + at(std::ceil(x), std::ceil(y)) * fx;
            const float v = top * (1 - fy) + bottom * fy;
            const auto expected = static_cast<uint8_t>(std::round(std::min(1.0f, std::max(0.0f, v)) * 255.0f));
            EXPECT_EQ(up->bytes[j * up->bytes_per_row + i * 4], expected) << i << "," << j;
            EXPECT_EQ(up->bytes[j * up->bytes_per_row + i * 4 + 3], 255);
        }
    }
}

TEST(PixelExpand, ShrinkToOnePixelWide) {
    // floor(s x 1) would be 0 for a 1 x 100 image under a limit of 10.
    auto up = expand_rgba8(Bytes(400, 200), 1, 100, ColorType::RGBAlpha, std::nullopt, 10u);
    // The scale is 0.1, so the width has to be raised to 1. The divisor of the sampling formula,
    // 0.1 - 1, is then negative, but column 0 still maps to 0.
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up->width, 1u);
    EXPECT_EQ(up->height, 10u);
    EXPECT_EQ(texels(*up, 9), (Bytes{200, 200, 200, 200}));
    // 16-bit shrinking clamps and stores halves.
    Bytes white(8 * 4 * 4, 0xFF);
    auto h = expand_rgbaf16(white, 4, 4, ColorType::RGBAlpha, std::nullopt, 2u);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->width, 2u);
    EXPECT_EQ(h->bytes[0] | (h->bytes[1] << 8), 0x3C00);
}

// A side above 2^24, where size - 1 has no float of its own: the last texel of the shrink
// samples the last pixel, not the byte past the source.
TEST(PixelExpand, ShrinkKeepsHugeSidesInside) {
    const uint32_t h = 16777220;
    // h is 2^24 + 4, and h - 1 as a float rounds up to h. The 64 zero bytes behind the span make a
    // read past it return 0, which would darken the last texel instead of going unnoticed.
    Bytes memory(h + 64, 0);
    std::fill(memory.begin(), memory.begin() + h, 200);
    const std::span<const uint8_t> data(memory.data(), h);
    auto up = expand_rgba8(data, 1, h, ColorType::Grayscale, std::nullopt, 16384u);
    ASSERT_TRUE(up.ok());
    ASSERT_EQ(up->width, 1u);
    ASSERT_LE(up->height, 16384u);
    for (uint32_t y : {0u, up->height / 2, up->height - 1}) EXPECT_EQ(texels(*up, y), (Bytes{200, 200, 200, 255})) << y;
}

// Any split of the rows into bands writes the bytes one whole write does.
TEST(PixelExpand, BandsWriteTheWholeImage) {
    struct Case {
        const char* name;
        uint32_t width, height;
        ColorType type;
        uint8_t depth;
        std::optional<uint32_t> max_dimension;
    };
    const Bytes palette = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    const Bytes trns = {0, 128};
    for (const Case c : {Case{"palette 2-bit", 37, 11, ColorType::Palette, 2, std::nullopt},
                         Case{"grey 1-bit shrunk", 90, 40, ColorType::Grayscale, 1, 16u},
                         Case{"rgb 8-bit", 13, 9, ColorType::RGB, 8, std::nullopt},
                         Case{"rgba 16-bit shrunk", 30, 21, ColorType::RGBAlpha, 16, 7u},
                         Case{"grey-alpha 16-bit", 5, 17, ColorType::GrayscaleAlpha, 16, std::nullopt}}) {
        // More bytes than any of the cases needs, so one buffer size serves them all. The largest,
        // 30 x 21 pixels of 8 bytes, takes 5040.
        Bytes data(200000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        const bool indexed = c.type == ColorType::Palette;
        auto plan = plan_png_pixels(data, c.width, c.height, c.type, c.depth, indexed ? OptSpan(palette) : OptSpan(),
                                    indexed ? OptSpan(trns) : OptSpan(), c.max_dimension);
        ASSERT_TRUE(plan.ok()) << c.name;
        // Both start at zero, so padding that a writer leaves untouched cannot make the comparison
        // fail.
        Bytes whole(plan->size(), 0), banded(plan->size(), 0);
        plan->write(whole.data());
        // Rows are counted in the output, after any shrink, and the last band may be shorter: 11
        // rows go as 3, 3, 3 and 2. write_rows gets the address of the band's first row, not of
        // the image.
        for (uint32_t first = 0; first < plan->height; first += 3) {
            const uint32_t rows = std::min(3u, plan->height - first);
            plan->write_rows(first, rows, banded.data() + uint64_t{first} * plan->bytes_per_row);
        }
        EXPECT_EQ(whole, banded) << c.name;
        // Without a shrink, the row expansion writes the same rows one by one.
        auto expansion = png_row_expansion(c.width, c.height, c.type, c.depth, indexed ? OptSpan(palette) : OptSpan(),
                                           indexed ? OptSpan(trns) : OptSpan(), c.max_dimension);
        ASSERT_TRUE(expansion.ok()) << c.name;
        // A shrunk texel can mix two source rows, so with a limit that shrinks the image the call
        // succeeds but holds no expansion.
        EXPECT_EQ(expansion->has_value(), !c.max_dimension) << c.name;
        if (!*expansion) continue;
        Bytes rows(plan->size(), 0);
        // The source offset steps by source_row_bytes and the target by the padded bytes_per_row.
        // For the 2-bit palette, 37 pixels are 74 bits, so each source row starts 10 bytes after
        // the one before.
        for (uint32_t y = 0; y < c.height; ++y)
            (*expansion)
                    ->expand_row(data.data() + y * (*expansion)->source_row_bytes,
                                 rows.data() + uint64_t{y} * (*expansion)->bytes_per_row);
        EXPECT_EQ(whole, rows) << c.name;
    }
}

}  // namespace
}  // namespace dl::codec
