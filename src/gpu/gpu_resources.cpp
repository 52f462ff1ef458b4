/*
 * Creates the device's buffers, textures, shader modules, pipelines and bind groups, and queues
 * writes to buffers and textures. The creation calls share one pattern: check the arguments, make
 * the WebGPU call inside error scopes so that its errors come back as a Result, then turn a null
 * handle without a reported error into an unexpected one. Shader modules differ in that they
 * compile on a thread with a large stack and sort their errors by kind. Command encoders are made
 * without a scope of their own.
 */
#include "gpu/gpu.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>
#include <signal.h>

#include "gpu/gpu_internal.h"

namespace dl::gpu {

// ---------------------------------------------------------------------------
// Resources: buffers, textures, shader modules, pipelines, bind groups, queue writes

Result<Buffer> Device::create_buffer(std::string_view label, std::uint64_t size, WGPUBufferUsage usage,
                                     bool mapped_at_creation) const {
    if (!state_) return no_device();
    // Refused before the driver is asked, so that the caller gets the limit and the size it
    // wanted.
    if (size > max_buffer_size()) return Error::BufferTooLarge(max_buffer_size(), size);
    WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    desc.label = string_view(label);
    desc.size = size;
    desc.usage = usage;
    // A buffer mapped at creation needs a size in multiples of 4, which create_buffer_filled sees
    // to, and must be unmapped before a submission uses it.
    desc.mappedAtCreation = mapped_at_creation ? 1 : 0;
    Buffer buffer;
    // The handle leaves through the capture, because scoped gives back nothing but the error.
    DL_TRY(scoped("create_buffer", [&] { buffer = Buffer(wgpuDeviceCreateBuffer(get(), &desc)); }));
    if (!buffer) return Error::InternalUnexpected("WebGPU could not create the buffer '" + std::string(label) + "'");
    return buffer;
}

// The buffer may be larger than `data`: its size is rounded up as in create_buffer_filled, so
// empty data still gives a buffer of 4 bytes.
Result<Buffer> Device::create_buffer_with_data(std::string_view label, WGPUBufferUsage usage,
                                               std::span<const std::byte> data) const {
    return create_buffer_filled(label, usage, data.size(), [&](std::span<std::byte> mapped) {
        // An empty span may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!data.empty()) std::memcpy(mapped.data(), data.data(), data.size());
    });
}

// Writes the first contents through the mapping made at creation, so `usage` needs neither
// MAP_WRITE nor COPY_DST.
Result<Buffer> Device::create_buffer_filled(std::string_view label, WGPUBufferUsage usage, std::uint64_t size,
                                            const std::function<void(std::span<std::byte>)>& fill) const {
    // A size of 10 becomes 12, and a size of 0 becomes 4 so that there is something to map.
    const std::uint64_t rounded = std::max<std::uint64_t>(align_to(size, kCopyBufferAlignment), 4);
    DL_TRY_ASSIGN(Buffer buffer, create_buffer(label, rounded, usage, true));
    void* mapped = wgpuBufferGetMappedRange(buffer.get(), 0, static_cast<size_t>(rounded));
    if (mapped == nullptr) return Error::InternalUnexpected("WebGPU could not map a new buffer");
    auto* bytes = static_cast<std::byte*>(mapped);
    // A new buffer's bytes start as zeros; those past `size` are cleared here all the same.
    std::memset(bytes + size, 0, static_cast<size_t>(rounded - size));
    // The callback sees the `size` bytes asked for and not the rounding. The span dies with the
    // unmapping below, so it must not be kept.
    fill(std::span<std::byte>(bytes, static_cast<size_t>(size)));
    wgpuBufferUnmap(buffer.get());
    return buffer;
}

// The descriptor's own values are not checked here: a bad size, format or usage comes back as the
// scope's error.
Result<Texture> Device::create_texture(const WGPUTextureDescriptor& descriptor) const {
    if (!state_) return no_device();
    Texture texture;
    DL_TRY(scoped("create_texture", [&] { texture = Texture(wgpuDeviceCreateTexture(get(), &descriptor)); }));
    if (!texture) return Error::InternalUnexpected("WebGPU could not create the texture");
    return texture;
}

// A null `descriptor` asks for WebGPU's default view of the whole texture.
Result<TextureView> Device::create_texture_view(WGPUTexture texture,
                                                const WGPUTextureViewDescriptor* descriptor) const {
    if (!state_) return no_device();
    if (texture == nullptr) return Error::NullPointer();
    TextureView view;
    DL_TRY(scoped("create_texture_view", [&] { view = TextureView(wgpuTextureCreateView(texture, descriptor)); }));
    if (!view) return Error::InternalUnexpected("WebGPU could not create the texture view");
    return view;
}

// A null `descriptor` gives WebGPU's default sampler.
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
    // Without attributes the stack size cannot be set, so the body runs on the caller's stack.
    if (pthread_attr_init(&attr) != 0) return body();
    pthread_attr_setstacksize(&attr, stack_bytes);
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the signals are blocked before the
    // creation and the caller's mask is put back right after it. This way no signal handler of the
    // process runs on the compiler's thread, not even in its first moments.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    // The thread gets the address of `body` and no copy; it stays valid because this function does
    // not return before the join.
    const int made = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                (*static_cast<const std::function<void()>*>(arg))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    // No thread was started, so the body has not run yet: on each path it runs exactly once.
    if (made != 0) return body();
    // The join also makes what the body wrote through its captures visible to the caller.
    pthread_join(thread, nullptr);
}

}  // namespace

// Compiles WGSL and tells parse errors from validation errors, both of which carry the source text
// back to the caller.
Result<ShaderModule> Device::create_shader_module(std::string_view wgsl, std::optional<std::string_view> label) const {
    if (!state_) return no_device();
    WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
    source.code = string_view(wgsl);
    WGPUShaderModuleDescriptor desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    // The descriptor points at `source`, and both live on this stack; the compiler's thread may
    // read them because this call waits for it.
    desc.nextInChain = &source.chain;
    desc.label = optional_label(label);
    ShaderModule module;
    // Scopes belong to the device and not to a thread, so those opened here catch errors raised on
    // the compiler's thread. The calling thread holds the scope mutex meanwhile: a scoped call
    // inside the inner body would wait for it forever, since the mutex is recursive for its owner
    // only.
    DL_TRY_ASSIGN(std::optional<ScopeError> error, run_in_scopes(state_.get(), [&] {
                      run_with_stack(kShaderCompilerStackBytes,
                                     [&] { module = ShaderModule(wgpuDeviceCreateShaderModule(get(), &desc)); });
                  }));
    if (error) {
        // Running out of memory says nothing about the WGSL, so it is not reported as a shader
        // error.
        if (error->type != WGPUErrorType_Validation) return scope_error_to_error("create_shader_module", *error);
        std::string text = clean_message(error->message);
        // Both kinds arrive as validation errors and differ only in their text, so this depends on
        // the library's wording.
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
    // Names the pipeline in the error: a label of blur gives create_render_pipeline 'blur'. An
    // empty label adds nothing.
    if (auto label = to_string_view(descriptor.label); !label.empty()) what += " '" + std::string(label) + "'";
    DL_TRY(scoped(what, [&] { pipeline = RenderPipeline(wgpuDeviceCreateRenderPipeline(get(), &descriptor)); }));
    if (!pipeline) return Error::InternalUnexpected("WebGPU could not create the render pipeline");
    return pipeline;
}

// Works as create_render_pipeline does, with the label added to the error's text in the same way.
Result<ComputePipeline> Device::create_compute_pipeline(const WGPUComputePipelineDescriptor& descriptor) const {
    if (!state_) return no_device();
    ComputePipeline pipeline;
    std::string what = "create_compute_pipeline";
    if (auto label = to_string_view(descriptor.label); !label.empty()) what += " '" + std::string(label) + "'";
    DL_TRY(scoped(what, [&] { pipeline = ComputePipeline(wgpuDeviceCreateComputePipeline(get(), &descriptor)); }));
    if (!pipeline) return Error::InternalUnexpected("WebGPU could not create the compute pipeline");
    return pipeline;
}

// Asks the pipeline for the layout of one of its groups, so that a bind group can be made to match
// it. A group index that is out of range comes back as the scope's error.
Result<BindGroupLayout> Device::bind_group_layout(const RenderPipeline& pipeline, std::uint32_t group) const {
    if (!pipeline) return Error::NullPointer();
    BindGroupLayout layout;
    DL_TRY(scoped("get_bind_group_layout",
                  [&] { layout = BindGroupLayout(wgpuRenderPipelineGetBindGroupLayout(pipeline.get(), group)); }));
    if (!layout) return Error::InternalUnexpected("WebGPU gave no bind group layout");
    return layout;
}

// The same for compute pipelines, which have a separate entry point in the C API.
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

// Builds the descriptor and passes it to the overload above. The descriptor borrows `entries` and
// `label`, which need to last until this call returns.
Result<BindGroup> Device::create_bind_group(std::optional<std::string_view> label, WGPUBindGroupLayout layout,
                                            std::span<const WGPUBindGroupEntry> entries) const {
    WGPUBindGroupDescriptor descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    descriptor.label = optional_label(label);
    descriptor.layout = layout;
    descriptor.entryCount = entries.size();
    descriptor.entries = entries.data();
    return create_bind_group(descriptor);
}

// Binds the first `size` bytes of the buffer. An entry names one resource, and the initializer
// leaves the others null. It holds bare handles and takes no reference, so the caller keeps the
// buffer alive until the bind group is made.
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

// There is no Result to carry an error, so a missing device gives an empty encoder. An error
// raised here goes to a scope the caller has open, or else to the device's uncaptured ones.
CommandEncoder Device::create_command_encoder(std::optional<std::string_view> label) const {
    if (!state_) return CommandEncoder();
    WGPUCommandEncoderDescriptor desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    desc.label = optional_label(label);
    return CommandEncoder(wgpuDeviceCreateCommandEncoder(get(), &desc));
}

Result<void> Device::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const {
    if (!state_) return no_device();
    if (!buffer) return Error::NullPointer();
    // WebGPU takes queue writes in whole 4-byte units; a caller with 10 bytes has to pad them to
    // 12 itself.
    if (offset % kCopyBufferAlignment != 0 || data.size() % kCopyBufferAlignment != 0) {
        return Error::InvalidInput("buffer writes need offset and size in multiples of 4");
    }
    // Once offset is known to be within the buffer, the subtraction cannot wrap: 8 bytes at offset
    // 12 of a 16-byte buffer are refused because 8 > 4.
    if (offset > wgpuBufferGetSize(buffer.get()) || data.size() > wgpuBufferGetSize(buffer.get()) - offset) {
        return Error::InvalidInput("buffer write beyond the end of the buffer");
    }
    // The queue copies `data` during the call, so the caller may reuse it at once. The bytes reach
    // the buffer with the next submission, ahead of that submission's commands.
    return scoped("write_buffer",
                  [&] { wgpuQueueWriteBuffer(queue(), buffer.get(), offset, data.data(), data.size()); });
}

Result<void> Device::write_texture(const WGPUTexelCopyTextureInfo& destination, std::span<const std::byte> data,
                                   const WGPUTexelCopyBufferLayout& layout, const WGPUExtent3D& size) const {
    if (!state_) return no_device();
    // The one check made here. Whether the layout, the extent and the data's length agree is left
    // to WebGPU's validation, whose error the scope returns.
    if (destination.texture == nullptr) return Error::NullPointer();
    return scoped("write_texture",
                  [&] { wgpuQueueWriteTexture(queue(), &destination, data.data(), data.size(), &layout, &size); });
}

}  // namespace dl::gpu
