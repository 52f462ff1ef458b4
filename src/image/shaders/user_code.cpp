/*
 * Shortens user code for quoting, and checks it by running the name, function and limit checks in
 * turn.
 */
#include "image/shaders/user_code.h"

#include <string>

namespace dl {

std::string quoted_user_code(std::string_view code) {
    if (code.size() <= kUserCodeQuotedBytes) return std::string(code);
    // Steps back from the limit to a character's first byte, so no UTF-8 character is split. If
    // the limit falls on the third byte of a character, the cut moves back by two, and those bytes
    // count among the ones reported as left out.
    std::size_t cut = kUserCodeQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(code[cut]) & 0xC0) == 0x80) --cut;
    return std::string(code.substr(0, cut)) + "\n... (" + std::to_string(code.size() - cut) + " more bytes)";
}

// The first check to fail decides the error, and the later ones do not run.
Result<void> check_user_code(std::string_view function_body, std::string_view helpers,
                             const std::vector<CustomTransformerShaderInput>& inputs, UserShaderKind kind) {
    DL_TRY(check_input_names(inputs, kind));
    DL_TRY(check_forbidden_functions(function_body, helpers));
    return check_user_code_limits(function_body, helpers, inputs);
}

}  // namespace dl
