#include "image/shaders/wgsl_lexer.h"

#include <cctype>

namespace dl::wgsl {

// The bytes of a blankspace or line-break character at `i` (0 for none): ASCII space and
// tab to carriage return, and U+0085, U+200E, U+200F, U+2028, U+2029.
std::size_t blank_at(std::string_view s, std::size_t i, bool* line_break) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    auto is_break = [&](bool b) {
        if (line_break) *line_break = b;
    };
    if (c == ' ' || c == '\t') {
        is_break(false);
        return 1;
    }
    if (c >= '\n' && c <= '\r') {
        is_break(true);
        return 1;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
        is_break(true);
        return 2;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const unsigned char d = static_cast<unsigned char>(s[i + 2]);
        if (d == 0x8E || d == 0x8F) {
            is_break(false);
            return 3;
        }
        if (d == 0xA8 || d == 0xA9) {
            is_break(true);
            return 3;
        }
    }
    return 0;
}

// WGSL tokens with comments (line comments, nested block comments) and blankspace left
// out. Punctuation is one character per token; identifiers take every non-ASCII byte
// that is not blankspace (the compiler refuses those that are not identifier characters).
namespace {

bool ident_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

}  // namespace

Lexed lex(std::string_view s) {
    Lexed out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (const std::size_t b = blank_at(s, i)) {
            i += b;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            i += 2;
            while (i < n) {
                bool line_break = false;
                const std::size_t b = blank_at(s, i, &line_break);
                if (b && line_break) break;
                i += b ? b : 1;
            }
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            std::size_t depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
            if (depth > 0) out.open_comment = true;
            continue;
        }
        const std::size_t start = i;
        if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            ++i;
            while (i < n) {
                const unsigned char d = static_cast<unsigned char>(s[i]);
                const unsigned char prev = static_cast<unsigned char>(s[i - 1]);
                if (std::isalnum(d) || d == '.' || d == '_' ||
                    ((d == '+' || d == '-') && (prev == 'e' || prev == 'E' || prev == 'p' || prev == 'P'))) {
                    ++i;
                } else {
                    break;
                }
            }
            out.tokens.push_back({Kind::Number, s.substr(start, i - start), start});
            continue;
        }
        if (ident_byte(c)) {
            while (i < n && ident_byte(static_cast<unsigned char>(s[i])) && !blank_at(s, i)) ++i;
            out.tokens.push_back({Kind::Ident, s.substr(start, i - start), start});
            continue;
        }
        out.tokens.push_back({Kind::Punct, s.substr(i, 1), i});
        ++i;
    }
    return out;
}

// Whether token i + 1 is the punctuation `c` right after token i.
bool adjacent(const std::vector<Token>& t, std::size_t i, char c) {
    return i + 1 < t.size() && is(t[i + 1], c) && t[i + 1].offset == t[i].offset + 1;
}

// The template lists: for each "<" that opens one, the index of its ">" (WGSL's template
// list discovery: a "<" after an identifier opens a candidate, closed by the first ">" at
// its bracket depth; assignments, statement ends, "&&" and "||" drop candidates).
std::map<std::size_t, std::size_t> template_lists(const std::vector<Token>& t) {
    std::map<std::size_t, std::size_t> lists;
    struct Pending {
        std::size_t at;
        std::size_t depth;
    };
    std::vector<Pending> pending;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const Token& k = t[i];
        if (k.kind == Kind::Ident) {
            if (i + 1 < t.size() && is(t[i + 1], '<')) {
                if (adjacent(t, i + 1, '<') || adjacent(t, i + 1, '=')) {
                    i += 2;  // "<<" or "<="
                } else {
                    pending.push_back({i + 1, depth});
                    i += 1;
                }
            }
            continue;
        }
        if (k.kind != Kind::Punct) continue;
        switch (k.text[0]) {
            case '>':
                if (!pending.empty() && pending.back().depth == depth) {
                    lists[pending.back().at] = i;
                    pending.pop_back();
                } else if (adjacent(t, i, '=')) {
                    ++i;
                }
                break;
            case '(':
            case '[': ++depth; break;
            case ')':
            case ']':
                while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
                depth = depth > 0 ? depth - 1 : 0;
                break;
            case '!':
                if (adjacent(t, i, '=')) ++i;
                break;
            case '=':
                if (adjacent(t, i, '=')) {
                    ++i;
                    break;
                }
                depth = 0;
                pending.clear();
                break;
            case ';':
            case '{':
            case ':':
                depth = 0;
                pending.clear();
                break;
            case '&':
            case '|':
                if (adjacent(t, i, k.text[0])) {
                    while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
                    ++i;
                }
                break;
            default: break;
        }
    }
    return lists;
}

}  // namespace dl::wgsl
