#include "image/shaders/source.h"

#include <cctype>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace dl {

namespace embedded_shaders {
// Written by tools/embed_wgsl.py from src/image/shaders/templates/.
struct File {
    std::string_view name;
    std::string_view text;
};
extern const File kFiles[];
extern const std::size_t kFileCount;
extern const std::string_view kTemplateNames[];
extern const std::size_t kTemplateCount;
}  // namespace embedded_shaders

std::span<const std::string_view> shader_template_names() {
    return {embedded_shaders::kTemplateNames, embedded_shaders::kTemplateCount};
}

std::string_view embedded_shader_template(std::string_view name) {
    for (std::size_t i = 0; i < embedded_shaders::kFileCount; ++i) {
        if (embedded_shaders::kFiles[i].name == name) return embedded_shaders::kFiles[i].text;
    }
    return {};
}

namespace {

struct Registry {
    std::optional<tmpl::Environment> environment;  // none: the build failed
};

const Registry& registry() {
    static const Registry r = [] {
        Registry built;
        std::vector<std::pair<std::string, std::string>> templates;
        templates.reserve(shader_template_names().size());
        for (std::string_view name : shader_template_names()) {
            std::string_view text = embedded_shader_template(name);
            if (text.empty()) return built;
            templates.emplace_back(std::string(name), std::string(text));
        }
        auto env = tmpl::Environment::build(templates);
        if (env.ok()) built.environment.emplace(std::move(env).value());
        return built;
    }();  // a function-local static: one thread builds, the others wait
    return r;
}

tmpl::Value format_value(TextureFormat format) { return tmpl::Value(texture_format_string(format)); }

template <class P>
tmpl::Context effect_context(const P& p) {
    tmpl::Context c;
    c["output_texture_format"] = format_value(p.output_texture_format);
    c["transform_content"] = tmpl::Value(p.transform_content);
    c["helper_content"] = tmpl::Value(p.helper_content);
    c["pipeline_inputs"] = template_value(p.pipeline_inputs);
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    return c;
}

Result<std::string> validated(Result<std::string> source, const gpu::Device& device) {
    if (!source.ok()) return source;
    DL_TRY(validate_shader(device, *source));
    return source;
}

// The variable a declaration ("var<uniform> name: type", "var name: type") declares.
std::string declared_name(std::string_view declaration) {
    std::size_t i = declaration.find("var");
    if (i == std::string_view::npos) return {};
    i += 3;
    if (i < declaration.size() && declaration[i] == '<') {
        const std::size_t close = declaration.find('>', i);
        if (close == std::string_view::npos) return {};
        i = close + 1;
    }
    while (i < declaration.size() && (declaration[i] == ' ' || declaration[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < declaration.size() &&
           (std::isalnum(static_cast<unsigned char>(declaration[j])) || declaration[j] == '_'))
        ++j;
    return std::string(declaration.substr(i, j - i));
}

constexpr std::string_view kEmptyPainterPartBody = "return vec4<f32>(0.0, 0.0, 0.0, 0.0);";

}  // namespace

Result<const tmpl::Environment*> shader_template_registry() {
    const Registry& r = registry();
    if (!r.environment) return Error::TemplateRenderFailed();
    return &*r.environment;
}

Result<std::string> render_shader_template(std::string_view name, const tmpl::Context& context) {
    DL_TRY_ASSIGN(const tmpl::Environment* env, shader_template_registry());
    auto text = env->render(name, context);
    if (!text.ok()) return Error::TemplateRenderFailed();
    return std::move(text).value();
}

tmpl::Value template_value(const CustomShaderPipelineInput& input) {
    return tmpl::Value(
            tmpl::ValueRecord{{"name", tmpl::Value(input.name)}, {"declaration", tmpl::Value(input.declaration)}});
}

tmpl::Value template_value(const std::vector<CustomShaderPipelineInput>& inputs) {
    tmpl::ValueList list;
    list.reserve(inputs.size());
    for (const auto& i : inputs) list.push_back(template_value(i));
    return tmpl::Value(std::move(list));
}

Result<void> validate_shader(const gpu::Device& device, std::string_view source) {
    DL_TRY(device.create_shader_module(source));
    return {};
}

Result<std::string> convolution_shader_source(const ConvolutionShaderParams& p) {
    tmpl::Context c;
    c["output_texture_format"] = format_value(p.pixel.output_texture_format);
    c["include_alpha"] = tmpl::Value(p.include_alpha);
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    c["direct"] = tmpl::Value(p.direct);
    // The kernel's size in the shader: 0 reads it from the uniforms.
    const bool sized = p.direct && p.direct_kernel_width > 0 && p.direct_kernel_height > 0;
    c["kernel_width"] = tmpl::Value(std::int64_t(sized ? p.direct_kernel_width : 0));
    // Taps before the centre (the extra one of an even size among them), and after it.
    c["kernel_reach_before_x"] = tmpl::Value(std::int64_t(sized ? p.direct_kernel_width / 2 : 0));
    c["kernel_reach_before_y"] = tmpl::Value(std::int64_t(sized ? p.direct_kernel_height / 2 : 0));
    c["kernel_reach_x"] = tmpl::Value(std::int64_t(sized ? (p.direct_kernel_width - 1) / 2 : 0));
    c["kernel_reach_y"] = tmpl::Value(std::int64_t(sized ? (p.direct_kernel_height - 1) / 2 : 0));
    c["direct_far"] = tmpl::Value(p.direct && p.direct_far);
    return render_shader_template("convolution.wgsl", c);
}

// The taps the line pass takes per step of its main loop: the texels move down the
// outputs' registers once per step instead of once per tap. On the software adapter four
// took a fifth less processor time than one for a blur of sigma 40 (eight or sixteen no
// less again), while the pipeline's compile time (when the shader cache does not hold it)
// grows with the step: some 0.1 s more for four, 1 s for sixteen.
constexpr std::int64_t kLineTapsPerStep = 4;

Result<std::string> convolution_line_shader_source(const ConvolutionLineShaderParams& p) {
    tmpl::Context c;
    c["include_alpha"] = tmpl::Value(p.include_alpha);
    c["vertical"] = tmpl::Value(p.vertical);
    c["line"] = tmpl::Value(std::int64_t(kConvolutionLineOutputs));
    tmpl::ValueList outputs;
    for (std::int64_t k = 0; k < std::int64_t(kConvolutionLineOutputs); ++k) outputs.emplace_back(k);
    c["outputs"] = tmpl::Value(std::move(outputs));
    c["unroll"] = tmpl::Value(std::int64_t(kLineTapsPerStep));
    tmpl::ValueList block;
    for (std::int64_t j = 0; j < std::int64_t(kLineTapsPerStep); ++j) block.emplace_back(j);
    c["block"] = tmpl::Value(std::move(block));
    return render_shader_template("convolution_line.wgsl", c);
}

Result<std::string> morphological_pass_shader_source(const MorphologicalPassShaderParams& p) {
    tmpl::Context c;
    c["is_max"] = tmpl::Value(p.is_max);
    c["output_texture_format"] = format_value(p.pixel.output_texture_format);
    c["horizontal_pass"] = tmpl::Value(p.horizontal_pass);
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    c["direct"] = tmpl::Value(p.direct);
    return render_shader_template("morphological.wgsl", c);
}

Result<std::string> modify_orientation_source(const ModifyOrientationShaderParams& p) {
    tmpl::Context c;
    c["output_texture_format"] = format_value(p.output_texture_format);
    c["orientation_change"] = tmpl::Value(orientation_change_string(p.orientation_change));
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    return render_shader_template("modify_orientation.wgsl", c);
}

Result<std::string> blit_shader_source(bool input_is_array) {
    tmpl::Context c;
    c["input_is_array"] = tmpl::Value(input_is_array);
    return render_shader_template("blit.wgsl", c);
}

Result<std::string> blend_shader_source(const BlendShaderParams& p) {
    tmpl::Context c;
    c["mode"] = tmpl::Value(blend_mode_string(p.mode));
    c["background_is_array"] = tmpl::Value(p.background_is_array);
    c["foreground_is_array"] = tmpl::Value(p.foreground_is_array);
    c["foreground_opaque"] = tmpl::Value(p.foreground_opaque);
    c["foreground_coverage"] = tmpl::Value(p.foreground_coverage);
    // The least positive alpha a stored half keeps, and whether that value itself is kept.
    static constexpr const char* kLimits[] = {"", "2.98023223876953125e-8", "2.98023223876953125e-8",
                                              "5.9604644775390625e-8", "0.0"};
    const bool stored = p.foreground_alpha_floor >= 1 && p.foreground_alpha_floor <= 4;
    c["foreground_alpha_stored"] = tmpl::Value(stored);
    c["stored_alpha_limit"] = tmpl::Value(std::string(stored ? kLimits[p.foreground_alpha_floor] : "0.0"));
    c["stored_alpha_limit_kept"] = tmpl::Value(p.foreground_alpha_floor != 1);
    c["output_texture_format"] = format_value(p.output_texture_format);
    return render_shader_template("blend.wgsl", c);
}

Result<std::string> painter_shader_source(const PainterShaderParams& p) {
    tmpl::Context c;
    auto part = [&](const std::optional<PainterShaderParamsPart>& part, std::string_view prefix) {
        const std::string pre(prefix);
        c[pre + "_declarations"] = part ? template_value(part->declarations) : tmpl::Value(tmpl::ValueList{});
        c[pre + "_function_body"] = tmpl::Value(part ? part->function_body : std::string(kEmptyPainterPartBody));
        c[pre + "_helpers"] = tmpl::Value(part ? part->helpers : std::string());
    };
    part(p.fill, "fill");
    part(p.brush, "brush");
    c["supports_sample_shading"] = tmpl::Value(p.supports_sample_shading);
    return render_shader_template(
            p.painter_shape == PainterShape::Elliptical ? "painter/elliptical.wgsl" : "painter.wgsl", c);
}

Result<std::string> render_point_effect_shader(const PointEffectShaderParams& p) {
    return render_shader_template("point_effect_shader.wgsl", effect_context(p));
}

Result<std::string> render_spacial_displacement_shader(const SpacialDisplacementShaderParams& p) {
    return render_shader_template("custom_transformer_shader/variant.wgsl", effect_context(p));
}

Result<std::string> render_color_transformer_shader(const ColorTransformerShaderParams& p) {
    tmpl::Context c;
    c["output_texture_format"] = format_value(p.output_texture_format);
    c["declarations"] = tmpl::Value::strings(p.declarations);
    // Not part of the record: the declared names, so that the shader uses every binding.
    std::vector<std::string> names;
    for (const auto& d : p.declarations) {
        if (std::string n = declared_name(d); !n.empty()) names.push_back(std::move(n));
    }
    c["declaration_names"] = tmpl::Value::strings(names);
    c["transformers"] = tmpl::Value::strings(p.transformers);
    c["helpers"] = tmpl::Value::strings(p.helpers);
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    return render_shader_template("color_transformer.wgsl", c);
}

Result<std::string> render_freeform_shader(const FreeformShaderParams& p) {
    tmpl::Context c;
    c["inputs"] = template_value(p.inputs);
    c["function_body"] = tmpl::Value(p.function_body);
    c["helpers"] = tmpl::Value(p.helpers);
    return render_shader_template("freeform.wgsl", c);
}

Result<std::string> point_effect_shader_source(const PointEffectShaderParams& p, const gpu::Device& device) {
    return validated(render_point_effect_shader(p), device);
}

Result<std::string> spacial_displacement_shader_source(const SpacialDisplacementShaderParams& p,
                                                       const gpu::Device& device) {
    return validated(render_spacial_displacement_shader(p), device);
}

Result<std::string> color_transformer_shader_source(const ColorTransformerShaderParams& p, const gpu::Device& device) {
    return validated(render_color_transformer_shader(p), device);
}

Result<std::string> freeform_shader_source(const FreeformShaderParams& p, const gpu::Device& device) {
    return validated(render_freeform_shader(p), device);
}

}  // namespace dl
