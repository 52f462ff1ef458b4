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

namespace {

bool ident_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Past the line comment that starts at `i`: at its line break (or the end).
std::size_t line_comment_end(std::string_view s, std::size_t i) {
    i += 2;
    while (i < s.size()) {
        bool line_break = false;
        const std::size_t b = blank_at(s, i, &line_break);
        if (b && line_break) break;
        i += b ? b : 1;
    }
    return i;
}

// Past the block comment that starts at `i`, nested ones included; `open` is set when the
// text ends inside it.
std::size_t block_comment_end(std::string_view s, std::size_t i, bool& open) {
    const std::size_t n = s.size();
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
    if (depth > 0) open = true;
    return i;
}

bool number_start(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    return std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])));
}

// Past the number literal that starts at `i` (exponent signs included).
std::size_t number_end(std::string_view s, std::size_t i) {
    ++i;
    while (i < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[i]);
        const unsigned char prev = static_cast<unsigned char>(s[i - 1]);
        if (!(std::isalnum(d) || d == '.' || d == '_' ||
              ((d == '+' || d == '-') && (prev == 'e' || prev == 'E' || prev == 'p' || prev == 'P')))) {
            break;
        }
        ++i;
    }
    return i;
}

}  // namespace

Lexed lex(std::string_view s) {
    Lexed out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::size_t start = i;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (const std::size_t b = blank_at(s, i)) {
            i += b;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            i = line_comment_end(s, i);
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            i = block_comment_end(s, i, out.open_comment);
        } else if (number_start(s, i)) {
            i = number_end(s, i);
            out.tokens.push_back({Kind::Number, s.substr(start, i - start), start});
        } else if (ident_byte(c)) {
            while (i < n && ident_byte(static_cast<unsigned char>(s[i])) && !blank_at(s, i)) ++i;
            out.tokens.push_back({Kind::Ident, s.substr(start, i - start), start});
        } else {
            out.tokens.push_back({Kind::Punct, s.substr(i, 1), i});
            ++i;
        }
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
namespace {

// The state of the template list discovery: the lists found, the candidates open, and
// the bracket depth.
struct ListDiscovery {
    struct Pending {
        std::size_t at;
        std::size_t depth;
    };
    std::map<std::size_t, std::size_t> lists;
    std::vector<Pending> pending;
    std::size_t depth = 0;
};

// Token i, an identifier: a "<" right after it opens a candidate ("<<" and "<=" do not).
void identifier_step(const std::vector<Token>& t, std::size_t& i, ListDiscovery& d) {
    if (i + 1 >= t.size() || !is(t[i + 1], '<')) return;
    if (adjacent(t, i + 1, '<') || adjacent(t, i + 1, '=')) {
        i += 2;  // "<<" or "<="
    } else {
        d.pending.push_back({i + 1, d.depth});
        i += 1;
    }
}

// Token i, punctuation: closes a candidate, changes the depth, or drops candidates.
void punctuation_step(const std::vector<Token>& t, std::size_t& i, ListDiscovery& d) {
    const Token& k = t[i];
    switch (k.text[0]) {
        case '>':
            if (!d.pending.empty() && d.pending.back().depth == d.depth) {
                d.lists[d.pending.back().at] = i;
                d.pending.pop_back();
            } else if (adjacent(t, i, '=')) {
                ++i;
            }
            break;
        case '(':
        case '[': ++d.depth; break;
        case ')':
        case ']':
            while (!d.pending.empty() && d.pending.back().depth >= d.depth) d.pending.pop_back();
            d.depth = d.depth > 0 ? d.depth - 1 : 0;
            break;
        case '!':
            if (adjacent(t, i, '=')) ++i;
            break;
        case '=':
            if (adjacent(t, i, '=')) {
                ++i;
                break;
            }
            d.depth = 0;
            d.pending.clear();
            break;
        case ';':
        case '{':
        case ':':
            d.depth = 0;
            d.pending.clear();
            break;
        case '&':
        case '|':
            if (adjacent(t, i, k.text[0])) {
                while (!d.pending.empty() && d.pending.back().depth >= d.depth) d.pending.pop_back();
                ++i;
            }
            break;
        default: break;
    }
}

}  // namespace

std::map<std::size_t, std::size_t> template_lists(const std::vector<Token>& t) {
    ListDiscovery d;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i].kind == Kind::Ident) {
            identifier_step(t, i, d);
        } else if (t[i].kind == Kind::Punct) {
            punctuation_step(t, i, d);
        }
    }
    return d.lists;
}

}  // namespace dl::wgsl
