/*
 * Gives the blit and the readback conversion plain functions to call. The blit ones pack their
 * arguments into a `BlitShaderParams` and leave the rest to the header's templates.
 */
#include "image/shaders/pipelines.h"

#include <string>
#include <string_view>
#include <utility>

#include "image/shaders/source.h"

namespace dl {

Result<gpu::RenderPipeline> build_blit_render_pipeline(const gpu::Device& device, WGPUTextureFormat destination,
                                                       bool input_is_array) {
    return build_render_pipeline(device, BlitShaderParams{input_is_array, destination});
}

Result<SharedRenderPipeline> blit_render_pipeline(const Context& context, WGPUTextureFormat destination,
                                                  bool input_is_array) {
    return render_pipeline(context, BlitShaderParams{input_is_array, destination});
}

Result<SharedRenderPipeline> readback_convert_pipeline(const Context& context) {
    // The conversion has no parameter record, so its constant key is wrapped in an
    // `IncludeWGSLKeyable` to ask the cache.
    return context.render_pipeline_cache().get_or_create(
            IncludeWGSLKeyable{std::string(kReadbackConvertPipelineKey)},
            [&] { return pipelines::readback_convert_render_pipeline(context.device()); });
}

}  // namespace dl
