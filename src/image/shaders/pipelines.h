// Render pipelines of the image engine and the painter, from the Context's render
// pipeline cache under the key of their shader parameter record; a miss renders the
// record's template, creates the shader module and the pipeline (descriptors in
// image/shaders/pipeline_builders.h, chosen by the record's row in
// image/shaders/shader_templates.def) and stores it. A failed build stores nothing: the
// next request tries again. Shader module and pipeline rejections by the GPU come back
// as Errors (WgslParseError, WgslValidationError, GPU validation errors), never as a
// stored invalid pipeline.
#pragma once

#include <webgpu/webgpu.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/shaders/shader_params.h"
#include "image/shaders/source.h"
#include "gpu/context.h"
#include "gpu/gpu.h"
#include "image/shaders/pipeline_builders.h"
#include "gpu/pipeline_cache.h"
#include "kit/result.h"

namespace dl {

using SharedRenderPipeline = RenderPipelineCache::Pipeline;  // std::shared_ptr<const gpu::RenderPipeline>

// What a pipeline is built for, by the pipeline column of a row of shader_templates.def:
// the texture a per-tile pass renders into (its format restricted to rgba8unorm,
// rgba16float or rgba32float), a target the record names, or a compute pass.
enum class ShaderTarget : std::uint8_t { PassDestination, OwnTarget, Compute };
constexpr ShaderTarget shader_target(ShaderPipeline pipeline) {
    switch (pipeline) {
        case ShaderPipeline::Blit:
        case ShaderPipeline::Painter:
        case ShaderPipeline::Freeform: return ShaderTarget::OwnTarget;
        case ShaderPipeline::LineCompute: return ShaderTarget::Compute;
        default: return ShaderTarget::PassDestination;
    }
}

template <class P>
constexpr bool shader_targets(ShaderTarget target) {
    if constexpr (ShaderTemplateRecord<P>) {
        return shader_target(ShaderTemplate<P>::kPipeline) == target;
    } else {
        return false;
    }
}

template <class P>
concept TilePassShaderParams = shader_targets<P>(ShaderTarget::PassDestination);
template <class P>
concept OwnTargetShaderParams = shader_targets<P>(ShaderTarget::OwnTarget);
template <class P>
concept ComputeShaderParams = shader_targets<P>(ShaderTarget::Compute);

namespace shader_pipelines {

// `build` run on the text of the record's shader. An engine shader's compiler error names
// its place in the templates (locate_in_template, the shader's text left out); one with
// user code keeps the whole text.
template <ShaderTemplateRecord P, class Build>
auto from_template(const P& params, Build&& build) -> decltype(build(std::string_view())) {
    if constexpr (ShaderTemplate<P>::kCode == ShaderCode::EngineCode) {
        auto shader = render_shader(params);
        if (!shader.ok()) return std::move(shader).error();
        auto built = build(std::string_view(shader->text));
        if (built.ok()) return built;
        return locate_in_template(std::move(built).error(), *shader, true);
    } else {
        DL_TRY_ASSIGN(std::string wgsl, ShaderTemplate<P>::text(params));
        return build(std::string_view(wgsl));
    }
}

}  // namespace shader_pipelines

// The builders the cache runs on a miss; usable without a cache. The descriptors
// (image/shaders/pipeline_builders.h) by the row's pipeline: Variant (convolution,
// morphological pass, point effect, spatial displacement) and Invariant (colour
// transformer): no module label, the key as pipeline label; Orientation: "modify
// orientation pipeline"; Blend: module "blend_shader", the key as pipeline label.
template <TilePassShaderParams P>
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const P& params,
                                                  WGPUTextureFormat destination) {
    return shader_pipelines::from_template(params, [&](std::string_view wgsl) {
        constexpr ShaderPipeline kPipeline = ShaderTemplate<P>::kPipeline;
        if constexpr (kPipeline == ShaderPipeline::Orientation) {
            return pipelines::modify_orientation_render_pipeline(device, wgsl, destination);
        } else if constexpr (kPipeline == ShaderPipeline::Blend) {
            return pipelines::blend_render_pipeline(device, wgsl, params.pipeline_cache_key(), destination);
        } else if constexpr (kPipeline == ShaderPipeline::Invariant) {
            return pipelines::invariant_transformation_render_pipeline(device, wgsl, params.pipeline_cache_key(),
                                                                       destination);
        } else {
            return pipelines::variant_transformation_render_pipeline(device, wgsl, params.pipeline_cache_key(),
                                                                     destination);
        }
    });
}

// The blit into the record's destination format (any); the "painter pipeline", 4 samples
// into the record's output format, blended by its render style mode; the "Freeform
// pipeline", 4 samples into rgba16float.
template <OwnTargetShaderParams P>
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const P& params) {
    return shader_pipelines::from_template(params, [&](std::string_view wgsl) {
        constexpr ShaderPipeline kPipeline = ShaderTemplate<P>::kPipeline;
        if constexpr (kPipeline == ShaderPipeline::Blit) {
            return pipelines::blit_render_pipeline(device, wgsl, params.destination);
        } else if constexpr (kPipeline == ShaderPipeline::Painter) {
            return pipelines::painter_render_pipeline(device, wgsl, params.render_style_mode,
                                                      to_wgpu_format(params.output_texture_format));
        } else {
            return pipelines::freeform_render_pipeline(device, wgsl, WGPUTextureFormat_RGBA16Float);
        }
    });
}

// The "convolution_line.wgsl" compute pipeline, labelled by the record's key.
template <ComputeShaderParams P>
Result<gpu::ComputePipeline> build_compute_pipeline(const gpu::Device& device, const P& params) {
    const std::string key = params.pipeline_cache_key();
    return shader_pipelines::from_template(params, [&](std::string_view wgsl) {
        return pipelines::build_compute_pipeline(device, {wgsl, key, key});
    });
}

// A record without a row: fails to compile, saying what to add (require_shader_template_row).
template <class P>
    requires(!ShaderTemplateRecord<P>)
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device&, const P&, WGPUTextureFormat) {
    require_shader_template_row<P>();
    return Error::TemplateRenderFailed("no row");
}
template <class P>
    requires(!ShaderTemplateRecord<P>)
Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device&, const P&) {
    require_shader_template_row<P>();
    return Error::TemplateRenderFailed("no row");
}
template <class P>
    requires(!ShaderTemplateRecord<P>)
Result<gpu::ComputePipeline> build_compute_pipeline(const gpu::Device&, const P&) {
    require_shader_template_row<P>();
    return Error::TemplateRenderFailed("no row");
}

// "blit_{format debug name}_inarr_{input_is_array}"; any destination format.
Result<gpu::RenderPipeline> build_blit_render_pipeline(const gpu::Device& device, WGPUTextureFormat destination,
                                                       bool input_is_array);

// Cached. `destination` is the format of the texture the pass renders into: rgba8unorm,
// rgba16float or rgba32float, else UnsupportedTextureFormat (checked before building
// and before the cache is asked).
template <TilePassShaderParams P>
Result<SharedRenderPipeline> render_pipeline(const Context& context, const P& params, WGPUTextureFormat destination) {
    DL_TRY(pipelines::restricted_destination_format(destination));
    return context.render_pipeline_cache().get_or_create(
            params, [&] { return build_render_pipeline(context.device(), params, destination); });
}

// Cached, for a record that names its target.
template <OwnTargetShaderParams P>
Result<SharedRenderPipeline> render_pipeline(const Context& context, const P& params) {
    return context.render_pipeline_cache().get_or_create(
            params, [&] { return build_render_pipeline(context.device(), params); });
}

// A record without a row: fails to compile, saying what to add (require_shader_template_row).
template <class P>
    requires(!ShaderTemplateRecord<P>)
Result<SharedRenderPipeline> render_pipeline(const Context&, const P&, WGPUTextureFormat) {
    require_shader_template_row<P>();
    return Error::TemplateRenderFailed("no row");
}
template <class P>
    requires(!ShaderTemplateRecord<P>)
Result<SharedRenderPipeline> render_pipeline(const Context&, const P&) {
    require_shader_template_row<P>();
    return Error::TemplateRenderFailed("no row");
}

// The blit: render_pipeline(context, BlitShaderParams{input_is_array, destination}).
Result<SharedRenderPipeline> blit_render_pipeline(const Context& context, WGPUTextureFormat destination,
                                                  bool input_is_array);
// Under "readback_convert_rgba32float": any float texture into rgba32float.
Result<SharedRenderPipeline> readback_convert_pipeline(const Context& context);

}  // namespace dl
