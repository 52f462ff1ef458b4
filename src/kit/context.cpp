/*
 * Assembles a Context from its options and then serves callers by forwarding to the parts it
 * holds. Creation starts the worker pool, opens the GPU, makes the caches and directories, and
 * last sets up the texture pool, render semaphore and limits. The with_ methods copy a finished
 * Context and replace one member, so source and copy go on sharing the GPU, result cache and
 * texture pool. Failures travel back as Result values.
 */
#include "kit/context.h"

#include <filesystem>
#include <system_error>

#include "kit/utf8.h"

namespace dl {

// Sets the root path alone; every other option keeps its default.
Result<Context> Context::create(std::string root_path) {
    Options options;
    options.root_path = std::move(root_path);
    return create(std::move(options));
}

Result<Context> Context::create(Options options) {
    if (in_any_worker()) {
        return Error::InternalUnexpected("a Context cannot be created on a worker thread");
    }
    // Each step returns at once on failure; the locals made so far are released on the way
    // out (the scratch folder is removed with its handle).
    Context c;
    c.worker_count_ = options.workers.value_or(logical_processor_count());
    // Covers an explicit request for 0 workers as well as a processor count of 0, so the pool is
    // asked for at least one thread.
    if (c.worker_count_ == 0) c.worker_count_ = 1;
    DL_TRY_ASSIGN(c.thread_pool_, ThreadPool::create(c.worker_count_));

    c.process_generation_ = process_generation();
    // Threads the GPU driver starts now inherit a mask without the asynchronous signals,
    // so that SIGINT and SIGTERM reach the caller's own threads.
    Result<gpu::GpuSetup> opened = [] {
        // The guard lives only as long as the lambda, so it covers open_gpu() and none of the
        // later steps.
        AsyncSignalsBlocked blocked;
        return gpu::open_gpu();
    }();
    DL_TRY_ASSIGN(gpu::GpuSetup setup, std::move(opened));
    c.gpu_ = std::make_shared<Gpu>(Gpu{std::move(setup.instance), std::move(setup.adapter), std::move(setup.device)});

    // Copies of a Cache are one cache, so Contexts derived from this one read and fill the same
    // results even when their input maps differ.
    c.cache_ = Cache();
    c.input_map_ = InputMap();
    c.compute_pipeline_cache_ = std::make_shared<ComputePipelineCache>();
    c.render_pipeline_cache_ = std::make_shared<RenderPipelineCache>();
    if (options.temp_dir) {
        DL_TRY_ASSIGN(c.scratch_directory_, ScratchDirectory::create_in(*options.temp_dir));
        DL_TRY_ASSIGN(c.cache_directory_, CacheDirectory::create_in(*options.temp_dir));
    } else {
        DL_TRY_ASSIGN(c.scratch_directory_, ScratchDirectory::create());
        DL_TRY_ASSIGN(c.cache_directory_, CacheDirectory::create());
    }
    c.texture_pool_ = std::make_shared<TexturePool>();
    c.render_semaphore_ = std::make_shared<AsyncSemaphore>(options.render_permits);
    // Both limits are stored as given; they are weighed against the device's own only when read.
    c.max_texture_dimension_ = options.max_texture_dimension;
    c.max_uniform_buffers_ = options.max_uniform_buffers_per_shader_stage;
    c.root_path_ = std::move(options.root_path);
    return c;
}

// The new bindings replace the old map as a whole; nothing is merged, and this Context keeps its
// own.
Context Context::with_input_map(InputMap::Bindings bindings) const {
    Context c = *this;
    c.input_map_ = InputMap(std::move(bindings));
    return c;
}

// Passing nullopt drops an earlier limit, leaving the device's.
Context Context::with_max_uniform_buffers_per_shader_stage(std::optional<std::uint32_t> limit) const {
    Context c = *this;
    c.max_uniform_buffers_ = limit;
    return c;
}

Context Context::with_remote_executor(std::shared_ptr<const RemoteExecutor> executor) const {
    Context c = *this;
    c.remote_executor_ = std::move(executor);
    return c;
}

Result<void> Context::check_process() const {
    if (!used_in_creating_process()) {
        return Error::InternalUnexpected(
            "this Context was created in another process (before a fork) and cannot be used here; "
            "create a new Context in this process");
    }
    return {};
}

// The process check comes first because a forked child has only the thread that called fork, so no
// worker would run the task. Success means the task was handed over, not that it has finished.
Result<void> Context::spawn(Task<void> task) const {
    DL_TRY(check_process());
    if (!thread_pool_) return Error::InternalUnexpected("the worker pool is gone");
    thread_pool_->spawn_detached(std::move(task));
    return {};
}

// A configured limit can only lower the device's: with a device limit of 8192, 4096 gives 4096 and
// 16384 gives 8192. The result always holds a value.
std::optional<std::uint32_t> Context::max_texture_dimensions() const noexcept {
    std::uint32_t limit = device().max_texture_dimension_2d();
    if (max_texture_dimension_ && *max_texture_dimension_ < limit) return *max_texture_dimension_;
    return limit;
}

std::uint32_t Context::max_uniform_buffers_per_shader_stage() const noexcept {
    std::uint32_t limit = device().max_uniform_buffers_per_shader_stage();
    if (max_uniform_buffers_ && *max_uniform_buffers_ < limit) return *max_uniform_buffers_;
    return limit;
}

std::uint32_t Context::available_uniform_buffers_per_shader_stage(std::uint32_t in_use) const noexcept {
    const std::uint32_t limit = max_uniform_buffers_per_shader_stage();
    // The subtraction is unsigned: with a limit of 12 and 14 in use it would wrap to 4294967294,
    // hence the 0.
    return in_use > limit ? 0 : limit - in_use;
}

Result<gpu::SubmissionIndex> Context::submit_profiled_render(gpu::CommandEncoder encoder) const {
    return device().submit(std::move(encoder));
}

Result<TextureHandle> Context::get_texture_exact(std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                                                 WGPUTextureFormat format, TextureKind kind) const {
    // The key starts with kind and format, unlike the parameter list.
    return texture_pool_->get_texture_exact(TextureKey{kind, format, width, height, layers}, device());
}

Result<TextureHandle> Context::get_texture_bigger_than(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t layers, WGPUTextureFormat format,
                                                       TextureKind kind) const {
    return texture_pool_->get_texture_bigger_than(TextureKey{kind, format, width, height, layers}, device());
}

Result<std::optional<TextureHandle>> Context::get_texture_by_id(UniqueId id) const {
    return texture_pool_->get_texture_by_id(id);
}

Result<std::unordered_set<UniqueId>> Context::consume_texture_pool_reclaimed_textures() const {
    return texture_pool_->consume_reclaimed_textures();
}

Result<std::string> Context::scratch_file_path(const std::string& extension) const {
    return scratch_directory_->create_file_path(extension);
}

namespace context {

std::string current_dir_root_path() {
    // With an error code, current_path() reports a failure, such as a deleted working directory,
    // without throwing; the caller then gets an empty string.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return "";
    return utf8_lossy(cwd.string());
}

}  // namespace context

}  // namespace dl
