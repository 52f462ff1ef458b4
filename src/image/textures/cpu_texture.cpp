#include "image/textures/cpu_texture.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "image/textures/tracked_buffer.h"
#include "image/shaders/pipeline_builders.h"
#include "image/shaders/shader_params.h"
#include "gpu/pipeline_cache.h"

namespace dl {

// ---------------------------------------------------------------------------
// Half floats

std::uint16_t float_to_half(float value) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t abs = bits & 0x7fffffffu;
    if (abs >= 0x7f800000u) {  // infinity or NaN (a NaN keeps a mantissa bit)
        return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u | ((abs >> 13) & 0x3ffu) : 0));
    }
    if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past 65504
    if (abs < 0x38800000u) {
        // Subnormal or zero: shift the full mantissa into place, rounding to nearest even.
        if (abs < 0x33000000u) return sign;  // below half the smallest subnormal
        const std::uint32_t exponent = abs >> 23;
        const std::uint32_t mantissa = (abs & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126 - exponent;  // 14 + (113 - exponent)
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = ((abs >> 23) - 112) << 10 | ((abs >> 13) & 0x3ffu);
    const std::uint32_t rest = abs & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

// ---------------------------------------------------------------------------
// CPU textures

std::vector<std::uint8_t> CPUTexture::to_bytes() const {
    // The pixels are stored as their channels in native order: one copy of each row, then
    // each wide channel turned big-endian in place (the same bytes as every pixel's
    // write_bytes).
    std::vector<std::uint8_t> out;
    std::visit(
            [&](const auto& rows) {
                using P = typename std::decay_t<decltype(rows)>::Pixel;
                const std::size_t row_bytes = std::size_t(rows.width) * sizeof(P);
                out.resize(row_bytes * rows.height);
                for (std::uint32_t y = 0; y < rows.height && row_bytes > 0; ++y) {
                    std::memcpy(out.data() + y * row_bytes, rows.row(y), row_bytes);
                }
                constexpr std::size_t channel = std::is_same_v<P, PixelRGBAF32> ? 4
                                                : std::is_same_v<P, PixelRGBU16> || std::is_same_v<P, PixelRGBAU16> ||
                                                                std::is_same_v<P, PixelRGBAF16>
                                                        ? 2
                                                        : 1;
                if constexpr (channel > 1 && std::endian::native == std::endian::little) {
                    for (std::size_t i = 0; i < out.size(); i += channel) {
                        std::reverse(out.begin() + i, out.begin() + i + channel);
                    }
                }
            },
            view());
    return out;
}

Result<CPUTextureFormat> readback_pixel_format(WGPUTextureFormat format) {
    switch (format) {
        case WGPUTextureFormat_RGBA8Unorm: return CPUTextureFormat::RGBAU8;
        case WGPUTextureFormat_RGBA32Float: return CPUTextureFormat::RGBAF32;
        case WGPUTextureFormat_RGBA16Float: return CPUTextureFormat::RGBAF16;
        default: return Error::UnsupportedTextureFormat();
    }
}

Result<ReadbackLayout> readback_layout(std::uint32_t bytes_per_pixel, std::uint32_t width, std::uint32_t height,
                                       std::uint64_t max_buffer_size) {
    ReadbackLayout layout;
    layout.unpadded_bytes_per_row = std::uint64_t(width) * bytes_per_pixel;
    layout.padded_bytes_per_row = gpu::align_bytes_per_row(layout.unpadded_bytes_per_row);
    layout.buffer_size = layout.padded_bytes_per_row * height;
    if (layout.buffer_size > max_buffer_size) return Error::BufferTooLarge(max_buffer_size, layout.buffer_size);
    return layout;
}

namespace {

// Rows of `P` copied out of a view of padded rows: a pixel is a plain aggregate of its
// channels in the order and widths the GPU stores them, so the mapped rows hold pixels
// and each row is appended straight from there (one copy, without filling the result
// with zeros first).
template <class P>
CPUTexture::Pixels rows_from(const PixelRowsView<P>& view) {
    static_assert(std::is_trivially_copyable_v<P> && std::is_aggregate_v<P>);
    PixelRows<P> rows;
    rows.width = view.width;
    rows.height = view.height;
    rows.pixels.reserve(std::size_t(view.width) * view.height);
    const std::uint32_t rows_at_once = view.stride == view.width ? view.height : 1;
    for (std::uint32_t y = 0; y < view.height; y += rows_at_once) {
        const P* first = view.row(y);
        rows.pixels.insert(rows.pixels.end(), first, first + std::size_t(view.width) * rows_at_once);
    }
    return CPUTexture::Pixels(std::move(rows));
}

// The key of the Context's cache under which its kept readback buffers live (never
// evicted; computation hashes are 64-bit, so a key with high bits set cannot collide).
constexpr u128 kReadbackBuffersKey = (u128(0x726561646261636bull) << 64) | 0x62756666ull;  // "readback" "buff"

// Staging buffers of finished readbacks, kept for the next readbacks of the Context. A
// new buffer's memory is brought in page by page by the first copy into it (16 MB take
// 4096 page faults, several milliseconds on a software adapter, and whether the memory
// comes back from an earlier buffer depends on what the process did before); a kept one
// is in place. At most kMaxKept buffers and kMaxKeptBytes are kept, the oldest going
// first.
class ReadbackBuffers {
public:
    static constexpr std::size_t kMaxKept = 4;
    static constexpr std::uint64_t kMaxKeptBytes = std::uint64_t{64} << 20;

    // The smallest kept buffer of at least `size` bytes and at most twice that; none
    // when no kept buffer fits.
    TrackedBuffer take(std::uint64_t size) {
        std::lock_guard lock(mutex_);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            const std::uint64_t s = it->size();
            if (s < size || s / 2 > size) continue;
            if (best == kept_.end() || s < best->size()) best = it;
        }
        if (best == kept_.end()) return {};
        TrackedBuffer taken = std::move(*best);
        kept_.erase(best);
        return taken;
    }

    // Keeps an unmapped buffer that no pending command uses any more.
    void keep(TrackedBuffer buffer) {
        if (!buffer || buffer.size() > kMaxKeptBytes) return;
        std::vector<TrackedBuffer> dropped;  // released after the lock
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(buffer));
        std::uint64_t bytes = 0;
        for (const TrackedBuffer& b : kept_) bytes += b.size();
        while (kept_.size() > kMaxKept || bytes > kMaxKeptBytes) {
            bytes -= kept_.front().size();
            dropped.push_back(std::move(kept_.front()));
            kept_.erase(kept_.begin());
        }
    }

private:
    std::mutex mutex_;
    std::vector<TrackedBuffer> kept_;  // the most recently kept last
};

Result<std::shared_ptr<ReadbackBuffers>> readback_buffers(const Context& context) {
    static std::mutex creating;  // two first readbacks of a Context make one store
    std::lock_guard lock(creating);
    DL_TRY_ASSIGN(std::shared_ptr<ReadbackBuffers> found, context.cache().get<ReadbackBuffers>(kReadbackBuffersKey));
    if (found) return found;
    auto made = std::make_shared<ReadbackBuffers>();
    DL_TRY(context.cache().insert(kReadbackBuffersKey, made, CacheLifetime::Permanent));
    return made;
}

// The mapped rows lent as they are: rows padded to 256 bytes hold a whole number of
// pixels of every readback format.
template <class P>
CPUPixelsView mapped_view(const std::uint8_t* mapped, const ReadbackLayout& layout, std::uint32_t width,
                          std::uint32_t height) {
    return PixelRowsView<P>{width, height, std::size_t(layout.padded_bytes_per_row / sizeof(P)),
                            reinterpret_cast<const P*>(mapped)};
}

}  // namespace

struct CPUTexture::Mapping {
    Mapping(TrackedBuffer mapped, std::shared_ptr<ReadbackBuffers> store)
        : buffer(std::move(mapped)), kept(std::move(store)) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    // Unmapped, the buffer is kept for later readbacks.
    ~Mapping() {
        wgpuBufferUnmap(buffer.get());
        kept->keep(std::move(buffer));
    }

    TrackedBuffer buffer;
    std::shared_ptr<ReadbackBuffers> kept;
    CPUPixelsView view;
    // The rows copied out, made on the first `pixels()`.
    mutable std::once_flag copy_once;
    mutable Pixels copied;
};

const CPUTexture::Pixels& CPUTexture::pixels() const {
    if (!mapping_) return pixels_;
    std::call_once(mapping_->copy_once, [&] {
        mapping_->copied = std::visit([](const auto& rows) { return rows_from(rows); }, mapping_->view);
    });
    return mapping_->copied;
}

// Copies the first layer of `texture` into a readback buffer and returns it mapped.
Result<std::shared_ptr<CPUTexture::Mapping>> CPUTexture::map_readback(const Context& context,
                                                                      const TextureHandle& texture) {
    DL_TRY_ASSIGN(CPUTextureFormat format, readback_pixel_format(texture.format()));
    DL_TRY_ASSIGN(std::optional<SharedTexture> ready, readback_ready(context, texture, format));
    const SharedTexture converted = std::move(ready).value_or(nullptr);
    const TextureHandle& source = converted ? *converted : texture;
    if (converted) format = CPUTextureFormat::RGBAF32;

    const gpu::Device& device = context.device();
    const std::uint32_t width = source.width();
    const std::uint32_t height = source.height();
    static_assert(sizeof(PixelRGBAU8) == 4 && sizeof(PixelRGBAF16) == 8 && sizeof(PixelRGBAF32) == 16);
    const std::uint32_t bpp = format == CPUTextureFormat::RGBAU8 ? 4 : format == CPUTextureFormat::RGBAF16 ? 8 : 16;
    DL_TRY_ASSIGN(ReadbackLayout layout, readback_layout(bpp, width, height, device.max_buffer_size()));

    DL_TRY_ASSIGN(std::shared_ptr<ReadbackBuffers> kept, readback_buffers(context));
    TrackedBuffer buffer = kept->take(layout.buffer_size);
    if (!buffer) {
        DL_TRY_ASSIGN(gpu::Buffer raw, device.create_buffer("Readback Buffer", layout.buffer_size,
                                                            WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst));
        buffer = TrackedBuffer(std::move(raw), "Readback Buffer", __FILE__, __LINE__);
    }

    gpu::CommandEncoder encoder = device.create_command_encoder("Texture to Buffer Encoder");
    WGPUTexelCopyTextureInfo from = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    from.texture = source.texture();
    from.mipLevel = 0;
    from.origin = {0, 0, 0};
    from.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo to = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    to.buffer = buffer.get();
    to.layout.offset = 0;
    to.layout.bytesPerRow = static_cast<std::uint32_t>(layout.padded_bytes_per_row);
    to.layout.rowsPerImage = height;
    // One layer: the buffer holds one.
    const WGPUExtent3D extent{width, height, 1};
    DL_TRY(device.scoped("readback copy",
                         [&] { wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &from, &to, &extent); }));
    DL_TRY_ASSIGN(gpu::SubmissionIndex index, device.submit(std::move(encoder)));

    // Waited for until it is answered: a poll fails only with the device lost.
    Result<gpu::Device::MapAnswer> answer =
            device.request_map(buffer.buffer(), WGPUMapMode_Read, 0, layout.buffer_size, index);
    if (!answer.ok()) {
        return Error::InternalUnexpected(std::string(gpu::kLayerName) +
                                         " device poll error: " + answer.error().to_string());
    }
    if (!answer->mapped) {
        return Error::InternalUnexpected("buffer map failed during texture readback: " + answer->message);
    }
    const void* range = wgpuBufferGetConstMappedRange(buffer.get(), 0, static_cast<std::size_t>(layout.buffer_size));
    if (range == nullptr) {
        wgpuBufferUnmap(buffer.get());
        return Error::InternalUnexpected("failed to get mapped buffer range: the buffer gave no mapped range");
    }
    const auto* bytes = static_cast<const std::uint8_t*>(range);
    auto mapping = std::make_shared<Mapping>(std::move(buffer), std::move(kept));
    mapping->view = format == CPUTextureFormat::RGBAU8    ? mapped_view<PixelRGBAU8>(bytes, layout, width, height)
                    : format == CPUTextureFormat::RGBAF16 ? mapped_view<PixelRGBAF16>(bytes, layout, width, height)
                                                          : mapped_view<PixelRGBAF32>(bytes, layout, width, height);
    return mapping;
}

Result<CPUTexture> CPUTexture::read_from_gpu(const Context& context, const TextureHandle& texture) {
    DL_TRY_ASSIGN(std::shared_ptr<Mapping> mapping, map_readback(context, texture));
    const CPUPixelsView view = mapping->view;
    return CPUTexture(std::shared_ptr<const Mapping>(std::move(mapping)), view);
}

Result<void> CPUTexture::visit_from_gpu(const Context& context, const TextureHandle& texture,
                                        const std::function<void(const CPUPixelsView&)>& visit) {
    DL_TRY_ASSIGN(std::shared_ptr<Mapping> mapping, map_readback(context, texture));
    visit(mapping->view);
    return {};  // unmapped and kept here
}

Task<Result<CPUTexture>> CPUTexture::from_gpu(Context context, SharedTexture texture) {
    if (!texture) co_return Error::NullPointer();
    co_return read_from_gpu(context, *texture);
}

// ---------------------------------------------------------------------------
// Conversion before readback

Result<std::optional<SharedTexture>> readback_ready(const Context& context, const TextureHandle& texture,
                                                    CPUTextureFormat pixel_format) {
    if (pixel_format != CPUTextureFormat::RGBAF16 || context.adapter().info().backend != WGPUBackendType_OpenGL) {
        return std::optional<SharedTexture>();
    }
    DL_TRY_ASSIGN(SharedTexture converted, convert_for_readback(context, texture));
    return std::optional<SharedTexture>(std::move(converted));
}

Result<SharedTexture> convert_for_readback(const Context& context, const TextureHandle& texture) {
    const gpu::Device& device = context.device();
    DL_TRY_ASSIGN(TextureHandle made, context.get_texture_exact(texture.width(), texture.height(), 1,
                                                                WGPUTextureFormat_RGBA32Float, TextureKind::Render(1)));
    SharedTexture target = share_texture(std::move(made));
    DL_TRY_ASSIGN(RenderPipelineCache::Pipeline pipeline,
                  context.render_pipeline_cache().get_or_create(
                          IncludeWGSLKeyable{std::string(kReadbackConvertPipelineKey)},
                          [&] { return pipelines::readback_convert_render_pipeline(device); }));

    WGPUTextureViewDescriptor source_desc = gpu::layer_view_descriptor(texture.format(), 0);
    DL_TRY_ASSIGN(gpu::TextureView source_view, device.create_texture_view(texture.texture(), &source_desc));
    DL_TRY_ASSIGN(gpu::BindGroupLayout layout, device.bind_group_layout(*pipeline, 0));
    DL_TRY_ASSIGN(gpu::BindGroup group, device.create_bind_group("readback convert bind group", layout.get(),
                                                                 {gpu::texture_entry(0, source_view.get())}));
    DL_TRY_ASSIGN(gpu::TextureView target_view, device.create_texture_view(target->texture()));

    gpu::CommandEncoder encoder = device.create_command_encoder("readback convert encoder");
    DL_TRY(device.scoped("readback convert pass", [&] {
        gpu::RenderPassEncoder pass =
                gpu::begin_clearing_render_pass(encoder.get(), "readback convert pass", target_view.get());
        wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline->get());
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        wgpuRenderPassEncoderEnd(pass.get());
    }));
    DL_TRY(device.submit(std::move(encoder)));
    return target;
}

}  // namespace dl
