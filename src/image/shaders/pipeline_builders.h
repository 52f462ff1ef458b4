// The render and compute pipelines of the image engine's passes and the painter: each
// pass's descriptor (formats, vertex buffers, blending, samples, labels) over the GPU layer's
// common pipeline settings (gpu/pipeline_cache.h). Uncached; image/shaders/pipelines.h
// caches them under their shader parameter records' keys.
#pragma once

#include <webgpu/webgpu.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "gpu/gpu.h"
#include "gpu/pipeline_cache.h"
#include "kit/result.h"

namespace dl::pipelines {

// The destination formats the image passes render into: rgba8unorm, rgba16float and
// rgba32float; any other gives UnsupportedTextureFormat.
Result<WGPUTextureFormat> restricted_destination_format(WGPUTextureFormat destination);

// Render pipelines, by the pass that asks for them.

// Convolution, morphological pass, point effect and spatial displacement: no module
// label, the key as pipeline label, the destination's format (restricted).
Result<gpu::RenderPipeline> variant_transformation_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                                   std::string_view key, WGPUTextureFormat destination);
// Colour transformer: as above.
Result<gpu::RenderPipeline> invariant_transformation_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                                     std::string_view key,
                                                                     WGPUTextureFormat destination);

// The readback conversion: renders any float texture (group 0, binding 0) texel for
// texel into an rgba32float target with one full-screen triangle; cached under
// kReadbackConvertPipelineKey (image/shaders/shader_params.h).
extern const std::string_view kReadbackConvertWgsl;
Result<gpu::RenderPipeline> readback_convert_render_pipeline(const gpu::Device& device);

Result<gpu::RenderPipeline> modify_orientation_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                               WGPUTextureFormat destination);

// One vertex buffer of stride 16: position (float32x2 at 0) and texture coordinate
// (float32x2 at 8). The format is taken as given.
std::span<const WGPUVertexBufferLayout> blit_vertex_buffers();
Result<gpu::RenderPipeline> blit_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                 WGPUTextureFormat format);

Result<gpu::RenderPipeline> blend_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                  std::string_view key, WGPUTextureFormat destination);

// Painter: vertices (stride 68) and instances (stride 64); result = source * S +
// destination * (1 - source alpha), S one when drawing (mode 0), zero when erasing
// (mode 1); 4 samples.
std::span<const WGPUVertexBufferLayout> painter_vertex_buffers();
WGPUBlendState painter_blend_state(std::uint32_t draw_mode);
Result<gpu::RenderPipeline> painter_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                    std::uint32_t draw_mode, WGPUTextureFormat output_format);

// Freeform: one vertex buffer of stride 8 (float32x2 at 0); 4 samples.
std::span<const WGPUVertexBufferLayout> freeform_vertex_buffers();
Result<gpu::RenderPipeline> freeform_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                     WGPUTextureFormat output_format);

// Compute pipelines.
Result<gpu::ComputePipeline> variant_transformation_compute_pipeline(const gpu::Device& device, std::string_view wgsl);
Result<gpu::ComputePipeline> invariant_transformation_compute_pipeline(const gpu::Device& device,
                                                                       std::string_view wgsl);
Result<gpu::ComputePipeline> modify_orientation_compute_pipeline(const gpu::Device& device, std::string_view wgsl);

}  // namespace dl::pipelines
