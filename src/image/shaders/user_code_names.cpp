/*
 * Decides from names alone what user code may not call and what its inputs may not be called, and
 * supplies the wording for each shader kind. The call check looks at the raw text as well as its
 * tokens, while the input name check runs from cheap byte tests to lookups in the WGSL word lists.
 * The functions share no state and can be called in any order.
 */
#include "image/shaders/user_code.h"

#include <cctype>
#include <string>

#include "image/shaders/wgsl_lexer.h"
#include "image/shaders/wgsl_names.h"

namespace dl {

namespace user_code {

using namespace wgsl;

namespace {

// Whether `name` is called as a token: the identifier followed by "(" or by a template
// list, comments and blankspace between them skipped.
bool called_as_token(const Lexed& lexed, std::string_view name) {
    const auto& t = lexed.tokens;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        // Only the next token is looked at, so a "<" counts as a call even if no template list
        // follows.
        if (is(t[i], name) && (is(t[i + 1], '(') || is(t[i + 1], '<'))) return true;
    }
    return false;
}

bool forbidden_in(std::string_view text, const Lexed& lexed, std::string_view name) {
    const std::string call = std::string(name) + "(";
    return text.find(call) != std::string_view::npos || called_as_token(lexed, name);
}

}  // namespace

}  // namespace user_code

Result<void> check_forbidden_functions(std::string_view function_body, std::string_view helpers) {
    using namespace user_code;
    const Lexed body = lex(function_body);
    const Lexed help = lex(helpers);
    for (std::string_view name : {std::string_view("textureLoad"), std::string_view("textureDimensions")}) {
        if (forbidden_in(function_body, body, name) || forbidden_in(helpers, help, name)) {
            return Error::ImageRecipeCustomShaderForbiddenFunction(std::string(name) + "(");
        }
    }
    return {};
}

Result<void> check_input_name(std::string_view name) {
    using namespace user_code;
    // Copies `why` into the message at once, so callers may pass the c_str() of a temporary
    // string.
    auto refuse = [&](const char* why) {
        return Error::InvalidInput("custom shader input name " + quoted(name) + " " + why);
    };
    // Has to come first, since name[0] is read below.
    if (name.empty()) return refuse("is empty");
    if (name.size() > kUserCodeMaxNameBytes) {
        return refuse(("is longer than " + std::to_string(kUserCodeMaxNameBytes) + " bytes").c_str());
    }
    const unsigned char first = static_cast<unsigned char>(name[0]);
    // The cast keeps bytes from 0x80 up from reaching isalpha as negative values, which is
    // undefined, and the 0x80 test keeps out letters a locale might add.
    bool plain = (std::isalpha(first) && first < 0x80) || first == '_';
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Once false, it stays false: "1a" fails on its first byte and later letters cannot
        // restore it.
        plain = plain && c < 0x80 && (std::isalnum(c) || c == '_');
    }
    if (!plain || name == "_") {
        return refuse("is not a WGSL identifier (an ASCII letter or underscore, then letters, digits and underscores)");
    }
    // One leading underscore is fine: "_x" passes, "__x" does not.
    if (name.substr(0, 2) == "__") return refuse("starts with \"__\", which WGSL reserves");
    if (keyword_or_reserved(name)) {
        return refuse("is a WGSL keyword or reserved word");
    }
    if (const auto kind = builtin_kind(name)) return refuse(("is the name of a WGSL " + std::string(*kind)).c_str());
    return {};
}

std::string_view user_shader_kind_name(UserShaderKind kind) {
    switch (kind) {
        case UserShaderKind::Freeform: return "freeform shader";
        case UserShaderKind::PointEffect: return "point effect shader";
        case UserShaderKind::SpatialDisplacement: return "spatial displacement shader";
        case UserShaderKind::ColorTransformer: return "colour transformer shader";
        case UserShaderKind::Fill: return "custom fill";
        case UserShaderKind::Brush: return "custom brush";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "user shader";
}

}  // namespace dl
