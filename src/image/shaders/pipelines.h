// Render pipelines of the image engine and the painter, from the Context's render
// pipeline cache under the key of their shader parameter record; a miss renders the
// record's template, creates the shader module and the pipeline (descriptors in
// image/shaders/pipeline_builders.h) and stores it. A failed build stores nothing: the next request
// tries again. Shader module and pipeline rejections by the GPU come back as Errors
// (WgslParseError, WgslValidationError, GPU validation errors), never as a stored
// invalid pipeline.
#pragma once

#include <webgpu/webgpu.h>

#include <concepts>

#include "image/shaders/shader_params.h"
#include "gpu/context.h"
#include "gpu/gpu.h"
#include "image/shaders/pipeline_builders.h"
#include "gpu/pipeline_cache.h"
#include "kit/result.h"

namespace dl {

using SharedRenderPipeline = RenderPipelineCache::Pipeline;  // std::shared_ptr<const gpu::RenderPipeline>

// The "painter pipeline": 4 samples into the record's output format, blended by its
// render style mode.
Result<SharedRenderPipeline> render_pipeline(const Context& context, const PainterShaderParams& params);
// The "Freeform pipeline": 4 samples into rgba16float.
Result<SharedRenderPipeline> render_pipeline(const Context& context, const FreeformShaderParams& params);
// "blit_{format debug name}_inarr_{input_is_array}"; any destination format.
Result<SharedRenderPipeline> blit_render_pipeline(const Context& context, WGPUTextureFormat destination,
                                                  bool input_is_array);
// Under "readback_convert_rgba32float": any float texture into rgba32float.
Result<SharedRenderPipeline> readback_convert_pipeline(const Context& context);

// The builders the cache runs on a miss; usable without a cache.
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const ConvolutionShaderParams& params,
                                                  WGPUTextureFormat destination);
// The "convolution_line.wgsl" compute pipeline, labelled by the record's key.
Result<gpu::ComputePipeline> build_compute_pipeline(const gpu::Device& device,
                                                    const ConvolutionLineShaderParams& params);
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device,
                                                  const MorphologicalPassShaderParams& params,
                                                  WGPUTextureFormat destination);
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device,
                                                  const ModifyOrientationShaderParams& params,
                                                  WGPUTextureFormat destination);
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const BlendShaderParams& params,
                                                  WGPUTextureFormat destination);
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const PointEffectShaderParams& params,
                                                  WGPUTextureFormat destination);
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device,
                                                  const SpacialDisplacementShaderParams& params,
                                                  WGPUTextureFormat destination);
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const ColorTransformerShaderParams& params,
                                                  WGPUTextureFormat destination);
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const PainterShaderParams& params);
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const FreeformShaderParams& params);
Result<gpu::RenderPipeline> build_blit_render_pipeline(const gpu::Device& device, WGPUTextureFormat destination,
                                                       bool input_is_array);

// The shader parameter record of a per-tile pass: one whose pipeline is built for the
// format of the texture the pass renders into.
template <class P>
concept TilePassShaderParams = PipelineCacheKeyable<P> &&
        requires(const gpu::Device& device, const P& params, WGPUTextureFormat format) {
    { build_render_pipeline(device, params, format) } -> std::same_as<Result<gpu::RenderPipeline>>;
};

// Cached. `destination` is the format of the texture the pass renders into: rgba8unorm,
// rgba16float or rgba32float, else UnsupportedTextureFormat (checked before building
// and before the cache is asked).
template <TilePassShaderParams P>
Result<SharedRenderPipeline> render_pipeline(const Context& context, const P& params, WGPUTextureFormat destination) {
    DL_TRY(pipelines::restricted_destination_format(destination));
    return context.render_pipeline_cache().get_or_create(
            params, [&] { return build_render_pipeline(context.device(), params, destination); });
}

}  // namespace dl
