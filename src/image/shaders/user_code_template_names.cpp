#include "image/shaders/user_code.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "image/shaders/source.h"
#include "image/shaders/wgsl_lexer.h"
#include "image/shaders/wgsl_names.h"

namespace dl {

namespace user_code {

using namespace wgsl;

namespace {

// Stand-ins for the user's code and for an input, in the templates rendered to read their
// names.
constexpr std::string_view kBodyMark = "_dl_user_code_body";
constexpr std::string_view kInputMark = "_dl_user_code_input";

// The template text of `kind` with the stand-ins (the painter's in each of its two shapes).
Result<std::vector<std::string>> rendered_templates(UserShaderKind kind) {
    const std::string body = "return " + std::string(kBodyMark) + ";";
    const CustomShaderPipelineInput input{std::string(kInputMark), "var<uniform> " + std::string(kInputMark) + ": f32"};
    std::vector<std::string> out;
    switch (kind) {
        case UserShaderKind::Freeform: {
            DL_TRY_ASSIGN(std::string text, freeform_shader_source({body, "", {input}}));
            out.push_back(std::move(text));
            break;
        }
        case UserShaderKind::PointEffect: {
            DL_TRY_ASSIGN(std::string text, point_effect_shader_source({body, "", {input}}));
            out.push_back(std::move(text));
            break;
        }
        case UserShaderKind::SpatialDisplacement: {
            DL_TRY_ASSIGN(std::string text, spacial_displacement_shader_source({body, "", {input}}));
            out.push_back(std::move(text));
            break;
        }
        case UserShaderKind::ColorTransformer: {
            ColorTransformerShaderParams params;
            params.declarations = {input.declaration};
            params.transformers = {body};
            DL_TRY_ASSIGN(std::string text, color_transformer_shader_source(params));
            out.push_back(std::move(text));
            break;
        }
        case UserShaderKind::Fill:
        case UserShaderKind::Brush: {
            for (const PainterShape shape : {PainterShape::VertexBuffers, PainterShape::Elliptical}) {
                PainterShaderParams params;
                params.painter_shape = shape;
                PainterShaderParamsPart part{body, "", {input}};
                (kind == UserShaderKind::Fill ? params.fill : params.brush) = std::move(part);
                DL_TRY_ASSIGN(std::string text, painter_shader_source(params));
                out.push_back(std::move(text));
            }
            break;
        }
    }
    return out;
}

// What a module-scope declaration with that keyword declares ("a function", ...).
std::string_view declaration_kind(const Token& keyword) {
    if (is(keyword, "fn")) return "a function";
    if (is(keyword, "var")) return "a variable";
    if (is(keyword, "const")) return "a constant";
    if (is(keyword, "override")) return "an override";
    return "a type";
}

// Adds the parameters of the function that holds the body's stand-in, then those of the
// one that holds the input's, then the names `text` declares at module scope (a name
// already added keeps what it was first).
void read_template_names(std::string_view text, std::map<std::string, std::string, std::less<>>& names) {
    const std::vector<Token> t = lex(text).tokens;
    std::vector<std::pair<std::string, std::string>> module;
    long depth = 0;
    std::size_t function = t.size();                            // the `fn` of the function the tokens are in
    std::array<std::size_t, 2> holders = {t.size(), t.size()};  // of the body's stand-in, of the input's
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (depth == 0) {
            if (const std::optional<std::string_view> name = module_declaration_name(t, i)) {
                if (*name != kInputMark) module.emplace_back(*name, declaration_kind(t[i]));
                if (is(t[i], "fn")) function = i;
            }
        }
        if (is(t[i], '{')) ++depth;
        if (is(t[i], '}') && --depth == 0) function = t.size();
        if (depth > 0 && function < t.size()) {
            if (is(t[i], kBodyMark)) holders[0] = std::min(holders[0], function);
            if (is(t[i], kInputMark)) holders[1] = std::min(holders[1], function);
        }
    }
    for (const std::size_t f : holders) {
        if (f + 1 >= t.size()) continue;
        const std::string what = "a parameter of " + std::string(t[f + 1].text);
        long parens = 0;
        for (std::size_t i = f + 2; i < t.size(); ++i) {
            if (is(t[i], '(')) ++parens;
            if (is(t[i], ')') && --parens == 0) break;
            if (parens == 1 && t[i].kind == Kind::Ident && i + 1 < t.size() && is(t[i + 1], ':')) {
                names.emplace(std::string(t[i].text), what);
            }
        }
    }
    for (auto& [name, what] : module) names.emplace(std::move(name), std::move(what));
}

}  // namespace

}  // namespace user_code

Result<const std::map<std::string, std::string, std::less<>>*> template_names(UserShaderKind kind) {
    using namespace user_code;
    using Names = std::map<std::string, std::string, std::less<>>;
    static const std::array<Result<Names>, kUserShaderKinds.size()> read = [] {
        // Every kind fails with the registry's failure when the templates fail to build.
        const Result<const tmpl::Environment*> registry = shader_template_registry();
        auto of = [&registry](UserShaderKind k) -> Result<Names> {
            if (!registry.ok()) return registry.error();
            DL_TRY_ASSIGN(std::vector<std::string> texts, rendered_templates(k));
            Names names;
            for (const std::string& text : texts) read_template_names(text, names);
            return names;
        };
        return std::array<Result<Names>, kUserShaderKinds.size()>{of(kUserShaderKinds[0]), of(kUserShaderKinds[1]),
                                                                  of(kUserShaderKinds[2]), of(kUserShaderKinds[3]),
                                                                  of(kUserShaderKinds[4]), of(kUserShaderKinds[5])};
    }();  // a function-local static: one thread reads, the others wait
    const Result<Names>& names = read[static_cast<std::size_t>(kind)];
    if (!names.ok()) {
        // The templates' failure is reported once, as the registry reports it: to the first
        // reader; the others are told it was not reached.
        static std::atomic<bool> reported{false};
        if (reported.exchange(true)) {
            if (auto registry = shader_template_registry(); !registry.ok()) return registry.error();
        }
        return names.error();
    }
    return &names.value();
}

Result<void> check_input_names(const std::vector<CustomTransformerShaderInput>& inputs, UserShaderKind kind) {
    using namespace user_code;
    DL_TRY_ASSIGN(const auto* names, template_names(kind));
    const std::string where =
            " is taken by the " + std::string(user_shader_kind_name(kind)) + "'s template, where it is ";
    std::map<std::string, std::string, std::less<>> declared;  // by the inputs before, each to its input's name
    for (const auto& input : inputs) {
        DL_TRY(check_input_name(input.name));
        const std::string refused = "custom shader input name " + quoted(input.name);
        for (const std::string& name : input.declared_names()) {
            // An image declares more names than its own ("{name}_tiles", "sample{Name}", ...).
            const std::string named =
                    name == input.name ? refused : refused + " gives its image the name " + quoted(name) + ", which";
            if (const auto found = names->find(name); found != names->end()) {
                return Error::InvalidInput(named + where + found->second);
            }
            if (const auto found = declared.find(name); found != declared.end()) {
                return Error::InvalidInput(named + " is taken by the input " + quoted(found->second) +
                                           (found->first == found->second ? "" : "'s image"));
            }
        }
        for (std::string& name : input.declared_names()) declared.emplace(std::move(name), input.name);
    }
    return {};
}

}  // namespace dl
