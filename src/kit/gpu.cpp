/*
 * Opens a WebGPU device through wgpu-native and turns its callback-driven C interface into
 * blocking calls that return a Result. open_gpu() goes from instance to adapter to
 * Device::request(), whose DeviceState then holds the queue, the limits, the recorded errors and
 * the reusable staging buffers. Object creation and queue writes run inside error scopes, which
 * turn a GPU complaint into the failing call's own error; errors raised outside a scope are
 * collected and reported by the next submit(). Asynchronous requests are finished by pumping
 * events in a bounded loop. Texture bands travel through two staging buffers used in turn, so the
 * GPU copies one band while the caller handles another.
 */
#include "kit/gpu.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <utility>

namespace dl::gpu {

// ---------------------------------------------------------------------------
// Strings

std::string_view to_string_view(WGPUStringView s) noexcept {
    // A null pointer gives an empty view whatever the length says. WGPU_STRLEN marks a
    // NUL-terminated string, whose length has to be measured.
    if (s.data == nullptr) return {};
    if (s.length == WGPU_STRLEN) return std::string_view(s.data);
    return std::string_view(s.data, s.length);
}

std::string to_string(WGPUStringView s) { return std::string(to_string_view(s)); }

namespace {

// Keeps "no label" apart from a label that is present but empty.
WGPUStringView optional_label(const std::optional<std::string_view>& label) {
    return label ? string_view(*label) : null_string_view();
}

// Returns a view into the caller's characters, so the source must outlive it. For "  ab \n", b is
// 2 and e is 3, which gives the two characters "ab"; a string of blanks gives an empty view.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The GPU layer's messages read "Validation Error\n\nCaused by:\n  In wgpuX\n    <text>":
// keep the text after the line naming the entry point.
std::string clean_message(std::string_view message) {
    std::string_view m = message;
    auto in = m.find("\n  In wgpu");
    if (in != std::string_view::npos) {
        // The search starts one past the match because the match itself begins with a newline,
        // which would otherwise be found again. "Validation Error\n\nCaused by:\n  In wgpuX\n
        // bad size" is thus cut down to "bad size" after trimming.
        auto eol = m.find('\n', in + 1);
        m = eol == std::string_view::npos ? std::string_view{} : m.substr(eol + 1);
    }
    m = trim(m);
    // When nothing follows the entry-point line, the whole message is better than an empty error
    // text.
    if (m.empty()) m = trim(message);
    return std::string(m);
}

std::string_view error_type_name(WGPUErrorType type) {
    switch (type) {
        case WGPUErrorType_Validation: return "validation";
        case WGPUErrorType_OutOfMemory: return "out-of-memory";
        case WGPUErrorType_Internal: return "internal";
        default: return "unknown";
    }
}

// What one error scope caught; the type NoError stands for a scope that caught nothing.
struct ScopeError {
    WGPUErrorType type = WGPUErrorType_NoError;
    std::string message;
};

// Builds a text such as "WebGPU validation error in create_buffer: ..." and then picks the error
// kind. The text is searched as well as the type, since an allocation failure can arrive typed as
// a validation error and callers must still see it as out of memory.
Error scope_error_to_error(ScopeLabel what, const ScopeError& e) {
    std::string text = "WebGPU ";
    text += error_type_name(e.type);
    text += " error in ";
    text += what;
    text += ": ";
    text += clean_message(e.message);
    // The driver's own out-of-memory reports (wgpu-native gives a failed allocation of a
    // texture or buffer as a validation error with this text).
    if (e.type == WGPUErrorType_OutOfMemory || text.find("Not enough memory left") != std::string::npos) {
        return Error::OutOfMemory(std::move(text));
    }
    return Error::InternalUnexpected(std::move(text));
}

void process_events(WGPUInstance instance) {
    if (instance) wgpuInstanceProcessEvents(instance);
}

}  // namespace

// ---------------------------------------------------------------------------
// Views

TextureView create_view(WGPUTexture texture, const WGPUTextureViewDescriptor* descriptor) {
    // Opens no error scope of its own, unlike Device::create_texture_view(). A mistake lands in
    // whatever scope the caller has open, or else in the uncaptured errors that the next submit()
    // reports.
    return TextureView(wgpuTextureCreateView(texture, descriptor));
}

// The clear load op discards the view's earlier content. With a null resolve_target nothing is
// resolved; with a multisampled view and a resolve target, the caller may choose a store op that
// drops the samples once they are resolved.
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

// Selects one mip level and one array layer and presents them as a plain 2D texture, so a single
// layer of an array can be drawn to or sampled by code that expects no array.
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
    // Covers the same formats as bytes_per_pixel(). A format added here alone has a name but is
    // still refused by copy_layout().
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

// Zero means that no size is known, for example for depth or block-compressed formats.
// copy_layout() turns that zero into an error, so the buffer arithmetic there does not run with
// it.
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

// Describes the padded rows, as copies between buffers and textures require. Queue writes may use
// tight rows, and write_texture_layers() fills in its own layout for that.
WGPUTexelCopyBufferLayout CopyLayout::buffer_layout(std::uint64_t offset) const noexcept {
    WGPUTexelCopyBufferLayout l = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    l.offset = offset;
    l.bytesPerRow = padded_bytes_per_row;
    l.rowsPerImage = height;
    return l;
}

// Works out the row stride and buffer size of a copy. An rgba8unorm texture of 100 x 3 with 2
// layers has tight rows of 400 bytes, padded to 512 by WebGPU's 256-byte rule, and so a buffer of
// 512 * 3 * 2 = 3072 bytes.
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
    // Computed in 64 bits because a large width times 16 bytes per pixel can pass the 32-bit
    // range.
    const std::uint64_t unpadded = std::uint64_t(width) * bpp;
    const std::uint64_t padded = align_bytes_per_row(unpadded);
    // The padded length is the larger of the two, so this one check makes both narrowing casts
    // below lossless.
    if (padded > UINT32_MAX) return Error::InvalidInput("texture row too long for a copy");
    CopyLayout l;
    l.bytes_per_pixel = bpp;
    l.width = width;
    l.height = height;
    l.layers = layers;
    l.unpadded_bytes_per_row = static_cast<std::uint32_t>(unpadded);
    l.padded_bytes_per_row = static_cast<std::uint32_t>(padded);
    // The last row's padding is counted too, which lets pad_rows() and strip_row_padding() treat
    // every row with the same stride.
    l.buffer_size = padded * height * layers;
    return l;
}

std::vector<std::byte> pad_rows(const CopyLayout& layout, std::span<const std::byte> tight) {
    // The vector starts as zeros, so the padding, and rows missing from a short input, read as
    // zero.
    std::vector<std::byte> out(layout.buffer_size);
    const std::uint64_t rows = std::uint64_t(layout.height) * layout.layers;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t src = r * layout.unpadded_bytes_per_row;
        if (src >= tight.size()) break;
        // A short input may end inside a row. With 400-byte rows and 900 bytes given, row 2 starts
        // at 800 and copies the last 100 bytes, and row 3 ends the loop.
        const std::uint64_t n = std::min<std::uint64_t>(layout.unpadded_bytes_per_row, tight.size() - src);
        std::memcpy(out.data() + r * layout.padded_bytes_per_row, tight.data() + src, n);
    }
    return out;
}

// The inverse of pad_rows(): with rows of 400 bytes padded to 512, row 1 is read at 512 and stored
// at 400. Bytes that a short input does not cover stay zero.
std::vector<std::byte> strip_row_padding(const CopyLayout& layout, std::span<const std::byte> padded) {
    std::vector<std::byte> out(layout.tight_size());
    const std::uint64_t rows = std::uint64_t(layout.height) * layout.layers;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t src = r * layout.padded_bytes_per_row;
        if (src >= padded.size()) break;
        const std::uint64_t n = std::min<std::uint64_t>(layout.unpadded_bytes_per_row, padded.size() - src);
        std::memcpy(out.data() + r * layout.unpadded_bytes_per_row, padded.data() + src, n);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Adapter

std::string_view backend_name(WGPUBackendType backend) noexcept {
    switch (backend) {
        case WGPUBackendType_Undefined: return "Undefined";
        case WGPUBackendType_Null: return "Null";
        case WGPUBackendType_WebGPU: return "WebGPU";
        case WGPUBackendType_D3D11: return "D3D11";
        case WGPUBackendType_D3D12: return "D3D12";
        case WGPUBackendType_Metal: return "Metal";
        case WGPUBackendType_Vulkan: return "Vulkan";
        case WGPUBackendType_OpenGL: return "OpenGL";
        case WGPUBackendType_OpenGLES: return "OpenGLES";
        default: return "Unknown";
    }
}

// Types without a case here, including ones the GPU layer may add, are reported as Unknown.
std::string_view adapter_type_name(WGPUAdapterType type) noexcept {
    switch (type) {
        case WGPUAdapterType_DiscreteGPU: return "DiscreteGPU";
        case WGPUAdapterType_IntegratedGPU: return "IntegratedGPU";
        case WGPUAdapterType_CPU: return "CPU";
        default: return "Unknown";
    }
}

std::string adapter_line(const AdapterInfo& info) {
    std::string line = "[";
    line += kLayerName;
    line += "] using backend ";
    line += backend_name(info.backend);
    line += " \xE2\x80\x94 adapter '";  // em dash
    line += info.name;
    line += "' (";
    line += adapter_type_name(info.adapter_type);
    line += "), driver '";
    line += info.driver;
    line += "'";
    return line;
}

std::optional<std::string> software_renderer_warning(const AdapterInfo& info) {
    if (!info.is_software_renderer()) return std::nullopt;
    std::string line = "[";
    line += kLayerName;
    line += "] WARNING: selected adapter '";
    line += info.name;
    line += "' is a CPU/software renderer -- GPU-accelerated rendering is not available in this environment";
    return line;
}

void log_adapter_info(const AdapterInfo& info) {
    std::string out = adapter_line(info) + "\n";
    // The line and its warning are joined and written in one call, so output from another thread
    // does not land between them.
    if (auto warning = software_renderer_warning(info)) out += *warning + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// The choice of backends is a wgpu-native extension, passed as a struct chained to the standard
// descriptor. The chained struct is a local and has to live until wgpuCreateInstance returns. A
// failed creation is reported as having found no adapter.
Result<Instance> create_instance(WGPUInstanceBackend backends) {
    WGPUInstanceExtras extras = {};
    extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
    extras.backends = backends;
    WGPUInstanceDescriptor descriptor = WGPU_INSTANCE_DESCRIPTOR_INIT;
    descriptor.nextInChain = &extras.chain;
    Instance instance(wgpuCreateInstance(&descriptor));
    if (!instance) return Error::GpuNoAdapterFound();
    return instance;
}

namespace {

// The done flag is kept apart from the handle because a refused request also finishes, with a null
// adapter.
struct AdapterRequest {
    bool done = false;
    WGPUAdapter adapter = nullptr;
};

// Copies the strings out before wgpuAdapterInfoFreeMembers frees the memory they point into. If
// the query fails, the fields keep their defaults.
AdapterInfo read_adapter_info(WGPUAdapter adapter) {
    AdapterInfo info;
    WGPUAdapterInfo raw = WGPU_ADAPTER_INFO_INIT;
    if (wgpuAdapterGetInfo(adapter, &raw) == WGPUStatus_Success) {
        // wgpu-native reports the driver's name as the vendor and its version text
        // as the description.
        info.name = to_string(raw.device);
        info.driver = to_string(raw.vendor);
        info.driver_info = to_string(raw.description);
        info.architecture = to_string(raw.architecture);
        info.backend = raw.backendType;
        info.adapter_type = raw.adapterType;
        info.vendor_id = raw.vendorID;
        info.device_id = raw.deviceID;
        wgpuAdapterInfoFreeMembers(raw);
    }
    // The log line prints driver, so when no driver name was reported the version text takes its
    // place.
    if (info.driver.empty()) info.driver = info.driver_info;
    return info;
}

}  // namespace

// Asks for a high-performance adapter and waits for the answer. No compatible surface is named, so
// the adapter is not tied to presenting in a window.
Result<Adapter> request_adapter(const Instance& instance) {
    if (!instance) return Error::GpuNoAdapterFound();
    WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
    options.powerPreference = WGPUPowerPreference_HighPerformance;
    options.forceFallbackAdapter = 0;
    options.compatibleSurface = nullptr;

    // The request's state outlives this call if the callback never comes.
    auto* request = new AdapterRequest();
    WGPURequestAdapterCallbackInfo cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
    // This mode lets the callback run from wgpuInstanceProcessEvents, which the loop below keeps
    // calling on this thread.
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* u1, void*) {
        auto* r = static_cast<AdapterRequest*>(u1);
        r->adapter = status == WGPURequestAdapterStatus_Success ? adapter : nullptr;
        r->done = true;
    };
    cb.userdata1 = request;
    wgpuInstanceRequestAdapter(instance.get(), &options, cb);
    // The bound is a number of turns, not a time, so a request that is never answered ends in an
    // error and not in a hang.
    for (int i = 0; i < 1000 && !request->done; ++i) process_events(instance.get());
    if (!request->done) return Error::GpuNoAdapterFound();  // the request is left to the GPU layer
    // The handle moves into its owning wrapper before the request is deleted, so the early returns
    // below need no release of their own.
    Object<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease> adapter(request->adapter);
    delete request;
    if (!adapter) return Error::GpuNoAdapterFound();

    AdapterInfo info = read_adapter_info(adapter.get());
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (wgpuAdapterGetLimits(adapter.get(), &limits) != WGPUStatus_Success) return Error::GpuNoAdapterFound();
    // These limits are stored in the Adapter and later passed back as a device's required limits,
    // so they carry no chained pointer along.
    limits.nextInChain = nullptr;
    return Adapter(std::move(adapter), std::move(info), limits);
}

// ---------------------------------------------------------------------------
// Device

using RawDevice = Object<WGPUDevice, wgpuDeviceAddRef, wgpuDeviceRelease>;

// Everything a Device owns. It lives on the heap because the device's callbacks keep its raw
// address, which must stay the same while the Device around it is moved.
struct DeviceState {
    // A reference of the state's own, so events can be processed for as long as the device lives,
    // whatever the caller does with its Instance.
    Instance instance;
    RawDevice device;
    Queue queue;
    WGPULimits limits = WGPU_LIMITS_INIT;
    // Open devices are numbered from 1; Device::identity() gives 0 when there is no state.
    std::uint64_t identity = 0;

    // Error scopes are one stack per device shared by every thread: a scoped call
    // holds this for its whole run so that its scopes catch its own errors only.
    mutable std::recursive_mutex scope_mutex;

    // Guards the two error fields below, which callbacks may write from another thread. It is not
    // recursive, so it must not be held while calling into the GPU layer.
    mutable std::mutex errors_mutex;
    std::vector<std::string> uncaptured;  // texts of errors raised outside a scope
    std::optional<std::string> lost;

    // Read-back staging buffers of finished read-backs, kept for the next ones so that
    // each does not map fresh memory: at most two.
    mutable std::mutex readback_mutex;
    mutable std::vector<Buffer> readback_spare;

    // Upload staging buffers of kUploadStagingBytes (MAP_WRITE | COPY_SRC) kept for the
    // next upload, so that uploads reuse memory the driver has already touched.
    mutable std::mutex staging_mutex;
    mutable std::vector<Buffer> upload_staging;

    // Members are destroyed in reverse order of declaration, which would take the mutexes and
    // error lists away before the device. Releasing the device by hand first means a callback that
    // fires during its release still finds them alive.
    ~DeviceState() {
        readback_spare.clear();
        upload_staging.clear();
        // The callbacks point at this state: let the device go first.
        queue.reset();
        device.reset();
    }

    void record_uncaptured(WGPUErrorType type, std::string_view message) {
        std::lock_guard lock(errors_mutex);
        // At most 64 texts are kept, so a fault repeated each frame cannot grow the list without
        // bound. The earliest ones stay, and submit() reports the first.
        if (uncaptured.size() < 64) {
            uncaptured.push_back("WebGPU " + std::string(error_type_name(type)) + " error: " + clean_message(message));
        }
    }
    void record_lost(WGPUDeviceLostReason reason, std::string_view message) {
        // These two reasons belong to ordinary teardown and do not count as a loss.
        if (reason == WGPUDeviceLostReason_CallbackCancelled || reason == WGPUDeviceLostReason_Destroyed) return;
        std::lock_guard lock(errors_mutex);
        // The first reason stands. A blank message is replaced with a text so that the error built
        // from it still says something.
        if (!lost) lost = message.empty() ? std::string("unknown reason") : std::string(message);
    }
};

namespace {
// Static, so that Device::limits() can return a reference even when there is no state to refer to.
const WGPULimits& default_limits() {
    static const WGPULimits limits = WGPU_LIMITS_INIT;
    return limits;
}

Error no_device() { return Error::InternalUnexpected("WebGPU device is not open"); }
}  // namespace

// Defined here because destroying state_ needs the complete DeviceState, which the header does not
// have.
Device::Device() noexcept = default;
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

// A Device that was default-constructed or moved from has no state. The four accessors then give
// null, zero or default limits, so they may be called on it.
WGPUDevice Device::get() const noexcept { return state_ ? state_->device.get() : nullptr; }
WGPUQueue Device::queue() const noexcept { return state_ ? state_->queue.get() : nullptr; }
std::uint64_t Device::identity() const noexcept { return state_ ? state_->identity : 0; }
const WGPULimits& Device::limits() const noexcept { return state_ ? state_->limits : default_limits(); }

// Opens the device and builds its state. The state is allocated before the request because both
// error callbacks need its address in the descriptor.
Result<Device> Device::request(const Instance& instance, const Adapter& adapter) {
    if (!instance || !adapter.get()) return Error::GpuNoDeviceFound();
    auto state = std::make_unique<DeviceState>();
    state->instance = instance.clone();

    // WebGPU grants just the default limits unless more are asked for, so everything the adapter
    // supports is requested.
    WGPULimits required = adapter.limits();
    required.nextInChain = nullptr;

    WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
    desc.label = null_string_view();
    desc.requiredFeatureCount = 0;
    desc.requiredFeatures = nullptr;
    desc.requiredLimits = &required;
    // A loss may be reported at any moment and on another thread, which is why record_lost() takes
    // errors_mutex.
    desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    desc.deviceLostCallbackInfo.callback = [](WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message,
                                              void* u1, void*) {
        static_cast<DeviceState*>(u1)->record_lost(reason, to_string_view(message));
    };
    // The address stays valid when the unique_ptr is moved into the Device below, since the object
    // itself does not move.
    desc.deviceLostCallbackInfo.userdata1 = state.get();
    desc.uncapturedErrorCallbackInfo.callback = [](WGPUDevice const*, WGPUErrorType type, WGPUStringView message,
                                                   void* u1, void*) {
        static_cast<DeviceState*>(u1)->record_uncaptured(type, to_string_view(message));
    };
    desc.uncapturedErrorCallbackInfo.userdata1 = state.get();

    struct DeviceRequest {
        bool done = false;
        WGPUDevice device = nullptr;
    };
    auto* request = new DeviceRequest();
    WGPURequestDeviceCallbackInfo cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView, void* u1, void*) {
        auto* r = static_cast<DeviceRequest*>(u1);
        r->device = status == WGPURequestDeviceStatus_Success ? device : nullptr;
        r->done = true;
    };
    cb.userdata1 = request;
    wgpuAdapterRequestDevice(adapter.get(), &desc, cb);
    for (int i = 0; i < 1000 && !request->done; ++i) process_events(instance.get());
    if (!request->done) {
        // Leave the request (and the state its callbacks point at) to the GPU layer.
        (void)state.release();
        return Error::GpuNoDeviceFound();
    }
    // From here the state owns the device, so a later return releases it through ~DeviceState.
    state->device = RawDevice(request->device);
    delete request;
    if (!state->device) return Error::GpuNoDeviceFound();

    state->queue = Queue(wgpuDeviceGetQueue(state->device.get()));
    WGPULimits limits = WGPU_LIMITS_INIT;
    // An undefined texture limit means the call did not fill the struct in. The requested limits
    // serve instead, because a granted device supports at least those.
    if (wgpuDeviceGetLimits(state->device.get(), &limits) == WGPUStatus_Success &&
        limits.maxTextureDimension2D != WGPU_LIMIT_U32_UNDEFINED) {
        limits.nextInChain = nullptr;
        state->limits = limits;
    } else {
        state->limits = required;
    }
    // Shared by all devices of the process. Relaxed order is enough, since the numbers just have
    // to differ and no other data is published through them.
    static std::atomic<std::uint64_t> next_identity{1};
    state->identity = next_identity.fetch_add(1, std::memory_order_relaxed);
    Device device;
    device.state_ = std::move(state);
    return device;
}

// Returns a copy made under the lock, because the lost callback may be writing the text at the
// same time.
std::optional<std::string> Device::lost_reason() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->errors_mutex);
    return state_->lost;
}

std::vector<std::string> Device::take_uncaptured_errors() const {
    if (!state_) return {};
    std::lock_guard lock(state_->errors_mutex);
    // Reading and emptying happen in one step under the lock, so each recorded error is handed out
    // once.
    return std::exchange(state_->uncaptured, {});
}

namespace {

// Runs `body` inside validation and out-of-memory scopes; gives the first
// error they caught, if any.
Result<std::optional<ScopeError>> run_in_scopes(const DeviceState* state, const std::function<void()>& body) {
    // The path that scoped() and create_shader_module() share. A closed or lost device is refused
    // before the body runs; an error caught by a scope is returned after it ran.
    if (state == nullptr || !state->device) return no_device();
    {
        // The block ends this lock before the body starts: the uncaptured-error callback takes the
        // same mutex, and holding it here could deadlock.
        std::lock_guard lock(state->errors_mutex);
        if (state->lost) return Error::InternalUnexpected("WebGPU device lost: " + *state->lost);
    }
    WGPUDevice device = state->device.get();
    // The mutex is recursive, so a body may make another scoped call on the same thread. That
    // inner call pushes and pops its own pair, and the stack stays balanced.
    std::lock_guard lock(state->scope_mutex);
    // This GPU layer knows no internal-error filter: internal errors reach the
    // uncaptured-error callback and surface at the next submission.
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_OutOfMemory);
    // Scopes form a stack, so the validation scope, pushed last, is popped first. If both scopes
    // caught something, the validation error is the one returned.
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_Validation);
    // The body has to return normally. Leaving by an exception would skip the pops and leave both
    // scopes on the device's stack, where they would swallow later errors.
    body();

    struct PopState {
        bool done = false;
        ScopeError error;
    };
    std::optional<ScopeError> first;
    // Both scopes are popped even when the first already gave an error, so that none stays behind
    // on the shared stack.
    for (int i = 0; i < 2; ++i) {
        // Popping answers at once in this GPU layer; the state is kept on the heap
        // in case an answer were to come later.
        auto* pop = new PopState();
        WGPUPopErrorScopeCallbackInfo cb = WGPU_POP_ERROR_SCOPE_CALLBACK_INFO_INIT;
        cb.mode = WGPUCallbackMode_AllowProcessEvents;
        cb.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u1, void*) {
            auto* p = static_cast<PopState*>(u1);
            if (status == WGPUPopErrorScopeStatus_Success) {
                p->error.type = type;
                p->error.message = to_string(message);
            }
            p->done = true;
        };
        cb.userdata1 = pop;
        wgpuDevicePopErrorScope(device, cb);
        for (int k = 0; k < 100 && !pop->done; ++k) process_events(state->instance.get());
        if (!pop->done) {
            // An unanswered scope counts as an error, since success cannot be known. It does not
            // replace an error found before it.
            if (!first) first = ScopeError{WGPUErrorType_Unknown, "the error scope was never answered"};
            continue;  // left to the callback, which may still come
        }
        if (!first && pop->error.type != WGPUErrorType_NoError) first = std::move(pop->error);
        delete pop;
    }
    return first;
}

}  // namespace

// Names the failing operation in the error text. The creating methods below keep the new handle in
// a local, so when this fails they return and the handle is released with the local.
Result<void> Device::scoped(ScopeLabel what, const std::function<void()>& body) const {
    DL_TRY_ASSIGN(std::optional<ScopeError> error, run_in_scopes(state_.get(), body));
    if (error) return scope_error_to_error(what, *error);
    return {};
}

Result<Buffer> Device::create_buffer(std::string_view label, std::uint64_t size, WGPUBufferUsage usage,
                                     bool mapped_at_creation) const {
    if (!state_) return no_device();
    // Checked before asking the GPU layer, so callers get an error carrying the limit and the
    // requested size and not a validation text.
    if (size > max_buffer_size()) return Error::BufferTooLarge(max_buffer_size(), size);
    WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    desc.label = string_view(label);
    desc.size = size;
    desc.usage = usage;
    desc.mappedAtCreation = mapped_at_creation ? 1 : 0;
    Buffer buffer;
    DL_TRY(scoped("create_buffer", [&] { buffer = Buffer(wgpuDeviceCreateBuffer(get(), &desc)); }));
    // The handle is checked as well as the scopes, so a null buffer does not leave as a success.
    if (!buffer) return Error::InternalUnexpected("WebGPU could not create the buffer '" + std::string(label) + "'");
    return buffer;
}

Result<Buffer> Device::create_buffer_with_data(std::string_view label, WGPUBufferUsage usage,
                                               std::span<const std::byte> data) const {
    return create_buffer_filled(label, usage, data.size(), [&](std::span<std::byte> mapped) {
        // The data pointer of an empty span may be null, which memcpy does not accept even for
        // zero bytes.
        if (!data.empty()) std::memcpy(mapped.data(), data.data(), data.size());
    });
}

// Creates the buffer already mapped, so its first content is written straight into its memory with
// no queue write and no wait.
Result<Buffer> Device::create_buffer_filled(std::string_view label, WGPUBufferUsage usage, std::uint64_t size,
                                            const std::function<void(std::span<std::byte>)>& fill) const {
    // WebGPU requires a buffer mapped at creation to have a size that is a multiple of 4. A size
    // of 5 becomes 8, 8 stays 8, and 0 becomes 4, so there is still a range to map.
    const std::uint64_t rounded = std::max<std::uint64_t>(align_to(size, kCopyBufferAlignment), 4);
    DL_TRY_ASSIGN(Buffer buffer, create_buffer(label, rounded, usage, true));
    void* mapped = wgpuBufferGetMappedRange(buffer.get(), 0, static_cast<size_t>(rounded));
    if (mapped == nullptr) return Error::InternalUnexpected("WebGPU could not map a new buffer");
    auto* bytes = static_cast<std::byte*>(mapped);
    // A new buffer's bytes start as zeros; those past `size` are cleared here all the same.
    std::memset(bytes + size, 0, static_cast<size_t>(rounded - size));
    // The caller sees exactly the size it asked for, without the rounding. The span is dead after
    // the unmap below, so fill must not keep it.
    fill(std::span<std::byte>(bytes, static_cast<size_t>(size)));
    // The GPU may not use a buffer while it is mapped.
    wgpuBufferUnmap(buffer.get());
    return buffer;
}

Result<Texture> Device::create_texture(const WGPUTextureDescriptor& descriptor) const {
    if (!state_) return no_device();
    Texture texture;
    DL_TRY(scoped("create_texture", [&] { texture = Texture(wgpuDeviceCreateTexture(get(), &descriptor)); }));
    if (!texture) return Error::InternalUnexpected("WebGPU could not create the texture");
    return texture;
}

// A null descriptor asks for WebGPU's default view of the whole texture; a null texture is refused
// here, before it can reach the GPU layer.
Result<TextureView> Device::create_texture_view(WGPUTexture texture,
                                                const WGPUTextureViewDescriptor* descriptor) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    TextureView view;
    DL_TRY(scoped("create_texture_view", [&] { view = TextureView(wgpuTextureCreateView(texture, descriptor)); }));
    if (!view) return Error::InternalUnexpected("WebGPU could not create the texture view");
    return view;
}

// A null descriptor gives a sampler with WebGPU's default settings.
Result<Sampler> Device::create_sampler(const WGPUSamplerDescriptor* descriptor) const {
    if (!state_) return no_device();
    Sampler sampler;
    DL_TRY(scoped("create_sampler", [&] { sampler = Sampler(wgpuDeviceCreateSampler(get(), descriptor)); }));
    if (!sampler) return Error::InternalUnexpected("WebGPU could not create the sampler");
    return sampler;
}

namespace {

// The WGSL compiler parses and lowers recursively: a deeply nested expression, a long
// `else if` chain or a sum of thousands of terms takes a few hundred bytes of stack per
// level. Modules are therefore created on a thread of their own with this much stack
// (reserved, touched only as deep as the compiler goes); the image engine keeps user
// code small enough for it (image/shaders/user_code.h).
constexpr std::size_t kShaderCompilerStackBytes = std::size_t(256) << 20;

// Runs `body` on a new thread with `stack_bytes` of stack and every signal blocked, and
// waits for it; runs it here when no such thread can be made.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    // Without thread attributes no larger stack can be requested, so the body runs on the caller's
    // own stack.
    if (pthread_attr_init(&attr) != 0) return body();
    pthread_attr_setstacksize(&attr, stack_bytes);
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits the mask of the one that creates it. Blocking signals around the
    // creation therefore keeps the process's handlers off the compiler thread from its very first
    // instruction.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    // The thread receives just the address of body. That is sound because this function joins the
    // thread before it returns, so body and what it captures by reference outlive the thread.
    const int made = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                (*static_cast<const std::function<void()>*>(arg))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&body));
    // Restored before anything else happens, so the caller has its signals back both while waiting
    // and when the body has to run here.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    // A failed creation means the body has not started, so calling it here still runs it once.
    if (made != 0) return body();
    pthread_join(thread, nullptr);
}

}  // namespace

// Compiles WGSL and sorts a failure into a parse error or a validation error, each carrying the
// source text for the caller to show.
Result<ShaderModule> Device::create_shader_module(std::string_view wgsl, std::optional<std::string_view> label) const {
    if (!state_) return no_device();
    WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
    source.code = string_view(wgsl);
    WGPUShaderModuleDescriptor desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    desc.nextInChain = &source.chain;
    desc.label = optional_label(label);
    ShaderModule module;
    // The scopes are pushed on this thread while the module is created on another, which works
    // because the scope stack belongs to the device. This thread holds scope_mutex meanwhile, so
    // the inner body must not call a scoped method: on the other thread it would wait for that
    // mutex forever.
    DL_TRY_ASSIGN(std::optional<ScopeError> error, run_in_scopes(state_.get(), [&] {
                      run_with_stack(kShaderCompilerStackBytes,
                                     [&] { module = ShaderModule(wgpuDeviceCreateShaderModule(get(), &desc)); });
                  }));
    if (error) {
        // Out-of-memory and unknown errors say nothing about the shader, so they take the general
        // route and are not blamed on the source.
        if (error->type != WGPUErrorType_Validation) return scope_error_to_error("create_shader_module", *error);
        std::string text = clean_message(error->message);
        // The two kinds differ only in the GPU layer's wording. If that wording changed, parse
        // errors would be reported as validation errors.
        if (text.find("parsing error") != std::string::npos) {
            return Error::WgslParseError(std::string(wgsl), std::move(text));
        }
        return Error::WgslValidationError(std::string(wgsl), std::move(text));
    }
    if (!module) return Error::InternalUnexpected("WebGPU could not create the shader module");
    return module;
}

Result<RenderPipeline> Device::create_render_pipeline(const WGPURenderPipelineDescriptor& descriptor) const {
    if (!state_) return no_device();
    RenderPipeline pipeline;
    std::string what = "create_render_pipeline";
    // The label goes into the error text, as in "create_render_pipeline 'blur'", to show which of
    // many pipelines failed.
    if (auto label = to_string_view(descriptor.label); !label.empty()) what += " '" + std::string(label) + "'";
    DL_TRY(scoped(what, [&] { pipeline = RenderPipeline(wgpuDeviceCreateRenderPipeline(get(), &descriptor)); }));
    if (!pipeline) return Error::InternalUnexpected("WebGPU could not create the render pipeline");
    return pipeline;
}

// Works as create_render_pipeline() does, with the label in the error text.
Result<ComputePipeline> Device::create_compute_pipeline(const WGPUComputePipelineDescriptor& descriptor) const {
    if (!state_) return no_device();
    ComputePipeline pipeline;
    std::string what = "create_compute_pipeline";
    if (auto label = to_string_view(descriptor.label); !label.empty()) what += " '" + std::string(label) + "'";
    DL_TRY(scoped(what, [&] { pipeline = ComputePipeline(wgpuDeviceCreateComputePipeline(get(), &descriptor)); }));
    if (!pipeline) return Error::InternalUnexpected("WebGPU could not create the compute pipeline");
    return pipeline;
}

// Fetches the layout that the pipeline itself holds, which is what a bind group for a pipeline
// with an automatic layout must use. A closed device needs no test here, as run_in_scopes()
// refuses it before the body runs.
Result<BindGroupLayout> Device::bind_group_layout(const RenderPipeline& pipeline, std::uint32_t group) const {
    if (!pipeline) return Error::NullPointer();
    BindGroupLayout layout;
    DL_TRY(scoped("get_bind_group_layout",
                  [&] { layout = BindGroupLayout(wgpuRenderPipelineGetBindGroupLayout(pipeline.get(), group)); }));
    if (!layout) return Error::InternalUnexpected("WebGPU gave no bind group layout");
    return layout;
}

Result<BindGroupLayout> Device::bind_group_layout(const ComputePipeline& pipeline, std::uint32_t group) const {
    if (!pipeline) return Error::NullPointer();
    BindGroupLayout layout;
    DL_TRY(scoped("get_bind_group_layout",
                  [&] { layout = BindGroupLayout(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), group)); }));
    if (!layout) return Error::InternalUnexpected("WebGPU gave no bind group layout");
    return layout;
}

Result<BindGroup> Device::create_bind_group(const WGPUBindGroupDescriptor& descriptor) const {
    if (!state_) return no_device();
    BindGroup group;
    DL_TRY(scoped("create_bind_group", [&] { group = BindGroup(wgpuDeviceCreateBindGroup(get(), &descriptor)); }));
    if (!group) return Error::InternalUnexpected("WebGPU could not create the bind group");
    return group;
}

// The descriptor only borrows the entries and is consumed before this returns, so the caller's
// array needs to live just for the call.
Result<BindGroup> Device::create_bind_group(std::optional<std::string_view> label, WGPUBindGroupLayout layout,
                                            std::span<const WGPUBindGroupEntry> entries) const {
    WGPUBindGroupDescriptor descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    descriptor.label = optional_label(label);
    descriptor.layout = layout;
    descriptor.entryCount = entries.size();
    descriptor.entries = entries.data();
    return create_bind_group(descriptor);
}

// A bind group entry names one resource. This helper and the two after it set their own field and
// leave the others at the initializer's null values. The buffer is bound from its start, for size
// bytes.
WGPUBindGroupEntry buffer_entry(std::uint32_t binding, WGPUBuffer buffer, std::uint64_t size) noexcept {
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = binding;
    entry.buffer = buffer;
    entry.offset = 0;
    entry.size = size;
    return entry;
}

WGPUBindGroupEntry texture_entry(std::uint32_t binding, WGPUTextureView view) noexcept {
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = binding;
    entry.textureView = view;
    return entry;
}

WGPUBindGroupEntry sampler_entry(std::uint32_t binding, WGPUSampler sampler) noexcept {
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = binding;
    entry.sampler = sampler;
    return entry;
}

// Recording is not scoped: mistakes made in the encoder come out when submit() finishes it. A
// closed device gives an empty encoder.
CommandEncoder Device::create_command_encoder(std::optional<std::string_view> label) const {
    if (!state_) return CommandEncoder();
    WGPUCommandEncoderDescriptor desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    desc.label = optional_label(label);
    return CommandEncoder(wgpuDeviceCreateCommandEncoder(get(), &desc));
}

// Queues a write whose bytes reach the buffer with the next submission. map_for_reading()
// therefore submits an empty list before it maps.
Result<void> Device::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const {
    if (!state_) return no_device();
    if (!buffer) return Error::NullPointer();
    if (offset % kCopyBufferAlignment != 0 || data.size() % kCopyBufferAlignment != 0) {
        return Error::InvalidInput("buffer writes need offset and size in multiples of 4");
    }
    // The subtraction is evaluated only once offset is known to lie within the buffer, so it
    // cannot wrap, as offset + size could. In a 16-byte buffer, 8 bytes at offset 12 are refused
    // because 4 remain.
    if (offset > wgpuBufferGetSize(buffer.get()) || data.size() > wgpuBufferGetSize(buffer.get()) - offset) {
        return Error::InvalidInput("buffer write beyond the end of the buffer");
    }
    return scoped("write_buffer",
                  [&] { wgpuQueueWriteBuffer(queue(), buffer.get(), offset, data.data(), data.size()); });
}

// The layout describes the rows in data, which need no 256-byte padding for a queue write.
Result<void> Device::write_texture(const WGPUTexelCopyTextureInfo& destination, std::span<const std::byte> data,
                                   const WGPUTexelCopyBufferLayout& layout, const WGPUExtent3D& size) const {
    if (!state_) return no_device();
    if (destination.texture == nullptr) return Error::NullPointer();
    return scoped("write_texture",
                  [&] { wgpuQueueWriteTexture(queue(), &destination, data.data(), data.size(), &layout, &size); });
}

// Takes the encoder by value because finishing uses it up. Returns the index with which poll() can
// wait for just this submission.
Result<SubmissionIndex> Device::submit(CommandEncoder encoder) const {
    if (!state_) return no_device();
    if (!encoder) return Error::NullPointer();
    CommandBuffer commands;
    // Commands recorded wrongly surface when the encoder is finished; such a command
    // buffer must never reach the queue (the GPU layer would stop the process).
    DL_TRY(scoped("submit", [&] { commands = CommandBuffer(wgpuCommandEncoderFinish(encoder.get(), nullptr)); }));
    encoder.reset();
    if (!commands) return Error::InternalUnexpected("WebGPU could not finish the command encoder");
    SubmissionIndex index = 0;
    // Finishing and submitting have separate scopes, so commands that failed to finish return
    // above and do not get this far.
    DL_TRY(scoped("submit", [&] {
        WGPUCommandBuffer raw = commands.get();
        index = wgpuQueueSubmitForIndex(queue(), 1, &raw);
    }));
    // Picks up errors raised outside a scope since they were last taken, so the cause may lie in
    // an earlier call. The commands are already on the queue at this point, and the list is
    // emptied whatever it held.
    auto stray = take_uncaptured_errors();
    if (!stray.empty()) return Error::InternalUnexpected(stray.front());
    return index;
}

// Drives the device and gives true when its queue is empty. With wait set it blocks, for the given
// submission or, without one, for everything submitted so far.
Result<bool> Device::poll(bool wait, std::optional<SubmissionIndex> submission) const {
    if (!state_) return no_device();
    // A lost device is reported at once, which also ends the mapping loops that call this.
    if (auto lost = lost_reason()) return Error::InternalUnexpected("WebGPU device lost: " + *lost);
    const SubmissionIndex* index = submission ? &*submission : nullptr;
    const bool empty = wgpuDevicePoll(get(), wait ? 1 : 0, index) != 0;
    // Mapping callbacks are registered to run from event processing, so the device poll is
    // followed by this call to deliver them.
    process_events(state_->instance.get());
    return empty;
}

namespace {
// Shared between the waiting call and its callback, so it lives until both have let go. The
// callback sets done last; once a reader sees it true, status and message are complete.
struct MapState {
    std::atomic<bool> done{false};
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;
};
}  // namespace

// Copies the bytes inside the visit, because the mapped memory goes away when visit_buffer()
// unmaps the buffer.
Result<std::vector<std::byte>> Device::read_buffer(const Buffer& buffer, std::uint64_t offset,
                                                   std::uint64_t size) const {
    std::vector<std::byte> out;
    DL_TRY(visit_buffer(buffer, offset, size, [&](std::span<const std::byte> mapped) -> Result<void> {
        out.assign(mapped.begin(), mapped.end());
        return {};
    }));
    return out;
}

// Maps a range and waits until the CPU can read it. On success the buffer stays mapped and the
// caller has to unmap it; the span dies with that unmap.
Result<std::span<const std::byte>> Device::map_for_reading(const Buffer& buffer, std::uint64_t offset,
                                                           std::uint64_t size) const {
    // Writes made through the queue (and the contents of buffers mapped at creation)
    // reach the buffer with the next submission: flush them first.
    DL_TRY(scoped("read_buffer", [&] { (void)wgpuQueueSubmitForIndex(queue(), 0, nullptr); }));

    // One owner is the local and the other is handed to the callback. If a failed poll or the turn
    // limit ends this call early, a late callback still writes to live memory.
    auto state = std::make_shared<MapState>();
    auto* keep = new std::shared_ptr<MapState>(state);  // owned by the callback
    WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) {
        auto* holder = static_cast<std::shared_ptr<MapState>*>(u1);
        (*holder)->status = status;
        (*holder)->message = to_string(message);
        (*holder)->done.store(true);
        delete holder;
    };
    cb.userdata1 = keep;
    wgpuBufferMapAsync(buffer.get(), WGPUMapMode_Read, static_cast<size_t>(offset), static_cast<size_t>(size), cb);
    // A waiting poll normally finishes the mapping in the first turn. The limit turns a callback
    // that does not come into an error.
    for (int i = 0; i < 1000 && !state->done.load(); ++i) {
        DL_TRY(poll(true));
    }
    if (!state->done.load()) return Error::InternalUnexpected("WebGPU buffer mapping never completed");
    if (state->status != WGPUMapAsyncStatus_Success) {
        return Error::InternalUnexpected("WebGPU could not map the buffer: " + clean_message(state->message));
    }
    const void* mapped =
            wgpuBufferGetConstMappedRange(buffer.get(), static_cast<size_t>(offset), static_cast<size_t>(size));
    if (mapped == nullptr) {
        wgpuBufferUnmap(buffer.get());
        return Error::InternalUnexpected("WebGPU gave no mapped range");
    }
    return std::span<const std::byte>(static_cast<const std::byte*>(mapped), static_cast<size_t>(size));
}

// Lends the mapped bytes to visit without copying them. The span is valid only during that call.
Result<void> Device::visit_buffer(const Buffer& buffer, std::uint64_t offset, std::uint64_t size,
                                  const std::function<Result<void>(std::span<const std::byte>)>& visit) const {
    if (!state_) return no_device();
    if (!buffer) return Error::NullPointer();
    if ((wgpuBufferGetUsage(buffer.get()) & WGPUBufferUsage_MapRead) == 0) {
        return Error::InvalidInput("buffer read back without MAP_READ usage");
    }
    const std::uint64_t total = wgpuBufferGetSize(buffer.get());
    // Offsets in multiples of 8 and sizes in multiples of 4 are WebGPU's rules for mapped ranges.
    // The end is tested by subtraction, after offset, so large values cannot wrap.
    if (offset % 8 != 0 || size % 4 != 0 || offset > total || size > total - offset) {
        return Error::InvalidInput("buffer read back of " + std::to_string(size) + " bytes at " +
                                   std::to_string(offset) + " from a buffer of " + std::to_string(total));
    }
    // An empty read still calls visit, with an empty span, but skips the flush and the mapping.
    if (size == 0) return visit({});
    DL_TRY_ASSIGN(std::span<const std::byte> mapped, map_for_reading(buffer, offset, size));
    // The result is held until the buffer is unmapped, so a failing visit leaves the buffer usable
    // too.
    Result<void> visited = visit(mapped);
    wgpuBufferUnmap(buffer.get());
    return visited;
}

// Hands mip level 0 of the first layer to visit, band by band from the top, in rows that still
// have their padding. Two staging buffers take turns, so memory use depends on the band and not on
// the texture's height.
Result<void> Device::visit_texture_bands(
        WGPUTexture texture, std::uint32_t band_rows,
        const std::function<Result<void>(const CopyLayout& layout, std::uint32_t first_row, std::uint32_t rows,
                                         std::span<const std::byte> padded)>& visit) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    DL_TRY_ASSIGN(CopyLayout layout, copy_layout(wgpuTextureGetFormat(texture), wgpuTextureGetWidth(texture),
                                                 wgpuTextureGetHeight(texture), 1));
    // Zero counts as one row, and more than the height as the whole texture. The height is at
    // least 1 here because copy_layout() refuses zero.
    band_rows = std::clamp<std::uint32_t>(band_rows, 1, layout.height);
    // Division rounded up: 1000 rows in bands of 300 give 999 / 300 + 1 = 4 bands, the last with
    // 100 rows.
    const std::uint32_t bands = (layout.height - 1) / band_rows + 1;
    const std::uint64_t band_size = std::uint64_t{layout.padded_bytes_per_row} * band_rows;
    std::array<Buffer, 2> staging;
    {
        // Kept buffers that are large enough, yet not more than twice the band.
        std::lock_guard lock(state_->readback_mutex);
        std::vector<Buffer>& spare = state_->readback_spare;
        // A texture that fits one band needs one buffer, so the second is neither taken nor
        // created.
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(bands, 2); ++i) {
            auto fits = std::find_if(spare.begin(), spare.end(), [&](const Buffer& b) {
                const std::uint64_t size = wgpuBufferGetSize(b.get());
                // The upper limit keeps small read-backs from tying up big buffers: a band of 1
                // MiB accepts spare buffers from 1 MiB to about 2 MiB.
                return size >= band_size && size / 2 <= band_size;
            });
            if (fits == spare.end()) break;
            // Taken out of the list under the lock, so a read-back on another thread cannot pick
            // the same buffer.
            staging[i] = std::move(*fits);
            spare.erase(fits);
        }
    }
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(bands, 2); ++i) {
        if (staging[i]) continue;
        DL_TRY_ASSIGN(staging[i],
                      create_buffer("texture readback", band_size, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst));
    }
    // Unmapped and idle again whichever way the read-back ends: kept for the next one.
    struct KeepStaging {
        const DeviceState& state;
        std::array<Buffer, 2>& staging;
        ~KeepStaging() {
            std::lock_guard lock(state.readback_mutex);
            for (Buffer& b : staging) {
                if (!b) continue;
                // With two already kept, the oldest gives way, so the spares follow the sizes in
                // recent use.
                if (state.readback_spare.size() >= 2) state.readback_spare.erase(state.readback_spare.begin());
                state.readback_spare.push_back(std::move(b));
            }
        }
    } keep{*state_, staging};
    // A full band except perhaps at the end: with 1000 rows in bands of 300, band 3 has 1000 - 900
    // = 100 rows.
    auto rows_of = [&](std::uint32_t band) { return std::min(band_rows, layout.height - band * band_rows); };
    auto copy_band = [&](std::uint32_t band) -> Result<void> {
        CommandEncoder encoder = create_command_encoder("texture readback");
        WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        src.texture = texture;
        src.mipLevel = 0;
        src.origin = {0, band * band_rows, 0};
        src.aspect = WGPUTextureAspect_All;
        WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
        // Bands with even numbers use one buffer and odd ones the other. By the time a band is
        // copied, the one two before it has been visited and its buffer unmapped, which the GPU
        // needs before it may write there.
        dst.buffer = staging[band % 2].get();
        dst.layout = layout.buffer_layout();
        // The layout was made for the full height, while this copy holds the rows of one band.
        dst.layout.rowsPerImage = rows_of(band);
        WGPUExtent3D extent = {layout.width, rows_of(band), 1};
        wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
        DL_TRY(submit(std::move(encoder)));
        return {};
    };
    // The first copy is started ahead of the loop, so each turn finds the copy of its own band
    // already submitted.
    DL_TRY(copy_band(0));
    for (std::uint32_t band = 0; band < bands; ++band) {
        const Buffer& buffer = staging[band % 2];
        const std::uint32_t rows = rows_of(band);
        DL_TRY_ASSIGN(std::span<const std::byte> padded,
                      map_for_reading(buffer, 0, std::uint64_t{layout.padded_bytes_per_row} * rows));
        // The next band is copied while this one is visited.
        Result<void> visited = band + 1 < bands ? copy_band(band + 1) : Result<void>{};
        // A next copy that failed skips the visit, and its error is returned below.
        if (visited.ok()) visited = visit(layout, band * band_rows, rows, padded);
        // Comes before the error check, so no mapped buffer goes back to the spares when a visit
        // or a copy fails.
        wgpuBufferUnmap(buffer.get());
        DL_TRY(visited);
    }
    return {};
}

// The writing counterpart of map_for_reading(): on success the buffer stays mapped from its start
// and the caller unmaps it. Its state is shared with the callback in the same way, so an early
// return is sound.
Result<std::span<std::byte>> Device::map_for_writing(const Buffer& buffer, std::uint64_t size,
                                                     std::optional<SubmissionIndex> after) const {
    auto state = std::make_shared<MapState>();
    auto* keep = new std::shared_ptr<MapState>(state);  // owned by the callback
    WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) {
        auto* holder = static_cast<std::shared_ptr<MapState>*>(u1);
        (*holder)->status = status;
        (*holder)->message = to_string(message);
        (*holder)->done.store(true);
        delete holder;
    };
    cb.userdata1 = keep;
    wgpuBufferMapAsync(buffer.get(), WGPUMapMode_Write, 0, static_cast<size_t>(size), cb);
    // Waiting for the submission that last used the buffer leaves later ones running.
    for (int i = 0; i < 1000 && !state->done.load(); ++i) {
        // The first turn waits just for the submission given, or for everything if there is none.
        // Should the callback still be missing after that, the later turns wait for all submitted
        // work.
        DL_TRY(poll(true, i == 0 ? after : std::nullopt));
    }
    if (!state->done.load()) return Error::InternalUnexpected("WebGPU buffer mapping never completed");
    if (state->status != WGPUMapAsyncStatus_Success) {
        return Error::InternalUnexpected("WebGPU could not map the buffer: " + clean_message(state->message));
    }
    void* mapped = wgpuBufferGetMappedRange(buffer.get(), 0, static_cast<size_t>(size));
    if (mapped == nullptr) {
        wgpuBufferUnmap(buffer.get());
        return Error::InternalUnexpected("WebGPU gave no mapped range");
    }
    return std::span<std::byte>(static_cast<std::byte*>(mapped), static_cast<size_t>(size));
}

// Fills mip level 0 of the first layer from the top, letting fill write each band straight into
// mapped staging memory. If a later band fails, the copies of the bands before it have already
// been submitted, so the texture may be partly updated.
Result<void> Device::fill_texture_bands(WGPUTexture texture, std::uint32_t bytes_per_row,
                                        const std::function<Result<void>(std::uint32_t first_row, std::uint32_t rows,
                                                                         std::span<std::byte> padded)>& fill) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    const std::uint32_t width = wgpuTextureGetWidth(texture), height = wgpuTextureGetHeight(texture);
    // WebGPU copies from a buffer need rows in multiples of 256 bytes. The caller chooses the
    // stride and writes its rows with it, so a wrong one is refused and not corrected here.
    if (bytes_per_row == 0 || bytes_per_row % 256 != 0)
        return Error::InvalidInput("texture upload rows of " + std::to_string(bytes_per_row) + " bytes");
    if (height == 0) return {};
    // Pooled buffers hold whole bands; a row larger than one gets buffers of its own.
    const bool pooled = bytes_per_row <= kUploadStagingBytes;
    // The division rounds down to whole rows and gives at least 1, because pooled means that a row
    // fits the buffer. An oversized row makes a band of its own.
    const std::uint32_t band_rows = std::min<std::uint32_t>(
            height, pooled ? static_cast<std::uint32_t>(kUploadStagingBytes / bytes_per_row) : 1);
    const std::uint32_t bands = (height - 1) / band_rows + 1;
    const std::uint64_t buffer_size = pooled ? kUploadStagingBytes : bytes_per_row;

    std::array<Buffer, 2> staging;
    const std::uint32_t used = std::min<std::uint32_t>(bands, 2);
    if (pooled) {
        std::lock_guard lock(state_->staging_mutex);
        // Pooled buffers have one common size, so any of them will do and no fit test is needed,
        // unlike for read-backs.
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
    // is unmapped before a failed fill ends the upload). The pool keeps two.
    struct Return {
        const Device& device;
        std::array<Buffer, 2>& staging;
        bool pooled;
        ~Return() {
            // Buffers made for oversized rows do not have the pool's size and are released
            // instead; mixing them in would break the rule that pooled buffers are
            // interchangeable.
            if (!pooled) return;
            std::lock_guard lock(device.state_->staging_mutex);
            for (Buffer& b : staging) {
                if (!b) continue;
                if (device.state_->upload_staging.size() < 2) device.state_->upload_staging.push_back(std::move(b));
            }
        }
    } give_back{*this, staging, pooled};

    // For each staging buffer, the submission that last copied out of it. It is empty at the
    // buffer's first use here; the mapping then waits for all submitted work, which covers a copy
    // left over from an earlier upload.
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
        // Needed before the copy, since the GPU may not read a mapped buffer, and before the error
        // check, since the buffer may return to the pool.
        wgpuBufferUnmap(buffer.get());
        DL_TRY(filled);
        CommandEncoder encoder = create_command_encoder("texture upload");
        WGPUTexelCopyBufferInfo src = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
        src.buffer = buffer.get();
        src.layout.offset = 0;
        src.layout.bytesPerRow = bytes_per_row;
        // The last band may be shorter than the others, so the row count is set anew for each
        // copy.
        src.layout.rowsPerImage = rows;
        WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        dst.texture = texture;
        dst.mipLevel = 0;
        dst.origin = {0, first, 0};
        dst.aspect = WGPUTextureAspect_All;
        WGPUExtent3D extent = {width, rows, 1};
        wgpuCommandEncoderCopyBufferToTexture(encoder.get(), &src, &dst, &extent);
        // Remembered for the band after next, which uses this same buffer.
        DL_TRY_ASSIGN(last_copy[band % 2], submit(std::move(encoder)));
    }
    return {};
}

// Reads mip level 0 of a run of layers into tight rows, layer after layer. All of it passes
// through a single staging buffer, so the padded size must stay within the device's buffer limit;
// visit_texture_bands() has no such need for the whole texture at once.
Result<std::vector<std::byte>> Device::read_texture(WGPUTexture texture, std::uint32_t first_layer,
                                                    std::uint32_t layers) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    const std::uint32_t total_layers = wgpuTextureGetDepthOrArrayLayers(texture);
    // Testing first_layer first keeps the subtraction from wrapping. Of 6 layers, 3 starting at
    // layer 4 are refused because 2 remain.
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
    // For a 2D array texture the third coordinate of the origin is the layer to start from.
    src.origin = {0, 0, first_layer};
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo dst = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    dst.buffer = staging.get();
    dst.layout = layout.buffer_layout();
    WGPUExtent3D extent = {layout.width, layout.height, layers};
    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
    DL_TRY_ASSIGN(SubmissionIndex index, submit(std::move(encoder)));
    // Waits for this copy alone, so work submitted later by other threads does not hold it up.
    DL_TRY(poll(true, index));
    // The rows go straight from the mapped buffer into the result: one copy.
    std::vector<std::byte> tight;
    DL_TRY(visit_buffer(staging, 0, layout.buffer_size, [&](std::span<const std::byte> padded) -> Result<void> {
        tight = strip_row_padding(layout, padded);
        return {};
    }));
    return tight;
}

// Uploads tight rows to mip level 0 of a run of layers. The layer range is not compared with the
// texture here; that is left to WebGPU's validation inside the scopes of write_texture().
Result<void> Device::write_texture_layers(WGPUTexture texture, std::span<const std::byte> tight,
                                          std::uint32_t first_layer, std::uint32_t layers) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    DL_TRY_ASSIGN(CopyLayout layout, copy_layout(wgpuTextureGetFormat(texture), wgpuTextureGetWidth(texture),
                                                 wgpuTextureGetHeight(texture), layers));
    // The size must match exactly, since a wrong one would mean that the caller's idea of the
    // format or dimensions differs from the texture's.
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
    // A queue write accepts unpadded rows, so the caller's data is passed on without going through
    // pad_rows().
    data_layout.bytesPerRow = layout.unpadded_bytes_per_row;
    data_layout.rowsPerImage = layout.height;
    WGPUExtent3D extent = {layout.width, layout.height, layers};
    return write_texture(dst, tight, data_layout, extent);
}

// ---------------------------------------------------------------------------
// Bring-up

Result<GpuSetup> open_gpu() {
    // The primary backends first: starting OpenGL as well costs a fresh process tens of
    // milliseconds, and it serves only where none of them has an adapter.
    DL_TRY_ASSIGN(Instance instance, create_instance(WGPUInstanceBackend_Primary));
    // Kept as a Result and not returned on failure, because a failure here leads to the second
    // attempt.
    Result<Adapter> found = request_adapter(instance);
    if (!found.ok()) {
        // Replaces the first instance, so the adapter found next and the device opened from it
        // belong to the instance that is returned.
        DL_TRY_ASSIGN(instance, create_instance(WGPUInstanceBackend_All));
        found = request_adapter(instance);
    }
    // Passes on the adapter from whichever attempt succeeded, or the error of the second one.
    DL_TRY_ASSIGN(Adapter adapter, std::move(found));
    log_adapter_info(adapter.info());
    DL_TRY_ASSIGN(Device device, Device::request(instance, adapter));
    // The Device holds its own clone of the instance, so the members of the returned setup may be
    // moved about independently.
    return GpuSetup{std::move(instance), std::move(adapter), std::move(device)};
}

}  // namespace dl::gpu
