/*
 * Parses Jinja2-style templates into syntax trees and runs those trees against a context to
 * produce text, optionally recording which template line each piece came from. Environment::build
 * sends each source through segment, tokenize, ExprParser and TemplateParser, then checks the
 * names used by extends and import once the whole set is parsed. A render creates one State and
 * passes a Frame down the tree: expressions return Values, statements write to the frame's Output
 * or change its Scope. A child template runs first with its blocks registered, then its parent
 * runs and places them. Failures travel as TemplateError exceptions and become InvalidInput
 * results in build and render_output, so none leaves the engine as a TemplateError.
 */
#include "image/shaders/template_engine.h"

#include <utf8proc.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dl::tmpl {

// ---------------------------------------------------------------------------
// Values

bool Value::truthy() const noexcept {
    // Follows Python's truth rules: zero, the empty string, list or record, None and an undefined
    // value are false. The string "0" is true, because strings are judged by length alone. Bool
    // and Int share int_, so one test serves both.
    switch (kind_) {
        case Kind::Undefined:
        case Kind::None: return false;
        case Kind::Bool:
        case Kind::Int: return int_ != 0;
        case Kind::String: return !str_->empty();
        case Kind::List: return !list_->empty();
        case Kind::Record: return !record_->empty();
        case Kind::Macro: return true;
    }
    return false;
}

// Looks fields up by a linear scan in stored order, so the first of two equal keys wins. A missing
// field, or a value that is no record, gives Undefined instead of an error; Attribute relies on
// this and raises its own error when the object itself is undefined.
Value Value::member(std::string_view name) const {
    if (kind_ != Kind::Record) return Value();
    for (const auto& [k, v] : *record_) {
        if (k == name) return v;
    }
    return Value();
}

// Titlecases the first code point and lowercases the rest, so "hELLO wORLD" becomes "Hello world".
// It works on code points, not bytes, because a mapped character may take a different number of
// bytes from the one it replaces.
std::string capitalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    bool first = true;
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // An invalid byte also uses up the first position, so a letter after it is lowercased.
        // Stepping by one byte guarantees progress on malformed text.
        if (n <= 0) {  // not UTF-8: the byte unchanged
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            first = false;
            continue;
        }
        const utf8proc_int32_t mapped = first ? utf8proc_totitle(cp) : utf8proc_tolower(cp);
        // Four bytes hold the longest UTF-8 encoding of a code point.
        utf8proc_uint8_t buf[4];
        const utf8proc_ssize_t m = utf8proc_encode_char(mapped, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
        p += n;
        left -= n;
        first = false;
    }
    return out;
}

namespace {

// Failures inside the engine; turned into InvalidInput at the public boundary, which
// names the template and the line.
struct TemplateError : std::runtime_error {
    TemplateError(const std::string& what, int on_line) : std::runtime_error(what), line(on_line) {}
    int line = 0;  // of the template being parsed, from 1; 0: the tag being run
};

[[noreturn]] void fail(const std::string& message) { throw TemplateError(message, 0); }
[[noreturn]] void fail_on_line(int line, const std::string& message) { throw TemplateError(message, line); }

// Quotes a string as Python's repr does. Single quotes are the default; double quotes are chosen
// when the text holds a single quote and no double one, so it's prints as "it's". With both kinds
// present, single quotes are used and the inner single ones escaped. Bytes from 0x80 up pass
// through, which leaves UTF-8 text readable.
std::string python_repr(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == static_cast<unsigned char>(quote))
            (out += '\\') += static_cast<char>(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            // Other control bytes become two hex digits, high half first: 0x1b is written as \x1b.
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else
            out += static_cast<char>(c);
    }
    out += quote;
    return out;
}

// Declared ahead because to_output and repr call each other: a list or record prints through repr,
// and repr sends its scalars back to to_output.
std::string repr(const Value& v);

// How a value prints in {{ }} (Python's str()).
std::string to_output(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Undefined: return "";
        case Value::Kind::None: return "None";
        case Value::Kind::Bool: return v.as_int() ? "True" : "False";
        case Value::Kind::Int: return std::to_string(v.as_int());
        case Value::Kind::String: return v.as_string();
        case Value::Kind::List:
        case Value::Kind::Record: return repr(v);
        case Value::Kind::Macro: fail("a macro cannot be printed");
    }
    return "";
}

// The form a value takes inside a printed list or record. It differs from to_output in quoting
// strings: the string a alone prints as a, but in a list as ['a']. An undefined item contributes
// nothing between its separators, and a macro nested in a container fails just as a bare one does.
std::string repr(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::String: return python_repr(v.as_string());
        case Value::Kind::List: {
            std::string s = "[";
            bool first = true;
            for (const auto& item : v.as_list()) {
                if (!first) s += ", ";
                first = false;
                s += repr(item);
            }
            return s + "]";
        }
        case Value::Kind::Record: {
            std::string s = "{";
            bool first = true;
            for (const auto& [k, item] : v.as_record()) {
                if (!first) s += ", ";
                first = false;
                s += python_repr(k) + ": " + repr(item);
            }
            return s + "}";
        }
        case Value::Kind::Undefined: return "";
        default: return to_output(v);
    }
}

// Bool counts as a number, as in Python, so true can be compared, added or used as an index with
// the value 1.
bool is_number(const Value& v) { return v.kind() == Value::Kind::Bool || v.kind() == Value::Kind::Int; }

// Compares deeply. Numbers are compared before kinds, so true equals 1; otherwise different kinds
// are unequal and no conversion takes place, so 1 and "1" differ. Macros are equal when they are
// the same object.
bool equal(const Value& a, const Value& b) {
    if (is_number(a) && is_number(b)) return a.as_int() == b.as_int();
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Undefined:
        case Value::Kind::None: return true;
        case Value::Kind::String: return a.as_string() == b.as_string();
        case Value::Kind::List: {
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equal(x[i], y[i])) return false;
            }
            return true;
        }
        case Value::Kind::Record: {
            const auto& x = a.as_record();
            const auto& y = b.as_record();
            // With equal sizes it is enough to look up each field of one record in the other, so
            // field order does not matter. A key the other lacks comes back as Undefined, which
            // differs from any defined value.
            if (x.size() != y.size()) return false;
            for (const auto& [k, v] : x) {
                if (!equal(v, b.member(k))) return false;
            }
            return true;
        }
        case Value::Kind::Macro: return a.as_macro() == b.as_macro();
        default: return false;
    }
}

// ---------------------------------------------------------------------------
// Tokens of one tag

enum class Tok { Name, String, Int, Op, End };

// For a String token, text holds the contents with escapes already resolved; number is meaningful
// for Int tokens and stays 0 on the rest.
struct Token {
    Tok kind = Tok::End;
    std::string text;
    std::int64_t number = 0;
};

// Splits the inside of one tag into tokens. Every token, and every failure here, belongs to the
// line on which the tag opens, even when the tag spans several lines. The list ends with an End
// token, which ExprParser depends on to stop its lookahead.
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
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '_')) {
                // Underscores between digits are skipped in the value, so 1_000 gives 1000, while
                // the token's text keeps them as written.
                if (s[j] != '_') v = v * 10 + (s[j] - '0');
                ++j;
            }
            // Without this check 1.5 would split into 1, a dot and 5, and be read as a field
            // access on a number. Rejecting it here gives a message that names the real cause.
            if (j < s.size() && (s[j] == '.' || s[j] == 'e' || s[j] == 'E'))
                fail_on_line(line, "float literals are not supported");
            out.push_back({Tok::Int, std::string(s.substr(i, j - i)), v});
            i = j;
        } else if (c == '"' || c == '\'') {
            std::string v;
            std::size_t j = i + 1;
            bool closed = false;
            while (j < s.size()) {
                char d = s[j];
                if (d == c) {
                    closed = true;
                    ++j;
                    break;
                }
                // An escape is taken as a pair, so an escaped quote does not close the string. An
                // unknown pair such as \d is kept with its backslash.
                if (d == '\\' && j + 1 < s.size()) {
                    char e = s[j + 1];
                    switch (e) {
                        case 'n': v += '\n'; break;
                        case 't': v += '\t'; break;
                        case 'r': v += '\r'; break;
                        case '\\': v += '\\'; break;
                        case '\'': v += '\''; break;
                        case '"': v += '"'; break;
                        default:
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
            if (!closed) fail_on_line(line, "unterminated string");
            out.push_back({Tok::String, std::move(v), 0});
            i = j;
        } else {
            // Two-character operators are tried before single ones; otherwise <= would be read as
            // < followed by =, and == as two assignments. The single = token marks defaults and
            // named arguments, so this distinction matters to the parser.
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
            // Being listed here makes a character a token, not a valid operator: a lone / passes,
            // and the parser then reports it as unexpected.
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

// ---------------------------------------------------------------------------
// Syntax tree

struct Scope;
// Defined further down because it needs Environment::Impl and the block nodes; Frame needs no more
// than a reference to it.
struct State;

// Text being rendered and, when `record` is set, the places it comes from.
struct Output {
    // While record is false, line, line_start and stretches stay untouched, so a plain render pays
    // nothing for places. Nested outputs must copy this flag from the one they end up in.
    bool record = false;
    std::string text;
    std::vector<Rendered::Stretch> stretches;
    std::size_t line = 0;        // the line being written, from 0
    std::size_t line_start = 0;  // where it starts in `text`
};

// Whether two stretches can be merged. The value flag takes part, so a template's own text and a
// value printed by a tag on the same template line remain separate.
bool same_place(const SourcePlace& a, const SourcePlace& b) {
    return a.template_name == b.template_name && a.line == b.line && a.value == b.value;
}

// Starts a stretch of `place` at the end of the text, unless the one before goes on.
void mark(Output& out, std::size_t line, std::size_t column, const SourcePlace& place) {
    // Merging needs the same output line as well as the same place. A stretch therefore does not
    // run across a line feed, and each output line that has text starts its own stretch, which
    // Rendered::place_at counts on.
    if (!out.stretches.empty()) {
        const Rendered::Stretch& last = out.stretches.back();
        if (last.line == line && same_place(last.place, place)) return;
    }
    out.stretches.push_back({line, column, place});
}

// Writes `text` from `place`; with `lines_follow` (a template's own text) each line feed
// moves the place to the template's next line, else (a value) all of it is the tag's.
void write(Output& out, std::string_view text, SourcePlace place, bool lines_follow) {
    if (!out.record) {
        out.text += text;
        return;
    }
    for (std::size_t at = 0;;) {
        const std::size_t feed = text.find('\n', at);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
        // Empty pieces get no mark, so a blank output line has no stretch and place_at returns
        // null for it. The column is measured in bytes and must be taken before the piece is
        // appended.
        if (end > at) mark(out, out.line, out.text.size() - out.line_start, place);
        out.text += text.substr(at, end - at);
        if (feed == std::string_view::npos) return;
        out.text += '\n';
        ++out.line;
        out.line_start = out.text.size();
        if (lines_follow) ++place.line;
        at = feed + 1;
    }
}

// Writes a macro's output with the places it was written from.
void write(Output& out, const std::string& text, const std::vector<Rendered::Stretch>& stretches) {
    if (!out.record) {
        out.text += text;
        return;
    }
    const std::size_t first_column = out.text.size() - out.line_start;
    for (const Rendered::Stretch& s : stretches) {
        mark(out, out.line + s.line, s.line == 0 ? first_column + s.column : s.column, s.place);
    }
    // Line feeds are counted after the stretches are placed, because the loop above adds their
    // relative lines to the line on which the macro's text begins.
    const std::size_t start = out.text.size();
    out.text += text;
    for (std::size_t feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', feed + 1)) {
        ++out.line;
        out.line_start = start + feed + 1;
    }
}

// Where execution stands. It is passed by reference, so a node that changes it affects the nodes
// after it in the same body: ExtendsNode redirects out this way, and ForNode swaps scope and puts
// it back. Blocks, macros and imports run in a Frame of their own, which keeps such changes from
// reaching their caller.
struct Frame {
    State& state;
    std::shared_ptr<Scope> scope;
    Output* out;
};

// Trees are immutable once built: eval is const and whatever varies lives in the Frame. That is
// why one parsed Template can be rendered repeatedly.
struct Expr {
    virtual ~Expr() = default;
    virtual Value eval(Frame& f) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

// The place is filled in by TemplateParser, not by the node itself, and exec_body copies it to
// State::at before running the node.
struct Node {
    virtual ~Node() = default;
    virtual void exec(Frame& f) const = 0;
    SourcePlace place;  // of its tag, or of a text's first character
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

// One level of variables. Lookup goes from the innermost level outwards, while assignment writes
// to the innermost, so an inner set hides an outer variable without changing it. A child owns its
// parent through a shared pointer, so the chain stays alive as long as its innermost scope does.
struct Scope {
    std::shared_ptr<Scope> parent;
    std::unordered_map<std::string, Value> vars;

    // Null means no scope on the chain has the name, which differs from a variable whose value is
    // Undefined. The pointer leads into the map, so callers should copy the value before changing
    // that scope.
    const Value* find(const std::string& name) const {
        for (const Scope* s = this; s; s = s->parent.get()) {
            auto it = s->vars.find(name);
            if (it != s->vars.end()) return &it->second;
        }
        return nullptr;
    }
};

std::shared_ptr<Scope> child_scope(const std::shared_ptr<Scope>& parent) {
    auto s = std::make_shared<Scope>();
    s->parent = parent;
    return s;
}

void exec_body(const Body& body, Frame& f);

}  // namespace

// The body owns the tree, and blocks points into it, including blocks nested in other blocks or
// statements. A Template must outlive what refers to its nodes: block lists in a State and the
// macros defined by it.
struct Template {
    std::string name;
    std::string source;  // as written
    Body body;
    std::unordered_map<std::string, const struct BlockNodeBase*> blocks;
};

// The closure is weak because the scope holds the macro as a variable; a strong pointer back would
// form a cycle and neither would be freed. The price is that something else must keep the scope
// alive, and call_macro fails when it is gone.
struct MacroValue {
    const struct MacroNodeBase* node = nullptr;
    std::weak_ptr<void> closure;  // the Scope the macro was defined in
};

// Templates sit behind unique_ptr so that their addresses stay fixed while the map grows; build,
// block lists and macros hold plain pointers into them.
struct Environment::Impl {
    std::unordered_map<std::string, std::unique_ptr<Template>> templates;
    const Template* find(std::string_view name) const {
        auto it = templates.find(std::string(name));
        return it == templates.end() ? nullptr : it->second.get();
    }
};

// Carries the data that render_output and overriding blocks need; BlockNode adds the behaviour. It
// stands outside the unnamed namespace because Template refers to it by name.
struct BlockNodeBase : Node {
    std::string name;
    Body body;
};

// The definition a macro value points to. Parameter order matters: positional arguments are
// matched to it, and missing defaults are evaluated in it.
struct MacroNodeBase : Node {
    std::string name;
    std::vector<std::pair<std::string, ExprPtr>> params;  // default may be null
    Body body;
};

namespace {

// Everything that lives for one render and is shared by its frames. The order of the fields is
// fixed by the brace initialiser in render_output, so a new field must be added in both places.
struct State {
    const Environment::Impl& env;
    // The top-level scope, shared by a child template and its parents, so a variable set at the
    // top of the child can be read in the parent. Blocks start from it too.
    std::shared_ptr<Scope> template_scope;
    // For each block name, the definitions from the most derived template to the base; BlockNode
    // runs the first.
    std::unordered_map<std::string, std::vector<const BlockNodeBase*>> blocks;
    const Template* parent = nullptr;
    // Receives a template's text after its extends tag. Its address doubles as a signal:
    // OutputNode and BlockNode do nothing when the frame writes here.
    Output discard;
    // Scopes of imported templates. Their macros hold them weakly, so without this list an
    // imported macro would fail as soon as its import tag had finished.
    std::vector<std::shared_ptr<Scope>> keep_alive;
    // Imported templates by name, so that a second import in the same render reuses the first
    // result.
    std::unordered_map<std::string, Value> modules;
    int depth = 0;
    // The output of the macros called while recording, by the text the call returned
    // (the value is kept, so no other text takes its address), with its places.
    std::unordered_map<const std::string*, std::pair<Value, std::vector<Rendered::Stretch>>> macro_outputs;
    SourcePlace at;  // the tag being run, named by an error
};

void exec_body(const Body& body, Frame& f) {
    for (const auto& n : body) {
        // Set before the node runs, so that an error thrown during evaluation is reported at this
        // tag. Nested bodies overwrite it, and call_macro restores it because the calling tag
        // still has work to do after the macro returns.
        f.state.at = n->place;
        n->exec(f);
    }
}

// Bounds recursion through macros, blocks and imports, which would otherwise exhaust the stack
// when a macro calls itself without end or two templates import each other. The 256th level still
// runs and the next one fails. Plain if and for nesting is not counted, being bounded by the
// template's text.
struct DepthGuard {
    State& s;
    explicit DepthGuard(State& st) : s(st) {
        if (++s.depth > 256) fail("templates nest too deeply");
    }
    ~DepthGuard() { --s.depth; }
};

// Expressions

struct Literal : Expr {
    Value v;
    explicit Literal(Value value) : v(std::move(value)) {}
    Value eval(Frame&) const override { return v; }
};

struct NameRef : Expr {
    std::string name;
    explicit NameRef(std::string n) : name(std::move(n)) {}
    // An unknown name is not an error here; it gives Undefined, which prints as nothing and is
    // false in a condition. Reading a field or an item of it is what fails.
    Value eval(Frame& f) const override {
        const Value* v = f.scope->find(name);
        return v ? *v : Value();
    }
};

// Names an expression in error messages: a plain variable by its name, anything more complex as
// "value".
std::string describe(const Expr& e) {
    if (auto* n = dynamic_cast<const NameRef*>(&e)) return "'" + n->name + "'";
    return "value";
}

struct ListLiteral : Expr {
    std::vector<ExprPtr> items;
    Value eval(Frame& f) const override {
        ValueList l;
        for (const auto& i : items) l.push_back(i->eval(f));
        return Value(std::move(l));
    }
};

struct Attribute : Expr {
    ExprPtr object;
    std::string name;
    Value eval(Frame& f) const override {
        Value o = object->eval(f);
        // One missing step is tolerated, two are not: if a has no field b, then a.b is Undefined,
        // while a.b.c fails, since the object being read is itself undefined.
        if (o.is_undefined()) fail(describe(*object) + " is undefined (reading ." + name + ")");
        return o.member(name);
    }
};

struct Subscript : Expr {
    ExprPtr object, index;
    Value eval(Frame& f) const override {
        Value o = object->eval(f);
        if (o.is_undefined()) fail(describe(*object) + " is undefined");
        Value i = index->eval(f);
        if (o.kind() == Value::Kind::List && is_number(i)) {
            std::int64_t k = i.as_int();
            const auto n = static_cast<std::int64_t>(o.as_list().size());
            // Negative indexes count from the end, as in Python: in a list of 3, -1 becomes 2 and
            // -4 becomes -1. What is still out of range gives Undefined instead of an error.
            if (k < 0) k += n;
            if (k < 0 || k >= n) return Value();
            return o.as_list()[static_cast<std::size_t>(k)];
        }
        if (o.kind() == Value::Kind::Record && i.kind() == Value::Kind::String) return o.member(i.as_string());
        return Value();
    }
};

Value call_macro(Frame& f, const Value& callee, std::vector<Value> args,
                 std::vector<std::pair<std::string, Value>> kwargs);

// Arguments are evaluated in the caller's frame, positional ones first and then the named ones in
// written order, before call_macro creates the macro's scope. They therefore see the caller's
// variables and not the macro's.
struct Call : Expr {
    ExprPtr callee;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    Value eval(Frame& f) const override {
        Value c = callee->eval(f);
        if (c.kind() != Value::Kind::Macro) fail(describe(*callee) + " is not callable");
        std::vector<Value> a;
        for (const auto& e : args) a.push_back(e->eval(f));
        std::vector<std::pair<std::string, Value>> k;
        for (const auto& [n, e] : kwargs) k.emplace_back(n, e->eval(f));
        return call_macro(f, c, std::move(a), std::move(k));
    }
};

struct Filter : Expr {
    ExprPtr operand;
    std::string name;
    Value eval(Frame& f) const override {
        Value v = operand->eval(f);
        // The operand is turned into text first, so a non-string works too: true gives "True".
        if (name == "capitalize") return Value(capitalize(to_output(v)));
        if (name == "length") {
            if (v.kind() == Value::Kind::List) return Value(static_cast<std::int64_t>(v.as_list().size()));
            if (v.kind() == Value::Kind::Record) return Value(static_cast<std::int64_t>(v.as_record().size()));
            if (v.kind() == Value::Kind::String) {
                std::int64_t n = 0;
                // Counts code points by skipping UTF-8 continuation bytes, those of the form
                // 10xxxxxx. The two-byte letter é counts as 1.
                for (unsigned char c : v.as_string()) n += (c & 0xC0) != 0x80;
                return Value(n);
            }
            // An undefined value has length 0, which matches how a for loop treats it as empty.
            // Numbers, None and macros have no length and fail.
            if (v.is_undefined()) return Value(std::int64_t{0});
            fail("length of a value without one");
        }
        fail("unknown filter '" + name + "'");
    }
};

struct Not : Expr {
    ExprPtr operand;
    Value eval(Frame& f) const override { return Value(!operand->eval(f).truthy()); }
};

struct Negate : Expr {
    ExprPtr operand;
    Value eval(Frame& f) const override {
        Value v = operand->eval(f);
        if (!is_number(v)) fail("unary minus needs a number");
        return Value(-v.as_int());
    }
};

struct Logic : Expr {
    bool is_and;
    ExprPtr left, right;
    Value eval(Frame& f) const override {
        Value l = left->eval(f);
        // The result is the deciding operand itself, not a Bool, so name or "main" gives the name
        // when it is truthy. The right side is left unevaluated once the left decides, which lets
        // x and x.y guard against an undefined x.
        if (is_and ? !l.truthy() : l.truthy()) return l;
        return right->eval(f);
    }
};

// Both operands are evaluated before the operator is looked at, so an error in either one surfaces
// whatever the operator; short-circuiting belongs to Logic. The checks are ordered: equality and ~
// accept mixed kinds, then come ordering, string and list addition, and last the purely numeric
// operators.
struct Binary : Expr {
    std::string op;
    ExprPtr left, right;
    Value eval(Frame& f) const override {
        Value l = left->eval(f);
        Value r = right->eval(f);
        if (op == "==") return Value(equal(l, r));
        if (op == "!=") return Value(!equal(l, r));
        // Joins the printed forms, so 1 ~ "px" gives "1px", where + would fail on the mixed kinds.
        if (op == "~") return Value(to_output(l) + to_output(r));
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            int c;
            // Numbers are ordered with numbers and strings with strings, the latter by their
            // bytes. Other pairings fail instead of producing an arbitrary order.
            if (is_number(l) && is_number(r))
                c = l.as_int() < r.as_int() ? -1 : (l.as_int() > r.as_int() ? 1 : 0);
            else if (l.kind() == Value::Kind::String && r.kind() == Value::Kind::String)
                c = l.as_string().compare(r.as_string());
            else
                fail("values cannot be ordered");
            if (op == "<") return Value(c < 0);
            if (op == ">") return Value(c > 0);
            if (op == "<=") return Value(c <= 0);
            return Value(c >= 0);
        }
        if (op == "+" && l.kind() == Value::Kind::String && r.kind() == Value::Kind::String) {
            return Value(l.as_string() + r.as_string());
        }
        if (op == "+" && l.kind() == Value::Kind::List && r.kind() == Value::Kind::List) {
            ValueList out = l.as_list();
            out.insert(out.end(), r.as_list().begin(), r.as_list().end());
            return Value(std::move(out));
        }
        if (!is_number(l) || !is_number(r)) fail("operator " + op + " needs numbers");
        const std::int64_t a = l.as_int(), b = r.as_int();
        if (op == "+") return Value(a + b);
        if (op == "-") return Value(a - b);
        if (op == "*") return Value(a * b);
        if (op == "//" || op == "%") {
            if (b == 0) fail("division by zero");
            std::int64_t q = a / b;
            // C++ division truncates towards zero, so an inexact quotient of operands with
            // different signs is lowered by one. For -7 and 2, q goes from -3 to -4, and the
            // remainder a - q * b is -7 + 8 = 1, taking the divisor's sign.
            if ((a % b != 0) && ((a < 0) != (b < 0))) --q;  // floor, as Python
            return op == "//" ? Value(q) : Value(a - q * b);
        }
        fail("operator " + op + " is not supported");
    }
};

struct Conditional : Expr {
    ExprPtr cond, then, otherwise;
    Value eval(Frame& f) const override {
        // Only the chosen arm is evaluated. Without an else the result is Undefined, which prints
        // as nothing.
        if (cond->eval(f).truthy()) return then->eval(f);
        return otherwise ? otherwise->eval(f) : Value();
    }
};

// Statements

struct TextNode : Node {
    std::string text;
    // The node's place is the line of its first character, and passing true lets write advance it
    // at each line feed.
    void exec(Frame& f) const override { write(*f.out, text, place, true); }
};

// Prints one expression. In a recorded render the text is charged to this tag's line, however many
// lines it has, except for a macro's result, which keeps the places inside the macro.
struct OutputNode : Node {  // its place is a value's
    ExprPtr expr;
    void exec(Frame& f) const override {
        // After `extends`, Jinja2 evaluates nothing for output.
        if (f.out == &f.state.discard) return;
        const Value value = expr->eval(f);
        if (f.out->record && value.kind() == Value::Kind::String) {
            // The lookup goes by the string's address, not its contents. A result built anew from
            // a macro's output, by ~ or a filter, is another string; it is not found and is
            // charged to this tag.
            auto macro = f.state.macro_outputs.find(&value.as_string());
            if (macro != f.state.macro_outputs.end()) {
                write(*f.out, value.as_string(), macro->second.second);
                return;
            }
        }
        write(*f.out, to_output(value), place, false);
    }
};

struct IfNode : Node {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
    // Conditions are tested in order and the first true one ends the search, so later conditions
    // are not evaluated. A body has no scope of its own here: a variable set inside an if remains
    // visible after it. With no else tag, otherwise is empty and nothing happens.
    void exec(Frame& f) const override {
        for (const auto& [cond, body] : branches) {
            if (cond->eval(f).truthy()) {
                exec_body(body, f);
                return;
            }
        }
        exec_body(otherwise, f);
    }
};

struct ForNode : Node {
    std::string var;
    ExprPtr iterable;
    Body body, otherwise;
    // Collects the items first and then runs the body for each one. An undefined value counts as
    // empty and a record yields its keys. Numbers, None and macros fail.
    void exec(Frame& f) const override {
        Value it = iterable->eval(f);
        ValueList items;
        switch (it.kind()) {
            case Value::Kind::Undefined: break;
            case Value::Kind::List: items = it.as_list(); break;
            case Value::Kind::Record:
                for (const auto& [k, v] : it.as_record()) items.emplace_back(k);
                break;
            case Value::Kind::String: {
                const std::string& s = it.as_string();
                // Splits a string into UTF-8 characters: a byte and the continuation bytes after
                // it form one item, so a multibyte letter is not cut apart.
                for (std::size_t i = 0; i < s.size();) {
                    std::size_t n = 1;
                    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
                    items.emplace_back(s.substr(i, n));
                    i += n;
                }
                break;
            }
            default: fail(describe(*iterable) + " is not iterable");
        }
        // The else body runs when there was nothing to iterate, still in the surrounding scope and
        // without a loop variable.
        if (items.empty()) {
            exec_body(otherwise, f);
            return;
        }
        const auto saved = f.scope;
        const auto n = static_cast<std::int64_t>(items.size());
        for (std::int64_t i = 0; i < n; ++i) {
            // Each pass gets a fresh scope, so a variable set in one pass is gone in the next and
            // after the loop. The same holds for a macro defined in the body, whose closure is
            // this scope.
            f.scope = child_scope(saved);
            f.scope->vars[var] = items[static_cast<std::size_t>(i)];
            // With 3 items the first pass has index0 0, index 1, revindex0 2 and revindex 3; on
            // the last pass revindex is 1 and last is true. In nested loops the inner record hides
            // the outer one, so a template must save the outer loop in a variable to use it
            // inside.
            f.scope->vars["loop"] = Value(ValueRecord{
                    {"index0", Value(i)},
                    {"index", Value(i + 1)},
                    {"revindex0", Value(n - 1 - i)},
                    {"revindex", Value(n - i)},
                    {"first", Value(i == 0)},
                    {"last", Value(i == n - 1)},
                    {"length", Value(n)},
            });
            exec_body(body, f);
        }
        f.scope = saved;
    }
};

struct SetNode : Node {
    std::string name;
    ExprPtr expr;
    // Since C++17 the right side is evaluated before the map entry is created. A set of x to x + 1
    // in an inner scope therefore reads the outer x before its own entry hides it.
    void exec(Frame& f) const override { f.scope->vars[name] = expr->eval(f); }
};

struct BlockNode : BlockNodeBase {
    // Runs the most derived definition of the block in place of its own body. If none is
    // registered under the name, the block's own body serves.
    void exec(Frame& f) const override {
        if (f.out == &f.state.discard) return;  // a child template: the parent places the block
        auto it = f.state.blocks.find(name);
        const BlockNodeBase* block = (it == f.state.blocks.end() || it->second.empty()) ? this : it->second.front();
        DepthGuard guard(f.state);
        // The block starts from the template's top-level scope, not from where it stands, so
        // variables of an enclosing loop are not visible inside it, and what it sets is dropped
        // when it ends.
        Frame inner{f.state, child_scope(f.state.template_scope), f.out};
        exec_body(block->body, inner);
    }
};

struct ExtendsNode : Node {
    std::string parent;
    // Records the parent for render_output to run next and silences the rest of this body.
    // Statements after the tag still run, which is how a child's set, import and macro tags take
    // effect. Text written before the tag has already reached the real output and stays there.
    void exec(Frame& f) const override {
        if (f.state.parent) fail("a template extends twice");
        const Template* t = f.state.env.find(parent);
        if (!t) fail("template '" + parent + "' not found");
        f.state.parent = t;
        f.out = &f.state.discard;
    }
};

struct MacroNode : MacroNodeBase {
    // Defining a macro just stores a value in the current scope; its body runs when called. The
    // tag must have run before a call can find the name, and the macro sees later changes to its
    // scope, because the closure refers to the scope instead of copying it.
    void exec(Frame& f) const override {
        auto m = std::make_shared<MacroValue>();
        m->node = this;
        m->closure = f.scope;
        f.scope->vars[name] = Value(std::shared_ptr<const MacroValue>(std::move(m)));
    }
};

struct ImportNode : Node {
    std::string target;
    std::string alias;
    // Runs the target once per render and binds its top-level names to the alias as a record, so
    // its macros are called as fields of the alias.
    void exec(Frame& f) const override {
        auto cached = f.state.modules.find(target);
        if (cached != f.state.modules.end()) {
            f.scope->vars[alias] = cached->second;
            return;
        }
        const Template* t = f.state.env.find(target);
        if (!t) fail("template '" + target + "' not found");
        // The module is cached after its body has finished, so templates importing each other
        // recurse here until the guard stops them.
        DepthGuard guard(f.state);
        // Imported without the importer's variables, as Jinja2 does by default.
        auto module_scope = std::make_shared<Scope>();
        f.state.keep_alive.push_back(module_scope);
        // Text of the imported template is dropped, but through a different Output than
        // State::discard. Its output tags are thus still evaluated, and errors in them are still
        // reported.
        Output ignored;
        Frame inner{f.state, module_scope, &ignored};
        exec_body(t->body, inner);
        ValueRecord exported;
        for (const auto& [k, v] : module_scope->vars) {
            // Names that start with an underscore stay private to the module. Its own macros can
            // still use them, since they look names up through their closure.
            if (!k.empty() && k[0] != '_') exported.emplace_back(k, v);
        }
        Value module(std::move(exported));
        f.state.modules.emplace(target, module);
        f.scope->vars[alias] = module;
    }
};

// Binds the arguments in a new scope under the macro's closure, fills in the defaults, runs the
// body into an Output of its own and returns the text as a string. The body sees the variables
// where the macro was defined, not those of the caller. The callee must be of kind Macro; Call
// checks that first.
Value call_macro(Frame& f, const Value& callee, std::vector<Value> args,
                 std::vector<std::pair<std::string, Value>> kwargs) {
    const MacroValue& m = *callee.as_macro();
    const MacroNodeBase& node = *m.node;
    auto closure = std::static_pointer_cast<Scope>(m.closure.lock());
    if (!closure) fail("macro '" + node.name + "' called outside its scope");
    if (args.size() > node.params.size()) fail("macro '" + node.name + "' takes fewer arguments");
    DepthGuard guard(f.state);
    auto scope = child_scope(closure);
    // Tracks which parameters have a value, so that one passed both by position and by name is
    // rejected, and defaults fill just the remaining ones.
    std::vector<bool> given(node.params.size(), false);
    for (std::size_t i = 0; i < args.size(); ++i) {
        scope->vars[node.params[i].first] = std::move(args[i]);
        given[i] = true;
    }
    for (auto& [name, value] : kwargs) {
        std::size_t i = 0;
        while (i < node.params.size() && node.params[i].first != name) ++i;
        if (i == node.params.size()) fail("macro '" + node.name + "' has no argument '" + name + "'");
        if (given[i]) fail("macro '" + node.name + "' got argument '" + name + "' twice");
        scope->vars[name] = std::move(value);
        given[i] = true;
    }
    Output out;
    // Inherits the recording flag, so that places survive through macros that call further macros.
    out.record = f.out->record;
    Frame inner{f.state, scope, &out};
    // Defaults are evaluated at each call, in the macro's scope and after the given arguments are
    // bound. A default may therefore use a given argument or an earlier parameter: with parameters
    // a and b=a, a call with 2 gives b the value 2. A parameter with neither argument nor default
    // becomes Undefined.
    for (std::size_t i = 0; i < node.params.size(); ++i) {
        if (given[i]) continue;
        scope->vars[node.params[i].first] = node.params[i].second ? node.params[i].second->eval(inner) : Value();
    }
    // The body moves State::at to its own tags. Without restoring it, an error later in the
    // calling tag would be reported at the macro's last line.
    const SourcePlace caller = f.state.at;
    exec_body(node.body, inner);
    f.state.at = caller;
    Value result(std::move(out.text));
    if (out.record) {
        // Files the stretches under the returned string's address for OutputNode to find when it
        // prints the result.
        const std::string* text = &result.as_string();
        f.state.macro_outputs.emplace(text, std::pair{result, std::move(out.stretches)});
    }
    return result;
}

// ---------------------------------------------------------------------------
// Parsing

struct Segment {
    enum Kind { Data, Var, Stmt } kind;
    std::string text;
    int line;
};

int count_lines(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

void rstrip(std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

// Cuts a template into segments from left to right. Three things carry over from one round to the
// next: the position, the current line, and whether the last tag asked for the whitespace after it
// to be removed. Line numbers must count removed text as well, or later errors would name the
// wrong line.
std::vector<Segment> segment(std::string source) {
    // Jinja2's defaults: newlines normalised to "\n", one trailing newline dropped.
    std::string src;
    // CR LF and a lone CR both become one line feed. Of the line feeds at the end just one goes,
    // so "x\n\n" keeps "x\n".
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
        lstrip_next = false;
        if (!data.empty()) out.push_back({Segment::Data, std::move(data), first_line});
    };
    while (pos < src.size()) {
        std::size_t start = std::string::npos;
        // Finds the nearest opening delimiter. npos is the largest value, so a delimiter that does
        // not occur loses the comparison without a special case.
        for (const char* open : {"{{", "{%", "{#"}) {
            std::size_t p = src.find(open, pos);
            if (p < start) start = p;
        }
        if (start == std::string::npos) {
            push_data(src.substr(pos), line);
            break;
        }
        std::string data = src.substr(pos, start - pos);
        const char kind = src[start + 1];
        std::size_t inner = start + 2;
        // A minus right after the opening strips the whitespace before the tag, line feeds
        // included. A plus is accepted and skipped.
        if (inner < src.size() && src[inner] == '-') {
            rstrip(data);
            ++inner;
        } else if (inner < src.size() && src[inner] == '+') {
            ++inner;
        }
        push_data(std::move(data), line);
        // Counts over the source and not over data, which may have lost line feeds to rstrip. It
        // comes after push_data, which needs the line on which the text begins.
        line += count_lines(std::string_view(src).substr(pos, start - pos));
        const int tag_line = line;
        std::size_t end;
        std::size_t after;
        bool strip_after = false;
        if (kind == '#') {
            // A comment ends at the first closing mark; quotes inside it have no meaning.
            end = src.find("#}", inner);
            if (end == std::string::npos) fail_on_line(tag_line, "unclosed comment");
            after = end + 2;
            strip_after = end > inner && src[end - 1] == '-';
        } else {
            const char close = kind == '{' ? '}' : '%';
            std::size_t i = inner;
            // Follows quotes so that a closing mark inside a string does not end the tag, and
            // skips the character after a backslash so that an escaped quote does not end the
            // string. Its idea of a string has to agree with tokenize, which reads the same text
            // afterwards.
            char quote = 0;
            end = std::string::npos;
            while (i + 1 < src.size()) {
                const char c = src[i];
                if (quote) {
                    if (c == '\\')
                        ++i;
                    else if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == close && src[i + 1] == '}') {
                    end = i;
                    break;
                }
                ++i;
            }
            if (end == std::string::npos) fail_on_line(tag_line, "unclosed tag");
            after = end + 2;
            // A minus before the closing mark belongs to the mark and is cut off, so that the
            // parser does not see it as an operator.
            std::size_t content_end = end;
            if (end > inner && src[end - 1] == '-') {
                strip_after = true;
                content_end = end - 1;
            }
            out.push_back(
                    {kind == '{' ? Segment::Var : Segment::Stmt, src.substr(inner, content_end - inner), tag_line});
        }
        // Adds the line feeds inside the tag itself, comments included, so that the text after a
        // multi-line tag gets its true line.
        line += count_lines(std::string_view(src).substr(start, after - start));
        lstrip_next = strip_after;
        pos = after;
    }
    return out;
}

// A recursive-descent parser over the tokens of one tag. The chain of methods sets the precedence,
// loosest first: conditional, or, and, not, comparison, ~, sum, product, sign, filter, postfix.
// Each level parses its operands with the next tighter one, so a ~ b + c joins a to the sum.
// TemplateParser also uses its token helpers to read the keywords and names of statements.
class ExprParser {
public:
    ExprParser(std::vector<Token> tokens, int line) : t_(std::move(tokens)), line_(line) {}

    // Positions beyond the end are clamped to the End token, so looking ahead or reading too far
    // gives End again and needs no bounds check by callers.
    const Token& peek(std::size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
    bool at_end() const { return peek().kind == Tok::End; }
    bool is_op(std::string_view op) const { return peek().kind == Tok::Op && peek().text == op; }
    bool is_name(std::string_view n) const { return peek().kind == Tok::Name && peek().text == n; }
    Token next() { return t_[std::min(i_++, t_.size() - 1)]; }
    [[noreturn]] void error(const std::string& what) const { fail_on_line(line_, what); }
    int line() const { return line_; }
    void expect_op(std::string_view op) {
        if (!is_op(op)) error("expected '" + std::string(op) + "'");
        ++i_;
    }
    std::string expect_name() {
        if (peek().kind != Tok::Name) error("expected a name");
        return next().text;
    }
    // Called when a tag should be complete; without it, leftover tokens after a valid expression
    // would be ignored silently.
    void expect_end() {
        if (!at_end()) error("unexpected '" + peek().text + "'");
    }

    ExprPtr expression() {
        ExprPtr e = or_expr();
        if (is_name("if")) {
            ++i_;
            auto c = std::make_unique<Conditional>();
            c->then = std::move(e);
            c->cond = or_expr();
            if (is_name("else")) {
                ++i_;
                // The else arm is a full expression, so conditionals chain to the right: a if x
                // else b if y else c tries x, then y.
                c->otherwise = expression();
            }
            return c;
        }
        return e;
    }

private:
    ExprPtr or_expr() {
        ExprPtr l = and_expr();
        while (is_name("or")) {
            // Binary levels loop and wrap what they have so far as the left operand, which makes
            // them group to the left: 7 - 2 - 1 is (7 - 2) - 1 = 4.
            ++i_;
            auto n = std::make_unique<Logic>();
            n->is_and = false;
            n->left = std::move(l);
            n->right = and_expr();
            l = std::move(n);
        }
        return l;
    }
    ExprPtr and_expr() {
        ExprPtr l = not_expr();
        while (is_name("and")) {
            ++i_;
            auto n = std::make_unique<Logic>();
            n->is_and = true;
            n->left = std::move(l);
            n->right = not_expr();
            l = std::move(n);
        }
        return l;
    }
    ExprPtr not_expr() {
        if (is_name("not")) {
            ++i_;
            auto n = std::make_unique<Not>();
            // Calls itself to allow repeated not, and binds looser than comparison, so not a == b
            // negates the whole comparison.
            n->operand = not_expr();
            return n;
        }
        return compare();
    }
    ExprPtr compare() {
        ExprPtr l = concat();
        while (is_op("==") || is_op("!=") || is_op("<") || is_op(">") || is_op("<=") || is_op(">=")) {
            auto n = std::make_unique<Binary>();
            n->op = next().text;
            n->left = std::move(l);
            n->right = concat();
            l = std::move(n);
        }
        return l;
    }
    ExprPtr concat() {
        ExprPtr l = sum();
        while (is_op("~")) {
            ++i_;
            auto n = std::make_unique<Binary>();
            n->op = "~";
            n->left = std::move(l);
            n->right = sum();
            l = std::move(n);
        }
        return l;
    }
    ExprPtr sum() {
        ExprPtr l = product();
        while (is_op("+") || is_op("-")) {
            auto n = std::make_unique<Binary>();
            n->op = next().text;
            n->left = std::move(l);
            n->right = product();
            l = std::move(n);
        }
        return l;
    }
    ExprPtr product() {
        ExprPtr l = unary();
        while (is_op("*") || is_op("//") || is_op("%")) {
            auto n = std::make_unique<Binary>();
            n->op = next().text;
            n->left = std::move(l);
            n->right = unary();
            l = std::move(n);
        }
        return l;
    }
    ExprPtr unary() {
        if (is_op("-")) {
            ++i_;
            auto n = std::make_unique<Negate>();
            // The sign applies to the filtered operand, so -x|length is the negated length of x.
            n->operand = unary();
            return n;
        }
        if (is_op("+")) {
            ++i_;
            return unary();
        }
        return filtered();
    }
    ExprPtr filtered() {
        ExprPtr e = postfix();
        while (is_op("|")) {
            ++i_;
            auto f = std::make_unique<Filter>();
            f->operand = std::move(e);
            f->name = expect_name();
            // Unknown filters are refused while parsing, so a misspelt one is found by build even
            // in a branch that no render reaches. A new filter has to be added here and in
            // Filter::eval.
            if (f->name != "capitalize" && f->name != "length") error("unknown filter '" + f->name + "'");
            e = std::move(f);
        }
        return e;
    }
    // Applies field access, subscripts and calls from left to right, as in a.b[0](x), each
    // wrapping the expression before it.
    ExprPtr postfix() {
        ExprPtr e = primary();
        for (;;) {
            if (is_op(".")) {
                ++i_;
                auto a = std::make_unique<Attribute>();
                a->object = std::move(e);
                // A number after the dot is accepted as a field name, by its digits as written.
                if (peek().kind == Tok::Int)
                    a->name = next().text;
                else
                    a->name = expect_name();
                e = std::move(a);
            } else if (is_op("[")) {
                ++i_;
                auto s = std::make_unique<Subscript>();
                s->object = std::move(e);
                s->index = expression();
                expect_op("]");
                e = std::move(s);
            } else if (is_op("(")) {
                ++i_;
                auto c = std::make_unique<Call>();
                c->callee = std::move(e);
                while (!is_op(")")) {
                    // A name followed by a single = is a named argument. Comparison arrives as one
                    // == token, so f(a == b) is still read as a positional argument.
                    if (peek().kind == Tok::Name && peek(1).kind == Tok::Op && peek(1).text == "=") {
                        std::string name = next().text;
                        ++i_;
                        c->kwargs.emplace_back(std::move(name), expression());
                    } else {
                        if (!c->kwargs.empty()) error("positional argument after a named one");
                        c->args.push_back(expression());
                    }
                    // The loop tests for the closing parenthesis again after a comma, which allows
                    // a trailing comma as in f(a, b,). List literals and macro parameters are read
                    // the same way.
                    if (!is_op(",")) break;
                    ++i_;
                }
                expect_op(")");
                e = std::move(c);
            } else {
                return e;
            }
        }
    }
    ExprPtr primary() {
        // The reference stays valid after next(), which moves the index and leaves the token list
        // alone.
        const Token& t = peek();
        if (t.kind == Tok::String) {
            std::string s = next().text;
            while (peek().kind == Tok::String) s += next().text;  // adjacent literals join
            return std::make_unique<Literal>(Value(std::move(s)));
        }
        if (t.kind == Tok::Int) return std::make_unique<Literal>(Value(next().number));
        if (t.kind == Tok::Name) {
            std::string n = next().text;
            if (n == "true" || n == "True") return std::make_unique<Literal>(Value(true));
            if (n == "false" || n == "False") return std::make_unique<Literal>(Value(false));
            if (n == "none" || n == "None") return std::make_unique<Literal>(Value::none());
            return std::make_unique<NameRef>(std::move(n));
        }
        if (is_op("(")) {
            ++i_;
            ExprPtr e = expression();
            expect_op(")");
            return e;
        }
        if (is_op("[")) {
            ++i_;
            auto l = std::make_unique<ListLiteral>();
            while (!is_op("]")) {
                l->items.push_back(expression());
                if (!is_op(",")) break;
                ++i_;
            }
            expect_op("]");
            return l;
        }
        error(t.kind == Tok::End ? "expected an expression" : "unexpected '" + t.text + "'");
    }

    std::vector<Token> t_;
    std::size_t i_ = 0;
    int line_;
};

// Builds the node tree of one template from its segments. parse_body and statement call each
// other: a statement with a body parses it up to its end tag, so nesting in the template becomes
// recursion here. It keeps references to the Template and the reference list, which must outlive
// it.
class TemplateParser {
public:
    // A template another one names (`extends`, `import`) and the line that names it.
    struct Reference {
        std::string name;
        int line = 0;
    };

    TemplateParser(std::vector<Segment> segments, Template& t, std::vector<Reference>& references)
        : s_(std::move(segments)), t_(t), refs_(references) {}

    // At the top level there is no end tag to wait for, so parsing runs to the last segment.
    void parse() {
        std::string stop = parse_body(t_.body, {});
        if (!stop.empty()) fail_at("unexpected '" + stop + "'");
    }

private:
    [[noreturn]] void fail_at(const std::string& what) const {
        const int line = i_ > 0 && i_ - 1 < s_.size() ? s_[i_ - 1].line : (s_.empty() ? 1 : s_.back().line);
        fail_on_line(line, what);
    }

    // Parses nodes into `body` until a statement whose keyword is in `stops`; returns
    // that keyword (its tag's parser positioned after the keyword in `stop_parser_`), or
    // "" at the end of the template.
    std::string parse_body(Body& body, std::initializer_list<std::string_view> stops) {
        while (i_ < s_.size()) {
            const Segment& seg = s_[i_++];
            if (seg.kind == Segment::Data) {
                auto n = std::make_unique<TextNode>();
                n->text = seg.text;
                n->place = {t_.name, seg.line, false};
                body.push_back(std::move(n));
                continue;
            }
            ExprParser p(tokenize(seg.text, seg.line), seg.line);
            if (seg.kind == Segment::Var) {
                auto n = std::make_unique<OutputNode>();
                n->place = {t_.name, seg.line, true};
                n->expr = p.expression();
                p.expect_end();
                body.push_back(std::move(n));
                continue;
            }
            const std::string keyword = p.expect_name();
            for (std::string_view s : stops) {
                if (keyword == s) {
                    // The end tag may hold more than its keyword, such as the condition of an elif
                    // or the name after endblock, so its parser is handed to the caller to finish.
                    stop_parser_.emplace(std::move(p));
                    return keyword;
                }
            }
            NodePtr n = statement(keyword, p);
            // Set here for every kind of statement, after its whole body has been parsed. The
            // pointer that a block has registered in the meantime stays good, because moving a
            // NodePtr does not move the node.
            n->place = {t_.name, seg.line, false};
            body.push_back(std::move(n));
        }
        if (stops.size() != 0) fail_at("missing end tag ('" + std::string(*stops.begin()) + "' expected)");
        return "";
    }

    // Takes the parser left by the last parse_body call. It must be called once after each call
    // that had stops, before the next body is parsed, since there is a single slot. Such a call
    // either fills the slot or throws, so it is not empty here.
    ExprParser take_stop() {
        ExprParser p = std::move(*stop_parser_);
        stop_parser_.reset();
        return p;
    }

    NodePtr statement(const std::string& keyword, ExprParser& p) {
        if (keyword == "if") {
            auto n = std::make_unique<IfNode>();
            ExprPtr cond = p.expression();
            p.expect_end();
            // Each round pairs the pending condition with the body after it. An elif supplies the
            // next condition and goes round again; else and endif finish the loop.
            for (;;) {
                Body b;
                std::string stop = parse_body(b, {"elif", "else", "endif"});
                n->branches.emplace_back(std::move(cond), std::move(b));
                ExprParser q = take_stop();
                if (stop == "elif") {
                    cond = q.expression();
                    q.expect_end();
                    continue;
                }
                q.expect_end();
                if (stop == "else") {
                    parse_body(n->otherwise, {"endif"});
                    take_stop().expect_end();
                }
                break;
            }
            return n;
        }
        if (keyword == "for") {
            auto n = std::make_unique<ForNode>();
            n->var = p.expect_name();
            if (!p.is_name("in")) p.error("expected 'in'");
            p.next();
            n->iterable = p.expression();
            p.expect_end();
            std::string stop = parse_body(n->body, {"else", "endfor"});
            // The tag that ended the body must be finished before the else body is parsed, because
            // that next parse_body would overwrite its parser.
            take_stop().expect_end();
            if (stop == "else") {
                parse_body(n->otherwise, {"endfor"});
                take_stop().expect_end();
            }
            return n;
        }
        if (keyword == "set") {
            auto n = std::make_unique<SetNode>();
            n->name = p.expect_name();
            p.expect_op("=");
            n->expr = p.expression();
            p.expect_end();
            return n;
        }
        if (keyword == "block") {
            auto n = std::make_unique<BlockNode>();
            n->name = p.expect_name();
            p.expect_end();
            parse_body(n->body, {"endblock"});
            ExprParser q = take_stop();
            // The name after endblock is optional but must match when given, which catches blocks
            // closed in the wrong order.
            if (!q.at_end() && q.expect_name() != n->name) q.error("endblock names another block");
            q.expect_end();
            // Blocks register after their bodies, so an inner block comes before the one around
            // it. A second definition of a name within one template is refused, since the map has
            // room for one; overriding happens between templates.
            if (t_.blocks.count(n->name)) p.error("block '" + n->name + "' defined twice");
            t_.blocks[n->name] = n.get();
            return n;
        }
        if (keyword == "extends") {
            auto n = std::make_unique<ExtendsNode>();
            // The name must be a literal string, not an expression, so that build can check it
            // without running anything.
            if (p.peek().kind != Tok::String) p.error("extends takes a template name");
            n->parent = p.next().text;
            p.expect_end();
            // Noted with its line so that build can point at this tag if the template named does
            // not exist. Import does the same.
            refs_.push_back({n->parent, p.line()});
            return n;
        }
        if (keyword == "import") {
            auto n = std::make_unique<ImportNode>();
            if (p.peek().kind != Tok::String) p.error("import takes a template name");
            n->target = p.next().text;
            if (!p.is_name("as")) p.error("expected 'as'");
            p.next();
            n->alias = p.expect_name();
            p.expect_end();
            refs_.push_back({n->target, p.line()});
            return n;
        }
        if (keyword == "macro") {
            auto n = std::make_unique<MacroNode>();
            n->name = p.expect_name();
            p.expect_op("(");
            while (!p.is_op(")")) {
                std::string param = p.expect_name();
                ExprPtr def;
                if (p.is_op("=")) {
                    p.next();
                    def = p.expression();
                }
                // A parameter without a default keeps a null expression, which call_macro turns
                // into Undefined.
                n->params.emplace_back(std::move(param), std::move(def));
                if (!p.is_op(",")) break;
                p.next();
            }
            p.expect_op(")");
            p.expect_end();
            parse_body(n->body, {"endmacro"});
            ExprParser q = take_stop();
            if (!q.at_end() && q.expect_name() != n->name) q.error("endmacro names another macro");
            q.expect_end();
            return n;
        }
        // Misplaced end tags arrive here too: an endfor inside an if is not among the stops its
        // body waits for, so it is reported as unknown.
        p.error("unknown statement '" + keyword + "'");
    }

    std::vector<Segment> s_;
    std::size_t i_ = 0;
    Template& t_;
    std::vector<Reference>& refs_;
    std::optional<ExprParser> stop_parser_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Environment

namespace {

// Line `line` (from 1) of `source` as written, without its line feed; empty when there is
// none.
std::string_view source_line(std::string_view source, int line) {
    // Works on the unmodified source, so that a quoted line looks as it does in the template; a
    // carriage return before the line feed is dropped as part of the line ending.
    if (line < 1) return {};
    for (int l = 1; l < line; ++l) {
        const std::size_t feed = source.find('\n');
        if (feed == std::string_view::npos) return {};
        source.remove_prefix(feed + 1);
    }
    source = source.substr(0, source.find('\n'));
    if (!source.empty() && source.back() == '\r') source.remove_suffix(1);
    return source;
}

// An engine failure as InvalidInput: "<template>, line <n>: <what>", then the line as the
// template holds it; "template '<template>': <what>" when no line is known.
Error located_error(std::string_view name, std::string_view source, int line, const char* what) {
    // A line below 1 stands for an unknown place, as when a template name is not found, and
    // nothing can be quoted then.
    if (line < 1) return Error::InvalidInput("template '" + std::string(name) + "': " + what);
    std::string message = std::string(name) + ", line " + std::to_string(line) + ": " + what;
    // The indentation is removed from the quoted line, and a blank line is left out instead of
    // adding an empty quotation.
    std::string_view quoted = source_line(source, line);
    while (!quoted.empty() && (quoted.front() == ' ' || quoted.front() == '\t')) quoted.remove_prefix(1);
    if (!quoted.empty()) message += "\n    " + std::string(quoted);
    return Error::InvalidInput(std::move(message));
}

}  // namespace

// A default-constructed or moved-from Environment has a null impl_. contains then answers false,
// and rendering fails with InvalidInput.
Environment::Environment() = default;
Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

// Works in two passes: each template is parsed alone, then the names they refer to are looked up.
// The order of the list therefore does not matter, and a template may extend one that comes after
// it. The first failure ends the build and nothing of the set is kept.
Result<Environment> Environment::build(const std::vector<std::pair<std::string, std::string>>& templates) {
    auto impl = std::make_shared<Impl>();
    std::vector<std::pair<const Template*, TemplateParser::Reference>> references;  // (from, to)
    for (const auto& [name, source] : templates) {
        auto t = std::make_unique<Template>();
        t->name = name;
        t->source = source;
        std::vector<TemplateParser::Reference> refs;
        try {
            TemplateParser(segment(source), *t, refs).parse();
        } catch (const TemplateError& e) {
            return located_error(name, source, e.line, e.what());
        }
        // The Template pointer remains valid when its owner moves into the map below, as the
        // object itself stays where it is.
        for (auto& r : refs) references.emplace_back(t.get(), std::move(r));
        if (impl->templates.count(name)) return Error::InvalidInput("template '" + name + "' given twice");
        impl->templates.emplace(name, std::move(t));
    }
    for (const auto& [from, to] : references) {
        if (!impl->find(to.name)) {
            return located_error(from->name, from->source, to.line, ("template '" + to.name + "' not found").c_str());
        }
    }
    Environment env;
    env.impl_ = std::move(impl);
    return env;
}

bool Environment::contains(std::string_view name) const { return impl_ && impl_->find(name) != nullptr; }

namespace {

// Runs a template and then its chain of parents, all into one Output. The two public render
// methods differ just in record, so both take the same path through the tree and report the same
// errors.
Result<Output> render_output(const Environment::Impl* impl, std::string_view name, const Context& context,
                             bool record) {
    if (!impl) return Error::InvalidInput("empty template environment");
    const Template* t = impl->find(name);
    if (!t) return Error::InvalidInput("template '" + std::string(name) + "' not found");
    // Context values live one level above the template's own scope. A template may set a variable
    // of the same name, which hides the context's value without overwriting it.
    auto globals = std::make_shared<Scope>();
    for (const auto& [k, v] : context) globals->vars[k] = v;
    State state{*impl, child_scope(globals), {}, nullptr, {}, {}, {}, 0, {}, {t->name, 0, false}};
    try {
        Output out;
        out.record = record;
        for (const Template* current = t; current;) {
            // Blocks are added before the body runs, and children come before parents, so the
            // front of each list is the most derived definition by the time a parent places the
            // block.
            for (const auto& [block_name, block] : current->blocks) state.blocks[block_name].push_back(block);
            // Cleared for each template, so that ExtendsNode can tell a second extends in one
            // template from the first of the next.
            state.parent = nullptr;
            Frame frame{state, state.template_scope, &out};
            exec_body(current->body, frame);
            current = state.parent;
            // Counts parents already followed: 64 are allowed and the 65th fails, which also ends
            // a chain that leads back to itself. The count stays in depth, so a long chain leaves
            // DepthGuard less room.
            if (current && ++state.depth > 64) fail("templates extend too deeply");
        }
        return out;
    } catch (const TemplateError& e) {
        // The failing tag may belong to another template than the one requested, such as an
        // imported macro's, so the name and the quoted line come from State::at.
        const Template* at = impl->find(state.at.template_name);
        if (!at || state.at.line < 1) return located_error(name, {}, 0, e.what());
        return located_error(at->name, at->source, state.at.line, e.what());
    }
}

}  // namespace

Result<std::string> Environment::render(std::string_view name, const Context& context) const {
    DL_TRY_ASSIGN(Output out, render_output(impl_.get(), name, context, false));
    return std::move(out.text);
}

Result<Rendered> Environment::render_with_places(std::string_view name, const Context& context) const {
    DL_TRY_ASSIGN(Output out, render_output(impl_.get(), name, context, true));
    Rendered rendered;
    rendered.name = std::string(name);
    rendered.text = std::move(out.text);
    rendered.stretches = std::move(out.stretches);
    // Shares the parsed templates with the result, so template_line can still quote their sources
    // after the Environment itself is gone.
    rendered.templates = impl_;
    return rendered;
}

// Both positions count from 0, the column in bytes. Stretches are stored in output order, so the
// search stops at the first one beyond the position. With stretches at (0, 0), (0, 8) and (1, 0),
// position (0, 10) finds the second.
const SourcePlace* Rendered::place_at(std::size_t line, std::size_t column) const {
    // The first stretch of a line starts at its column 0.
    const Stretch* found = nullptr;
    for (const Stretch& s : stretches) {
        if (s.line > line || (s.line == line && s.column > column)) break;
        found = &s;
    }
    // If the last stretch found is on an earlier line, the requested line is blank or past the end
    // of the text and has no place. A column beyond the end of a line that has text gets that
    // line's last stretch.
    return found && found->line == line ? &found->place : nullptr;
}

// Gives an empty view when the result holds no templates or the place names an unknown one. The
// view points into the stored source, so it is good for as long as the templates are kept.
std::string_view Rendered::template_line(const SourcePlace& place) const {
    const Template* t = templates ? templates->find(place.template_name) : nullptr;
    return t ? source_line(t->source, place.line) : std::string_view();
}

}  // namespace dl::tmpl
