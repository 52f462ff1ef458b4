/*
 * Describes texture views and formats and converts pixel data between tightly packed rows and the
 * padded rows that WebGPU buffer copies require. A format's texel size feeds copy_layout, which
 * checks the dimensions and derives the row strides and buffer size. That layout then drives
 * pad_rows on the way to the GPU, strip_row_padding on the way back, and the buffer layout handed
 * to the copy command. All of them place a texture's layers directly one after another, so the
 * same layout must be used for the copy and for the conversion.
 */
#include "gpu/gpu.h"

#include <algorithm>
#include <cstring>

#include "gpu/gpu_internal.h"

namespace dl::gpu {

// ---------------------------------------------------------------------------
// Views

TextureView create_view(WGPUTexture texture, const WGPUTextureViewDescriptor* descriptor) {
    return TextureView(wgpuTextureCreateView(texture, descriptor));
}

// Returns an open pass with a single colour attachment; the caller has to end it before finishing
// the encoder. The attachment and descriptor are locals, read while the pass is begun. A null
// resolve_target means that nothing is resolved, and store decides whether the contents of view
// itself are kept.
RenderPassEncoder begin_clearing_render_pass(WGPUCommandEncoder encoder, std::string_view label, WGPUTextureView view,
                                             WGPUTextureView resolve_target, WGPUStoreOp store, WGPUColor clear) {
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = view;
    attachment.resolveTarget = resolve_target;
    attachment.loadOp = WGPULoadOp_Clear;
    attachment.storeOp = store;
    attachment.clearValue = clear;
    WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    desc.label = string_view(label);
    desc.colorAttachmentCount = 1;
    desc.colorAttachments = &attachment;
    return RenderPassEncoder(wgpuCommandEncoderBeginRenderPass(encoder, &desc));
}

// Describes exactly one layer at mip level 0. The dimension is set to 2D explicitly so that a
// layer of an array texture is seen as a plain 2D texture and not as an array of one.
WGPUTextureViewDescriptor layer_view_descriptor(WGPUTextureFormat format, std::uint32_t layer) {
    WGPUTextureViewDescriptor d = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
    d.format = format;
    d.dimension = WGPUTextureViewDimension_2D;
    d.baseMipLevel = 0;
    d.mipLevelCount = 1;
    d.baseArrayLayer = layer;
    d.arrayLayerCount = 1;
    d.aspect = WGPUTextureAspect_All;
    return d;
}

// ---------------------------------------------------------------------------
// Formats

std::string_view format_name(WGPUTextureFormat format) noexcept {
    // The names follow WebGPU's own spelling. They are string literals, so the returned views stay
    // valid for the life of the program.
    switch (format) {
        case WGPUTextureFormat_R8Unorm: return "r8unorm";
        case WGPUTextureFormat_R8Snorm: return "r8snorm";
        case WGPUTextureFormat_R8Uint: return "r8uint";
        case WGPUTextureFormat_R8Sint: return "r8sint";
        case WGPUTextureFormat_R16Uint: return "r16uint";
        case WGPUTextureFormat_R16Sint: return "r16sint";
        case WGPUTextureFormat_R16Float: return "r16float";
        case WGPUTextureFormat_RG8Unorm: return "rg8unorm";
        case WGPUTextureFormat_RG8Snorm: return "rg8snorm";
        case WGPUTextureFormat_RG8Uint: return "rg8uint";
        case WGPUTextureFormat_RG8Sint: return "rg8sint";
        case WGPUTextureFormat_R32Float: return "r32float";
        case WGPUTextureFormat_R32Uint: return "r32uint";
        case WGPUTextureFormat_R32Sint: return "r32sint";
        case WGPUTextureFormat_RG16Uint: return "rg16uint";
        case WGPUTextureFormat_RG16Sint: return "rg16sint";
        case WGPUTextureFormat_RG16Float: return "rg16float";
        case WGPUTextureFormat_RGBA8Unorm: return "rgba8unorm";
        case WGPUTextureFormat_RGBA8UnormSrgb: return "rgba8unorm-srgb";
        case WGPUTextureFormat_RGBA8Snorm: return "rgba8snorm";
        case WGPUTextureFormat_RGBA8Uint: return "rgba8uint";
        case WGPUTextureFormat_RGBA8Sint: return "rgba8sint";
        case WGPUTextureFormat_BGRA8Unorm: return "bgra8unorm";
        case WGPUTextureFormat_BGRA8UnormSrgb: return "bgra8unorm-srgb";
        case WGPUTextureFormat_RGB10A2Uint: return "rgb10a2uint";
        case WGPUTextureFormat_RGB10A2Unorm: return "rgb10a2unorm";
        case WGPUTextureFormat_RG11B10Ufloat: return "rg11b10ufloat";
        case WGPUTextureFormat_RG32Float: return "rg32float";
        case WGPUTextureFormat_RG32Uint: return "rg32uint";
        case WGPUTextureFormat_RG32Sint: return "rg32sint";
        case WGPUTextureFormat_RGBA16Uint: return "rgba16uint";
        case WGPUTextureFormat_RGBA16Sint: return "rgba16sint";
        case WGPUTextureFormat_RGBA16Float: return "rgba16float";
        case WGPUTextureFormat_RGBA32Float: return "rgba32float";
        case WGPUTextureFormat_RGBA32Uint: return "rgba32uint";
        case WGPUTextureFormat_RGBA32Sint: return "rgba32sint";
        default: return "unknown";
    }
}

// Covers the same formats as format_name; one added there needs a size here too, or copy_layout
// will refuse it. 0 means that no size is known.
std::uint32_t bytes_per_pixel(WGPUTextureFormat format) noexcept {
    switch (format) {
        case WGPUTextureFormat_R8Unorm:
        case WGPUTextureFormat_R8Snorm:
        case WGPUTextureFormat_R8Uint:
        case WGPUTextureFormat_R8Sint: return 1;
        case WGPUTextureFormat_R16Uint:
        case WGPUTextureFormat_R16Sint:
        case WGPUTextureFormat_R16Float:
        case WGPUTextureFormat_RG8Unorm:
        case WGPUTextureFormat_RG8Snorm:
        case WGPUTextureFormat_RG8Uint:
        case WGPUTextureFormat_RG8Sint: return 2;
        case WGPUTextureFormat_R32Float:
        case WGPUTextureFormat_R32Uint:
        case WGPUTextureFormat_R32Sint:
        case WGPUTextureFormat_RG16Uint:
        case WGPUTextureFormat_RG16Sint:
        case WGPUTextureFormat_RG16Float:
        case WGPUTextureFormat_RGBA8Unorm:
        case WGPUTextureFormat_RGBA8UnormSrgb:
        case WGPUTextureFormat_RGBA8Snorm:
        case WGPUTextureFormat_RGBA8Uint:
        case WGPUTextureFormat_RGBA8Sint:
        case WGPUTextureFormat_BGRA8Unorm:
        case WGPUTextureFormat_BGRA8UnormSrgb:
        // Packed formats share 32 bits between unequal channels: 10 + 10 + 10 + 2 here, and 11 +
        // 11 + 10 for RG11B10Ufloat.
        case WGPUTextureFormat_RGB10A2Uint:
        case WGPUTextureFormat_RGB10A2Unorm:
        case WGPUTextureFormat_RG11B10Ufloat: return 4;
        case WGPUTextureFormat_RG32Float:
        case WGPUTextureFormat_RG32Uint:
        case WGPUTextureFormat_RG32Sint:
        case WGPUTextureFormat_RGBA16Uint:
        case WGPUTextureFormat_RGBA16Sint:
        case WGPUTextureFormat_RGBA16Float: return 8;
        case WGPUTextureFormat_RGBA32Float:
        case WGPUTextureFormat_RGBA32Uint:
        case WGPUTextureFormat_RGBA32Sint: return 16;
        default: return 0;
    }
}

WGPUTexelCopyBufferLayout CopyLayout::buffer_layout(std::uint64_t offset) const noexcept {
    WGPUTexelCopyBufferLayout l = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    l.offset = offset;
    l.bytesPerRow = padded_bytes_per_row;
    // One image is exactly height rows, so layer k starts at offset + k * padded_bytes_per_row *
    // height, which is where pad_rows puts it.
    l.rowsPerImage = height;
    return l;
}

// Works out the strides for a copy of whole layers. With WebGPU's 256-byte row alignment, an
// RGBA8Unorm texture of 100 x 50 with 2 layers has rows of 100 * 4 = 400 bytes, padded to 512, and
// a buffer of 512 * 50 * 2 = 51200 bytes.
Result<CopyLayout> copy_layout(WGPUTextureFormat format, std::uint32_t width, std::uint32_t height,
                               std::uint32_t layers) {
    const std::uint32_t bpp = bytes_per_pixel(format);
    if (bpp == 0) {
        return Error::InvalidInput("no texel size known for texture format " + std::string(format_name(format)));
    }
    if (width == 0 || height == 0 || layers == 0) {
        return Error::InvalidInput("texture copy of zero size: " + std::to_string(width) + " x " +
                                   std::to_string(height) + " x " + std::to_string(layers));
    }
    // Computed in 64 bits, because a 32-bit width times up to 16 bytes per texel can exceed 32
    // bits.
    const std::uint64_t unpadded = std::uint64_t(width) * bpp;
    const std::uint64_t padded = align_bytes_per_row(unpadded);
    // The stride field of a WebGPU copy is 32 bits wide. Padding never shortens a row, so this
    // check covers both narrowing casts below.
    if (padded > UINT32_MAX) return Error::InvalidInput("texture row too long for a copy");
    CopyLayout l;
    l.bytes_per_pixel = bpp;
    l.width = width;
    l.height = height;
    l.layers = layers;
    l.unpadded_bytes_per_row = static_cast<std::uint32_t>(unpadded);
    l.padded_bytes_per_row = static_cast<std::uint32_t>(padded);
    // The last row is counted with its padding too, which lets pad_rows treat every row alike.
    l.buffer_size = padded * height * layers;
    return l;
}

// Spreads tight rows out to the padded stride. The buffer starts zeroed, so the padding, and any
// rows that the input is too short to fill, stay zero.
std::vector<std::byte> pad_rows(const CopyLayout& layout, std::span<const std::byte> tight) {
    std::vector<std::byte> out(layout.buffer_size);
    const std::uint64_t rows = std::uint64_t(layout.height) * layout.layers;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t src = r * layout.unpadded_bytes_per_row;
        // Must come before the subtraction below, which would wrap around for a row starting past
        // the end of the input.
        if (src >= tight.size()) break;
        // A partial last row is copied as far as it goes. With 400-byte rows and 1000 bytes of
        // input, row 2 starts at 800 and gets 200 bytes; row 3 would start at 1200 and ends the
        // loop.
        const std::uint64_t n = std::min<std::uint64_t>(layout.unpadded_bytes_per_row, tight.size() - src);
        std::memcpy(out.data() + r * layout.padded_bytes_per_row, tight.data() + src, n);
    }
    return out;
}

// The inverse of pad_rows: reads at the padded stride and writes at the tight one, leaving missing
// rows zero.
std::vector<std::byte> strip_row_padding(const CopyLayout& layout, std::span<const std::byte> padded) {
    std::vector<std::byte> out(layout.tight_size());
    const std::uint64_t rows = std::uint64_t(layout.height) * layout.layers;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t src = r * layout.padded_bytes_per_row;
        if (src >= padded.size()) break;
        // Only the pixel bytes of a row are needed, so input that ends without the last row's
        // padding still yields a full row. With a stride of 512 and 50 rows of 400 bytes, 49 * 512
        // + 400 = 25488 bytes suffice.
        const std::uint64_t n = std::min<std::uint64_t>(layout.unpadded_bytes_per_row, padded.size() - src);
        std::memcpy(out.data() + r * layout.unpadded_bytes_per_row, padded.data() + src, n);
    }
    return out;
}

}  // namespace dl::gpu
