// WGSL sources of the image engine's and the painter's shaders: the templates kept in
// the program (embedded at build time from src/image/shaders/templates/), registered
// once per process, rendered from a shader parameter record.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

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

// The process's template registry, built on first use by exactly one thread (others
// wait); a failed build stays failed (TemplateRenderFailed).
Result<const tmpl::Environment*> shader_template_registry();

// Renders a registered template; any failure is TemplateRenderFailed.
Result<std::string> render_shader_template(std::string_view name, const tmpl::Context& context);

// A template context record of a user shader input.
tmpl::Value template_value(const CustomShaderPipelineInput& input);
tmpl::Value template_value(const std::vector<CustomShaderPipelineInput>& inputs);

// Parses and validates WGSL by creating a shader module in the device's error scopes:
// WgslParseError for a syntax error, WgslValidationError for any other rejection, each
// carrying the whole text and the compiler's message.
Result<void> validate_shader(const gpu::Device& device, std::string_view source);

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
