// WGSL sources of the image engine's and the painter's shaders: the templates kept in
// the program (embedded at build time from src/image/shaders/templates/), registered
// once per process, rendered from a shader parameter record.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/shaders/shader_params.h"
#include "image/shaders/template_engine.h"
#include "kit/gpu.h"
#include "kit/result.h"

namespace dl {

// The registered templates: every file of src/image/shaders/templates/, by its path
// there ("/" separators), sorted.
std::span<const std::string_view> shader_template_names();

// The text of an embedded template as written (empty when there is none by that name).
std::string_view embedded_shader_template(std::string_view name);

// An engine failure (InvalidInput) as TemplateRenderFailed, keeping the engine's message:
// it names the template and the line ("morphological.wgsl, line 43: ...").
Error template_failure(const Error& engine_error);

// The templates parsed together, as the registry parses them; a failure is
// TemplateRenderFailed (template_failure). An empty template is an empty text.
Result<tmpl::Environment> build_shader_templates(const std::vector<std::pair<std::string, std::string>>& templates);

// The process's template registry, built on first use by exactly one thread (others
// wait); a failed build stays failed with its TemplateRenderFailed.
Result<const tmpl::Environment*> shader_template_registry();

// Renders a registered template; any failure is TemplateRenderFailed (template_failure).
Result<std::string> render_shader_template(std::string_view name, const tmpl::Context& context);
// The same, with the places in the templates its text comes from.
Result<tmpl::Rendered> render_shader_template_with_places(std::string_view name, const tmpl::Context& context);

// A template context record of a user shader input.
tmpl::Value template_value(const CustomShaderPipelineInput& input);
tmpl::Value template_value(const std::vector<CustomShaderPipelineInput>& inputs);

// Parses and validates WGSL by creating a shader module in the device's error scopes:
// WgslParseError for a syntax error, WgslValidationError for any other rejection, each
// carrying the whole text and the compiler's message.
Result<void> validate_shader(const gpu::Device& device, std::string_view source);

// The line and column (both from 1, the column in characters) that a compiler diagnostic
// points at: those of its first "┌─ name:line:column".
std::optional<std::pair<std::size_t, std::size_t>> diagnostic_location(std::string_view message);
// The byte at that line and column of `text` (lines end at line feeds), or nothing when
// the text has no such place.
std::optional<std::size_t> byte_at(std::string_view text, std::size_t line, std::size_t column);

// A compiler error (WgslParseError or WgslValidationError) of `shader`, as rendered,
// named by its place in the templates. When the place lies on a line of a template's own
// text, the message is led by "<template>, line <n>: " and that line as the template
// holds it, and the compiler's "Shader ''" names the template rendered. `engine_only`: a
// shader whose every part the engine wrote itself (no user code, effect snippet or colour
// step put in): a place in a value's text is led by the line of the tag that put it in as
// well, and the error's shader text, the whole rendered shader, is left out (a note
// names the template; the shader pipeline tests print it, see README). Otherwise the
// error keeps the whole text. Other errors, and errors with no place in `shader`, come
// back unchanged.
Error locate_in_template(Error error, const tmpl::Rendered& shader, bool engine_only);

// The template of a shader parameter record rendered, with the places its text comes
// from; not validated. The source functions below give its text.
Result<tmpl::Rendered> render_shader(const ConvolutionShaderParams& params);
Result<tmpl::Rendered> render_shader(const ConvolutionLineShaderParams& params);
Result<tmpl::Rendered> render_shader(const MorphologicalPassShaderParams& params);
Result<tmpl::Rendered> render_shader(const ModifyOrientationShaderParams& params);
Result<tmpl::Rendered> render_shader(const BlendShaderParams& params);
Result<tmpl::Rendered> render_shader(const PainterShaderParams& params);
Result<tmpl::Rendered> render_shader(const PointEffectShaderParams& params);
Result<tmpl::Rendered> render_shader(const SpacialDisplacementShaderParams& params);
Result<tmpl::Rendered> render_shader(const ColorTransformerShaderParams& params);
Result<tmpl::Rendered> render_shader(const FreeformShaderParams& params);
Result<tmpl::Rendered> render_blit_shader(bool input_is_array);

// Source functions. Failures of the template step are TemplateRenderFailed.
Result<std::string> convolution_shader_source(const ConvolutionShaderParams& params);
Result<std::string> convolution_line_shader_source(const ConvolutionLineShaderParams& params);
Result<std::string> morphological_pass_shader_source(const MorphologicalPassShaderParams& params);
Result<std::string> modify_orientation_source(const ModifyOrientationShaderParams& params);
Result<std::string> blit_shader_source(bool input_is_array);
Result<std::string> blend_shader_source(const BlendShaderParams& params);
// "painter.wgsl" for vertex buffers, "painter/elliptical.wgsl" for ellipses. Not
// validated here: building the pipeline creates the module, which reports the errors.
Result<std::string> painter_shader_source(const PainterShaderParams& params);

// The four sources that carry user-written WGSL are validated on `device`.
Result<std::string> point_effect_shader_source(const PointEffectShaderParams& params, const gpu::Device& device);
Result<std::string> spacial_displacement_shader_source(const SpacialDisplacementShaderParams& params,
                                                       const gpu::Device& device);
Result<std::string> color_transformer_shader_source(const ColorTransformerShaderParams& params,
                                                    const gpu::Device& device);
Result<std::string> freeform_shader_source(const FreeformShaderParams& params, const gpu::Device& device);

// The same four rendered without validation: the pipeline builders create the module
// once, which validates it with the same errors.
Result<std::string> render_point_effect_shader(const PointEffectShaderParams& params);
Result<std::string> render_spacial_displacement_shader(const SpacialDisplacementShaderParams& params);
Result<std::string> render_color_transformer_shader(const ColorTransformerShaderParams& params);
Result<std::string> render_freeform_shader(const FreeformShaderParams& params);

}  // namespace dl
