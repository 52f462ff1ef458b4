/*
 * Turns away user code that breaks a static limit, judging the helpers and the function body as
 * two texts of one program. Both go through the same passes in order: byte size, then tokens with
 * their names and nesting, then a joint reading as a program whose inlined size is added up and
 * compared with the limits. Each pass builds on the one before, since the joint reading takes the
 * tokens and template lists that read_text stored in each Text. The first failure ends the check,
 * so a caller gets one error even when several limits are broken.
 */
#include "image/shaders/user_code.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "image/shaders/user_code_program.h"
#include "kit/error.h"

namespace dl {

namespace user_code {

using namespace wgsl;

namespace {

// Goes through quoted_user_code so that a refused text of any length adds only its first bytes to
// the error, not a full copy.
Error parse_error(std::string_view code, std::string message) {
    return Error::WgslParseError(quoted_user_code(code), std::move(message));
}
Error validation_error(std::string_view code, std::string message) {
    return Error::WgslValidationError(quoted_user_code(code), std::move(message));
}

// One text of a piece of user code: the helpers or the function body.
struct Text {
    std::string_view code;
    const char* what;  // as messages name it
    // Turns on the module-scope declaration check in read_text and selects which text's failure
    // ReadCode is asked for.
    bool helpers;
    // This and the lists are empty until read_text fills them, which has to happen before ReadCode
    // is built from them.
    Lexed lexed;
    std::map<std::size_t, std::size_t> lists;
};

Result<void> check_size(const Text& text) {
    // The limit itself is allowed: 65536 bytes pass, 65537 are refused.
    if (text.code.size() <= kUserCodeMaxBytes) return {};
    return parse_error(text.code, std::string(text.what) + " is " + std::to_string(text.code.size()) +
                                          " bytes long; user code is limited to " + std::to_string(kUserCodeMaxBytes) +
                                          " bytes");
}

// A module-scope declaration of the helpers that takes a name WGSL predeclares.
Result<void> check_declared_name(const Text& text, std::size_t i) {
    const std::optional<std::string_view> name = module_declaration_name(text.lexed.tokens, i);
    if (!name) return {};
    const auto kind = builtin_kind(*name);
    if (!kind) return {};
    return validation_error(text.code, std::string(text.what) + " declares " + quoted(*name) + ", the name of a WGSL " +
                                               std::string(*kind) +
                                               "; user code may not declare the names WGSL predeclares");
}

// A name of the engine's ("_dl_...") that is none of the inputs'.
Result<void> check_engine_name(const Text& text, const Token& t,
                               const std::vector<CustomTransformerShaderInput>& inputs) {
    // An input's name has to match in full: with an input "_dl_tint", that name passes while
    // "_dl_tint2" is refused. The name is quoted by quoted_user_code because an identifier can be
    // nearly as long as the whole text.
    if (t.kind != Kind::Ident || t.text.substr(0, 4) != "_dl_" ||
        std::any_of(inputs.begin(), inputs.end(), [&](const auto& input) { return input.name == t.text; })) {
        return {};
    }
    return validation_error(text.code, std::string(text.what) + " uses " + quoted_user_code(t.text) +
                                               "; names starting with \"_dl_\" belong to the engine");
}

// Reads the text's tokens and template lists; refuses an open comment, a block closed
// that it did not open, names it may not declare or use, and too deep a nesting.
Result<void> read_text(Text& text, const std::vector<CustomTransformerShaderInput>& inputs) {
    text.lexed = lex(text.code);
    if (text.lexed.open_comment) return parse_error(text.code, std::string(text.what) + " ends inside a block comment");
    long blocks = 0;
    const std::vector<Token>& tokens = text.lexed.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (is(tokens[i], '{')) ++blocks;
        // Counts down only at a closing brace and tests at once, so "} fn f() {" is refused at its
        // first token although its braces balance over the whole text. A final count alone would
        // let such a body close the function it is put in.
        if (is(tokens[i], '}') && --blocks < 0) {
            return parse_error(text.code, std::string(text.what) + " closes a block it did not open");
        }
        // The helpers' module-scope declarations (the body's are the function's own).
        if (text.helpers && blocks == 0) DL_TRY(check_declared_name(text, i));
        DL_TRY(check_engine_name(text, tokens[i], inputs));
    }
    // The lists come before the depth because template lists count as nesting too, and telling
    // their "<" from a comparison takes the whole token sequence. A depth of 64 passes, 65 does
    // not.
    text.lists = template_lists(tokens);
    if (const std::size_t depth = nesting_depth(tokens, text.lists); depth > kUserCodeMaxNesting) {
        return parse_error(text.code, std::string(text.what) + " nests brackets, parentheses and blocks " +
                                              std::to_string(depth) + " deep; user code may nest them at most " +
                                              std::to_string(kUserCodeMaxNesting) + " deep");
    }
    return {};
}

// The size of the whole program: every function no other one calls is compiled with its
// callees inlined.
Expanded inlined_total(const Program& program) {
    // Functions that another function calls. A call to itself is left out, so a function that only
    // calls itself still counts as a starting point below instead of dropping out of the total.
    std::set<std::string_view> called;
    for (const auto& [name, f] : program.functions) {
        for (std::string_view c : f.calls) {
            if (c != name) called.insert(c);
        }
    }
    std::map<std::string_view, Expanded> memo;
    std::set<std::string_view> active;
    // Starts from what stands at module scope, which belongs to no function and would otherwise be
    // missed.
    Expanded total{program.module_tokens, program.module_array_elements};
    for (const auto& [name, f] : program.functions) {
        // A called function is skipped because its callers' expansions already contain it, once
        // per call. The empty name is the function body, which is counted in every case. If a
        // 10-token helper is doubled by 15 further helpers, the last one alone brings over 10 *
        // 2^15 = 327680 tokens, past the limit of 200000.
        if (called.count(name) && !name.empty()) continue;
        const Expanded e = expand(program, name, memo, active);
        total.tokens = add(total.tokens, e.tokens);
        total.array_elements = add(total.array_elements, e.array_elements);
        total.dynamic_indexes = add(total.dynamic_indexes, e.dynamic_indexes);
    }
    return total;
}

// A count that reached kSaturated is no longer exact, so the message gives words instead of a
// misleading number.
std::string count_text(std::uint64_t count) {
    return count >= kSaturated ? std::string("too many") : std::to_string(count);
}

// Each limit is inclusive, so 1024 array values pass and 1025 do not. When several are exceeded,
// the arrays are reported first, then the computed indices, then the tokens.
Result<void> check_totals(const Expanded& total, std::string_view code) {
    if (total.array_elements > kUserCodeMaxArrayElements) {
        return validation_error(code, "the arrays of the user code hold " + count_text(total.array_elements) +
                                              " values with every call inlined; user code may declare at most " +
                                              std::to_string(kUserCodeMaxArrayElements));
    }
    if (total.dynamic_indexes > kUserCodeMaxDynamicIndexes) {
        return validation_error(code, "the user code indexes values by computed indices " +
                                              count_text(total.dynamic_indexes) +
                                              " times with every call inlined; user code may do so at most " +
                                              std::to_string(kUserCodeMaxDynamicIndexes) + " times");
    }
    if (total.tokens > kUserCodeMaxInlinedTokens) {
        return validation_error(code, "the user code grows to " + count_text(total.tokens) +
                                              " tokens with every call to its functions inlined; the limit is " +
                                              std::to_string(kUserCodeMaxInlinedTokens));
    }
    return {};
}

}  // namespace

}  // namespace user_code

Result<void> check_user_code_limits(std::string_view function_body, std::string_view helpers,
                                    const std::vector<CustomTransformerShaderInput>& inputs) {
    using namespace user_code;
    // The helpers first: the body may use their constants and types.
    std::array<Text, 2> texts = {Text{helpers, "the helper code", true, {}, {}},
                                 Text{function_body, "the function body", false, {}, {}}};
    // Both sizes are checked before either text is lexed, which bounds the work of all later
    // passes. An oversized body is therefore reported ahead of an open comment in the helpers.
    for (const Text& text : texts) DL_TRY(check_size(text));
    for (Text& text : texts) DL_TRY(read_text(text, inputs));
    // Helpers come first here, and both pairs have the same types, so swapping them would compile
    // without complaint.
    const ReadCode read(texts[0].lexed.tokens, texts[0].lists, texts[1].lexed.tokens, texts[1].lists);
    for (const Text& text : texts) {
        const std::string& failure = read.failure(text.helpers);
        if (!failure.empty()) return validation_error(text.code, std::string(text.what) + ": " + failure);
    }
    // The totals span both texts and cannot be pinned on one, so the error quotes the body, or the
    // helpers when there is no body.
    return check_totals(inlined_total(read.program), function_body.empty() ? helpers : function_body);
}

}  // namespace dl
