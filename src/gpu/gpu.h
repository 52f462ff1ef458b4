#pragma once

// The GPU layer: thin RAII wrappers over wgpu-native (the WebGPU C API).
//
// Every wrapper owns one reference to its WebGPU object and releases it when it
// goes; wrappers are move-only, and `clone()` takes another reference to the same
// object. All fallible device operations run inside error scopes and turn every
// GPU error into a `dl::Error`, so an invalid object never reaches the caller and
// no GPU error aborts the process or passes silently.

#include <webgpu/webgpu.h>
#include <webgpu/wgpu.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"

namespace dl::gpu {

// The GPU layer's short name, used as "[wgpu]" at the start of its diagnostic lines.
inline constexpr std::string_view kLayerName = "wgpu";

// ---------------------------------------------------------------------------
// Strings

// A view of a WebGPU string (null data gives "").
std::string_view to_string_view(WGPUStringView s) noexcept;
std::string to_string(WGPUStringView s);
// A WebGPU string viewing `s` (which must outlive the call it is passed to).
inline WGPUStringView string_view(std::string_view s) noexcept { return WGPUStringView{s.data(), s.size()}; }
// The "absent" string (no label, no entry point).
inline WGPUStringView null_string_view() noexcept { return WGPUStringView{nullptr, WGPU_STRLEN}; }

// ---------------------------------------------------------------------------
// Owning handles

template <class Raw, void (*AddRefFn)(Raw), void (*ReleaseFn)(Raw)>
class Object {
public:
    using raw_type = Raw;

    Object() noexcept = default;
    // Takes over one reference to `raw` (which may be null).
    explicit Object(Raw raw) noexcept : raw_(raw) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    Object(Object&& other) noexcept : raw_(other.raw_) { other.raw_ = nullptr; }
    Object& operator=(Object&& other) noexcept {
        if (this != &other) {
            reset();
            raw_ = other.raw_;
            other.raw_ = nullptr;
        }
        return *this;
    }
    ~Object() { reset(); }

    Raw get() const noexcept { return raw_; }
    explicit operator bool() const noexcept { return raw_ != nullptr; }

    // Another reference to the same object.
    Object clone() const noexcept {
        if (raw_) AddRefFn(raw_);
        return Object(raw_);
    }
    // Gives up ownership without releasing.
    Raw release() noexcept {
        Raw r = raw_;
        raw_ = nullptr;
        return r;
    }
    void reset() noexcept {
        if (raw_) ReleaseFn(raw_);
        raw_ = nullptr;
    }

private:
    Raw raw_ = nullptr;
};

using Instance = Object<WGPUInstance, wgpuInstanceAddRef, wgpuInstanceRelease>;
using Queue = Object<WGPUQueue, wgpuQueueAddRef, wgpuQueueRelease>;
using Buffer = Object<WGPUBuffer, wgpuBufferAddRef, wgpuBufferRelease>;
using Texture = Object<WGPUTexture, wgpuTextureAddRef, wgpuTextureRelease>;
using TextureView = Object<WGPUTextureView, wgpuTextureViewAddRef, wgpuTextureViewRelease>;
using Sampler = Object<WGPUSampler, wgpuSamplerAddRef, wgpuSamplerRelease>;
using ShaderModule = Object<WGPUShaderModule, wgpuShaderModuleAddRef, wgpuShaderModuleRelease>;
using RenderPipeline = Object<WGPURenderPipeline, wgpuRenderPipelineAddRef, wgpuRenderPipelineRelease>;
using ComputePipeline = Object<WGPUComputePipeline, wgpuComputePipelineAddRef, wgpuComputePipelineRelease>;
using BindGroupLayout = Object<WGPUBindGroupLayout, wgpuBindGroupLayoutAddRef, wgpuBindGroupLayoutRelease>;
using BindGroup = Object<WGPUBindGroup, wgpuBindGroupAddRef, wgpuBindGroupRelease>;
using PipelineLayout = Object<WGPUPipelineLayout, wgpuPipelineLayoutAddRef, wgpuPipelineLayoutRelease>;
using CommandEncoder = Object<WGPUCommandEncoder, wgpuCommandEncoderAddRef, wgpuCommandEncoderRelease>;
using CommandBuffer = Object<WGPUCommandBuffer, wgpuCommandBufferAddRef, wgpuCommandBufferRelease>;
using RenderPassEncoder = Object<WGPURenderPassEncoder, wgpuRenderPassEncoderAddRef, wgpuRenderPassEncoderRelease>;
using ComputePassEncoder = Object<WGPUComputePassEncoder, wgpuComputePassEncoderAddRef, wgpuComputePassEncoderRelease>;

// A view of `texture` (descriptor null: the whole texture). Not scoped: an invalid
// view is reported when the commands using it are submitted. Device::create_texture_view
// reports it at once.
TextureView create_view(WGPUTexture texture, const WGPUTextureViewDescriptor* descriptor = nullptr);

// A view of one layer of a 2-D (array) texture, as a plain 2-D view.
WGPUTextureViewDescriptor layer_view_descriptor(WGPUTextureFormat format, std::uint32_t layer);

// Bind group entries: a whole buffer, a texture view or a sampler at `binding`; a bind
// group is made from a list of them by Device::create_bind_group.
WGPUBindGroupEntry buffer_entry(std::uint32_t binding, WGPUBuffer buffer, std::uint64_t size) noexcept;
// Any buffer holder with get() (the WGPUBuffer) and size().
template <class B>
    requires requires(const B& b) {
        { b.get() } -> std::convertible_to<WGPUBuffer>;
        { b.size() } -> std::convertible_to<std::uint64_t>;
    }
WGPUBindGroupEntry buffer_entry(std::uint32_t binding, const B& buffer) noexcept {
    return buffer_entry(binding, buffer.get(), buffer.size());
}
WGPUBindGroupEntry texture_entry(std::uint32_t binding, WGPUTextureView view) noexcept;
WGPUBindGroupEntry sampler_entry(std::uint32_t binding, WGPUSampler sampler) noexcept;
// The entry of whatever is bound: a buffer holder, a view, a sampler, or a variant of them.
template <class B>
    requires requires(const B& b) {
        { b.get() } -> std::convertible_to<WGPUBuffer>;
        { b.size() } -> std::convertible_to<std::uint64_t>;
    }
WGPUBindGroupEntry entry(std::uint32_t binding, const B& buffer) noexcept { return buffer_entry(binding, buffer); }
inline WGPUBindGroupEntry entry(std::uint32_t binding, const TextureView& view) noexcept {
    return texture_entry(binding, view.get());
}
inline WGPUBindGroupEntry entry(std::uint32_t binding, const Sampler& sampler) noexcept {
    return sampler_entry(binding, sampler.get());
}
template <class... Resources>
WGPUBindGroupEntry entry(std::uint32_t binding, const std::variant<Resources...>& resource) noexcept {
    return std::visit([binding](const auto& r) { return entry(binding, r); }, resource);
}

// Begins a render pass over one colour attachment, `view`, cleared to `clear` first;
// with a `resolve_target`, the multisampled `view` is resolved into it. `store` says
// whether `view` itself keeps what was drawn.
RenderPassEncoder begin_clearing_render_pass(WGPUCommandEncoder encoder, std::string_view label, WGPUTextureView view,
                                             WGPUTextureView resolve_target = nullptr,
                                             WGPUStoreOp store = WGPUStoreOp_Store,
                                             WGPUColor clear = WGPUColor{0.0, 0.0, 0.0, 0.0});

// ---------------------------------------------------------------------------
// Formats and copy layouts

// The WebGPU name of a format ("rgba8unorm", "rgba16float", "rgba32float", ...), or
// "unknown" for formats without one here.
std::string_view format_name(WGPUTextureFormat format) noexcept;
// Bytes per texel of an uncompressed single-aspect colour format; 0 for other formats.
std::uint32_t bytes_per_pixel(WGPUTextureFormat format) noexcept;

// Rows of texture copies to and from buffers start on multiples of this.
inline constexpr std::uint32_t kCopyBytesPerRowAlignment = 256;
// Buffer sizes and offsets of mapping, writes and copies are multiples of 4.
inline constexpr std::uint64_t kCopyBufferAlignment = 4;
// The size of one upload staging buffer (Device::fill_texture_bands).
inline constexpr std::uint64_t kUploadStagingBytes = std::uint64_t{8} << 20;
// The least size of a read-back staging buffer (Device::visit_bands): bands of up to
// 16 MiB of rows with their 256-byte row padding fit it.
inline constexpr std::uint64_t kReadbackStagingBytes = std::uint64_t{20} << 20;

// `bytes` rounded up to the next multiple of 256.
constexpr std::uint64_t align_bytes_per_row(std::uint64_t bytes) noexcept {
    return (bytes + kCopyBytesPerRowAlignment - 1) / kCopyBytesPerRowAlignment * kCopyBytesPerRowAlignment;
}
constexpr std::uint64_t align_to(std::uint64_t value, std::uint64_t alignment) noexcept {
    return (value + alignment - 1) / alignment * alignment;
}

// How a width x height x layers region of a format lies in a buffer for a copy.
struct CopyLayout {
    std::uint32_t bytes_per_pixel = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t layers = 0;
    std::uint32_t unpadded_bytes_per_row = 0;  // width * bytes_per_pixel
    std::uint32_t padded_bytes_per_row = 0;    // rounded up to 256
    std::uint64_t buffer_size = 0;             // padded_bytes_per_row * height * layers

    WGPUTexelCopyBufferLayout buffer_layout(std::uint64_t offset = 0) const noexcept;
    std::uint64_t tight_size() const noexcept { return std::uint64_t(unpadded_bytes_per_row) * height * layers; }
};
// InvalidInput for a format without a known texel size or a zero-sized region.
Result<CopyLayout> copy_layout(WGPUTextureFormat format, std::uint32_t width, std::uint32_t height,
                               std::uint32_t layers = 1);
// Tight rows (as given to or taken from the caller) to padded rows and back.
std::vector<std::byte> pad_rows(const CopyLayout& layout, std::span<const std::byte> tight);
std::vector<std::byte> strip_row_padding(const CopyLayout& layout, std::span<const std::byte> padded);

// ---------------------------------------------------------------------------
// Adapter

struct AdapterInfo {
    std::string name;         // the adapter (device) name
    std::string driver;       // the driver's name
    std::string driver_info;  // the driver's description (version)
    std::string architecture;
    WGPUBackendType backend = WGPUBackendType_Undefined;
    WGPUAdapterType adapter_type = WGPUAdapterType_Unknown;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;

    bool is_software_renderer() const noexcept { return adapter_type == WGPUAdapterType_CPU; }
};

// Names as the GPU layer gives them ("Vulkan", "Metal"; "CPU", "IntegratedGPU", ...).
std::string_view backend_name(WGPUBackendType backend) noexcept;
std::string_view adapter_type_name(WGPUAdapterType type) noexcept;

// "[wgpu] using backend Vulkan — adapter 'x' (CPU), driver 'y'" (no line break).
std::string adapter_line(const AdapterInfo& info);
// The software-renderer warning for a CPU adapter (no line break); none otherwise.
std::optional<std::string> software_renderer_warning(const AdapterInfo& info);

class Adapter {
public:
    Adapter() = default;
    Adapter(Object<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease> raw, AdapterInfo info, WGPULimits limits)
        : raw_(std::move(raw)), info_(std::move(info)), limits_(limits) {}

    WGPUAdapter get() const noexcept { return raw_.get(); }
    const AdapterInfo& info() const noexcept { return info_; }
    // The adapter's limits (every limit at the highest the adapter offers).
    const WGPULimits& limits() const noexcept { return limits_; }
    Adapter clone() const { return Adapter(raw_.clone(), info_, limits_); }

private:
    Object<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease> raw_;
    AdapterInfo info_;
    WGPULimits limits_ = WGPU_LIMITS_INIT;
};

// An instance of the given backends (all of them by default), with the GPU layer's
// default flags.
Result<Instance> create_instance(WGPUInstanceBackend backends = WGPUInstanceBackend_All);
// High-performance power preference, no forced fallback adapter, no compatible
// surface. None found: GpuNoAdapterFound.
Result<Adapter> request_adapter(const Instance& instance);
// Writes the adapter line (and, for a software renderer, the warning line) to stderr.
void log_adapter_info(const AdapterInfo& info);

// ---------------------------------------------------------------------------
// Device

struct DeviceState;

// Which operation an error scope covered, for the error text ("create_bind_group").
using ScopeLabel = std::string_view;

// The result of a submission, for polling.
using SubmissionIndex = WGPUSubmissionIndex;

class Device {
public:
    Device() noexcept;
    Device(Device&&) noexcept;
    Device& operator=(Device&&) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    WGPUDevice get() const noexcept;
    WGPUQueue queue() const noexcept;
    explicit operator bool() const noexcept { return get() != nullptr; }
    // A number no other device opened by this process has (0: no device). Objects made
    // on a device can be used only with that device; values record it to check.
    std::uint64_t identity() const noexcept;

    // The limits the device was opened with.
    const WGPULimits& limits() const noexcept;
    std::uint32_t max_texture_dimension_2d() const noexcept { return limits().maxTextureDimension2D; }
    std::uint32_t max_uniform_buffers_per_shader_stage() const noexcept {
        return limits().maxUniformBuffersPerShaderStage;
    }
    std::uint64_t max_buffer_size() const noexcept { return limits().maxBufferSize; }

    // Runs `body` inside validation and out-of-memory error scopes and
    // returns the first GPU error it caused as an Error naming `what`. Scoped calls
    // are serialised per device (error scopes are shared by all threads).
    Result<void> scoped(ScopeLabel what, const std::function<void()>& body) const;

    // The device was lost (the text says why); every scoped call then fails.
    std::optional<std::string> lost_reason() const;
    // Errors raised outside any scope since the previous call.
    std::vector<std::string> take_uncaptured_errors() const;

    // Objects. Each fails with an Error instead of returning an invalid object.
    Result<Buffer> create_buffer(std::string_view label, std::uint64_t size, WGPUBufferUsage usage,
                                 bool mapped_at_creation = false) const;
    // A buffer holding `data` (its size rounded up to a multiple of 4, zero-filled).
    Result<Buffer> create_buffer_with_data(std::string_view label, WGPUBufferUsage usage,
                                           std::span<const std::byte> data) const;
    // A buffer of `size` bytes (rounded up as above) that `fill` writes where it is
    // mapped, with no copy in between; bytes it leaves stay zero.
    Result<Buffer> create_buffer_filled(std::string_view label, WGPUBufferUsage usage, std::uint64_t size,
                                        const std::function<void(std::span<std::byte>)>& fill) const;
    Result<Texture> create_texture(const WGPUTextureDescriptor& descriptor) const;
    Result<TextureView> create_texture_view(WGPUTexture texture,
                                            const WGPUTextureViewDescriptor* descriptor = nullptr) const;
    Result<Sampler> create_sampler(const WGPUSamplerDescriptor* descriptor = nullptr) const;
    // WGSL source; a syntax error gives WgslParseError, any other rejection
    // WgslValidationError, each with the source and the compiler's text.
    Result<ShaderModule> create_shader_module(std::string_view wgsl,
                                              std::optional<std::string_view> label = std::nullopt) const;
    Result<RenderPipeline> create_render_pipeline(const WGPURenderPipelineDescriptor& descriptor) const;
    Result<ComputePipeline> create_compute_pipeline(const WGPUComputePipelineDescriptor& descriptor) const;
    Result<BindGroupLayout> bind_group_layout(const RenderPipeline& pipeline, std::uint32_t group) const;
    Result<BindGroupLayout> bind_group_layout(const ComputePipeline& pipeline, std::uint32_t group) const;
    Result<BindGroup> create_bind_group(const WGPUBindGroupDescriptor& descriptor) const;
    // A bind group of `entries` (see buffer_entry and its kin) for `layout`.
    Result<BindGroup> create_bind_group(std::optional<std::string_view> label, WGPUBindGroupLayout layout,
                                        std::span<const WGPUBindGroupEntry> entries) const;
    Result<BindGroup> create_bind_group(std::optional<std::string_view> label, WGPUBindGroupLayout layout,
                                        std::initializer_list<WGPUBindGroupEntry> entries) const {
        return create_bind_group(label, layout, std::span<const WGPUBindGroupEntry>(entries.begin(), entries.size()));
    }
    CommandEncoder create_command_encoder(std::optional<std::string_view> label = std::nullopt) const;

    // Queue writes.
    Result<void> write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const;
    Result<void> write_texture(const WGPUTexelCopyTextureInfo& destination, std::span<const std::byte> data,
                               const WGPUTexelCopyBufferLayout& layout, const WGPUExtent3D& size) const;

    // Finishes the encoder into one command buffer and submits it alone. Commands
    // that fail validation are not submitted and give an Error; so does any error
    // raised outside a scope since the last submission.
    Result<SubmissionIndex> submit(CommandEncoder encoder) const;

    // Polls the device; with `wait`, blocks until the given submission (or all work)
    // is done. Returns whether the queue is empty.
    Result<bool> poll(bool wait, std::optional<SubmissionIndex> submission = std::nullopt) const;

    // How a request to map a buffer was answered: mapped, or refused with the GPU layer's
    // text.
    struct MapAnswer {
        bool mapped = false;
        std::string message;
    };
    // Asks for `size` bytes of `buffer` from `offset` to be mapped in `mode` and waits for
    // the answer however long the work before it takes: polls the device (up to the
    // submission `after`, when given, that last used the buffer) and between polls waits
    // for the answer, which another thread's poll may deliver. Only a failed poll (the
    // device lost) ends the wait first: its error is returned, and the device keeps the
    // buffer until it goes (see `map_pending`). On a refusal the buffer is not mapped.
    Result<MapAnswer> request_map(const Buffer& buffer, WGPUMapMode mode, std::uint64_t offset, std::uint64_t size,
                                  std::optional<SubmissionIndex> after = std::nullopt) const;
    // Whether a mapping request on `buffer` was left unanswered by a lost device: such a
    // buffer must not be kept for reuse.
    bool map_pending(const Buffer& buffer) const;

    // Maps `size` bytes of a MAP_READ buffer from `offset` (offset a multiple of 8,
    // size of 4), waits for the mapping and copies them out.
    Result<std::vector<std::byte>> read_buffer(const Buffer& buffer, std::uint64_t offset, std::uint64_t size) const;

    // Maps `size` bytes of a MAP_READ buffer from `offset` as `read_buffer` does and hands
    // the mapped bytes to `visit` (no copy); unmapped afterwards.
    Result<void> visit_buffer(const Buffer& buffer, std::uint64_t offset, std::uint64_t size,
                              const std::function<Result<void>(std::span<const std::byte>)>& visit) const;
    // Reads mip level 0, layer 0 of a texture back in bands of at most `band_rows` rows,
    // top to bottom, through two kept staging buffers that hold a band with 256-byte aligned
    // rows (the next band is copied into one while `visit` reads the other): `visit` gets
    // the band's first row, its number of rows and its padded rows, mapped until it
    // returns.
    Result<void> visit_texture_bands(
            WGPUTexture texture, std::uint32_t band_rows,
            const std::function<Result<void>(const CopyLayout& layout, std::uint32_t first_row, std::uint32_t rows,
                                             std::span<const std::byte> padded)>& visit) const;
    // The same for an image that comes into being band by band: `fill` records and submits
    // the commands that leave rows [first_row, first_row + rows) of the image (laid out as
    // `layout`) in `destination`, without waiting for them. Band k + 1 is filled before
    // band k is visited, so that the GPU works on the one while `visit` reads the other.
    // With `begin`, each band is first handed to `begin` as soon as it is mapped; then the
    // band before it is visited and unmapped, and the next band filled into its buffer,
    // so that work `begin` starts elsewhere for band k overlaps both the end of band k - 1's
    // and the fill of band k + 1. Once `begin` has succeeded for a band, `visit` is called
    // for it whatever else fails, so that it can wait for what `begin` started before the
    // band is unmapped (a band whose `begin` fails is unmapped without a visit).
    using BandVisitor = std::function<Result<void>(const CopyLayout& layout, std::uint32_t first_row,
                                                   std::uint32_t rows, std::span<const std::byte> padded)>;
    Result<void> visit_bands(const CopyLayout& layout, std::uint32_t band_rows,
                             const std::function<Result<void>(std::uint32_t first_row, std::uint32_t rows,
                                                              const WGPUTexelCopyBufferInfo& destination)>& fill,
                             const BandVisitor& visit, const BandVisitor& begin = {}) const;
    // Makes the staging buffers that uploads and read-backs keep from one to the next (two
    // of each), if they are not there yet. Made together when the device is new, they
    // share its first memory block instead of each holding one of the blocks that later
    // work allocates in.
    Result<void> prepare_staging() const;
    // Writes mip level 0, layer 0 of a texture in bands of rows, top to bottom, through
    // two staging buffers of kUploadStagingBytes that the device keeps from upload to
    // upload (the next band is filled into one while the other is copied): `fill` gets
    // the band's first row, its number of rows and its mapped rows of `bytes_per_row`
    // (a multiple of 256 holding a row), and writes them. Nothing on the GPU allocates
    // more than a band, whatever the texture's size.
    Result<void> fill_texture_bands(WGPUTexture texture, std::uint32_t bytes_per_row,
                                    const std::function<Result<void>(std::uint32_t first_row, std::uint32_t rows,
                                                                     std::span<std::byte> padded)>& fill) const;
    // Copies layers [first_layer, first_layer + layers) of mip level 0 of a texture
    // into a buffer with 256-byte aligned rows, submits, waits and returns the texels
    // with tight rows, layer after layer.
    Result<std::vector<std::byte>> read_texture(WGPUTexture texture, std::uint32_t first_layer = 0,
                                                std::uint32_t layers = 1) const;
    // Writes tight rows of texels into layers [first_layer, first_layer + layers) of
    // mip level 0 (the whole width and height).
    Result<void> write_texture_layers(WGPUTexture texture, std::span<const std::byte> tight,
                                      std::uint32_t first_layer = 0, std::uint32_t layers = 1) const;

    // Opens a device on `adapter` with no optional features and the adapter's own
    // limits as the required limits. Failure: GpuNoDeviceFound.
    static Result<Device> request(const Instance& instance, const Adapter& adapter);

private:
    // `request_map`, with a refusal as an error.
    Result<void> map_and_wait(const Buffer& buffer, WGPUMapMode mode, std::uint64_t offset, std::uint64_t size,
                              std::optional<SubmissionIndex> after) const;
    // Maps `size` bytes of a MAP_READ buffer from `offset` after the work submitted so
    // far, and returns them mapped; the caller unmaps the buffer.
    Result<std::span<const std::byte>> map_for_reading(const Buffer& buffer, std::uint64_t offset,
                                                       std::uint64_t size) const;
    // Maps the first `size` bytes of a MAP_WRITE buffer once the work submitted with it
    // (the submission `after` the last) has run; the caller unmaps the buffer.
    Result<std::span<std::byte>> map_for_writing(const Buffer& buffer, std::uint64_t size,
                                                 std::optional<SubmissionIndex> after) const;

    std::unique_ptr<DeviceState> state_;
};

// ---------------------------------------------------------------------------
// Bring-up

struct GpuSetup {
    Instance instance;
    Adapter adapter;
    Device device;
    // Keeps the instance and adapter shared by the devices open in the process (see
    // open_gpu) on offer while this setup lives.
    std::shared_ptr<const void> shared_adapter;
};

// Instance, adapter (GpuNoAdapterFound), the adapter line on stderr, the adapter's
// limits, and a device opened with them (GpuNoDeviceFound).
//
// The instance and adapter are shared by every setup alive in the process: opening them
// loads the driver and starts the software driver's rasterizer and compute threads and
// its shader cache thread (17 threads on 8 processors; with their stacks and allocator
// arenas about 1.4 GB of address space), where a further device on the open adapter
// starts one thread. They are opened again once every setup that shared them is gone
// (and in a forked child, where the parent's driver threads do not exist).
Result<GpuSetup> open_gpu();

// The address space open_gpu is expected to take now besides the threads it starts (the
// GPU layer's first memory block, and the driver's libraries with a new instance), and the number of threads it starts,
// each with a stack of the process's default size: more when it would open a new instance and adapter than on the
// shared ones. Measured on the software driver (lavapipe); a hardware driver takes less.
struct DeviceFootprint {
    std::uint64_t bytes = 0;
    std::size_t threads = 0;
};
DeviceFootprint device_footprint();

}  // namespace dl::gpu
