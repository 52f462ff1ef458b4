// Every template builds its pipeline on the device for every combination of its
// parameters, and every binding it declares survives into the derived layout (checked by
// binding a resource to each declared binding). User code errors come back as WGSL errors
// carrying the whole shader.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "image/shaders/pipelines.h"
#include "image/shaders/source.h"
#include "kit/gpu_test_support.h"

namespace dl {
namespace {

constexpr TextureFormat kFormats[] = {TextureFormat::RGBA8Unorm, TextureFormat::RGBA32Float,
                                      TextureFormat::RGBA16Float};

// Resources for binding anything a template declares.
struct Resources {
    gpu::Buffer uniform;
    gpu::Texture texture;
    gpu::TextureView view_2d;
    gpu::TextureView view_2d_array;
};

const Resources& resources() {
    static Resources* r = [] {
        const gpu::Device& device = test::shared_device();
        auto* res = new Resources();
        res->uniform = std::move(
                device.create_buffer("binding test uniform", 4096,
                                     WGPUBufferUsage_Uniform | WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst)
                        .value());
        WGPUTextureDescriptor d = WGPU_TEXTURE_DESCRIPTOR_INIT;
        d.size = {1, 1, 2};
        d.format = WGPUTextureFormat_RGBA8Unorm;
        d.usage = WGPUTextureUsage_TextureBinding;
        d.dimension = WGPUTextureDimension_2D;
        d.mipLevelCount = 1;
        d.sampleCount = 1;
        res->texture = std::move(device.create_texture(d).value());
        WGPUTextureViewDescriptor v = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
        v.format = WGPUTextureFormat_RGBA8Unorm;
        v.dimension = WGPUTextureViewDimension_2D;
        v.baseArrayLayer = 0;
        v.arrayLayerCount = 1;
        v.mipLevelCount = 1;
        res->view_2d = std::move(device.create_texture_view(res->texture.get(), &v).value());
        v.dimension = WGPUTextureViewDimension_2DArray;
        v.arrayLayerCount = 2;
        res->view_2d_array = std::move(device.create_texture_view(res->texture.get(), &v).value());
        return res;
    }();
    return *r;
}

// Binds a resource to every "@group(g) @binding(b) var..." of the text against the
// pipeline's derived layout: a binding the layout dropped makes the bind group fail.
void expect_every_binding_kept(const gpu::RenderPipeline& pipeline, const std::string& wgsl) {
    const gpu::Device& device = test::shared_device();
    static const std::regex decl(
            R"(@group\((\d+)\) @binding\((\d+)\) var(<uniform>|<storage, read>)? (\w+): ([^;]+);)");
    std::map<std::uint32_t, std::vector<WGPUBindGroupEntry>> groups;
    for (auto it = std::sregex_iterator(wgsl.begin(), wgsl.end(), decl); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        WGPUBindGroupEntry e = WGPU_BIND_GROUP_ENTRY_INIT;
        e.binding = static_cast<std::uint32_t>(std::stoul(m[2].str()));
        if (m[3].matched) {
            e.buffer = resources().uniform.get();
            e.offset = 0;
            e.size = 4096;
        } else if (m[5].str() == "texture_2d_array<f32>") {
            e.textureView = resources().view_2d_array.get();
        } else {
            ASSERT_EQ(m[5].str(), "texture_2d<f32>") << m[0].str();
            e.textureView = resources().view_2d.get();
        }
        groups[static_cast<std::uint32_t>(std::stoul(m[1].str()))].push_back(e);
    }
    ASSERT_FALSE(groups.empty());
    for (const auto& [group, entries] : groups) {
        auto layout = device.bind_group_layout(pipeline, group);
        ASSERT_TRUE(layout.ok()) << "group " << group << ": " << layout.error().to_string();
        WGPUBindGroupDescriptor d = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
        d.layout = layout->get();
        d.entryCount = entries.size();
        d.entries = entries.data();
        auto bg = device.create_bind_group(d);
        EXPECT_TRUE(bg.ok()) << "group " << group << ": " << bg.error().to_string();
    }
}

template <class Build>
void expect_builds(const std::string& what, const Result<std::string>& source, Build&& build) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(source.ok()) << source.error().to_string();
    auto pipeline = build();
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().to_string() << "\n" << *source;
    expect_every_binding_kept(*pipeline, *source);
}

const std::vector<CustomShaderPipelineInput> kInputs = {
        {"strength", "var<uniform> strength: f32"},
        {"picture", "var picture: texture_2d<f32>"},
};

TEST(ShaderPipelines, ConvolutionLinePassesBuild) {
    const gpu::Device& device = test::shared_device();
    for (bool alpha : {false, true}) {
        for (bool vertical : {false, true}) {
            const ConvolutionLineShaderParams p{alpha, vertical};
            SCOPED_TRACE(p.pipeline_cache_key());
            auto source = convolution_line_shader_source(p);
            ASSERT_TRUE(source.ok()) << source.error().to_string();
            auto pipeline = build_compute_pipeline(device, p);
            ASSERT_TRUE(pipeline.ok()) << pipeline.error().to_string() << "\n" << *source;
            // The input, the storage output, the uniforms and the weights, all in group 0.
            EXPECT_TRUE(device.bind_group_layout(*pipeline, 0).ok());
        }
    }
}

TEST(ShaderPipelines, PerTilePassesBuildForEveryCombination) {
    const gpu::Device& device = test::shared_device();
    for (TextureFormat f : kFormats) {
        const WGPUTextureFormat target = to_wgpu_format(f);
        for (bool array : {false, true}) {
            for (bool direct : {false, true}) {
                for (bool alpha : {false, true}) {
                    // The kernel's size read from the uniforms (0 x 0), or written into the shader.
                    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {3, 3}, {2, 7}}) {
                        ConvolutionShaderParams p{{f}, alpha, array, direct, w, h};
                        expect_builds(p.pipeline_cache_key(), convolution_shader_source(p),
                                      [&] { return build_render_pipeline(device, p, target); });
                    }
                }
                for (bool is_max : {false, true}) {
                    for (bool horizontal : {false, true}) {
                        MorphologicalPassShaderParams p{is_max, {f}, horizontal, array, direct};
                        expect_builds(p.pipeline_cache_key(), morphological_pass_shader_source(p),
                                      [&] { return build_render_pipeline(device, p, target); });
                    }
                }
            }
            for (int o = 0; o < kOrientationChangeCount; ++o) {
                ModifyOrientationShaderParams p{array, f, static_cast<OrientationChange>(o)};
                expect_builds(p.pipeline_cache_key(), modify_orientation_source(p),
                              [&] { return build_render_pipeline(device, p, target); });
            }
            for (auto inputs : {std::vector<CustomShaderPipelineInput>{}, kInputs}) {
                PointEffectShaderParams pe{"return sample(position) * distance_from_center;", "fn unused() {}", inputs,
                                           f, array};
                expect_builds(pe.pipeline_cache_key(), point_effect_shader_source(pe, device),
                              [&] { return build_render_pipeline(device, pe, target); });
                SpacialDisplacementShaderParams sd{"return sample(position.yx);", "", inputs, f, array};
                expect_builds(sd.pipeline_cache_key(), spacial_displacement_shader_source(sd, device),
                              [&] { return build_render_pipeline(device, sd, target); });
            }
            for (bool with_passes : {false, true}) {
                ColorTransformerShaderParams ct;
                ct.output_texture_format = f;
                ct.input_is_array = array;
                if (with_passes) {
                    // The second declaration is read by no pass: it must still be bound.
                    ct.declarations = {"var<uniform> m_1: mat4x4<f32>", "var<uniform> unused_2: vec4<f32>",
                                       "var lut_3: texture_2d<f32>"};
                    ct.transformers = {"return m_1 * input;", "return vec4<f32>(1.0) - input;"};
                    ct.helpers = {"fn helper_a() -> f32 { return 1.0; }"};
                }
                expect_builds(ct.pipeline_cache_key(), color_transformer_shader_source(ct, device),
                              [&] { return build_render_pipeline(device, ct, target); });
            }
        }
    }
}

TEST(ShaderPipelines, BlendBuildsForEveryModeAndLayout) {
    const gpu::Device& device = test::shared_device();
    for (int m = 0; m < kBlendModeCount; ++m) {
        for (bool bg : {false, true}) {
            for (bool fg : {false, true}) {
                BlendShaderParams p{TextureFormat::RGBA16Float, bg, fg, static_cast<BlendMode>(m)};
                expect_builds(p.pipeline_cache_key(), blend_shader_source(p),
                              [&] { return build_render_pipeline(device, p, WGPUTextureFormat_RGBA16Float); });
            }
            BlendShaderParams opaque{TextureFormat::RGBA16Float, bg, false, static_cast<BlendMode>(m), true};
            expect_builds(opaque.pipeline_cache_key(), blend_shader_source(opaque),
                          [&] { return build_render_pipeline(device, opaque, WGPUTextureFormat_RGBA16Float); });
        }
    }
    for (TextureFormat f : {TextureFormat::RGBA8Unorm, TextureFormat::RGBA32Float}) {
        BlendShaderParams p{f, false, false, BlendMode::Alpha};
        expect_builds(p.pipeline_cache_key(), blend_shader_source(p),
                      [&] { return build_render_pipeline(device, p, to_wgpu_format(f)); });
    }
}

TEST(ShaderPipelines, BlitFreeformAndPainterBuild) {
    const gpu::Device& device = test::shared_device();
    for (bool array : {false, true}) {
        for (WGPUTextureFormat target : {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm,
                                         WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA32Float}) {
            expect_builds(blit_pipeline_key(target, array), blit_shader_source(array),
                          [&] { return build_blit_render_pipeline(device, target, array); });
        }
    }
    for (auto inputs : {std::vector<CustomShaderPipelineInput>{}, kInputs}) {
        FreeformShaderParams p{"return vec4<f32>(canvas_position, 0.0, 1.0);", "fn h() {}", inputs};
        expect_builds(p.pipeline_cache_key(), freeform_shader_source(p, device),
                      [&] { return build_render_pipeline(device, p); });
    }
    const PainterShaderParamsPart fill{
            "return vec4<f32>(tint.rgb, 1.0);", "fn fill_helper() {}", {{"tint", "var<uniform> tint: vec4<f32>"}}};
    const PainterShaderParamsPart brush{
            "return vec4<f32>(pressure, velocity, time, scale) + textureLoad(tip, vec2<i32>(0, 0), 0);",
            "",
            {{"scale", "var<uniform> scale: f32"}, {"tip", "var tip: texture_2d<f32>"}}};
    for (auto shape : {PainterShape::Elliptical, PainterShape::VertexBuffers}) {
        for (bool has_fill : {false, true}) {
            for (bool has_brush : {false, true}) {
                for (bool sample_shading : {false, true}) {
                    for (std::uint8_t mode : {0, 1}) {
                        // rgba32float can be neither blended nor multisampled here.
                        for (TextureFormat f : {TextureFormat::RGBA8Unorm, TextureFormat::RGBA16Float}) {
                            PainterShaderParams p;
                            p.painter_shape = shape;
                            if (has_fill) p.fill = fill;
                            if (has_brush) p.brush = brush;
                            p.supports_sample_shading = sample_shading;
                            p.render_style_mode = mode;
                            p.output_texture_format = f;
                            expect_builds(p.pipeline_cache_key(), painter_shader_source(p),
                                          [&] { return build_render_pipeline(device, p); });
                        }
                    }
                }
            }
        }
    }
}

TEST(ShaderPipelines, BrokenUserBodyIsAWgslErrorWithTheWholeShader) {
    const gpu::Device& device = test::shared_device();
    SpacialDisplacementShaderParams p{"return sample(position) +;", "", {}, TextureFormat::RGBA16Float, false};
    auto source = spacial_displacement_shader_source(p, device);
    ASSERT_FALSE(source.ok());
    ASSERT_EQ(source.error().code(), ErrorCode::WgslParseError) << source.error().to_string();
    const std::string text = source.error().to_string();
    EXPECT_EQ(text.rfind("WGSL parse error:\n ", 0), 0u);
    EXPECT_NE(text.find("// MARK: CONTENT\nreturn sample(position) +;\n/// ENDMARK: CONTENT\n"), std::string::npos)
            << text;
    // The builder gives the same error and the cache keeps nothing.
    auto built = build_render_pipeline(device, p, WGPUTextureFormat_RGBA16Float);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().code(), ErrorCode::WgslParseError);

    // Type errors are found while the text is read into a module: parse errors too.
    PointEffectShaderParams typed{"return 1.0;", "", {}, TextureFormat::RGBA16Float, false};
    EXPECT_EQ(point_effect_shader_source(typed, device).error().code(), ErrorCode::WgslParseError);
    // A module that reads but breaks a rule of the language: a validation error.
    PointEffectShaderParams q{"let unused = 1.0;", "", {}, TextureFormat::RGBA16Float, false};
    auto invalid = point_effect_shader_source(q, device);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().code(), ErrorCode::WgslValidationError) << invalid.error().to_string();
    EXPECT_EQ(invalid.error().to_string().rfind("WGSL validation error:\n ", 0), 0u);

    FreeformShaderParams r{"return undefined_name;", "", {}};
    auto freeform = freeform_shader_source(r, device);
    ASSERT_FALSE(freeform.ok());
    EXPECT_EQ(freeform.error().code(), ErrorCode::WgslParseError);
    ColorTransformerShaderParams c{{}, {"return input +;"}, {}, TextureFormat::RGBA16Float, false};
    EXPECT_EQ(color_transformer_shader_source(c, device).error().code(), ErrorCode::WgslParseError);
    // A painter's broken fill is reported when its pipeline is built.
    PainterShaderParams painter;
    painter.fill = PainterShaderParamsPart{"return nothing;", "", {}};
    EXPECT_EQ(build_render_pipeline(device, painter).error().code(), ErrorCode::WgslParseError);
    // A target the device cannot blend into is an Error, not an abort.
    PainterShaderParams wide;
    wide.output_texture_format = TextureFormat::RGBA32Float;
    EXPECT_FALSE(build_render_pipeline(device, wide).ok());
}

TEST(ShaderPipelines, ColorTransformerAppliesPassesInOrder) {
    ColorTransformerShaderParams c{{},
                                   {"return input * 2.0;", "return input + vec4<f32>(1.0);"},
                                   {"fn h() {}"},
                                   TextureFormat::RGBA16Float,
                                   false};
    auto text = render_color_transformer_shader(c);
    ASSERT_TRUE(text.ok());
    const auto first =
            text->find("fn _dl_color_transform_fn_pass_1(input: vec4<f32>) -> vec4<f32> {\nreturn input * 2.0;\n}");
    const auto second = text->find(
            "fn _dl_color_transform_fn_pass_2(input: vec4<f32>) -> vec4<f32> {\nreturn input + vec4<f32>(1.0);\n}");
    ASSERT_NE(first, std::string::npos) << *text;
    ASSERT_NE(second, std::string::npos);
    const auto call1 = text->find("value = _dl_color_transform_fn_pass_1(value);");
    const auto call2 = text->find("value = _dl_color_transform_fn_pass_2(value);");
    ASSERT_NE(call1, std::string::npos);
    EXPECT_LT(call1, call2);
    EXPECT_LT(text->find("fn transform_tex_value"), text->find("fn h() {}"));
    EXPECT_EQ(text->find("_dl_color_transform_fn_pass_3"), std::string::npos);
}

TEST(ShaderPipelines, PainterWithoutFillReturnsTransparentFill) {
    PainterShaderParams p;
    p.brush = PainterShaderParamsPart{"return vec4<f32>(1.0);", "", {}};
    auto text = painter_shader_source(p);
    ASSERT_TRUE(text.ok());
    const auto fill = text->find("fn render_fill(canvas_position: vec2<f32>) -> vec4<f32> {");
    ASSERT_NE(fill, std::string::npos) << *text;
    EXPECT_EQ(text->find("return vec4<f32>(0.0, 0.0, 0.0, 0.0);\n}", fill), text->find("\nreturn", fill) + 1);
}

TEST(ShaderPipelines, CachedPipelinesAndUnsupportedFormats) {
    auto created = Context::create(context::current_dir_root_path());
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    const Context& context = *created;
    ConvolutionShaderParams p{{TextureFormat::RGBA16Float}, true, false};
    auto bad = render_pipeline(context, p, WGPUTextureFormat_BGRA8Unorm);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), ErrorCode::UnsupportedTextureFormat);
    EXPECT_EQ(context.render_pipeline_cache().size(), 0u);

    auto first = render_pipeline(context, p, WGPUTextureFormat_RGBA16Float);
    auto second = render_pipeline(context, p, WGPUTextureFormat_RGBA16Float);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(context.render_pipeline_cache().find(p.pipeline_cache_key()).get(), first->get());

    auto blit = blit_render_pipeline(context, WGPUTextureFormat_BGRA8Unorm, false);
    ASSERT_TRUE(blit.ok()) << blit.error().to_string();
    EXPECT_NE(context.render_pipeline_cache().find("blit_Bgra8Unorm_inarr_false"), nullptr);
    auto readback = readback_convert_pipeline(context);
    ASSERT_TRUE(readback.ok()) << readback.error().to_string();
    EXPECT_NE(context.render_pipeline_cache().find("readback_convert_rgba32float"), nullptr);

    // A failed build stores nothing under its key.
    SpacialDisplacementShaderParams broken{"return +;", "", {}, TextureFormat::RGBA16Float, false};
    EXPECT_EQ(render_pipeline(context, broken, WGPUTextureFormat_RGBA16Float).error().code(),
              ErrorCode::WgslParseError);
    EXPECT_EQ(context.render_pipeline_cache().find(broken.pipeline_cache_key()), nullptr);
    EXPECT_EQ(context.render_pipeline_cache().size(), 3u);
}

}  // namespace
}  // namespace dl
