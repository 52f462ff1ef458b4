// Every template builds its pipeline on the device for every combination of its
// parameters, and every binding it declares survives into the derived layout (checked by
// binding a resource to each declared binding); every template the build embeds is built
// by some case here (the cases are tables of records, and the templates a case builds are
// those its rendered shader takes text from; each row of shader_templates.def has its
// cases). User code errors come back as WGSL errors
// carrying the whole shader; an error in an engine template names the template's own
// line. DL_SHOW_SHADERS=1 prints the whole rendered shader of a failing case.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "image/shaders/pipelines.h"
#include "image/shaders/source.h"
#include "gpu/gpu_test_support.h"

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

// The whole rendered shader, its lines numbered as the compiler's messages count them,
// when the environment sets DL_SHOW_SHADERS (a failure names the template line alone).
std::string shown(const std::string& wgsl) {
    if (!std::getenv("DL_SHOW_SHADERS")) return "\n(DL_SHOW_SHADERS=1 prints the rendered shader)";
    std::string out = "\nshader as rendered:\n";
    std::size_t number = 1;
    for (std::size_t at = 0; at <= wgsl.size(); ++number) {
        const std::size_t feed = std::min(wgsl.find('\n', at), wgsl.size());
        out += std::to_string(number) + "\t" + wgsl.substr(at, feed - at) + "\n";
        at = feed + 1;
    }
    return out;
}

// One shader the engine builds: `source` is its source function, `render` the same text
// with the template lines it comes from, and `build` builds its pipeline from the record
// (as the engine does) and checks it, given the text for the failure message.
struct ShaderCase {
    std::string name;
    std::function<Result<std::string>()> source;
    std::function<Result<tmpl::Rendered>()> render;
    std::function<void(const std::string& wgsl)> build;
};

void expect_builds(const ShaderCase& c) {
    SCOPED_TRACE(c.name);
    auto source = c.source();
    ASSERT_TRUE(source.ok()) << source.error().to_string();
    auto rendered = c.render();
    ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
    EXPECT_EQ(rendered->text, *source);
    c.build(*source);
}

template <class Build>
void expect_render_pipeline(const std::string& wgsl, Build&& build) {
    auto pipeline = build();
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().to_string() << shown(wgsl);
    expect_every_binding_kept(*pipeline, wgsl);
}

// A per-tile pass's shader, built for the format of the texture it renders into.
template <class P, class Source>
ShaderCase tile_case(const P& p, Source source, WGPUTextureFormat target) {
    return {p.pipeline_cache_key(), [p, source] { return source(p); }, [p] { return render_shader(p); },
            [p, target](const std::string& wgsl) {
                expect_render_pipeline(wgsl, [&] { return build_render_pipeline(test::shared_device(), p, target); });
            }};
}

// A shader whose record names its own target.
template <class P, class Source>
ShaderCase own_target_case(const P& p, Source source) {
    return {p.pipeline_cache_key(), [p, source] { return source(p); }, [p] { return render_shader(p); },
            [p](const std::string& wgsl) {
                expect_render_pipeline(wgsl, [&] { return build_render_pipeline(test::shared_device(), p); });
            }};
}

// The four sources with user code validate it on the device.
Result<std::string> validated_source(const PointEffectShaderParams& p) {
    return point_effect_shader_source(p, test::shared_device());
}
Result<std::string> validated_source(const SpacialDisplacementShaderParams& p) {
    return spacial_displacement_shader_source(p, test::shared_device());
}
Result<std::string> validated_source(const ColorTransformerShaderParams& p) {
    return color_transformer_shader_source(p, test::shared_device());
}
Result<std::string> validated_source(const FreeformShaderParams& p) {
    return freeform_shader_source(p, test::shared_device());
}
template <class P>
Result<std::string> user_source(const P& p) {
    return validated_source(p);
}

const std::vector<CustomShaderPipelineInput> kInputs = {
        {"strength", "var<uniform> strength: f32"},
        {"picture", "var picture: texture_2d<f32>"},
};

// The cases of each row of shader_templates.def, by its record: every record with a row
// needs cases here (every_case_list walks the table).
template <class P>
std::vector<ShaderCase> cases_of() {
    static_assert(sizeof(P) == 0,
                  "this record has a row in src/image/shaders/shader_templates.def: give it cases_of<Record>() here, "
                  "the records that build its pipeline for every combination of its parameters");
    return {};
}

// For each output format and input layout.
template <class Add>
std::vector<ShaderCase> per_format_and_layout(Add&& add) {
    std::vector<ShaderCase> cases;
    for (TextureFormat f : kFormats) {
        for (bool array : {false, true}) add(cases, f, to_wgpu_format(f), array);
    }
    return cases;
}

template <>
std::vector<ShaderCase> cases_of<ConvolutionLineShaderParams>() {
    std::vector<ShaderCase> cases;
    for (bool alpha : {false, true}) {
        for (bool vertical : {false, true}) {
            const ConvolutionLineShaderParams p{alpha, vertical};
            cases.push_back({p.pipeline_cache_key(), [p] { return convolution_line_shader_source(p); },
                             [p] { return render_shader(p); },
                             [p](const std::string& wgsl) {
                                 const gpu::Device& device = test::shared_device();
                                 auto pipeline = build_compute_pipeline(device, p);
                                 ASSERT_TRUE(pipeline.ok()) << pipeline.error().to_string() << shown(wgsl);
                                 // The input, the storage output, the uniforms and the weights, all in group 0.
                                 EXPECT_TRUE(device.bind_group_layout(*pipeline, 0).ok());
                             }});
        }
    }
    return cases;
}

template <>
std::vector<ShaderCase> cases_of<ConvolutionShaderParams>() {
    return per_format_and_layout([](auto& cases, TextureFormat f, WGPUTextureFormat target, bool array) {
        for (bool direct : {false, true}) {
            for (bool alpha : {false, true}) {
                // The kernel's size read from the uniforms (0 x 0), or written into the shader.
                for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {3, 3}, {2, 7}}) {
                    cases.push_back(tile_case(ConvolutionShaderParams{{f}, alpha, array, direct, w, h},
                                              convolution_shader_source, target));
                }
            }
        }
    });
}

template <>
std::vector<ShaderCase> cases_of<MorphologicalPassShaderParams>() {
    return per_format_and_layout([](auto& cases, TextureFormat f, WGPUTextureFormat target, bool array) {
        for (bool direct : {false, true}) {
            for (bool is_max : {false, true}) {
                for (bool horizontal : {false, true}) {
                    cases.push_back(tile_case(MorphologicalPassShaderParams{is_max, {f}, horizontal, array, direct},
                                              morphological_pass_shader_source, target));
                }
            }
        }
    });
}

template <>
std::vector<ShaderCase> cases_of<ModifyOrientationShaderParams>() {
    return per_format_and_layout([](auto& cases, TextureFormat f, WGPUTextureFormat target, bool array) {
        for (int o = 0; o < kOrientationChangeCount; ++o) {
            cases.push_back(tile_case(ModifyOrientationShaderParams{array, f, static_cast<OrientationChange>(o)},
                                      modify_orientation_source, target));
        }
    });
}

template <>
std::vector<ShaderCase> cases_of<PointEffectShaderParams>() {
    return per_format_and_layout([](auto& cases, TextureFormat f, WGPUTextureFormat target, bool array) {
        for (auto inputs : {std::vector<CustomShaderPipelineInput>{}, kInputs}) {
            cases.push_back(tile_case(PointEffectShaderParams{"return sample(position) * distance_from_center;",
                                                              "fn unused() {}", inputs, f, array},
                                      user_source<PointEffectShaderParams>, target));
        }
    });
}

template <>
std::vector<ShaderCase> cases_of<SpacialDisplacementShaderParams>() {
    return per_format_and_layout([](auto& cases, TextureFormat f, WGPUTextureFormat target, bool array) {
        for (auto inputs : {std::vector<CustomShaderPipelineInput>{}, kInputs}) {
            cases.push_back(
                    tile_case(SpacialDisplacementShaderParams{"return sample(position.yx);", "", inputs, f, array},
                              user_source<SpacialDisplacementShaderParams>, target));
        }
    });
}

template <>
std::vector<ShaderCase> cases_of<ColorTransformerShaderParams>() {
    return per_format_and_layout([](auto& cases, TextureFormat f, WGPUTextureFormat target, bool array) {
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
            cases.push_back(tile_case(ct, user_source<ColorTransformerShaderParams>, target));
        }
    });
}

template <>
std::vector<ShaderCase> cases_of<BlendShaderParams>() {
    std::vector<ShaderCase> cases;
    for (int m = 0; m < kBlendModeCount; ++m) {
        for (bool bg : {false, true}) {
            for (bool fg : {false, true}) {
                cases.push_back(
                        tile_case(BlendShaderParams{TextureFormat::RGBA16Float, bg, fg, static_cast<BlendMode>(m)},
                                  blend_shader_source, WGPUTextureFormat_RGBA16Float));
            }
            cases.push_back(
                    tile_case(BlendShaderParams{TextureFormat::RGBA16Float, bg, false, static_cast<BlendMode>(m), true},
                              blend_shader_source, WGPUTextureFormat_RGBA16Float));
        }
    }
    for (TextureFormat f : {TextureFormat::RGBA8Unorm, TextureFormat::RGBA32Float}) {
        cases.push_back(tile_case(BlendShaderParams{f, false, false, BlendMode::Alpha}, blend_shader_source,
                                  to_wgpu_format(f)));
    }
    return cases;
}

template <>
std::vector<ShaderCase> cases_of<BlitShaderParams>() {
    std::vector<ShaderCase> cases;
    for (bool array : {false, true}) {
        for (WGPUTextureFormat target : {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm,
                                         WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA32Float}) {
            cases.push_back({blit_pipeline_key(target, array), [array] { return blit_shader_source(array); },
                             [array] { return render_shader(BlitShaderParams{array}); },
                             [array, target](const std::string& wgsl) {
                                 expect_render_pipeline(wgsl, [&] {
                                     return build_blit_render_pipeline(test::shared_device(), target, array);
                                 });
                             }});
        }
    }
    return cases;
}

template <>
std::vector<ShaderCase> cases_of<FreeformShaderParams>() {
    std::vector<ShaderCase> cases;
    for (auto inputs : {std::vector<CustomShaderPipelineInput>{}, kInputs}) {
        cases.push_back(own_target_case(
                FreeformShaderParams{"return vec4<f32>(canvas_position, 0.0, 1.0);", "fn h() {}", inputs},
                user_source<FreeformShaderParams>));
    }
    return cases;
}

template <>
std::vector<ShaderCase> cases_of<PainterShaderParams>() {
    std::vector<ShaderCase> cases;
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
                            cases.push_back(own_target_case(p, painter_shader_source));
                        }
                    }
                }
            }
        }
    }
    return cases;
}

// The cases of several records, in turn.
template <class... P>
std::vector<ShaderCase> cases_of_each() {
    std::vector<ShaderCase> cases;
    (std::ranges::move(cases_of<P>(), std::back_inserter(cases)), ...);
    return cases;
}

// The editing skeletons under ui/ (shown to a user who writes a shader's code, never
// rendered into a pipeline) with a stand-in for the user's code: each is a module that
// compiles.
std::vector<ShaderCase> editing_skeleton_cases() {
    tmpl::Context c;
    c["ui_inputs"] = tmpl::Value("var<private> stand_in_input: f32;");
    c["function_body"] = tmpl::Value("return vec4<f32>(stand_in_input);");
    c["helpers"] = tmpl::Value("fn stand_in_helper() -> f32 { return 1.0; }");
    std::vector<ShaderCase> cases;
    for (std::string_view name : shader_template_names()) {
        if (!name.starts_with("ui/")) continue;
        cases.push_back({std::string(name), [name, c] { return render_shader_template(name, c); },
                         [name, c] { return render_shader_template_with_places(name, c); },
                         [](const std::string& wgsl) {
                             auto module = validate_shader(test::shared_device(), wgsl);
                             EXPECT_TRUE(module.ok()) << module.error().to_string() << shown(wgsl);
                         }});
    }
    return cases;
}

// Every case list of this test: each row of shader_templates.def's, and the skeletons.
std::vector<std::vector<ShaderCase>> every_case_list() {
    return {
#define DL_SHADER_TEMPLATE(Record, source, file, code, pipeline) cases_of<Record>(),
#include "image/shaders/shader_templates.def"
#undef DL_SHADER_TEMPLATE
            editing_skeleton_cases()};
}

// Stops a test when the templates did not build: the registry reports the slip (its
// template and line) to the first test that asks, and to every later one "not reached:
// <template>, line <n> failed first".
#define DL_ASSERT_TEMPLATES_BUILT()                                       \
    do {                                                                  \
        const auto registry = shader_template_registry();                 \
        if (!registry.ok()) GTEST_FAIL() << registry.error().to_string(); \
    } while (false)

TEST(ShaderPipelines, ConvolutionLinePassesBuild) {
    DL_ASSERT_TEMPLATES_BUILT();
    for (const ShaderCase& c : cases_of<ConvolutionLineShaderParams>()) expect_builds(c);
}

// The records whose pipelines the two tests below build; every other row of
// shader_templates.def is a per-tile pass, built by the first.
template <class P>
constexpr bool built_apart = std::is_same_v<P, BlendShaderParams> || std::is_same_v<P, BlitShaderParams> ||
                             std::is_same_v<P, FreeformShaderParams> || std::is_same_v<P, PainterShaderParams>;

TEST(ShaderPipelines, PerTilePassesBuildForEveryCombination) {
    DL_ASSERT_TEMPLATES_BUILT();
    std::vector<ShaderCase> cases;
#define DL_SHADER_TEMPLATE(Record, source, file, code, pipeline) \
    if constexpr (!built_apart<Record>) std::ranges::move(cases_of<Record>(), std::back_inserter(cases));
#include "image/shaders/shader_templates.def"
#undef DL_SHADER_TEMPLATE
    for (const ShaderCase& c : cases) expect_builds(c);
}

TEST(ShaderPipelines, BlendBuildsForEveryModeAndLayout) {
    DL_ASSERT_TEMPLATES_BUILT();
    for (const ShaderCase& c : cases_of<BlendShaderParams>()) expect_builds(c);
}

TEST(ShaderPipelines, BlitFreeformAndPainterBuild) {
    DL_ASSERT_TEMPLATES_BUILT();
    for (const ShaderCase& c : cases_of_each<BlitShaderParams, FreeformShaderParams, PainterShaderParams>()) {
        expect_builds(c);
    }
}

TEST(ShaderPipelines, EditingSkeletonsCompile) {
    DL_ASSERT_TEMPLATES_BUILT();
    const std::vector<ShaderCase> cases = editing_skeleton_cases();
    EXPECT_FALSE(cases.empty());
    for (const ShaderCase& c : cases) expect_builds(c);
}

TEST(ShaderPipelines, EveryEmbeddedTemplateIsBuilt) {
    DL_ASSERT_TEMPLATES_BUILT();
    // The templates each case's shader takes text from (the ones it extends and the
    // macros it calls included), against every template the build embedded.
    std::set<std::string, std::less<>> built;
    for (const auto& cases : every_case_list()) {
        for (const ShaderCase& c : cases) {
            auto rendered = c.render();
            ASSERT_TRUE(rendered.ok()) << c.name << ": " << rendered.error().to_string();
            for (const auto& stretch : rendered->stretches) built.emplace(stretch.place.template_name);
        }
    }
    for (std::string_view name : shader_template_names()) {
        EXPECT_TRUE(built.contains(name))
                << "src/image/shaders/templates/" << name
                << " is embedded, but no case of this test builds a shader from it: give cases_of<Record>() of "
                   "the row that renders it (src/image/shaders/shader_templates.def) records that do";
    }
}

// Templates of the shape of the engine's (a base, a child that fills its block, macros
// imported), the context deciding where a compiler error lies.
const std::vector<std::pair<std::string, std::string>> kPlaceTemplates = {
        {"lib.wgsl",
         "{% macro adder(name, operand) %}\n"
         "fn add_{{ name }}(x: f32) -> f32 {\n"
         "    return x + {{ operand }};\n"
         "}\n"
         "{% endmacro %}"},
        {"base.wgsl",
         "fn first() -> f32 {\n"
         "{% if broken_base %}\n"
         "    return 1.0 +;\n"
         "{% else %}\n"
         "    return 1.0;\n"
         "{% endif %}\n"
         "}\n"
         "{% block body %}{% endblock %}\n"
         "fn last() -> f32 {\n"
         "    return 2.0;\n"
         "}"},
        {"child.wgsl",
         "{% extends \"base.wgsl\" %}\n"
         "{% import \"lib.wgsl\" as lib %}\n"
         "{% block body %}\n"
         "fn middle() -> f32 {\n"
         "    let v = {{ value }};\n"
         "    return v;\n"
         "}\n"
         "{{ lib.adder('one', operand) }}\n"
         "{% endblock %}"},
};

TEST(ShaderPipelines, EngineTemplateErrorsNameTheTemplateLine) {
    auto env = tmpl::Environment::build(kPlaceTemplates);
    ASSERT_TRUE(env.ok()) << env.error().to_string();
    struct Row {
        const char* name;
        bool broken_base;
        const char* value;
        const char* operand;
        std::string lead;  // of an engine shader's error; empty: no place in the templates
        bool value_place;  // the place is a value's text: a shader with user code keeps the error as it was
    };
    const std::vector<Row> rows = {
            {"the base's own text", true, "1.0", "1.0", "base.wgsl, line 3: return 1.0 +;", false},
            {"a macro's text in another template", false, "1.0", "", "lib.wgsl, line 3: return x + {{ operand }};",
             false},
            {"a value put in", false, "1.0 +* 2.0", "1.0", "child.wgsl, line 5: let v = {{ value }};", true},
    };
    const gpu::Device& device = test::shared_device();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tmpl::Context context;
        context["broken_base"] = tmpl::Value(r.broken_base);
        context["value"] = tmpl::Value(r.value);
        context["operand"] = tmpl::Value(r.operand);
        auto shader = env->render_with_places("child.wgsl", context);
        ASSERT_TRUE(shader.ok()) << shader.error().to_string();
        auto compiled = validate_shader(device, shader->text);
        ASSERT_FALSE(compiled.ok());
        const Error error = compiled.error();
        ASSERT_EQ(error.code(), ErrorCode::WgslParseError) << error.to_string();
        ASSERT_EQ(error.error_message().rfind("Shader '' parsing error: ", 0), 0u) << error.error_message();
        const std::string diagnostic = error.error_message().substr(std::string_view("Shader ''").size());

        // An engine shader: the place leads, the template is named, the text is left out.
        const Error engine = locate_in_template(error, *shader, true);
        EXPECT_EQ(engine.code(), error.code());
        EXPECT_EQ(engine.error_message(), r.lead + "\nShader 'child.wgsl'" + diagnostic);
        EXPECT_EQ(engine.shader().find(shader->text), std::string::npos);
        EXPECT_NE(engine.shader().find("child.wgsl"), std::string::npos) << engine.shader();

        // A shader with user code keeps its whole text, and a value's place is left to
        // locate_in_user_code.
        const Error user = locate_in_template(error, *shader, false);
        EXPECT_EQ(user.shader(), shader->text);
        EXPECT_EQ(user.error_message(),
                  r.value_place ? error.error_message() : r.lead + "\nShader 'child.wgsl'" + diagnostic);
    }
    // Another shader's error, and errors of other kinds, come back as they were.
    auto shader =
            env->render_with_places("child.wgsl", {{"value", tmpl::Value("1.0")}, {"operand", tmpl::Value("1.0")}});
    ASSERT_TRUE(shader.ok());
    const Error other =
            Error::WgslParseError("fn f() {}", "Shader '' parsing error: x\n   \xE2\x94\x8C\xE2\x94\x80 wgsl:1:1\n");
    EXPECT_EQ(locate_in_template(other, *shader, true).to_string(), other.to_string());
    EXPECT_EQ(locate_in_template(Error::InvalidInput("x"), *shader, true).to_string(),
              Error::InvalidInput("x").to_string());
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
    auto text = color_transformer_shader_source(c);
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
