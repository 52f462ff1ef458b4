/*
 * Turns decoded image data into pooled storage textures. Each public path ends in one band-wise
 * upload, which obtains an exactly sized texture and lets a callback write rows straight into
 * staging memory. Encoded pixel layouts first become a plan that converts rows on demand, while
 * bytes already in the texture's layout are just copied. Planning errors return before a texture
 * is requested.
 */
#include "image/textures/texture_upload.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "kit/error.h"

namespace dl {

// A new pooled storage texture of exactly width x height, filled a band of rows at a
// time through the device's upload staging buffers: `fill(first_row, rows, out)` writes
// the band's rows of `bytes_per_row` bytes.
Result<TextureHandle> texture_from_bands(const Context& context, TextureFormat format, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t bytes_per_row, const RowBandFill& fill) {
    DL_TRY_ASSIGN(TextureHandle texture,
                  context.get_texture_exact(width, height, 1, to_wgpu_format(format), TextureKind::Storage()));
    // The callbacks lay rows out for exactly the size asked, so a larger pooled texture, which
    // other requests may accept, would not match the data here.
    if (texture.width() != width) {
        std::fprintf(stderr, "daubline: width not expected\n");
        return Error::InternalUnexpected("width not expected");
    }
    if (texture.height() != height) {
        std::fprintf(stderr, "daubline: height not expected\n");
        return Error::InternalUnexpected("height not expected");
    }
    // The callback captures `fill` by reference and a band is given by its first row and row
    // count, so `fill` must be able to produce rows from any starting point. An error from the
    // upload returns in place of the texture, and the local handle is dropped.
    DL_TRY(context.device().fill_texture_bands(
            texture.texture(), bytes_per_row,
            [&](std::uint32_t first, std::uint32_t rows, std::span<std::byte> out) -> Result<void> {
                return fill(first, rows, reinterpret_cast<std::uint8_t*>(out.data()));
            }));
    return texture;
}

namespace {

// Every upload format other than RGBA8Unorm becomes RGBA16Float, so a format added to the codec
// needs its own case here.
TextureFormat texture_format_of(codec::UploadFormat format) {
    return format == codec::UploadFormat::RGBA8Unorm ? TextureFormat::RGBA8Unorm : TextureFormat::RGBA16Float;
}

}  // namespace

Result<TextureHandle> generate_texture(const Context& context, std::span<const std::uint8_t> bytes,
                                       TextureFormat format, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t bytes_per_row) {
    // Widened to 64 bits because the product can pass 32: 262144 bytes per row times 16384 rows is
    // 2^32, which would wrap to 0 and let any buffer through. Longer data is accepted and its tail
    // ignored.
    if (bytes.size() < std::uint64_t{bytes_per_row} * height)
        return Error::InternalUnexpected("upload data shorter than its rows");
    return texture_from_bands(context, format, width, height, bytes_per_row,
                              [&](std::uint32_t first, std::uint32_t rows, std::uint8_t* out) -> Result<void> {
                                  // Source rows lie `bytes_per_row` apart with no padding between
                                  // them. With 16 bytes per row, a band of 2 rows starting at row
                                  // 4 copies 32 bytes from offset 64.
                                  std::memcpy(out, bytes.data() + std::uint64_t{first} * bytes_per_row,
                                              std::uint64_t{rows} * bytes_per_row);
                                  return {};
                              });
}

// The plan writes each band directly into the staging memory, so no converted copy of the whole
// image is needed in between.
Result<TextureHandle> upload_plan(const Context& context, const codec::UploadPlan& plan) {
    return texture_from_bands(context, texture_format_of(plan.format), plan.width, plan.height, plan.bytes_per_row,
                              [&](std::uint32_t first, std::uint32_t rows, std::uint8_t* out) -> Result<void> {
                                  plan.write_rows(first, rows, out);
                                  return {};
                              });
}

// For pixels already converted: these go through the length check and plain copy of
// `generate_texture`, with no work per row.
Result<TextureHandle> upload_pixels(const Context& context, const codec::UploadPixels& pixels) {
    return generate_texture(context, pixels.bytes, texture_format_of(pixels.format), pixels.width, pixels.height,
                            pixels.bytes_per_row);
}

Result<TextureHandle> bytes_to_texture(const Context& context, std::span<const std::uint8_t> data, std::uint32_t width,
                                       std::uint32_t height, ColorType color_type, std::uint8_t bit_depth,
                                       std::optional<std::span<const std::uint8_t>> palette,
                                       std::optional<std::span<const std::uint8_t>> transparency) {
    // The planner gets the device's size limit along with the PNG layout, and it settles the
    // output size, format and row stride that the upload then follows.
    DL_TRY_ASSIGN(codec::UploadPlan plan, codec::plan_png_pixels(data, width, height, color_type, bit_depth, palette,
                                                                 transparency, context.max_texture_dimensions()));
    return upload_plan(context, plan);
}

Result<TextureHandle> rgba8unorm_to_texture(const Context& context, std::span<const std::uint8_t> data,
                                            std::uint32_t width, std::uint32_t height, ColorType color_type,
                                            std::optional<std::span<const std::uint8_t>> transparency) {
    // Takes no bit depth or palette, unlike the PNG path. The texture's format still comes from
    // the plan's own `format` field.
    DL_TRY_ASSIGN(codec::UploadPlan plan,
                  codec::plan_rgba8(data, width, height, color_type, transparency, context.max_texture_dimensions()));
    return upload_plan(context, plan);
}

Result<TextureHandle> rgbaf16_to_texture(const Context& context, std::span<const std::uint8_t> data,
                                         std::uint32_t width, std::uint32_t height, ColorType color_type,
                                         std::optional<std::span<const std::uint8_t>> transparency) {
    // Same steps as the 8-bit variant with the half-float planner; the data must outlive only this
    // call, as the upload's callbacks run within it.
    DL_TRY_ASSIGN(codec::UploadPlan plan,
                  codec::plan_rgbaf16(data, width, height, color_type, transparency, context.max_texture_dimensions()));
    return upload_plan(context, plan);
}

}  // namespace dl
