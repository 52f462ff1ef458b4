// WGSL text read as tokens, as the checks on user code read it: comments (line comments,
// nested block comments) and blankspace left out, punctuation one character per token,
// and WGSL's template list discovery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace dl::wgsl {

enum class Kind : std::uint8_t { Ident, Number, Punct };

struct Token {
    Kind kind;
    std::string_view text;
    std::size_t offset;
};

struct Lexed {
    std::vector<Token> tokens;
    bool open_comment = false;
};

// The bytes of a blankspace or line-break character at `i` (0 for none): ASCII space and
// tab to carriage return, and U+0085, U+200E, U+200F, U+2028, U+2029.
std::size_t blank_at(std::string_view s, std::size_t i, bool* line_break = nullptr);

// WGSL tokens with comments (line comments, nested block comments) and blankspace left
// out. Punctuation is one character per token; identifiers take every non-ASCII byte
// that is not blankspace (the compiler refuses those that are not identifier characters).
Lexed lex(std::string_view s);

inline bool is(const Token& t, char c) { return t.kind == Kind::Punct && t.text[0] == c; }
inline bool is(const Token& t, std::string_view word) { return t.kind == Kind::Ident && t.text == word; }

// Whether token i + 1 is the punctuation `c` right after token i.
bool adjacent(const std::vector<Token>& t, std::size_t i, char c);

// The template lists: for each "<" that opens one, the index of its ">" (WGSL's template
// list discovery: a "<" after an identifier opens a candidate, closed by the first ">" at
// its bracket depth; assignments, statement ends, "&&" and "||" drop candidates).
std::map<std::size_t, std::size_t> template_lists(const std::vector<Token>& t);

}  // namespace dl::wgsl
