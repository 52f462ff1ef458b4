/*
 * Renders WGSL text from shader parameter records and maps compiler errors in that text back to
 * template lines. The embedded templates are built together into one process-wide set on first
 * use. A record passes through its template_context overload, which produces the named values its
 * template reads, and then through that set; the macro near the end generates these entry points
 * for each row of shader_templates.def. For an error, the line and column are read out of the
 * compiler's message, turned into byte offsets in the rendered text, and looked up in the places
 * recorded while rendering. Those offsets hold only for the exact text the compiler was given.
 */
#include "image/shaders/source.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kit/strings.h"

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
    // A linear scan by exact name. An unknown name gives an empty view, which a caller can't tell
    // from a template that has no text.
    for (std::size_t i = 0; i < embedded_shaders::kFileCount; ++i) {
        if (embedded_shaders::kFiles[i].name == name) return embedded_shaders::kFiles[i].text;
    }
    return {};
}

// Keeps the engine's description but changes the code, so that build failures and render failures
// both reach callers as TemplateRenderFailed.
Error template_failure(const Error& engine_error) { return Error::TemplateRenderFailed(engine_error.description()); }

Result<tmpl::Environment> build_shader_templates(const std::vector<std::pair<std::string, std::string>>& templates) {
    // All templates are built in one go, so a single bad one fails the whole set and no other
    // template can be rendered from it.
    auto environment = tmpl::Environment::build(templates);
    if (!environment.ok()) return template_failure(environment.error());
    return environment;
}

// Construction doesn't report failure itself: the outcome is kept in built_ and handed out by
// environment().
ShaderTemplateSet::ShaderTemplateSet(const std::vector<std::pair<std::string, std::string>>& templates)
    : built_(build_shader_templates(templates)) {}

Result<const tmpl::Environment*> ShaderTemplateSet::environment() const {
    // The pointer leads into built_, so it is valid only as long as the set lives.
    if (built_.ok()) return &*built_;
    // exchange returns the former value, so the first caller after a failed build falls through to
    // the full error and later ones get the short "not reached" message. One broken template is
    // thus reported in full once rather than by every shader that asks for the set.
    if (reported_.exchange(true)) return Error::TemplateRenderFailed(not_reached_after(built_.error()));
    return built_.error();
}

Result<std::string> ShaderTemplateSet::render(std::string_view name, const tmpl::Context& context) const {
    // A build failure is returned from here as it is, since it already carries
    // TemplateRenderFailed; only the engine's render errors below still need wrapping.
    DL_TRY_ASSIGN(const tmpl::Environment* env, environment());
    auto text = env->render(name, context);
    if (!text.ok()) return template_failure(text.error());
    return std::move(text).value();
}

Result<tmpl::Rendered> ShaderTemplateSet::render_with_places(std::string_view name,
                                                             const tmpl::Context& context) const {
    DL_TRY_ASSIGN(const tmpl::Environment* env, environment());
    auto rendered = env->render_with_places(name, context);
    if (!rendered.ok()) return template_failure(rendered.error());
    return std::move(rendered).value();
}

std::string not_reached_after(const Error& build_failure) {
    // The engine's message starts "<template>, line <n>: ", or "template '<name>': " when
    // it has no line.
    const std::string& message = build_failure.description();
    std::string_view first(message);
    // Only the first line counts, up to its first ": ". A message without a line feed or without
    // ": " is kept whole, because substr accepts npos as its length.
    first = first.substr(0, first.find('\n'));
    std::string_view where = first.substr(0, first.find(": "));
    if (where.starts_with("template '") && where.ends_with("'")) where = where.substr(10, where.size() - 11);
    return "not reached: " + std::string(where) + " failed first";
}

const ShaderTemplateSet& shader_templates() {
    // Built once, on the first call. A failed build is kept as well and is not tried again for the
    // rest of the process.
    static const ShaderTemplateSet set = [] {
        std::vector<std::pair<std::string, std::string>> templates;
        templates.reserve(shader_template_names().size());
        for (std::string_view name : shader_template_names()) {
            templates.emplace_back(std::string(name), std::string(embedded_shader_template(name)));
        }
        return ShaderTemplateSet(templates);
    }();  // a function-local static: one thread builds, the others wait
    return set;
}

namespace {

tmpl::Value format_value(TextureFormat format) { return tmpl::Value(texture_format_string(format)); }

// Shared by the records whose fields carry these exact names. The context keys are what the
// templates look up, so a renamed key has to change in the templates too.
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
    // A failed render is passed on without reaching the device. Otherwise the source is returned
    // only if the device accepts it; if not, the compiler's error takes its place.
    if (!source.ok()) return source;
    DL_TRY(validate_shader(device, *source));
    return source;
}

// The variable a declaration ("var<uniform> name: type", "var name: type") declares.
std::string declared_name(std::string_view declaration) {
    // For "var<uniform> gain: f32" the index moves past "var" to 3, finds '<' there and '>' at 11,
    // skips the blank at 12 and reads "gain" from 13 up to the colon at 17. The result is empty
    // when there is no "var", no closing '>' or no identifier after it.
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

// Stands in for the body of a fill or brush that is absent, so its function still returns a value:
// zero in all four channels.
constexpr std::string_view kEmptyPainterPartBody = "return vec4<f32>(0.0, 0.0, 0.0, 0.0);";

}  // namespace

// Like the two render functions below, this goes through the shared set, so whichever is called
// first pays for building all the templates.
Result<const tmpl::Environment*> shader_template_registry() { return shader_templates().environment(); }

Result<std::string> render_shader_template(std::string_view name, const tmpl::Context& context) {
    return shader_templates().render(name, context);
}

Result<tmpl::Rendered> render_shader_template_with_places(std::string_view name, const tmpl::Context& context) {
    return shader_templates().render_with_places(name, context);
}

std::optional<std::pair<std::size_t, std::size_t>> diagnostic_location(std::string_view message) {
    constexpr std::string_view kArrow = "\xE2\x94\x8C\xE2\x94\x80 ";
    const std::size_t arrow = message.find(kArrow);
    if (arrow == std::string_view::npos) return std::nullopt;
    std::string_view rest = message.substr(arrow + kArrow.size());
    rest = rest.substr(0, rest.find('\n'));
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
    // Takes ":<digits>" off the end of rest and returns the number. It changes rest only on
    // success, which is what lets a second call read the number before it.
    auto number_at_end = [&]() -> std::optional<std::size_t> {
        std::size_t start = rest.size();
        while (start > 0 && std::isdigit(static_cast<unsigned char>(rest[start - 1]))) --start;
        // Rejects an end without digits, digits with nothing before them, and digits that don't
        // follow a colon.
        if (start == rest.size() || start == 0 || rest[start - 1] != ':') return std::nullopt;
        std::size_t value = 0;
        const auto [end, ec] = std::from_chars(rest.data() + start, rest.data() + rest.size(), value);
        // from_chars reports a number too large for size_t as an error, so it counts as no
        // location instead of wrapping round.
        if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
        rest = rest.substr(0, start - 1);
        return value;
    };
    const std::optional<std::size_t> column = number_at_end();
    const std::optional<std::size_t> line = column ? number_at_end() : std::nullopt;
    // The line is sought only once a column was found, so a line that holds a value means that
    // *column may be read. Zero is refused because both count from 1 and later code subtracts 1
    // from the line.
    if (!line || *line == 0 || *column == 0) return std::nullopt;
    return std::pair{*line, *column};
}

// The byte offset of a 1-based line and column, the column counted in UTF-8 characters, not bytes:
// after a two-byte first character, column 2 is at byte 2. The column just past a line's last
// character is accepted: in "ab\n", column 3 gives byte 2, while column 4 gives nothing.
std::optional<std::size_t> byte_at(std::string_view text, std::size_t line, std::size_t column) {
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx, so masking the top two
    // bits tells them apart.
    const auto continuation_byte = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    std::size_t at = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const std::size_t feed = text.find('\n', at);
        // The text has fewer lines than were asked for.
        if (feed == std::string_view::npos) return std::nullopt;
        at = feed + 1;
    }
    for (std::size_t c = 1; c < column; ++c) {
        if (at >= text.size() || text[at] == '\n') return std::nullopt;
        ++at;
        while (at < text.size() && continuation_byte(text[at])) ++at;
    }
    return at;
}

std::string_view trimmed_line(std::string_view line) { return trim_ascii(line, " \t", kAsciiSpace); }

namespace {

std::optional<ShaderErrorPlace> shader_error_place(const Error& error) {
    const auto location = diagnostic_location(error.error_message());
    if (!location) return std::nullopt;
    const auto [line, column] = *location;
    // Column 1 gives the start of the line. Without that line there is no place at all, whereas a
    // column past the line's end merely leaves the place's byte empty.
    const std::optional<std::size_t> line_start = byte_at(error.shader(), line, 1);
    if (!line_start) return std::nullopt;
    return ShaderErrorPlace{line, column, *line_start, byte_at(error.shader(), line, column)};
}

// The place's name in the templates of `shader`: see locate_in_template.
std::optional<NamedPlace> template_place(const ShaderErrorPlace& at, const tmpl::Rendered& shader,
                                         std::string_view diagnostic, bool engine_only) {
    // The byte the place names, or the end of its line when the column lies past it.
    const std::size_t line_end = std::min(shader.text.find('\n', at.line_start), shader.text.size());
    // place_at is given a zero-based line and an offset within that line, hence the two
    // subtractions. The min above turns a missing line feed on the last line (npos) into the end
    // of the text.
    const tmpl::SourcePlace* place = shader.place_at(at.line - 1, at.byte.value_or(line_end) - at.line_start);
    // A place marked as a value is named only for engine_only shaders. For others the result is
    // empty, and locate_in_template then hands back the error it was given.
    if (!place || (place->value && !engine_only)) return std::nullopt;
    NamedPlace named;
    named.lead = std::string(place->template_name) + ", line " + std::to_string(place->line) + ": " +
                 std::string(trimmed_line(shader.template_line(*place)));
    named.diagnostic = diagnostic;
    constexpr std::string_view kUnnamed = "Shader ''";
    // The compiler's message names the shader with an empty label; its first occurrence is filled
    // in with the rendered template's name.
    if (const std::size_t unnamed = named.diagnostic.find(kUnnamed); unnamed != std::string::npos) {
        named.diagnostic.replace(unnamed, kUnnamed.size(), "Shader '" + shader.name + "'");
    }
    // With engine_only the error carries this note in place of the text. Its shader() then no
    // longer equals the rendered text, so located_in_template would not match the new error again.
    named.shader = engine_only ? "(left out: the text rendered from " + shader.name +
                                         "; the shader pipeline tests print it when DL_SHOW_SHADERS is set)"
                               : shader.text;
    return named;
}

}  // namespace

// An empty result means that no better error could be made, not that nothing is wrong: the caller
// still holds the original. That happens for any code but the two WGSL ones, for a message without
// a usable location, and when name_place declines.
std::optional<Error> locate_compiler_error(const Error& error, const PlaceNamer& name_place) {
    const bool parse = error.code() == ErrorCode::WgslParseError;
    if (!parse && error.code() != ErrorCode::WgslValidationError) return std::nullopt;
    const std::optional<ShaderErrorPlace> place = shader_error_place(error);
    if (!place) return std::nullopt;
    std::optional<NamedPlace> named = name_place(*place);
    if (!named) return std::nullopt;
    // The template line goes first and the compiler's diagnostic follows on its own lines. The
    // error code below stays the one that came in, so callers that branch on it are unaffected.
    std::string message = std::move(named->lead) + "\n" + std::move(named->diagnostic);
    return parse ? Error::WgslParseError(std::move(named->shader), std::move(message))
                 : Error::WgslValidationError(std::move(named->shader), std::move(message));
}

std::optional<Error> located_in_template(const Error& error, const tmpl::Rendered& shader, bool engine_only) {
    // Line and byte offsets from the error are looked up in shader.text, so an error about any
    // other text must not be mapped with this one's places.
    if (error.shader() != shader.text) return std::nullopt;
    return locate_compiler_error(error, [&](const ShaderErrorPlace& at) {
        return template_place(at, shader, error.error_message(), engine_only);
    });
}

Error locate_in_template(Error error, const tmpl::Rendered& shader, bool engine_only) {
    std::optional<Error> located = located_in_template(error, shader, engine_only);
    // error is moved from only when nothing was located; a located error has been built from it as
    // a separate object by then.
    return located ? std::move(*located) : std::move(error);
}

// The keys "name" and "declaration" are how templates refer to an input's parts.
tmpl::Value template_value(const CustomShaderPipelineInput& input) {
    return tmpl::Value(
            tmpl::ValueRecord{{"name", tmpl::Value(input.name)}, {"declaration", tmpl::Value(input.declaration)}});
}

// Order is kept, which matters where a template derives binding numbers from an input's position
// in the list.
tmpl::Value template_value(const std::vector<CustomShaderPipelineInput>& inputs) {
    tmpl::ValueList list;
    list.reserve(inputs.size());
    for (const auto& i : inputs) list.push_back(template_value(i));
    return tmpl::Value(std::move(list));
}

Result<void> validate_shader(const gpu::Device& device, std::string_view source) {
    // The module is created only to learn whether the device accepts the source, and is not kept.
    DL_TRY(device.create_shader_module(source));
    return {};
}

// Each row's template context (the template is its row's). Not file-local: a record
// without a row then fails to compile where its shader or pipeline is asked for, saying
// what to add (require_shader_template_row), rather than here as an unused function.
tmpl::Context template_context(const ConvolutionShaderParams& p) {
    tmpl::Context c;
    c["output_texture_format"] = format_value(p.pixel.output_texture_format);
    c["include_alpha"] = tmpl::Value(p.include_alpha);
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    c["direct"] = tmpl::Value(p.direct);
    // The kernel's size in the shader: 0 reads it from the uniforms.
    const bool sized = p.direct && p.direct_kernel_width > 0 && p.direct_kernel_height > 0;
    // Without direct, or with either dimension 0, all five size values are 0, so a half-given size
    // never fixes the loops' bounds. The check also keeps the unsigned "- 1" below from wrapping
    // at 0.
    c["kernel_width"] = tmpl::Value(std::int64_t(sized ? p.direct_kernel_width : 0));
    // Taps before the centre (the extra one of an even size among them), and after it.
    c["kernel_reach_before_x"] = tmpl::Value(std::int64_t(sized ? p.direct_kernel_width / 2 : 0));
    c["kernel_reach_before_y"] = tmpl::Value(std::int64_t(sized ? p.direct_kernel_height / 2 : 0));
    // Before, centre and after add up to the kernel's size: width 5 gives 2 + 1 + 2, and width 4
    // gives 2 + 1 + 1.
    c["kernel_reach_x"] = tmpl::Value(std::int64_t(sized ? (p.direct_kernel_width - 1) / 2 : 0));
    c["kernel_reach_y"] = tmpl::Value(std::int64_t(sized ? (p.direct_kernel_height - 1) / 2 : 0));
    // direct_far means nothing without direct, so it reaches the template only along with it.
    c["direct_far"] = tmpl::Value(p.direct && p.direct_far);
    return c;
}

// The taps the line pass takes per step of its main loop: the texels move down the
// outputs' registers once per step instead of once per tap. On the software adapter four
// took a fifth less processor time than one for a blur of sigma 40 (eight or sixteen no
// less again), while the pipeline's compile time (when the shader cache does not hold it)
// grows with the step: some 0.1 s more for four, 1 s for sixteen.
constexpr std::int64_t kLineTapsPerStep = 4;

tmpl::Context template_context(const ConvolutionLineShaderParams& p) {
    tmpl::Context c;
    c["include_alpha"] = tmpl::Value(p.include_alpha);
    c["vertical"] = tmpl::Value(p.vertical);
    c["line"] = tmpl::Value(std::int64_t(kConvolutionLineOutputs));
    // The template gets the indices as ready-made lists to loop over: 0 to 15 in "outputs" and 0
    // to 3 in "block". They are made from the same constants as "line" and "unroll", so a changed
    // constant keeps each count and its list in step.
    tmpl::ValueList outputs;
    for (std::int64_t k = 0; k < std::int64_t(kConvolutionLineOutputs); ++k) outputs.emplace_back(k);
    c["outputs"] = tmpl::Value(std::move(outputs));
    c["unroll"] = tmpl::Value(std::int64_t(kLineTapsPerStep));
    tmpl::ValueList block;
    for (std::int64_t j = 0; j < std::int64_t(kLineTapsPerStep); ++j) block.emplace_back(j);
    c["block"] = tmpl::Value(std::move(block));
    return c;
}

tmpl::Context template_context(const MorphologicalPassShaderParams& p) {
    tmpl::Context c;
    c["is_max"] = tmpl::Value(p.is_max);
    c["output_texture_format"] = format_value(p.pixel.output_texture_format);
    c["horizontal_pass"] = tmpl::Value(p.horizontal_pass);
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    c["direct"] = tmpl::Value(p.direct);
    return c;
}

tmpl::Context template_context(const ModifyOrientationShaderParams& p) {
    tmpl::Context c;
    c["output_texture_format"] = format_value(p.output_texture_format);
    // Passed by name, such as "rotate_180", so the template depends on these strings and not on
    // the enum's numbers.
    c["orientation_change"] = tmpl::Value(orientation_change_string(p.orientation_change));
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    return c;
}

tmpl::Context template_context(const BlitShaderParams& p) {
    tmpl::Context c;
    // destination is left out, so blits into different formats share the same shader text.
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    return c;
}

tmpl::Context template_context(const BlendShaderParams& p) {
    tmpl::Context c;
    // The lower-case form ("add"), unlike the capitalised one in the pipeline key ("Add"); a
    // comparison in the template has to use this spelling.
    c["mode"] = tmpl::Value(blend_mode_string(p.mode));
    c["background_is_array"] = tmpl::Value(p.background_is_array);
    c["foreground_is_array"] = tmpl::Value(p.foreground_is_array);
    c["foreground_opaque"] = tmpl::Value(p.foreground_opaque);
    c["foreground_coverage"] = tmpl::Value(p.foreground_coverage);
    // The least positive alpha a stored half keeps, and whether that value itself is kept.
    static constexpr const char* kLimits[] = {"", "2.98023223876953125e-8", "2.98023223876953125e-8",
                                              "5.9604644775390625e-8", "0.0"};
    // Keeps the index within kLimits: 0 and anything above 4 count as not stored and use the limit
    // "0.0".
    const bool stored = p.foreground_alpha_floor >= 1 && p.foreground_alpha_floor <= 4;
    c["foreground_alpha_stored"] = tmpl::Value(stored);
    c["stored_alpha_limit"] = tmpl::Value(std::string(stored ? kLimits[p.foreground_alpha_floor] : "0.0"));
    // Floors 1 and 2 share the limit 2^-25 and differ only here: at 1 an alpha equal to the limit
    // is dropped, at 2 it is kept. Floor 3 keeps from 2^-24 upwards.
    c["stored_alpha_limit_kept"] = tmpl::Value(p.foreground_alpha_floor != 1);
    c["output_texture_format"] = format_value(p.output_texture_format);
    return c;
}

tmpl::Context template_context(const PainterShaderParams& p) {
    tmpl::Context c;
    // Sets all three keys of a part, such as "fill_declarations", "fill_function_body" and
    // "fill_helpers", even when the part is absent, so the template finds them for every
    // combination of fill and brush.
    auto part = [&](const std::optional<PainterShaderParamsPart>& part, std::string_view prefix) {
        const std::string pre(prefix);
        c[pre + "_declarations"] = part ? template_value(part->declarations) : tmpl::Value(tmpl::ValueList{});
        c[pre + "_function_body"] = tmpl::Value(part ? part->function_body : std::string(kEmptyPainterPartBody));
        c[pre + "_helpers"] = tmpl::Value(part ? part->helpers : std::string());
    };
    part(p.fill, "fill");
    part(p.brush, "brush");
    // painter_shape, output_texture_format and render_style_mode are not passed on, so records
    // that differ only in those render the same text.
    c["supports_sample_shading"] = tmpl::Value(p.supports_sample_shading);
    return c;
}

tmpl::Context template_context(const PointEffectShaderParams& p) { return effect_context(p); }

tmpl::Context template_context(const SpacialDisplacementShaderParams& p) { return effect_context(p); }

tmpl::Context template_context(const ColorTransformerShaderParams& p) {
    tmpl::Context c;
    c["output_texture_format"] = format_value(p.output_texture_format);
    c["declarations"] = tmpl::Value::strings(p.declarations);
    // Not part of the record: the declared names, so that the shader uses every binding.
    std::vector<std::string> names;
    for (const auto& d : p.declarations) {
        // A declaration whose name can't be read is skipped, so the names can be fewer than the
        // declarations. Position i in this list need not be binding i.
        if (std::string n = declared_name(d); !n.empty()) names.push_back(std::move(n));
    }
    c["declaration_names"] = tmpl::Value::strings(names);
    c["transformers"] = tmpl::Value::strings(p.transformers);
    c["helpers"] = tmpl::Value::strings(p.helpers);
    c["input_is_array"] = tmpl::Value(p.input_is_array);
    return c;
}

tmpl::Context template_context(const FreeformShaderParams& p) {
    tmpl::Context c;
    c["inputs"] = template_value(p.inputs);
    c["function_body"] = tmpl::Value(p.function_body);
    c["helpers"] = tmpl::Value(p.helpers);
    return c;
}

#define DL_SHADER_VALIDATED_SOURCE_EngineCode(Record, source)
#define DL_SHADER_VALIDATED_SOURCE_UserCode(Record, source)
// The one kind of row that gains an overload taking a device: it renders through the one-argument
// function, then has the device check the text. The two kinds above expand to nothing.
#define DL_SHADER_VALIDATED_SOURCE_ValidatedUserCode(Record, source) \
    Result<std::string> source(const Record& p, const gpu::Device& device) { return validated(source(p), device); }
// Defines two functions for each row: source(p), which returns the text alone, and
// render_shader(p), which also records the places needed to locate compiler errors. Both use the
// same template and context, so their texts correspond. The code column is pasted into a macro
// name to choose the validated overload; the pipeline column isn't used here.
#define DL_SHADER_TEMPLATE(Record, source, file_, code, pipeline)                                        \
    Result<std::string> source(const Record& p) {                                                        \
        return render_shader_template(ShaderTemplate<Record>::file(p), template_context(p));             \
    }                                                                                                    \
    Result<tmpl::Rendered> render_shader(const Record& p) {                                              \
        return render_shader_template_with_places(ShaderTemplate<Record>::file(p), template_context(p)); \
    }                                                                                                    \
    DL_SHADER_VALIDATED_SOURCE_##code(Record, source)
#include "image/shaders/shader_templates.def"
#undef DL_SHADER_TEMPLATE
#undef DL_SHADER_VALIDATED_SOURCE_EngineCode
#undef DL_SHADER_VALIDATED_SOURCE_UserCode
#undef DL_SHADER_VALIDATED_SOURCE_ValidatedUserCode

Result<std::string> blit_shader_source(bool input_is_array) {
    // Calls the overload that takes the record, not itself. The destination keeps its default,
    // which has no effect on the text.
    return blit_shader_source(BlitShaderParams{input_is_array});
}

}  // namespace dl
