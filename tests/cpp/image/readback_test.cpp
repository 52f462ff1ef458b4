/*
 * Uploads known bytes into GPU textures, reads them back into CPU pixels and compares the two byte
 * for byte, then checks the CPU pixel types by themselves. A readback goes through a staging
 * buffer whose rows are padded to multiples of 256 bytes: from_gpu gives an owned CPUTexture,
 * while visit_from_gpu lends the padded rows to a callback. Staging buffers outlive one readback,
 * so a buffer left by an earlier one can serve a later one of another size. The cases after the
 * GPU ones pin half-float rounding, clamping to sixteen bits and the big-endian bytes of to_bytes.
 */
#include "image/textures/cpu_texture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "image/textures/tracked_buffer.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image_gpu_support.h"

namespace dl {
namespace {

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
// platform and a failure can be repeated.
std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::byte> out(n);
    for (auto& b : out) b = std::byte(rng() & 0xff);
    return out;
}

// Flattens the owned pixels of a read texture into raw bytes for comparison with the upload. P
// must be the pixel type the texture holds, because std::get throws on another alternative. The
// length comes from the pixel vector, so padding left in the rows would make the result longer
// than the uploaded texels.
template <class P>
std::vector<std::byte> texel_bytes(const CPUTexture& t) {
    const auto& rows = std::get<PixelRows<P>>(t.pixels());
    std::vector<std::byte> out(rows.pixels.size() * sizeof(P));
    std::memcpy(out.data(), rows.pixels.data(), out.size());
    return out;
}

// Blocks until the asynchronous readback has finished. The texture is taken by value, so this
// function's own reference keeps it alive for the whole wait even when the caller passes a
// temporary.
Result<CPUTexture> read_back(const Context& c, SharedTexture t) { return block_on(CPUTexture::from_gpu(c, t)); }

TEST(Readback, EveryFormatComesBackByteExactWithRowPaddingDropped) {
    const Context& c = test::image_context();
    struct Case {
        WGPUTextureFormat format;
        std::uint32_t width, height;
        CPUTextureFormat expected;
    };
    // 1 wide pads each row to 256 bytes; 64 x 4 bytes needs none; 65 pads to 512.
    const Case cases[] = {
            {WGPUTextureFormat_RGBA8Unorm, 1, 5, CPUTextureFormat::RGBAU8},
            {WGPUTextureFormat_RGBA8Unorm, 64, 3, CPUTextureFormat::RGBAU8},
            {WGPUTextureFormat_RGBA8Unorm, 65, 3, CPUTextureFormat::RGBAU8},
            {WGPUTextureFormat_RGBA16Float, 37, 11, CPUTextureFormat::RGBAF16},
            {WGPUTextureFormat_RGBA32Float, 9, 4, CPUTextureFormat::RGBAF32},
    };
    std::uint32_t seed = 1;
    for (const Case& cs : cases) {
        const std::uint32_t bpp = gpu::bytes_per_pixel(cs.format);
        // Widening the width first makes the whole product a size_t instead of a 32-bit one. The
        // seed advances per case, so bytes left over from an earlier case would not match.
        std::vector<std::byte> texels = random_bytes(std::size_t(cs.width) * cs.height * bpp, seed++);
        if (cs.format != WGPUTextureFormat_RGBA8Unorm) {
            // Finite values only: every exponent field below all ones.
            const std::size_t step = cs.format == WGPUTextureFormat_RGBA16Float ? 2 : 4;
            // Starts at the high byte of the first little-endian channel and clears its bit 6, the
            // top exponent bit of both float formats. The half 0x7e00, a NaN, becomes 0x3e00,
            // which is 1.5.
            for (std::size_t i = step - 1; i < texels.size(); i += step) texels[i] &= std::byte{0xbf};
        }
        // The 1 is the layer count; the texels hold the rows without padding.
        auto read = read_back(c, test::texture_with(c, cs.format, cs.width, cs.height, 1, texels));
        // Has to be an ASSERT: the lines below dereference the result, which holds no texture
        // after an error.
        ASSERT_TRUE(read.ok()) << read.error().to_string();
        EXPECT_EQ(read->format(), cs.expected);
        EXPECT_EQ(read->width(), cs.width);
        EXPECT_EQ(read->height(), cs.height);
        // The pixel type is picked by the expected format, not by the one that came back, so a
        // wrong format also ends in a throw from std::get inside texel_bytes.
        std::vector<std::byte> got = cs.expected == CPUTextureFormat::RGBAU8    ? texel_bytes<PixelRGBAU8>(*read)
                                     : cs.expected == CPUTextureFormat::RGBAF16 ? texel_bytes<PixelRGBAF16>(*read)
                                                                                : texel_bytes<PixelRGBAF32>(*read);
        EXPECT_EQ(got, texels) << gpu::format_name(cs.format) << " " << cs.width;
    }
}

// Checks the borrowing path: the callback sees rows with their padding still in place, and stride
// counts pixels, not bytes. For 65 RGBA8 pixels a row is 260 bytes, padded to 512, so the stride
// is 512 / 4 = 128. For 9 RGBA32Float pixels it is 144 bytes, padded to 256, giving 256 / 16 = 16.
TEST(Readback, LentRowsAreTheMappedRowsWithTheirPadding) {
    const Context& c = test::image_context();
    struct Case {
        WGPUTextureFormat format;
        std::uint32_t width, height;
        CPUTextureFormat expected;
        std::size_t stride;  // pixels from one row to the next
    };
    const Case cases[] = {
            {WGPUTextureFormat_RGBA8Unorm, 1, 5, CPUTextureFormat::RGBAU8, 64},
            {WGPUTextureFormat_RGBA8Unorm, 64, 3, CPUTextureFormat::RGBAU8, 64},
            {WGPUTextureFormat_RGBA8Unorm, 65, 3, CPUTextureFormat::RGBAU8, 128},
            {WGPUTextureFormat_RGBA16Float, 37, 11, CPUTextureFormat::RGBAF16, 64},
            {WGPUTextureFormat_RGBA32Float, 9, 4, CPUTextureFormat::RGBAF32, 16},
    };
    std::uint32_t seed = 11;
    for (const Case& cs : cases) {
        const std::uint32_t bpp = gpu::bytes_per_pixel(cs.format);
        // The float cases are not masked to finite values here, so NaN bit patterns may occur;
        // comparing bytes instead of floats keeps them comparable.
        const std::vector<std::byte> texels = random_bytes(std::size_t(cs.width) * cs.height * bpp, seed++);
        SharedTexture texture = test::texture_with(c, cs.format, cs.width, cs.height, 1, texels);
        std::vector<std::byte> got;
        int calls = 0;
        auto visited = CPUTexture::visit_from_gpu(c, *texture, [&](const CPUPixelsView& pixels) {
            ++calls;
            // Casting the variant index to the enum ties the order of the alternatives in
            // CPUPixelsView to the numbering of CPUTextureFormat. Reordering one without the other
            // breaks this for the formats listed above.
            EXPECT_EQ(static_cast<CPUTextureFormat>(pixels.index()), cs.expected);
            std::visit(
                    [&](const auto& rows) {
                        EXPECT_EQ(rows.width, cs.width);
                        EXPECT_EQ(rows.height, cs.height);
                        EXPECT_EQ(rows.stride, cs.stride);
                        for (std::uint32_t y = 0; y < rows.height; ++y) {
                            const auto* row = reinterpret_cast<const std::byte*>(rows.row(y));
                            // Takes width * bpp bytes of each row, which leaves the padding
                            // behind. The bytes are copied out inside the callback, so nothing of
                            // the lent view is used once the visit has returned.
                            got.insert(got.end(), row, row + std::size_t(rows.width) * bpp);
                        }
                    },
                    pixels);
        });
        ASSERT_TRUE(visited.ok()) << visited.error().to_string();
        // A second call would also append the texels to got twice; the counter tells that apart
        // from wrong pixel data.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(got, texels) << gpu::format_name(cs.format) << " " << cs.width;
    }
}

// Rendering a texture root and reading the output must not change a bit, for the 8-bit and the
// half-float format alike. At 70 pixels wide both need row padding: 280 bytes grow to 512 and 560
// bytes to 768.
TEST(Readback, RenderedTextureRootsComeBackByteExact) {
    const Context& c = test::image_context();
    struct Case {
        WGPUTextureFormat format;
        CPUTextureFormat expected;
    };
    for (const Case& cs : {Case{WGPUTextureFormat_RGBA8Unorm, CPUTextureFormat::RGBAU8},
                           Case{WGPUTextureFormat_RGBA16Float, CPUTextureFormat::RGBAF16}}) {
        const std::uint32_t bpp = gpu::bytes_per_pixel(cs.format);
        std::vector<std::byte> texels = random_bytes(std::size_t(70) * 6 * bpp, 77);
        if (cs.format == WGPUTextureFormat_RGBA16Float) {
            // Clears the top exponent bit of each half, as in the first test, so that no NaN or
            // infinity goes through the render, where its bits need not survive.
            for (std::size_t i = 1; i < texels.size(); i += 2) texels[i] &= std::byte{0xbf};
        }
        SharedTexture root = test::texture_with(c, cs.format, 70, 6, 1, texels);
        auto output = ImageRecipe::texture_root(root, ColorRepresentation::srgb())->render_to_texture_blocking(c);
        ASSERT_TRUE(output.ok()) << output.error().to_string();
        // A successful render still has to carry a texture before it is handed to the readback.
        ASSERT_TRUE(output->texture);
        auto read = read_back(c, output->texture);
        ASSERT_TRUE(read.ok()) << read.error().to_string();
        // An ASSERT, because texel_bytes below throws when the texture holds another pixel type.
        ASSERT_EQ(read->format(), cs.expected);
        EXPECT_EQ(cs.expected == CPUTextureFormat::RGBAU8 ? texel_bytes<PixelRGBAU8>(*read)
                                                          : texel_bytes<PixelRGBAF16>(*read),
                  texels)
                << gpu::format_name(cs.format);
    }
}

TEST(Readback, StagingBuffersAreKeptForLaterReadbacksOfOtherSizesAndLayouts) {
    const Context& c = test::image_context();
    struct Case {
        WGPUTextureFormat format;
        std::uint32_t width, height;
    };
    // 8192 bytes of 1024-byte rows; then 4608 bytes of 512-byte rows with padding, which
    // fit the first buffer; then the first size again.
    const Case cases[] = {{WGPUTextureFormat_RGBA32Float, 64, 8},
                          {WGPUTextureFormat_RGBA16Float, 40, 9},
                          {WGPUTextureFormat_RGBA32Float, 64, 8}};
    std::uint32_t seed = 40;
    for (const Case& cs : cases) {
        // The third case repeats the first one's size with a new seed, so a reused buffer that
        // still showed its old contents would fail the comparison.
        std::vector<std::byte> texels =
                random_bytes(std::size_t(cs.width) * cs.height * gpu::bytes_per_pixel(cs.format), seed++);
        const std::size_t step = cs.format == WGPUTextureFormat_RGBA16Float ? 2 : 4;
        for (std::size_t i = step - 1; i < texels.size(); i += step) texels[i] &= std::byte{0xbf};
        SharedTexture texture = test::texture_with(c, cs.format, cs.width, cs.height, 1, texels);
        // A first readback of this size may make a buffer; the next one makes none.
        for (int round = 0; round < 2; ++round) {
            // Taken right before the readback and after the texture was made, so buffers used by
            // the upload do not count. The CPUTexture of round 0 was destroyed at the end of its
            // loop pass and can no longer hold on to a staging buffer.
            const BufferTotals made_before = buffers_created_totals();
            auto read = read_back(c, texture);
            ASSERT_TRUE(read.ok()) << read.error().to_string();
            if (round == 1) {
                EXPECT_EQ(buffers_created_totals(), made_before) << cs.width;
            }
            EXPECT_EQ(cs.format == WGPUTextureFormat_RGBA16Float ? texel_bytes<PixelRGBAF16>(*read)
                                                                 : texel_bytes<PixelRGBAF32>(*read),
                      texels)
                    << gpu::format_name(cs.format) << " " << cs.width << " round " << round;
        }
    }
}

// A CPUTexture made by a readback may keep using the rows it was read into, and its copies share
// them. Those rows must stay untouched until the last copy is gone, even when another readback of
// the same size asks for a buffer.
TEST(Readback, AReadBackTextureKeepsItsRowsWhileAnyCopyHoldsThem) {
    const Context& c = test::image_context();
    // 37 half-float pixels make 296-byte rows, padded to 512 in the staging buffer.
    auto finite_halves = [](std::uint32_t seed) {
        std::vector<std::byte> texels = random_bytes(37 * 11 * 8, seed);
        for (std::size_t i = 1; i < texels.size(); i += 2) texels[i] &= std::byte{0xbf};
        return texels;
    };
    const std::vector<std::byte> first = finite_halves(60);
    const std::vector<std::byte> second = finite_halves(61);
    // Declared outside the block so that the copy outlives the Result it came from and is then the
    // one holder of the first rows.
    std::optional<CPUTexture> kept;
    {
        auto read = read_back(c, test::texture_with(c, WGPUTextureFormat_RGBA16Float, 37, 11, 1, first));
        ASSERT_TRUE(read.ok()) << read.error().to_string();
        kept.emplace(*read);  // a copy shares the rows
    }
    // Another readback of the same size while the copy holds the first one's rows.
    auto other = read_back(c, test::texture_with(c, WGPUTextureFormat_RGBA16Float, 37, 11, 1, second));
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    // The second readback must deliver its own texels; together with the check of the first ones
    // below, this shows that the two do not share a buffer.
    EXPECT_EQ(texel_bytes<PixelRGBAF16>(*other), second);

    const CPUTexture& read = *kept;
    EXPECT_EQ(read.format(), CPUTextureFormat::RGBAF16);
    EXPECT_EQ(read.width(), 37u);
    EXPECT_EQ(read.height(), 11u);
    // The rows in place and the rows copied out agree in every reader.
    const CPUTexture copied{read.pixels()};
    EXPECT_EQ(texel_bytes<PixelRGBAF16>(read), first);
    EXPECT_EQ(read.to_bytes(), copied.to_bytes());
    // The four corners and one inner pixel. A reader that took the packed width of 37 for the
    // stride would still be right in row 0 but wrong in rows 5 and 10.
    for (Point2i p : {Point2i(0, 0), Point2i(36, 0), Point2i(0, 10), Point2i(36, 10), Point2i(17, 5)}) {
        EXPECT_EQ(read.rgba(p), copied.rgba(p)) << p.x << ", " << p.y;
    }
    // The conversion walks the pixels as well, so it must step over the padding just like the
    // single-pixel reader.
    EXPECT_EQ(read.transform_pixels<PixelRGBAU16>(PixelRGBAU16::from_rgba).to_bytes(),
              copied.transform_pixels<PixelRGBAU16>(PixelRGBAU16::from_rgba).to_bytes());
    const auto lent = std::get<PixelRowsView<PixelRGBAF16>>(read.view());
    // 512 padded bytes / 8 bytes per pixel = 64, which shows that the view still points at padded
    // rows rather than at a packed copy.
    EXPECT_EQ(lent.stride, 64u);
    // Checks the last row, where a stride error has grown largest. In the packed upload it starts
    // at byte 10 * 37 * 8 = 2960 and is 296 bytes long.
    EXPECT_EQ(std::memcmp(lent.row(10), first.data() + 10 * 37 * 8, 37 * 8), 0);
}

// readback_layout takes bytes per pixel, width, height and the largest buffer size allowed. Rows
// are rounded up to 256 bytes: 4 * 64 = 256 stays as it is, while 4 * 65 = 260 becomes 512, and
// seven such rows need 3584 bytes.
TEST(Readback, RowSizesAndTheBufferLimit) {
    EXPECT_EQ(readback_layout(4, 1, 7, 1 << 20)->padded_bytes_per_row, 256u);
    EXPECT_EQ(readback_layout(4, 64, 7, 1 << 20)->padded_bytes_per_row, 256u);
    auto wide = readback_layout(4, 65, 7, 1 << 20);
    EXPECT_EQ(wide->unpadded_bytes_per_row, 260u);
    EXPECT_EQ(wide->padded_bytes_per_row, 512u);
    EXPECT_EQ(wide->buffer_size, 512u * 7);
    // The size is 16 * 16384 * 16384 = 2^32, one more than 32 bits can hold. Computed in 32 bits
    // it would wrap to 0 and pass the limit, so the arithmetic has to be 64 bits wide.
    auto too_large = readback_layout(16, 16384, 16384, 1u << 30);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error().to_string(), "Buffer too large: requested_size: 4294967296, max_size: 1073741824");
}

TEST(Readback, OnlyTheFirstLayerOfASeveralLayerTextureIsRead) {
    const Context& c = test::image_context();
    // Three layers of 3 x 2 RGBA8 pixels, 24 bytes each and 72 in all, so the first 24 bytes are
    // layer 0.
    std::vector<std::byte> texels = random_bytes(3 * 2 * 4 * 3, 9);
    auto read = read_back(c, test::texture_with(c, WGPUTextureFormat_RGBA8Unorm, 3, 2, 3, texels));
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(texel_bytes<PixelRGBAU8>(*read), std::vector<std::byte>(texels.begin(), texels.begin() + 24));
}

TEST(Readback, OtherFormatsAreRefused) {
    const Context& c = test::image_context();
    // Nothing is uploaded, since the refusal is what counts. BGRA is not swizzled into RGBA but
    // reported as an error.
    auto bgra = c.get_texture_exact(4, 4, 1, WGPUTextureFormat_BGRA8Unorm, TextureKind::Render(1));
    ASSERT_TRUE(bgra.ok());
    auto read = read_back(c, share_texture(std::move(*bgra)));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), "Unsupported texture format");
}

TEST(Readback, HalfFloatsAreReadAsTheyAreHereAndTheConversionPassWidensThemExactly) {
    const Context& c = test::image_context();
    // On OpenGL readback_ready would return a converted texture, and the expectation of an empty
    // optional below would not hold.
    ASSERT_NE(c.adapter().info().backend, WGPUBackendType_OpenGL);
    std::vector<std::uint16_t> halves;
    // Sixteen halves fill 2 x 2 pixels of four channels. They include the largest finite values of
    // both signs and subnormals such as 0x0001 and 0x8001, which a pass that flushes subnormals
    // would turn into zero.
    for (std::uint16_t h : {0x3c00, 0x0000, 0x3800, 0xbc00, 0x7bff, 0x0001, 0x8001, 0x3555, 0x4248, 0x0400, 0xfbff,
                            0x2e66, 0x3bff, 0x5640, 0x0200, 0x3c01}) {
        halves.push_back(h);
    }
    std::vector<std::byte> texels(halves.size() * 2);
    std::memcpy(texels.data(), halves.data(), texels.size());
    SharedTexture t = test::texture_with(c, WGPUTextureFormat_RGBA16Float, 2, 2, 1, texels);

    // Success with an empty optional means that the texture can be read as it stands; a value
    // would be the texture to read in its place.
    auto ready = readback_ready(c, *t, CPUTextureFormat::RGBAF16);
    ASSERT_TRUE(ready.ok());
    EXPECT_FALSE(ready->has_value());  // only the OpenGL backend converts

    // Calls the conversion directly, so the pass is exercised although this backend does not need
    // it.
    auto converted = convert_for_readback(c, *t);
    ASSERT_TRUE(converted.ok()) << converted.error().to_string();
    EXPECT_EQ((*converted)->format(), WGPUTextureFormat_RGBA32Float);
    auto read = read_back(c, *converted);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    ASSERT_EQ(read->format(), CPUTextureFormat::RGBAF32);
    const auto& rows = std::get<PixelRows<PixelRGBAF32>>(read->pixels());
    for (std::size_t i = 0; i < halves.size(); ++i) {
        const PixelRGBAF32& p = rows.pixels[i / 4];
        // Maps the flat index back to a pixel and a channel: i = 6 is pixel 1, channel b, which
        // holds 0x8001.
        const float got = i % 4 == 0 ? p.r : i % 4 == 1 ? p.g : i % 4 == 2 ? p.b : p.a;
        // Exact equality is right here because a 32-bit float can represent every finite half.
        EXPECT_EQ(got, half_to_float(halves[i])) << i;
    }
}

// Integer channels read as value / maximum, so 32768 reads as 32768 / 65535 = 0.50000763. Formats
// without alpha read as opaque, and a single channel is repeated into red, green and blue.
TEST(Pixels, NormalisedReadsAndTheSixteenBitConversion) {
    const PixelRGBU16 p{65535, 0, 32768};
    const std::array<float, 4> expected{1.0f, 0.0f, 0.50000763f, 1.0f};
    EXPECT_EQ(p.rgba(), expected);
    // from_rgba clamps to 0..1 before scaling: -0.5 gives 0 and 1.5 gives 65535. 0.5 * 65535 =
    // 32767.5 rounds up to 32768. NaN must be caught explicitly, since converting it to an integer
    // is undefined in C++.
    EXPECT_EQ(PixelRGBAU16::from_rgba(-0.5f, 0.5f, 1.5f, std::nanf("")), (PixelRGBAU16{0, 32768, 65535, 0}));
    EXPECT_EQ(PixelR8{51}.rgba(), (std::array<float, 4>{0.2f, 0.2f, 0.2f, 1.0f}));
    const PixelRGBAF16 half{0x3c00, 0x3800, 0x0001, 0xfc00};
    // Float formats are neither scaled nor clamped: the subnormal 0x0001 reads as 2^-24 and 0xfc00
    // as minus infinity.
    EXPECT_EQ(half.rgba(), (std::array<float, 4>{1.0f, 0.5f, std::ldexp(1.0f, -24), -INFINITY}));
}

TEST(Pixels, WriteBytesIsBigEndianForWideChannels) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> expected;
    };
    // The 0xee placed first shows that write_bytes appends; a version that cleared the vector or
    // wrote from its start would lose it.
    auto bytes = [](const auto& pixel) {
        std::vector<std::uint8_t> out{0xee};  // appended after what is there
        pixel.write_bytes(out);
        return out;
    };
    // Wide channels go high byte first, whatever the order in memory. Floats are written as their
    // bit patterns: -2.0f is 0xc0000000 and gives c0 00 00 00, and the half NaN 0x7e00 gives 7e
    // 00.
    const Case cases[] = {
            {"R8", bytes(PixelR8{7}), {0xee, 7}},
            {"RGBU8", bytes(PixelRGBU8{1, 2, 3}), {0xee, 1, 2, 3}},
            {"RGBU16", bytes(PixelRGBU16{0x1234, 0xABCD, 0x0001}), {0xee, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01}},
            {"RGBAU8", bytes(PixelRGBAU8{1, 2, 3, 4}), {0xee, 1, 2, 3, 4}},
            {"RGBAU16", bytes(PixelRGBAU16{1, 0x100, 0xffff, 0x8000}), {0xee, 0, 1, 1, 0, 0xff, 0xff, 0x80, 0}},
            {"RGBAF16", bytes(PixelRGBAF16{0x3c00, 0x0001, 0xc000, 0x7e00}), {0xee, 0x3c, 0, 0, 1, 0xc0, 0, 0x7e, 0}},
            {"RGBAF32",
             bytes(PixelRGBAF32{1.0f, -2.0f, 0.0f, 0.5f}),
             {0xee, 0x3f, 0x80, 0, 0, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0x3f, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(Pixels, HalfConversionRoundsToNearestEven) {
    struct Case {
        float value;
        std::uint16_t half;
    };
    // 65520 lies midway between 65504, the largest finite half, and 65536, so the tie goes to
    // infinity while 65519 still rounds down. Just above 1.0 halves are 2^-10 apart, so 1 + 2^-11
    // is a tie between 0x3c00 and 0x3c01 and takes the even one.
    const Case cases[] = {
            {1.0f, 0x3c00},
            {-2.0f, 0xc000},
            {65504.0f, 0x7bff},
            {65519.0f, 0x7bff},
            {65520.0f, 0x7c00},
            {1.0f + std::ldexp(1.0f, -11), 0x3c00},      // a tie to the even neighbour
            {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},  // a tie up to even
            {std::ldexp(1.0f, -24), 0x0001},             // the smallest subnormal
            {std::ldexp(1.0f, -25), 0x0000},             // half of it ties to zero
            {std::ldexp(1.5f, -25), 0x0001},
            {std::ldexp(1.0f, -14), 0x0400},  // the smallest normal
            {-0.0f, 0x8000},
            {INFINITY, 0x7c00},
    };
    for (const Case& c : cases) EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
    // NaN has to stay NaN, but its payload bits are left open.
    EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::nanf("")))));
    // The counter is 32 bits wide because a 16-bit one would wrap before reaching 0x10000 and the
    // loop would not end.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        // An exponent of all ones with a nonzero mantissa. The two infinities have a zero mantissa
        // and are still checked.
        if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) continue;  // NaNs
        ASSERT_EQ(float_to_half(half_to_float(static_cast<std::uint16_t>(h))), h) << h;
    }
}

TEST(CPUTexture, TransformPixelsToSixteenBitsWithAFreshIdAndBytesForFiles) {
    PixelRows<PixelRGBAF16> rows;
    rows.width = 2;
    rows.height = 1;
    // In floats these are (1, 0.5, -1, 2) and (0, 0.25, NaN, 1), so the conversion meets values
    // below, inside and above the range as well as NaN.
    rows.pixels = {PixelRGBAF16{0x3c00, 0x3800, 0xbc00, 0x4000}, PixelRGBAF16{0, 0x3400, 0x7e00, 0x3c00}};
    const CPUTexture source{CPUTexture::Pixels(rows)};
    const CPUTexture sixteen = source.transform_pixels<PixelRGBAU16>(PixelRGBAU16::from_rgba);
    // The converted pixels are a new texture and must not pass for the source wherever ids are
    // compared.
    EXPECT_NE(sixteen.id(), source.id());
    EXPECT_EQ(sixteen.format(), CPUTextureFormat::RGBAU16);
    const auto& out = std::get<PixelRows<PixelRGBAU16>>(sixteen.pixels());
    EXPECT_EQ(out.row(0)[0], (PixelRGBAU16{65535, 32768, 0, 65535}));
    // 0.25 * 65535 = 16383.75 rounds to 16384, and the NaN in blue becomes 0.
    EXPECT_EQ(out.row(0)[1], (PixelRGBAU16{0, 16384, 0, 65535}));
    EXPECT_EQ(sixteen.to_bytes(),
              (std::vector<std::uint8_t>{0xff, 0xff, 0x80, 0, 0, 0, 0xff, 0xff, 0, 0, 0x40, 0, 0, 0, 0xff, 0xff}));
    EXPECT_EQ(sixteen.rgba({1, 0}), (std::array<float, 4>{0, 16384 / 65535.0f, 0, 1}));
}

// Lays the pixels out as one row and checks that to_bytes equals the write_bytes output of each
// pixel in turn. Any faster path inside to_bytes must therefore keep the same byte order.
template <class P>
void expect_bytes_match_write_bytes(std::vector<P> pixels) {
    PixelRows<P> rows;
    rows.width = static_cast<std::uint32_t>(pixels.size());
    rows.height = 1;
    rows.pixels = pixels;
    std::vector<std::uint8_t> expected;
    for (const P& p : pixels) p.write_bytes(expected);
    EXPECT_EQ(CPUTexture(CPUTexture::Pixels(rows)).to_bytes(), expected) << sizeof(P);
}

// The expected bytes come from write_bytes itself, whose own output is pinned for each of these
// types by WriteBytesIsBigEndianForWideChannels.
TEST(CPUTexture, BytesForFilesAreEveryPixelsWriteBytes) {
    expect_bytes_match_write_bytes<PixelR8>({{1}, {200}});
    expect_bytes_match_write_bytes<PixelRGBU8>({{1, 2, 3}, {4, 5, 6}});
    expect_bytes_match_write_bytes<PixelRGBU16>({{0x1234, 0xABCD, 0x0001}, {1, 2, 0xfffe}});
    expect_bytes_match_write_bytes<PixelRGBAU8>({{1, 2, 3, 4}});
    expect_bytes_match_write_bytes<PixelRGBAU16>({{0x1234, 0xABCD, 0x0001, 0x8000}});
    expect_bytes_match_write_bytes<PixelRGBAF16>({{0x3c00, 0x0001, 0xc000, 0x7e00}, {1, 2, 3, 4}});
    expect_bytes_match_write_bytes<PixelRGBAF32>({{1.0f, -2.5f, 1e-30f, 3.0f}, {0, 0, 0, 1}});
}

}  // namespace
}  // namespace dl
