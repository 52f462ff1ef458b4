// Every field of every shader parameter record reaches its pipeline key: records that
// differ in one field never share a cached pipeline. A record that gains a field fails to
// compile here until the field has a row below.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "image/shaders/shader_params.h"

namespace dl {
namespace {

// Converts to any field type: T{AnyField{}, ...} is well formed up to T's field count.
struct AnyField {
    template <class U>
    operator U() const;
};

template <class T, class... Fields>
constexpr std::size_t field_count() {
    if constexpr (requires { T{Fields{}..., AnyField{}}; }) {
        return field_count<T, Fields..., AnyField>();
    } else {
        return sizeof...(Fields);
    }
}

static_assert(field_count<PixelTransformationParams>() == 1);
static_assert(field_count<CustomShaderPipelineInput>() == 2);
static_assert(field_count<ConvolutionShaderParams>() == 7);
static_assert(field_count<ConvolutionLineShaderParams>() == 2);
static_assert(field_count<MorphologicalPassShaderParams>() == 5);
static_assert(field_count<ModifyOrientationShaderParams>() == 3);
static_assert(field_count<BlendShaderParams>() == 7);
static_assert(field_count<BlitShaderParams>() == 2);
static_assert(field_count<PointEffectShaderParams>() == 5);
static_assert(field_count<SpacialDisplacementShaderParams>() == 5);
static_assert(field_count<ColorTransformerShaderParams>() == 5);
static_assert(field_count<FreeformShaderParams>() == 3);
static_assert(field_count<PainterShaderParamsPart>() == 3);
static_assert(field_count<PainterShaderParams>() == 6);

// The keys of `base` and of each one-field change of it: all distinct.
template <class P>
void expect_distinct_keys(const P& base, const std::vector<std::function<void(P&)>>& changes, const char* name) {
    std::set<std::string> keys{base.pipeline_cache_key()};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        P changed = base;
        changes[i](changed);
        EXPECT_FALSE(changed == base) << name << " change " << i << " changes nothing";
        EXPECT_TRUE(keys.insert(changed.pipeline_cache_key()).second)
                << name << " change " << i << " shares a key: " << changed.pipeline_cache_key();
    }
}

const CustomShaderPipelineInput kInput{"k", "var<uniform> k: f32"};

TEST(ShaderKeys, EveryFieldOfEveryRecordChangesTheKey) {
    // The kernel size and direct_far only shape a direct shader: the base is direct.
    expect_distinct_keys<ConvolutionShaderParams>(
            {{TextureFormat::RGBA16Float}, true, false, true, 3, 3, false},
            {
                    [](auto& p) { p.pixel.output_texture_format = TextureFormat::RGBA8Unorm; },
                    [](auto& p) { p.include_alpha = false; },
                    [](auto& p) { p.input_is_array = true; },
                    [](auto& p) { p.direct = false; },
                    [](auto& p) { p.direct_kernel_width = 5; },
                    [](auto& p) { p.direct_kernel_height = 5; },
                    [](auto& p) { p.direct_far = true; },
            },
            "convolution");
    expect_distinct_keys<ConvolutionLineShaderParams>({true, false},
                                                      {
                                                              [](auto& p) { p.include_alpha = false; },
                                                              [](auto& p) { p.vertical = true; },
                                                      },
                                                      "convolution line");
    expect_distinct_keys<MorphologicalPassShaderParams>(
            {false, {TextureFormat::RGBA16Float}, true, false, false},
            {
                    [](auto& p) { p.is_max = true; },
                    [](auto& p) { p.pixel.output_texture_format = TextureFormat::RGBA32Float; },
                    [](auto& p) { p.horizontal_pass = false; },
                    [](auto& p) { p.input_is_array = true; },
                    [](auto& p) { p.direct = true; },
            },
            "morphological");
    expect_distinct_keys<ModifyOrientationShaderParams>(
            {false, TextureFormat::RGBA16Float, OrientationChange::Transpose},
            {
                    [](auto& p) { p.input_is_array = true; },
                    [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                    [](auto& p) { p.orientation_change = OrientationChange::Traverse; },
            },
            "orientation");
    expect_distinct_keys<BlendShaderParams>(
            {TextureFormat::RGBA16Float, false, false, BlendMode::Alpha},
            {
                    [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                    [](auto& p) { p.background_is_array = true; },
                    [](auto& p) { p.foreground_is_array = true; },
                    [](auto& p) { p.mode = BlendMode::Add; },
                    [](auto& p) { p.foreground_opaque = true; },
                    [](auto& p) { p.foreground_coverage = true; },
                    [](auto& p) { p.foreground_alpha_floor = 1; },
            },
            "blend");
    expect_distinct_keys<BlitShaderParams>({false, WGPUTextureFormat_RGBA8Unorm},
                                           {
                                                   [](auto& p) { p.input_is_array = true; },
                                                   [](auto& p) { p.destination = WGPUTextureFormat_BGRA8Unorm; },
                                           },
                                           "blit");
    expect_distinct_keys<PointEffectShaderParams>(
            {"return sample(position);", "fn a() {}", {kInput}, TextureFormat::RGBA16Float, false},
            {
                    [](auto& p) { p.transform_content += " "; },
                    [](auto& p) { p.helper_content += " "; },
                    [](auto& p) { p.pipeline_inputs[0].name = "j"; },
                    [](auto& p) { p.pipeline_inputs[0].declaration = "var<uniform> k: i32"; },
                    [](auto& p) { p.pipeline_inputs.push_back(kInput); },
                    [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                    [](auto& p) { p.input_is_array = true; },
            },
            "point effect");
    expect_distinct_keys<SpacialDisplacementShaderParams>(
            {"return position;", "fn a() {}", {kInput}, TextureFormat::RGBA16Float, false},
            {
                    [](auto& p) { p.transform_content += " "; },
                    [](auto& p) { p.helper_content += " "; },
                    [](auto& p) { p.pipeline_inputs[0].name = "j"; },
                    [](auto& p) { p.pipeline_inputs[0].declaration = "var<uniform> k: i32"; },
                    [](auto& p) { p.pipeline_inputs.push_back(kInput); },
                    [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                    [](auto& p) { p.input_is_array = true; },
            },
            "spacial displacement");
    expect_distinct_keys<ColorTransformerShaderParams>(
            {{"var<uniform> m_1: mat4x4<f32>"},
             {"return m_1 * input;"},
             {"fn a() {}"},
             TextureFormat::RGBA16Float,
             false},
            {
                    [](auto& p) { p.declarations[0] += " "; },
                    [](auto& p) { p.transformers[0] += " "; },
                    [](auto& p) { p.helpers[0] += " "; },
                    [](auto& p) { p.transformers.push_back("return input;"); },
                    [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                    [](auto& p) { p.input_is_array = true; },
            },
            "colour transformer");
    expect_distinct_keys<FreeformShaderParams>({"return vec4<f32>(1.0);", "fn a() {}", {kInput}},
                                               {
                                                       [](auto& p) { p.function_body += " "; },
                                                       [](auto& p) { p.helpers += " "; },
                                                       [](auto& p) { p.inputs[0].name = "j"; },
                                                       [](auto& p) { p.inputs[0].declaration = "var<uniform> k: i32"; },
                                                       [](auto& p) { p.inputs.clear(); },
                                               },
                                               "freeform");
    const PainterShaderParamsPart part{"return vec4<f32>(1.0);", "fn a() {}", {kInput}};
    expect_distinct_keys<PainterShaderParams>(
            {PainterShape::VertexBuffers, part, part, true, TextureFormat::RGBA16Float, 0},
            {
                    [](auto& p) { p.painter_shape = PainterShape::Elliptical; },
                    [](auto& p) { p.fill->function_body += " "; },
                    [](auto& p) { p.fill->helpers += " "; },
                    [](auto& p) { p.fill->declarations[0].name = "j"; },
                    [](auto& p) { p.fill.reset(); },
                    [](auto& p) { p.brush->function_body += " "; },
                    [](auto& p) { p.brush->helpers += " "; },
                    [](auto& p) { p.brush->declarations[0].declaration = "var<uniform> k: i32"; },
                    [](auto& p) { p.brush.reset(); },
                    [](auto& p) { p.supports_sample_shading = false; },
                    [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                    [](auto& p) { p.render_style_mode = 1; },
            },
            "painter");
}

}  // namespace
}  // namespace dl
