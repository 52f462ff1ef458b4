// The names WGSL gives meaning to, as the checks on user code need them: keywords and
// reserved words, the names it predeclares, and the names module-scope declarations take.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/shaders/wgsl_lexer.h"

namespace dl::wgsl {

// Whether `name` is a WGSL keyword or reserved word.
bool keyword_or_reserved(std::string_view name);

// What `name` is among the names WGSL predeclares ("built-in function", ...), or nothing.
std::optional<std::string_view> builtin_kind(std::string_view name);

// The name a declaration starting at token i declares, when token i is the keyword of one
// that may stand at module scope (`fn`, `struct`, `alias`, `const`, `override`, `var` with
// or without a template list).
std::optional<std::string_view> module_declaration_name(const std::vector<Token>& t, std::size_t i);

// The name as the error shows it: quoted, control and non-ASCII bytes escaped, a name
// past the length limit cut there.
std::string quoted(std::string_view name);

}  // namespace dl::wgsl
