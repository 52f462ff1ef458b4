/*
 * Turns colour lookup tables into 2D float textures. Both public makers choose a width and height
 * from the grid size and share one helper, which has the table checked and packed into padded rows
 * on the CPU, then creates the texture and writes the bytes to it. A table of the wrong size
 * therefore fails before any GPU object exists.
 */
#include "image/textures/clut_texture.h"

#include <cstring>
#include <string>

#include "gpu/context.h"
#include "kit/error.h"

namespace dl {

namespace {

// Four 32-bit floats, matching both the RGBA32Float format and the `texel` array copied below.
constexpr std::uint64_t kTexelBytes = 16;
constexpr std::uint64_t kRowAlignment = 256;

Result<gpu::Texture> make_table_texture(const Context& context, const char* label, const std::vector<RGB>& entries,
                                        std::uint64_t width, std::uint64_t height) {
    // A limit set on the context takes precedence over the device's own.
    const std::uint32_t limit = context.max_texture_dimensions().value_or(context.device().max_texture_dimension_2d());
    DL_TRY_ASSIGN(ClutUpload upload, clut_upload(entries, width, height, limit));
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.label = {label, std::strlen(label)};
    // CopyDst is what lets the queue write below fill the texture; TextureBinding lets shaders
    // read it.
    desc.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {upload.width, upload.height, 1};
    desc.format = WGPUTextureFormat_RGBA32Float;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    DL_TRY_ASSIGN(gpu::Texture texture, context.device().create_texture(desc));
    WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    dst.texture = texture.get();
    dst.mipLevel = 0;
    dst.origin = {0, 0, 0};
    dst.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    layout.offset = 0;
    layout.bytesPerRow = upload.bytes_per_row;
    layout.rowsPerImage = upload.height;
    // The extent counts texels without padding; `bytesPerRow` tells the queue how far apart the
    // rows start.
    DL_TRY(context.device().write_texture(dst, upload.bytes, layout, {upload.width, upload.height, 1}));
    return texture;
}

}  // namespace

Result<ClutUpload> clut_upload(const std::vector<RGB>& entries, std::uint64_t width, std::uint64_t height,
                               std::uint32_t max_dimension) {
    // Must come first: it keeps the divisions by `width` below from dividing by zero, and with
    // both sides within 32 bits the product `width * height` cannot overflow and the narrowing
    // casts lose nothing.
    if (width == 0 || height == 0 || width > max_dimension || height > max_dimension) {
        return Error::InvalidInput("a colour lookup table of " + std::to_string(width) + " x " +
                                   std::to_string(height) + " texels does not fit a texture (at most " +
                                   std::to_string(max_dimension) + " texels a side)");
    }
    if (entries.size() != width * height) {
        return Error::InvalidInput("a colour lookup table of " + std::to_string(width) + " x " +
                                   std::to_string(height) + " texels holds " + std::to_string(entries.size()) +
                                   " entries");
    }
    ClutUpload upload;
    upload.width = static_cast<std::uint32_t>(width);
    upload.height = static_cast<std::uint32_t>(height);
    // Rounds up to the next multiple of 256: a width of 1089 texels takes 17424 bytes, padded to
    // 17664.
    const std::uint64_t row = (width * kTexelBytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    upload.bytes_per_row = static_cast<std::uint32_t>(row);
    upload.bytes.assign(row * height, std::byte{0});
    for (std::uint64_t k = 0; k < entries.size(); ++k) {
        const float texel[4] = {entries[k].r, entries[k].g, entries[k].b, 0.0f};
        // With a width of 4 and rows of 256 bytes, entry 5 is row 1, column 1, at byte 256 + 16 =
        // 272.
        std::memcpy(upload.bytes.data() + (k / width) * row + (k % width) * kTexelBytes, texel, sizeof texel);
    }
    return upload;
}

Result<gpu::Texture> make_clut_texture(const Context& context, const Clut& clut) {
    const std::uint64_t n = clut.grid_size;
    // For n = 33 the texture is 1089 x 33 and the table must hold 35937 entries.
    return make_table_texture(context, "CLUT Data Texture", clut.entries, n * n, n);
}

Result<gpu::Texture> make_clut4_channel_to_3_channel_texture(const Context& context,
                                                             const Clut4ChannelTo3Channel& clut) {
    const std::uint64_t g = clut.grid_size;
    // The side grows with the square of the grid, so the dimension limit is reached early: g = 17
    // gives 289 x 289, or 83521 entries.
    return make_table_texture(context, "4 Channel CLUT Data Texture", clut.entries, g * g, g * g);
}

}  // namespace dl
