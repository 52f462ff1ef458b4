/*
 * Uploads pixels into textures in two ways. Padded rows are written by a callback straight into
 * mapped staging buffers, band by band, with two buffers taking turns so that one can be filled
 * while the other is being copied; tightly packed layers go through write_texture in a single
 * call. The staging buffers are borrowed from a small pool in the device state, which its mutex
 * guards only while buffers are taken or put back, not during mapping or filling.
 */
#include "gpu/gpu.h"

#include <algorithm>
#include <cstring>

#include "gpu/gpu_internal.h"

namespace dl::gpu {

// ---------------------------------------------------------------------------
// Upload

Result<std::span<std::byte>> Device::map_for_writing(const Buffer& buffer, std::uint64_t size,
                                                     std::optional<SubmissionIndex> after) const {
    // An earlier submission that still reads the buffer is passed as `after`, so that its contents
    // are not overwritten before that copy has run.
    DL_TRY(map_and_wait(buffer, WGPUMapMode_Write, 0, size, after));
    void* mapped = wgpuBufferGetMappedRange(buffer.get(), 0, static_cast<size_t>(size));
    if (mapped == nullptr) {
        // The mapping itself succeeded, so it is undone here; callers unmap only when they were
        // given a span.
        wgpuBufferUnmap(buffer.get());
        return Error::InternalUnexpected("WebGPU gave no mapped range");
    }
    return std::span<std::byte>(static_cast<std::byte*>(mapped), static_cast<size_t>(size));
}

// Calls `fill` once per band, from the top row down, with a span of exactly rows * bytes_per_row
// bytes that is valid only during the call. A failure stops the upload, but bands already
// submitted stay in the texture. Success means that every copy has been submitted, not that the
// last ones have run.
Result<void> Device::fill_texture_bands(WGPUTexture texture, std::uint32_t bytes_per_row,
                                        const std::function<Result<void>(std::uint32_t first_row, std::uint32_t rows,
                                                                         std::span<std::byte> padded)>& fill) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    const std::uint32_t width = wgpuTextureGetWidth(texture), height = wgpuTextureGetHeight(texture);
    // WebGPU requires the row pitch of a copy between buffer and texture to be a multiple of 256.
    if (bytes_per_row == 0 || bytes_per_row % 256 != 0)
        return Error::InvalidInput("texture upload rows of " + std::to_string(bytes_per_row) + " bytes");
    // Returning here also keeps height - 1 below from wrapping around.
    if (height == 0) return {};
    // Pooled buffers hold whole bands; a row larger than one gets buffers of its own.
    const bool pooled = bytes_per_row <= kUploadStagingBytes;
    const std::uint32_t band_rows = std::min<std::uint32_t>(
            height, pooled ? static_cast<std::uint32_t>(kUploadStagingBytes / bytes_per_row) : 1);
    // Division rounding up: 600 rows in bands of 256 give 599 / 256 + 1 = 3 bands, the last one of
    // 88 rows.
    const std::uint32_t bands = (height - 1) / band_rows + 1;
    const std::uint64_t buffer_size = pooled ? kUploadStagingBytes : bytes_per_row;

    std::array<Buffer, 2> staging;
    // A texture that fits in one band needs no second buffer.
    const std::uint32_t used = std::min<std::uint32_t>(bands, 2);
    if (pooled) {
        std::lock_guard lock(state_->staging_mutex);
        for (std::uint32_t i = 0; i < used && !state_->upload_staging.empty(); ++i) {
            staging[i] = std::move(state_->upload_staging.back());
            state_->upload_staging.pop_back();
        }
    }
    for (std::uint32_t i = 0; i < used; ++i) {
        if (staging[i]) continue;
        DL_TRY_ASSIGN(staging[i],
                      create_buffer("texture upload", buffer_size, WGPUBufferUsage_MapWrite | WGPUBufferUsage_CopySrc));
    }
    // The buffers go back to the pool however the upload ends (none is left mapped: each
    // is unmapped before a failed fill ends the upload; a copy out of one may still run,
    // and its next mapping waits for it), except one whose mapping a lost device left
    // pending. The pool keeps two.
    struct Return {
        const Device& device;
        std::array<Buffer, 2>& staging;
        bool pooled;
        ~Return() {
            if (!pooled) return;
            std::lock_guard lock(device.state_->staging_mutex);
            for (Buffer& b : staging) {
                // Slots that were not used are empty and skipped; a buffer the pool has no room
                // for is let go with the `staging` array.
                if (!b || device.map_pending(b)) continue;
                if (device.state_->upload_staging.size() < 2) device.state_->upload_staging.push_back(std::move(b));
            }
        }
    } give_back{*this, staging, pooled};

    std::array<std::optional<SubmissionIndex>, 2> last_copy;
    for (std::uint32_t band = 0; band < bands; ++band) {
        const Buffer& buffer = staging[band % 2];
        const std::uint32_t first = band * band_rows;
        const std::uint32_t rows = std::min(band_rows, height - first);
        const std::uint64_t size = std::uint64_t{bytes_per_row} * rows;
        // Mapping waits until the copy out of this buffer two bands ago has run; the band
        // before is being copied meanwhile.
        DL_TRY_ASSIGN(std::span<std::byte> mapped, map_for_writing(buffer, size, last_copy[band % 2]));
        Result<void> filled = fill(first, rows, mapped);
        // WebGPU refuses a submission that uses a mapped buffer, so the unmap comes before the
        // copy; it also comes before the check of `filled`, so that a failed fill leaves nothing
        // mapped.
        wgpuBufferUnmap(buffer.get());
        DL_TRY(filled);
        CommandEncoder encoder = create_command_encoder("texture upload");
        WGPUTexelCopyBufferInfo src = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
        src.buffer = buffer.get();
        src.layout.offset = 0;
        src.layout.bytesPerRow = bytes_per_row;
        src.layout.rowsPerImage = rows;
        WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        dst.texture = texture;
        dst.mipLevel = 0;
        dst.origin = {0, first, 0};
        dst.aspect = WGPUTextureAspect_All;
        WGPUExtent3D extent = {width, rows, 1};
        wgpuCommandEncoderCopyBufferToTexture(encoder.get(), &src, &dst, &extent);
        // Remembered per buffer: band 2 reuses the buffer of band 0 and so waits for the copy of
        // band 0 only.
        DL_TRY_ASSIGN(last_copy[band % 2], submit(std::move(encoder)));
    }
    return {};
}

// Writes whole layers at mip level 0, starting at `first_layer`. The data must be exactly as long
// as the layout computed from the texture's own format and size; a shorter or longer span is
// refused before anything is written.
Result<void> Device::write_texture_layers(WGPUTexture texture, std::span<const std::byte> tight,
                                          std::uint32_t first_layer, std::uint32_t layers) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    DL_TRY_ASSIGN(CopyLayout layout, copy_layout(wgpuTextureGetFormat(texture), wgpuTextureGetWidth(texture),
                                                 wgpuTextureGetHeight(texture), layers));
    if (tight.size() != layout.tight_size()) {
        return Error::InvalidInput("texture write of " + std::to_string(tight.size()) + " bytes, expected " +
                                   std::to_string(layout.tight_size()));
    }
    WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    dst.texture = texture;
    dst.mipLevel = 0;
    dst.origin = {0, 0, first_layer};
    dst.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferLayout data_layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    data_layout.offset = 0;
    // Rows follow each other without padding here, unlike the 256-byte pitch that the staging path
    // needs.
    data_layout.bytesPerRow = layout.unpadded_bytes_per_row;
    data_layout.rowsPerImage = layout.height;
    WGPUExtent3D extent = {layout.width, layout.height, layers};
    return write_texture(dst, tight, data_layout, extent);
}

}  // namespace dl::gpu
