/*
 * Builds render and compute pipelines from the few settings that vary, filling in the rest with
 * fixed values. Each builder first compiles the WGSL into a module and stops at its error, then
 * describes the pipeline and asks the device for it. The descriptors only point at the settings
 * and at local structs, so all of these must stay alive until the create call returns.
 */
#include "gpu/pipeline_cache.h"

namespace dl::pipelines {

namespace {

WGPUStringView label_of(const std::optional<std::string_view>& label) {
    return label ? gpu::string_view(*label) : gpu::null_string_view();
}

// Every WGSL source given to build_render_pipeline must define both names, as one module serves
// both stages.
constexpr std::string_view kVertexEntry = "vs_main";
constexpr std::string_view kFragmentEntry = "fs_main";

}  // namespace

Result<gpu::RenderPipeline> build_render_pipeline(const gpu::Device& device, const RenderPipelineSettings& s) {
    DL_TRY_ASSIGN(gpu::ShaderModule module, device.create_shader_module(s.wgsl, s.module_label));

    WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
    target.format = s.color_format;
    // Points into the caller's settings; null turns blending off.
    target.blend = s.blend ? &*s.blend : nullptr;
    target.writeMask = WGPUColorWriteMask_All;

    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = module.get();
    fragment.entryPoint = gpu::string_view(kFragmentEntry);
    fragment.constantCount = 0;
    fragment.constants = nullptr;
    fragment.targetCount = 1;
    fragment.targets = &target;

    WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    desc.label = label_of(s.pipeline_label);
    // A bind group for such a pipeline has to be made with the layout taken from that same
    // pipeline, as WebGPU does not let derived layouts be shared.
    desc.layout = nullptr;  // derived from the shader
    desc.vertex.module = module.get();
    desc.vertex.entryPoint = gpu::string_view(kVertexEntry);
    desc.vertex.constantCount = 0;
    desc.vertex.constants = nullptr;
    desc.vertex.bufferCount = s.vertex_buffers.size();
    desc.vertex.buffers = s.vertex_buffers.empty() ? nullptr : s.vertex_buffers.data();
    desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    desc.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
    desc.primitive.frontFace = WGPUFrontFace_CCW;
    desc.primitive.cullMode = WGPUCullMode_None;
    desc.primitive.unclippedDepth = 0;
    desc.depthStencil = nullptr;
    desc.multisample.count = s.sample_count;
    desc.multisample.mask = 0xFFFFFFFFu;
    desc.multisample.alphaToCoverageEnabled = 0;
    desc.fragment = &fragment;
    return device.create_render_pipeline(desc);
}

Result<gpu::ComputePipeline> build_compute_pipeline(const gpu::Device& device, const ComputePipelineSettings& s) {
    DL_TRY_ASSIGN(gpu::ShaderModule module, device.create_shader_module(s.wgsl, s.module_label));
    WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    desc.label = label_of(s.pipeline_label);
    desc.layout = nullptr;
    desc.compute.module = module.get();
    // WebGPU accepts a missing name only if the module has exactly one entry point for the stage.
    desc.compute.entryPoint = gpu::null_string_view();  // the module's only compute entry point
    desc.compute.constantCount = 0;
    desc.compute.constants = nullptr;
    return device.create_compute_pipeline(desc);
}

}  // namespace dl::pipelines
