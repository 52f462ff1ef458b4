#include "image/shaders/pipelines.h"

#include <string>
#include <string_view>
#include <utility>

#include "image/shaders/source.h"

namespace dl {

namespace {

template <class P, class Build>
Result<SharedRenderPipeline> cached(const Context& context, const P& params, Build&& build) {
    return context.render_pipeline_cache().get_or_create(params, std::forward<Build>(build));
}

// A pipeline built by `build` from an engine template as rendered: a compiler error names
// its place in the templates (locate_in_template, the shader's text left out).
template <class Build>
auto from_engine_template(Result<tmpl::Rendered> shader, Build&& build) -> decltype(build(std::string_view())) {
    if (!shader.ok()) return std::move(shader).error();
    auto built = build(std::string_view(shader->text));
    if (built.ok()) return built;
    return locate_in_template(std::move(built).error(), *shader, true);
}

}  // namespace

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const ConvolutionShaderParams& params,
                                                  WGPUTextureFormat destination) {
    return from_engine_template(render_shader(params), [&](std::string_view wgsl) {
        return pipelines::variant_transformation_render_pipeline(device, wgsl, params.pipeline_cache_key(),
                                                                 destination);
    });
}

Result<gpu::ComputePipeline> build_compute_pipeline(const gpu::Device& device,
                                                    const ConvolutionLineShaderParams& params) {
    const std::string key = params.pipeline_cache_key();
    return from_engine_template(render_shader(params), [&](std::string_view wgsl) {
        return pipelines::build_compute_pipeline(device, {wgsl, key, key});
    });
}

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device,
                                                  const MorphologicalPassShaderParams& params,
                                                  WGPUTextureFormat destination) {
    return from_engine_template(render_shader(params), [&](std::string_view wgsl) {
        return pipelines::variant_transformation_render_pipeline(device, wgsl, params.pipeline_cache_key(),
                                                                 destination);
    });
}

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device,
                                                  const ModifyOrientationShaderParams& params,
                                                  WGPUTextureFormat destination) {
    return from_engine_template(render_shader(params), [&](std::string_view wgsl) {
        return pipelines::modify_orientation_render_pipeline(device, wgsl, destination);
    });
}

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const BlendShaderParams& params,
                                                  WGPUTextureFormat destination) {
    return from_engine_template(render_shader(params), [&](std::string_view wgsl) {
        return pipelines::blend_render_pipeline(device, wgsl, params.pipeline_cache_key(), destination);
    });
}

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const PointEffectShaderParams& params,
                                                  WGPUTextureFormat destination) {
    DL_TRY_ASSIGN(std::string wgsl, point_effect_shader_source(params));
    return pipelines::variant_transformation_render_pipeline(device, wgsl, params.pipeline_cache_key(), destination);
}

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device,
                                                  const SpacialDisplacementShaderParams& params,
                                                  WGPUTextureFormat destination) {
    DL_TRY_ASSIGN(std::string wgsl, spacial_displacement_shader_source(params));
    return pipelines::variant_transformation_render_pipeline(device, wgsl, params.pipeline_cache_key(), destination);
}

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const ColorTransformerShaderParams& params,
                                                  WGPUTextureFormat destination) {
    DL_TRY_ASSIGN(std::string wgsl, color_transformer_shader_source(params));
    return pipelines::invariant_transformation_render_pipeline(device, wgsl, params.pipeline_cache_key(), destination);
}

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const PainterShaderParams& params) {
    DL_TRY_ASSIGN(std::string wgsl, painter_shader_source(params));
    return pipelines::painter_render_pipeline(device, wgsl, params.render_style_mode,
                                              to_wgpu_format(params.output_texture_format));
}

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const FreeformShaderParams& params) {
    DL_TRY_ASSIGN(std::string wgsl, freeform_shader_source(params));
    return pipelines::freeform_render_pipeline(device, wgsl, WGPUTextureFormat_RGBA16Float);
}

Result<gpu::RenderPipeline> build_blit_render_pipeline(const gpu::Device& device, WGPUTextureFormat destination,
                                                       bool input_is_array) {
    return from_engine_template(render_shader(BlitShaderParams{input_is_array}), [&](std::string_view wgsl) {
        return pipelines::blit_render_pipeline(device, wgsl, destination);
    });
}

Result<SharedRenderPipeline> render_pipeline(const Context& context, const PainterShaderParams& params) {
    return cached(context, params, [&] { return build_render_pipeline(context.device(), params); });
}

Result<SharedRenderPipeline> render_pipeline(const Context& context, const FreeformShaderParams& params) {
    return cached(context, params, [&] { return build_render_pipeline(context.device(), params); });
}

Result<SharedRenderPipeline> blit_render_pipeline(const Context& context, WGPUTextureFormat destination,
                                                  bool input_is_array) {
    return context.render_pipeline_cache().get_or_create_with_key(blit_pipeline_key(destination, input_is_array), [&] {
        return build_blit_render_pipeline(context.device(), destination, input_is_array);
    });
}

Result<SharedRenderPipeline> readback_convert_pipeline(const Context& context) {
    return context.render_pipeline_cache().get_or_create(
            IncludeWGSLKeyable{std::string(kReadbackConvertPipelineKey)},
            [&] { return pipelines::readback_convert_render_pipeline(context.device()); });
}

}  // namespace dl
