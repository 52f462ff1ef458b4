/*
 * Copies buffers and textures back from the GPU to the CPU through mappable staging buffers.
 * Whole-buffer reads go through visit_buffer, which checks the range, maps it, hands the bytes to
 * a callback and unmaps. Large textures go through visit_bands, which cuts the rows into bands and
 * alternates two staging buffers, so that the GPU fills one while the CPU reads the other. The
 * staging buffers come from the pool in the device's state, under readback_mutex, and go back to
 * it when the read-back ends. A mapped span is valid until its buffer is unmapped, so callbacks
 * must copy what they want to keep.
 */
#include "gpu/gpu.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "gpu/gpu_internal.h"

namespace dl::gpu {

namespace {

// The size a new read-back staging buffer is made with for bands of `band_size` bytes:
// at least kReadbackStagingBytes, and beyond it the least of the sizes 1, 1.25, 1.5 and
// 1.75 times a power of two that holds the band, so that slightly larger bands later fit
// it too. Only the part a band uses is ever touched.
std::uint64_t readback_staging_size(std::uint64_t band_size) {
    // Bands this small share one size, so a kept buffer fits whichever of them comes next.
    if (band_size <= kReadbackStagingBytes) return kReadbackStagingBytes;
    // Ends with step below band_size and twice step at or above it, counting in MiB from 1. For a
    // band of 9 MiB, step stops at 8 MiB, because 16 is no longer below 9.
    std::uint64_t step = std::uint64_t{1} << 20;
    while (step * 2 < band_size) step *= 2;
    // Five tries at most, as the fifth is twice step. With step at 8 MiB a 9 MiB band tries 8,
    // then takes 10; a band of exactly 8 MiB starts from step 4 and ends at 8.
    for (std::uint64_t size = step;; size += step / 4) {
        if (size >= band_size) return size;
    }
}

// Keeps the two largest buffers of `spare`; the others are released.
void keep_largest_readback_staging(std::vector<Buffer>& spare) {
    // Largest first, so that cutting the tail drops the smallest. The caller must hold
    // readback_mutex.
    std::sort(spare.begin(), spare.end(),
              [](const Buffer& a, const Buffer& b) { return wgpuBufferGetSize(a.get()) > wgpuBufferGetSize(b.get()); });
    if (spare.size() > 2) spare.resize(2);
}

}  // namespace

// Tops both pools up to two buffers each, so that the first read-back or upload finds its staging
// memory made. Calling it again costs nothing while the pools are full. When a creation fails, the
// buffers made before it stay in their pool.
Result<void> Device::prepare_staging() const {
    if (!state_) return no_device();
    {
        // Held in a block of its own, so that the two pool locks are never held together here.
        std::lock_guard lock(state_->readback_mutex);
        while (state_->readback_spare.size() < 2) {
            DL_TRY_ASSIGN(Buffer buffer, create_buffer("texture readback", kReadbackStagingBytes,
                                                       WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst));
            state_->readback_spare.push_back(std::move(buffer));
        }
    }
    std::lock_guard lock(state_->staging_mutex);
    while (state_->upload_staging.size() < 2) {
        DL_TRY_ASSIGN(Buffer buffer, create_buffer("texture upload", kUploadStagingBytes,
                                                   WGPUBufferUsage_MapWrite | WGPUBufferUsage_CopySrc));
        state_->upload_staging.push_back(std::move(buffer));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Read-back

Result<std::vector<std::byte>> Device::read_buffer(const Buffer& buffer, std::uint64_t offset,
                                                   std::uint64_t size) const {
    std::vector<std::byte> out;
    // The copy has to be made inside the callback: the mapped bytes are gone once visit_buffer
    // unmaps the buffer.
    DL_TRY(visit_buffer(buffer, offset, size, [&](std::span<const std::byte> mapped) -> Result<void> {
        out.assign(mapped.begin(), mapped.end());
        return {};
    }));
    return out;
}

// On success the buffer is left mapped, and the caller must unmap it before a submission may use
// it again. On failure there is nothing for the caller to unmap.
Result<std::span<const std::byte>> Device::map_for_reading(const Buffer& buffer, std::uint64_t offset,
                                                           std::uint64_t size) const {
    // Writes made through the queue (and the contents of buffers mapped at creation)
    // reach the buffer with the next submission: flush them first.
    DL_TRY(scoped("read_buffer", [&] { (void)wgpuQueueSubmitForIndex(queue(), 0, nullptr); }));

    // No submission is named, so the first poll just looks, and the later ones wait for whatever
    // has been submitted so far.
    DL_TRY(map_and_wait(buffer, WGPUMapMode_Read, offset, size, std::nullopt));
    const void* mapped =
            wgpuBufferGetConstMappedRange(buffer.get(), static_cast<size_t>(offset), static_cast<size_t>(size));
    if (mapped == nullptr) {
        wgpuBufferUnmap(buffer.get());
        return Error::InternalUnexpected("WebGPU gave no mapped range");
    }
    return std::span<const std::byte>(static_cast<const std::byte*>(mapped), static_cast<size_t>(size));
}

Result<void> Device::visit_buffer(const Buffer& buffer, std::uint64_t offset, std::uint64_t size,
                                  const std::function<Result<void>(std::span<const std::byte>)>& visit) const {
    if (!state_) return no_device();
    if (!buffer) return Error::NullPointer();
    // Checked here so that the caller gets a plain input error in place of a validation error from
    // the mapping.
    if ((wgpuBufferGetUsage(buffer.get()) & WGPUBufferUsage_MapRead) == 0) {
        return Error::InvalidInput("buffer read back without MAP_READ usage");
    }
    const std::uint64_t total = wgpuBufferGetSize(buffer.get());
    // Mapping needs an offset in multiples of 8 and a size in multiples of 4. The end is tested by
    // subtraction because a sum could wrap: offset 8 with size 2^64 - 4 adds up to 4, yet is
    // refused here. Testing offset against total first keeps the subtraction from wrapping.
    if (offset % 8 != 0 || size % 4 != 0 || offset > total || size > total - offset) {
        return Error::InvalidInput("buffer read back of " + std::to_string(size) + " bytes at " +
                                   std::to_string(offset) + " from a buffer of " + std::to_string(total));
    }
    // The visitor still runs once, with an empty span, and nothing is mapped.
    if (size == 0) return visit({});
    DL_TRY_ASSIGN(std::span<const std::byte> mapped, map_for_reading(buffer, offset, size));
    // The result is held back until the buffer is unmapped, so that a failing visitor does not
    // leave it mapped.
    Result<void> visited = visit(mapped);
    wgpuBufferUnmap(buffer.get());
    return visited;
}

// Reads mip level 0 of the first layer. It supplies visit_bands with a fill step that copies one
// band of rows from the texture into the staging buffer it is given.
Result<void> Device::visit_texture_bands(
        WGPUTexture texture, std::uint32_t band_rows,
        const std::function<Result<void>(const CopyLayout& layout, std::uint32_t first_row, std::uint32_t rows,
                                         std::span<const std::byte> padded)>& visit) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    DL_TRY_ASSIGN(CopyLayout layout, copy_layout(wgpuTextureGetFormat(texture), wgpuTextureGetWidth(texture),
                                                 wgpuTextureGetHeight(texture), 1));
    return visit_bands(
            layout, band_rows,
            [&](std::uint32_t first_row, std::uint32_t rows,
                const WGPUTexelCopyBufferInfo& destination) -> Result<void> {
                CommandEncoder encoder = create_command_encoder("texture readback");
                WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
                src.texture = texture;
                src.mipLevel = 0;
                // The band's first row is the y origin; z stays 0 for the first layer.
                src.origin = {0, first_row, 0};
                src.aspect = WGPUTextureAspect_All;
                WGPUExtent3D extent = {layout.width, rows, 1};
                wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &destination, &extent);
                // Submitted without waiting for the copy to end: the mapping in visit_bands waits
                // for it, and the CPU can visit another band meanwhile.
                DL_TRY(submit(std::move(encoder)));
                return {};
            },
            visit);
}

// Band k always uses staging buffer k % 2. A band's buffer must be unmapped before the band two
// further on is filled into it, which fixes the order of the steps in both loops below.
Result<void> Device::visit_bands(const CopyLayout& layout, std::uint32_t band_rows,
                                 const std::function<Result<void>(std::uint32_t first_row, std::uint32_t rows,
                                                                  const WGPUTexelCopyBufferInfo& destination)>& fill,
                                 const BandVisitor& visit, const BandVisitor& begin) const {
    if (!state_) return no_device();
    // Also needed by the clamp below, whose upper bound must not be less than 1.
    if (layout.height == 0) return {};
    band_rows = std::clamp<std::uint32_t>(band_rows, 1, layout.height);
    // Division rounded up without a sum that could overflow: 1000 rows in bands of 300 give 999 /
    // 300 + 1 = 4 bands.
    const std::uint32_t bands = (layout.height - 1) / band_rows + 1;
    // Widened before the multiplication, as the product may not fit in 32 bits.
    const std::uint64_t band_size = std::uint64_t{layout.padded_bytes_per_row} * band_rows;
    std::array<Buffer, 2> staging;
    // A read-back of a single band takes one buffer and leaves the second slot empty.
    const std::uint32_t used = std::min<std::uint32_t>(bands, 2);
    {
        // The smallest kept buffers that hold a band. Kept buffers too small for it are
        // released before new ones are made, so that the memory they held can take them.
        std::lock_guard lock(state_->readback_mutex);
        std::vector<Buffer>& spare = state_->readback_spare;
        // Smallest first, so that the first buffer that fits is also the smallest that does;
        // erasing keeps this order for the second search.
        std::sort(spare.begin(), spare.end(), [](const Buffer& a, const Buffer& b) {
            return wgpuBufferGetSize(a.get()) < wgpuBufferGetSize(b.get());
        });
        for (std::uint32_t i = 0; i < used; ++i) {
            auto fits = std::find_if(spare.begin(), spare.end(),
                                     [&](const Buffer& b) { return wgpuBufferGetSize(b.get()) >= band_size; });
            if (fits == spare.end()) break;
            staging[i] = std::move(*fits);
            spare.erase(fits);
        }
        // The last slot is empty only if a search failed, and then what is left in the pool is too
        // small for a band.
        if (!staging[used - 1]) spare.clear();
    }
    // Made after the pool's lock is released, so that other read-backs need not wait for the
    // creation.
    for (std::uint32_t i = 0; i < used; ++i) {
        if (staging[i]) continue;
        DL_TRY_ASSIGN(staging[i], create_buffer("texture readback", readback_staging_size(band_size),
                                                WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst));
    }
    // Unmapped again whichever way the read-back ends (a copy into them may still run: a
    // later mapping waits for it): the two largest are kept for the next one. A buffer
    // whose mapping a lost device left pending is not.
    struct KeepStaging {
        // Declared after `staging`, so its destructor runs while the buffers are still there. It
        // takes readback_mutex and then, in map_pending, unanswered_mutex: code that needs both
        // must take them in that order.
        const Device& device;
        std::array<Buffer, 2>& staging;
        ~KeepStaging() {
            std::lock_guard lock(device.state_->readback_mutex);
            for (Buffer& b : staging) {
                if (b && !device.map_pending(b)) device.state_->readback_spare.push_back(std::move(b));
            }
            keep_largest_readback_staging(device.state_->readback_spare);
        }
    } keep{*this, staging};
    // The last band may be shorter: with 1000 rows in bands of 300, band 3 has min(300, 1000 -
    // 900) = 100 rows.
    auto rows_of = [&](std::uint32_t band) { return std::min(band_rows, layout.height - band * band_rows); };
    auto fill_band = [&](std::uint32_t band) -> Result<void> {
        WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
        dst.buffer = staging[band % 2].get();
        dst.layout = layout.buffer_layout();
        // The buffer holds this band alone, so the image height is the band's and not the
        // texture's.
        dst.layout.rowsPerImage = rows_of(band);
        return fill(band * band_rows, rows_of(band), dst);
    };
    // Band 0 is filled ahead of either loop; from then on each turn maps its own band and fills
    // the next.
    DL_TRY(fill_band(0));
    if (begin) {
        // Band k is begun as soon as it is mapped, then band k - 1 visited (what was begun
        // for it ends while band k's work goes on) and unmapped, then band k + 1 filled
        // into the buffer that held band k - 1.
        struct Open {
            std::uint32_t band;
            std::span<const std::byte> padded;
        };
        std::optional<Open> open;  // the band begun and not yet visited, with its mapped rows
        // Visits the open band, if there is one, and unmaps it whatever the visitor answers.
        // Calling it with nothing open does nothing, so the failure path can call it freely.
        auto close = [&]() -> Result<void> {
            if (!open) return {};
            const auto [band, padded] = *open;
            Result<void> visited = visit(layout, band * band_rows, rows_of(band), padded);
            wgpuBufferUnmap(staging[band % 2].get());
            open.reset();
            return visited;
        };
        // With three bands: begin 0, fill 1; begin 1, visit 0, fill 2; begin 2, visit 1; then
        // visit 2 after the loop. Both buffers are mapped at once between a band's begin and the
        // visit of the one before it.
        for (std::uint32_t band = 0; band < bands; ++band) {
            const std::uint32_t rows = rows_of(band);
            Result<std::span<const std::byte>> padded =
                    map_for_reading(staging[band % 2], 0, std::uint64_t{layout.padded_bytes_per_row} * rows);
            Result<void> begun = padded.ok() ? begin(layout, band * band_rows, rows, *padded) : padded.error();
            // A band whose begin failed never becomes the open one, so close would not unmap it.
            if (!begun.ok() && padded.ok()) wgpuBufferUnmap(staging[band % 2].get());
            // Runs even when this band could not be begun, so that the band before it, already
            // begun, still gets its visit.
            Result<void> closed = close();
            if (begun.ok()) open = Open{band, *padded};
            Result<void> filled = begun.ok() && closed.ok() && band + 1 < bands ? fill_band(band + 1) : Result<void>{};
            if (!begun.ok() || !closed.ok() || !filled.ok()) {
                // A band begun in this turn is visited before the error is returned, so no begun
                // band is left without its visit. The earliest failure of the turn is the one
                // reported.
                Result<void> last = close();
                DL_TRY(begun);
                DL_TRY(closed);
                DL_TRY(filled);
                return last;
            }
        }
        return close();
    }
    for (std::uint32_t band = 0; band < bands; ++band) {
        const Buffer& buffer = staging[band % 2];
        const std::uint32_t rows = rows_of(band);
        DL_TRY_ASSIGN(std::span<const std::byte> padded,
                      map_for_reading(buffer, 0, std::uint64_t{layout.padded_bytes_per_row} * rows));
        // The next band is filled while this one is visited.
        Result<void> filled = band + 1 < bands ? fill_band(band + 1) : Result<void>{};
        // Skipped when the next fill failed, as the read-back is lost by then; the buffer is
        // unmapped in either case before an error is returned.
        Result<void> visited = filled.ok() ? visit(layout, band * band_rows, rows, padded) : Result<void>{};
        wgpuBufferUnmap(buffer.get());
        DL_TRY(filled);
        DL_TRY(visited);
    }
    return {};
}

// Reads whole layers at mip level 0 in one copy, through a staging buffer made for this call and
// not taken from the pool. The result holds the rows without their padding.
Result<std::vector<std::byte>> Device::read_texture(WGPUTexture texture, std::uint32_t first_layer,
                                                    std::uint32_t layers) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    const std::uint32_t total_layers = wgpuTextureGetDepthOrArrayLayers(texture);
    // Compared by subtraction so that no sum can wrap: with 6 layers, 3 from layer 4 are refused
    // because 3 > 6 - 4.
    if (layers == 0 || first_layer >= total_layers || layers > total_layers - first_layer) {
        return Error::InvalidInput("texture read back of layers " + std::to_string(first_layer) + "+" +
                                   std::to_string(layers) + " from a texture of " + std::to_string(total_layers));
    }
    DL_TRY_ASSIGN(CopyLayout layout, copy_layout(wgpuTextureGetFormat(texture), wgpuTextureGetWidth(texture),
                                                 wgpuTextureGetHeight(texture), layers));
    DL_TRY_ASSIGN(Buffer staging, create_buffer("texture readback", layout.buffer_size,
                                                WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst));
    CommandEncoder encoder = create_command_encoder("texture readback");
    WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    src.texture = texture;
    src.mipLevel = 0;
    src.origin = {0, 0, first_layer};
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    dst.buffer = staging.get();
    dst.layout = layout.buffer_layout();
    WGPUExtent3D extent = {layout.width, layout.height, layers};
    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
    DL_TRY_ASSIGN(SubmissionIndex index, submit(std::move(encoder)));
    // Waits for this copy alone; later submissions may go on running.
    DL_TRY(poll(true, index));
    // The rows go straight from the mapped buffer into the result: one copy.
    std::vector<std::byte> tight;
    DL_TRY(visit_buffer(staging, 0, layout.buffer_size, [&](std::span<const std::byte> padded) -> Result<void> {
        tight = strip_row_padding(layout, padded);
        return {};
    }));
    return tight;
}

}  // namespace dl::gpu
