/*
 * Fills in, for each pass, the settings that tell one pipeline from another and hands them to
 * `build_render_pipeline` or `build_compute_pipeline`, which create the GPU object. Passes that
 * draw into a texture of the caller's choosing share `destination_pipeline`, which checks the
 * format first; the readback, blit, painter and freeform pipelines set up their own settings. The
 * vertex layout functions return spans over function-local statics, because a WebGPU layout holds
 * a bare pointer to its attributes. Apart from those constant tables nothing is kept between
 * calls.
 */
#include "image/shaders/pipeline_builders.h"

#include <array>
#include <optional>

#include "kit/error.h"

namespace dl::pipelines {

namespace {

// Starts from the webgpu.h initializer so that a field not assigned here still has a defined
// value.
WGPUVertexAttribute attribute(WGPUVertexFormat format, std::uint64_t offset, std::uint32_t location) {
    WGPUVertexAttribute a = WGPU_VERTEX_ATTRIBUTE_INIT;
    a.format = format;
    a.offset = offset;
    a.shaderLocation = location;
    return a;
}

// The layout stores only the address and count of `attributes`, so the array must outlive every
// use of the layout. The callers pass static arrays for this reason; a temporary would leave a
// dangling pointer.
WGPUVertexBufferLayout buffer_layout(WGPUVertexStepMode step, std::uint64_t stride,
                                     std::span<const WGPUVertexAttribute> attributes) {
    WGPUVertexBufferLayout l = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
    l.stepMode = step;
    l.arrayStride = stride;
    l.attributeCount = attributes.size();
    l.attributes = attributes.data();
    return l;
}

}  // namespace

Result<WGPUTextureFormat> restricted_destination_format(WGPUTextureFormat destination) {
    switch (destination) {
        case WGPUTextureFormat_RGBA8Unorm:
        case WGPUTextureFormat_RGBA16Float:
        case WGPUTextureFormat_RGBA32Float: return destination;
        // Near relatives end up here too: rgba8unorm-srgb and bgra8unorm are enumerators of their
        // own, so neither passes as rgba8unorm.
        default: return Error::UnsupportedTextureFormat();
    }
}

namespace {

// Rows whose target is the destination texture, restricted to the three formats.
Result<gpu::RenderPipeline> destination_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                 std::optional<std::string_view> module_label,
                                                 std::string_view pipeline_label, WGPUTextureFormat destination) {
    // A refused format returns from here, before any shader text is handed to the device.
    DL_TRY_ASSIGN(WGPUTextureFormat format, restricted_destination_format(destination));
    RenderPipelineSettings s;
    s.wgsl = wgsl;
    s.module_label = module_label;
    s.pipeline_label = pipeline_label;
    s.color_format = format;
    // WebGPU requires the pipeline's sample count to equal that of the attachments, so these
    // passes draw straight into a single-sampled texture.
    s.sample_count = 1;
    return build_render_pipeline(device, s);
}

}  // namespace

Result<gpu::RenderPipeline> variant_transformation_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                                   std::string_view key,
                                                                   WGPUTextureFormat destination) {
    return destination_pipeline(device, wgsl, std::nullopt, key, destination);
}

// For equal arguments this builds the same pipeline as the variant function above. The two kinds
// differ in their labels only on the compute side.
Result<gpu::RenderPipeline> invariant_transformation_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                                     std::string_view key,
                                                                     WGPUTextureFormat destination) {
    return destination_pipeline(device, wgsl, std::nullopt, key, destination);
}

// The corners (-1,-1), (3,-1) and (-1,3) make a triangle whose long edge runs through (1,1), so it
// covers the whole clip square without a diagonal seam. A fragment's position is its pixel centre:
// (10.5, 4.5) floors to texel (10, 4). `textureLoad` needs no sampler, so values arrive
// unfiltered, and formats that cannot be filtered work as well.
const std::string_view kReadbackConvertWgsl = R"(@group(0) @binding(0) var src: texture_2d<f32>;

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> @builtin(position) vec4<f32> {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(corners[vertex_index], 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    return textureLoad(src, vec2<i32>(floor(position.xy)), 0);
}
)";

// Takes neither a format nor a key: shader, target and labels are constant, so one pipeline per
// device is enough.
Result<gpu::RenderPipeline> readback_convert_render_pipeline(const gpu::Device& device) {
    RenderPipelineSettings s;
    s.wgsl = kReadbackConvertWgsl;
    s.module_label = "readback convert";
    s.pipeline_label = "readback convert pipeline";
    s.color_format = WGPUTextureFormat_RGBA32Float;
    s.sample_count = 1;
    return build_render_pipeline(device, s);
}

Result<gpu::RenderPipeline> modify_orientation_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                               WGPUTextureFormat destination) {
    return destination_pipeline(device, wgsl, std::nullopt, "modify orientation pipeline", destination);
}

std::span<const WGPUVertexBufferLayout> blit_vertex_buffers() {
    // Must be declared before `buffers`, whose initializer stores this array's address. Both are
    // built once, on the first call, and live until the program ends, which keeps the returned
    // span valid. Two float32x2 of 8 bytes each give the stride of 16.
    static const std::array<WGPUVertexAttribute, 2> attributes = {
            attribute(WGPUVertexFormat_Float32x2, 0, 0),
            attribute(WGPUVertexFormat_Float32x2, 8, 1),
    };
    static const std::array<WGPUVertexBufferLayout, 1> buffers = {
            buffer_layout(WGPUVertexStepMode_Vertex, 16, attributes),
    };
    return buffers;
}

Result<gpu::RenderPipeline> blit_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                 WGPUTextureFormat format) {
    RenderPipelineSettings s;
    s.wgsl = wgsl;
    s.module_label = "blit";
    s.pipeline_label = "blit Pipeline";
    // Does not go through `restricted_destination_format`, so a format such as bgra8unorm reaches
    // WebGPU instead of being refused here.
    s.color_format = format;
    s.sample_count = 1;
    s.vertex_buffers = blit_vertex_buffers();
    return build_render_pipeline(device, s);
}

Result<gpu::RenderPipeline> blend_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                  std::string_view key, WGPUTextureFormat destination) {
    return destination_pipeline(device, wgsl, "blend_shader", key, destination);
}

std::span<const WGPUVertexBufferLayout> painter_vertex_buffers() {
    // The fields are packed without gaps: each offset is the previous one plus the previous size,
    // and the last float at 64 ends at the stride, 68. That float has location 15 because the
    // instance buffer takes 11 to 14, and locations must be unique across both buffers. Together
    // they use 0 to 15, all 16 attributes that WebGPU grants by default, so one more would need a
    // raised device limit.
    static const std::array<WGPUVertexAttribute, 12> vertex_attributes = {
            attribute(WGPUVertexFormat_Uint32, 0, 0),      attribute(WGPUVertexFormat_Float32x2, 4, 1),
            attribute(WGPUVertexFormat_Float32x2, 12, 2),  attribute(WGPUVertexFormat_Float32, 20, 3),
            attribute(WGPUVertexFormat_Float32, 24, 4),    attribute(WGPUVertexFormat_Float32, 28, 5),
            attribute(WGPUVertexFormat_Float32, 32, 6),    attribute(WGPUVertexFormat_Float32, 36, 7),
            attribute(WGPUVertexFormat_Float32x2, 40, 8),  attribute(WGPUVertexFormat_Float32x2, 48, 9),
            attribute(WGPUVertexFormat_Float32x2, 56, 10), attribute(WGPUVertexFormat_Float32, 64, 15),
    };
    // Advances once per instance, not per vertex: four float32x4 of 16 bytes make the stride of
    // 64. The locations have to agree with those in the painter's shader.
    static const std::array<WGPUVertexAttribute, 4> instance_attributes = {
            attribute(WGPUVertexFormat_Float32x4, 0, 11),
            attribute(WGPUVertexFormat_Float32x4, 16, 12),
            attribute(WGPUVertexFormat_Float32x4, 32, 13),
            attribute(WGPUVertexFormat_Float32x4, 48, 14),
    };
    static const std::array<WGPUVertexBufferLayout, 2> buffers = {
            buffer_layout(WGPUVertexStepMode_Vertex, 68, vertex_attributes),
            buffer_layout(WGPUVertexStepMode_Instance, 64, instance_attributes),
    };
    return buffers;
}

WGPUBlendState painter_blend_state(std::uint32_t draw_mode) {
    WGPUBlendComponent c;
    c.operation = WGPUBlendOperation_Add;
    // The factor One expects colour already multiplied by alpha. Drawing (0.5, 0, 0, 0.5) over
    // opaque blue (0, 0, 1, 1) gives (0.5, 0, 0.5, 1); in mode 1 the same source only scales what
    // is there, giving (0, 0, 0.5, 0.5). Any mode other than 1 draws.
    c.srcFactor = draw_mode == 1 ? WGPUBlendFactor_Zero : WGPUBlendFactor_One;
    c.dstFactor = WGPUBlendFactor_OneMinusSrcAlpha;
    // Colour and alpha use the same equation, so a premultiplied destination stays premultiplied.
    return WGPUBlendState{c, c};
}

Result<gpu::RenderPipeline> painter_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                    std::uint32_t draw_mode, WGPUTextureFormat output_format) {
    RenderPipelineSettings s;
    s.wgsl = wgsl;
    s.module_label = std::nullopt;
    s.pipeline_label = "painter pipeline";
    s.color_format = output_format;
    s.blend = painter_blend_state(draw_mode);
    // The pass must therefore render into a 4-sample attachment, to be resolved before it can be
    // read as an ordinary texture.
    s.sample_count = 4;
    s.vertex_buffers = painter_vertex_buffers();
    return build_render_pipeline(device, s);
}

std::span<const WGPUVertexBufferLayout> freeform_vertex_buffers() {
    static const std::array<WGPUVertexAttribute, 1> attributes = {
            attribute(WGPUVertexFormat_Float32x2, 0, 0),
    };
    static const std::array<WGPUVertexBufferLayout, 1> buffers = {
            buffer_layout(WGPUVertexStepMode_Vertex, 8, attributes),
    };
    return buffers;
}

// Multisampled like the painter, but `blend` is left at its default and the format is not checked
// here.
Result<gpu::RenderPipeline> freeform_render_pipeline(const gpu::Device& device, std::string_view wgsl,
                                                     WGPUTextureFormat output_format) {
    RenderPipelineSettings s;
    s.wgsl = wgsl;
    s.module_label = "Freeform shader";
    s.pipeline_label = "Freeform pipeline";
    s.color_format = output_format;
    s.sample_count = 4;
    s.vertex_buffers = freeform_vertex_buffers();
    return build_render_pipeline(device, s);
}

// A compute pipeline has no colour target, so there is no destination format to pass or check; the
// braces hold the shader text, the module label and the pipeline label.
Result<gpu::ComputePipeline> variant_transformation_compute_pipeline(const gpu::Device& device, std::string_view wgsl) {
    return build_compute_pipeline(device,
                                  {wgsl, "variant_modification_shader", "variant_modification_compute_pipeline"});
}

Result<gpu::ComputePipeline> invariant_transformation_compute_pipeline(const gpu::Device& device,
                                                                       std::string_view wgsl) {
    return build_compute_pipeline(device,
                                  {wgsl, "invariant_modification_shader", "invariant_modification_compute_pipeline"});
}

Result<gpu::ComputePipeline> modify_orientation_compute_pipeline(const gpu::Device& device, std::string_view wgsl) {
    return build_compute_pipeline(device, {wgsl, "modify_orientation_shader", "modify_orientation_compute_pipeline"});
}

}  // namespace dl::pipelines
