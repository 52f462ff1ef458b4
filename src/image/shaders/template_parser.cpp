/*
 * Builds the node trees of a set of templates and checks that the templates they name exist.
 * Environment::build() runs segment() on a source and gives the result to a TemplateParser, which
 * walks the segments once and hands the tags' contents, as tokens, to an ExprParser. Statements
 * with bodies recurse: parse_body() fills a body until it meets an end tag its caller asked for,
 * and leaves that tag's parser in stop_parser_, which the caller must take before it parses
 * another body. Syntax errors travel as TemplateError up to build(), which returns them as located
 * errors.
 */
#include <optional>

#include "image/shaders/template_syntax.h"

namespace dl::tmpl {

namespace {

// Recursive descent over one tag's tokens, where a level reads its operands through the next
// tighter one. From loosest to tightest: `if else`, or, and, not, comparisons, ~, + and -, * // %,
// signs, filters, then `.`, [] and calls. So `not a == b ~ c|length` reads as not (a == (b ~
// (c|length))). expression() stops at the first token it cannot use, and the caller checks what
// follows with expect_end() or expect_op().
class ExprParser {
public:
    ExprParser(std::vector<Token> tokens, int line) : t_(std::move(tokens)), line_(line) {}

    // Looking past the end gives the final End token, so callers need no bounds check. The list
    // must not be empty, which tokenize() ensures.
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
    void expect_end() {
        if (!at_end()) error("unexpected '" + peek().text + "'");
    }

    ExprPtr expression() {
        ExprPtr e = or_expr();
        if (is_name("if")) {
            ++i_;
            auto c = std::make_unique<Conditional>();
            c->then = std::move(e);
            // The condition is an or_expr, which stops before `else`, while the other branch is a
            // whole expression, so `a if b else c if d else e` nests to the right. With no `else`,
            // otherwise stays unset.
            c->cond = or_expr();
            if (is_name("else")) {
                ++i_;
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
            // The tree so far becomes the left operand of the next operator, so 10 - 4 - 3 groups
            // as (10 - 4) - 3.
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
            // The operand takes its filters with it, so `-a|length` negates the length. The
            // recursion allows repeated signs.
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
            // Checked while parsing, so an unknown filter fails in build() and not when the
            // template is rendered.
            if (f->name != "capitalize" && f->name != "length") error("unknown filter '" + f->name + "'");
            e = std::move(f);
        }
        return e;
    }
    ExprPtr postfix() {
        ExprPtr e = primary();
        for (;;) {
            if (is_op(".")) {
                ++i_;
                auto a = std::make_unique<Attribute>();
                a->object = std::move(e);
                // `items.0` is accepted: the digits become the attribute's name.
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
                    // A name followed by "=" starts a named argument. The lexer makes "==" one
                    // token, so `f(a == 1)` passes a comparison by position while `f(a=1)` names
                    // a.
                    if (peek().kind == Tok::Name && peek(1).kind == Tok::Op && peek(1).text == "=") {
                        std::string name = next().text;
                        ++i_;
                        c->kwargs.emplace_back(std::move(name), expression());
                    } else {
                        if (!c->kwargs.empty()) error("positional argument after a named one");
                        c->args.push_back(expression());
                    }
                    // After a comma the loop tests for the bracket again, so a trailing comma
                    // passes, as in `f(1,)`. Lists do the same.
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
        // The End token has no text to quote, so it gets its own message.
        error(t.kind == Tok::End ? "expected an expression" : "unexpected '" + t.text + "'");
    }

    std::vector<Token> t_;
    std::size_t i_ = 0;
    int line_;
};

// Turns one template's segments into nodes in t_.body, with its blocks noted in t_.blocks and the
// templates it names in refs_. Nested parse_body() calls share i_: for A{% if x %}B{% endif %}C
// the inner call takes B and the endif, and the outer one goes on at C. t_.name must be set
// beforehand and outlive the nodes, whose places view it.
class TemplateParser {
public:
    // A template another one names (`extends`, `import`) and the line that names it.
    struct Reference {
        std::string name;
        int line = 0;
    };

    TemplateParser(std::vector<Segment> segments, Template& t, std::vector<Reference>& references)
        : s_(std::move(segments)), t_(t), refs_(references) {}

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
        // Kept for the message in statement(). The list only refers to an array that lives until
        // the caller's call expression ends, so the entry must be popped before this returns.
        if (stops.size() != 0) open_.push_back(stops);
        while (i_ < s_.size()) {
            // i_ moves on first, so a nested call starts after this tag. s_ does not change while
            // parsing, so seg is still valid after statement() has recursed.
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
                    // The tag may hold more, such as an elif's condition or the name after
                    // endblock, so its parser is kept for the caller.
                    stop_parser_.emplace(std::move(p));
                    open_.pop_back();
                    return keyword;
                }
            }
            NodePtr n = statement(keyword, p);
            // Set here for all kinds of statement: the line is that of the opening tag, though the
            // body has been parsed by now.
            n->place = {t_.name, seg.line, false};
            body.push_back(std::move(n));
        }
        // Callers must list the closing tag last in stops, as that is the one named here: 'endif'
        // for {"elif", "else", "endif"}.
        if (stops.size() != 0) fail_at("missing end tag ('" + std::string(*(stops.end() - 1)) + "' expected)");
        return "";
    }

    // Works once after a parse_body() call that had stops. There is a single slot, so a parser
    // left in it would be replaced when the next body ends.
    ExprParser take_stop() {
        ExprParser p = std::move(*stop_parser_);
        stop_parser_.reset();
        return p;
    }

    NodePtr statement(const std::string& keyword, ExprParser& p) {
        if (keyword == "if") return if_statement(p);
        if (keyword == "for") return for_statement(p);
        if (keyword == "set") return set_statement(p);
        if (keyword == "block") return block_statement(p);
        if (keyword == "extends") return extends_statement(p);
        if (keyword == "import") return import_statement(p);
        if (keyword == "macro") return macro_statement(p);
        std::string message = "unknown statement '" + keyword + "'";
        if (!open_.empty()) {
            // Inside a statement, name the tags that would close it, as a missing end tag does.
            const std::initializer_list<std::string_view>& stops = open_.back();
            message += " (";
            for (const std::string_view* s = stops.begin(); s != stops.end(); ++s) {
                // A stray endfor inside an open if gives: unknown statement 'endfor' ('elif',
                // 'else' or 'endif' expected).
                if (s != stops.begin()) message += s + 1 == stops.end() ? " or " : ", ";
                message += "'" + std::string(*s) + "'";
            }
            message += " expected)";
        }
        p.error(message);
    }

    NodePtr if_statement(ExprParser& p) {
        auto n = std::make_unique<IfNode>();
        ExprPtr cond = p.expression();
        p.expect_end();
        for (;;) {
            Body b;
            std::string stop = parse_body(b, {"elif", "else", "endif"});
            // cond belongs to the body just parsed, and an elif refills it for the next round. `if
            // a`, `elif b`, `else` give two branches, one for a and one for b, and the last body
            // goes to otherwise.
            n->branches.emplace_back(std::move(cond), std::move(b));
            ExprParser q = take_stop();
            if (stop == "elif") {
                cond = q.expression();
                q.expect_end();
                continue;
            }
            q.expect_end();
            if (stop == "else") {
                // From here endif is the one stop, so an elif or a second else is reported as an
                // unknown statement.
                parse_body(n->otherwise, {"endif"});
                take_stop().expect_end();
            }
            break;
        }
        return n;
    }

    NodePtr for_statement(ExprParser& p) {
        auto n = std::make_unique<ForNode>();
        n->var = p.expect_name();
        if (!p.is_name("in")) p.error("expected 'in'");
        p.next();
        n->iterable = p.expression();
        p.expect_end();
        std::string stop = parse_body(n->body, {"else", "endfor"});
        // Neither `else` nor `endfor` takes anything after it, so one check serves both. It has to
        // come before the second body, which uses the same slot.
        take_stop().expect_end();
        if (stop == "else") {
            parse_body(n->otherwise, {"endfor"});
            take_stop().expect_end();
        }
        return n;
    }

    NodePtr set_statement(ExprParser& p) {
        auto n = std::make_unique<SetNode>();
        n->name = p.expect_name();
        p.expect_op("=");
        n->expr = p.expression();
        p.expect_end();
        return n;
    }

    NodePtr block_statement(ExprParser& p) {
        auto n = std::make_unique<BlockNode>();
        n->name = p.expect_name();
        p.expect_end();
        parse_body(n->body, {"endblock"});
        ExprParser q = take_stop();
        // The name after endblock may be left out, but must match when given.
        if (!q.at_end() && q.expect_name() != n->name) q.error("endblock names another block");
        q.expect_end();
        // The body has been parsed by now, so when a block holds another of the same name, the
        // inner one is already recorded and the error carries the outer tag's line.
        if (t_.blocks.count(n->name)) p.error("block '" + n->name + "' defined twice");
        // A plain pointer into the tree: the body this node is returned to owns it, and moving the
        // owner does not move the node.
        t_.blocks[n->name] = n.get();
        return n;
    }

    NodePtr extends_statement(ExprParser& p) {
        auto n = std::make_unique<ExtendsNode>();
        // A literal and not an expression, so the name is known now and build() can check that the
        // template exists.
        if (p.peek().kind != Tok::String) p.error("extends takes a template name");
        n->parent = p.next().text;
        p.expect_end();
        refs_.push_back({n->parent, p.line()});
        return n;
    }

    NodePtr import_statement(ExprParser& p) {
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

    NodePtr macro_statement(ExprParser& p) {
        auto n = std::make_unique<MacroNode>();
        n->name = p.expect_name();
        p.expect_op("(");
        while (!p.is_op(")")) {
            std::string param = p.expect_name();
            // Stays null for a parameter without a default.
            ExprPtr def;
            if (p.is_op("=")) {
                p.next();
                def = p.expression();
            }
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

    std::vector<Segment> s_;
    std::size_t i_ = 0;
    Template& t_;
    std::vector<Reference>& refs_;
    std::optional<ExprParser> stop_parser_;
    // The end tags of the statements being parsed, innermost last.
    std::vector<std::initializer_list<std::string_view>> open_;
};

}  // namespace

Result<Environment> Environment::build(const std::vector<std::pair<std::string, std::string>>& templates) {
    auto impl = std::make_shared<Impl>();
    std::vector<std::pair<const Template*, TemplateParser::Reference>> references;  // (from, to)
    for (const auto& [name, source] : templates) {
        // On the heap, so that the nodes' views of its name and the pointers in references stay
        // valid when ownership moves into the map.
        auto t = std::make_unique<Template>();
        t->name = name;
        t->source = source;
        std::vector<TemplateParser::Reference> refs;
        try {
            TemplateParser(segment(source), *t, refs).parse();
        } catch (const TemplateError& e) {
            return located_error(name, source, e.line, e.what());
        }
        for (auto& r : refs) references.emplace_back(t.get(), std::move(r));
        // Checked first, because emplace would keep the earlier template and drop this one without
        // an error.
        if (impl->templates.count(name)) return Error::InvalidInput("template '" + name + "' given twice");
        impl->templates.emplace(name, std::move(t));
    }
    // Done once all the templates are parsed, so one may name another that comes later in the
    // list. A missing one is reported in the template that names it, at the line of that tag.
    for (const auto& [from, to] : references) {
        if (!impl->find(to.name)) {
            return located_error(from->name, from->source, to.line, ("template '" + to.name + "' not found").c_str());
        }
    }
    Environment env;
    env.impl_ = std::move(impl);
    return env;
}

}  // namespace dl::tmpl
