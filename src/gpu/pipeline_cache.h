#pragma once

// GPU pipelines cached under the string key of the shader parameter record that
// describes them, and the descriptors every render and compute pass builds its
// pipeline with. The pipelines of the image passes are built in
// image/shaders/pipeline_builders.h.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "gpu/gpu.h"
#include "kit/result.h"

namespace dl {

// A shader parameter record that names its pipeline: records giving the same
// pipeline give equal keys, records giving different pipelines different keys.
template <class T>
concept PipelineCacheKeyable = requires(const T& t) {
    { t.pipeline_cache_key() } -> std::convertible_to<std::string>;
};

// A record holding a ready key.
struct IncludeWGSLKeyable {
    std::string key;
    std::string pipeline_cache_key() const { return key; }
};

// Pipelines of one kind (render or compute) by key. Copies share the cache; it
// only grows. A hit takes the read lock only; a miss builds with no lock held and
// stores the result under the write lock (two callers missing on one key both
// build, and the one stored last stays). A failed build stores nothing.
template <class P>
class PipelineCache {
public:
    using Pipeline = std::shared_ptr<const P>;

    PipelineCache() : state_(std::make_shared<State>()) {}

    // `build` takes nothing and returns Result<P>; it runs only on a miss.
    template <PipelineCacheKeyable K, class Build>
    requires std::is_invocable_r_v<Result<P>, Build&> Result<Pipeline> get_or_create(const K& params,
                                                                                     Build&& build) const {
        return get_or_create_with_key(std::string(params.pipeline_cache_key()), std::forward<Build>(build));
    }

    template <class Build>
    requires std::is_invocable_r_v<Result<P>, Build&> Result<Pipeline> get_or_create_with_key(std::string key,
                                                                                              Build&& build) const {
        {
            std::shared_lock lock(state_->mutex);
            if (state_->poisoned) return Error::LockFailed();
            auto it = state_->map.find(key);
            if (it != state_->map.end()) return it->second;
        }
        Result<P> built = build();
        if (!built.ok()) return std::move(built).error();
        auto pipeline = std::make_shared<const P>(std::move(built).value());
        Pipeline replaced;  // released after the lock
        {
            std::unique_lock lock(state_->mutex);
            if (state_->poisoned) return Error::LockFailed();
            try {
                Pipeline& slot = state_->map[std::move(key)];
                replaced = std::exchange(slot, pipeline);
            } catch (...) {
                state_->poisoned = true;
                return Error::LockFailed();
            }
        }
        return Pipeline(pipeline);
    }

    // The pipeline stored under `key`, if any.
    Pipeline find(const std::string& key) const {
        std::shared_lock lock(state_->mutex);
        auto it = state_->map.find(key);
        return it == state_->map.end() ? nullptr : it->second;
    }
    std::size_t size() const {
        std::shared_lock lock(state_->mutex);
        return state_->map.size();
    }
    // Marks the lock as left by a failed holder: every later request gives LockFailed.
    void poison_for_testing() const {
        std::unique_lock lock(state_->mutex);
        state_->poisoned = true;
    }

private:
    struct State {
        mutable std::shared_mutex mutex;
        bool poisoned = false;  // a holder failed while holding the lock
        std::unordered_map<std::string, Pipeline> map;
    };
    std::shared_ptr<State> state_;
};

using RenderPipelineCache = PipelineCache<gpu::RenderPipeline>;
using ComputePipelineCache = PipelineCache<gpu::ComputePipeline>;

// ---------------------------------------------------------------------------
// Pipeline descriptors

namespace pipelines {

// Everything a render pipeline varies in; the rest is common to all: entry points
// "vs_main" and "fs_main", one colour target with all channels written, triangle
// list, counter-clockwise front face, no culling, no depth or stencil, sample mask
// of all ones, no alpha-to-coverage, layout derived from the shader.
struct RenderPipelineSettings {
    std::string_view wgsl;
    std::optional<std::string_view> module_label;
    std::optional<std::string_view> pipeline_label;
    WGPUTextureFormat color_format = WGPUTextureFormat_RGBA16Float;
    std::optional<WGPUBlendState> blend;  // none: the output replaces the target
    std::uint32_t sample_count = 1;
    std::span<const WGPUVertexBufferLayout> vertex_buffers;
};

// Compute pipelines name no entry point (the module's one compute entry point is
// used) and derive their layout from the shader.
struct ComputePipelineSettings {
    std::string_view wgsl;
    std::optional<std::string_view> module_label;
    std::optional<std::string_view> pipeline_label;
};

// Shader module, then pipeline; WGSL and pipeline errors come back as Errors.
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const RenderPipelineSettings& settings);
Result<gpu::ComputePipeline> build_compute_pipeline(const gpu::Device& device, const ComputePipelineSettings& settings);

}  // namespace pipelines

}  // namespace dl
