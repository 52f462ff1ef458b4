// The template engine's parts, shared by its lexer, parser and renderer: the failures it
// throws, the tokens and segments of a template's text, and the syntax tree, whose nodes
// the parser makes and the renderer runs.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "image/shaders/template_engine.h"
#include "kit/error.h"

namespace dl::tmpl {

// Failures inside the engine; turned into InvalidInput at the public boundary, which
// names the template and the line.
struct TemplateError : std::runtime_error {
    TemplateError(const std::string& what, int on_line) : std::runtime_error(what), line(on_line) {}
    int line = 0;  // of the template being parsed, from 1; 0: the tag being run
};

[[noreturn]] void fail(const std::string& message);
[[noreturn]] void fail_on_line(int line, const std::string& message);

// Line `line` (from 1) of `source` as written, without its line feed; empty when there is
// none.
std::string_view source_line(std::string_view source, int line);

// An engine failure as InvalidInput: "<template>, line <n>: <what>", then the line as the
// template holds it; "template '<template>': <what>" when no line is known.
Error located_error(std::string_view name, std::string_view source, int line, const char* what);

// How a value prints in {{ }} (Python's str()), and as Python's repr().
std::string to_output(const Value& v);
std::string repr(const Value& v);
bool is_number(const Value& v);
// Python's ==, numbers and booleans compared as numbers.
bool equal(const Value& a, const Value& b);

// The tokens of one tag's text.
enum class Tok { Name, String, Int, Op, End };

struct Token {
    Tok kind = Tok::End;
    std::string text;
    std::int64_t number = 0;
};

// The tokens of a tag's text on template line `line` (for errors), ending with an End.
std::vector<Token> tokenize(std::string_view s, int line);

// A template's text cut into text, {{ }} and {% %} segments, comments and trimmed
// blankspace left out (Jinja2's defaults: newlines normalised to "\n", one trailing
// newline dropped); each segment carries the line of its first character.
struct Segment {
    enum Kind { Data, Var, Stmt } kind;
    std::string text;
    int line;
};
std::vector<Segment> segment(std::string source);

// ---------------------------------------------------------------------------
// Syntax tree

struct Scope;
struct State;
struct Output;

struct Frame {
    State& state;
    std::shared_ptr<Scope> scope;
    Output* out;
};

struct Expr {
    virtual ~Expr() = default;
    virtual Value eval(Frame& f) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
    virtual ~Node() = default;
    virtual void exec(Frame& f) const = 0;
    SourcePlace place;  // of its tag, or of a text's first character
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct Template {
    std::string name;
    std::string source;  // as written
    Body body;
    std::unordered_map<std::string, const struct BlockNodeBase*> blocks;
};

struct MacroValue {
    const struct MacroNodeBase* node = nullptr;
    std::weak_ptr<void> closure;  // the Scope the macro was defined in
};

struct Environment::Impl {
    std::unordered_map<std::string, std::unique_ptr<Template>> templates;
    const Template* find(std::string_view name) const {
        auto it = templates.find(std::string(name));
        return it == templates.end() ? nullptr : it->second.get();
    }
};

struct BlockNodeBase : Node {
    std::string name;
    Body body;
};

struct MacroNodeBase : Node {
    std::string name;
    std::vector<std::pair<std::string, ExprPtr>> params;  // default may be null
    Body body;
};

// Expressions

struct Literal : Expr {
    Value v;
    explicit Literal(Value value) : v(std::move(value)) {}
    Value eval(Frame&) const override;
};

struct NameRef : Expr {
    std::string name;
    explicit NameRef(std::string n) : name(std::move(n)) {}
    Value eval(Frame& f) const override;
};

struct ListLiteral : Expr {
    std::vector<ExprPtr> items;
    Value eval(Frame& f) const override;
};

struct Attribute : Expr {
    ExprPtr object;
    std::string name;
    Value eval(Frame& f) const override;
};

struct Subscript : Expr {
    ExprPtr object, index;
    Value eval(Frame& f) const override;
};

struct Call : Expr {
    ExprPtr callee;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    Value eval(Frame& f) const override;
};

struct Filter : Expr {
    ExprPtr operand;
    std::string name;
    Value eval(Frame& f) const override;
};

struct Not : Expr {
    ExprPtr operand;
    Value eval(Frame& f) const override;
};

struct Negate : Expr {
    ExprPtr operand;
    Value eval(Frame& f) const override;
};

struct Logic : Expr {
    bool is_and;
    ExprPtr left, right;
    Value eval(Frame& f) const override;
};

struct Binary : Expr {
    std::string op;
    ExprPtr left, right;
    Value eval(Frame& f) const override;
};

struct Conditional : Expr {
    ExprPtr cond, then, otherwise;
    Value eval(Frame& f) const override;
};

// Statements

struct TextNode : Node {
    std::string text;
    void exec(Frame& f) const override;
};

struct OutputNode : Node {  // its place is a value's
    ExprPtr expr;
    void exec(Frame& f) const override;
};

struct IfNode : Node {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
    void exec(Frame& f) const override;
};

struct ForNode : Node {
    std::string var;
    ExprPtr iterable;
    Body body, otherwise;
    void exec(Frame& f) const override;
};

struct SetNode : Node {
    std::string name;
    ExprPtr expr;
    void exec(Frame& f) const override;
};

struct BlockNode : BlockNodeBase {
    void exec(Frame& f) const override;
};

struct ExtendsNode : Node {
    std::string parent;
    void exec(Frame& f) const override;
};

struct MacroNode : MacroNodeBase {
    void exec(Frame& f) const override;
};

struct ImportNode : Node {
    std::string target;
    std::string alias;
    void exec(Frame& f) const override;
};

}  // namespace dl::tmpl
