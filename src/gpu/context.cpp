#include "gpu/context.h"

#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "gpu/context_room.h"
#include "kit/utf8.h"

namespace dl {

Result<Context> Context::create(std::string root_path) {
    Options options;
    options.root_path = std::move(root_path);
    return create(std::move(options));
}

namespace {

// A memory allocation that failed while a Context was being made.
Error no_memory_for_context() { return Error::OutOfMemory("a new Context could not have the memory it needs"); }

// The GPU's setup; an allocation that fails in it as an error.
Result<gpu::GpuSetup> open_gpu_or_error() {
    try {
        return gpu::open_gpu();
    } catch (const std::bad_alloc&) {
        return no_memory_for_context();
    }
}

}  // namespace

Result<Context> Context::create(Options options) {
    if (in_any_worker()) {
        return Error::InternalUnexpected("a Context cannot be created on a worker thread");
    }
    try {
        return build(std::move(options));
    } catch (const std::bad_alloc&) {
        return no_memory_for_context();
    }
}

Result<Context> Context::build(Options options) {
    std::size_t workers = options.workers.value_or(logical_processor_count());
    if (workers == 0) workers = 1;
    // Under an address-space limit, refused unless it fits beside the Contexts made before;
    // the next Context in the process is checked once this one is made or failed.
    DL_TRY_ASSIGN(ContextRoom room, ContextRoom::claim(workers));
    // Each step returns at once on failure; the locals made so far are released on the way
    // out (the scratch folder is removed with its handle).
    auto shared = std::make_shared<Shared>();
    Shared& c = *shared;
    // The GPU opens on a thread of its own while the worker pool, the caches and the
    // folders are made here. That thread blocks the asynchronous signals, so that the
    // threads the GPU driver starts inherit a mask without them and SIGINT and SIGTERM
    // reach the caller's own threads. Every way out of this function waits for it.
    std::optional<Result<gpu::GpuSetup>> opened;
    std::thread opener;
    try {
        opener = start_background_thread([&opened] { opened = open_gpu_or_error(); });
    } catch (const std::system_error&) {
        AsyncSignalsBlocked blocked;
        opened = open_gpu_or_error();
    }
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{opener};

    c.worker_count = workers;
    DL_TRY_ASSIGN(c.thread_pool, ThreadPool::create(c.worker_count));
    c.process_generation = process_generation();

    c.cache = Cache();
    if (options.cache_byte_budget) c.cache.set_byte_budget(*options.cache_byte_budget);
    c.compute_pipeline_cache = std::make_shared<ComputePipelineCache>();
    c.render_pipeline_cache = std::make_shared<RenderPipelineCache>();
    Result<std::shared_ptr<ScratchDirectory>> scratch =
            options.temp_dir ? ScratchDirectory::create_in(*options.temp_dir) : ScratchDirectory::create();
    Result<std::shared_ptr<CacheDirectory>> cache_directory =
            options.temp_dir ? CacheDirectory::create_in(*options.temp_dir) : CacheDirectory::create();

    // A GPU that cannot open is reported before a folder that cannot be made.
    if (opener.joinable()) opener.join();
    DL_TRY_ASSIGN(gpu::GpuSetup setup, std::move(*opened));
    c.gpu = std::make_shared<Gpu>(Gpu{std::move(setup.shared_adapter), std::move(setup.instance),
                                      std::move(setup.adapter), std::move(setup.device)});
    DL_TRY(c.gpu->device.prepare_staging());
    DL_TRY_ASSIGN(c.scratch_directory, std::move(scratch));
    DL_TRY_ASSIGN(c.cache_directory, std::move(cache_directory));
    c.texture_pool = std::make_shared<TexturePool>();
    c.render_semaphore = std::make_shared<AsyncSemaphore>(options.render_permits);
    c.memory_budget = std::make_shared<MemoryBudget>(kMemoryBudgetBytes);
    c.max_texture_dimension = options.max_texture_dimension;
    c.root_path = std::move(options.root_path);
    c.address_space_promise = room.keep();

    Context context;
    context.shared_ = std::move(shared);
    context.input_map_ = InputMap();
    context.max_uniform_buffers_ = options.max_uniform_buffers_per_shader_stage;
    return context;
}

Context Context::with_input_map(InputMap::Bindings bindings) const {
    Context c = *this;
    c.input_map_ = InputMap(std::move(bindings));
    return c;
}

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

Result<void> Context::check_device(std::uint64_t device_identity, std::string_view what) const {
    if (device_identity == 0 || device_identity == shared_->gpu->device.identity()) return {};
    return Error::ValueFromAnotherContext(std::string(what));
}

Result<void> Context::check_process() const {
    if (!used_in_creating_process()) {
        return Error::InternalUnexpected(
                "this Context was created in another process (before a fork) and cannot be used here; "
                "create a new Context in this process");
    }
    return {};
}

Result<void> Context::spawn(Task<void> task) const {
    DL_TRY(check_process());
    if (!shared_->thread_pool) return Error::InternalUnexpected("the worker pool is gone");
    shared_->thread_pool->spawn_detached(std::move(task));
    return {};
}

std::optional<std::uint32_t> Context::max_texture_dimensions() const noexcept {
    std::uint32_t limit = device().max_texture_dimension_2d();
    if (shared_->max_texture_dimension && *shared_->max_texture_dimension < limit)
        return *shared_->max_texture_dimension;
    return limit;
}

std::uint32_t Context::max_uniform_buffers_per_shader_stage() const noexcept {
    std::uint32_t limit = device().max_uniform_buffers_per_shader_stage();
    if (max_uniform_buffers_ && *max_uniform_buffers_ < limit) return *max_uniform_buffers_;
    return limit;
}

std::uint32_t Context::available_uniform_buffers_per_shader_stage(std::uint32_t in_use) const noexcept {
    const std::uint32_t limit = max_uniform_buffers_per_shader_stage();
    return in_use > limit ? 0 : limit - in_use;
}

Result<gpu::SubmissionIndex> Context::submit_profiled_render(gpu::CommandEncoder encoder) const {
    return device().submit(std::move(encoder));
}

Result<TextureHandle> Context::get_texture_exact(std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                                                 WGPUTextureFormat format, TextureKind kind) const {
    return shared_->texture_pool->get_texture_exact(TextureKey{kind, format, width, height, layers}, device());
}

Result<TextureHandle> Context::get_texture_bigger_than(std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                                                       WGPUTextureFormat format, TextureKind kind) const {
    return shared_->texture_pool->get_texture_bigger_than(TextureKey{kind, format, width, height, layers}, device());
}

Result<std::optional<TextureHandle>> Context::get_texture_by_id(UniqueId id) const {
    return shared_->texture_pool->get_texture_by_id(id);
}

Result<std::unordered_set<UniqueId>> Context::consume_texture_pool_reclaimed_textures() const {
    return shared_->texture_pool->consume_reclaimed_textures();
}

Result<std::string> Context::scratch_file_path(const std::string& extension) const {
    return shared_->scratch_directory->create_file_path(extension);
}

namespace context {

std::string current_dir_root_path() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return "";
    return utf8_lossy(cwd.string());
}

}  // namespace context

}  // namespace dl
