/*
 * Cuts a template's source into plain text, {{ }} and {% %} segments, and cuts the content of one
 * tag into tokens. segment() works first, over the whole source: it normalises line ends, then
 * goes from tag to tag, dropping comments and applying the trim markers, and keeps a running line
 * count so that a segment knows the line it starts on. The parser later hands a tag's content to
 * tokenize() with that line, so an error in a tag that spans several lines is reported where the
 * tag opens. Malformed input is thrown through fail_on_line().
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "image/shaders/template_syntax.h"

namespace dl::tmpl {

namespace {

// The value of the string literal quoted at `i` (its escapes read as Python reads them);
// `i` moves past its closing quote.
std::string string_literal(std::string_view s, std::size_t& i, int line) {
    const char quote = s[i];
    std::string v;
    for (std::size_t j = i + 1; j < s.size();) {
        const char d = s[j];
        if (d == quote) {
            i = j + 1;
            return v;
        }
        // A backslash takes the next byte with it, so an escaped quote does not end the literal.
        // As the last byte of the input it counts as plain text, and the loop then ends in the
        // unterminated error.
        if (d == '\\' && j + 1 < s.size()) {
            const char e = s[j + 1];
            switch (e) {
                case 'n': v += '\n'; break;
                case 't': v += '\t'; break;
                case 'r': v += '\r'; break;
                case '\\': v += '\\'; break;
                case '\'': v += '\''; break;
                case '"': v += '"'; break;
                default:
                    // An unknown escape keeps its backslash: '\d' gives the two characters \d.
                    v += '\\';
                    v += e;
                    break;
            }
            j += 2;
            continue;
        }
        v += d;
        ++j;
    }
    fail_on_line(line, "unterminated string");
}

}  // namespace

// The list ends with an End token even for blank input, and ExprParser relies on it to stop.
// Keywords such as `if` come out as plain names; the parser tells them apart by their text.
std::vector<Token> tokenize(std::string_view s, int line) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            out.push_back({Tok::Name, std::string(s.substr(i, j - i)), 0});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            std::int64_t v = 0;
            std::size_t j = i;
            // Underscores may group digits: 1_000 gives the number 1000, while the token's text
            // stays "1_000".
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '_')) {
                if (s[j] != '_') v = v * 10 + (s[j] - '0');
                ++j;
            }
            // Without this, 1.5 would parse as the attribute 5 of the number 1.
            if (j < s.size() && (s[j] == '.' || s[j] == 'e' || s[j] == 'E'))
                fail_on_line(line, "float literals are not supported");
            out.push_back({Tok::Int, std::string(s.substr(i, j - i)), v});
            i = j;
        } else if (c == '"' || c == '\'') {
            out.push_back({Tok::String, string_literal(s, i, line), 0});
        } else {
            // Tried before the single characters, since "==" would otherwise split in two and `f(a
            // == 1)` would look like a named argument.
            static const char* two[] = {"==", "!=", "<=", ">=", "//"};
            bool matched = false;
            for (const char* op : two) {
                if (s.substr(i, 2) == op) {
                    out.push_back({Tok::Op, op, 0});
                    i += 2;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            if (std::strchr("+-*/%~()[],.=|<>:", c) == nullptr) {
                fail_on_line(line, std::string("unexpected character '") + c + "'");
            }
            out.push_back({Tok::Op, std::string(1, c), 0});
            ++i;
        }
    }
    out.push_back({Tok::End, "", 0});
    return out;
}

namespace {

int count_lines(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

void rstrip(std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

// Jinja2's defaults: newlines normalised to "\n", one trailing newline dropped.
std::string normalised(const std::string& source) {
    std::string src;
    src.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            src += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else {
            src += source[i];
        }
    }
    if (!src.empty() && src.back() == '\n') src.pop_back();
    return src;
}

// Where the first tag ("{{", "{%" or "{#") at or after `pos` opens, or npos.
std::size_t next_tag(const std::string& src, std::size_t pos) {
    std::size_t start = std::string::npos;
    // npos is the largest size_t, so the minimum is the earliest tag found, and stays npos when
    // there is none.
    for (const char* open : {"{{", "{%", "{#"}) start = std::min(start, src.find(open, pos));
    return start;
}

// Where the {{ }} or {% %} tag whose content starts at `inner` closes: the index of its
// `close` ('}' or '%') followed by "}", quoted strings skipped; npos when it does not.
std::size_t tag_close(const std::string& src, std::size_t inner, char close) {
    // The open quote, or 0 outside a string. In {{ "}}" }} the first pair of braces lies in the
    // string and is passed over, so the tag closes at the second.
    char quote = 0;
    for (std::size_t i = inner; i + 1 < src.size(); ++i) {
        const char c = src[i];
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == close && src[i + 1] == '}') {
            return i;
        }
    }
    return std::string::npos;
}

// A tag read: the segment it makes (none for a comment), where the text after it starts,
// and whether it trims the blankspace that follows.
struct Tag {
    std::optional<Segment> segment;
    std::size_t after = 0;
    bool strip_after = false;
};

// The tag of `kind` ('{', '%' or '#') whose content starts at `inner`, on line `tag_line`.
Tag read_tag(const std::string& src, char kind, std::size_t inner, int tag_line) {
    Tag tag;
    if (kind == '#') {
        // Quotes mean nothing in a comment: the first "#}" ends it.
        const std::size_t end = src.find("#}", inner);
        if (end == std::string::npos) fail_on_line(tag_line, "unclosed comment");
        tag.after = end + 2;
        tag.strip_after = end > inner && src[end - 1] == '-';
        return tag;
    }
    const std::size_t end = tag_close(src, inner, kind == '{' ? '}' : '%');
    if (end == std::string::npos) fail_on_line(tag_line, "unclosed tag");
    tag.after = end + 2;
    std::size_t content_end = end;
    // The end > inner test keeps the opening dash of "{%-%}" from being read as a closing one too.
    // A closing dash is cut from the content, or the parser would take it for a minus with no
    // operand.
    if (end > inner && src[end - 1] == '-') {
        tag.strip_after = true;
        content_end = end - 1;
    }
    tag.segment = Segment{kind == '{' ? Segment::Var : Segment::Stmt, src.substr(inner, content_end - inner), tag_line};
    return tag;
}

}  // namespace

std::vector<Segment> segment(std::string source) {
    const std::string src = normalised(source);

    std::vector<Segment> out;
    std::size_t pos = 0;
    int line = 1;
    bool lstrip_next = false;
    // Data segments carry the line of their first character.
    auto push_data = [&](std::string data, int first_line) {
        if (lstrip_next) {
            std::size_t k = 0;
            while (k < data.size() && std::isspace(static_cast<unsigned char>(data[k]))) ++k;
            first_line += count_lines(std::string_view(data).substr(0, k));
            data.erase(0, k);
        }
        // The flag lasts for one call, even when the data is empty: in "{{ a -}}{# c #} x" the
        // empty text before the comment uses it up, and the space before x stays.
        lstrip_next = false;
        if (!data.empty()) out.push_back({Segment::Data, std::move(data), first_line});
    };
    while (pos < src.size()) {
        const std::size_t start = next_tag(src, pos);
        if (start == std::string::npos) {
            push_data(src.substr(pos), line);
            break;
        }
        std::string data = src.substr(pos, start - pos);
        const char kind = src[start + 1];
        std::size_t inner = start + 2;
        // A `-` trims the text before the tag. A `+` is read past and changes nothing.
        if (inner < src.size() && src[inner] == '-') {
            rstrip(data);
            ++inner;
        } else if (inner < src.size() && src[inner] == '+') {
            ++inner;
        }
        push_data(std::move(data), line);
        // Counted in src and not in data, which may have lost line feeds to rstrip() and has been
        // moved from by now.
        line += count_lines(std::string_view(src).substr(pos, start - pos));
        const int tag_line = line;
        const Tag tag = read_tag(src, kind, inner, tag_line);
        if (tag.segment) out.push_back(*tag.segment);
        const std::size_t after = tag.after;
        const bool strip_after = tag.strip_after;
        line += count_lines(std::string_view(src).substr(start, after - start));
        lstrip_next = strip_after;
        pos = after;
    }
    return out;
}

}  // namespace dl::tmpl
