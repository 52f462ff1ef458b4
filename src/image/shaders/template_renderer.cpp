/*
 * Runs a parsed template's syntax tree against a context and collects the text, optionally with
 * the template line each piece came from. A render walks the requested template's body, then its
 * parent's, and so on up the extends chain, with one State shared by the whole walk and a Frame
 * carrying the current scope and output. Statements write to the Frame's output, while expressions
 * return values and throw on failure. State.at follows the tag being run, so that the catch in
 * render_output can name the right template and line.
 */
#include "image/shaders/template_syntax.h"

namespace dl::tmpl {

// Variables visible at one nesting level. Assignments go to the innermost scope's own vars, so an
// inner value shadows an outer one and disappears with its scope.
struct Scope {
    std::shared_ptr<Scope> parent;
    std::unordered_map<std::string, Value> vars;

    // Walks outwards from this scope, so the nearest definition wins. Null means the name is set
    // nowhere, which differs from a name set to an undefined value.
    const Value* find(const std::string& name) const {
        for (const Scope* s = this; s; s = s->parent.get()) {
            auto it = s->vars.find(name);
            if (it != s->vars.end()) return &it->second;
        }
        return nullptr;
    }
};

// Text being rendered and, when `record` is set, the places it comes from.
struct Output {
    bool record = false;
    std::string text;
    std::vector<Rendered::Stretch> stretches;
    // Both counters advance only while `record` is set; without it they stay 0 and nothing reads
    // them.
    std::size_t line = 0;        // the line being written, from 0
    std::size_t line_start = 0;  // where it starts in `text`
};

namespace {

// The value flag counts too, so a line such as a{{ x }}b gives three stretches: text, value, text.
// Two adjacent tags on one line compare equal and share a stretch.
bool same_place(const SourcePlace& a, const SourcePlace& b) {
    return a.template_name == b.template_name && a.line == b.line && a.value == b.value;
}

// Starts a stretch of `place` at the end of the text, unless the one before goes on.
void mark(Output& out, std::size_t line, std::size_t column, const SourcePlace& place) {
    if (!out.stretches.empty()) {
        const Rendered::Stretch& last = out.stretches.back();
        // The line has to match as well, because place_at expects a line with text to have a
        // stretch of its own, even when the place is unchanged from the line above.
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
        // Empty pieces get no stretch, so a blank output line has no place. The column must be
        // taken before the piece is appended.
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
    const std::size_t start = out.text.size();
    out.text += text;
    for (std::size_t feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', feed + 1)) {
        ++out.line;
        // Feeds are found in the macro's text, so `start` turns their offsets into offsets in the
        // whole output. A later write measures its columns from here.
        out.line_start = start + feed + 1;
    }
}

std::shared_ptr<Scope> child_scope(const std::shared_ptr<Scope>& parent) {
    auto s = std::make_shared<Scope>();
    s->parent = parent;
    return s;
}

}  // namespace

// What one render shares across templates, blocks, imports and macro calls. It is created afresh
// for each render, so nothing here outlives one.
struct State {
    const Environment::Impl& env;
    std::shared_ptr<Scope> template_scope;
    // Definitions by block name, the most derived template's first, because render_output adds
    // them as it climbs from child to parent. BlockNode runs the front one.
    std::unordered_map<std::string, std::vector<const BlockNodeBase*>> blocks;
    // Set by ExtendsNode and read by render_output once the body has run, to choose the next
    // template; null ends the chain.
    const Template* parent = nullptr;
    // Where a template's output goes after its extends tag. Nodes compare their output's address
    // with this one to learn that they are in that state.
    Output discard;
    // Holds the scopes of imported templates until the render ends. A macro keeps just a weak
    // pointer to its scope, so without this an imported macro could not be called.
    std::vector<std::shared_ptr<Scope>> keep_alive;
    std::unordered_map<std::string, Value> modules;
    // Current nesting of blocks, imports and macro calls, plus one for each extends step already
    // taken.
    int depth = 0;
    // The output of the macros called while recording, by the text the call returned
    // (the value is kept, so no other text takes its address), with its places.
    std::unordered_map<const std::string*, std::pair<Value, std::vector<Rendered::Stretch>>> macro_outputs;
    SourcePlace at;  // the tag being run, named by an error
};

namespace {

void exec_body(const Body& body, Frame& f) {
    for (const auto& n : body) {
        // Set before the node runs, so a failure in its expressions is reported at its tag. Nested
        // bodies overwrite it, which is why nodes evaluate their own conditions and iterables
        // before running a body.
        f.state.at = n->place;
        n->exec(f);
    }
}

// Counts one level of nesting for its lifetime. It turns endless recursion, such as a macro
// calling itself or two templates importing each other, into a template error before the native
// stack runs out.
struct DepthGuard {
    State& s;
    explicit DepthGuard(State& st) : s(st) {
        if (++s.depth > 256) fail("templates nest too deeply");
    }
    ~DepthGuard() { --s.depth; }
};

// Names the culprit in error messages. For a.b with a undefined the message says 'a'; for anything
// but a plain name it falls back to "value".
std::string describe(const Expr& e) {
    if (auto* n = dynamic_cast<const NameRef*>(&e)) return "'" + n->name + "'";
    return "value";
}

Value call_macro(Frame& f, const Value& callee, std::vector<Value> args,
                 std::vector<std::pair<std::string, Value>> kwargs);

}  // namespace

// Expressions

Value Literal::eval(Frame&) const { return v; }

Value NameRef::eval(Frame& f) const {
    const Value* v = f.scope->find(name);
    // An unknown name is not an error here. It becomes one when something is read from it or it is
    // called, while printing it gives nothing.
    return v ? *v : Value();
}

Value ListLiteral::eval(Frame& f) const {
    ValueList l;
    for (const auto& i : items) l.push_back(i->eval(f));
    return Value(std::move(l));
}

Value Attribute::eval(Frame& f) const {
    Value o = object->eval(f);
    // Reading from an undefined object fails, but a missing member just gives undefined: with a
    // record a lacking b, a.b is undefined and a.b.c fails.
    if (o.is_undefined()) fail(describe(*object) + " is undefined (reading ." + name + ")");
    return o.member(name);
}

Value Subscript::eval(Frame& f) const {
    Value o = object->eval(f);
    if (o.is_undefined()) fail(describe(*object) + " is undefined");
    Value i = index->eval(f);
    if (o.kind() == Value::Kind::List && is_number(i)) {
        std::int64_t k = i.as_int();
        const auto n = static_cast<std::int64_t>(o.as_list().size());
        // Negative indexes count from the end: with 3 items, -1 becomes 2, while -4 becomes -1 and
        // gives undefined, as does 3. Booleans count as numbers, so true selects item 1.
        if (k < 0) k += n;
        if (k < 0 || k >= n) return Value();
        return o.as_list()[static_cast<std::size_t>(k)];
    }
    if (o.kind() == Value::Kind::Record && i.kind() == Value::Kind::String) return o.member(i.as_string());
    return Value();
}

Value Call::eval(Frame& f) const {
    Value c = callee->eval(f);
    if (c.kind() != Value::Kind::Macro) fail(describe(*callee) + " is not callable");
    std::vector<Value> a;
    // Arguments are evaluated in the caller's frame, positional ones first, before the macro's
    // scope exists.
    for (const auto& e : args) a.push_back(e->eval(f));
    std::vector<std::pair<std::string, Value>> k;
    for (const auto& [n, e] : kwargs) k.emplace_back(n, e->eval(f));
    return call_macro(f, c, std::move(a), std::move(k));
}

Value Filter::eval(Frame& f) const {
    Value v = operand->eval(f);
    if (name == "capitalize") return Value(capitalize(to_output(v)));
    if (name == "length") {
        if (v.kind() == Value::Kind::List) return Value(static_cast<std::int64_t>(v.as_list().size()));
        if (v.kind() == Value::Kind::Record) return Value(static_cast<std::int64_t>(v.as_record().size()));
        if (v.kind() == Value::Kind::String) {
            std::int64_t n = 0;
            // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): a
            // two-byte é adds 1.
            for (unsigned char c : v.as_string()) n += (c & 0xC0) != 0x80;
            return Value(n);
        }
        if (v.is_undefined()) return Value(std::int64_t{0});
        fail("length of a value without one");
    }
    fail("unknown filter '" + name + "'");
}

Value Not::eval(Frame& f) const { return Value(!operand->eval(f).truthy()); }

Value Negate::eval(Frame& f) const {
    Value v = operand->eval(f);
    if (!is_number(v)) fail("unary minus needs a number");
    return Value(-v.as_int());
}

Value Logic::eval(Frame& f) const {
    Value l = left->eval(f);
    // The result is the deciding operand itself, not a boolean, so name or "none" yields a usable
    // string. The right side is not evaluated when the left decides, so its errors do not arise
    // either.
    if (is_and ? !l.truthy() : l.truthy()) return l;
    return right->eval(f);
}

Value Binary::eval(Frame& f) const {
    Value l = left->eval(f);
    Value r = right->eval(f);
    if (op == "==") return Value(equal(l, r));
    if (op == "!=") return Value(!equal(l, r));
    if (op == "~") return Value(to_output(l) + to_output(r));
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
        // Holds just the sign of the comparison: negative, zero or positive. Strings compare byte
        // by byte, and a number against a string fails.
        int c;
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
        // Works on a copy, since the left operand may still be held by a variable.
        ValueList out = l.as_list();
        out.insert(out.end(), r.as_list().begin(), r.as_list().end());
        return Value(std::move(out));
    }
    // Booleans pass as 0 and 1, so true + 1 is 2. This check also comes before the test for an
    // unsupported operator.
    if (!is_number(l) || !is_number(r)) fail("operator " + op + " needs numbers");
    const std::int64_t a = l.as_int(), b = r.as_int();
    if (op == "+") return Value(a + b);
    if (op == "-") return Value(a - b);
    if (op == "*") return Value(a * b);
    if (op == "//" || op == "%") {
        if (b == 0) fail("division by zero");
        std::int64_t q = a / b;
        // C++ division truncates towards zero, so a negative inexact quotient is lowered by one.
        // For -7 and 2, q goes from -3 to -4, giving -4 for // and -7 - (-4 * 2) = 1 for %.
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;  // floor, as Python
        return op == "//" ? Value(q) : Value(a - q * b);
    }
    fail("operator " + op + " is not supported");
}

Value Conditional::eval(Frame& f) const {
    if (cond->eval(f).truthy()) return then->eval(f);
    // Without an else part the result is undefined, which prints as nothing.
    return otherwise ? otherwise->eval(f) : Value();
}

// Statements

void TextNode::exec(Frame& f) const { write(*f.out, text, place, true); }

void OutputNode::exec(Frame& f) const {
    // After `extends`, Jinja2 evaluates nothing for output.
    if (f.out == &f.state.discard) return;
    const Value value = expr->eval(f);
    if (f.out->record && value.kind() == Value::Kind::String) {
        // Looks up the string's address, not its content. A macro's result printed directly keeps
        // the places inside the macro, while text built from it, for example with ~, is a new
        // string and belongs to this tag.
        auto macro = f.state.macro_outputs.find(&value.as_string());
        if (macro != f.state.macro_outputs.end()) {
            write(*f.out, value.as_string(), macro->second.second);
            return;
        }
    }
    write(*f.out, to_output(value), place, false);
}

// Runs the first branch whose condition holds and evaluates no later condition. The body gets no
// scope of its own, so a variable set inside an if stays set after it.
void IfNode::exec(Frame& f) const {
    for (const auto& [cond, body] : branches) {
        if (cond->eval(f).truthy()) {
            exec_body(body, f);
            return;
        }
    }
    exec_body(otherwise, f);
}

void ForNode::exec(Frame& f) const {
    Value it = iterable->eval(f);
    // The items are gathered before the loop starts, so the body cannot disturb the iteration. A
    // record gives its keys, a string its UTF-8 characters, and undefined gives nothing and so
    // runs the else body.
    ValueList items;
    switch (it.kind()) {
        case Value::Kind::Undefined: break;
        case Value::Kind::List: items = it.as_list(); break;
        case Value::Kind::Record:
            for (const auto& [k, v] : it.as_record()) items.emplace_back(k);
            break;
        case Value::Kind::String: {
            const std::string& s = it.as_string();
            for (std::size_t i = 0; i < s.size();) {
                // Takes a lead byte and the continuation bytes after it, so "aé" splits into
                // pieces of 1 and 2 bytes.
                std::size_t n = 1;
                while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
                items.emplace_back(s.substr(i, n));
                i += n;
            }
            break;
        }
        default: fail(describe(*iterable) + " is not iterable");
    }
    if (items.empty()) {
        exec_body(otherwise, f);
        return;
    }
    const auto saved = f.scope;
    const auto n = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < n; ++i) {
        // A fresh scope each round, so what the body sets is gone in the next round and after the
        // loop.
        f.scope = child_scope(saved);
        f.scope->vars[var] = items[static_cast<std::size_t>(i)];
        // For the first of 3 items: index0 is 0, index 1, revindex0 2, revindex 3, first true and
        // last false. An inner loop's record shadows this one until that loop ends.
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

void SetNode::exec(Frame& f) const { f.scope->vars[name] = expr->eval(f); }

void BlockNode::exec(Frame& f) const {
    if (f.out == &f.state.discard) return;  // a child template: the parent places the block
    auto it = f.state.blocks.find(name);
    // The front entry is the most derived override; this node's own body serves when none is
    // registered.
    const BlockNodeBase* block = (it == f.state.blocks.end() || it->second.empty()) ? this : it->second.front();
    DepthGuard guard(f.state);
    // The scope hangs from the template's, not from f.scope, so a block placed inside a loop does
    // not see the loop's variables.
    Frame inner{f.state, child_scope(f.state.template_scope), f.out};
    exec_body(block->body, inner);
}

void ExtendsNode::exec(Frame& f) const {
    if (f.state.parent) fail("a template extends twice");
    const Template* t = f.state.env.find(parent);
    if (!t) fail("template '" + parent + "' not found");
    f.state.parent = t;
    // The rest of this template still runs, so its set, macro and import tags fill the scope the
    // parent will use, but its text is dropped. Text written before the tag has already gone to
    // the real output.
    f.out = &f.state.discard;
}

void MacroNode::exec(Frame& f) const {
    auto m = std::make_shared<MacroValue>();
    m->node = this;
    // The macro value is stored in the very scope it points to, so an owning pointer would form a
    // cycle and neither would be freed.
    m->closure = f.scope;
    f.scope->vars[name] = Value(std::shared_ptr<const MacroValue>(std::move(m)));
}

void ImportNode::exec(Frame& f) const {
    auto cached = f.state.modules.find(target);
    // A template's body runs once per render however often it is imported. It enters the cache
    // after its body has finished, so a circular import keeps nesting until DepthGuard stops it.
    if (cached != f.state.modules.end()) {
        f.scope->vars[alias] = cached->second;
        return;
    }
    const Template* t = f.state.env.find(target);
    if (!t) fail("template '" + target + "' not found");
    DepthGuard guard(f.state);
    // Imported without the importer's variables, as Jinja2 does by default.
    auto module_scope = std::make_shared<Scope>();
    f.state.keep_alive.push_back(module_scope);
    Output ignored;
    Frame inner{f.state, module_scope, &ignored};
    exec_body(t->body, inner);
    ValueRecord exported;
    for (const auto& [k, v] : module_scope->vars) {
        // Names that start with an underscore stay private to the module. Its macros can still use
        // them through their closure.
        if (!k.empty() && k[0] != '_') exported.emplace_back(k, v);
    }
    Value module(std::move(exported));
    f.state.modules.emplace(target, module);
    f.scope->vars[alias] = module;
}

namespace {

Value call_macro(Frame& f, const Value& callee, std::vector<Value> args,
                 std::vector<std::pair<std::string, Value>> kwargs) {
    const MacroValue& m = *callee.as_macro();
    const MacroNodeBase& node = *m.node;
    // The lock fails once the scope that defined the macro is gone.
    auto closure = std::static_pointer_cast<Scope>(m.closure.lock());
    if (!closure) fail("macro '" + node.name + "' called outside its scope");
    if (args.size() > node.params.size()) fail("macro '" + node.name + "' takes fewer arguments");
    DepthGuard guard(f.state);
    // The parent is the defining scope, not the caller's, so the macro does not see the caller's
    // local variables.
    auto scope = child_scope(closure);
    // Tracks which parameters have a value, to catch one passed both by position and by name and
    // to find those that need a default.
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
    out.record = f.out->record;
    Frame inner{f.state, scope, &out};
    for (std::size_t i = 0; i < node.params.size(); ++i) {
        if (given[i]) continue;
        // Defaults are evaluated at each call, in parameter order, in the macro's own scope. With
        // parameters a and b=a, calling with 1 gives b the value 1. A parameter without a default
        // becomes undefined.
        scope->vars[node.params[i].first] = node.params[i].second ? node.params[i].second->eval(inner) : Value();
    }
    const SourcePlace caller = f.state.at;
    exec_body(node.body, inner);
    // The calling tag may still have work to do after the call, and an error there must name that
    // tag, not the macro's last one.
    f.state.at = caller;
    Value result(std::move(out.text));
    if (out.record) {
        // The address is taken after the text has moved into the value, since OutputNode looks up
        // the value's own string.
        const std::string* text = &result.as_string();
        f.state.macro_outputs.emplace(text, std::pair{result, std::move(out.stretches)});
    }
    return result;
}

}  // namespace

Environment::Environment() = default;
Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

// An environment without an Impl contains nothing, so the answer is false.
bool Environment::contains(std::string_view name) const { return impl_ && impl_->find(name) != nullptr; }

namespace {

Result<Output> render_output(const Environment::Impl* impl, std::string_view name, const Context& context,
                             bool record) {
    if (!impl) return Error::InvalidInput("empty template environment");
    const Template* t = impl->find(name);
    if (!t) return Error::InvalidInput("template '" + std::string(name) + "' not found");
    auto globals = std::make_shared<Scope>();
    // The context sits one scope above the template's, so a template's set shadows a context
    // variable and leaves it unchanged.
    for (const auto& [k, v] : context) globals->vars[k] = v;
    State state{*impl, child_scope(globals), {}, nullptr, {}, {}, {}, 0, {}, {t->name, 0, false}};
    try {
        Output out;
        out.record = record;
        // Climbs from the requested template to the root of its extends chain. The scope and the
        // blocks carry over, but each level gets a new Frame, so a parent writes to `out` again
        // after its child had switched to the discard output.
        for (const Template* current = t; current;) {
            for (const auto& [block_name, block] : current->blocks) state.blocks[block_name].push_back(block);
            state.parent = nullptr;
            Frame frame{state, state.template_scope, &out};
            exec_body(current->body, frame);
            current = state.parent;
            // The depth is not lowered again, so the 65th extends step fails. A template that
            // extends itself ends here.
            if (current && ++state.depth > 64) fail("templates extend too deeply");
        }
        return out;
    } catch (const TemplateError& e) {
        // The failing tag may be in a parent or an imported template, so the source line is taken
        // from that template, not from the requested one.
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
    // Keeps the templates reachable from the result, since template_line looks up their source by
    // name.
    rendered.templates = impl_;
    return rendered;
}

// Relies on stretches being ordered by line and column, as the writers append them. With stretches
// at columns 0 and 7, column 5 finds the first and column 7 the second; a column past the line's
// end finds the last.
const SourcePlace* Rendered::place_at(std::size_t line, std::size_t column) const {
    // The first stretch of a line starts at its column 0.
    const Stretch* found = nullptr;
    for (const Stretch& s : stretches) {
        if (s.line > line || (s.line == line && s.column > column)) break;
        found = &s;
    }
    // The last stretch passed may belong to an earlier line when this one is empty, and then there
    // is no place to give.
    return found && found->line == line ? &found->place : nullptr;
}

// Gives an empty view when the template is unknown. Otherwise the view points into the template's
// stored source and must not outlive it.
std::string_view Rendered::template_line(const SourcePlace& place) const {
    const Template* t = templates ? templates->find(place.template_name) : nullptr;
    return t ? source_line(t->source, place.line) : std::string_view();
}

}  // namespace dl::tmpl
