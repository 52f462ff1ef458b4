// WGSL sources of the image engine's and the painter's shaders: the templates kept in
// the program (embedded at build time from src/image/shaders/templates/), registered
// once per process, rendered from a shader parameter record.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/shaders/shader_params.h"
#include "image/shaders/template_engine.h"
#include "gpu/gpu.h"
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

// Templates parsed together, as the registry parses them (build_shader_templates). A set
// whose build failed reports the failure, which names the template and the line, once:
// every later request of the set fails with TemplateRenderFailed("not reached:
// <template>, line <n> failed first"), so that one slip in one template reads as one
// failure, and the shaders of the others say why they were not made.
class ShaderTemplateSet {
public:
    explicit ShaderTemplateSet(const std::vector<std::pair<std::string, std::string>>& templates);

    Result<const tmpl::Environment*> environment() const;
    // Failures of the template are TemplateRenderFailed (template_failure).
    Result<std::string> render(std::string_view name, const tmpl::Context& context) const;
    Result<tmpl::Rendered> render_with_places(std::string_view name, const tmpl::Context& context) const;

private:
    Result<tmpl::Environment> built_;
    mutable std::atomic<bool> reported_{false};
};

// What a build's failure (TemplateRenderFailed, as build_shader_templates gives it) says
// to those after it: "not reached: morphological.wgsl, line 43 failed first".
std::string not_reached_after(const Error& build_failure);

// The process's template registry, every registered template, built on first use by
// exactly one thread (others wait); a failed build stays failed, reported once.
const ShaderTemplateSet& shader_templates();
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

// Where a compiler error's diagnostic points in the shader text the error carries: its
// line and column (from 1), the line's first byte, and the byte at the column (none when
// the column lies past the line's end).
struct ShaderErrorPlace {
    std::size_t line = 0;
    std::size_t column = 0;
    std::size_t line_start = 0;
    std::optional<std::size_t> byte;
};

// What a place in a shader is in the code the shader was made of: a line naming it
// ("<where>, line <n>: " and that line as written), the compiler's diagnostic as the
// message shows it, and the shader text the error is to carry.
struct NamedPlace {
    std::string lead;
    std::string diagnostic;
    std::string shader;
};
using PlaceNamer = std::function<std::optional<NamedPlace>(const ShaderErrorPlace&)>;

// Both ways of locating a compiler error: `error` (WgslParseError or WgslValidationError)
// again, of the same kind, its message the lead `name_place` gives for the place its
// diagnostic points at, a line feed, and the diagnostic; nothing for other errors, for a
// diagnostic with no place in the error's shader, and when `name_place` gives nothing.
std::optional<Error> locate_compiler_error(const Error& error, const PlaceNamer& name_place);

// A line of code as messages quote it: without the blankspace that ends it and the
// spaces and tabs that start it.
std::string_view trimmed_line(std::string_view line);

// A compiler error (WgslParseError or WgslValidationError) of `shader`, as rendered,
// named by its place in the templates. When the place lies on a line of a template's own
// text, the message is led by "<template>, line <n>: " and that line as the template
// holds it, and the compiler's "Shader ''" names the template rendered. `engine_only`: a
// shader whose every part the engine wrote itself (no user code, effect snippet or colour
// step put in): a place in a value's text is led by the line of the tag that put it in as
// well, and the error's shader text, the whole rendered shader, is left out (a note
// names the template; the shader pipeline tests print it, see docs/design.md). Otherwise the
// error keeps the whole text. Other errors, and errors with no place in `shader`, come
// back unchanged.
Error locate_in_template(Error error, const tmpl::Rendered& shader, bool engine_only);
// The same, nothing when the error has no place in the templates' own text.
std::optional<Error> located_in_template(const Error& error, const tmpl::Rendered& shader, bool engine_only);

// The shaders, one row each in image/shaders/shader_templates.def. Each has one name, its
// source function's: `<shader>_source(params)` renders its template to text; those whose
// row says ValidatedUserCode (point effect, spatial displacement, colour transformer,
// freeform) take the device as well to validate the text (without it, not validated: the
// pipeline builders create the module once, which validates it with the same errors; the
// painter's is checked the same way). `render_shader(params)`, overloaded on the
// parameter record, renders the same text with the places it comes from (for errors
// that name a template's line). Failures of the template step are TemplateRenderFailed.

// Whose code a shader is: see shader_templates.def.
enum class ShaderCode : std::uint8_t { EngineCode, UserCode, ValidatedUserCode };

// The pipeline descriptor a shader is built with: see shader_templates.def.
enum class ShaderPipeline : std::uint8_t {
    Variant,
    Invariant,
    Orientation,
    Blend,
    Blit,
    Painter,
    Freeform,
    LineCompute
};

// A row of shader_templates.def, by its record: kRow, and for a row its code, its
// pipeline, its names (for messages and tests) and `file(params)`, the template rendered.
template <class P>
struct ShaderTemplate {
    static constexpr bool kRow = false;
};

template <class P>
concept ShaderTemplateRecord = ShaderTemplate<P>::kRow;

// Fails to compile, saying what to add, for a record without a row. Every function that
// takes a shader parameter record (render_shader here, the pipeline builders of
// image/shaders/pipelines.h) has an overload for a record without one that calls it, so
// that the message is the same whichever is called.
template <class P>
constexpr void require_shader_template_row() {
    static_assert(ShaderTemplateRecord<P>,
                  "this shader parameter record has no row in src/image/shaders/shader_templates.def: add "
                  "DL_SHADER_TEMPLATE(Record, source function, template file, code, pipeline) there");
}

#define DL_SHADER_VALIDATED_SOURCE_EngineCode(Record, source)
#define DL_SHADER_VALIDATED_SOURCE_UserCode(Record, source)
#define DL_SHADER_VALIDATED_SOURCE_ValidatedUserCode(Record, source) \
    Result<std::string> source(const Record& params, const gpu::Device& device);
#define DL_SHADER_TEMPLATE(Record, source, file_, code, pipeline)                                                 \
    Result<std::string> source(const Record& params);                                                             \
    DL_SHADER_VALIDATED_SOURCE_##code(Record, source) Result<tmpl::Rendered> render_shader(const Record& params); \
    template <>                                                                                                   \
    struct ShaderTemplate<Record> {                                                                               \
        static_assert(PipelineCacheKeyable<Record>, #Record                                                       \
                      " has a row in src/image/shaders/shader_templates.def but no pipeline_cache_key(): "        \
                      "declare the key its pipeline is cached under (image/shaders/shader_params.h)");            \
        static constexpr bool kRow = true;                                                                        \
        static constexpr ShaderCode kCode = ShaderCode::code;                                                     \
        static constexpr ShaderPipeline kPipeline = ShaderPipeline::pipeline;                                     \
        static constexpr std::string_view kRecord = #Record;                                                      \
        static constexpr std::string_view kSource = #source;                                                      \
        static std::string_view file([[maybe_unused]] const Record& p) { return file_; }                          \
        static Result<std::string> text(const Record& params) { return source(params); }                          \
    };
#include "image/shaders/shader_templates.def"
#undef DL_SHADER_TEMPLATE
#undef DL_SHADER_VALIDATED_SOURCE_EngineCode
#undef DL_SHADER_VALIDATED_SOURCE_UserCode
#undef DL_SHADER_VALIDATED_SOURCE_ValidatedUserCode

// A record without a row.
template <class P>
    requires(!ShaderTemplateRecord<P>)
Result<tmpl::Rendered> render_shader(const P&) {
    require_shader_template_row<P>();
    return Error::TemplateRenderFailed("no row");
}

// The blit's source by its one parameter.
Result<std::string> blit_shader_source(bool input_is_array);

}  // namespace dl
