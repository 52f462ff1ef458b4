#include "image/shaders/user_code.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "image/shaders/user_code_program.h"
#include "kit/error.h"

namespace dl {

namespace user_code {

using namespace wgsl;

namespace {

Error parse_error(std::string_view code, std::string message) {
    return Error::WgslParseError(quoted_user_code(code), std::move(message));
}
Error validation_error(std::string_view code, std::string message) {
    return Error::WgslValidationError(quoted_user_code(code), std::move(message));
}

}  // namespace

}  // namespace user_code

Result<void> check_user_code_limits(std::string_view function_body, std::string_view helpers,
                                    const std::vector<CustomTransformerShaderInput>& inputs) {
    using namespace user_code;
    // The helpers first: the body may use their constants and types.
    const std::array<std::string_view, 2> codes = {helpers, function_body};
    const std::array<const char*, 2> whats = {"the helper code", "the function body"};
    std::array<Lexed, 2> lexed;
    std::array<std::map<std::size_t, std::size_t>, 2> lists;
    for (std::size_t k = 0; k < 2; ++k) {
        if (codes[k].size() > kUserCodeMaxBytes) {
            return parse_error(codes[k], std::string(whats[k]) + " is " + std::to_string(codes[k].size()) +
                                                 " bytes long; user code is limited to " +
                                                 std::to_string(kUserCodeMaxBytes) + " bytes");
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        lexed[k] = lex(codes[k]);
        if (lexed[k].open_comment) {
            return parse_error(codes[k], std::string(whats[k]) + " ends inside a block comment");
        }
        long blocks = 0;
        const std::vector<Token>& tokens = lexed[k].tokens;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const Token& t = tokens[i];
            if (is(t, '{')) ++blocks;
            if (is(t, '}') && --blocks < 0) {
                return parse_error(codes[k], std::string(whats[k]) + " closes a block it did not open");
            }
            // The helpers' module-scope declarations (the body's are the function's own).
            if (k == 0 && blocks == 0) {
                if (const std::optional<std::string_view> name = module_declaration_name(tokens, i)) {
                    if (const auto kind = builtin_kind(*name)) {
                        return validation_error(codes[k], std::string(whats[k]) + " declares " + quoted(*name) +
                                                                  ", the name of a WGSL " + std::string(*kind) +
                                                                  "; user code may not declare the names WGSL "
                                                                  "predeclares");
                    }
                }
            }
            if (t.kind == Kind::Ident && t.text.substr(0, 4) == "_dl_" &&
                std::none_of(inputs.begin(), inputs.end(), [&](const auto& input) { return input.name == t.text; })) {
                return validation_error(codes[k], std::string(whats[k]) + " uses " + quoted_user_code(t.text) +
                                                          "; names starting with \"_dl_\" belong to the engine");
            }
        }
        lists[k] = template_lists(lexed[k].tokens);
        if (const std::size_t depth = nesting_depth(lexed[k].tokens, lists[k]); depth > kUserCodeMaxNesting) {
            return parse_error(codes[k], std::string(whats[k]) + " nests brackets, parentheses and blocks " +
                                                 std::to_string(depth) + " deep; user code may nest them at most " +
                                                 std::to_string(kUserCodeMaxNesting) + " deep");
        }
    }
    const ReadCode read(lexed[0].tokens, lists[0], lexed[1].tokens, lists[1]);
    const Program& program = read.program;
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string& failure = read.failure(k == 0);
        if (!failure.empty()) return validation_error(codes[k], std::string(whats[k]) + ": " + failure);
    }
    // Every function no other one calls is compiled with its callees inlined.
    std::set<std::string_view> called;
    for (const auto& [name, f] : program.functions) {
        for (std::string_view c : f.calls) {
            if (c != name) called.insert(c);
        }
    }
    std::map<std::string_view, Expanded> memo;
    std::set<std::string_view> active;
    Expanded total{program.module_tokens, program.module_array_elements};
    for (const auto& [name, f] : program.functions) {
        if (called.count(name) && !name.empty()) continue;
        const Expanded e = expand(program, name, memo, active);
        total.tokens = add(total.tokens, e.tokens);
        total.array_elements = add(total.array_elements, e.array_elements);
        total.dynamic_indexes = add(total.dynamic_indexes, e.dynamic_indexes);
    }
    const std::string_view code = function_body.empty() ? helpers : function_body;
    if (total.array_elements > kUserCodeMaxArrayElements) {
        return validation_error(code,
                                "the arrays of the user code hold " +
                                        (total.array_elements >= kSaturated ? std::string("too many")
                                                                            : std::to_string(total.array_elements)) +
                                        " values with every call inlined; user code may declare at most " +
                                        std::to_string(kUserCodeMaxArrayElements));
    }
    if (total.dynamic_indexes > kUserCodeMaxDynamicIndexes) {
        return validation_error(code,
                                "the user code indexes values by computed indices " +
                                        (total.dynamic_indexes >= kSaturated ? std::string("too many")
                                                                             : std::to_string(total.dynamic_indexes)) +
                                        " times with every call inlined; user code may do so at most " +
                                        std::to_string(kUserCodeMaxDynamicIndexes) + " times");
    }
    if (total.tokens > kUserCodeMaxInlinedTokens) {
        return validation_error(
                code, "the user code grows to " +
                              (total.tokens >= kSaturated ? std::string("too many") : std::to_string(total.tokens)) +
                              " tokens with every call to its functions inlined; the limit is " +
                              std::to_string(kUserCodeMaxInlinedTokens));
    }
    return {};
}

}  // namespace dl
