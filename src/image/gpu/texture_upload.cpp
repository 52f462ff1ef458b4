/*
 * Brings pixels from CPU memory into pooled storage textures on the GPU. Bytes already laid out in
 * rows for their format are copied as they stand, while PNG samples, RGBA8 and RGBA16F data first
 * become a codec plan that fixes format, size and row stride and then writes its texels straight
 * into the staging buffer. Both ways end in one helper, which takes a texture of the exact size,
 * fills the staging buffer, records a copy and submits it at once on an encoder of its own.
 * Textures are therefore returned when their copy is queued, not when it has finished.
 */
#include "image/gpu/texture_upload.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "image/gpu/tracked_buffer.h"
#include "kit/error.h"

namespace dl {

namespace {

// A new pooled storage texture of exactly width x height, filled from a staging buffer
// that `fill` writes (`bytes_per_row x height` bytes).
Result<TextureHandle> texture_from_staging(const Context& context, TextureFormat format, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t bytes_per_row,
                                           const std::function<void(std::span<std::byte>)>& fill) {
    // `fill` borrows the caller's data by reference, so it must have run by the time this function
    // returns.
    DL_TRY_ASSIGN(TextureHandle texture,
                  context.get_texture_exact(width, height, 1, to_wgpu_format(format), TextureKind::Storage()));
    // The copy below writes width x height texels from the corner and nothing else, so a larger
    // texture would keep unwritten texels at its right or bottom edge.
    if (texture.width() != width) {
        std::fprintf(stderr, "daubline: width not expected\n");
        return Error::InternalUnexpected("width not expected");
    }
    if (texture.height() != height) {
        std::fprintf(stderr, "daubline: height not expected\n");
        return Error::InternalUnexpected("height not expected");
    }
    // Widened before multiplying: 65536 bytes a row times 65536 rows is 2^32, which would wrap to
    // 0 in 32 bits and slip past the limit check.
    const std::uint64_t size = std::uint64_t{bytes_per_row} * height;
    const std::uint64_t max_size = context.device().max_buffer_size();
    // Checked before the buffer is created, so that the caller gets an error naming both the limit
    // and the size asked for.
    if (size > max_size) return Error::BufferTooLarge(max_size, size);

    DL_TRY_ASSIGN(gpu::Buffer staging,
                  context.device().create_buffer_filled("Image Read Temp Buffer", WGPUBufferUsage_CopySrc, size, fill));
    TrackedBuffer tracked(std::move(staging), "Image Read Temp Buffer", __FILE__, __LINE__);
    gpu::CommandEncoder encoder = context.device().create_command_encoder("Image Read Command Encoder");
    WGPUTexelCopyBufferInfo source{};
    source.buffer = tracked.get();
    source.layout.offset = 0;
    // WebGPU wants a multiple of 256 here, and the stride is passed on unrounded, so callers
    // supply padded rows: 100 RGBA8 texels are 400 bytes and take a stride of 512.
    source.layout.bytesPerRow = bytes_per_row;
    source.layout.rowsPerImage = height;
    texture.copy_buffer_to_texture(encoder.get(), source, 0, WGPUOrigin3D{0, 0, 0}, WGPUTextureAspect_All,
                                   WGPUExtent3D{width, height, 1});
    // Submitted now rather than with a render's commands: the queue runs submissions in order, so
    // work submitted after this call finds the texture filled.
    DL_TRY(context.device().submit(std::move(encoder)));
    // The staging buffer is released here; the GPU keeps it until the copy has run.
    return texture;
}

// A choice of two: whatever is not RGBA8Unorm goes up as RGBA16Float, so a further upload format
// would need a case of its own here.
TextureFormat texture_format_of(codec::UploadFormat format) {
    return format == codec::UploadFormat::RGBA8Unorm ? TextureFormat::RGBA8Unorm : TextureFormat::RGBA16Float;
}

}  // namespace

Result<TextureHandle> generate_texture(const Context& context, std::span<const std::uint8_t> bytes,
                                       TextureFormat format, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t bytes_per_row) {
    // The last row counts with its padding too: two rows of 400 bytes at a stride of 512 need 1024
    // bytes, not 912. Longer data is accepted and its tail ignored.
    if (bytes.size() < std::uint64_t{bytes_per_row} * height)
        return Error::InternalUnexpected("upload data shorter than its rows");
    // Source and staging buffer share one stride, so all rows go over in a single copy, padding
    // included. The length comes from the mapped range because `bytes` may be longer.
    return texture_from_staging(context, format, width, height, bytes_per_row, [&](std::span<std::byte> mapped) {
        std::memcpy(mapped.data(), bytes.data(), mapped.size());
    });
}

Result<TextureHandle> upload_plan(const Context& context, const codec::UploadPlan& plan) {
    return texture_from_staging(
            context, texture_format_of(plan.format), plan.width, plan.height, plan.bytes_per_row,
            [&](std::span<std::byte> mapped) { plan.write(reinterpret_cast<std::uint8_t*>(mapped.data())); });
}

Result<TextureHandle> upload_pixels(const Context& context, const codec::UploadPixels& pixels) {
    return generate_texture(context, pixels.bytes, texture_format_of(pixels.format), pixels.width, pixels.height,
                            pixels.bytes_per_row);
}

Result<TextureHandle> bytes_to_texture(const Context& context, std::span<const std::uint8_t> data, std::uint32_t width,
                                       std::uint32_t height, ColorType color_type, std::uint8_t bit_depth,
                                       std::optional<std::span<const std::uint8_t>> palette,
                                       std::optional<std::span<const std::uint8_t>> transparency) {
    // Planning comes first, so input it rejects returns its error before a texture or a buffer has
    // been requested.
    DL_TRY_ASSIGN(codec::UploadPlan plan, codec::plan_png_pixels(data, width, height, color_type, bit_depth, palette,
                                                                 transparency, context.max_texture_dimensions()));
    return upload_plan(context, plan);
}

Result<TextureHandle> rgba8unorm_to_texture(const Context& context, std::span<const std::uint8_t> data,
                                            std::uint32_t width, std::uint32_t height, ColorType color_type,
                                            std::optional<std::span<const std::uint8_t>> transparency) {
    DL_TRY_ASSIGN(codec::UploadPlan plan,
                  codec::plan_rgba8(data, width, height, color_type, transparency, context.max_texture_dimensions()));
    return upload_plan(context, plan);
}

Result<TextureHandle> rgbaf16_to_texture(const Context& context, std::span<const std::uint8_t> data,
                                         std::uint32_t width, std::uint32_t height, ColorType color_type,
                                         std::optional<std::span<const std::uint8_t>> transparency) {
    DL_TRY_ASSIGN(codec::UploadPlan plan,
                  codec::plan_rgbaf16(data, width, height, color_type, transparency, context.max_texture_dimensions()));
    return upload_plan(context, plan);
}

}  // namespace dl
