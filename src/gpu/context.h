// The execution environment of every graph execution, node task and render.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kit/async.h"
#include "kit/cache.h"
#include "kit/folders.h"
#include "gpu/gpu.h"
#include "gpu/pipeline_cache.h"
#include "kit/result.h"
#include "gpu/texture_pool.h"

namespace dl {

class RemoteExecutor;

// Spawning of detached tasks on the worker pool.
class SpawnerContext {
public:
    virtual ~SpawnerContext() = default;
    virtual Result<void> spawn(Task<void> task) const = 0;
};

// Cheap to copy: a copy shares every part (cache, pools, GPU objects, folders).
class Context final : public SpawnerContext {
public:
    // The memory budget's capacity: a 3-megapixel photo decoding (24 MiB counted) beside
    // one decoded before it, so that a batch decodes the next picture while the one before
    // renders and writes, and holds about what one picture at a time does. A larger
    // picture decodes alone.
    static constexpr std::uint64_t kMemoryBudgetBytes = std::uint64_t{40} << 20;

    struct Options {
        std::string root_path;
        std::optional<std::uint32_t> max_texture_dimension;
        // Lowers the device's uniform buffers per shader stage (tests fix the colour
        // passes' merging budget with it); never raises it.
        std::optional<std::uint32_t> max_uniform_buffers_per_shader_stage;
        std::size_t render_permits = 3;
        // Worker count; by default one per logical processor.
        std::optional<std::size_t> workers;
        // Folders are made under this temporary folder instead of the system's (tests).
        std::optional<std::string> temp_dir;
        // The result cache's byte budget (by default Cache::kDefaultByteBudget).
        std::optional<std::uint64_t> cache_byte_budget;
    };

    // Builds a Context and blocks until it is ready. Refused on a pool worker.
    static Result<Context> create(std::string root_path);
    static Result<Context> create(Options options);

    // The shared parts.
    const Cache& cache() const noexcept { return shared_->cache; }
    const InputMap& input_map() const noexcept { return input_map_; }
    const std::shared_ptr<ThreadPool>& thread_pool() const noexcept { return shared_->thread_pool; }
    std::size_t worker_count() const noexcept { return shared_->worker_count; }
    const gpu::Instance& instance() const noexcept { return shared_->gpu->instance; }
    const gpu::Adapter& adapter() const noexcept { return shared_->gpu->adapter; }
    const gpu::Device& device() const noexcept { return shared_->gpu->device; }
    WGPUQueue queue() const noexcept { return shared_->gpu->device.queue(); }
    ComputePipelineCache& compute_pipeline_cache() const noexcept { return *shared_->compute_pipeline_cache; }
    RenderPipelineCache& render_pipeline_cache() const noexcept { return *shared_->render_pipeline_cache; }
    TexturePool& texture_pool() const noexcept { return *shared_->texture_pool; }
    AsyncSemaphore& render_semaphore() const noexcept { return *shared_->render_semaphore; }
    // The bytes that decodes, renders and the values between them hold at once, shared by
    // every execution of the Context (kMemoryBudgetBytes).
    MemoryBudget& memory_budget() const noexcept { return *shared_->memory_budget; }
    const ScratchDirectory& scratch_directory() const noexcept { return *shared_->scratch_directory; }
    const CacheDirectory& cache_directory() const noexcept { return *shared_->cache_directory; }
    const std::shared_ptr<const RemoteExecutor>& remote_executor() const noexcept { return remote_executor_; }
    std::optional<std::uint32_t> max_texture_dimension_override() const noexcept {
        return shared_->max_texture_dimension;
    }
    std::optional<std::uint32_t> max_uniform_buffers_override() const noexcept { return max_uniform_buffers_; }

    // A copy whose InputMap holds exactly `bindings` (the current ones are not carried over).
    Context with_input_map(InputMap::Bindings bindings) const;
    // A copy sharing every part whose uniform buffers per shader stage are lowered to
    // `limit` (none: the device's own).
    Context with_max_uniform_buffers_per_shader_stage(std::optional<std::uint32_t> limit) const;
    // A copy that reaches the remote execution service through `executor`.
    Context with_remote_executor(std::shared_ptr<const RemoteExecutor> executor) const;

    // The cached result of a computation, when the key holds a value of type T.
    template <class T>
    Result<std::optional<T>> get_cached_run_result(u128 key) const {
        DL_TRY_ASSIGN(std::shared_ptr<T> found, shared_->cache.get<T>(key));
        if (!found) return std::optional<T>();
        return std::optional<T>(*found);  // copied after the cache lock is released
    }
    // Advances the cache by one tick (once per graph execution).
    Result<void> execution_tick() const { return shared_->cache.execution_tick(); }

    // Runs `task` detached on the worker pool. Refused in a forked child (see below).
    Result<void> spawn(Task<void> task) const override;

    // Whether this Context may be used in the calling process: a Context belongs to the
    // process that created it. In the child of a fork() its worker pool has no threads and
    // its locks may have been held by threads that do not exist there, so it fails at
    // once with InternalUnexpected instead of waiting forever; the child makes a Context
    // of its own.
    Result<void> check_process() const;
    bool used_in_creating_process() const noexcept { return process_generation() == shared_->process_generation; }

    // Whether a value whose GPU objects were made on the device of that identity
    // (gpu::Device::identity; 0: it holds none) may be used with this Context: GPU
    // objects of another Context's device, alive or dropped, give ValueFromAnotherContext
    // naming `what` ("an image", "a composition").
    Result<void> check_device(std::uint64_t device_identity, std::string_view what) const;

    // The device's maximum 2-D texture dimension, lowered by the override.
    std::optional<std::uint32_t> max_texture_dimensions() const noexcept;
    // The device's uniform buffers per shader stage, lowered by the override.
    std::uint32_t max_uniform_buffers_per_shader_stage() const noexcept;
    // Uniform buffers per shader stage still free when `in_use` are taken (floored at 0).
    std::uint32_t available_uniform_buffers_per_shader_stage(std::uint32_t in_use) const noexcept;
    // Finishes and submits the encoder alone; the submission index.
    Result<gpu::SubmissionIndex> submit_profiled_render(gpu::CommandEncoder encoder) const;

    Result<TextureHandle> get_texture_exact(std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                                            WGPUTextureFormat format, TextureKind kind) const;
    Result<TextureHandle> get_texture_bigger_than(std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                                                  WGPUTextureFormat format, TextureKind kind) const;
    Result<std::optional<TextureHandle>> get_texture_by_id(UniqueId id) const;
    Result<std::unordered_set<UniqueId>> consume_texture_pool_reclaimed_textures() const;

    // A fresh file path in the scratch folder.
    Result<std::string> scratch_file_path(const std::string& extension) const;
    std::string root_path() const { return shared_->root_path; }

private:
    struct Gpu {
        std::shared_ptr<const void> shared_adapter;  // see gpu::open_gpu
        gpu::Instance instance;
        gpu::Adapter adapter;
        gpu::Device device;
    };
    // The parts every copy shares, made once by `create`: a copy costs one reference
    // here plus the few parts a copy may replace.
    struct Shared {
        Cache cache;
        std::shared_ptr<ThreadPool> thread_pool;
        std::shared_ptr<ComputePipelineCache> compute_pipeline_cache;
        std::shared_ptr<RenderPipelineCache> render_pipeline_cache;
        std::shared_ptr<ScratchDirectory> scratch_directory;
        std::shared_ptr<CacheDirectory> cache_directory;
        std::shared_ptr<TexturePool> texture_pool;
        std::size_t worker_count = 0;
        std::shared_ptr<Gpu> gpu;
        std::shared_ptr<AsyncSemaphore> render_semaphore;
        std::shared_ptr<MemoryBudget> memory_budget;
        std::optional<std::uint32_t> max_texture_dimension;
        std::string root_path;
        std::uint64_t process_generation = 0;
        // What is left of the address space this Context was expected to take under the
        // process's limit (see ContextRoom); given back first when the Context goes, while
        // what its parts mapped can still be seen.
        std::shared_ptr<const void> address_space_promise;
    };
    Context() = default;
    // The steps of `create`, where an allocation that fails throws.
    static Result<Context> build(Options options);

    std::shared_ptr<const Shared> shared_;
    InputMap input_map_;
    std::optional<std::uint32_t> max_uniform_buffers_;
    std::shared_ptr<const RemoteExecutor> remote_executor_;
};

namespace context {
// The process's current directory (invalid UTF-8 replaced by U+FFFD), or "".
std::string current_dir_root_path();
}  // namespace context

}  // namespace dl
